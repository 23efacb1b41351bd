#include "local/tokenizer/tokenizer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <queue>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "llm/tokens/bpe.hpp"
#include "llm/tokens/split.hpp"
#include "runtime/json.hpp"
#include "runtime/scratch_files.hpp"
#include "runtime/util.hpp"
#include "runtime/utf8.hpp"

namespace drovik::local::tok {

namespace {

struct CodeRange {
  std::uint32_t lo;
  std::uint32_t hi;
};

#include "normalizer_tables.inc"

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), static_cast<std::uint32_t>(c),
                             [](std::uint32_t v, const CodeRange& r) { return v < r.lo; });
  return it != std::begin(table) && static_cast<std::uint32_t>(c) <= (it - 1)->hi;
}

// The flat mapping tables as code point -> mapped sequence.
using CharMap = std::unordered_map<char32_t, std::u32string>;
template <std::size_t N>
CharMap build_map(const std::uint32_t (&flat)[N]) {
  CharMap m;
  for (std::size_t i = 0; i < N;) {
    char32_t cp = flat[i];
    std::size_t n = flat[i + 1];
    std::u32string s;
    for (std::size_t k = 0; k < n; ++k) s.push_back(static_cast<char32_t>(flat[i + 2 + k]));
    m.emplace(cp, std::move(s));
    i += 2 + n;
  }
  return m;
}
const CharMap& decompositions() {
  static const CharMap m = build_map(kDecompositions);
  return m;
}
const CharMap& lowercase_map() {
  static const CharMap m = build_map(kLowercase);
  return m;
}

const CharMap& compat_decompositions() {
  static const CharMap m = build_map(kCompatDecompositions);
  return m;
}
std::uint8_t combining_class(char32_t c) {
  if (c < 0x300) return 0;  // no combining mark comes before U+0300
  static const auto m = [] {
    std::unordered_map<char32_t, std::uint8_t> out;
    for (const auto& [cp, mapped] : build_map(kCombiningClasses)) out.emplace(cp, static_cast<std::uint8_t>(mapped[0]));
    return out;
  }();
  auto it = m.find(c);
  return it == m.end() ? 0 : it->second;
}

// The primary composite of two characters, Hangul syllables by their arithmetic.
std::optional<char32_t> compose_pair(char32_t a, char32_t b) {
  constexpr char32_t kS = 0xAC00, kL = 0x1100, kV = 0x1161, kT = 0x11A7;
  constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28, kSCount = 11172;
  if (a >= kL && a < kL + kLCount && b >= kV && b < kV + kVCount) return kS + ((a - kL) * kVCount + (b - kV)) * kTCount;
  if (a >= kS && a < kS + kSCount && (a - kS) % kTCount == 0 && b > kT && b < kT + kTCount) return a + (b - kT);
  static const auto pairs = [] {
    std::unordered_map<std::uint64_t, char32_t> out;
    for (std::size_t i = 0; i + 3 < std::size(kCompositions); i += 4)
      out.emplace((std::uint64_t{kCompositions[i]} << 32) | kCompositions[i + 2], kCompositions[i + 3]);
    return out;
  }();
  auto it = pairs.find((std::uint64_t{a} << 32) | b);
  if (it == pairs.end()) return std::nullopt;
  return it->second;
}

// Full canonical (or compatibility) decomposition, then canonical order of the combining marks.
std::u32string decompose(const std::u32string& s, bool compat) {
  const CharMap& map = compat ? compat_decompositions() : decompositions();
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    auto it = map.find(c);
    if (it == map.end()) out.push_back(c);
    else out += it->second;
  }
  for (std::size_t i = 1; i < out.size(); ++i) {
    const std::uint8_t cc = combining_class(out[i]);
    if (cc == 0) continue;
    for (std::size_t j = i; j > 0 && combining_class(out[j - 1]) > cc; --j) std::swap(out[j - 1], out[j]);
  }
  return out;
}

// Canonical composition of a decomposed, canonically ordered text.
std::u32string compose(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t starter = std::u32string::npos;
  int last_cc = -1;  // combining class of the last character kept after the starter; -1: none
  for (char32_t c : s) {
    const int cc = combining_class(c);
    if (starter != std::u32string::npos && !(last_cc != -1 && last_cc >= cc)) {
      if (auto composite = compose_pair(out[starter], c)) {
        out[starter] = *composite;
        continue;
      }
    }
    if (cc == 0) {
      starter = out.size();
      last_cc = -1;
    } else {
      last_cc = cc;
    }
    out.push_back(c);
  }
  return out;
}

// The White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
bool is_bert_space(char32_t c) { return c == U'\t' || c == U'\n' || c == U'\r' || is_space(c); }
bool is_bert_control(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  return in_ranges(kBertControlRanges, c);
}
bool is_punctuation(char32_t c) {
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  return in_ranges(kPunctuationRanges, c);
}
// A character of a word, for the Whitespace pre-tokenizer and the added tokens that match only as whole words:
// a letter, mark, decimal digit, letter number, connector punctuation, joiner or alphabetic symbol.
bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  return in_ranges(kWordRanges, c);
}
bool is_number(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return in_ranges(kNumberRanges, c);
}
bool is_chinese(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// UTF-8 to code points; a malformed sequence becomes U+FFFD.
std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const rt::utf8::Sequence seq = rt::utf8::decode(s, i);
    if (seq.length == 0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(seq.code_point);
    i += seq.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// Lower case, code point by code point (no final-sigma rule, as the reference gives).
std::u32string to_lower(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  const CharMap& lower = lowercase_map();
  for (char32_t c : s) {
    auto it = lower.find(c);
    if (it == lower.end()) out.push_back(c);
    else out += it->second;
  }
  return out;
}

Result<std::uint32_t, TokenizerError> u32_of(const drovik::Json& j, const char* what) {
  if (!j.is_number_unsigned() || j.get<std::uint64_t>() > 0xFFFFFFFFu)
    return unexpected(TokenizerError{std::string("invalid ") + what});
  return j.get<std::uint32_t>();
}

// ---------------------------------------------------------------------------
// Regular expressions of the split pre-tokenizers and the Replace normalizer (PCRE2; a compiled pattern is
// shared by every thread, each match makes its own match data).

struct Regex {
  pcre2_code* code = nullptr;
  bool jit = false;
  ~Regex() { pcre2_code_free(code); }
};

Result<std::shared_ptr<const Regex>, TokenizerError> compile_regex(std::string_view pattern) {
  const std::string portable = llm::tokens::portable_pattern(pattern);
  int err = 0;
  PCRE2_SIZE err_off = 0;
  auto re = std::make_shared<Regex>();
  re->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(portable.data()), portable.size(), PCRE2_UTF | PCRE2_UCP,
                           &err, &err_off, nullptr);
  if (!re->code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    return unexpected(TokenizerError{"invalid split pattern: " + std::string(reinterpret_cast<const char*>(msg))});
  }
  re->jit = pcre2_jit_compile(re->code, PCRE2_JIT_COMPLETE) == 0;
  return std::shared_ptr<const Regex>(std::move(re));
}

using Span = std::pair<std::size_t, std::size_t>;

std::size_t utf8_length(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
}

// Non-empty matches, left to right. The subject is valid UTF-8 (it was written from code points).
std::vector<Span> find_all(const Regex& re, std::string_view s) {
  std::vector<Span> out;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(re.code, nullptr);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(s.data());
  std::size_t pos = 0;
  while (pos <= s.size()) {
    const int rc = re.jit ? pcre2_jit_match(re.code, subject, s.size(), pos, 0, data, nullptr)
                          : pcre2_match(re.code, subject, s.size(), pos, PCRE2_NO_UTF_CHECK, data, nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    if (ov[1] == ov[0]) {
      if (ov[0] >= s.size()) break;
      pos = ov[0] + utf8_length(static_cast<unsigned char>(s[ov[0]]));
      continue;
    }
    out.emplace_back(ov[0], ov[1]);
    pos = ov[1];
  }
  pcre2_match_data_free(data);
  return out;
}

std::vector<Span> find_literal(std::string_view needle, std::string_view s) {
  std::vector<Span> out;
  if (needle.empty()) return out;
  for (std::size_t at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + needle.size()))
    out.emplace_back(at, at + needle.size());
  return out;
}

// How a split keeps the matched parts.
enum class Behavior : std::uint8_t { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

std::optional<Behavior> behavior_of(const std::string& name) {
  if (name == "Removed") return Behavior::Removed;
  if (name == "Isolated") return Behavior::Isolated;
  if (name == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (name == "MergedWithNext") return Behavior::MergedWithNext;
  if (name == "Contiguous") return Behavior::Contiguous;
  return std::nullopt;
}

// The pieces of s after a split at the matches; empty pieces are dropped.
std::vector<std::string> split_at(std::string_view s, const std::vector<Span>& found, Behavior behavior,
                                  bool invert) {
  std::vector<std::pair<Span, bool>> parts;  // the whole text as matched and unmatched parts
  std::size_t prev = 0;
  for (auto [a, b] : found) {
    if (a > prev) parts.push_back({{prev, a}, invert});
    parts.push_back({{a, b}, !invert});
    prev = b;
  }
  if (prev < s.size()) parts.push_back({{prev, s.size()}, invert});

  std::vector<Span> kept;
  bool previous_match = false;
  switch (behavior) {
    case Behavior::Removed:
      for (auto& [span, is_match] : parts)
        if (!is_match) kept.push_back(span);
      break;
    case Behavior::Isolated:
      for (auto& [span, is_match] : parts) kept.push_back(span);
      break;
    case Behavior::MergedWithPrevious:
      for (auto& [span, is_match] : parts) {
        if (is_match && !previous_match && !kept.empty()) kept.back().second = span.second;
        else kept.push_back(span);
        previous_match = is_match;
      }
      break;
    case Behavior::MergedWithNext:
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->second && !previous_match && !kept.empty()) kept.back().first = it->first.first;
        else kept.push_back(it->first);
        previous_match = it->second;
      }
      std::reverse(kept.begin(), kept.end());
      break;
    case Behavior::Contiguous:
      for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0 && parts[k].second == previous_match) kept.back().second = parts[k].first.second;
        else kept.push_back(parts[k].first);
        previous_match = parts[k].second;
      }
      break;
  }
  std::vector<std::string> out;
  for (auto [a, b] : kept)
    if (b > a) out.emplace_back(s.substr(a, b - a));
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t prev = 0;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, prev)) {
    out.append(s, prev, at - prev);
    out += to;
    prev = at + from.size();
  }
  out.append(s, prev, std::string::npos);
  s = std::move(out);
}

