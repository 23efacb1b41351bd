// Small shared utilities: a value-or-error result, UUIDs, RFC 3339 timestamps, Base64 and
// durations.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/result.hpp"

namespace drovik::rt {

// Expected<T, E>: the value-or-error type of the whole system (runtime/result.hpp).
template <class T, class E>
using Expected = ::drovik::Result<T, E>;
using ::drovik::Unexpected;
using ::drovik::unexpected;

// ---------------------------------------------------------------------------------------------
// UUIDs

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  static Uuid new_v4();           // random (version 4, RFC 4122 variant)
  std::string to_string() const;  // 36-char lower-case hyphenated form
  bool is_nil() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

enum class UuidErrorKind { InvalidLength, InvalidCharacter, InvalidGroupCount, InvalidGroupLength };

struct UuidError {
  UuidErrorKind kind{};
  size_t found = 0;             // length / group count / group length found
  size_t expected = 0;          // expected length of the offending group (InvalidGroupLength)
  size_t group = 0;             // 1-based group number (InvalidGroupLength)
  size_t position = 0;          // 1-based character position in the input (InvalidCharacter)
  std::string character;        // the offending character, UTF-8 (InvalidCharacter)
  std::string message() const;  // description of the fault, without the input itself
};

// A fresh random version-4 UUID in its 36-character lower-case hyphenated form.
std::string uuid_v4();
// Accepts the standard text forms: 36 characters hyphenated, 32 hexadecimal digits, the hyphenated
// form in braces, or the hyphenated form after "urn:uuid:"; hexadecimal digits in either case.
Expected<Uuid, UuidError> parse_uuid(std::string_view text);
bool is_uuid(std::string_view text);            // parse_uuid succeeds
bool is_canonical_uuid(std::string_view text);  // exactly the 36-char lower-case hyphenated form

// ---------------------------------------------------------------------------------------------
// RFC 3339 timestamps (UTC)

// An instant in UTC, seconds since 1970-01-01T00:00:00Z plus nanoseconds; wider than a 64-bit
// count of nanoseconds, so that every year from 0000 to 9999 can be held.
struct UtcTimestamp {
  int64_t secs = 0;
  uint32_t nanos = 0;  // 0 ..= 999'999'999

