/*
 * Walks a GGUF file front to back through a bounds-checked reader, from the header over the
 * metadata to the tensor directory, and reports the first problem met. Metadata values go into a
 * map by key, with the token texts set aside in file order. Tensor entries are checked as they are
 * read, and their extents are then compared in offset order. The vocabulary and hyper-parameter
 * checks come last because they need the complete map. Helpers signal a problem by throwing
 * GgufFail, which check_gguf_file turns into its return value.
 */
#include "local/llama_cpp/gguf_check.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace drovik::local::llama_cpp {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxDims = 4;
constexpr std::int64_t kMaxLayers = 512;   // llama.cpp's per-layer arrays
constexpr std::int64_t kMaxExperts = 256;  // llama.cpp's expert bound

// These are the type ids as stored in the file, so the order is fixed. integer_type also relies on
// ids 0 to 5 being the integers up to 32 bits, and kTypeCount (13) is the first id that is
// refused.
enum ValueType : std::uint32_t {
  kU8 = 0, kI8, kU16, kI16, kU32, kI32, kF32, kBool, kString, kArray, kU64, kI64, kF64, kTypeCount
};

// Gives 0 for strings, arrays and unknown ids. read_value divides by the result, so it must rule
// those out first.
std::uint64_t scalar_size(std::uint32_t t) {
  switch (t) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    case kU64: case kI64: case kF64: return 8;
    default: return 0;
  }
}

// The tensor types of the file format: elements per block and bytes per block. `matrix`: a weight matrix may
// be stored so (float, or a quantization that the compute kernels read); the others (dot-product partner
// types, integers, F64, the newest quantizations) are refused for every tensor, as are unknown types.
struct TensorType {
  // Null marks an id without a type; check_gguf_file refuses such an id before the name is used in
  // a message.
  const char* name;
  std::uint32_t block;
  std::uint32_t bytes;
  bool matrix;
};

constexpr std::uint32_t kF32Type = 0;
// Indexed directly by the type id from the file, so unused ids need their placeholder rows:
// dropping one would shift every later type.
constexpr std::array<TensorType, 43> kTensorTypes = {{
    {"f32", 1, 4, true},        {"f16", 1, 2, true},       {"q4_0", 32, 18, true},    {"q4_1", 32, 20, true},
    {nullptr, 0, 0, false},     {nullptr, 0, 0, false},    {"q5_0", 32, 22, true},    {"q5_1", 32, 24, true},
    {"q8_0", 32, 34, true},     {"q8_1", 32, 36, false},   {"q2_K", 256, 84, true},   {"q3_K", 256, 110, true},
    {"q4_K", 256, 144, true},   {"q5_K", 256, 176, true},  {"q6_K", 256, 210, true},  {"q8_K", 256, 292, false},
    {"iq2_xxs", 256, 66, true}, {"iq2_xs", 256, 74, true}, {"iq3_xxs", 256, 98, true}, {"iq1_s", 256, 50, true},
    {"iq4_nl", 32, 18, true},   {"iq3_s", 256, 110, true}, {"iq2_s", 256, 82, true},  {"iq4_xs", 256, 136, true},
    {"i8", 1, 1, false},        {"i16", 1, 2, false},      {"i32", 1, 4, false},      {"i64", 1, 8, false},
    {"f64", 1, 8, false},       {"iq1_m", 256, 56, true},  {"bf16", 1, 2, true},      {nullptr, 0, 0, false},
    {nullptr, 0, 0, false},     {nullptr, 0, 0, false},    {"tq1_0", 256, 54, true},  {"tq2_0", 256, 66, true},
    {nullptr, 0, 0, false},     {nullptr, 0, 0, false},    {nullptr, 0, 0, false},    {"mxfp4", 32, 17, true},
    {"nvfp4", 64, 36, false},   {"q1_0", 128, 18, false},  {"q2_0", 64, 18, false},
}};

// Thrown with a text alone, it stands for a damaged structure or vocabulary; model_fail sets the
// flag that ends up in GgufProblem::model.
struct GgufFail {
  std::string what;
  bool model = false;
};

[[noreturn]] void model_fail(std::string what) { throw GgufFail{std::move(what), true}; }