// The printable stand-ins of the 256 byte values in byte-level vocabularies.
struct ByteTable {
  std::array<char32_t, 256> to_char{};
  std::array<std::string, 256> to_utf8;  // to_char as UTF-8
  std::unordered_map<char32_t, unsigned char> to_byte;
  ByteTable() {
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      to_char[b] = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
      to_byte.emplace(to_char[b], static_cast<unsigned char>(b));
      append_utf8(to_utf8[b], to_char[b]);
    }
  }
};
const ByteTable& byte_table() {
  static const ByteTable t;
  return t;
}

std::string byte_token(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "<0x%02X>", b);
  return buf;
}

std::string strip_spaces(std::u32string s, bool left, bool right) {
  std::size_t a = 0, b = s.size();
  if (left)
    while (a < b && is_space(s[a])) ++a;
  if (right)
    while (b > a && is_space(s[b - 1])) --b;
  return encode_utf8(std::u32string_view(s).substr(a, b - a));
}

std::string type_of(const drovik::Json& v) {
  if (!v.is_object() || !v.contains("type") || !v["type"].is_string()) return "";
  return v["type"].get<std::string>();
}

// A {"String": s} or {"Regex": r} pattern.
struct Pattern {
  std::string literal;
  std::shared_ptr<const Regex> regex;
  std::vector<Span> find(std::string_view s) const { return regex ? find_all(*regex, s) : find_literal(literal, s); }
};
Result<Pattern, TokenizerError> pattern_of(const drovik::Json& j) {
  Pattern p;
  if (j.is_object() && j.contains("String") && j["String"].is_string()) {
    p.literal = j["String"].get<std::string>();
    return p;
  }
  if (j.is_object() && j.contains("Regex") && j["Regex"].is_string()) {
    auto re = compile_regex(j["Regex"].get<std::string>());
    if (!re) return unexpected(re.error());
    p.regex = *re;
    return p;
  }
  return unexpected(TokenizerError{"invalid pattern"});
}

// The normalization map that SentencePiece models carry ("precompiled_charsmap"): a little-endian u32 byte size
// of a double-array trie, the trie's u32 units, then NUL-terminated replacement texts the trie's values index.
class CharsMap {
 public:
  static std::optional<CharsMap> parse(std::string_view bytes) {
    if (bytes.size() < 4) return std::nullopt;
    std::uint32_t trie_size = 0;
    for (int k = 3; k >= 0; --k) trie_size = (trie_size << 8) | static_cast<unsigned char>(bytes[k]);
    if (trie_size % 4 != 0 || trie_size > bytes.size() - 4) return std::nullopt;
    CharsMap m;
    m.units_.resize(trie_size / 4);
    for (std::size_t i = 0; i < m.units_.size(); ++i) {
      std::uint32_t u = 0;
      for (int k = 3; k >= 0; --k) u = (u << 8) | static_cast<unsigned char>(bytes[4 + i * 4 + k]);
      m.units_[i] = u;
    }
    m.texts_ = std::string(bytes.substr(4 + trie_size));
    return m;
  }

  // The replacement of the shortest prefix of `chunk` the trie holds, if any.
  std::optional<std::string_view> transform(std::string_view chunk) const {
    if (units_.empty()) return std::nullopt;
    std::size_t node = 0;
    std::uint32_t unit = units_[0];
    node ^= offset(unit);
    for (char ch : chunk) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == 0) break;
      node ^= c;
      if (node >= units_.size()) return std::nullopt;
      unit = units_[node];
      if ((unit & ((1u << 31) | 0xFF)) != c) return std::nullopt;
      node ^= offset(unit);
      if (node >= units_.size()) return std::nullopt;
      if ((unit >> 8) & 1) {
        const std::size_t at = units_[node] & ((1u << 31) - 1);
        if (at >= texts_.size()) return std::nullopt;
        const std::size_t end = texts_.find('\0', at);
        return std::string_view(texts_).substr(at, end == std::string::npos ? std::string::npos : end - at);
      }
    }
    return std::nullopt;
  }

 private:
  static std::size_t offset(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }
  std::vector<std::uint32_t> units_;
  std::string texts_;
};

}  // namespace

// ---------------------------------------------------------------------------

struct Tokenizer::Impl {
  struct Normalizer {
    enum class Kind : std::uint8_t { Bert, Prepend, Replace, Lowercase, Strip, Precompiled, Nfc, Nfd, Nfkc, Nfkd } kind;
    bool clean_text = true, chinese_chars = true, strip_accents = false, lowercase = false;  // Bert
    std::string text;                                                                         // Prepend, Replace
    Pattern pattern;                                                                          // Replace
    bool left = false, right = false;                                                         // Strip
    std::shared_ptr<const CharsMap> charsmap;                                                 // Precompiled
  };
  struct Piece {
    std::string text;
    bool at_start = false;  // begins at the start of the input text
  };
  struct PreTokenizer {
    enum class Kind : std::uint8_t { Bert, ByteLevel, Split, CharClass, Metaspace, Whitespace, WhitespaceSplit } kind;
    bool add_prefix_space = false;  // ByteLevel
    bool split_words = false;       // ByteLevel: split as its pattern does (by the hand-written splitter)
    Pattern pattern;                // Split
    bool numbers = false;           // CharClass: numbers (Digits), else punctuation
    Behavior behavior = Behavior::Isolated;
    bool invert = false;
    std::string replacement;  // Metaspace
    enum class Prepend : std::uint8_t { Always, First, Never } prepend = Prepend::Always;
    bool split = true;
  };
  enum class ModelKind : std::uint8_t { WordPiece, Bpe, Unigram, WordLevel };
  struct Added {
    std::u32string pattern;  // the content, normalized for a token that matches in normalized text
    std::string content;     // as the file gives it
    std::uint32_t id = 0;
    bool special = false;
    bool lstrip = false;
    bool rstrip = false;
    bool single_word = false;  // matches only where no word character is beside it
  };
  struct Template {
    bool special = false;
    std::vector<std::uint32_t> ids;  // of a special token
    std::uint32_t type_id = 0;
  };
  struct Decoder {
    enum class Kind : std::uint8_t { ByteLevel, Metaspace, WordPiece, Replace, ByteFallback, Fuse, Strip } kind;
    std::string from, to;     // Replace; WordPiece prefix in `from`
    char32_t replacement = 0;  // Metaspace
    bool prepend = true;       // Metaspace: the first token lost its prefix when encoding
    bool cleanup = true;       // WordPiece
    char32_t content = 0;      // Strip
    std::size_t start = 0, stop = 0;
  };
  enum class Padding : std::uint8_t { None, Fixed, BatchLongest };

  std::vector<Normalizer> normalizers;
  std::shared_ptr<const Regex> graphemes;  // of the Precompiled normalizer
  std::vector<PreTokenizer> pre_tokenizers;
  // Model
  ModelKind model = ModelKind::WordPiece;
  std::unordered_map<std::string, std::uint32_t> vocab;
  std::unordered_map<std::uint32_t, std::string> vocab_r;
  std::optional<std::uint32_t> unk_id;
  std::string prefix;  // WordPiece's and BPE's continuing-subword prefix
  std::string suffix;  // BPE's end-of-word suffix
  std::size_t max_word_chars = 100;
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges;  // pair -> (rank, new id)
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
  std::vector<double> scores;  // Unigram, by id
  double min_score = 0;
  std::size_t max_piece_bytes = 0;
  // Added tokens (longest first), post-processor, decoders
  std::vector<Added> raw_added, normalized_added;  // longest first
  std::unordered_map<std::string, std::uint32_t> added_ids;
  std::unordered_map<std::uint32_t, std::pair<std::string, bool>> added_by_id;  // id -> (content, special)
  std::vector<Template> single;
  std::vector<Decoder> decoders;
  bool has_decoder = false;
  // Truncation and padding
  struct Truncation {
    enum class Strategy : std::uint8_t { LongestFirst, OnlyFirst, OnlySecond };
    std::size_t max_length = 512;
    bool left = false;  // direction Left: the last tokens are kept
    Strategy strategy = Strategy::LongestFirst;
    std::size_t stride = 0;  // shapes only the overflowing pieces, which this reader does not make (a stride not
                             // below what a cut text keeps fails, as there)
  };
  std::optional<Truncation> truncation;
  Padding padding = Padding::None;
  std::size_t pad_length = 0;
  std::size_t pad_multiple = 0;  // 0: none
  bool pad_left = false;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  // Tells this reader from every other one built in the process (the per-thread word caches are keyed by it).
  std::uint64_t serial = [] {
    static std::atomic<std::uint64_t> built{0};
    return ++built;
  }();

