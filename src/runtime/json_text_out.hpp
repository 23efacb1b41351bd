#pragma once
// The pieces of JSON text that every writer of compact text lays out alike: a growing buffer that each thread
// keeps, strings between quotes with their escapes, and numbers. The engine's writer (runtime/json_writer.cpp)
// writes its dynamic values with them, the binding writes Python values with them, and both give the same text.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "runtime/json_value.hpp"
#include "runtime/shortest_float.hpp"
#include "runtime/utf8.hpp"

namespace drovik::rt {

// A buffer for text being written: it grows without clearing new room.
struct TextBuffer {
  char* data = nullptr;
  std::size_t cap = 0;
  TextBuffer() = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() { std::free(data); }
};

// The calling thread's buffer: it needs no growth at all once it has seen a text of the size.
TextBuffer& thread_text_buffer() noexcept;

// Gives the buffer back after a use that grew it past what is worth keeping.
struct TextBufferTrim {
  static constexpr std::size_t kKeep = std::size_t{4} << 20;
  TextBuffer& buf;
  ~TextBufferTrim() {
    if (buf.cap > kKeep) {
      std::free(buf.data);
      buf.data = nullptr;
      buf.cap = 0;
    }
  }
};

// Writes into a TextBuffer from its start. The writing position goes from call to call as a value (stores through it
// cannot then touch it): room() makes sure that `n` bytes follow it, moving it when the buffer grows.
class JsonTextOut {
 public:
  // `copy_ill_formed`: bytes of a string that are not well-formed UTF-8 are copied as they stand; otherwise text()
  // stops at them and returns nullptr.
  JsonTextOut(TextBuffer& buf, bool copy_ill_formed)
      : buf_(buf), copy_ill_formed_(copy_ill_formed), end_(buf.data + buf.cap) {}

  // The first writing position, with room for `n` bytes.
  char* start(std::size_t n = 64) { return room(buf_.data, n); }
  // The text from the start to `o`.
  std::string_view written(const char* o) const { return {buf_.data, static_cast<std::size_t>(o - buf_.data)}; }

  char* room(char* o, std::size_t n) { return static_cast<std::size_t>(end_ - o) < n ? grow(o, n) : o; }

  static char* lit(char* o, const char* s, std::size_t n) {
    std::memcpy(o, s, n);
    return o + n;
  }
  char* null(char* o) { return lit(room(o, 8), "null", 4); }
  char* boolean(char* o, bool b) {
    o = room(o, 8);
    return b ? lit(o, "true", 4) : lit(o, "false", 5);
  }
  template <class Int>
  char* integer(char* o, Int v) {
    o = room(o, 24);
    return std::to_chars(o, o + 24, v).ptr;
  }
  // The shortest digits with ".0" where they hold no point or exponent (runtime/shortest_float.hpp); null for a
  // float that is not finite.
  char* shortest_float(char* o, double d) {
    o = room(o, 32);
    if (!std::isfinite(d)) return lit(o, "null", 4);
    return shortest_float_chars(o, d);
  }

  // Writes `s` between quotes, followed by `after` unless that is 0 (the colon after a key). nullptr where `s` is not
  // well-formed UTF-8 and such bytes are not copied (failed_start() is then where the string began).
  char* text(char* o, std::string_view s, char after) {
    const std::size_t n = s.size();
    if (n < 16) {
      // Short text: checked and copied as two words that overlap where it is shorter than them (the bytes of a
      // text shorter than four are put in place one by one).
      o = room(o, 18);
      constexpr std::uint64_t ones = 0x0101010101010101ull;
      const char* p = s.data();
      std::uint64_t a, b;
      std::uint32_t x = 0, y = 0;
      if (n >= 8) {
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + n - 8, 8);
      } else if (n >= 4) {
        std::memcpy(&x, p, 4);
        std::memcpy(&y, p + n - 4, 4);
        a = x | (ones * ' ' << 32);
        b = y | (ones * ' ' << 32);
      } else {
        a = ones * ' ';
        for (std::size_t i = 0; i < n; ++i) reinterpret_cast<unsigned char*>(&a)[i] = static_cast<unsigned char>(p[i]);
        b = a;
      }
      if (!detail::json_special_word(a) && !detail::json_special_word(b)) {
        *o = '"';
        if (n >= 8) {
          std::memcpy(o + 1, &a, 8);
          std::memcpy(o + 1 + n - 8, &b, 8);
        } else if (n >= 4) {
          std::memcpy(o + 1, &x, 4);
          std::memcpy(o + 1 + n - 4, &y, 4);
        } else {
          std::memcpy(o + 1, &a, 4);  // room for 18 bytes: the spaces past the text are written over below
        }
        o += n + 1;
        *o++ = '"';
        *o = after;
        return o + (after != 0);
      }
    }
    return escaped_text(o, s, after);
  }

