/*
 * Scans the protobuf bytes of an ONNX graph without building a message tree, looking for the
 * external data locations of tensors. check_external_data maps the file and starts Walker::walk at
 * the model; walk descends through the kinds that child names and hands each location entry to
 * check_location. The first failure ends the scan, and its text travels back in Walker::error.
 */
#include "local/onnx/graph_check.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace drovik::local::onnx {

namespace fs = std::filesystem;

namespace {

// Counts message levels, not graphs: a graph nested in a node's attribute lies three levels below
// the outer graph. The limit bounds the recursion on the stack.
constexpr int kMaxDepth = 64;

enum class Msg { Model, Graph, Node, Attribute, Tensor, SparseTensor, Entry };

struct Walker {
  fs::path dir;
  fs::path real_dir;
  std::string error;

  // Returns false in every case, so a check can report and leave in one statement; the first
  // reason is the one kept.
  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  // Reads seven bits per byte, lowest group first, and consumes them from `s`: AC 02 gives 44 + (2
  // << 7) = 300. Fails when the input ends early or a tenth byte still asks for more.
  static bool varint(std::string_view& s, std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && !s.empty(); shift += 7) {
      auto b = static_cast<unsigned char>(s.front());
      s.remove_prefix(1);
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  // The message kind of a length-delimited field of `m`, or nothing when its content is not walked.
  static std::optional<Msg> child(Msg m, std::uint64_t field) {
    switch (m) {
      case Msg::Model: return field == 7 ? std::optional(Msg::Graph) : std::nullopt;
      case Msg::Graph:
        if (field == 1) return Msg::Node;
        if (field == 5) return Msg::Tensor;
        if (field == 15) return Msg::SparseTensor;
        return std::nullopt;
      case Msg::Node: return field == 5 ? std::optional(Msg::Attribute) : std::nullopt;
      case Msg::Attribute:
        if (field == 5 || field == 10) return Msg::Tensor;
        if (field == 6 || field == 11) return Msg::Graph;
        if (field == 22 || field == 23) return Msg::SparseTensor;
        return std::nullopt;
      case Msg::SparseTensor: return field == 1 || field == 2 ? std::optional(Msg::Tensor) : std::nullopt;
      case Msg::Tensor: return field == 13 ? std::optional(Msg::Entry) : std::nullopt;
      case Msg::Entry: return std::nullopt;
    }
    return std::nullopt;
  }

  bool check_location(std::string_view loc) {
    fs::path p{std::string(loc)};
    if (loc.empty() || p.is_absolute()) return fail("external data location is not a relative path: " + std::string(loc));
    // Compares whole components, so a file called "a..b" passes while "a/../b" is refused even
    // though it would end up inside.
    for (const auto& part : p)
      if (part == "..") return fail("external data location leaves the model directory: " + std::string(loc));
    std::error_code ec;
    // Resolves links in the part of the path that exists; the data file itself may be absent.
    fs::path real = fs::weakly_canonical(dir / p, ec);
    if (ec) return fail("external data location cannot be resolved: " + std::string(loc));
    // The whole of real_dir must be a leading run of components. With /m/a as the directory,
    // /m/ab/w differs at the second name and is refused, which a plain string prefix test would
    // let through.
    auto [a, b] = std::mismatch(real_dir.begin(), real_dir.end(), real.begin(), real.end());
    if (a != real_dir.end()) return fail("external data location leaves the model directory: " + std::string(loc));
    return true;
  }

  bool walk(std::string_view s, Msg m, int depth) {
    if (depth > kMaxDepth) return fail("graph nesting is too deep");
    std::string_view key, value;
    while (!s.empty()) {
      std::uint64_t tag = 0;
      if (!varint(s, tag)) return fail("malformed protobuf");
      // The low three bits give the wire type, the rest the field number: 0x3A is 58, so field 7
      // with type 2, which in a model is the graph.
      std::uint64_t field = tag >> 3;
      switch (tag & 7) {
        case 0: {
          std::uint64_t v = 0;
          if (!varint(s, v)) return fail("malformed protobuf");
          break;
        }
        case 1:
          if (s.size() < 8) return fail("malformed protobuf");
          s.remove_prefix(8);
          break;
        case 5:
          if (s.size() < 4) return fail("malformed protobuf");
          s.remove_prefix(4);
          break;
        case 2: {
          std::uint64_t n = 0;
          // Compared as 64-bit values before the cast, so an oversized length can't wrap or reach
          // past the buffer.
          if (!varint(s, n) || n > s.size()) return fail("malformed protobuf");
          std::string_view body = s.substr(0, static_cast<std::size_t>(n));
          s.remove_prefix(static_cast<std::size_t>(n));
          if (m == Msg::Entry) {
            if (field == 1) key = body;
            if (field == 2) value = body;
          } else if (auto c = child(m, field)) {
            if (!walk(body, *c, depth + 1)) return false;
          }
          break;
        }
        default: return fail("malformed protobuf");
      }
    }
    // Judged only after the loop because key and value may come in either order. A location
    // without a value arrives here empty and is refused.
    if (m == Msg::Entry && key == "location") return check_location(value);
    return true;
  }
};

}  // namespace

Result<void, std::string> check_external_data(const fs::path& graph_file) {
  int fd = ::open(graph_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(std::string("cannot open ") + graph_file.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return unexpected(std::string("cannot read ") + graph_file.string());
  }
  std::size_t size = static_cast<std::size_t>(st.st_size);
  // An empty file can't be mapped, so it is walked as an empty view and passes. The mapping
  // outlives the descriptor closed next.
  void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  ::close(fd);
  if (size && map == MAP_FAILED) return unexpected(std::string("cannot map ") + graph_file.string());
  Walker w;
  w.dir = graph_file.parent_path().empty() ? fs::path(".") : graph_file.parent_path();
  std::error_code ec;
  w.real_dir = fs::weakly_canonical(w.dir, ec);
  // Must finish before the unmapping below, since walk's views point into the mapping; the error
  // text is a copy.
  bool ok = !ec && w.walk(std::string_view(static_cast<const char*>(map), size), Msg::Model, 0);
  if (size) ::munmap(map, size);
  if (ec) return unexpected(std::string("cannot resolve the model directory"));
  if (!ok) return unexpected(w.error);
  return {};
}

}  // namespace drovik::local::onnx