  std::u32string normalize(std::u32string text) const;
  std::vector<Piece> pre_tokenize(std::vector<Piece> pieces) const;
  // match_special false: no vocabulary piece spelt like a special added token is chosen but the unknown token's
  // (text from a user never becomes a control token, also where a Unigram vocabulary holds "<s>" as an ordinary
  // piece). False only for a WordLevel word outside a vocabulary without its unknown token, or a Unigram
  // character that no piece covers in a model without one.
  bool model_encode(std::string_view piece, std::vector<std::uint32_t>& out, bool match_special = true) const;
  void wordpiece(std::u32string_view word, std::vector<std::uint32_t>& out) const;
  void wordpiece_search(std::u32string_view word, std::vector<std::uint32_t>& out) const;
  void bpe(std::string_view word, std::vector<std::uint32_t>& out) const;
  void bpe_merge(std::string_view word, std::vector<std::uint32_t>& out) const;
  // False where a character has no piece and the model no unknown token.
  bool unigram(std::string_view text, std::vector<std::uint32_t>& out, bool match_special) const;
  bool special_piece(const std::string& text) const {
    auto a = added_ids.find(text);
    return a != added_ids.end() && added_by_id.at(a->second).second;
  }
  // A vocabulary piece that plain encoding without special tokens may not choose: one spelt like a special added
  // token, except the unknown token's own piece (its id is the one an unknown character gets anyway, and the
  // reference picks it there too).
  bool barred_piece(const std::string& text, std::uint32_t id, bool match_special) const {
    return !match_special && id != unk_id && special_piece(text);
  }
  Result<std::vector<std::uint32_t>, TokenizerError> plain(std::string_view text, bool match_special) const;
  std::size_t special_count(bool add_special) const {
    std::size_t n = 0;
    if (add_special)
      for (const Template& p : single) n += p.ids.size();
    return n;
  }
  // The post-processor's tokens around the ids, without truncation or padding.
  Encoding with_special(std::vector<std::uint32_t> ids, bool add_special) const;
  // Truncated as the file says, then with the post-processor's tokens.
  Result<Encoding, TokenizerError> finish(std::vector<std::uint32_t> ids, bool add_special) const;
  // The length that padding brings a batch whose longest encoding has `longest` ids to (0: no padding).
  std::size_t padded_length(std::size_t longest) const;
  void pad(Encoding& e, std::size_t length) const;
  std::optional<std::uint32_t> lookup(const std::string& token) const {
    auto it = vocab.find(token);
    if (it == vocab.end()) return std::nullopt;
    return it->second;
  }
};

namespace {

using Impl = Tokenizer::Impl;
auto fail(std::string m) { return unexpected(TokenizerError{std::move(m)}); }

Result<void, TokenizerError> read_normalizer(const drovik::Json& j, Impl& t) {
  const std::string type = type_of(j);
  Impl::Normalizer n{};
  if (type == "Sequence") {
    for (const auto& sub : j.value("normalizers", drovik::Json::array())) {
      auto r = read_normalizer(sub, t);
      if (!r) return r;
    }
    return {};
  }
  if (type == "BertNormalizer") {
    n.kind = Impl::Normalizer::Kind::Bert;
    n.clean_text = j.value("clean_text", true);
    n.chinese_chars = j.value("handle_chinese_chars", true);
    n.lowercase = j.value("lowercase", true);
    const drovik::Json& sa = j.value("strip_accents", drovik::Json());
    n.strip_accents = sa.is_boolean() ? sa.get<bool>() : n.lowercase;
  } else if (type == "Prepend") {
    n.kind = Impl::Normalizer::Kind::Prepend;
    n.text = j.value("prepend", std::string());
  } else if (type == "Replace") {
    n.kind = Impl::Normalizer::Kind::Replace;
    auto p = pattern_of(j.value("pattern", drovik::Json()));
    if (!p) return unexpected(p.error());
    n.pattern = std::move(*p);
    n.text = j.value("content", std::string());
  } else if (type == "Precompiled") {
    n.kind = Impl::Normalizer::Kind::Precompiled;
    const auto& map = j.value("precompiled_charsmap", drovik::Json());
    if (map.is_null()) return {};  // nothing to map
    if (!map.is_string()) return fail("invalid precompiled_charsmap");
    auto bytes = rt::base64_decode(map.get<std::string>());
    if (!bytes) return fail("invalid precompiled_charsmap");
    if (bytes->empty()) return {};
    auto parsed = CharsMap::parse(*bytes);
    if (!parsed) return fail("invalid precompiled_charsmap");
    n.charsmap = std::make_shared<const CharsMap>(std::move(*parsed));
    if (!t.graphemes) {
      auto re = compile_regex("\\X");
      if (!re) return unexpected(re.error());
      t.graphemes = *re;
    }
  } else if (type == "NFC" || type == "NFD" || type == "NFKC" || type == "NFKD") {
    using K = Impl::Normalizer::Kind;
    n.kind = type == "NFC" ? K::Nfc : type == "NFD" ? K::Nfd : type == "NFKC" ? K::Nfkc : K::Nfkd;
  } else if (type == "Lowercase") {
    n.kind = Impl::Normalizer::Kind::Lowercase;
  } else if (type == "Strip") {
    n.kind = Impl::Normalizer::Kind::Strip;
    n.left = j.value("strip_left", true);
    n.right = j.value("strip_right", true);
  } else {
    return fail("unsupported normalizer: " + type);
  }
  t.normalizers.push_back(std::move(n));
  return {};
}


Result<void, TokenizerError> read_pre_tokenizer(const drovik::Json& j, Impl& t) {
  const std::string type = type_of(j);
  Impl::PreTokenizer p{};
  if (type == "Sequence") {
    for (const auto& sub : j.value("pretokenizers", drovik::Json::array())) {
      auto r = read_pre_tokenizer(sub, t);
      if (!r) return r;
    }
    return {};
  }
  if (type == "BertPreTokenizer") {
    p.kind = Impl::PreTokenizer::Kind::Bert;
  } else if (type == "WhitespaceSplit") {
    p.kind = Impl::PreTokenizer::Kind::WhitespaceSplit;
  } else if (type == "Whitespace") {
    p.kind = Impl::PreTokenizer::Kind::Whitespace;
  } else if (type == "Digits" || type == "Punctuation") {
    // Splits at a character class of the generated tables: numbers (the N categories; each alone or in runs),
    // or the punctuation of the BERT pre-tokenizer.
    p.kind = Impl::PreTokenizer::Kind::CharClass;
    if (type == "Digits") {
      p.numbers = true;
      p.behavior = j.value("individual_digits", false) ? Behavior::Isolated : Behavior::Contiguous;
    } else {
      auto b = behavior_of(j.value("behavior", std::string("Isolated")));
      if (!b) return fail("unsupported split behavior: " + j.value("behavior", std::string()));
      p.behavior = *b;
    }
  } else if (type == "ByteLevel") {
    p.kind = Impl::PreTokenizer::Kind::ByteLevel;
    p.add_prefix_space = j.value("add_prefix_space", true);
    // Its split pattern is 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+, the one of
    // the gpt2 token counter: its hand-written splitter cuts the same pieces on the same Unicode data.
    p.split_words = j.value("use_regex", true);
  } else if (type == "Split") {
    p.kind = Impl::PreTokenizer::Kind::Split;
    auto pat = pattern_of(j.value("pattern", drovik::Json()));
    if (!pat) return unexpected(pat.error());
    p.pattern = std::move(*pat);
    auto b = behavior_of(j.value("behavior", std::string()));
    if (!b) return fail("unsupported split behavior: " + j.value("behavior", std::string()));
    p.behavior = *b;
    p.invert = j.value("invert", false);
  } else if (type == "Metaspace") {
    p.kind = Impl::PreTokenizer::Kind::Metaspace;
    p.replacement = j.value("replacement", std::string("\xE2\x96\x81"));
    if (utf8_decode(p.replacement).size() != 1) return fail("invalid Metaspace replacement");
    const std::string scheme =
        j.contains("prepend_scheme") ? j.value("prepend_scheme", std::string("always"))
                                     : (j.value("add_prefix_space", true) ? "always" : "never");
    if (scheme == "always") p.prepend = Impl::PreTokenizer::Prepend::Always;
    else if (scheme == "first") p.prepend = Impl::PreTokenizer::Prepend::First;
    else if (scheme == "never") p.prepend = Impl::PreTokenizer::Prepend::Never;
    else return fail("unsupported Metaspace prepend scheme: " + scheme);
    p.split = j.value("split", true);
  } else {
    return fail("unsupported pre-tokenizer: " + type);
  }
  t.pre_tokenizers.push_back(std::move(p));
  return {};
}

Result<void, TokenizerError> read_vocab_object(const drovik::Json& vocab, Impl& t, const char* model) {
  if (!vocab.is_object()) return fail(std::string(model) + " model without a vocabulary");
  for (const auto& [tokstr, id] : vocab.items()) {
    auto v = u32_of(id, "vocabulary id");
    if (!v) return unexpected(v.error());
    t.vocab[tokstr] = *v;
    t.vocab_r[*v] = tokstr;
  }
  return {};
}

Result<void, TokenizerError> read_model_of(const std::string& type, const drovik::Json& model, Impl& t);

// The model; one without a "type" member is, as with the reference, the first of BPE, WordPiece, WordLevel and
// Unigram whose members it has and that reads.
Result<void, TokenizerError> read_model(const drovik::Json& model, Impl& t) {
  if (!model.is_object() || model.contains("type")) return read_model_of(type_of(model), model, t);
  const auto has = [&](const char* key, bool (drovik::Json::*is)() const noexcept) {
    return model.contains(key) && (model[key].*is)();
  };
  const bool vocab_map = has("vocab", &drovik::Json::is_object);
  const std::pair<const char*, bool> kinds[] = {
      {"BPE", vocab_map && model.contains("merges")},
      {"WordPiece", vocab_map && has("unk_token", &drovik::Json::is_string) &&
                        has("continuing_subword_prefix", &drovik::Json::is_string) &&
                        has("max_input_chars_per_word", &drovik::Json::is_number_unsigned)},
      {"WordLevel", vocab_map && has("unk_token", &drovik::Json::is_string)},
      {"Unigram", has("vocab", &drovik::Json::is_array)},
  };
  for (const auto& [kind, fits] : kinds) {
    if (!fits) continue;
    Impl candidate;
    if (read_model_of(kind, model, candidate)) {
      t = std::move(candidate);
      return {};
    }
  }
  return fail("a model without a type fits none of BPE, WordPiece, WordLevel and Unigram");
}

Result<void, TokenizerError> read_model_of(const std::string& type, const drovik::Json& model, Impl& t) {
  if (type == "WordPiece") {
    t.model = Impl::ModelKind::WordPiece;
    auto r = read_vocab_object(model.value("vocab", drovik::Json()), t, "WordPiece");
    if (!r) return r;
    std::string unk = model.value("unk_token", std::string("[UNK]"));
    t.unk_id = t.lookup(unk);
    if (!t.unk_id) return fail("unknown token " + unk + " is not in the vocabulary");
    t.prefix = model.value("continuing_subword_prefix", std::string("##"));
    t.max_word_chars = model.value("max_input_chars_per_word", std::size_t{100});
    return {};
  }
  if (type == "BPE") {
    t.model = Impl::ModelKind::Bpe;
    auto r = read_vocab_object(model.value("vocab", drovik::Json()), t, "BPE");
    if (!r) return r;
    const auto& dropout = model.value("dropout", drovik::Json());
    if (dropout.is_number() && dropout.get<double>() > 0) return fail("unsupported BPE dropout");
    const auto& unk = model.value("unk_token", drovik::Json());
    if (unk.is_string()) {
      t.unk_id = t.lookup(unk.get<std::string>());
      if (!t.unk_id) return fail("unknown token " + unk.get<std::string>() + " is not in the vocabulary");
    }
    const auto& prefix = model.value("continuing_subword_prefix", drovik::Json());
    if (prefix.is_string()) t.prefix = prefix.get<std::string>();
    const auto& suffix = model.value("end_of_word_suffix", drovik::Json());
    if (suffix.is_string()) t.suffix = suffix.get<std::string>();
    t.fuse_unk = model.value("fuse_unk", false);
    t.byte_fallback = model.value("byte_fallback", false);
    t.ignore_merges = model.value("ignore_merges", false);
    const auto& merges = model.value("merges", drovik::Json::array());
    if (!merges.is_array()) return fail("invalid BPE merges");
    std::uint32_t rank = 0;
    for (const auto& m : merges) {
      std::string a, b;
      if (m.is_string()) {
        const std::string line = m.get<std::string>();
        const std::size_t sp = line.find(' ');
        if (sp == std::string::npos || line.find(' ', sp + 1) != std::string::npos)
          return fail("invalid BPE merge: " + line);
        a = line.substr(0, sp);
        b = line.substr(sp + 1);
      } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
        a = m[0].get<std::string>();
        b = m[1].get<std::string>();
      } else {
        return fail("invalid BPE merge");
      }
      if (b.size() < t.prefix.size()) return fail("invalid BPE merge: " + a + " " + b);
      auto ia = t.lookup(a), ib = t.lookup(b), in = t.lookup(a + b.substr(t.prefix.size()));
      if (!ia || !ib || !in) return fail("BPE merge " + a + " " + b + " is not in the vocabulary");
      t.merges[(std::uint64_t{*ia} << 32) | *ib] = {rank++, *in};
    }
    return {};
  }
  if (type == "WordLevel") {
    // Whole words; the unknown token must be named, but as with the reference it need not be in the vocabulary
    // (only a word outside the vocabulary then fails to encode).
    t.model = Impl::ModelKind::WordLevel;
    auto r = read_vocab_object(model.value("vocab", drovik::Json()), t, "WordLevel");
    if (!r) return r;
    const auto& unk = model.value("unk_token", drovik::Json());
    if (!unk.is_string()) return fail("WordLevel model without an unknown token");
    t.unk_id = t.lookup(unk.get<std::string>());
    return {};
  }
  if (type == "Unigram") {
    t.model = Impl::ModelKind::Unigram;
    const auto& vocab = model.value("vocab", drovik::Json());
    if (!vocab.is_array()) return fail("Unigram model without a vocabulary");
    t.min_score = std::numeric_limits<double>::infinity();
    for (const auto& row : vocab) {
      if (!row.is_array() || row.size() != 2 || !row[0].is_string() || !row[1].is_number())
        return fail("invalid Unigram piece");
      const auto id = static_cast<std::uint32_t>(t.scores.size());
      std::string piece = row[0].get<std::string>();
      const double score = row[1].get<double>();
      t.max_piece_bytes = std::max(t.max_piece_bytes, piece.size());
      t.vocab_r[id] = piece;
      t.vocab[std::move(piece)] = id;
      t.scores.push_back(score);
      t.min_score = std::min(t.min_score, score);
    }
    // As with the reference, a model without an unknown token reads; only a text with a character that no piece
    // covers then fails to encode.
    const auto& unk = model.value("unk_id", drovik::Json());
    if (!unk.is_null()) {
      if (!unk.is_number_unsigned() || unk.get<std::uint64_t>() >= t.scores.size())
        return fail("Unigram model with an invalid unknown token");
      t.unk_id = unk.get<std::uint32_t>();
    }
    t.byte_fallback = model.value("byte_fallback", false);
    return {};
  }
  return fail("unsupported tokenizer model: " + type);
}

