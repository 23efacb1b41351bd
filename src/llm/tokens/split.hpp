#pragma once

// Hand-written pre-tokenisers for the split patterns of the OpenAI-family
// encodings. Each one yields exactly the pieces that the encoding's regular
// expression (leftmost alternative first, greedy with backtracking) yields on
// valid UTF-8, without a regex engine: one pass over the text with a table of
// the Unicode classes the patterns name. Patterns that none of them knows go
// through PCRE2 (see bpe.cpp).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace drovik::llm::tokens::split {

// Class bits of a code point.
enum : std::uint8_t {
  kLetter = 1,   // \p{L}
  kNumber = 2,   // \p{N}
  kSpace = 4,    // \s (the White_Space property)
  kUpper = 8,    // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]
  kLower = 16,   // [\p{Ll}\p{Lm}\p{Lo}\p{M}]
  kNewline = 32  // \r or \n
};

// Class bits of every scalar value, in two stages: the block of 256 code points, then the code point in it.
struct ClassTable {
  const std::uint16_t* blocks = nullptr;  // 0x1100 entries: index of the block's row in `rows`
  const std::uint8_t* rows = nullptr;     // 256 bytes per distinct block
  std::uint8_t ascii[128] = {};

  std::uint8_t of(char32_t cp) const { return rows[(std::size_t{blocks[cp >> 8]} << 8) | (cp & 0xFF)]; }
};

// Built on first use from the same Unicode data as the PCRE2 path's classes; immutable afterwards.
const ClassTable& class_table();

enum class Pattern : std::uint8_t {
  kRegex,   // no hand-written splitter: use the regular expression
  kGpt2,    // gpt2, r50k_base, p50k_base, p50k_edit
  kCl100k,  // cl100k_base
  kO200k,   // o200k_base, o200k_harmony
};

// The hand-written splitter for a pattern text, kRegex when it is none of the known ones.
Pattern pattern_of(std::string_view pattern_text);

// Scans one segment of valid UTF-8; next(pos) gives the end of the piece that starts at pos (pos < size).
class Splitter {
 public:
  Splitter(const ClassTable& t, const char* s, std::size_t n)
      : t_(t), s_(reinterpret_cast<const unsigned char*>(s)), n_(n) {}

  std::size_t next_gpt2(std::size_t pos) const {
    std::size_t len;
    const std::uint8_t f = at(pos, len);
    if (s_[pos] == '\'') {
      if (const std::size_t k = contraction(pos, false)) return pos + k;
    }
    std::size_t q = pos;
    std::uint8_t g = f;
    if (s_[pos] == ' ' && pos + 1 < n_) {
      std::size_t l2;
      const std::uint8_t f2 = at(pos + 1, l2);
      if (!(f2 & kSpace)) {
        q = pos + 1;
        g = f2;
      }
    }
    if (g & kLetter) return run(q, kLetter);
    if (g & kNumber) return run(q, kNumber);
    if (!(g & kSpace)) return run_other(q);
    return space_tail(pos, false);
  }

  std::size_t next_cl100k(std::size_t pos) const {
    std::size_t len;
    const std::uint8_t f = at(pos, len);
    if (s_[pos] == '\'') {
      if (const std::size_t k = contraction(pos, true)) return pos + k;
    }
    // [^\r\n\p{L}\p{N}]?\p{L}+
    if (!(f & (kLetter | kNumber | kNewline)) && pos + len < n_) {
      std::size_t l2;
      if (at(pos + len, l2) & kLetter) return run(pos + len, kLetter);
    }
    if (f & kLetter) return run(pos, kLetter);
    // \p{N}{1,3}
    if (f & kNumber) return numbers(pos);
    //  ?[^\s\p{L}\p{N}]+[\r\n]*
    if (const std::size_t q = other_start(pos, f, len); q != kNone) {
      std::size_t e = run_other(q);
      while (e < n_ && (s_[e] == '\r' || s_[e] == '\n')) ++e;
      return e;
    }
    return space_tail(pos, true);
  }

