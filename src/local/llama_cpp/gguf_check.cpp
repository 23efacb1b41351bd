#include "local/llama_cpp/gguf_check.hpp"

#include "local/ggml_api.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace drovik::local::llama_cpp {

namespace {

namespace fs = std::filesystem;

enum ValueType : std::uint32_t {
  kU8 = 0, kI8, kU16, kI16, kU32, kI32, kF32, kBool, kString, kArray, kU64, kI64, kF64, kTypeCount
};

std::uint64_t scalar_size(std::uint32_t t) {
  switch (t) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    case kU64: case kI64: case kF64: return 8;
    default: return 0;
  }
}

struct GgufFail {
  std::string what;
};

class Reader {
 public:
  Reader(std::FILE* f, std::uint64_t size) : f_(f), size_(size) {}
  std::uint64_t pos() const { return pos_; }
  std::uint64_t left() const { return size_ - pos_; }

  void bytes(void* out, std::uint64_t n, const char* what) {
    if (n > left() || std::fread(out, 1, n, f_) != n) throw GgufFail{std::string("truncated ") + what};
    pos_ += n;
  }
  void skip(std::uint64_t n, const char* what) {
    if (n > left() || std::fseek(f_, static_cast<long>(pos_ + n), SEEK_SET) != 0) throw GgufFail{std::string("truncated ") + what};
    pos_ += n;
  }
  template <class T>
  T num(const char* what) {
    T v;
    bytes(&v, sizeof v, what);
    return v;
  }
  std::string str(const char* what) {
    const auto n = num<std::uint64_t>(what);
    if (n > left()) throw GgufFail{std::string("truncated ") + what};
    std::string s(n, '\0');
    bytes(s.data(), n, what);
    return s;
  }

 private:
  std::FILE* f_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

struct Vocab {
  bool has_tokens = false;
  std::vector<std::string> tokens;
  std::optional<std::uint64_t> scores, types;  // element counts
  std::string model;
};

std::uint64_t mul_or_fail(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) throw GgufFail{"tensor size overflows"};
  return a * b;
}

void read_value(Reader& r, std::uint32_t type, const std::string& key, Vocab& vocab, std::uint32_t& alignment) {
  if (type >= kTypeCount) throw GgufFail{"unknown value type of key " + key};
  if (type == kString) {
    std::string s = r.str("metadata string");
    if (key == "tokenizer.ggml.model") vocab.model = std::move(s);
    return;
  }
  if (type != kArray) {
    if (key == "general.alignment") {
      if (type != kU32) throw GgufFail{"general.alignment is not a 32-bit unsigned integer"};
      alignment = r.num<std::uint32_t>("metadata value");
      return;
    }
    r.skip(scalar_size(type), "metadata value");
    return;
  }
  const auto elem = r.num<std::uint32_t>("array type");
  const auto count = r.num<std::uint64_t>("array length");
  if (elem >= kTypeCount || elem == kArray) throw GgufFail{"unsupported array element type of key " + key};
  if (elem == kString) {
    // Each string takes at least its 8-byte length.
    if (count > r.left() / 8) throw GgufFail{"truncated array " + key};
    const bool keep = key == "tokenizer.ggml.tokens";
    if (keep) {
      vocab.has_tokens = true;
      vocab.tokens.reserve(count);
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      std::string s = r.str("metadata string");
      if (keep) vocab.tokens.push_back(std::move(s));
    }
    return;
  }
  const std::uint64_t sz = scalar_size(elem);
  if (count > r.left() / sz) throw GgufFail{"truncated array " + key};
  r.skip(count * sz, "metadata array");
  if (key == "tokenizer.ggml.scores") vocab.scores = count;
  if (key == "tokenizer.ggml.token_type") vocab.types = count;
}

void check_vocab(const Vocab& v) {
  if (!v.has_tokens) return;
  std::unordered_set<std::string_view> seen;
  seen.reserve(v.tokens.size());
  for (const auto& t : v.tokens) {
    if (!seen.insert(t).second) throw GgufFail{"duplicate vocabulary entry \"" + t + "\""};
  }
  if (v.scores && *v.scores != v.tokens.size()) throw GgufFail{"vocabulary scores do not match the token count"};
  if (v.types && *v.types != v.tokens.size()) throw GgufFail{"vocabulary token types do not match the token count"};
  if (v.model == "llama") {
    // The SentencePiece tokenizer falls back to byte tokens for every byte it cannot place.
    for (int b = 0; b < 256; ++b) {
      char name[8];
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      if (!seen.contains(name)) throw GgufFail{std::string("vocabulary lacks the byte token ") + name};
    }
  }
}

}  // namespace