Result<void, TokenizerError> read_post_processor(const drovik::Json& post, Impl& t) {
  const std::string type = type_of(post);
  if (type == "Sequence") {
    for (const auto& sub : post.value("processors", drovik::Json::array())) {
      auto r = read_post_processor(sub, t);
      if (!r) return r;
    }
    return {};
  }
  if (type == "ByteLevel") return {};  // offsets only
  if (!t.single.empty()) return fail("more than one template post-processor");
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    for (const char* key : {"cls", "sep"}) {
      const auto& tok = post.value(key, drovik::Json());
      if (!tok.is_array() || tok.size() != 2) return fail(std::string("invalid ") + key + " token");
      auto id = u32_of(tok[1], "special token id");
      if (!id) return unexpected(id.error());
      if (std::string_view(key) == "sep") t.single.push_back({false, {}, 0});
      t.single.push_back({true, {*id}, 0});
    }
    return {};
  }
  if (type != "TemplateProcessing") return fail("unsupported post-processor: " + type);
  const auto& specials = post.value("special_tokens", drovik::Json::object());
  for (const auto& piece : post.value("single", drovik::Json::array())) {
    Impl::Template p;
    if (piece.contains("SpecialToken")) {
      const auto& s = piece["SpecialToken"];
      std::string sid = s.value("id", std::string());
      if (!specials.contains(sid)) return fail("special token " + sid + " of the template is not defined");
      for (const auto& id : specials[sid].value("ids", drovik::Json::array())) {
        auto v = u32_of(id, "special token id");
        if (!v) return unexpected(v.error());
        p.ids.push_back(*v);
      }
      p.special = true;
      p.type_id = s.value("type_id", 0u);
    } else if (piece.contains("Sequence")) {
      p.type_id = piece["Sequence"].value("type_id", 0u);
    } else {
      return fail("invalid template piece");
    }
    t.single.push_back(std::move(p));
  }
  return {};
}

Result<char32_t, TokenizerError> one_char(const std::string& s, const char* what) {
  std::u32string c = utf8_decode(s);
  if (c.size() != 1) return fail(std::string("invalid ") + what);
  return c[0];
}

Result<void, TokenizerError> read_decoder(const drovik::Json& j, Impl& t) {
  const std::string type = type_of(j);
  Impl::Decoder d{};
  if (type == "Sequence") {
    for (const auto& sub : j.value("decoders", drovik::Json::array())) {
      auto r = read_decoder(sub, t);
      if (!r) return r;
    }
    return {};
  }
  if (type == "ByteLevel") {
    d.kind = Impl::Decoder::Kind::ByteLevel;
  } else if (type == "Metaspace") {
    d.kind = Impl::Decoder::Kind::Metaspace;
    auto c = one_char(j.value("replacement", std::string("\xE2\x96\x81")), "Metaspace replacement");
    if (!c) return unexpected(c.error());
    d.replacement = *c;
    d.prepend = j.contains("prepend_scheme") ? j.value("prepend_scheme", std::string()) != "never"
                                             : j.value("add_prefix_space", true);
  } else if (type == "WordPiece") {
    d.kind = Impl::Decoder::Kind::WordPiece;
    d.from = j.value("prefix", std::string("##"));
    d.cleanup = j.value("cleanup", true);
  } else if (type == "Replace") {
    d.kind = Impl::Decoder::Kind::Replace;
    const auto& pat = j.value("pattern", drovik::Json());
    if (!pat.is_object() || !pat.contains("String") || !pat["String"].is_string())
      return fail("unsupported Replace decoder pattern");
    d.from = pat["String"].get<std::string>();
    d.to = j.value("content", std::string());
  } else if (type == "ByteFallback") {
    d.kind = Impl::Decoder::Kind::ByteFallback;
  } else if (type == "Fuse") {
    d.kind = Impl::Decoder::Kind::Fuse;
  } else if (type == "Strip") {
    d.kind = Impl::Decoder::Kind::Strip;
    auto c = one_char(j.value("content", std::string(" ")), "Strip content");
    if (!c) return unexpected(c.error());
    d.content = *c;
    d.start = j.value("start", std::size_t{0});
    d.stop = j.value("stop", std::size_t{0});
  } else {
    return fail("unsupported decoder: " + type);
  }
  t.decoders.push_back(std::move(d));
  return {};
}

