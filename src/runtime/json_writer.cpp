#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "runtime/float_tables.hpp"
#include "runtime/json_records_text.hpp"
#include "runtime/json_text_out.hpp"
#include "runtime/json.hpp"
#include "runtime/json_value.hpp"
#include "runtime/shortest_float.hpp"
#include "runtime/utf8.hpp"

namespace drovik::rt {
namespace {

using Json = drovik::Json;

// The text is written into the thread's buffer (runtime/json_text_out.hpp) and copied into the caller's string at
// the end.
thread_local TextBuffer t_buffer;

namespace float_digits {

using pow5_tables::kPow5;
using pow5_tables::kPow5Inv;

// The shortest decimal that reads back as a given positive finite double, and of those the nearest to it (the
// digits Python's repr and std::to_chars give): value = digits * 10^exp10. This is Ulf Adams' Ryu method: the
// double's rounding interval is scaled by a power of ten with 128-bit products of the generated tables, and digits
// are dropped while both ends of the interval still differ in what remains.
struct Decimal {
  std::uint64_t digits;
  int exp10;
};

using pow5_tables::pow5bits;
std::uint32_t log10_pow2(std::int32_t e) { return static_cast<std::uint32_t>((e * 78913) >> 18); }
std::uint32_t log10_pow5(std::int32_t e) { return static_cast<std::uint32_t>((e * 732923) >> 20); }
bool multiple_of_pow5(std::uint64_t v, std::uint32_t p) {
  std::uint32_t count = 0;
  while (v % 5 == 0) {
    v /= 5;
    ++count;
  }
  return count >= p;
}
bool multiple_of_pow2(std::uint64_t v, std::uint32_t p) { return (v & ((std::uint64_t{1} << p) - 1)) == 0; }
std::uint64_t mul_shift(std::uint64_t m, const std::uint64_t* mul, std::int32_t j) {
  using U128 = unsigned __int128;
  const U128 b0 = static_cast<U128>(m) * mul[0];
  const U128 b2 = static_cast<U128>(m) * mul[1];
  return static_cast<std::uint64_t>(((b0 >> 64) + b2) >> (j - 64));
}

Decimal shortest(double d) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
  const std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  const std::uint32_t exponent = static_cast<std::uint32_t>(bits >> 52) & 0x7ff;
  // An integer below 2^53: its digits without the trailing zeros.
  if (exponent >= 1023 && exponent <= 1023 + 52) {
    const int shift = 1023 + 52 - static_cast<int>(exponent);
    const std::uint64_t m = mantissa | (std::uint64_t{1} << 52);
    if ((m & ((std::uint64_t{1} << shift) - 1)) == 0) {
      Decimal r{m >> shift, 0};
      while (r.digits % 10 == 0) {
        r.digits /= 10;
        ++r.exp10;
      }
      return r;
    }
  }
  std::int32_t e2;
  std::uint64_t m2;
  if (exponent == 0) {
    e2 = 1 - 1023 - 52 - 2;
    m2 = mantissa;
  } else {
    e2 = static_cast<std::int32_t>(exponent) - 1023 - 52 - 2;
    m2 = (std::uint64_t{1} << 52) | mantissa;
  }
  const bool accept_bounds = (m2 & 1) == 0;
  const std::uint64_t mv = 4 * m2;
  const std::uint32_t mm_shift = mantissa != 0 || exponent <= 1;
  std::uint64_t vr, vp, vm;
  std::int32_t e10;
  bool vm_trailing_zeros = false, vr_trailing_zeros = false;
  if (e2 >= 0) {
    const std::uint32_t q = log10_pow2(e2) - (e2 > 3);
    e10 = static_cast<std::int32_t>(q);
    const std::int32_t k = 125 + static_cast<std::int32_t>(pow5bits(static_cast<std::int32_t>(q))) - 1;
    const std::int32_t i = -e2 + static_cast<std::int32_t>(q) + k;
    vr = mul_shift(4 * m2, kPow5Inv[q], i);
    vp = mul_shift(4 * m2 + 2, kPow5Inv[q], i);
    vm = mul_shift(4 * m2 - 1 - mm_shift, kPow5Inv[q], i);
    if (q <= 21) {
      if (mv % 5 == 0) {
        vr_trailing_zeros = multiple_of_pow5(mv, q);
      } else if (accept_bounds) {
        vm_trailing_zeros = multiple_of_pow5(mv - 1 - mm_shift, q);
      } else {
        vp -= multiple_of_pow5(mv + 2, q);
      }
    }
  } else {
    const std::uint32_t q = log10_pow5(-e2) - (-e2 > 1);
    e10 = static_cast<std::int32_t>(q) + e2;
    const std::int32_t i = -e2 - static_cast<std::int32_t>(q);
    const std::int32_t k = static_cast<std::int32_t>(pow5bits(i)) - 125;
    const std::int32_t j = static_cast<std::int32_t>(q) - k;
    vr = mul_shift(4 * m2, kPow5[i], j);
    vp = mul_shift(4 * m2 + 2, kPow5[i], j);
    vm = mul_shift(4 * m2 - 1 - mm_shift, kPow5[i], j);
    if (q <= 1) {
      vr_trailing_zeros = true;
      if (accept_bounds) {
        vm_trailing_zeros = mm_shift == 1;
      } else {
        --vp;
      }
    } else if (q < 63) {
      vr_trailing_zeros = multiple_of_pow2(mv, q);
    }
  }
  std::int32_t removed = 0;
  std::uint32_t last_removed = 0;
  std::uint64_t output;
  if (vm_trailing_zeros || vr_trailing_zeros) {
    while (vp / 10 > vm / 10) {
      vm_trailing_zeros &= vm % 10 == 0;
      vr_trailing_zeros &= last_removed == 0;
      last_removed = static_cast<std::uint32_t>(vr % 10);
      vr /= 10;
      vp /= 10;
      vm /= 10;
      ++removed;
    }
    if (vm_trailing_zeros) {
      while (vm % 10 == 0) {
        vr_trailing_zeros &= last_removed == 0;
        last_removed = static_cast<std::uint32_t>(vr % 10);
        vr /= 10;
        vp /= 10;
        vm /= 10;
        ++removed;
      }
    }
    if (vr_trailing_zeros && last_removed == 5 && vr % 2 == 0) last_removed = 4;  // an exact ...50..0 rounds even
    output = vr + ((vr == vm && (!accept_bounds || !vm_trailing_zeros)) || last_removed >= 5);
  } else {
    bool round_up = false;
    if (vp / 100 > vm / 100) {
      round_up = vr % 100 >= 50;
      vr /= 100;
      vp /= 100;
      vm /= 100;
      removed += 2;
    }
    while (vp / 10 > vm / 10) {
      round_up = vr % 10 >= 5;
      vr /= 10;
      vp /= 10;
      vm /= 10;
      ++removed;
    }
    output = vr + (vr == vm || round_up);
  }
  return {output, e10 + removed};
}

}  // namespace float_digits

class Writer {
 public:
  // `records`: the layout of runtime/json_records_text.hpp. `levels`: the levels of containers written at most.
  Writer(TextBuffer& buf, InvalidUtf8 invalid, bool records = false,
         std::size_t levels = std::numeric_limits<std::size_t>::max())
      : out_(buf, records), invalid_(invalid), records_(records), levels_left_(levels) {}

