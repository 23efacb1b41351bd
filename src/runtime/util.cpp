/*
 * Converts UUIDs, RFC 3339 timestamps, Base64 and durations between their binary and text forms,
 * and adds UTF-8 quoting and a processor count. Parsers check their input from the outside in and
 * hand back either a complete value or an error that carries the details its message() needs.
 * Timestamps go through a day number: floor division splits seconds into days and time of day, and
 * a pair of inverse calendar functions links days and dates. The lasting mutable state is the fork
 * counter and one generator per thread, both used by random_u64(), which every new UUID draws from
 * twice.
 */
#include "runtime/util.hpp"
#include "runtime/utf8.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace drovik::rt {

// =============================================================================================
// Random numbers for UUIDs: a per-thread xoshiro256** generator seeded from the operating system.
// A forked child gets a copy of its parent's generator state; the fork generation makes every
// thread of the child reseed before its next draw, so parent and child never repeat each other.

namespace {

// Counts the forks between the first process that drew a number and this one. Relaxed order is
// enough because only the value itself is compared and no other data is published through it.
std::atomic<uint64_t> g_fork_generation{0};

// Runs in the child right after fork(), where only the forking thread exists. It does no more than
// bump an atomic, since locks held by other threads at the fork would never be released in the
// child.
void on_fork_child() {
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// Holds 256 bits of state without any locking, so an instance must stay with one thread; ThreadRng
// gives each thread its own. seed() has to run before the first next().
class Xoshiro256 {
 public:
  // The result comes from the state before this step, and `t` must be taken before s_[1] is
  // changed. The xor lines feed each other, so their order is part of the algorithm: swapping two
  // of them gives a different generator.
  uint64_t next() {
    const uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
  }

  void seed() {
    std::random_device rd;
    // One call of the device yields 32 bits, so two calls fill a word. The widening to 64 bits has
    // to come before the shift, as shifting a 32-bit value by 32 is undefined.
    for (auto& word : s_) word = (uint64_t{rd()} << 32) ^ rd();
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0)
      s_[0] = 0x9e3779b97f4a7c15ULL;  // all-zero state is stuck
  }

 private:
  // Zero until seed() runs; from that state next() would return 0 every time, as xors, shifts and
  // rotations of zeros give zeros.
  uint64_t s_[4]{};
};

// `generation` is the fork count at the last seeding. `seeded` is needed beside it because a new
// thread in a process that never forked would otherwise match generation 0 and draw from the zero
// state.
struct ThreadRng {
  Xoshiro256 rng;
  uint64_t generation = 0;
  bool seeded = false;
};

// Registers the fork handler before any thread can seed, so no seeded state exists that a later
// fork would fail to mark as stale. In the child the copied `t.generation` is one behind the
// counter, which triggers the reseed below.
uint64_t random_u64() {
  // A static's one-time initialisation: after the first call only a load, where call_once looks up its thread-local
  // state on every call.
  static const bool atfork_installed = (pthread_atfork(nullptr, nullptr, &on_fork_child), true);
  (void)atfork_installed;
  thread_local ThreadRng t;
  const uint64_t gen = g_fork_generation.load(std::memory_order_relaxed);
  if (!t.seeded || t.generation != gen) {
    t.rng.seed();
    t.generation = gen;
    t.seeded = true;
  }
  return t.rng.next();
}

constexpr char kHexLower[] = "0123456789abcdef";

// Value 0 to 15 of a hexadecimal digit in either case, or -1 for anything else. Callers test for
// the negative value before they shift or combine the result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Number of code points in s[0, byte_end), for 1-based character positions in messages.
size_t char_count(std::string_view s, size_t byte_end) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter followed by a
  // digit counts as 2, not 3. A byte_end past the end of the text is cut to its size.
  for (size_t i = 0; i < byte_end && i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
  return n;
}

// The UTF-8 sequence that starts at s[i] (a single byte when it is not a valid lead byte).
std::string utf8_char_at(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  // The leading bits of the first byte give the length: 110 means two bytes, 1110 three and 11110
  // four. A stray continuation byte falls through to 1. The bytes that follow are not examined
  // here.
  size_t len = lead < 0x80           ? 1
               : (lead >> 5) == 0x6  ? 2
               : (lead >> 4) == 0xE  ? 3
               : (lead >> 3) == 0x1E ? 4
                                     : 1;
  // A sequence cut off by the end of the text is reduced to its first byte, so that the message
  // does not claim characters that are not there.
  if (i + len > s.size()) len = 1;
  return std::string(s.substr(i, len));
}

}  // namespace

