#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "runtime/json_value.hpp"

namespace drovik::rt {
namespace {

using Json = nlohmann::json;

// The text is written into a buffer that each thread keeps (it grows without clearing new room and needs no
// growth at all once it has seen a value of the size) and copied into the caller's string at the end.
struct Buffer {
  char* data = nullptr;
  std::size_t cap = 0;
  ~Buffer() { std::free(data); }
};

thread_local Buffer t_buffer;

class Writer {
 public:
  Writer(Buffer& buf, InvalidUtf8 invalid) : buf_(buf), invalid_(invalid) { room(256); }

  // The text written so far.
  std::string_view written() const { return {buf_.data, used_}; }

  void value(const Json& v) {
    using T = Json::value_t;
    switch (v.type()) {
      case T::null: return lit("null", 4);
      case T::boolean: return v.get_ref<const Json::boolean_t&>() ? lit("true", 4) : lit("false", 5);
      case T::number_unsigned: return unsigned_number(v.get_ref<const Json::number_unsigned_t&>());
      case T::number_integer: return signed_number(v.get_ref<const Json::number_integer_t&>());
      case T::number_float: return float_number(v.get_ref<const Json::number_float_t&>());
      case T::string: return text(v.get_ref<const Json::string_t&>());
      case T::array: {
        const auto& items = v.get_ref<const Json::array_t&>();
        put('[');
        bool first = true;
        for (const Json& item : items) {
          if (!first) put(',');
          first = false;
          value(item);
        }
        return put(']');
      }
      case T::object: {
        const auto& members = v.get_ref<const Json::object_t&>();
        put('{');
        bool first = true;
        for (const auto& [key, item] : members) {
          if (!first) put(',');
          first = false;
          text(key);
          put(':');
          value(item);
        }
        return put('}');
      }
      default: {  // binary and discarded: the library's own forms
        const std::string t = v.dump();
        return lit(t.data(), t.size());
      }
    }
  }

 private:
  char* p() { return buf_.data + used_; }
  void room(std::size_t n) {
    if (buf_.cap - used_ < n) grow(n);
  }
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t cap = std::max(buf_.cap * 2, used_ + n);
    char* data = static_cast<char*>(std::realloc(buf_.data, cap));
    if (!data) throw std::bad_alloc();
    buf_.data = data;
    buf_.cap = cap;
  }
  void put(char c) {
    room(1);
    buf_.data[used_++] = c;
  }
  void lit(const char* s, std::size_t n) {
    room(n);
    std::memcpy(p(), s, n);
    used_ += n;
  }

  void unsigned_number(std::uint64_t u) {
    room(24);
    char* end = std::to_chars(p(), p() + 24, u).ptr;
    used_ = static_cast<std::size_t>(end - buf_.data);
  }
  void signed_number(std::int64_t i) {
    room(24);
    char* end = std::to_chars(p(), p() + 24, i).ptr;
    used_ = static_cast<std::size_t>(end - buf_.data);
  }
  // The shortest digits that read back as the same double (those of Python's repr), laid out as the library lays
  // out its own: fixed notation while the decimal point falls within (-4, 15] digits of the first one, else an
  // exponent ("1e+16", "2.5e-05"), and ".0" on an integral value ("-0.0" included).
  void float_number(double d) {
    if (!std::isfinite(d)) return lit("null", 4);
    room(32);
    char* o = p();
    if (std::signbit(d)) {
      *o++ = '-';
      d = -d;
    }
    if (d == 0) {
      std::memcpy(o, "0.0", 3);
      used_ = static_cast<std::size_t>(o + 3 - buf_.data);
      return;
    }
    // "d.ddde+XX": the digits go to `o` in a row, followed by the library's layout of them.
    char sci[32];
    const char* end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
    const char* q = sci;
    int len = 0;
    o[len++] = *q++;
    if (*q == '.') {
      for (++q; *q != 'e'; ++q) o[len++] = *q;
    }
    ++q;
    const bool negative = *q++ == '-';
    int exp10 = 0;
    for (; q < end; ++q) exp10 = exp10 * 10 + (*q - '0');
    if (negative) exp10 = -exp10;
    o = nlohmann::detail::dtoa_impl::format_buffer(o, len, exp10 - (len - 1), -4,
                                                   std::numeric_limits<double>::digits10);
    used_ = static_cast<std::size_t>(o - buf_.data);
  }

