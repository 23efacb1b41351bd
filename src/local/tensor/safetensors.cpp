/*
 * Maps a whole file into memory, reads the length held in its first 8 bytes, parses that many
 * bytes of JSON and turns each tensor entry into a record that points at the data behind the
 * header. open does the checking before it hands the object out, so find is a plain lookup. The
 * records do not own their bytes: they point into the mapping, which the destructor removes, so
 * they are valid only while the SafeTensorsFile lives.
 */
#include "local/tensor/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "runtime/json.hpp"
namespace drovik::local::tensor {

namespace {

// Bytes per element, 0 for a dtype this reader does not know.
std::size_t dtype_size(const std::string& d) {
  if (d == "F64" || d == "I64" || d == "U64") return 8;
  if (d == "F32" || d == "I32" || d == "U32") return 4;
  if (d == "F16" || d == "BF16" || d == "I16" || d == "U16") return 2;
  if (d == "I8" || d == "U8" || d == "BOOL") return 1;
  return 0;
}

constexpr std::uint64_t kMaxHeader = 100ULL << 20;

}  // namespace

SafeTensorsFile::~SafeTensorsFile() {
  if (map_ && map_ != MAP_FAILED) ::munmap(map_, map_size_);
}

Result<std::shared_ptr<SafeTensorsFile>, std::string> SafeTensorsFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected("cannot open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  // Asking the open descriptor rather than the path makes sure that the file checked is the file
  // mapped below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return unexpected("not a regular file: " + path.string());
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < 8) {
    ::close(fd);
    return unexpected(std::string("file too small for a safetensors header"));
  }
  auto f = std::make_shared<SafeTensorsFile>();
  f->map_size_ = static_cast<std::size_t>(size);
  // A mapping stays valid after its descriptor is closed, so fd can go at once. From here f owns
  // the mapping, and every later error return unmaps it through the destructor.
  f->map_ = ::mmap(nullptr, f->map_size_, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (f->map_ == MAP_FAILED) {
    f->map_ = nullptr;
    return unexpected("cannot map " + path.string());
  }
  const auto* base = static_cast<const std::byte*>(f->map_);
  std::uint64_t n = 0;
  // The length is little-endian, so the loop starts at the highest byte: 10 01 00 00 00 00 00 00
  // (hex) gives 0x110 = 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<std::uint8_t>(base[i]);
  // size is at least 8 here, so size - 8 cannot wrap; adding 8 to an unchecked n could.
  if (n > kMaxHeader || n > size - 8) return unexpected("header size " + std::to_string(n) + " exceeds the file");
  drovik::Json header = drovik::parse_json_text_library_bounded(
      std::string_view(reinterpret_cast<const char*>(base + 8), static_cast<std::size_t>(n)));
  if (header.is_discarded() || !header.is_object()) return unexpected(std::string("header is not a JSON object"));
  const std::byte* data = base + 8 + n;
  std::uint64_t data_size = size - 8 - n;
  for (const auto& [name, info] : header.items()) {
    if (name == "__metadata__") continue;
    if (!info.is_object() || !info.contains("dtype") || !info["dtype"].is_string() || !info.contains("shape") ||
        !info["shape"].is_array() || !info.contains("data_offsets") || !info["data_offsets"].is_array() ||
        info["data_offsets"].size() != 2)
      return unexpected("malformed entry for tensor " + name);
    SafeTensor t;
    t.dtype = info["dtype"].get<std::string>();
    std::size_t esize = dtype_size(t.dtype);
    if (esize == 0) return unexpected("unknown dtype " + t.dtype + " of tensor " + name);
    // The product starts at 1, so an empty shape (a scalar) counts as one element.
    std::uint64_t count = 1;
    for (const auto& d : info["shape"]) {
      if (!d.is_number_unsigned()) return unexpected("invalid shape of tensor " + name);
      auto v = d.get<std::uint64_t>();
      if (v != 0 && count > (std::uint64_t{1} << 62) / v) return unexpected("shape of tensor " + name + " overflows");
      count *= v;
      t.shape.push_back(static_cast<std::int64_t>(v));
    }
    const auto& off = info["data_offsets"];
    if (!off[0].is_number_unsigned() || !off[1].is_number_unsigned())
      return unexpected("invalid data offsets of tensor " + name);
    auto b = off[0].get<std::uint64_t>();
    auto e = off[1].get<std::uint64_t>();
    // Offsets count from the start of the data section, not of the file. Refusing b > e first
    // keeps e - b below from wrapping.
    if (b > e || e > data_size) return unexpected("data of tensor " + name + " lies outside the data section");
    // For example, F32 with shape [2, 3] needs 6 * 4 = 24 bytes, so offsets 100 and 124 pass.
    if (e - b != count * esize) return unexpected("data size of tensor " + name + " does not match its shape");
    t.data = data + b;
    t.size = static_cast<std::size_t>(e - b);
    f->tensors_.emplace(name, std::move(t));
  }
  return f;
}

// The pointer leads into tensors_ and lives as long as this object; an unknown name gives null.
const SafeTensor* SafeTensorsFile::find(const std::string& name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

}  // namespace drovik::local::tensor