  std::size_t next_o200k(std::size_t pos) const {
    std::size_t len;
    const std::uint8_t f = at(pos, len);
    const bool prefix = !(f & (kLetter | kNumber | kNewline));
    // [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|...)?
    if (prefix) {
      if (const std::size_t e = upper_then_lower(pos + len); e != kNone) return e;
    }
    if (f & (kUpper | kLower)) {
      if (const std::size_t e = upper_then_lower(pos); e != kNone) return e;
    }
    // [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|...)?
    if (prefix) {
      if (const std::size_t e = upper_run_word(pos + len); e != kNone) return e;
    }
    if (f & kUpper) return upper_run_word(pos);
    // \p{N}{1,3}
    if (f & kNumber) return numbers(pos);
    //  ?[^\s\p{L}\p{N}]+[\r\n/]*
    if (const std::size_t q = other_start(pos, f, len); q != kNone) {
      std::size_t e = run_other(q);
      while (e < n_ && (s_[e] == '\r' || s_[e] == '\n' || s_[e] == '/')) ++e;
      return e;
    }
    return space_tail(pos, true);
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Class bits of the character at i; its length in bytes in len.
  std::uint8_t at(std::size_t i, std::size_t& len) const {
    const unsigned c = s_[i];
    if (c < 0x80) {
      len = 1;
      return t_.ascii[c];
    }
    char32_t cp;
    if (c < 0xE0) {
      len = 2;
      cp = ((c & 0x1Fu) << 6) | (s_[i + 1] & 0x3Fu);
    } else if (c < 0xF0) {
      len = 3;
      cp = ((c & 0x0Fu) << 12) | ((s_[i + 1] & 0x3Fu) << 6) | (s_[i + 2] & 0x3Fu);
    } else {
      len = 4;
      cp = ((c & 0x07u) << 18) | ((s_[i + 1] & 0x3Fu) << 12) | ((s_[i + 2] & 0x3Fu) << 6) | (s_[i + 3] & 0x3Fu);
    }
    return t_.of(cp);
  }

  // End of the run of characters that have any of `bits`, from i.
  std::size_t run(std::size_t i, std::uint8_t bits) const {
    std::size_t len;
    while (i < n_ && (at(i, len) & bits)) i += len;
    return i;
  }

  // End of the run of characters outside \s, \p{L} and \p{N}, from i.
  std::size_t run_other(std::size_t i) const {
    std::size_t len;
    while (i < n_ && !(at(i, len) & (kSpace | kLetter | kNumber))) i += len;
    return i;
  }

  // Where " ?[^\s\p{L}\p{N}]+" starts its class run for a piece at pos, kNone when it does not match there.
  std::size_t other_start(std::size_t pos, std::uint8_t f, std::size_t len) const {
    if (!(f & (kSpace | kLetter | kNumber))) return pos;
    if (s_[pos] == ' ' && pos + len < n_) {
      std::size_t l2;
      if (!(at(pos + len, l2) & (kSpace | kLetter | kNumber))) return pos + len;
    }
    return kNone;
  }

  // \p{N}{1,3} from i (a number).
  std::size_t numbers(std::size_t i) const {
    std::size_t len;
    for (int k = 0; k < 3 && i < n_ && (at(i, len) & kNumber); ++k) i += len;
    return i;
  }

  // Length of "'s|'t|'re|'ve|'m|'ll|'d" at i (case-insensitive when asked: s also matches U+017F), or 0.
  std::size_t contraction(std::size_t i, bool caseless) const {
    if (i + 1 >= n_ || s_[i] != '\'') return 0;
    const unsigned char a = s_[i + 1];
    const unsigned char la = caseless && a < 0x80 ? static_cast<unsigned char>(a | 0x20) : a;
    auto second = [&](unsigned char want) {
      if (i + 2 >= n_) return false;
      const unsigned char b = s_[i + 2];
      return (caseless && b < 0x80 ? static_cast<unsigned char>(b | 0x20) : b) == want;
    };
    switch (la) {
      case 's':
      case 't':
      case 'm':
      case 'd':
        return 2;
      case 'r':
      case 'v':
        return second('e') ? 3 : 0;
      case 'l':
        return second('l') ? 3 : 0;
      case 0xC5:  // U+017F LATIN SMALL LETTER LONG S folds to s
        return caseless && i + 2 < n_ && s_[i + 2] == 0xBF ? 3 : 0;
      default:
        return 0;
    }
  }

  // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+ then the optional contraction, from q;
  // kNone when it does not match.
  std::size_t upper_then_lower(std::size_t q) const {
    std::size_t a = q, len = 0, both_end = kNone;
    std::uint8_t f = 0;
    while (a < n_) {
      f = at(a, len);
      if (!(f & kUpper)) break;
      if (f & kLower) both_end = a + len;
      a += len;
    }
    std::size_t e;
    if (a < n_ && (f & kLower)) {
      e = run(a, kLower);
    } else if (both_end != kNone) {
      // The upper run gives back up to its last character that is in both classes.
      e = both_end;
    } else {
      return kNone;
    }
    return e + contraction(e, true);
  }

  // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]* then the optional contraction, from q;
  // kNone when it does not match.
  std::size_t upper_run_word(std::size_t q) const {
    const std::size_t a = run(q, kUpper);
    if (a == q) return kNone;
    const std::size_t e = run(a, kLower);
    return e + contraction(e, true);
  }

  // A piece that starts with white space: "\s*[\r\n]+" (when `newlines`), then "\s+(?!\S)", then "\s+".
  std::size_t space_tail(std::size_t pos, bool newlines) const {
    std::size_t e = pos, last = pos, newline_end = kNone, len;
    while (e < n_) {
      const std::uint8_t f = at(e, len);
      if (!(f & kSpace)) break;
      if (f & kNewline) newline_end = e + 1;
      last = e;
      e += len;
    }
    if (newlines && newline_end != kNone) return newline_end;
    if (e == n_ || last == pos) return e;
    return last;
  }

  const ClassTable& t_;
  const unsigned char* s_;
  std::size_t n_;
};

}  // namespace drovik::llm::tokens::split