std::vector<std::string> run_decoder(const Impl::Decoder& d, std::vector<std::string> tokens) {
  using K = Impl::Decoder::Kind;
  switch (d.kind) {
    case K::ByteLevel: {
      const ByteTable& table = byte_table();
      std::string bytes;
      for (const std::string& tok : tokens) {
        std::string mapped;
        bool all = true;
        for (char32_t c : utf8_decode(tok)) {
          auto it = table.to_byte.find(c);
          if (it == table.to_byte.end()) {
            all = false;
            break;
          }
          mapped.push_back(static_cast<char>(it->second));
        }
        bytes += all ? mapped : tok;
      }
      return {llm::tokens::valid_utf8(bytes)};
    }
    case K::Metaspace:
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        std::u32string out;
        for (char32_t c : utf8_decode(tokens[i])) {
          if (c != d.replacement) out.push_back(c);
          else if (!(i == 0 && d.prepend)) out.push_back(U' ');
        }
        tokens[i] = encode_utf8(out);
      }
      return tokens;
    case K::WordPiece:
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        std::string& tok = tokens[i];
        if (i != 0) {
          if (tok.starts_with(d.from)) tok.erase(0, d.from.size());
          else tok.insert(0, " ");
        }
        if (d.cleanup) {
          static constexpr std::pair<std::string_view, std::string_view> kCleanup[] = {
              {" .", "."},   {" ?", "?"},     {" !", "!"},          {" ,", ","},     {" ' ", "'"},    {" n't", "n't"},
              {" 'm", "'m"}, {" do not", " don't"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
          for (auto [from, to] : kCleanup) replace_all(tok, from, to);
        }
      }
      return tokens;
    case K::Replace:
      for (std::string& tok : tokens) replace_all(tok, d.from, d.to);
      return tokens;
    case K::ByteFallback: {
      std::vector<std::string> out;
      std::string pending;
      std::size_t pending_count = 0;
      auto flush = [&] {
        if (pending_count == 0) return;
        if (llm::tokens::valid_utf8(pending) == pending) out.push_back(pending);
        else
          for (std::size_t k = 0; k < pending_count; ++k) out.emplace_back("\xEF\xBF\xBD");
        pending.clear();
        pending_count = 0;
      };
      for (std::string& tok : tokens) {
        const bool is_byte = tok.size() == 6 && tok.starts_with("<0x") && tok.back() == '>' &&
                             std::isxdigit(static_cast<unsigned char>(tok[3])) &&
                             std::isxdigit(static_cast<unsigned char>(tok[4]));
        if (is_byte) {
          pending.push_back(static_cast<char>(std::stoi(tok.substr(3, 2), nullptr, 16)));
          ++pending_count;
        } else {
          flush();
          out.push_back(std::move(tok));
        }
      }
      flush();
      return out;
    }
    case K::Fuse: {
      std::string all;
      for (const std::string& tok : tokens) all += tok;
      return {all};
    }
    case K::Strip:
      for (std::string& tok : tokens) {
        std::u32string c = utf8_decode(tok);
        std::size_t a = 0, b = c.size();
        while (a < d.start && a < b && c[a] == d.content) ++a;
        for (std::size_t k = 0; k < d.stop && b > a && c[b - 1] == d.content; ++k) --b;
        tok = encode_utf8(std::u32string_view(c).substr(a, b - a));
      }
      return tokens;
  }
  return tokens;
}

}  // namespace

// ---------------------------------------------------------------------------
// Encoding

std::u32string Impl::normalize(std::u32string text) const {
  for (const Normalizer& n : normalizers) {
    switch (n.kind) {
      case Normalizer::Kind::Bert: {
        std::u32string out;
        out.reserve(text.size());
        for (char32_t c : text) {
          if (n.clean_text) {
            if (c == 0 || c == 0xFFFD || is_bert_control(c)) continue;
            if (is_bert_space(c)) c = U' ';
          }
          if (n.chinese_chars && is_chinese(c)) {
            out.push_back(U' ');
            out.push_back(c);
            out.push_back(U' ');
          } else {
            out.push_back(c);
          }
        }
        if (n.strip_accents) {
          // The canonical decomposition of the whole text (marks in canonical order), without the non-spacing
          // marks.
          std::u32string stripped;
          stripped.reserve(out.size());
          for (char32_t c : decompose(out, false))
            if (c < 0x300 || !in_ranges(kNonspacingMarkRanges, c)) stripped.push_back(c);
          out = std::move(stripped);
        }
        if (n.lowercase) out = to_lower(out);
        text = std::move(out);
        break;
      }
      case Normalizer::Kind::Prepend:
        if (!text.empty()) text = utf8_decode(n.text) + text;
        break;
      case Normalizer::Kind::Replace: {
        std::string s = encode_utf8(text);
        std::string out;
        std::size_t prev = 0;
        for (auto [a, b] : n.pattern.find(s)) {
          out.append(s, prev, a - prev);
          out += n.text;
          prev = b;
        }
        out.append(s, prev, std::string::npos);
        text = utf8_decode(out);
        break;
      }
      case Normalizer::Kind::Lowercase:
        text = to_lower(text);
        break;
      case Normalizer::Kind::Nfd:
        text = decompose(text, false);
        break;
      case Normalizer::Kind::Nfkd:
        text = decompose(text, true);
        break;
      case Normalizer::Kind::Nfc:
        text = compose(decompose(text, false));
        break;
      case Normalizer::Kind::Nfkc:
        text = compose(decompose(text, true));
        break;
      case Normalizer::Kind::Precompiled: {
        // A short grapheme cluster is looked up whole, otherwise character by character.
        const std::string s = encode_utf8(text);
        std::string out;
        out.reserve(s.size());
        for (auto [a, b] : find_all(*graphemes, s)) {
          const std::string_view g = std::string_view(s).substr(a, b - a);
          if (g.size() < 6) {
            if (auto norm = n.charsmap->transform(g)) {
              out += *norm;
              continue;
            }
          }
          for (std::size_t i = 0; i < g.size();) {
            const std::size_t len = std::min(utf8_length(static_cast<unsigned char>(g[i])), g.size() - i);
            const std::string_view c = g.substr(i, len);
            if (auto norm = n.charsmap->transform(c)) out += *norm;
            else out += c;
            i += len;
          }
        }
        text = utf8_decode(out);
        break;
      }
      case Normalizer::Kind::Strip:
        text = utf8_decode(strip_spaces(std::move(text), n.left, n.right));
        break;
    }
  }
  return text;
}

std::vector<Impl::Piece> Impl::pre_tokenize(std::vector<Piece> pieces) const {
  for (const PreTokenizer& p : pre_tokenizers) {
    std::vector<Piece> next;
    // Whether the first of parts cut out of piece (white space or matches dropped) still starts the text: as
    // with the reference, one after a dropped start does not (a Metaspace "first" prepends nothing to it).
    auto leading = [](const Piece& piece, const std::vector<std::string>& parts) {
      return piece.at_start && !parts.empty() && std::string_view(piece.text).starts_with(parts[0]);
    };
    auto add = [&](std::vector<std::string> parts, bool at_start) {
      for (std::size_t k = 0; k < parts.size(); ++k) next.push_back({std::move(parts[k]), at_start && k == 0});
    };
    for (Piece& piece : pieces) {
      switch (p.kind) {
        case PreTokenizer::Kind::Bert: {
          // Split at white space (dropped) and around every punctuation character (kept alone).
          std::u32string text = utf8_decode(piece.text);
          std::vector<std::string> parts;
          std::size_t word_start = 0;
          for (std::size_t i = 0; i < text.size(); ++i) {
            const char32_t c = text[i];
            if (!is_space(c) && !is_punctuation(c)) continue;
            if (i > word_start) parts.push_back(encode_utf8(std::u32string_view(text).substr(word_start, i - word_start)));
            if (is_punctuation(c)) parts.push_back(encode_utf8(std::u32string_view(text).substr(i, 1)));
            word_start = i + 1;
          }
          if (text.size() > word_start) parts.push_back(encode_utf8(std::u32string_view(text).substr(word_start)));
          const bool lead = leading(piece, parts);
          add(std::move(parts), lead);
          break;
        }
        case PreTokenizer::Kind::Whitespace: {
          // Runs of word characters and runs of other characters that are not white space (which is dropped).
          std::u32string text = utf8_decode(piece.text);
          std::vector<std::string> parts;
          std::size_t run_start = 0;
          int run = 0;  // of the run so far: 0 none (white space), 1 word characters, 2 others
          for (std::size_t i = 0; i <= text.size(); ++i) {
            const int kind = i == text.size() || is_space(text[i]) ? 0 : is_word_char(text[i]) ? 1 : 2;
            if (kind == run) continue;
            if (run != 0) parts.push_back(encode_utf8(std::u32string_view(text).substr(run_start, i - run_start)));
            run = kind;
            run_start = i;
          }
          const bool lead = leading(piece, parts);
          add(std::move(parts), lead);
          break;
        }
        case PreTokenizer::Kind::WhitespaceSplit: {
          std::u32string text = utf8_decode(piece.text);
          std::vector<std::string> parts;
          std::size_t word_start = 0;
          for (std::size_t i = 0; i <= text.size(); ++i) {
            if (i < text.size() && !is_space(text[i])) continue;
            if (i > word_start) parts.push_back(encode_utf8(std::u32string_view(text).substr(word_start, i - word_start)));
            word_start = i + 1;
          }
          const bool lead = leading(piece, parts);
          add(std::move(parts), lead);
          break;
        }
        case PreTokenizer::Kind::ByteLevel: {
          std::string text = std::move(piece.text);
          if (p.add_prefix_space && !text.empty() && text[0] != ' ') text.insert(0, " ");
          const ByteTable& table = byte_table();
          auto mapped = [&](std::size_t b, std::size_t e) {
            std::string part;
            part.reserve(2 * (e - b));
            for (std::size_t i = b; i < e; ++i) part += table.to_utf8[static_cast<unsigned char>(text[i])];
            return part;
          };
          std::vector<std::string> parts;
          if (p.split_words) {
            const llm::tokens::split::Splitter splitter(llm::tokens::split::class_table(), text.data(), text.size());
            for (std::size_t pos = 0; pos < text.size();) {
              const std::size_t e = splitter.next_gpt2(pos);
              parts.push_back(mapped(pos, e));
              pos = e;
            }
          } else {
            parts.push_back(mapped(0, text.size()));
          }
          add(std::move(parts), piece.at_start);
          break;
        }
        case PreTokenizer::Kind::Split: {
          std::vector<std::string> parts = split_at(piece.text, p.pattern.find(piece.text), p.behavior, p.invert);
          const bool lead = leading(piece, parts);
          add(std::move(parts), lead);
          break;
        }
        case PreTokenizer::Kind::CharClass: {
          // Every character of the class is a match of its own.
          std::vector<Span> found;
          for (std::size_t i = 0; i < piece.text.size();) {
            const rt::utf8::Sequence seq = rt::utf8::decode(piece.text, i);
            const std::size_t len = seq.length == 0 ? 1 : seq.length;
            if (seq.length != 0 && (p.numbers ? is_number(seq.code_point) : is_punctuation(seq.code_point)))
              found.emplace_back(i, i + len);
            i += len;
          }
          std::vector<std::string> parts = split_at(piece.text, found, p.behavior, false);
          const bool lead = leading(piece, parts);
          add(std::move(parts), lead);
          break;
        }
        case PreTokenizer::Kind::Metaspace: {
          std::string text = std::move(piece.text);
          replace_all(text, " ", p.replacement);
          const bool prepend = p.prepend == PreTokenizer::Prepend::Always ||
                               (p.prepend == PreTokenizer::Prepend::First && piece.at_start);
          if (prepend && !text.starts_with(p.replacement)) text.insert(0, p.replacement);
          if (p.split) add(split_at(text, find_literal(p.replacement, text), Behavior::MergedWithNext, false), piece.at_start);
          else add({std::move(text)}, piece.at_start);
          break;
        }
      }
    }
    pieces = std::move(next);
  }
  return pieces;
}