// A token text or key as the error shows it: control bytes and bytes outside well-formed UTF-8 escaped.
std::string shown(std::string_view s) {
  std::string out;
  auto escape = [&](unsigned char c) {
    char b[5];
    std::snprintf(b, sizeof b, "\\x%02x", c);
    out += b;
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, and 0 means it cannot start one. For 0xC4 0x8A,
    // 0xC4 >> 5 is 6, so n is 2, and 0x8A passes the continuation test below.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length test comes first because the loop after it reads s[i + k] only while ok holds.
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    // Only the one byte is escaped and the scan resumes right after it, so a stray lead byte does
    // not swallow the text behind it: 0xC3 followed by "a" shows as \xc3a.
    if (!ok || (n == 1 && (c < 0x20 || c == 0x7F))) {
      escape(c);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Keeps pos_ at or below size_, so left() cannot wrap: bytes and skip compare n with left() before
// they advance. The FILE is borrowed and must stay open as long as the reader is used.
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
    // Seeking past the end of a file can succeed, so the comparison with left() is what detects
    // truncation here; it also keeps pos_ + n from overflowing.
    if (n > left() || std::fseek(f_, static_cast<long>(pos_ + n), SEEK_SET) != 0) throw GgufFail{std::string("truncated ") + what};
    pos_ += n;
  }
  // Copies the file's bytes straight into T, so the value is taken in the host's byte order and T
  // must be a plain arithmetic type.
  template <class T>
  T num(const char* what) {
    T v;
    bytes(&v, sizeof v, what);
    return v;
  }
  std::string str(const char* what) {
    const auto n = num<std::uint64_t>(what);
    // Tested before the string is allocated, so a corrupt length cannot ask for more memory than
    // the file has bytes left.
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

// A metadata value as far as the checks below look at it.
struct Value {
  std::uint32_t type = 0;
  std::uint32_t elem = 0;    // arrays: the element type
  std::uint64_t count = 0;   // arrays: the element count
  // Both stay false for booleans, strings and arrays; check_hyper goes by these flags to tell
  // whether a scalar can be compared.
  bool is_int = false, is_real = false;
  std::int64_t i = 0;        // integers (unsigned 64-bit values beyond the signed range clamp)
  double r = 0;              // reals
  std::string s;             // strings
  // Filled by read_value only for integer arrays of at most kMaxLayers entries; count holds the
  // length in the file even when this is empty.
  std::vector<std::int64_t> ints;  // per-layer head counts
};

struct Vocab {
  // The index is the token id, as the texts are appended in file order.
  std::vector<std::string> tokens;
};

// The a != 0 test guards the division; a zero factor gives 0, which is a valid size for an empty
// tensor.
std::uint64_t mul_or_fail(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) throw GgufFail{"tensor size overflows"};
  return a * b;
}

std::int64_t read_int(Reader& r, std::uint32_t type) {
  switch (type) {
    case kU8: return r.num<std::uint8_t>("metadata value");
    case kI8: return r.num<std::int8_t>("metadata value");
    case kU16: return r.num<std::uint16_t>("metadata value");
    case kI16: return r.num<std::int16_t>("metadata value");
    case kU32: return r.num<std::uint32_t>("metadata value");
    case kI32: return r.num<std::int32_t>("metadata value");
    // Clamped before the cast: 2^64 - 1 becomes INT64_MAX instead of -1, so the range checks see a
    // value that is too large.
    case kU64: return static_cast<std::int64_t>(std::min<std::uint64_t>(r.num<std::uint64_t>("metadata value"), INT64_MAX));
    case kI64: return r.num<std::int64_t>("metadata value");
    // Consumes nothing from the file; callers test integer_type first, so the reader does not fall
    // out of step.
    default: return 0;
  }
}

bool integer_type(std::uint32_t t) { return t <= kI32 || t == kU64 || t == kI64; }

// Reads one value; keeps the scalars and strings, the tokens and the per-layer head counts.
Value read_value(Reader& r, std::uint32_t type, const std::string& key, Vocab& vocab) {
  if (type >= kTypeCount) throw GgufFail{"unknown value type of key " + shown(key)};
  Value v;
  v.type = type;
  if (type == kString) {
    v.s = r.str("metadata string");
    return v;
  }
  if (type != kArray) {
    if (integer_type(type)) {
      v.is_int = true;
      v.i = read_int(r, type);
    } else if (type == kF32) {
      v.is_real = true;
      v.r = r.num<float>("metadata value");
    } else if (type == kF64) {
      v.is_real = true;
      v.r = r.num<double>("metadata value");
    } else {
      // Only booleans get here, and no check looks at their value.
      r.skip(scalar_size(type), "metadata value");
    }
    return v;
  }
  v.elem = r.num<std::uint32_t>("array type");
  v.count = r.num<std::uint64_t>("array length");
  // Refusing nested arrays, with strings handled next, leaves only element types whose scalar_size
  // is not 0 for the division further down.
  if (v.elem >= kTypeCount || v.elem == kArray) throw GgufFail{"unsupported array element type of key " + shown(key)};
  if (v.elem == kString) {
    // Each string takes at least its 8-byte length.
    if (v.count > r.left() / 8) throw GgufFail{"truncated array " + shown(key)};
    // Other string arrays are still read one by one, because each string's length is known only
    // from its own prefix.
    const bool tokens = key == "tokenizer.ggml.tokens";
    if (tokens) vocab.tokens.reserve(v.count);
    for (std::uint64_t i = 0; i < v.count; ++i) {
      std::string s = r.str("metadata string");
      if (tokens) vocab.tokens.push_back(std::move(s));
    }
    return v;
  }
  // The limit is found by dividing, so a huge count cannot overflow: with 100 bytes left and
  // 4-byte elements, at most 25 fit. Past that test, count * sz is known to stay within the file.
  const std::uint64_t sz = scalar_size(v.elem);
  if (v.count > r.left() / sz) throw GgufFail{"truncated array " + shown(key)};
  // A substring match, so it takes in the head_count_kv key as well.
  const bool heads = key.find(".attention.head_count") != std::string::npos;
  if (heads && integer_type(v.elem) && v.count <= static_cast<std::uint64_t>(kMaxLayers)) {
    for (std::uint64_t i = 0; i < v.count; ++i) v.ints.push_back(read_int(r, v.elem));
  } else {
    r.skip(v.count * sz, "metadata array");
  }
  return v;
}

using Metadata = std::unordered_map<std::string, Value>;

// Without a token list there is nothing to compare and the file passes; the score, type and byte
// token checks are then skipped too.
void check_vocab(const Metadata& meta, const Vocab& v) {
  const auto tok = meta.find("tokenizer.ggml.tokens");
  if (tok == meta.end()) return;
  if (tok->second.type != kArray || tok->second.elem != kString)
    throw GgufFail{"tokenizer.ggml.tokens is not an array of strings"};
  // The libraries read each text up to its first NUL byte: two texts that read alike collide in their
  // text-to-token table.
  std::unordered_map<std::string_view, std::size_t> seen;
  // The map's keys are views into v.tokens, which must stay unchanged while the map is in use.
  seen.reserve(v.tokens.size());
  for (std::size_t id = 0; id < v.tokens.size(); ++id) {
    const std::string& full = v.tokens[id];
    const std::string_view read(full.c_str());
    // On a collision emplace leaves the earlier entry in place, so at->second is the lower id.
    auto [at, fresh] = seen.emplace(read, id);
    if (fresh) continue;
    const std::size_t first = at->second;
    std::string what = "vocabulary entries " + std::to_string(first) + " and " + std::to_string(id) + " both read \"" +
                       shown(read) + "\"";
    // A text longer than what was read from it was cut at a NUL. With "a" as entry 5 and "a\0b" as
    // entry 9, only cut_this holds, and the message adds "(entry 9 up to its NUL byte)".
    const bool cut_first = v.tokens[first].size() != read.size(), cut_this = full.size() != read.size();
    if (cut_first || cut_this) {
      what += " (entr";
      what += cut_first && cut_this ? "ies " + std::to_string(first) + " and " + std::to_string(id)
                                    : "y " + std::to_string(cut_first ? first : id);
      what += " up to " + std::string(cut_first && cut_this ? "their" : "its") + " NUL byte)";
    }
    throw GgufFail{what};
  }
  // The libraries read these arrays as one 32-bit float and one 32-bit integer per token.
  for (const auto& [key, elem, name] : {std::tuple{"tokenizer.ggml.scores", kF32, "32-bit floats"},
                                        std::tuple{"tokenizer.ggml.token_type", kI32, "32-bit integers"}}) {
    const auto it = meta.find(key);
    if (it == meta.end()) continue;
    if (it->second.type != kArray || it->second.elem != elem) throw GgufFail{std::string(key) + " is not an array of " + name};
    if (it->second.count != v.tokens.size())
      throw GgufFail{std::string(key) + " has " + std::to_string(it->second.count) + " entries for " +
                     std::to_string(v.tokens.size()) + " tokens"};
  }
  const auto model = meta.find("tokenizer.ggml.model");
  // The string member stays empty for a value of another type, so such a key selects neither
  // tokenizer check, just like an absent one.
  const std::string kind = model != meta.end() ? model->second.s : "";
  if (kind == "llama") {
    // The SentencePiece tokenizer falls back to byte tokens for every byte it cannot place.
    for (int b = 0; b < 256; ++b) {
      // Six characters and the terminator, with upper-case digits: byte 10 gives "<0x0A>".
      char name[8];
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      if (!seen.contains(name)) throw GgufFail{std::string("vocabulary lacks the byte token ") + name};
    }
  } else if (kind == "gpt2") {
    // GPT-2's byte-level alphabet writes the newline byte 0x0A as U+010A, whose UTF-8 form is
    // these two bytes.
    if (!seen.contains("\xC4\x8A")) throw GgufFail{"vocabulary lacks the newline token"};
  }
}

// The hyper-parameters of the file's architecture that the libraries take on trust.
void check_hyper(const Metadata& meta) {
  const auto arch_it = meta.find("general.architecture");
  if (arch_it == meta.end() || arch_it->second.type != kString) return;
  const std::string arch = arch_it->second.s;
  auto get = [&](const std::string& suffix) -> const Value* {
    const auto it = meta.find(arch + "." + suffix);
    return it == meta.end() ? nullptr : &it->second;
  };
  // Yields nothing for a key that is absent or not an integer, and throws only for an integer
  // outside lo to hi, so a returned value is known to be in range.
  auto integer = [&](const std::string& suffix, std::int64_t lo, std::int64_t hi) -> std::optional<std::int64_t> {
    const Value* v = get(suffix);
    if (!v || !v->is_int) return std::nullopt;
    if (v->i < lo || v->i > hi)
      model_fail(arch + "." + suffix + " is " + std::to_string(v->i) + ", not " + std::to_string(lo) + " to " +
                 std::to_string(hi));
    return v->i;
  };
  auto positive = [&](const std::string& suffix) {
    const Value* v = get(suffix);
    // The isfinite test is needed because infinity also compares greater than 0; an absent or
    // non-real value passes.
    if (!v || !v->is_real || (std::isfinite(v->r) && v->r > 0)) return;
    char num[32];
    std::snprintf(num, sizeof num, "%g", v->r);
    model_fail(arch + "." + suffix + " is " + num + ", not a positive number");
  };
  const auto layers = integer("block_count", 1, kMaxLayers);
  // Head counts are one number, or one per layer (where a layer without attention has none).
  auto heads_of = [&](const std::string& suffix) {
    // Ends up with one entry for a single number, one per layer for an integer array, and none
    // when the key is absent.
    std::vector<std::int64_t> out;
    const Value* v = get(suffix);
    if (!v) return out;
    if (v->is_int) {
      // A single number applies to the whole model, so 0 is refused here, while the array branch
      // accepts it for individual layers.
      if (v->i < 1 || v->i > INT32_MAX) model_fail(arch + "." + suffix + " is " + std::to_string(v->i) + ", out of range");
      out.push_back(v->i);
    } else if (v->type == kArray) {
      // As block_count is at most kMaxLayers, an array that read_value skipped for its length also
      // fails here whenever the block count is known.
      if (layers && v->count != static_cast<std::uint64_t>(*layers))
        model_fail(arch + "." + suffix + " has " + std::to_string(v->count) + " entries for " +
                   std::to_string(*layers) + " layers");
      out = v->ints;
      for (std::int64_t h : out)
        if (h < 0 || h > INT32_MAX) model_fail(arch + "." + suffix + " holds " + std::to_string(h) + ", out of range");
    }
    return out;
  };
  const auto heads = heads_of("attention.head_count");
  const auto heads_kv = heads_of("attention.head_count_kv");
  // A query head reads the key/value head of its group: the counts must divide.
  for (std::size_t l = 0; !heads.empty() && l < std::max(heads.size(), heads_kv.size()); ++l) {
    // The index is held at the last entry, so a single number serves every layer. With heads {32}
    // and key/value heads {8, 8, 5}, layer 2 compares 32 with 5 and fails.
    const std::int64_t h = heads[std::min(l, heads.size() - 1)];
    const std::int64_t kv = heads_kv.empty() ? h : heads_kv[std::min(l, heads_kv.size() - 1)];
    // The zero test prevents a division by zero and lets layers without attention through.
    if (kv != 0 && h % kv != 0)
      model_fail(arch + ".attention.head_count " + std::to_string(h) +
                 " is not a multiple of the key/value head count " + std::to_string(kv));
  }
  const auto experts = integer("expert_count", 0, kMaxExperts);
  const auto used = integer("expert_used_count", 0, kMaxExperts);
  // With experts, the used count must lie between 1 and their number; without, it must be absent
  // or 0. So 8 experts with 2 used pass, while 0 with 2, or 8 with none given, fail. The
  // dereferences are reached only once both values are known to be present.
  if (experts.value_or(0) > 0 ? used.value_or(0) == 0 || *used > *experts : used.value_or(0) != 0)
    model_fail(arch + ".expert_used_count is " + std::to_string(used.value_or(0)) + " for " +
               std::to_string(experts.value_or(0)) + " experts");
  positive("attention.layer_norm_rms_epsilon");
  positive("attention.layer_norm_epsilon");
  positive("rope.freq_base");
}

// The types a tensor may have for its role, told by its name: norm weights and biases hold one float per
// channel; every other tensor is a weight matrix (or a per-layer table) that the kernels read as float or in a
// storage quantization.
void check_tensor_type(const std::string& name, std::uint32_t type) {
  // The caller must have established that type is a known id, as it is used as an index and its
  // name goes into messages.
  const TensorType& t = kTensorTypes[type];
  const bool bias = name.ends_with(".bias");
  std::string_view stem = name;
  if (bias) stem.remove_suffix(5);
  if (stem.ends_with(".weight")) stem.remove_suffix(7);
  // The last dotted part once the suffixes are gone: "blk.0.attn_norm.weight" becomes "attn_norm",
  // which counts as a norm and must be f32. A name without a dot is its own role.
  const std::string_view role = stem.substr(stem.rfind('.') == std::string_view::npos ? 0 : stem.rfind('.') + 1);
  const bool norm = role.find("norm") != std::string_view::npos, freqs = role == "rope_freqs";
  if ((bias || norm || freqs) && type != kF32Type)
    model_fail("tensor " + shown(name) + " has the type " + t.name + "; a " +
               (bias ? "bias" : norm ? "norm weight" : "rope frequency table") + " is f32");
  if (!t.matrix) model_fail("tensor " + shown(name) + " has the type " + t.name + ", which no weight matrix can have");
}

}  // namespace

std::optional<GgufProblem> check_gguf_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return GgufProblem{true, false, "not a regular file"};
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return GgufProblem{true, false, ec.message()};
  // Closes the file on every return path; declared before the reader, which only borrows the
  // handle.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return GgufProblem{true, false, std::strerror(errno)};
  Reader r(f.get(), size);
  try {
    char magic[4];
    // The inner try makes a file shorter than four bytes count as not GGUF; the outer handler
    // would report it as a damaged GGUF file.
    try {
      r.bytes(magic, 4, "header");
    } catch (const GgufFail&) {
      return GgufProblem{true, false, "bad magic"};
    }
    if (std::memcmp(magic, "GGUF", 4) != 0) return GgufProblem{true, false, "bad magic"};
    const auto version = r.num<std::uint32_t>("header");
    if (version != 2 && version != 3) throw GgufFail{"unsupported GGUF version " + std::to_string(version)};
    const auto n_tensors = r.num<std::uint64_t>("header");
    // The divisors below are the smallest entry sizes: 12 bytes for a key (8 for its length, 4 for
    // the type) and 24 for a tensor (8 for the name length, 4 for the dimension count, 4 for the
    // type, 8 for the offset).
    const auto n_kv = r.num<std::uint64_t>("header");
    // Every entry takes at least a few bytes: absurd counts are truncation, not a reason to loop.
    if (n_kv > r.left() / 12 || n_tensors > r.left() / 24) throw GgufFail{"truncated metadata"};

    Vocab vocab;
    Metadata meta;
    for (std::uint64_t i = 0; i < n_kv; ++i) {
      std::string key = r.str("metadata key");
      const auto type = r.num<std::uint32_t>("metadata type");
      Value v = read_value(r, type, key, vocab);
      // Refusing repeats also protects the vocabulary, since a second token array would already
      // have been appended to the first.
      if (!meta.emplace(std::move(key), std::move(v)).second) throw GgufFail{"duplicate metadata key"};
    }
    std::uint32_t alignment = 32;
    if (const auto it = meta.find("general.alignment"); it != meta.end()) {
      if (it->second.type != kU32) throw GgufFail{"general.alignment is not a 32-bit unsigned integer"};
      alignment = static_cast<std::uint32_t>(it->second.i);
    }
    // Zero needs its own test, as 0 & (0 - 1) is 0 and would pass, and the alignment is a divisor
    // later. 48 & 47 is 32, so 48 is refused.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) throw GgufFail{"alignment is not a power of two"};

    struct Extent {
      std::uint64_t offset, bytes;
      std::string name;
    };
    std::vector<Extent> extents;
    std::unordered_set<std::string> names;
    for (std::uint64_t i = 0; i < n_tensors; ++i) {
      std::string name = r.str("tensor name");
      const auto n_dims = r.num<std::uint32_t>("tensor dimensions");
      if (n_dims > kMaxDims) throw GgufFail{"tensor " + shown(name) + " has too many dimensions"};
      // Dimensions the file does not give stay 1, so the size product can run over all four.
      std::array<std::uint64_t, kMaxDims> ne{1, 1, 1, 1};
      for (std::uint32_t d = 0; d < n_dims; ++d) {
        ne[d] = r.num<std::uint64_t>("tensor dimensions");
        if (ne[d] > static_cast<std::uint64_t>(INT64_MAX)) throw GgufFail{"tensor " + shown(name) + " has a negative dimension"};
      }
      const auto type = r.num<std::uint32_t>("tensor type");
      const auto offset = r.num<std::uint64_t>("tensor offset");
      // Must precede check_tensor_type, which indexes the table and uses the name without testing
      // either.
      if (type >= kTensorTypes.size() || !kTensorTypes[type].name)
        throw GgufFail{"tensor " + shown(name) + " has an unknown type"};
      check_tensor_type(name, type);
      const TensorType& tt = kTensorTypes[type];
      if (ne[0] % tt.block != 0) throw GgufFail{"tensor " + shown(name) + " does not fill whole blocks"};
      // Blocks run along the first dimension. A q4_0 tensor of 4096 by 32 has 4096 / 32 = 128
      // blocks of 18 bytes per row, 2304 bytes, and 73728 in all.
      std::uint64_t bytes = mul_or_fail(ne[0] / tt.block, tt.bytes);
      for (int d = 1; d < kMaxDims; ++d) bytes = mul_or_fail(bytes, ne[d]);
      if (offset % alignment != 0) throw GgufFail{"tensor " + shown(name) + " is not aligned"};
      if (!names.insert(name).second) throw GgufFail{"duplicate tensor name"};
      extents.push_back({offset, bytes, std::move(name)});
    }
    // The reader now stands right behind the tensor directory, and the data starts at the next
    // multiple of the alignment: position 1000 with alignment 32 gives 1024. Tensor offsets count
    // from there.
    const std::uint64_t data_start = (r.pos() + alignment - 1) / alignment * alignment;
    // A file that ends before the data section gets size 0 instead of a wrapped difference.
    const std::uint64_t data_size = size >= data_start ? size - data_start : 0;
    // The tensors lie one after the other in the data section, each padded to the alignment: a tensor whose
    // bytes do not fill the room up to the next one has been given another type or shape than its data.
    for (const Extent& e : extents)
      if (e.offset > data_size || e.bytes > data_size - e.offset) throw GgufFail{"tensor data is truncated"};
    // The directory need not list tensors in data order, and the comparison of neighbours below
    // needs ascending offsets so that the room cannot come out negative.
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
    for (std::size_t i = 0; i < extents.size(); ++i) {
      const Extent& e = extents[i];
      // The last tensor has no successor to measure against; it only has to lie within the file,
      // as tested above.
      if (i + 1 < extents.size()) {
        const std::uint64_t room = extents[i + 1].offset - e.offset;
        // A tensor of 100 bytes with alignment 32 takes 128, so the next one must start exactly
        // 128 bytes later. Overlaps and gaps both fail this test.
        const std::uint64_t padded = (e.bytes + alignment - 1) / alignment * alignment;
        if (padded != room)
          throw GgufFail{"tensor " + shown(e.name) + " takes " + std::to_string(e.bytes) + " bytes of a " +
                         std::to_string(room) + "-byte extent"};
      }
    }
    check_vocab(meta, vocab);
    check_hyper(meta);
  } catch (const GgufFail& fail) {
    // The magic has matched by the time a failure arrives here, so not_gguf is false.
    return GgufProblem{false, fail.model, fail.what};
  }
  return std::nullopt;
}

}  // namespace drovik::local::llama_cpp