  // Whether s[i..] starts a well-formed UTF-8 sequence; its length in `n`.
  static bool utf8_at(const unsigned char* s, std::size_t size, std::size_t i, std::size_t& n) {
    const unsigned char b0 = s[i];
    auto cont = [&](std::size_t k) { return i + k < size && (s[i + k] & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 2;
      return cont(1);
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 3;
      if (!cont(1) || !cont(2)) return false;
      if (b0 == 0xE0 && s[i + 1] < 0xA0) return false;
      if (b0 == 0xED && s[i + 1] >= 0xA0) return false;
      return true;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 4;
      if (!cont(1) || !cont(2) || !cont(3)) return false;
      if (b0 == 0xF0 && s[i + 1] < 0x90) return false;
      if (b0 == 0xF4 && s[i + 1] >= 0x90) return false;
      return true;
    }
    return false;
  }

  // Bytes that end a run copied as it is: controls, '"', '\\' and the start of a multi-byte sequence.
  static bool plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c < 0x80; }

  void text(const std::string& s) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    const std::size_t start = used_;
    room(n * 6 + 18);  // every byte escaped at most as \u00XX, or a short string written as two whole words
    char* o = p();
    *o++ = '"';
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    using detail::json_special_word;
    if constexpr (std::endian::native == std::endian::little) {
      if (n < 16) {
        // A string's buffer holds at least 16 bytes (15 and the terminator): both words are read whole, the bytes
        // past the end counting as spaces, and written whole.
        std::uint64_t w[2];
        std::memcpy(w, u, 16);
        const std::uint64_t lo = n >= 8 ? ~0ull : (1ull << (8 * n)) - 1;
        const std::uint64_t hi = n > 8 ? (1ull << (8 * (n - 8))) - 1 : 0;
        w[0] = (w[0] & lo) | (ones * ' ' & ~lo);
        w[1] = (w[1] & hi) | (ones * ' ' & ~hi);
        if (!json_special_word(w[0]) && !json_special_word(w[1])) {
          std::memcpy(o, w, 16);
          o += n;
          *o++ = '"';
          used_ = static_cast<std::size_t>(o - buf_.data);
          return;
        }
      }
    }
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
      if (i >= n) break;
      const unsigned char c = u[i];
      if (plain(c)) {
        *o++ = static_cast<char>(c);
        ++i;
        continue;
      }
      if (c >= 0x80) {
        std::size_t len = 0;
        if (!utf8_at(u, n, i, len)) {
          used_ = start;  // drops what was written of this string
          return library_text(s);
        }
        std::memcpy(o, u + i, len);
        o += len;
        i += len;
        continue;
      }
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
      ++i;
    }
    *o++ = '"';
    used_ = static_cast<std::size_t>(o - buf_.data);
  }

  // A string that is not well-formed UTF-8: the library's own writer throws or replaces, as it would.
  void library_text(const std::string& s) {
    const std::string t = invalid_ == InvalidUtf8::Strict
                              ? Json(s).dump()
                              : Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
    lit(t.data(), t.size());
  }

  Buffer& buf_;
  InvalidUtf8 invalid_;
  std::size_t used_ = 0;
};

}  // namespace

void append_json_text(std::string& out, const nlohmann::json& value, InvalidUtf8 invalid) {
  constexpr std::size_t kKeep = std::size_t{4} << 20;  // a larger buffer is given back after use
  Buffer& buf = t_buffer;
  struct Trim {
    Buffer& buf;
    ~Trim() {
      if (buf.cap > kKeep) {
        std::free(buf.data);
        buf.data = nullptr;
        buf.cap = 0;
      }
    }
  } trim{buf};
  Writer w(buf, invalid);
  w.value(value);
  out.append(w.written());
}

std::string json_text(const nlohmann::json& value, InvalidUtf8 invalid) {
  std::string out;
  append_json_text(out, value, invalid);
  return out;
}

}  // namespace drovik::rt