namespace {

// The ids of the words one thread encoded last, for one reader at a time: words recur in text, and the model's
// search is by far the dearest step.
template <class Char>
struct WordCache {
  using View = std::basic_string_view<Char>;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(View s) const noexcept { return std::hash<View>{}(s); }
  };
  static constexpr std::size_t kMaxWord = 64;
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 14;
  std::uint64_t owner = 0;
  std::unordered_map<std::basic_string<Char>, std::vector<std::uint32_t>, Hash, std::equal_to<>> ids;

  // Appends the ids of `word` for the reader numbered `serial`; make(out) appends them on a miss.
  template <class Make>
  void encode(std::uint64_t serial, View word, std::vector<std::uint32_t>& out, Make&& make) {
    if (word.size() > kMaxWord) {
      make(out);
      return;
    }
    if (owner != serial) {
      ids.clear();
      owner = serial;
    }
    if (auto it = ids.find(word); it != ids.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
      return;
    }
    const std::size_t from = out.size();
    make(out);
    if (ids.size() >= kMaxEntries) ids.clear();
    ids.emplace(std::basic_string<Char>(word),
                std::vector<std::uint32_t>(out.begin() + static_cast<std::ptrdiff_t>(from), out.end()));
  }
};

}  // namespace

void Impl::wordpiece(std::u32string_view word, std::vector<std::uint32_t>& out) const {
  thread_local WordCache<char32_t> cache;
  cache.encode(serial, word, out, [&](std::vector<std::uint32_t>& ids) { wordpiece_search(word, ids); });
}

void Impl::wordpiece_search(std::u32string_view word, std::vector<std::uint32_t>& out) const {
  if (word.size() > max_word_chars) {
    out.push_back(*unk_id);
    return;
  }
  std::vector<std::uint32_t> pieces;
  std::size_t start = 0;
  while (start < word.size()) {
    std::size_t end = word.size();
    std::optional<std::uint32_t> found;
    while (start < end) {
      std::string piece = start > 0 ? prefix : std::string();
      piece += encode_utf8(word.substr(start, end - start));
      if ((found = lookup(piece))) break;
      --end;
    }
    if (!found) {
      out.push_back(*unk_id);
      return;
    }
    pieces.push_back(*found);
    start = end;
  }
  out.insert(out.end(), pieces.begin(), pieces.end());
}

void Impl::bpe(std::string_view word, std::vector<std::uint32_t>& out) const {
  thread_local WordCache<char> cache;
  cache.encode(serial, word, out, [&](std::vector<std::uint32_t>& ids) { bpe_merge(word, ids); });
}

void Impl::bpe_merge(std::string_view word, std::vector<std::uint32_t>& out) const {
  if (ignore_merges) {
    if (auto id = lookup(std::string(word))) {
      out.push_back(*id);
      return;
    }
  }
  // The symbols of the word: one per character (with the prefix and suffix the vocabulary uses), the bytes of
  // a character the vocabulary lacks as byte tokens, or the unknown token (runs of them fused when asked).
  struct Symbol {
    std::uint32_t id;
    std::ptrdiff_t prev, next;
    bool gone = false;
  };
  std::vector<std::uint32_t> ids;
  std::optional<std::uint32_t> pending_unk;
  for (std::size_t i = 0; i < word.size();) {
    const std::size_t n = std::min(utf8_length(static_cast<unsigned char>(word[i])), word.size() - i);
    std::string s(word.substr(i, n));
    if (i > 0 && !prefix.empty()) s.insert(0, prefix);
    i += n;
    if (i >= word.size() && !suffix.empty()) s += suffix;
    if (auto id = lookup(s)) {
      if (pending_unk) ids.push_back(*pending_unk);
      pending_unk.reset();
      ids.push_back(*id);
      continue;
    }
    if (byte_fallback) {
      std::vector<std::uint32_t> bytes;
      for (char b : s) {
        auto id = lookup(byte_token(static_cast<unsigned char>(b)));
        if (!id) break;
        bytes.push_back(*id);
      }
      if (bytes.size() == s.size()) {
        ids.insert(ids.end(), bytes.begin(), bytes.end());
        continue;
      }
    }
    if (unk_id) {
      if (pending_unk && !fuse_unk) ids.push_back(*pending_unk);
      pending_unk = unk_id;
    }
  }
  if (pending_unk) ids.push_back(*pending_unk);

  std::vector<Symbol> sym(ids.size());
  for (std::size_t k = 0; k < ids.size(); ++k)
    sym[k] = {ids[k], static_cast<std::ptrdiff_t>(k) - 1, k + 1 < ids.size() ? static_cast<std::ptrdiff_t>(k + 1) : -1};
  // Lowest rank first, leftmost among equal ranks.
  struct Merge {
    std::uint32_t rank;
    std::size_t pos;
    std::uint32_t new_id;
    bool operator>(const Merge& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };
  auto find = [&](std::uint32_t a, std::uint32_t b) -> const std::pair<std::uint32_t, std::uint32_t>* {
    auto it = merges.find((std::uint64_t{a} << 32) | b);
    return it == merges.end() ? nullptr : &it->second;
  };
  std::priority_queue<Merge, std::vector<Merge>, std::greater<>> queue;
  for (std::size_t k = 0; k + 1 < sym.size(); ++k)
    if (auto m = find(sym[k].id, sym[k + 1].id)) queue.push({m->first, k, m->second});
  while (!queue.empty()) {
    const Merge top = queue.top();
    queue.pop();
    Symbol& cur = sym[top.pos];
    if (cur.gone || cur.next < 0) continue;
    Symbol& right = sym[static_cast<std::size_t>(cur.next)];
    auto m = find(cur.id, right.id);
    if (!m || m->second != top.new_id) continue;
    cur.id = top.new_id;
    right.gone = true;
    cur.next = right.next;
    if (right.next >= 0) sym[static_cast<std::size_t>(right.next)].prev = static_cast<std::ptrdiff_t>(top.pos);
    if (cur.prev >= 0) {
      if (auto pm = find(sym[static_cast<std::size_t>(cur.prev)].id, cur.id))
        queue.push({pm->first, static_cast<std::size_t>(cur.prev), pm->second});
    }
    if (cur.next >= 0) {
      if (auto nm = find(cur.id, sym[static_cast<std::size_t>(cur.next)].id)) queue.push({nm->first, top.pos, nm->second});
    }
  }
  for (const Symbol& s : sym)
    if (!s.gone) out.push_back(s.id);
}

bool Impl::unigram(std::string_view text, std::vector<std::uint32_t>& out, bool match_special) const {
  // The best segmentation by the sum of the piece scores; a character no piece starts with is the unknown
  // token at a fixed penalty under the lowest score, and neighbouring unknown characters fuse.
  struct Node {
    double score = 0;
    std::ptrdiff_t start = -1;
    std::uint32_t id = 0;
  };
  constexpr double kUnkPenalty = 10.0;
  const double unk_score = min_score - kUnkPenalty;
  std::vector<Node> best(text.size() + 1);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t char_len = std::min(utf8_length(static_cast<unsigned char>(text[at])), text.size() - at);
    const double here = best[at].score;
    bool single = false;
    const std::size_t longest = std::min(max_piece_bytes, text.size() - at);
    std::string key;
    for (std::size_t len = 1; len <= longest; ++len) {
      key.assign(text.substr(at, len));
      auto it = vocab.find(key);
      if (it == vocab.end() || barred_piece(key, it->second, match_special)) continue;
      Node& target = best[at + len];
      const double candidate = scores[it->second] + here;
      if (target.start < 0 || candidate > target.score) target = {candidate, static_cast<std::ptrdiff_t>(at), it->second};
      if (len == char_len) single = true;
    }
    if (!single) {
      Node& target = best[at + char_len];
      const double candidate = unk_score + here;
      if (target.start < 0 || candidate > target.score) {
        if (!unk_id) return false;
        target = {candidate, static_cast<std::ptrdiff_t>(at), *unk_id};
      }
    }
    at += char_len;
  }
  std::vector<std::string> pieces;
  std::string unknown;  // characters of fused unknown nodes, last first
  for (std::size_t end = text.size(); end > 0;) {
    const Node& node = best[end];
    const auto start = static_cast<std::size_t>(node.start);
    if (node.id == unk_id) {
      unknown.insert(0, text.substr(start, end - start));
    } else {
      if (!unknown.empty()) pieces.push_back(std::move(unknown));
      unknown.clear();
      pieces.emplace_back(text.substr(start, end - start));
    }
    end = start;
  }
  if (!unknown.empty()) pieces.push_back(std::move(unknown));
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (auto id = lookup(*it); id && !barred_piece(*it, *id, match_special)) {
      out.push_back(*id);
      continue;
    }
    if (byte_fallback) {
      std::vector<std::uint32_t> bytes;
      for (char b : *it) {
        auto id = lookup(byte_token(static_cast<unsigned char>(b)));
        if (!id) break;
        bytes.push_back(*id);
      }
      if (bytes.size() == it->size()) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        continue;
      }
    }
    if (!unk_id) return false;
    out.push_back(*unk_id);
  }
  return true;
}