  // Writes `v` at the start of the buffer; the text written.
  std::string_view write(const Json& v) {
    char* o = value(v, out_.start());
    return out_.written(o);
  }
  // Whether the value written held more levels than allowed (its text then is not whole).
  bool too_deep() const { return too_deep_; }
  // What the strings written hold (in the records' layout, where ill-formed bytes are copied as they stand).
  const utf8::Census& census() const { return out_.census(); }

 private:
  char* room(char* o, std::size_t n) { return out_.room(o, n); }
  static char* lit(char* o, const char* s, std::size_t n) { return JsonTextOut::lit(o, s, n); }

  // Writes `v` at `o`; the position after it. Scalars are written in line in the loops of arrays and objects, which
  // are written by calls of their own.
  [[gnu::always_inline]] char* value(const Json& v, char* o) {
    using T = Json::value_t;
    switch (v.type()) {
      case T::null: return lit(room(o, 8), "null", 4);
      case T::boolean:
        o = room(o, 8);
        return v.get_ref<const Json::boolean_t&>() ? lit(o, "true", 4) : lit(o, "false", 5);
      case T::number_unsigned:
        o = room(o, 24);
        return std::to_chars(o, o + 24, v.get_ref<const Json::number_unsigned_t&>()).ptr;
      case T::number_integer:
        o = room(o, 24);
        return std::to_chars(o, o + 24, v.get_ref<const Json::number_integer_t&>()).ptr;
      case T::number_float:
        if (records_) return out_.shortest_float(o, v.get_ref<const Json::number_float_t&>());
        return float_number(room(o, 32), v.get_ref<const Json::number_float_t&>());
      case T::string: return text(o, v.get_ref<const Json::string_t&>(), 0);
      case T::array: return array(v.get_ref<const Json::array_t&>(), o);
      case T::object: return object(v.get_ref<const Json::object_t&>(), o);
      default: return library_value(v, o);
    }
  }