// =============================================================================================
// UUIDs

Uuid Uuid::new_v4() {
  Uuid u;
  const uint64_t hi = random_u64();
  const uint64_t lo = random_u64();
  // Writes both words most significant byte first: the top byte of `hi` lands in bytes[0], the
  // lowest byte of `lo` in bytes[15]. The version and variant bits are set afterwards because this
  // loop fills all 16 bytes.
  for (int i = 0; i < 8; ++i) {
    u.bytes[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    u.bytes[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  // Replaces the high four bits and keeps the low ones, so 0xAB becomes 0x4B and the third group
  // of the text starts with 4. With the two variant bits below, 122 of the 128 bits remain random.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

namespace {

// Where the hyphens of the 36-character form stand.
constexpr bool uuid_hyphen_at(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::string Uuid::to_string() const {
  // Written into a string of the final length (the run's start and each step call make one).
  std::string out(36, '-');
  // The string already holds hyphens everywhere, so at a hyphen's place the pointer only steps
  // over it. 32 digits and 4 skipped places come to exactly 36 characters.
  char* p = out.data();
  for (size_t i = 0; i < 16; ++i) {
    if (uuid_hyphen_at(static_cast<size_t>(p - out.data()))) ++p;
    *p++ = kHexLower[bytes[i] >> 4];
    *p++ = kHexLower[bytes[i] & 0x0F];
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

// Each kind reads only its own fields, so whoever builds the error must fill those: `found` for
// length and group count, `character` and `position` for a bad character, `group`, `expected` and
// `found` for a group length. The final return covers a kind outside the enumerators.
std::string UuidError::message() const {
  switch (kind) {
    case UuidErrorKind::InvalidLength:
      return "invalid length: expected 32 hexadecimal digits or 36 characters, found " +
             std::to_string(found);
    case UuidErrorKind::InvalidCharacter:
      return "invalid character: expected a hexadecimal digit or `-`, found `" + character +
             "` at " + std::to_string(position);
    case UuidErrorKind::InvalidGroupCount:
      return "invalid group count: expected 5, found " + std::to_string(found);
    case UuidErrorKind::InvalidGroupLength:
      return "invalid group length in group " + std::to_string(group) + ": expected " +
             std::to_string(expected) + ", found " + std::to_string(found);
  }
  return "invalid UUID";
}

std::string uuid_v4() {
  return Uuid::new_v4().to_string();
}

namespace {

// The hyphenated 36-character form, read without the general path's copy of the digits (the run id is read
// back this way on every step call). False when `text` is not exactly in that form.
bool parse_hyphenated_uuid(std::string_view text, Uuid& out) {
  if (text.size() != 36) return false;
  size_t at = 0;
  for (size_t i = 0; i < 16; ++i) {
    // `at` moves past the hyphen only when one is due at this place. Because the size is known to
    // be 36, sixteen digit pairs and four hyphens never read beyond the end. On failure `out` may
    // be partly written and must be dropped.
    if (uuid_hyphen_at(at) && text[at++] != '-') return false;
    const int hi = hex_value(text[at]);
    const int lo = hex_value(text[at + 1]);
    if (hi < 0 || lo < 0) return false;
    out.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    at += 2;
  }
  return true;
}

}  // namespace

// Tries the common hyphenated form first; anything it refuses is read again from the start by the
// general path, which also works out the precise error. Checks run in the order characters, group
// count or length, then group lengths, so a text with several faults reports a bad character
// first.
Expected<Uuid, UuidError> parse_uuid(std::string_view text) {
  if (Uuid u; parse_hyphenated_uuid(text, u)) return u;
  std::string_view body = text;
  // Needed so that error positions refer to the whole input: a bad first character after
  // "urn:uuid:" is reported at position 10, not 1.
  size_t offset = 0;  // byte offset of body inside text
  bool wrapped = false;
  constexpr std::string_view kUrn = "urn:uuid:";
  if (body.size() >= kUrn.size() && body.substr(0, kUrn.size()) == kUrn) {
    body.remove_prefix(kUrn.size());
    offset = kUrn.size();
    wrapped = true;
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    offset = 1;
    wrapped = true;
  }

  // After this loop the body holds nothing but hyphens and hexadecimal digits. The byte lengths
  // below therefore equal character counts, and the final conversion cannot meet a -1.
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '-' && hex_value(body[i]) < 0) {
      UuidError e;
      e.kind = UuidErrorKind::InvalidCharacter;
      e.position = char_count(text, offset + i) + 1;
      e.character = utf8_char_at(text, offset + i);
      return unexpected(std::move(e));
    }
  }

  std::string digits;
  digits.reserve(32);
  if (body.find('-') == std::string_view::npos) {
    // Braces and the URN prefix are accepted only around the hyphenated form, so "{" plus 32
    // digits plus "}" fails here as one group. An empty text is not wrapped and ends up as
    // InvalidLength with 0 found.
    if (wrapped) {
      UuidError e;
      e.kind = UuidErrorKind::InvalidGroupCount;
      e.found = 1;
      return unexpected(std::move(e));
    }
    if (body.size() != 32) {
      UuidError e;
      e.kind = UuidErrorKind::InvalidLength;
      e.found = char_count(body, body.size());
      return unexpected(std::move(e));
    }
    digits.assign(body);
  } else {
    static constexpr size_t kGroupLen[5] = {8, 4, 4, 4, 12};
    size_t groups = 1;
    // A comparison adds 0 or 1, so this counts hyphens, and n hyphens separate n + 1 groups.
    // Adjacent hyphens make an empty group, which passes this count but fails the length check
    // with 0 found.
    for (char c : body) groups += c == '-';
    if (groups != 5) {
      UuidError e;
      e.kind = UuidErrorKind::InvalidGroupCount;
      e.found = groups;
      return unexpected(std::move(e));
    }
    size_t start = 0;
    for (size_t g = 0; g < 5; ++g) {
      size_t end = body.find('-', start);
      // The last group has no hyphen after it and runs to the end of the body. The earlier count
      // of five guarantees that this happens for the fifth group only.
      if (end == std::string_view::npos) end = body.size();
      if (end - start != kGroupLen[g]) {
        UuidError e;
        e.kind = UuidErrorKind::InvalidGroupLength;
        e.group = g + 1;
        e.expected = kGroupLen[g];
        e.found = end - start;
        return unexpected(std::move(e));
      }
      digits.append(body.substr(start, end - start));
      start = end + 1;
    }
  }

  Uuid u;
  // Both paths above leave exactly 32 digits: either the body had that size, or the five groups
  // matched 8 + 4 + 4 + 4 + 12.
  for (size_t i = 0; i < 16; ++i)
    u.bytes[i] = static_cast<uint8_t>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
  return u;
}

bool is_uuid(std::string_view text) {
  return parse_uuid(text).has_value();
}

// Stricter than is_uuid(): upper-case digits, braces, the URN prefix and the form without hyphens
// are all refused, so equal UUIDs accepted here have equal text. Neither function looks at the
// version or variant bits.
bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// =============================================================================================
// RFC 3339

namespace {

constexpr int64_t kSecsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and a leap day is
  // the last day of its year. For 1970-01-01 the year becomes 1969.
  y -= m <= 2;
  // An era is 400 years or 146097 days, after which the calendar repeats. Subtracting 399 first
  // makes the division round down for negative years, which keeps `yoe` within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The term (153 * month + 2) / 5 gives the days before a month counted from March: 0 for March,
  // 31 for April, 306 for January. 1970-01-01 thus has doy 306, doe 135080 and, with era 4, 584388
  // + 135080 - 719468 = 0.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The year is 64 bits wide because a timestamp may lie far outside the four-digit years; `m` runs
// from 1 to 12 and `d` from 1.
struct Civil {
  int64_t y;
  unsigned m, d;
};

// Inverse of days_from_civil(), with the same March-based years and 400-year eras. The two must
// change together, or a formatted timestamp no longer parses back to the same instant.
Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days gathered so far, so that dividing by 365 gives the year of the era.
  // For day 0, doe is 135080 and (135080 - 92 + 3 - 0) / 365 = 369, hence year 1969 counted from
  // March.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted with the previous March-based year and get their calendar
  // year back here: 1969 with month 1 becomes 1970.
  return {y + (m <= 2), m, d};
}

bool is_leap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` must be 1 to 12, as it indexes the table; parse_rfc3339() checks the month before it calls
// this.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Rounds towards minus infinity, where the built-in division rounds towards zero. Instants before
// 1970 need this: second -1 belongs to day -1 with 86399 seconds gone, not to day 0 with a
// negative time of day.
int64_t floor_div(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Expects `v` below 100; a larger value would yield a character that is not a digit in the tens
// place.
void append_2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Pads with zeros on the left to `width`, but writes a longer number in full. Digits are collected
// from the lowest up and emitted in reverse; the do-while makes 0 give one digit. 24 characters
// hold the 20 digits of the largest 64-bit value.
void append_digits(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

UtcTimestamp UtcTimestamp::now() {
  return from_sys(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

UtcTimestamp UtcTimestamp::from_sys(SysNanos t) {
  const int64_t ns = t.time_since_epoch().count();
  // Floor division keeps the remainder from 0 to 999'999'999 for times before 1970 too: -1 ns
  // becomes second -1 with 999'999'999 ns.
  const int64_t secs = floor_div(ns, 1'000'000'000);
  return {secs, static_cast<uint32_t>(ns - secs * 1'000'000'000)};
}

namespace {
// Computed in 128 bits because the seconds alone, times 10^9, can exceed 64 bits; fits_sys() and
// to_sys() compare this exact value with the 64-bit limits.
__int128 total_nanos(const UtcTimestamp& t) {
  return static_cast<__int128>(t.secs) * 1'000'000'000 + static_cast<__int128>(t.nanos);
}
}  // namespace

bool UtcTimestamp::fits_sys() const {
  const __int128 ns = total_nanos(*this);
  return ns >= std::numeric_limits<int64_t>::min() && ns <= std::numeric_limits<int64_t>::max();
}

UtcTimestamp::SysNanos UtcTimestamp::to_sys() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const __int128 ns = total_nanos(*this);
  if (ns > kMax) return SysNanos(std::chrono::nanoseconds(kMax));
  if (ns < kMin) return SysNanos(std::chrono::nanoseconds(kMin));
  return SysNanos(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
}

// Splits the seconds into a day number and a second of the day, both by rounding down, then
// appends the fields from left to right. The time is written in UTC whatever `use_z` says; that
// flag only selects how the zero offset is spelled.
std::string format_rfc3339(UtcTimestamp t, SecondsFormat f, bool use_z) {
  const int64_t days = floor_div(t.secs, kSecsPerDay);
  const int64_t sod = t.secs - days * kSecsPerDay;
  const Civil c = civil_from_days(days);
  std::string out;
  out.reserve(40);
  if (c.y >= 0 && c.y <= 9999) {
    append_digits(out, static_cast<uint64_t>(c.y), 4);
  } else {
    // Years outside 0000 to 9999 carry an explicit sign, and parse_rfc3339() does not read them
    // back. Negating in unsigned arithmetic avoids signed overflow.
    out.push_back(c.y < 0 ? '-' : '+');
    append_digits(out, c.y < 0 ? 0 - static_cast<uint64_t>(c.y) : static_cast<uint64_t>(c.y), 4);
  }
  out.push_back('-');
  append_2(out, c.m);
  out.push_back('-');
  append_2(out, c.d);
  out.push_back('T');
  append_2(out, static_cast<unsigned>(sod / 3600));
  out.push_back(':');
  append_2(out, static_cast<unsigned>(sod / 60 % 60));
  out.push_back(':');
  append_2(out, static_cast<unsigned>(sod % 60));

  const uint32_t ns = t.nanos % 1'000'000'000;
  int digits = 0;
  switch (f) {
    case SecondsFormat::Secs:
      digits = 0;
      break;
    case SecondsFormat::Millis:
      digits = 3;
      break;
    case SecondsFormat::Micros:
      digits = 6;
      break;
    case SecondsFormat::Nanos:
      digits = 9;
      break;
    case SecondsFormat::Auto:
      // Picks the shortest exact fraction: 250'000'000 ns gives 3 digits, 250'000 ns gives 6 and
      // 250 ns gives 9.
      digits = ns == 0 ? 0 : ns % 1'000'000 == 0 ? 3 : ns % 1'000 == 0 ? 6 : 9;
      break;
  }
  if (digits > 0) {
    out.push_back('.');
    uint32_t v = ns;
    // Drops the digits not shown without rounding, so 999'999'999 ns in milliseconds gives ".999"
    // and never has to carry into the seconds. append_digits() then restores leading zeros, so 5
    // ms comes out as "005".
    for (int i = digits; i < 9; ++i) v /= 10;
    append_digits(out, v, digits);
  }
  out += use_z ? "Z" : "+00:00";
  return out;
}

std::string format_rfc3339(UtcTimestamp::SysNanos t, SecondsFormat f, bool use_z) {
  return format_rfc3339(UtcTimestamp::from_sys(t), f, use_z);
}

std::string rfc3339_now(SecondsFormat f) {
  return format_rfc3339(UtcTimestamp::now(), f, true);
}

std::string_view message(Rfc3339Error e) {
  switch (e) {
    case Rfc3339Error::OutOfRange:
      return "input is out of range";
    case Rfc3339Error::Impossible:
      return "no possible date and time matching input";
    case Rfc3339Error::NotEnough:
      return "input is not enough for unique date and time";
    case Rfc3339Error::Invalid:
      return "input contains invalid characters";
    case Rfc3339Error::TooShort:
      return "premature end of input";
    case Rfc3339Error::TooLong:
      return "trailing input";
  }
  return "input contains invalid characters";
}

namespace {

// Reads the text from left to right and moves on only past accepted characters. digits() and
// literal() test for the end themselves, while peek() does not, so its callers must check at_end()
// first. The view is not owned, so the text must outlive the scanner.
class Rfc3339Scanner {
 public:
  explicit Rfc3339Scanner(std::string_view s) : s_(s) {}

  // Exactly n decimal digits.
  std::optional<Rfc3339Error> digits(int n, unsigned& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= s_.size()) return Rfc3339Error::TooShort;
      const char c = s_[pos_];
      if (c < '0' || c > '9') return Rfc3339Error::Invalid;
      out = out * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return std::nullopt;
  }
  // Takes one character that may be any of those in `accepted`, not the whole string in sequence:
  // "Tt " allows three different separators.
  std::optional<Rfc3339Error> literal(std::string_view accepted) {
    if (pos_ >= s_.size()) return Rfc3339Error::TooShort;
    if (accepted.find(s_[pos_]) == std::string_view::npos) return Rfc3339Error::Invalid;
    ++pos_;
    return std::nullopt;
  }
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  void advance() { ++pos_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Expected<UtcTimestamp, Rfc3339Error> parse_rfc3339(std::string_view text) {
  Rfc3339Scanner sc(text);
  unsigned year, month, day, hour, minute, second;
// Both macros return from parse_rfc3339() itself, so the first fault from the left decides the
// error. The do-while wrapper makes each use a single statement, and both are undefined again
// after their last use.
#define DROVIK_SCAN(expr)                             \
  do {                                                \
    if (auto err_ = (expr)) return unexpected(*err_); \
  } while (0)
#define DROVIK_RANGE(cond)                                    \
  do {                                                        \
    if (!(cond)) return unexpected(Rfc3339Error::OutOfRange); \
  } while (0)
  DROVIK_SCAN(sc.digits(4, year));
  DROVIK_SCAN(sc.literal("-"));
  DROVIK_SCAN(sc.digits(2, month));
  DROVIK_RANGE(month >= 1 && month <= 12);
  DROVIK_SCAN(sc.literal("-"));
  DROVIK_SCAN(sc.digits(2, day));
  DROVIK_RANGE(day >= 1 && day <= 31);
  DROVIK_SCAN(sc.literal("Tt "));
  DROVIK_SCAN(sc.digits(2, hour));
  DROVIK_RANGE(hour <= 23);
  DROVIK_SCAN(sc.literal(":"));
  DROVIK_SCAN(sc.digits(2, minute));
  DROVIK_RANGE(minute <= 59);
  DROVIK_SCAN(sc.literal(":"));
  DROVIK_SCAN(sc.digits(2, second));
  // A 60 is let through in any minute. The sum below needs no special case for it: 23:59:60 adds
  // up to the first second of the next day.
  DROVIK_RANGE(second <= 60);

  uint32_t nanos = 0;
  if (!sc.at_end() && sc.peek() == '.') {
    sc.advance();
    if (sc.at_end()) return unexpected(Rfc3339Error::TooShort);
    int n = 0;
    while (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') {
      // Digits after the ninth are consumed but not added, so they are cut off rather than rounded
      // and `nanos` stays below 10^9. `n` counts them all the same, so that the scaling below does
      // nothing for them.
      if (n < 9) nanos = nanos * 10 + static_cast<uint32_t>(sc.peek() - '0');
      ++n;
      sc.advance();
    }
    if (n == 0) return unexpected(Rfc3339Error::Invalid);
    // Scales a short fraction up to nanoseconds: ".25" is read as 25 with n = 2 and is multiplied
    // by ten seven times, giving 250'000'000.
    for (int i = n; i < 9; ++i) nanos *= 10;
  }

  int64_t offset_secs = 0;
  if (sc.at_end()) return unexpected(Rfc3339Error::TooShort);
  const char sign = sc.peek();
  if (sign == 'Z' || sign == 'z') {
    sc.advance();
  } else if (sign == '+' || sign == '-') {
    sc.advance();
    unsigned oh, om;
    DROVIK_SCAN(sc.digits(2, oh));
    DROVIK_SCAN(sc.literal(":"));
    DROVIK_SCAN(sc.digits(2, om));
    DROVIK_RANGE(oh <= 23 && om <= 59);
    // The offset is how far local time runs ahead of UTC, hence it is subtracted below: 12:00 at
    // +02:00 stores 7200 and becomes 10:00 UTC.
    offset_secs = (sign == '-' ? -1 : 1) * static_cast<int64_t>(oh * 3600 + om * 60);
  } else {
    return unexpected(Rfc3339Error::Invalid);
  }
  if (!sc.at_end()) return unexpected(Rfc3339Error::TooLong);
#undef DROVIK_SCAN
#undef DROVIK_RANGE

  // The day is held against the month's length only once the whole text has been read, so 30
  // February followed by stray characters reports TooLong rather than Impossible.
  if (day > days_in_month(year, month)) return unexpected(Rfc3339Error::Impossible);
  const int64_t days = days_from_civil(year, month, day);
  const int64_t secs = days * kSecsPerDay + hour * 3600 + minute * 60 + second - offset_secs;
  // The instant in UTC must be writable again with four year digits: an offset (or a leap second) may carry it
  // out of the years 0000 to 9999.
  static const int64_t kFirst = days_from_civil(0, 1, 1) * kSecsPerDay;
  // An exclusive bound, the first second of the year 10000. The last leap second,
  // 9999-12-31T23:59:60Z, lands exactly on it and is refused.
  static const int64_t kEnd = (days_from_civil(9999, 12, 31) + 1) * kSecsPerDay;
  if (secs < kFirst || secs >= kEnd) return unexpected(Rfc3339Error::OutOfRange);
  return UtcTimestamp{secs, nanos};
}

// =============================================================================================
// Base64

namespace {

// The position of a character is its 6-bit value; b64_value() has to remain the exact inverse.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Packs three bytes into 24 bits and cuts them into four 6-bit symbols. With size 0 the pointer is
// never read and the result is empty.
std::string base64_encode(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  if (const size_t rest = size - i; rest > 0) {
    // One or two leftover bytes are filled up with zero bits: "M" (0x4D) gives the symbols 19 and
    // 16 and then padding, "TQ==". base64_decode() insists that these filler bits are zero.
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(bytes.data(), bytes.size());
}

std::string Base64Error::message() const {
  switch (kind) {
    case Base64ErrorKind::InvalidLength:
      return "invalid Base64 length";
    case Base64ErrorKind::InvalidByte:
      return "invalid Base64 character at offset " + std::to_string(offset);
    case Base64ErrorKind::InvalidPadding:
      return "invalid Base64 padding";
    case Base64ErrorKind::InvalidLastSymbol:
      return "invalid Base64 last symbol at offset " + std::to_string(offset) +
             " (non-zero trailing bits)";
  }
  return "invalid Base64";
}

// Checks padding, then the characters, then the length, so a stray space is reported as a bad byte
// even when the length is wrong too. An empty text decodes to an empty string.
Expected<std::string, Base64Error> base64_decode(std::string_view text) {
  const size_t n = text.size();
  size_t pad = 0;
  while (pad < n && text[n - 1 - pad] == '=') ++pad;
  if (pad > 2) return unexpected(Base64Error{Base64ErrorKind::InvalidPadding, n - pad});
  const size_t data_len = n - pad;
  for (size_t i = 0; i < data_len; ++i)
    if (b64_value(text[i]) < 0) return unexpected(Base64Error{Base64ErrorKind::InvalidByte, i});
  // With a length divisible by four and at most two "=", the last group has 2, 3 or 4 data symbols
  // and all earlier ones have 4. The loop relies on this: a group with a single symbol cannot
  // occur.
  if (n % 4 != 0) return unexpected(Base64Error{Base64ErrorKind::InvalidLength, 0});

  std::string out;
  out.reserve(n / 4 * 3);
  for (size_t i = 0; i < n; i += 4) {
    const size_t avail =
        std::min<size_t>(4, data_len > i ? data_len - i : 0);  // data symbols in this quad
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k)
      v = v << 6 | (k < avail ? static_cast<uint32_t>(b64_value(text[i + k])) : 0);
    out.push_back(static_cast<char>(v >> 16));
    if (avail == 2) {
      // Two symbols carry 12 bits, of which 8 are data; any other set bit means a second spelling
      // of the same bytes. "TQ==" passes, while "TR==" leaves 0x1000 and fails at offset 1.
      if ((v & 0xFFFF) != 0)
        return unexpected(Base64Error{Base64ErrorKind::InvalidLastSymbol, i + 1});
      break;
    }
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (avail == 3) {
      if ((v & 0xFF) != 0)
        return unexpected(Base64Error{Base64ErrorKind::InvalidLastSymbol, i + 2});
      break;
    }
    out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

// =============================================================================================
// Durations

WideDuration WideDuration::from_chrono(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns <= 0) return {};
  return {static_cast<uint64_t>(ns / 1'000'000'000), static_cast<uint32_t>(ns % 1'000'000'000)};
}

std::chrono::nanoseconds WideDuration::to_chrono_saturating() const {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Compares against the limit split into seconds and nanoseconds, 9223372036 s and 854775807 ns,
  // before anything is multiplied, so the product in the return below cannot overflow.
  if (secs > kMax / 1'000'000'000 || (secs == kMax / 1'000'000'000 && nanos > kMax % 1'000'000'000))
    return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<int64_t>(secs * 1'000'000'000 + nanos));
}

uint64_t WideDuration::millis_saturating() const {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t extra = nanos / 1'000'000;
  // The bound is rearranged so that the test itself cannot overflow; passing it means that secs *
  // 1000 + extra fits in 64 bits.
  if (secs > (kMax - extra) / 1000) return kMax;
  return secs * 1000 + extra;
}

uint64_t millis_saturating(WideDuration d) {
  return d.millis_saturating();
}
uint64_t millis_saturating(std::chrono::nanoseconds d) {
  return WideDuration::from_chrono(d).millis_saturating();
}

// The limit is applied before the conversion to the signed count; in the other order a huge value
// could turn negative and pass as the smaller one.
std::chrono::milliseconds capped_millis(uint64_t ms) {
  constexpr uint64_t kCentury = 100ull * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, kCentury)));
}

namespace {

// integer part, then the fraction of `frac` over 10^frac_digits without trailing zeros, then unit.
std::string decimal_with_unit(uint64_t integer, uint32_t frac, int frac_digits,
                              std::string_view unit) {
  std::string out = std::to_string(integer);
  if (frac != 0) {
    // Nine places suffice for the nanoseconds of a second, so frac_digits must not exceed 9.
    // Filling from the right keeps leading zeros: 1'000 over nine digits becomes "000001000" and
    // is trimmed to ".000001".
    char buf[9];
    for (int i = frac_digits - 1; i >= 0; --i) {
      buf[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int len = frac_digits;
    while (len > 0 && buf[len - 1] == '0') --len;
    out.push_back('.');
    out.append(buf, static_cast<size_t>(len));
  }
  out += unit;
  return out;
}

}  // namespace

std::string format_duration(WideDuration d) {
  if (d.secs > 0) return decimal_with_unit(d.secs, d.nanos, 9, "s");
  if (d.nanos >= 1'000'000)
    return decimal_with_unit(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  if (d.nanos >= 1'000) return decimal_with_unit(d.nanos / 1'000, d.nanos % 1'000, 3, "\u00b5s");
  return std::to_string(d.nanos) + "ns";
}

std::string format_duration(std::chrono::nanoseconds d) {
  return format_duration(WideDuration::from_chrono(d));
}

std::string_view message(DurationError e) {
  switch (e) {
    case DurationError::Negative:
      return "cannot convert float seconds to Duration: value is negative";
    case DurationError::TooBigOrNan:
      return "cannot convert float seconds to Duration: value is either too big or NaN";
  }
  return "cannot convert float seconds to Duration: value is either too big or NaN";
}

// Works on the bits of the double in integer arithmetic, since multiplying by 10^9 in floating
// point would round once before the final rounding. NaN is tested first because every ordering
// comparison with it is false and it would slip past the next two checks.
Expected<WideDuration, DurationError> duration_from_secs_f64(double x) {
  if (std::isnan(x)) return unexpected(DurationError::TooBigOrNan);
  if (x < 0.0) return unexpected(DurationError::Negative);
  if (x >= 18446744073709551616.0)
    return unexpected(DurationError::TooBigOrNan);  // 2^64, also +inf

  // x = m * 2^e exactly; split into whole seconds and a binary fraction, then round the fraction
  // times 10^9 to the nearest integer, ties to even.
  const auto bits = std::bit_cast<uint64_t>(x);
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  const uint64_t frac_field = bits & ((uint64_t{1} << 52) - 1);
  // Catches -0.0 as well, which is not below zero and whose sign bit is masked out of both fields.
  if (biased == 0 && frac_field == 0) return WideDuration{};
  const uint64_t m = biased == 0 ? frac_field : (frac_field | (uint64_t{1} << 52));
  // The stored exponent is biased by 1023 and `m` is taken as an integer with 52 fraction bits
  // included, hence 1075. Subnormal numbers have no implicit leading bit and share the exponent
  // -1074.
  const int e = biased == 0 ? -1074 : biased - 1075;
  // Here the value is a whole number. As x is below 2^64 and `m` has 53 bits, `e` is at most 11
  // and the shift loses nothing.
  if (e >= 0) return WideDuration{m << e, 0};

  const int shift = -e;
  // Shifting a 64-bit value by 64 or more is undefined, so those cases are handled apart; `m` is
  // below 2^53, so all of it is then fraction. For 1.5 the shift is 52, secs is 1 and frac is
  // 2^51.
  const uint64_t secs = shift < 64 ? m >> shift : 0;
  const uint64_t frac = shift < 64 ? m & ((uint64_t{1} << shift) - 1) : m;
  if (shift >= 128)
    return WideDuration{secs, 0};  // frac * 10^9 < 2^83: far below half a nanosecond
  using u128 = unsigned __int128;
  const u128 scaled = static_cast<u128>(frac) * 1'000'000'000u;
  u128 q = scaled >> shift;
  const u128 rem = scaled & ((u128{1} << shift) - 1);
  const u128 half = u128{1} << (shift - 1);
  // `rem` is what the shift dropped, measured against half a nanosecond. 2^-10 s is 976562.5 ns:
  // an exact tie, and as 976562 is even it stays.
  if (rem > half || (rem == half && (q & 1) != 0)) ++q;
  // Rounding can reach a full second, as with 0.9999999999; it is carried so that `nanos` stays
  // below 10^9.
  if (q >= 1'000'000'000u) return WideDuration{secs + 1, 0};
  return WideDuration{secs, static_cast<uint32_t>(q)};
}

bool is_valid_utf8(std::string_view s) { return utf8::valid(s); }

// Picks the length from the size of the code point and puts six bits into each continuation byte:
// U+00B5 becomes C2 B5. Surrogates are not filtered, so well-formed output depends on the caller.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

double f32_shortest(float f) {
  char buf[32];
  // The float overload gives the shortest digits that identify the 32-bit value. Widening `f` to
  // double before this call would bring the extra digits back.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, p, d);
  return d;
}

namespace {

#include "quote_tables.inc"

// Whether `cp` (U+0080 or above) lies in one of the ascending inclusive runs.
template <class T, std::size_t N>
bool in_runs(const T (&runs)[N][2], std::uint32_t cp) {
  // Finds the first run that does not end before `cp`; only that one can contain it. The binary
  // search depends on the runs being sorted and not overlapping.
  const auto* run = std::partition_point(runs, runs + N, [cp](const T(&r)[2]) { return r[1] < cp; });
  return run != runs + N && (*run)[0] <= cp;
}

}  // namespace

bool quote_escapes(std::uint32_t cp) {
  // ASCII is answered without the tables: only the control characters and DEL are escaped. The
  // quote and the backslash are not named here, as debug_quote() handles them itself.
  if (cp < 0x80) return cp < 0x20 || cp == 0x7f;
  return cp <= 0xFFFF ? in_runs(kQuoteEscapedBmp, cp) : in_runs(kQuoteEscapedAstral, cp);
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  const auto escape = [&out](std::uint32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
    out += buf;
  };
  // Each branch moves `i` on by at least one byte, so the loop ends on malformed input too. ASCII
  // is dealt with first and only other bytes go through the decoder.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f)
            escape(c);
          else
            out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const auto seq = utf8::decode(s, i);
    if (seq.length == 0) {
      out.push_back(s[i]);  // a byte that begins no well-formed sequence stays as it is
      ++i;
      continue;
    }
    if (quote_escapes(seq.code_point))
      escape(seq.code_point);
    else
      out.append(s, i, seq.length);
    i += seq.length;
  }
  out.push_back('"');
  return out;
}

unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks about the calling thread. The call can fail, for instance when the kernel's mask is
  // larger than cpu_set_t, and the machine's count then serves instead.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  // hardware_concurrency() may return 0 when the count is unknown; raising it to 1 lets callers
  // divide by the result or size a pool with it.
  return std::max(std::thread::hardware_concurrency(), 1U);
}

}  // namespace drovik::rt