std::optional<GgufProblem> check_gguf_file(const fs::path& path) {
  // The tensor types' sizes come from the tensor library.
  if (auto loaded = load_ggml_libraries(); !loaded) return GgufProblem{false, loaded.error()};
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return GgufProblem{true, "not a regular file"};
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return GgufProblem{true, ec.message()};
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return GgufProblem{true, std::strerror(errno)};
  Reader r(f.get(), size);
  try {
    char magic[4];
    try {
      r.bytes(magic, 4, "header");
    } catch (const GgufFail&) {
      return GgufProblem{true, "bad magic"};
    }
    if (std::memcmp(magic, "GGUF", 4) != 0) return GgufProblem{true, "bad magic"};
    const auto version = r.num<std::uint32_t>("header");
    if (version != 2 && version != 3) throw GgufFail{"unsupported GGUF version " + std::to_string(version)};
    const auto n_tensors = r.num<std::uint64_t>("header");
    const auto n_kv = r.num<std::uint64_t>("header");
    // Every entry takes at least a few bytes: absurd counts are truncation, not a reason to loop.
    if (n_kv > r.left() / 12 || n_tensors > r.left() / 24) throw GgufFail{"truncated metadata"};

    Vocab vocab;
    std::uint32_t alignment = 32;
    std::unordered_set<std::string> keys;
    for (std::uint64_t i = 0; i < n_kv; ++i) {
      std::string key = r.str("metadata key");
      const auto type = r.num<std::uint32_t>("metadata type");
      read_value(r, type, key, vocab, alignment);
      if (!keys.insert(std::move(key)).second) throw GgufFail{"duplicate metadata key"};
    }
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) throw GgufFail{"alignment is not a power of two"};

    struct Extent {
      std::uint64_t offset, bytes;
    };
    std::vector<Extent> extents;
    std::unordered_set<std::string> names;
    for (std::uint64_t i = 0; i < n_tensors; ++i) {
      std::string name = r.str("tensor name");
      const auto n_dims = r.num<std::uint32_t>("tensor dimensions");
      if (n_dims > GGML_MAX_DIMS) throw GgufFail{"tensor " + name + " has too many dimensions"};
      std::array<std::uint64_t, GGML_MAX_DIMS> ne{1, 1, 1, 1};
      for (std::uint32_t d = 0; d < n_dims; ++d) {
        ne[d] = r.num<std::uint64_t>("tensor dimensions");
        if (ne[d] > static_cast<std::uint64_t>(INT64_MAX)) throw GgufFail{"tensor " + name + " has a negative dimension"};
      }
      const auto type = r.num<std::uint32_t>("tensor type");
      const auto offset = r.num<std::uint64_t>("tensor offset");
      if (type >= GGML_TYPE_COUNT) throw GgufFail{"tensor " + name + " has an unknown type"};
      const auto gt = static_cast<ggml_type>(type);
      const std::uint64_t block = ggml_blck_size(gt);
      const std::uint64_t tsize = ggml_type_size(gt);
      if (block == 0 || tsize == 0) throw GgufFail{"tensor " + name + " has an unsupported type"};
      if (ne[0] % block != 0) throw GgufFail{"tensor " + name + " does not fill whole blocks"};
      std::uint64_t bytes = mul_or_fail(ne[0] / block, tsize);
      for (int d = 1; d < GGML_MAX_DIMS; ++d) bytes = mul_or_fail(bytes, ne[d]);
      if (offset % alignment != 0) throw GgufFail{"tensor " + name + " is not aligned"};
      if (!names.insert(std::move(name)).second) throw GgufFail{"duplicate tensor name"};
      extents.push_back({offset, bytes});
    }
    const std::uint64_t data_start = (r.pos() + alignment - 1) / alignment * alignment;
    const std::uint64_t data_size = size >= data_start ? size - data_start : 0;
    for (const auto& e : extents) {
      if (e.offset > data_size || e.bytes > data_size - e.offset) throw GgufFail{"tensor data is truncated"};
    }
    check_vocab(vocab);
  } catch (const GgufFail& f) {
    return GgufProblem{false, f.what};
  }
  return std::nullopt;
}

}  // namespace drovik::local::llama_cpp