bool Impl::model_encode(std::string_view piece, std::vector<std::uint32_t>& out, bool match_special) const {
  switch (model) {
    case ModelKind::WordPiece:
      wordpiece(utf8_decode(piece), out);
      break;
    case ModelKind::Bpe:
      bpe(piece, out);
      break;
    case ModelKind::Unigram:
      return unigram(piece, out, match_special);
    case ModelKind::WordLevel: {
      const std::string word(piece);
      auto id = lookup(word);
      if (id && !barred_piece(word, *id, match_special)) out.push_back(*id);
      else if (unk_id) out.push_back(*unk_id);
      else return false;
      break;
    }
  }
  return true;
}

namespace {

// Splits `text` at the added tokens of `list` (leftmost, then longest; lstrip and rstrip take the white space
// beside a token with it): the ids of the tokens go to `ids`, the non-empty parts between them to
// gap(part, offset in text). A single-word token with a word character beside it in `text` is not a match, nor
// is a special token when match_special is false; as with the reference, the search goes on after such a
// token's text (no other token is looked for inside it).
template <class Gap>
void split_added(const std::vector<Impl::Added>& list, std::u32string_view text, bool match_special,
                 std::vector<std::uint32_t>& ids, Gap&& gap) {
  std::size_t pos = 0;
  std::size_t part_start = 0;
  while (pos < text.size() && !list.empty()) {
    const Impl::Added* hit = nullptr;
    for (const Impl::Added& a : list) {
      if (text.substr(pos, a.pattern.size()) == a.pattern) {
        hit = &a;
        break;
      }
    }
    if (!hit) {
      ++pos;
      continue;
    }
    if (hit->special && !match_special) {
      pos += hit->pattern.size();
      continue;
    }
    if (hit->single_word) {
      const std::size_t end = pos + hit->pattern.size();
      if ((pos > 0 && is_word_char(text[pos - 1])) || (end < text.size() && is_word_char(text[end]))) {
        pos = end;
        continue;
      }
    }
    // lstrip takes no white space that a token before it took; a token found there (see below) begins where
    // that token ends.
    std::size_t before = pos;
    if (hit->lstrip) {
      before = std::max(before, part_start);
      while (before > part_start && is_space(text[before - 1])) --before;
    }
    pos += hit->pattern.size();
    // The white space that rstrip takes is still searched, as the reference does: a token there that starts
    // with white space is found too.
    std::size_t stop = pos;
    if (hit->rstrip)
      while (stop < text.size() && is_space(text[stop])) ++stop;
    if (stop <= before) continue;  // wholly inside what the token before took, with lstrip: left out, as there
    if (before > part_start) gap(text.substr(part_start, before - part_start), part_start);
    ids.push_back(hit->id);
    part_start = stop;
  }
  if (text.size() > part_start) gap(text.substr(part_start), part_start);
}

}  // namespace

Result<std::vector<std::uint32_t>, TokenizerError> Impl::plain(std::string_view raw, bool match_special) const {
  // Added tokens that are not normalized are found in the raw text first; each part between them is normalized
  // and split at the normalized added tokens; the rest goes through the pre-tokenizers and the model.
  const std::u32string text = utf8_decode(raw);
  std::vector<std::uint32_t> ids;
  bool unknown = false;  // a WordLevel word that has no id
  split_added(raw_added, text, match_special, ids, [&](std::u32string_view part, std::size_t offset) {
    const std::u32string normalized = normalize(std::u32string(part));
    // As with the reference, a piece starts the text only when its first character comes from the text's first
    // one: a normalizer that drops the leading characters (Strip, BertNormalizer's control characters) moves the
    // start on, and a Metaspace pre-tokenizer that prepends to the first piece only then prepends nothing.
    bool starts = offset == 0;
    if (starts && !normalizers.empty() && !part.empty() &&
        std::any_of(pre_tokenizers.begin(), pre_tokenizers.end(), [](const PreTokenizer& p) {
          return p.kind == PreTokenizer::Kind::Metaspace && p.prepend == PreTokenizer::Prepend::First;
        }))
      starts = normalize(std::u32string(part.substr(1))) != normalized;
    split_added(normalized_added, normalized, match_special, ids, [&](std::u32string_view piece, std::size_t at) {
      std::vector<Piece> pieces;
      pieces.push_back({encode_utf8(piece), starts && at == 0});
      for (const Piece& p : pre_tokenize(std::move(pieces)))
        if (!p.text.empty() && !model_encode(p.text, ids, match_special)) unknown = true;
    });
  });
  if (unknown)
    return unexpected(TokenizerError{model == ModelKind::Unigram
                                         ? "Encountered an unknown token but `unk_id` is missing"
                                         : "WordLevel error: Missing [UNK] token from the vocabulary"});
  return ids;
}

Encoding Impl::with_special(std::vector<std::uint32_t> ids, bool add_special) const {
  Encoding e;
  if (single.empty() || !add_special) {
    e.ids = std::move(ids);
    e.type_ids.assign(e.ids.size(), 0);
  } else {
    for (const Template& p : single) {
      const std::vector<std::uint32_t>& src = p.special ? p.ids : ids;
      e.ids.insert(e.ids.end(), src.begin(), src.end());
      e.type_ids.insert(e.type_ids.end(), src.size(), p.type_id);
    }
  }
  e.attention_mask.assign(e.ids.size(), 1);
  return e;
}

Result<Encoding, TokenizerError> Impl::finish(std::vector<std::uint32_t> ids, bool add_special) const {
  if (truncation) {
    // The text gets the maximum less the special tokens. As with the reference, a maximum below their number
    // leaves the text whole (its subtraction wraps around there).
    const std::size_t extra = special_count(add_special);
    if (extra == 0 || truncation->max_length >= extra) {
      const std::size_t room = truncation->max_length - extra;
      if (ids.size() > room) {
        // A single text has no second sequence to take the tokens from.
        if (room > 0 && truncation->strategy == Truncation::Strategy::OnlySecond)
          return unexpected(TokenizerError{"Truncation error: Second sequence not provided"});
        // Nor can the overflowing pieces overlap by the stride when it is not below what is kept.
        if (room > 0 && truncation->stride >= room)
          return unexpected(TokenizerError{
              "`stride` must be strictly less than `max_len=" + std::to_string(room) +
              "` (note that `max_len` may be shorter than the max length of the original model, as it subtracts "
              "the number of special characters"});
        if (truncation->left) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(room));
        else ids.resize(room);
      }
    }
  }
  return with_special(std::move(ids), add_special);
}

std::size_t Impl::padded_length(std::size_t longest) const {
  if (padding == Padding::None) return 0;
  std::size_t length = padding == Padding::Fixed ? pad_length : longest;
  if (pad_multiple > 0 && length % pad_multiple != 0) length += pad_multiple - length % pad_multiple;
  return length;
}

void Impl::pad(Encoding& e, std::size_t length) const {
  if (e.ids.size() >= length) return;
  const std::size_t n = length - e.ids.size();
  const auto at = [&](auto& v) { return pad_left ? v.begin() : v.end(); };
  e.ids.insert(at(e.ids), n, pad_id);
  e.type_ids.insert(at(e.type_ids), n, pad_type_id);
  e.attention_mask.insert(at(e.attention_mask), n, 0);
}

// ---------------------------------------------------------------------------

Result<Tokenizer, TokenizerError> Tokenizer::from_file(const std::filesystem::path& path) {
  // Only a regular file: a named pipe would wait for a writer, a device such as /dev/zero never end.
  int err = 0;
  const int fd = rt::open_regular_file(path, err);
  if (fd < 0) return unexpected(TokenizerError{"cannot read " + path.string() + (err ? "" : ": not a regular file")});
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return unexpected(TokenizerError{"cannot read " + path.string()});
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return from_json(text);
}

namespace {
// The longest padding a file may ask for, far beyond the context of any model.
constexpr std::uint64_t kMaxPadLength = std::uint64_t{1} << 20;
}  // namespace

