#pragma once
// The one check of a UTF-8 sequence that every strict reader and writer of text shares: a lead byte C2..F4, its
// continuation bytes, and the second byte's range where the lead leaves an overlong form (E0, F0), a surrogate (ED)
// or a code point beyond U+10FFFF (F4) possible.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace drovik::rt::utf8 {

// A code point and the number of bytes of its sequence; `length` 0 where the bytes begin no well-formed sequence.
struct Sequence {
  std::uint32_t code_point;
  std::size_t length;
};

// The sequence that begins at byte `i` of the `n` bytes at `s` (`i` < `n`), reading none past them.
[[gnu::always_inline]] inline Sequence decode(const unsigned char* s, std::size_t n, std::size_t i) noexcept {
  const unsigned char b0 = s[i];
  if (b0 < 0x80) return {b0, 1};
  const auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {(std::uint32_t{b0} & 0x1F) << 6 | (s[i + 1] & 0x3Fu), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(1) && cont(2) && !(b0 == 0xE0 && s[i + 1] < 0xA0) && !(b0 == 0xED && s[i + 1] >= 0xA0))
      return {(std::uint32_t{b0} & 0x0F) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu), 3};
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3) && !(b0 == 0xF0 && s[i + 1] < 0x90) && !(b0 == 0xF4 && s[i + 1] >= 0x90))
      return {(std::uint32_t{b0} & 0x07) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 | (s[i + 3] & 0x3Fu), 4};
  }
  return {0, 0};
}

// The sequence that begins at `p`, reading no byte at or past `end` (`p` is before it).
[[gnu::always_inline]] inline Sequence decode(const unsigned char* p, const unsigned char* end) noexcept {
  return decode(p, static_cast<std::size_t>(end - p), 0);
}

[[gnu::always_inline]] inline Sequence decode(const char* p, const char* end) noexcept {
  return decode(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
}

// The sequence at byte `i` of `s` (`i` < its size).
[[gnu::always_inline]] inline Sequence decode(std::string_view s, std::size_t i) noexcept {
  return decode(reinterpret_cast<const unsigned char*>(s.data()), s.size(), i);
}

// Whether all of `s` is well-formed UTF-8; ASCII is passed over eight bytes at a time.
inline bool valid(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (!(w & 0x8080808080808080ull)) {
        p += 8;
        continue;
      }
    }
    const std::size_t len = decode(p, end).length;
    if (len == 0) return false;
    p += len;
  }
  return true;
}

// What a writer of UTF-8 text learns of it while it writes it: the bytes that continue a sequence (the text holds
// its size less these characters), the largest lead byte among its sequences (0 for ASCII; C2..C3 lead code points
// up to U+00FF, C4..EF up to U+FFFF, F0..F4 beyond), and whether some of it is not well-formed or was not checked,
// in which case the counts say nothing.
struct Census {
  std::size_t continuation = 0;
  unsigned char widest = 0;
  bool unchecked = false;

  // A well-formed sequence of `length` bytes led by `lead`.
  void add(unsigned char lead, std::size_t length) noexcept {
    continuation += length - 1;
    widest = std::max(widest, lead);
  }
  void add(const Census& other) noexcept {
    continuation += other.continuation;
    widest = std::max(widest, other.widest);
    unchecked = unchecked || other.unchecked;
  }
  // The text is `text`, whose bytes have not been checked here.
  void add_unchecked(std::string_view text) noexcept {
    for (char c : text)
      if (static_cast<unsigned char>(c) >= 0x80) {
        unchecked = true;
        return;
      }
  }
};

}  // namespace drovik::rt::utf8