  // A string known to be well-formed UTF-8 (the UTF-8 form of a str), which holds `continuation` continuation bytes
  // and no sequence led by a byte above `widest`: its multi-byte sequences are copied without being read, only
  // controls, '"' and '\\' are escaped.
  char* wellformed_text(char* o, std::string_view s, char after, std::size_t continuation, unsigned char widest) {
    census_.continuation += continuation;
    census_.widest = std::max(census_.widest, widest);
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    o = room(o, n * 6 + 3);
    *o++ = '"';
    std::size_t i = 0;
    for (;;) {
      while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, u + i, 8);
        std::memcpy(o, &w, 8);
        if (const std::uint64_t m = detail::json_escape_mask(w)) {
          const std::size_t k = static_cast<std::size_t>(__builtin_ctzll(m)) >> 3;
          o += k;
          i += k;
          goto escape;
        }
        o += 8;
        i += 8;
      }
      while (i < n) {
        if (kByteClass[u[i]] == 1) goto escape;
        *o++ = static_cast<char>(u[i++]);
      }
      break;
    escape:
      o = escape(o, u[i++]);
    }
    *o++ = '"';
    *o = after;
    return o + (after != 0);
  }

  // Any string, its bytes escaped where they must be.
  [[gnu::noinline]] char* escaped_text(char* o, std::string_view s, char after) {
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    o = room(o, n * 6 + 3);  // every byte escaped at most as \u00XX
    char* const begin = o;
    *o++ = '"';
    using detail::json_special_word;
    std::size_t i = 0;
    while (i < n) {
      // Eight plain ASCII bytes at a time.
      while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, u + i, 8);
        if (json_special_word(w)) break;
        std::memcpy(o, u + i, 8);
        o += 8;
        i += 8;
      }
      // Then byte by byte, through text that mixes multi-byte sequences with ASCII, until eight plain bytes in a
      // row make the word loop worth taking again.
      std::size_t plain_run = 0;
      while (i < n && plain_run < 8) {
        const unsigned char c = u[i];
        const std::uint8_t k = kByteClass[c];
        if (k == 0) {
          *o++ = static_cast<char>(c);
          ++i;
          ++plain_run;
          continue;
        }
        plain_run = 0;
        if (k == 1) {
          o = escape(o, c);
          ++i;
          continue;
        }
        // The lead byte of a sequence (or a byte that cannot lead one, which the check finds not well-formed).
        const std::size_t len = utf8::decode(u + i, u + n).length;
        if (len == 0) {
          census_.unchecked = true;
          if (copy_ill_formed_) {  // copied as it stands
            *o++ = static_cast<char>(c);
            ++i;
            continue;
          }
          failed_ = begin;
          return nullptr;
        }
        census_.add(c, len);
        o[0] = static_cast<char>(c);
        o[1] = static_cast<char>(u[i + 1]);
        if (len >= 3) o[2] = static_cast<char>(u[i + 2]);
        if (len == 4) o[3] = static_cast<char>(u[i + 3]);
        o += len;
        i += len;
      }
    }
    *o++ = '"';
    *o = after;
    return o + (after != 0);
  }

  // The escape of a control, '"' or '\\' (room for six bytes at `o`).
  static char* escape(char* o, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    *o++ = '\\';
    switch (c) {
      case '"': *o++ = '"'; break;
      case '\\': *o++ = '\\'; break;
      case '\b': *o++ = 'b'; break;
      case '\t': *o++ = 't'; break;
      case '\n': *o++ = 'n'; break;
      case '\f': *o++ = 'f'; break;
      case '\r': *o++ = 'r'; break;
      default:
        *o++ = 'u';
        *o++ = '0';
        *o++ = '0';
        *o++ = hex[c >> 4];
        *o++ = hex[c & 15];
    }
    return o;
  }

  char* failed_start() const { return failed_; }
  // What the strings written hold (where ill-formed bytes were copied, `unchecked`).
  const utf8::Census& census() const { return census_; }

 private:
  [[gnu::noinline]] char* grow(char* o, std::size_t n) {
    const std::size_t used = o == nullptr ? 0 : static_cast<std::size_t>(o - buf_.data);
    const std::size_t cap = std::max(buf_.cap * 2, used + n);
    char* data = static_cast<char*>(std::realloc(buf_.data, cap));
    if (!data) throw std::bad_alloc();
    buf_.data = data;
    buf_.cap = cap;
    end_ = data + cap;
    return data + used;
  }

  // What a byte of a string asks of the writer: copy it (0), escape it (1), or check the sequence it begins (2).
  static constexpr std::array<std::uint8_t, 256> kByteClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
      std::uint8_t k = 0;
      if (c < 0x20 || c == '"' || c == '\\') k = 1;
      else if (c >= 0x80) k = 2;
      t[static_cast<std::size_t>(c)] = k;
    }
    return t;
  }();

  TextBuffer& buf_;
  bool copy_ill_formed_;
  utf8::Census census_;
  char* end_;
  char* failed_ = nullptr;
};

}  // namespace drovik::rt