  using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;
  static UtcTimestamp now();
  static UtcTimestamp from_sys(SysNanos t);
  SysNanos to_sys() const;  // saturates outside the range of a 64-bit nanosecond count
  bool fits_sys() const;     // within that range (about 1677 to 2262), so to_sys() is exact
  friend bool operator==(const UtcTimestamp&, const UtcTimestamp&) = default;
  friend auto operator<=>(const UtcTimestamp&, const UtcTimestamp&) = default;
};

enum class SecondsFormat {
  Secs,    // no fraction
  Millis,  // always 3 digits
  Micros,  // always 6 digits
  Nanos,   // always 9 digits
  Auto,  // no fraction when the nanoseconds are zero, else the fewest of 3, 6 or 9 digits that are
         // exact
};

// "2025-03-01T12:00:05.250Z"; with use_z = false the offset is written "+00:00".
std::string format_rfc3339(UtcTimestamp t, SecondsFormat f = SecondsFormat::Auto,
                           bool use_z = true);
std::string format_rfc3339(UtcTimestamp::SysNanos t, SecondsFormat f = SecondsFormat::Auto,
                           bool use_z = true);
std::string rfc3339_now(SecondsFormat f = SecondsFormat::Micros);

enum class Rfc3339Error {
  OutOfRange,  // "input is out of range"
  Impossible,  // "no possible date and time matching input"
  NotEnough,   // "input is not enough for unique date and time"
  Invalid,     // "input contains invalid characters"
  TooShort,    // "premature end of input"
  TooLong,     // "trailing input"
};
std::string_view message(Rfc3339Error e);

// Parses "YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM)" and converts it to UTC.
// Fraction digits beyond nine are ignored; second 60 (a leap second) is accepted and counted as
// the first second of the next minute.
Expected<UtcTimestamp, Rfc3339Error> parse_rfc3339(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Base64, standard alphabet with "=" padding

std::string base64_encode(std::string_view bytes);
std::string base64_encode(const void* data, size_t size);

enum class Base64ErrorKind {
  InvalidLength,      // not a multiple of four characters
  InvalidByte,        // a character outside the alphabet, or "=" before the end
  InvalidPadding,     // more than two "=" at the end
  InvalidLastSymbol,  // the last symbol carries non-zero bits beyond the data (non-canonical)
};
struct Base64Error {
  Base64ErrorKind kind{};
  size_t offset = 0;  // byte offset of the offending character (InvalidByte, InvalidLastSymbol)
  std::string message() const;
};

// Strict decoding: padding required and canonical; no whitespace; no stray trailing bits.
Expected<std::string, Base64Error> base64_decode(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Durations

// A non-negative duration with 64-bit seconds, the range a float number of seconds may give.
struct WideDuration {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // 0 ..= 999'999'999

  static WideDuration from_chrono(std::chrono::nanoseconds d);  // negative gives zero
  std::chrono::nanoseconds to_chrono_saturating() const;
  uint64_t millis_saturating() const;
  friend bool operator==(const WideDuration&, const WideDuration&) = default;
  friend auto operator<=>(const WideDuration&, const WideDuration&) = default;
};

// The largest of s, ms, µs, ns in which the value is at least 1, the integer part followed by the
// remainder as a decimal fraction without trailing zeros: "30s", "1.5s", "250ms", "1µs", "0ns",
// "2.000001s". Negative chrono durations are shown as "0ns".
std::string format_duration(WideDuration d);
std::string format_duration(std::chrono::nanoseconds d);

// Whole milliseconds, saturating at the largest 64-bit unsigned value; negative gives 0.
uint64_t millis_saturating(WideDuration d);
uint64_t millis_saturating(std::chrono::nanoseconds d);

// A count of milliseconds as a wait, one beyond a century taken as a century: a huge value written for "no limit"
// then stays a time far ahead, where it would otherwise overflow the clock's count and come out as the past.
std::chrono::milliseconds capped_millis(uint64_t ms);

enum class DurationError {
  Negative,     // "cannot convert float seconds to Duration: value is negative"
  TooBigOrNan,  // "cannot convert float seconds to Duration: value is either too big or NaN"
};
std::string_view message(DurationError e);

// Float seconds to a duration rounded to the nearest nanosecond (ties to even). Refuses values
// below zero, NaN, infinities and 2^64 seconds or more. -0.0 gives zero.
Expected<WideDuration, DurationError> duration_from_secs_f64(double secs);

// A text in double quotes as reprs, debug forms and decoding errors show it: a double quote and a backslash after
// a backslash, tab, CR, LF and NUL as \t, \r, \n and \0, every other character that quote_escapes names as
// \u{hex} (lower case, no leading zeros), the rest (non-ASCII letters, the space, the single quote) unchanged. A byte
// that begins no well-formed UTF-8 sequence is copied as it is.
std::string debug_quote(std::string_view s);

// Whether the quoted form escapes the code point: it is not printable (general category Cc, Cf, Cs, Co, Cn, Zl, Zp,
// or Zs but for the ASCII space) or it extends the grapheme before it (Grapheme_Extend: combining
// marks, variation selectors, ZWNJ, ...), after the Unicode tables that tools/gen_quote_tables.py generates.
bool quote_escapes(std::uint32_t cp);

// Appends the UTF-8 bytes of a code point (at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t cp);
// Whether `s` is well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// The double whose shortest decimal is the 32-bit float's own (0.7f gives 0.7, not
// 0.699999988079071). The float must be finite.
double f32_shortest(float f);

// The processors this process may run on (its affinity mask, which taskset, cpusets and containers narrow), at
// least 1; std::thread::hardware_concurrency() counts every processor of the machine.
unsigned available_processors();

}  // namespace drovik::rt
