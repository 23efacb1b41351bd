/*
 * Checks the runtime helpers for durations, UUIDs, RFC 3339 timestamps, Base64, text and processor
 * counts against fixed tables of inputs and results. Most tests walk a local table and stream the
 * current row into the failure message, so a failing row can be found without a debugger. Helpers
 * that can fail return a result that is asserted before its value or error is read, since a failed
 * ASSERT ends the test there. The UUID and processor tests also touch process state: threads, a
 * forked child and the calling thread's affinity mask, which is put back before its result is
 * judged.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/util.hpp"

using namespace drovik::rt;
using std::chrono::nanoseconds;

// ---------------------------------------------------------------------------------------------
// Durations

TEST(UtilDuration, FormatForms) {
  // The rows fix three rules. The unit is the largest of ns, µs, ms and s that leaves a whole part
  // of at least one, with zero written as "0ns". Trailing zeros of the fraction are dropped.
  // Nothing is rounded: 999'999'999ns stays "999.999999ms" and does not become "1s".
  struct Case {
    uint64_t secs;
    uint32_t nanos;
    const char* expected;
  };
  const Case cases[] = {
      {0, 0, "0ns"},
      {0, 1, "1ns"},
      {0, 999, "999ns"},
      {0, 1'000, "1\u00b5s"},
      {0, 1'500, "1.5\u00b5s"},
      {0, 1'001, "1.001\u00b5s"},
      {0, 999'999, "999.999\u00b5s"},
      {0, 1'000'000, "1ms"},
      {0, 1'000'001, "1.000001ms"},
      {0, 250'000'000, "250ms"},
      {0, 999'999'999, "999.999999ms"},
      {1, 0, "1s"},
      {1, 500'000'000, "1.5s"},
      {30, 0, "30s"},
      {2, 1'000, "2.000001s"},
      {1, 1, "1.000000001s"},
      {3600, 100, "3600.0000001s"},
      {std::numeric_limits<uint64_t>::max(), 999'999'999, "18446744073709551615.999999999s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_duration(WideDuration{c.secs, c.nanos}), c.expected) << c.expected;

  EXPECT_EQ(format_duration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(format_duration(std::chrono::microseconds(250)), "250\u00b5s");
  // A chrono duration is signed while WideDuration holds unsigned seconds, so a negative value has
  // to clamp to zero and not wrap to a huge one.
  EXPECT_EQ(format_duration(nanoseconds(-5)), "0ns");
}

TEST(UtilDuration, MillisSaturate) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Part milliseconds are cut off, not rounded: 999'999ns gives 0, and 1'999'999ns further down
  // gives 1.
  EXPECT_EQ(millis_saturating(WideDuration{1, 500'000'000}), 1500u);
  EXPECT_EQ(millis_saturating(WideDuration{0, 999'999}), 0u);
  // kMax / 1000 is 18446744073709551 seconds. With 999ms the total would be 18446744073709551999,
  // past the largest uint64_t, which ends in 551615, so the result clamps.
  EXPECT_EQ(millis_saturating(WideDuration{kMax / 1000, 999'999'999}),
            kMax);  // 18446744073709551.999s
  // The same seconds with 614ms end in 551614, one below the maximum. This still fits and must
  // come out exact, so a check on the seconds alone would clamp too early.
  EXPECT_EQ(millis_saturating(WideDuration{kMax / 1000, 614'000'000}), kMax - 1);
  EXPECT_EQ(millis_saturating(WideDuration{kMax, 0}), kMax);
  EXPECT_EQ(millis_saturating(nanoseconds(1'999'999)), 1u);
  EXPECT_EQ(millis_saturating(nanoseconds(-1'000'000)), 0u);
  // nanoseconds counts in a signed 64-bit integer and reaches only about 292 years, so this many
  // seconds clamps to its maximum.
  EXPECT_EQ(WideDuration({kMax, 0}).to_chrono_saturating(), nanoseconds::max());
  EXPECT_EQ(WideDuration::from_chrono(nanoseconds(3'000'000'007)), (WideDuration{3, 7}));
}

TEST(UtilDuration, FromFloatSeconds) {
  struct Ok {
    double in;
    uint64_t secs;
    uint32_t nanos;
  };
  // The rows with 1024 are real ties, because a binary fraction is exact in a double: 976562.5
  // goes down to the even 976562, and 2929687.5 goes up to the even 2929688. A decimal such as
  // 2.0000000005 only looks like a tie, as the nearest double lies slightly above it.
  const Ok ok[] = {
      {0.0, 0, 0},
      {-0.0, 0, 0},
      {1.5, 1, 500'000'000},
      {300.0, 300, 0},
      {1e-9, 0, 1},
      {0.999e-9, 0, 1},  // rounds to the nearest nanosecond
      {0.4e-9, 0, 0},
      {0.1, 0, 100'000'000},       // 0.1000000000000000055... s
      {2.0000000005, 2, 1},        // 2.00000000050000004... s, just above the tie
      {1.0 / 1024, 0, 976'562},    // exactly 976562.5ns: ties go to even
      {3.0 / 1024, 0, 2'929'688},  // exactly 2929687.5ns
      {0.9999999999, 1, 0},        // rounds up into the next second
      {5e-324, 0, 0},              // smallest subnormal
      {18446744073709549568.0, 18446744073709549568ull, 0},  // largest double below 2^64
  };
  for (const auto& c : ok) {
    auto r = duration_from_secs_f64(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, (WideDuration{c.secs, c.nanos})) << c.in;
  }

  const std::string neg = "cannot convert float seconds to Duration: value is negative";
  const std::string big =
      "cannot convert float seconds to Duration: value is either too big or NaN";
  // The sign is judged before rounding: -1e-300 would round to zero nanoseconds but is refused,
  // while -0.0 above is accepted as zero. Infinity goes by its sign too, and NaN shares the text
  // for values that are too big. 2^64 is the first double whose whole seconds no longer fit in
  // uint64_t.
  const std::pair<double, std::string> bad[] = {
      {-1.0, neg},
      {-1e-300, neg},
      {-std::numeric_limits<double>::infinity(), neg},
      {std::nan(""), big},
      {std::numeric_limits<double>::infinity(), big},
      {18446744073709551616.0, big},  // 2^64
      {1e300, big},
  };
  for (const auto& [in, text] : bad) {
    auto r = duration_from_secs_f64(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(message(r.error()), text) << in;
  }
}

// ---------------------------------------------------------------------------------------------
// UUIDs

namespace {
// Index 14 is the version digit. Index 19 is the variant digit, whose top two bits are 10 in
// binary, which leaves 8, 9, a or b. The length is asserted first so that both indexes are in
// range; a failed ASSERT returns from this helper only, and the calling test goes on.
void expect_v4_form(const std::string& s) {
  ASSERT_EQ(s.size(), 36u) << s;
  EXPECT_TRUE(is_canonical_uuid(s)) << s;
  EXPECT_EQ(s[14], '4') << s;
  EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
}
}  // namespace

TEST(UtilUuid, V4FormAndUniqueness) {
  // Kept for the whole test, so the 2000 ids drawn here are also compared with the 4 times 500
  // drawn by the threads, 4000 in all.
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string s = uuid_v4();
    expect_v4_form(s);
    EXPECT_TRUE(seen.insert(s).second) << "duplicate " << s;
  }

  // Threads draw from their own generators; they must not repeat each other.
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  // Each thread appends to a vector of its own, so no lock is needed. The outer vector already has
  // its four elements and is not resized, which keeps the captured references valid.
  for (auto& out : per_thread)
    threads.emplace_back([&out] {
      for (int i = 0; i < 500; ++i) out.push_back(uuid_v4());
    });
  // The vectors may be read only after the joins, which also order the threads' writes before the
  // reads below.
  for (auto& t : threads) t.join();
  for (const auto& v : per_thread)
    for (const auto& s : v) EXPECT_TRUE(seen.insert(s).second) << "duplicate across threads " << s;
}

// A fork copies the parent's memory, generator state included. Parent and child then each draw one
// id, and two copies continuing from the same state would yield the same text. The child sends its
// id through a pipe for the comparison.
TEST(UtilUuid, ForkedChildDoesNotRepeatParent) {
  (void)uuid_v4();  // make sure this thread's generator is seeded before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string s = uuid_v4();
    (void)!write(fds[1], s.data(), s.size());
    // _exit skips the exit handlers and the flushing of stdio buffers inherited from the parent,
    // and keeps the child from running the remaining tests.
    _exit(0);
  }
  // While the parent holds the write end open, read would block forever if the child died before
  // writing. With it closed, read returns 0 and the length check fails instead.
  close(fds[1]);
  const std::string mine = uuid_v4();
  char buf[64] = {};
  // The buffer is larger than an id so that a longer message would show up in n. A single read is
  // enough, because a write this small arrives in the pipe as one piece.
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = 0;
  // Reaps the child before the assertions, which could leave the test early and keep it as a
  // zombie.
  waitpid(pid, &status, 0);
  ASSERT_EQ(n, 36);
  EXPECT_NE(std::string(buf, 36), mine);
}

TEST(UtilUuid, ParsesStandardForms) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // All of these name the same 16 bytes. Case, hyphens, braces and the URN prefix are lost in
  // parsing, so to_string gives the lower-case hyphenated form for each.
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* f : forms) {
    auto u = parse_uuid(f);
    ASSERT_TRUE(u) << f << ": " << u.error().message();
    EXPECT_EQ(u->to_string(), canonical) << f;
    EXPECT_TRUE(is_uuid(f));
  }
  // is_canonical_uuid is narrower than is_uuid: these digits in upper case parse above, yet they
  // are not in canonical form.
  EXPECT_FALSE(is_canonical_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8"));
  EXPECT_TRUE(parse_uuid("00000000-0000-0000-0000-000000000000")->is_nil());
  const std::string fresh = uuid_v4();
  EXPECT_EQ(parse_uuid(fresh)->to_string(), fresh);
}

TEST(UtilUuid, RejectsWithDescription) {
  struct Case {
    const char* in;
    UuidErrorKind kind;
    const char* message;
  };
  // The rows fix which fault is reported when several apply. A bad character wins over a wrong
  // length, as "zzz" shows, and its position counts from 1. Without hyphens the length is
  // reported; with them the number of groups comes first, then the first group of wrong size: in
  // "67e5504-410b1-..." the second group is wrong too, but group 1 is named. Braces are accepted
  // only around the hyphenated form, so the braced 32 digits count as one group.
  const Case cases[] = {
      {"", UuidErrorKind::InvalidLength,
       "invalid length: expected 32 hexadecimal digits or 36 characters, found 0"},
      {"abc", UuidErrorKind::InvalidLength,
       "invalid length: expected 32 hexadecimal digits or 36 characters, found 3"},
      {"zzz", UuidErrorKind::InvalidCharacter,
       "invalid character: expected a hexadecimal digit or `-`, found `z` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", UuidErrorKind::InvalidCharacter,
       "invalid character: expected a hexadecimal digit or `-`, found `g` at 36"},
      {"\u00e967e55044-10b1-426f-9247-bb680e5fe0c", UuidErrorKind::InvalidCharacter,
       "invalid character: expected a hexadecimal digit or `-`, found `\u00e9` at 1"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", UuidErrorKind::InvalidGroupCount,
       "invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", UuidErrorKind::InvalidGroupLength,
       "invalid group length in group 1: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", UuidErrorKind::InvalidGroupLength,
       "invalid group length in group 5: expected 12, found 11"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", UuidErrorKind::InvalidGroupCount,
       "invalid group count: expected 5, found 1"},
      // 36 characters with a hyphen missing or one too many: not the hyphenated form, still described exactly.
      {"67e55044a10b1-426f-9247-bb680e5fe0c8", UuidErrorKind::InvalidGroupCount,
       "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c-", UuidErrorKind::InvalidGroupCount,
       "invalid group count: expected 5, found 6"},
  };
  for (const auto& c : cases) {
    auto u = parse_uuid(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().kind, c.kind) << c.in;
    EXPECT_EQ(u.error().message(), c.message) << c.in;
    EXPECT_FALSE(is_uuid(c.in));
  }
}

// ---------------------------------------------------------------------------------------------
// RFC 3339

TEST(UtilRfc3339, FormatForms) {
  // 2025-03-01T12:00:05Z
  constexpr int64_t kBase = 1740830405;
  // nanos counts forward from secs, also before 1970: {-1, 999'999'999} is one nanosecond before
  // the epoch, not almost two seconds.
  struct Case {
    int64_t secs;
    uint32_t nanos;
    SecondsFormat fmt;
    bool z;
    const char* expected;
  };
  // Auto writes 0, 3, 6 or 9 decimals, the fewest that lose nothing: 250'000ns needs six and gives
  // ".000250". The fixed formats cut and do not round, so 123'456'789ns in Millis gives ".123" and
  // in Secs no fraction. A year above 9999 gets a plus sign.
  const Case cases[] = {
      {kBase, 0, SecondsFormat::Auto, true, "2025-03-01T12:00:05Z"},
      {kBase, 250'000'000, SecondsFormat::Auto, true, "2025-03-01T12:00:05.250Z"},
      {kBase, 250'000, SecondsFormat::Auto, true, "2025-03-01T12:00:05.000250Z"},
      {kBase, 250, SecondsFormat::Auto, true, "2025-03-01T12:00:05.000000250Z"},
      {kBase, 250'000'000, SecondsFormat::Auto, false, "2025-03-01T12:00:05.250+00:00"},
      {kBase, 0, SecondsFormat::Micros, true, "2025-03-01T12:00:05.000000Z"},
      {kBase, 123'456'789, SecondsFormat::Micros, true, "2025-03-01T12:00:05.123456Z"},
      {kBase, 123'456'789, SecondsFormat::Millis, true, "2025-03-01T12:00:05.123Z"},
      {kBase, 123'456'789, SecondsFormat::Nanos, true, "2025-03-01T12:00:05.123456789Z"},
      {kBase, 123'456'789, SecondsFormat::Secs, false, "2025-03-01T12:00:05+00:00"},
      {0, 0, SecondsFormat::Auto, true, "1970-01-01T00:00:00Z"},
      {-1, 999'999'999, SecondsFormat::Auto, true, "1969-12-31T23:59:59.999999999Z"},
      {951782400, 0, SecondsFormat::Auto, true, "2000-02-29T00:00:00Z"},
      {-62135596800, 0, SecondsFormat::Auto, true, "0001-01-01T00:00:00Z"},
      {253402300799, 0, SecondsFormat::Auto, true, "9999-12-31T23:59:59Z"},
      {253402300800, 0, SecondsFormat::Auto, true, "+10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_rfc3339(UtcTimestamp{c.secs, c.nanos}, c.fmt, c.z), c.expected) << c.expected;

  const auto sys = UtcTimestamp::SysNanos(nanoseconds(int64_t{kBase} * 1'000'000'000 + 5));
  EXPECT_EQ(format_rfc3339(sys), "2025-03-01T12:00:05.000000005Z");
  EXPECT_EQ(UtcTimestamp::from_sys(sys).to_sys(), sys);
  // The current time cannot be predicted, so only the width is compared: 27 characters, that is
  // six decimals and a "Z".
  EXPECT_EQ(rfc3339_now().size(), std::string("2025-03-01T12:00:05.000000Z").size());
}

TEST(UtilRfc3339, ParseRoundTripAndOffsets) {
  // Formatted text reads back as the same instant.
  for (const UtcTimestamp t : {UtcTimestamp{1740830405, 0}, UtcTimestamp{1740830405, 250'000'000},
                               UtcTimestamp{-1, 999'999'999}, UtcTimestamp{-62135596800, 1},
                               UtcTimestamp{253402300799, 999'999'999}, UtcTimestamp::now()}) {
    // With z false the text ends in "+00:00", which has to read back as the same instant.
    for (bool z : {true, false}) {
      const std::string text = format_rfc3339(t, SecondsFormat::Auto, z);
      auto back = parse_rfc3339(text);
      ASSERT_TRUE(back) << text << ": " << message(back.error());
      EXPECT_EQ(*back, t) << text;
    }
  }

  // The offset is subtracted to reach UTC, which may change the date: 23:00 at -05:00 is 04:00 on
  // the next day. Decimals after the ninth are dropped. Second 60 is accepted and runs over into
  // the next minute, here into the new year.
  const std::pair<const char*, const char*> cases[] = {
      {"2025-03-01T12:00:05.250+01:00", "2025-03-01T11:00:05.250Z"},
      {"2025-03-01T00:30:00-02:30", "2025-03-01T03:00:00Z"},
      {"2025-03-01T23:00:00-05:00", "2025-03-02T04:00:00Z"},
      {"2025-03-01t12:00:05z", "2025-03-01T12:00:05Z"},
      {"2025-03-01 12:00:05Z", "2025-03-01T12:00:05Z"},
      {"2025-03-01T12:00:05.1234567891234Z", "2025-03-01T12:00:05.123456789Z"},
      {"2025-03-01T12:00:05.5Z", "2025-03-01T12:00:05.500Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00-23:59", "0000-01-01T23:59:00Z"},
  };
  for (const auto& [in, out] : cases) {
    auto t = parse_rfc3339(in);
    ASSERT_TRUE(t) << in << ": " << message(t.error());
    EXPECT_EQ(format_rfc3339(*t), out) << in;
  }
}

TEST(UtilRfc3339, ParseErrors) {
  // Text that stops early is TooShort, and anything left after a full timestamp is TooLong.
  // OutOfRange is for a field no date can have, such as month 13 or second 61. Impossible is for
  // fields that are fine alone but not together, such as 29 February in 2025.
  const std::pair<const char*, Rfc3339Error> cases[] = {
      {"", Rfc3339Error::TooShort},
      {"2025-03-01", Rfc3339Error::TooShort},
      {"2025-03-01T12:00", Rfc3339Error::TooShort},
      {"2025-03-01T12:00:05", Rfc3339Error::TooShort},
      {"2025-03-01T12:00:05.", Rfc3339Error::TooShort},
      {"2025-03-01T12:00:05+01", Rfc3339Error::TooShort},
      {"2025/03/01T12:00:05Z", Rfc3339Error::Invalid},
      {"2025-03-01X12:00:05Z", Rfc3339Error::Invalid},
      {"2025-03-01T12:00:05.Z", Rfc3339Error::Invalid},
      {"2025-03-01T12:00:05 UTC", Rfc3339Error::Invalid},
      {"25-03-01T12:00:05Z", Rfc3339Error::Invalid},
      {"2025-03-01T12:00:05Zjunk", Rfc3339Error::TooLong},
      {"2025-03-01T12:00:05+01:00 ", Rfc3339Error::TooLong},
      {"2025-13-01T12:00:05Z", Rfc3339Error::OutOfRange},
      {"2025-00-01T12:00:05Z", Rfc3339Error::OutOfRange},
      {"2025-03-32T12:00:05Z", Rfc3339Error::OutOfRange},
      {"2025-03-01T24:00:00Z", Rfc3339Error::OutOfRange},
      {"2025-03-01T12:60:00Z", Rfc3339Error::OutOfRange},
      {"2025-03-01T12:00:61Z", Rfc3339Error::OutOfRange},
      {"2025-03-01T12:00:05+24:00", Rfc3339Error::OutOfRange},
      // in range as written, but not in UTC, whose form has four year digits
      {"9999-12-31T23:59:59-00:01", Rfc3339Error::OutOfRange},
      {"9999-12-31T23:59:60Z", Rfc3339Error::OutOfRange},
      {"0000-01-01T00:00:00+00:01", Rfc3339Error::OutOfRange},
      {"2025-02-29T12:00:05Z", Rfc3339Error::Impossible},
      {"2025-04-31T12:00:05Z", Rfc3339Error::Impossible},
  };
  for (const auto& [in, err] : cases) {
    auto t = parse_rfc3339(in);
    ASSERT_FALSE(t) << in;
    EXPECT_EQ(t.error(), err) << in << " gave " << message(t.error());
  }
  EXPECT_EQ(message(Rfc3339Error::OutOfRange), "input is out of range");
  EXPECT_EQ(message(Rfc3339Error::Impossible), "no possible date and time matching input");
  EXPECT_EQ(message(Rfc3339Error::NotEnough), "input is not enough for unique date and time");
  EXPECT_EQ(message(Rfc3339Error::Invalid), "input contains invalid characters");
  EXPECT_EQ(message(Rfc3339Error::TooShort), "premature end of input");
  EXPECT_EQ(message(Rfc3339Error::TooLong), "trailing input");
}

// ---------------------------------------------------------------------------------------------
// Base64

TEST(UtilBase64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, enc] : vectors) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), enc);
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec) << enc << ": " << dec.error().message();
    EXPECT_EQ(*dec, plain);
  }

  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths step by 37 and a tail of len % 7 high bytes is added. For len 148 the tail is one
  // byte, 0xFF, which makes 149 bytes and an encoding that ends in one "=". For len 0 the tail is
  // empty, as substr accepts a start equal to the size.
  for (size_t len = 0; len <= all.size(); len += 37) {
    const std::string part = all.substr(0, len) + all.substr(256 - len % 7);
    auto dec = base64_decode(base64_encode(part));
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, part);
  }
  // The bits 11111011 11111111 split into 62, 63 and 60, so this input reaches the two symbols
  // that differ in the URL-safe alphabet.
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
}

TEST(UtilBase64, StrictDecodeErrors) {
  struct Case {
    const char* in;
    Base64ErrorKind kind;
    size_t offset;
  };
  // A bad byte is reported before a bad length: "Zm9v YmFy" has nine characters, but the space at
  // 4 is named. Padding followed by more data is a bad byte as well. InvalidLastSymbol means that
  // bits which carry no data are set: "h" is 33, or 100001, and after "Z" only its top two bits
  // count, so the other four have to be zero, as in "Zg==".
  const Case cases[] = {
      {"Zg", Base64ErrorKind::InvalidLength, 0},
      {"Zg=", Base64ErrorKind::InvalidLength, 0},
      {"Zm9vY", Base64ErrorKind::InvalidLength, 0},
      {"Z===", Base64ErrorKind::InvalidPadding, 1},
      {"====", Base64ErrorKind::InvalidPadding, 0},
      {"Zm9v!A==", Base64ErrorKind::InvalidByte, 4},
      {"Zm9v YmFy", Base64ErrorKind::InvalidByte, 4},
      {"Zg==Zg==", Base64ErrorKind::InvalidByte, 2},
      {"=Zm9", Base64ErrorKind::InvalidByte, 0},
      {"Zm9v-_==", Base64ErrorKind::InvalidByte, 4},  // URL-safe alphabet is not accepted
      {"Zh==", Base64ErrorKind::InvalidLastSymbol, 1},
      {"Zm9=", Base64ErrorKind::InvalidLastSymbol, 2},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().kind, c.kind) << c.in << ": " << r.error().message();
    // The offsets of the InvalidLength and InvalidPadding rows are not compared, so only the kind
    // is fixed for them.
    if (c.kind == Base64ErrorKind::InvalidByte || c.kind == Base64ErrorKind::InvalidLastSymbol) {
      EXPECT_EQ(r.error().offset, c.offset) << c.in;
    }
    EXPECT_FALSE(r.error().message().empty());
  }
}

TEST(UtilText, DebugQuote) {
  // The row with a zero byte passes its length, because a std::string made from the bare literal
  // would end at that byte. Controls without a short escape are written in hexadecimal with no
  // leading zeros.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain é ✓", R"("plain é ✓")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("x\0y", 3), R"("x\0y")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.out;
}

// Beyond ASCII a character is escaped when it is not printable (controls, format characters, separators of lines
// and paragraphs, private use, unassigned) or extends the grapheme before it, wherever it stands; printable
// characters, spaces and marks that do not extend stay as they are, and bytes of no well-formed sequence pass.
TEST(UtilText, DebugQuoteEscapesWhatIsNotPrintableOrExtendsAGrapheme) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\u0085b\u009b", R"("a\u{85}b\u{9b}")"},                      // C1 controls
      {"\u00ad\u200b\u200e\u200d\ufeff", R"("\u{ad}\u{200b}\u{200e}\u{200d}\u{feff}")"},  // format
      {"x\u2028y\u2029", R"("x\u{2028}y\u{2029}")"},                    // line and paragraph separators
      {"e\u0301", R"("e\u{301}")"},                                     // combining mark after its base
      {"\u0301x", R"("\u{301}x")"},                                     // ... and at the start
      {"O\u20dd\u2764\ufe0f", "\"O\\u{20dd}\u2764\\u{fe0f}\""},          // enclosing mark, variation selector
      {"\u09be\u200c\uff9e", R"("\u{9be}\u{200c}\u{ff9e}")"},           // Other_Grapheme_Extend (Mc, Cf, Lm)
      {"\U000E0041\U000E0100", R"("\u{e0041}\u{e0100}")"},              // tag, supplementary variation selector
      {"\ue000\U000F0000\U0010FFFD", R"("\u{e000}\u{f0000}\u{10fffd}")"},  // private use
      {"\u0378\uffff\U0002FFFF\U000E0080\U0010FFFF", R"("\u{378}\u{ffff}\u{2ffff}\u{e0080}\u{10ffff}")"},  // Cn
      {"\u00a0\u3000\u2003 ", "\"\\u{a0}\\u{3000}\\u{2003} \""},        // space separators but the space
      {"\u00e9\u4e2d\U0001F600\U0001F3FB\u0903'", "\"\u00e9\u4e2d\U0001F600\U0001F3FB\u0903'\""},  // printable
      {"\u00a1\uFFFD\U0002A6DF", "\"\u00a1\uFFFD\U0002A6DF\""},          // around the runs' edges
      {"\xff|\xc3|\xed\xa0\x80|\xc0\xaf|\xf4\x90\x80\x80", "\"\xff|\xc3|\xed\xa0\x80|\xc0\xaf|\xf4\x90\x80\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.out;
}

TEST(UtilText, AppendUtf8AtEachWidthBoundary) {
  struct Case {
    std::uint32_t cp;
    std::string bytes;
  };
  // The pairs sit on both sides of each change in length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
  // and 0x10000, then the last code point. For example 0x800 splits into the bits 0000, 100000 and
  // 000000, giving E0 A0 80.
  const Case cases[] = {
      {0x00, std::string(1, '\0')}, {0x7F, "\x7F"},         {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},          {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that the bytes are appended and the earlier content
    // is kept.
    std::string out = "a";
    append_utf8(out, c.cp);
    EXPECT_EQ(out, "a" + c.bytes) << c.cp;
  }
}

TEST(UtilText, F32ShortestKeepsTheFloatsDecimal) {
  // A plain cast to double would give 0.699999988..., the exact value of the float. The result has
  // to be the double nearest to the short decimal that identifies the float.
  EXPECT_EQ(f32_shortest(0.7f), 0.7);
  EXPECT_EQ(f32_shortest(0.1f), 0.1);
  EXPECT_EQ(f32_shortest(-1.5f), -1.5);
  EXPECT_EQ(f32_shortest(3.4028235e38f), 3.4028235e38);
  EXPECT_EQ(static_cast<float>(f32_shortest(1e-45f)), 1e-45f);  // the smallest subnormal reads back
}

// ---------------------------------------------------------------------------------------------
// Processors

TEST(UtilProcessors, CountsWhatTheAffinityMaskAllowsNotTheMachine) {
  // The expected count comes from the thread's own mask, so the test also holds where the process
  // is already confined to some of the processors.
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(available_processors(), static_cast<unsigned>(CPU_COUNT(&all)));
  // Narrowed to one processor (this thread's mask, which the call reads), as taskset or a cpuset would do.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // The count is stored and the old mask restored before the comparison, so a wrong count does not
  // leave later tests confined to one processor.
  const unsigned narrowed = available_processors();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(narrowed, 1u);
}