  // A container one level further down: false (and nothing more is written below) past the levels allowed.
  bool enter() {
    if (levels_left_ == 0) [[unlikely]] {
      too_deep_ = true;
      return false;
    }
    --levels_left_;
    return true;
  }

  [[gnu::noinline]] char* array(const Json::array_t& items, char* o) {
    if (!enter()) return o;
    o = room(o, 2);
    *o++ = '[';
    if (items.empty()) {
      *o++ = ']';
      ++levels_left_;
      return o;
    }
    for (const Json& item : items) {
      o = value(item, o);
      o = room(o, 1);
      *o++ = ',';
    }
    o[-1] = ']';
    ++levels_left_;
    return o;
  }

  [[gnu::noinline]] char* object(const Json::object_t& members, char* o) {
    if (!enter()) return o;
    o = room(o, 2);
    *o++ = '{';
    if (members.empty()) {
      *o++ = '}';
      ++levels_left_;
      return o;
    }
    for (const auto& [key, item] : members) {
      o = text(o, key, ':');
      o = value(item, o);
      o = room(o, 1);
      *o++ = ',';
    }
    o[-1] = '}';
    ++levels_left_;
    return o;
  }

  // Binary and discarded values: the library's own forms (null in the records' layout).
  [[gnu::noinline]] char* library_value(const Json& v, char* o) {
    if (records_) return lit(room(o, 8), "null", 4);
    const std::string t = v.dump();
    return lit(room(o, t.size()), t.data(), t.size());
  }

  // The shortest digits that read back as the same double (those of Python's repr), laid out as the library lays
  // out its own: fixed notation while the decimal point falls within (-4, 15] digits of the first one, else an
  // exponent ("1e+16", "2.5e-05"), and ".0" on an integral value ("-0.0" included). `o` has room for 32 bytes.
  static char* float_number(char* o, double d) {
    if (!std::isfinite(d)) return lit(o, "null", 4);
    if (std::signbit(d)) {
      *o++ = '-';
      d = -d;
    }
    if (d == 0) return lit(o, "0.0", 3);
    const float_digits::Decimal dec = float_digits::shortest(d);
    // At most 17 digits: the count from the bit width, and the digits in two independent halves of eight.
    static constexpr std::uint64_t pow10[] = {1,           10,           100,           1000,           10000,
                                              100000,      1000000,      10000000,      100000000,      1000000000,
                                              10000000000, 100000000000, 1000000000000, 10000000000000,
                                              100000000000000, 1000000000000000, 10000000000000000,
                                              100000000000000000};
    const int guess = (std::bit_width(dec.digits) * 1233) >> 12;
    const int len = guess + (dec.digits >= pow10[guess]);
    auto eight = [](char* end, std::uint32_t v, int count) {
      static constexpr char pairs[] =
          "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
          "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
          "8081828384858687888990919293949596979899";
      for (; count >= 2; count -= 2) {
        const std::uint32_t two = (v % 100) * 2;
        v /= 100;
        *--end = pairs[two + 1];
        *--end = pairs[two];
      }
      if (count) *--end = static_cast<char>('0' + v);
    };
    if (len > 8) {
      eight(o + len, static_cast<std::uint32_t>(dec.digits % 100000000), 8);
      eight(o + len - 8, static_cast<std::uint32_t>(dec.digits / 100000000), len - 8);
    } else {
      eight(o + len, static_cast<std::uint32_t>(dec.digits), len);
    }
    return nlohmann::detail::dtoa_impl::format_buffer(o, len, dec.exp10, -4, std::numeric_limits<double>::digits10);
  }