Result<Tokenizer, TokenizerError> Tokenizer::from_json(std::string_view text) {
  drovik::Json j = drovik::parse_json_text_library_bounded(text);
  if (j.is_discarded() || !j.is_object()) return unexpected(TokenizerError{"tokenizer.json is not a JSON object"});
  auto t = std::make_shared<Impl>();
  try {
    if (auto r = read_model(j.value("model", drovik::Json()), *t); !r) return unexpected(r.error());
    if (const auto& n = j.value("normalizer", drovik::Json()); !n.is_null())
      if (auto r = read_normalizer(n, *t); !r) return unexpected(r.error());
    if (const auto& p = j.value("pre_tokenizer", drovik::Json()); !p.is_null())
      if (auto r = read_pre_tokenizer(p, *t); !r) return unexpected(r.error());
    if (const auto& p = j.value("post_processor", drovik::Json()); !p.is_null())
      if (auto r = read_post_processor(p, *t); !r) return unexpected(r.error());
    if (const auto& d = j.value("decoder", drovik::Json()); !d.is_null()) {
      t->has_decoder = true;
      if (auto r = read_decoder(d, *t); !r) return unexpected(r.error());
    }

    if (j.contains("added_tokens") && j["added_tokens"].is_array()) {
      // As with the reference, the id an added token gets is not the one the file records but that of its text
      // in the model's vocabulary, else the next one after the vocabulary or after the added tokens before it.
      // A text met again keeps its id and takes the later record's settings; an empty one is left out.
      const std::size_t model_size = t->model == Impl::ModelKind::Unigram ? t->scores.size() : t->vocab.size();
      std::optional<std::uint32_t> last_added;  // the largest id given so far
      for (const auto& a : j["added_tokens"]) {
        if (!a.is_object() || !a.contains("content") || !a["content"].is_string()) return fail("invalid added token");
        if (auto recorded = u32_of(a.value("id", drovik::Json()), "added token id"); !recorded)
          return unexpected(recorded.error());
        std::string content = a["content"].get<std::string>();
        if (content.empty()) continue;
        bool special = a.value("special", false);
        std::uint32_t id = 0;
        if (auto known = t->added_ids.find(content); known != t->added_ids.end()) {
          id = known->second;
          special = special || t->added_by_id[id].second;
          for (auto* list : {&t->raw_added, &t->normalized_added})
            std::erase_if(*list, [&](const Impl::Added& x) { return x.id == id && x.content == content; });
        } else if (auto in_vocab = t->lookup(content)) {
          id = *in_vocab;
        } else if (!last_added || (*last_added < model_size && model_size != 0)) {
          if (model_size > std::numeric_limits<std::uint32_t>::max()) return fail("invalid added token id");
          id = static_cast<std::uint32_t>(model_size);
        } else {
          if (*last_added == std::numeric_limits<std::uint32_t>::max()) return fail("invalid added token id");
          id = *last_added + 1;
        }
        last_added = std::max(last_added.value_or(0), id);
        t->added_ids[content] = id;
        t->added_by_id[id] = {content, special};
        // The reference's default: an added token that is not special is matched in the normalized text, and
        // then it is that normalized text that the id stands for (when decoding, too).
        const bool normalized = a.value("normalized", !a.value("special", false));
        Impl::Added added{utf8_decode(content), content, id, special, a.value("lstrip", false),
                          a.value("rstrip", false), a.value("single_word", false)};
        if (normalized) {
          added.pattern = t->normalize(std::move(added.pattern));
          t->added_by_id[id].first = encode_utf8(added.pattern);
          if (!added.pattern.empty()) t->normalized_added.push_back(std::move(added));
        } else {
          t->raw_added.push_back(std::move(added));
        }
      }
      for (auto* list : {&t->raw_added, &t->normalized_added})
        std::stable_sort(list->begin(), list->end(), [](const Impl::Added& a, const Impl::Added& b) {
          return a.pattern.size() > b.pattern.size();
        });
    }

    const drovik::Json& trunc = j.value("truncation", drovik::Json());
    if (trunc.is_object()) {
      Impl::Truncation tr;
      tr.max_length = trunc.value("max_length", std::size_t{512});
      tr.stride = trunc.value("stride", std::size_t{0});
      const std::string direction = trunc.value("direction", std::string("Right"));
      if (direction != "Right" && direction != "Left") return fail("unsupported truncation direction: " + direction);
      tr.left = direction == "Left";
      const std::string strategy = trunc.value("strategy", std::string("LongestFirst"));
      using S = Impl::Truncation::Strategy;
      if (strategy == "LongestFirst") tr.strategy = S::LongestFirst;
      else if (strategy == "OnlyFirst") tr.strategy = S::OnlyFirst;
      else if (strategy == "OnlySecond") tr.strategy = S::OnlySecond;
      else return fail("unsupported truncation strategy: " + strategy);
      t->truncation = tr;
    }
    const drovik::Json& padding = j.value("padding", drovik::Json());
    if (padding.is_object()) {
      // Padding fills every text up to its length: a length no model takes (a file's mistake, or one made to do
      // harm) would claim gigabytes for each text and end the process, so it is refused here.
      auto pad_size = [&](const drovik::Json& v, const char* what) -> std::optional<std::string> {
        if (!v.is_number()) return std::nullopt;  // refused as a field of the wrong type when it is read
        if (v.is_number_unsigned() ? v.get<std::uint64_t>() <= kMaxPadLength
                                   : v.is_number_float() && v.get<double>() >= 0 && v.get<double>() <= kMaxPadLength)
          return std::nullopt;
        return std::string("unsupported padding ") + what + ": " + v.dump() + " (at most " +
               std::to_string(kMaxPadLength) + ")";
      };
      const auto& strategy = padding.value("strategy", drovik::Json());
      if (strategy.is_object() && strategy.contains("Fixed")) {
        t->padding = Impl::Padding::Fixed;
        if (auto bad = pad_size(strategy["Fixed"], "length")) return fail(*bad);
        t->pad_length = strategy["Fixed"].get<std::size_t>();
      } else {
        t->padding = Impl::Padding::BatchLongest;
      }
      const std::string direction = padding.value("direction", std::string("Right"));
      if (direction != "Right" && direction != "Left") return fail("unsupported padding direction: " + direction);
      t->pad_left = direction == "Left";
      const drovik::Json& multiple = padding.value("pad_to_multiple_of", drovik::Json());
      if (!multiple.is_null()) {
        if (auto bad = pad_size(multiple, "multiple")) return fail(*bad);
        t->pad_multiple = multiple.get<std::size_t>();
      }
      t->pad_id = padding.value("pad_id", 0u);
      t->pad_type_id = padding.value("pad_type_id", 0u);
    }
  } catch (const drovik::Json::exception& e) {
    // A field of the wrong JSON type somewhere in the file.
    return fail(std::string("invalid tokenizer.json: ") + e.what());
  }
  return Tokenizer(std::move(t));
}

Result<Encoding, TokenizerError> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  auto ids = impl_->plain(text, true);
  if (!ids) return unexpected(std::move(ids.error()));
  auto e = impl_->finish(std::move(*ids), add_special_tokens);
  if (e && impl_->padding != Impl::Padding::None) impl_->pad(*e, impl_->padded_length(e->ids.size()));
  return e;
}

Encoding Tokenizer::with_special_tokens(std::vector<std::uint32_t> ids) const {
  return impl_->with_special(std::move(ids), true);
}

namespace {

// Runs body(i) for every i < n, on up to `threads` threads (this one among them) that take chunks of
// consecutive indices in turn; the first exception thrown is rethrown here once all have stopped.
template <class Body>
void parallel_for(std::size_t n, std::size_t threads, Body&& body) {
  constexpr std::size_t kChunk = 8;
  if (threads <= 1 || n <= kChunk) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mu;
  auto run = [&] {
    try {
      for (;;) {
        const std::size_t b = next.fetch_add(kChunk, std::memory_order_relaxed);
        if (b >= n || failed.load(std::memory_order_relaxed)) return;
        for (std::size_t i = b; i < std::min(n, b + kChunk); ++i) body(i);
      }
    } catch (...) {
      std::lock_guard lk(error_mu);
      if (!error) error = std::current_exception();
      failed = true;
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  try {
    for (std::size_t k = 1; k < threads; ++k) helpers.emplace_back(run);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones started and this one do the work.
  }
  run();
  for (std::thread& t : helpers) t.join();
  if (error) std::rethrow_exception(error);
}

// Threads for a batch: one per 32 KiB of text, at most one per core and at most 8.
std::size_t batch_threads(const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const std::string& t : texts) bytes += t.size();
  const std::size_t cores = rt::available_processors();
  return std::min({bytes / (32 * 1024) + 1, cores, std::size_t{8}});
}

}  // namespace

Result<std::vector<Encoding>, TokenizerError> Tokenizer::encode_batch(const std::vector<std::string>& texts) const {
  std::vector<Encoding> out(texts.size());
  std::vector<std::optional<TokenizerError>> errors(texts.size());
  parallel_for(texts.size(), batch_threads(texts), [&](std::size_t i) {
    auto ids = impl_->plain(texts[i], true);
    if (!ids) {
      errors[i] = std::move(ids.error());
      return;
    }
    auto e = impl_->finish(std::move(*ids), true);
    if (e) out[i] = std::move(*e);
    else errors[i] = std::move(e.error());
  });
  for (auto& error : errors)
    if (error) return unexpected(std::move(*error));
  std::size_t longest = 0;
  for (const Encoding& e : out) longest = std::max(longest, e.ids.size());
  if (impl_->padding != Impl::Padding::None) {
    const std::size_t length = impl_->padded_length(longest);
    for (Encoding& e : out) impl_->pad(e, length);
  }
  return out;
}

Result<std::vector<std::uint32_t>, TokenizerError> Tokenizer::encode_plain(std::string_view text,
                                                                          bool match_special) const {
  return impl_->plain(text, match_special);
}

std::string Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special) const {
  std::vector<std::string> tokens;
  for (std::uint32_t id : ids) {
    // A token is left out by the text it stands for, as the reference does: a vocabulary entry spelt like a
    // special added token counts as that token, and a special token matched in the normalized text stands for
    // that normalized text, which is no special token's where the normalizer changed it ("Hello" lowered).
    if (auto it = impl_->added_by_id.find(id); it != impl_->added_by_id.end()) {
      if (!(skip_special && impl_->special_piece(it->second.first))) tokens.push_back(it->second.first);
    } else if (auto v = impl_->vocab_r.find(id); v != impl_->vocab_r.end()) {
      if (!(skip_special && impl_->special_piece(v->second))) tokens.push_back(v->second);
    }
  }
  if (!impl_->has_decoder) {
    std::string out;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      if (k > 0) out += ' ';
      out += tokens[k];
    }
    return out;
  }
  for (const Impl::Decoder& d : impl_->decoders) tokens = run_decoder(d, std::move(tokens));
  std::string out;
  for (const std::string& tok : tokens) out += tok;
  return out;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = impl_->added_ids.find(std::string(token)); it != impl_->added_ids.end()) return it->second;
  return impl_->lookup(std::string(token));
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (auto it = impl_->added_by_id.find(id); it != impl_->added_by_id.end()) return it->second.first;
  if (auto it = impl_->vocab_r.find(id); it != impl_->vocab_r.end()) return it->second;
  return std::nullopt;
}

bool Tokenizer::is_special(std::uint32_t id) const {
  auto it = impl_->added_by_id.find(id);
  return it != impl_->added_by_id.end() && it->second.second;
}

std::size_t Tokenizer::vocab_size() const noexcept { return impl_->vocab_r.size(); }

}  // namespace drovik::local::tok