  // Writes `s` between quotes, followed by `after` unless that is 0 (the colon after a key). A short string of plain
  // bytes is written in line, as two whole words: a string's buffer holds at least 16 bytes (15 and the
  // terminator), the bytes past the end count as spaces.
  [[gnu::always_inline]] char* text(char* o, const std::string& s, char after) {
    const std::size_t n = s.size();
    if constexpr (std::endian::native == std::endian::little) {
      if (n < 16) {
        o = room(o, 18);
        constexpr std::uint64_t ones = 0x0101010101010101ull;
        std::uint64_t w[2];
        std::memcpy(w, s.data(), 16);
        const std::uint64_t lo = n >= 8 ? ~0ull : (1ull << (8 * n)) - 1;
        const std::uint64_t hi = n > 8 ? (1ull << (8 * (n - 8))) - 1 : 0;
        w[0] = (w[0] & lo) | (ones * ' ' & ~lo);
        w[1] = (w[1] & hi) | (ones * ' ' & ~hi);
        if (!detail::json_special_word(w[0]) && !detail::json_special_word(w[1])) {
          *o = '"';
          std::memcpy(o + 1, w, 16);
          o += n + 1;
          *o++ = '"';
          *o = after;
          return o + (after != 0);
        }
      }
    }
    return escaped_text(o, s, after);
  }

  // Any string, its bytes escaped where they must be; the library's own writer takes one that is not well-formed
  // UTF-8 where such bytes are not copied.
  [[gnu::noinline]] char* escaped_text(char* o, const std::string& s, char after) {
    if (char* end = out_.escaped_text(o, s, after)) return end;
    return library_text(out_.failed_start(), s, after);  // over what was written of this string
  }

  // A string that is not well-formed UTF-8: the library's own writer throws or replaces, as it would.
  char* library_text(char* o, const std::string& s, char after) {
    const std::string t = invalid_ == InvalidUtf8::Strict
                              ? Json(s).dump()
                              : Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
    o = lit(room(o, t.size() + 1), t.data(), t.size());
    *o = after;
    return o + (after != 0);
  }

  JsonTextOut out_;
  InvalidUtf8 invalid_;
  bool records_;
  bool too_deep_ = false;
  std::size_t levels_left_;  // of containers that may still be entered
};

}  // namespace

TextBuffer& thread_text_buffer() noexcept { return t_buffer; }

namespace {

bool append_text(std::string& out, const drovik::Json& value, InvalidUtf8 invalid, bool records,
                 std::size_t levels = std::numeric_limits<std::size_t>::max(), utf8::Census* census = nullptr) {
  TextBuffer& buf = t_buffer;
  const TextBufferTrim trim{buf};
  Writer writer(buf, invalid, records, levels);
  const std::string_view text = writer.write(value);
  if (writer.too_deep()) return false;
  if (census) census->add(writer.census());
  // A record writer goes on writing after the value: room for that too, so that the text is not copied once
  // more by the next growth of its string.
  if (records) out.reserve(out.size() + text.size() + text.size() / 8 + 256);
  out.append(text);
  return true;
}

}  // namespace

void append_json_text(std::string& out, const drovik::Json& value, InvalidUtf8 invalid) {
  append_text(out, value, invalid, false);
}

void append_json_text_as_records(std::string& out, const drovik::Json& value) {
  append_text(out, value, InvalidUtf8::Strict, true);
}

bool append_json_text_as_records(std::string& out, const drovik::Json& value, std::size_t max_levels) {
  return append_text(out, value, InvalidUtf8::Strict, true, max_levels);
}

bool append_json_text_as_records(std::string& out, const drovik::Json& value, std::size_t max_levels,
                                 utf8::Census& census) {
  return append_text(out, value, InvalidUtf8::Strict, true, max_levels, &census);
}

void visit_json_text(const drovik::Json& value, InvalidUtf8 invalid, void (*use)(void*, std::string_view),
                     void* context) {
  TextBuffer& buf = t_buffer;
  const TextBufferTrim trim{buf};
  use(context, Writer(buf, invalid).write(value));
}

std::string json_text(const drovik::Json& value, InvalidUtf8 invalid) {
  std::string out;
  append_json_text(out, value, invalid);
  return out;
}

}  // namespace drovik::rt
