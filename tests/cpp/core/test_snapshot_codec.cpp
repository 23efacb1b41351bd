// The JSON and MessagePack forms of workflow snapshots, and the MessagePack packer/reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json_out.hpp"
#include "core/msgpack.hpp"
#include "core/snapshot_codec.hpp"
#include "runtime/json_value_cases.hpp"
#include "runtime/utf8.hpp"
#include "runtime/util.hpp"

namespace drovik::core {
namespace {

using namespace std::chrono;
namespace mp = msgpack;

// Writes lowercase two-digit bytes with one space between them and none at the ends, so {0xcc,
// 0x80} becomes "cc 80" and an empty vector "". The expected strings of the byte tests are
// compared with this spelling character by character, so a change of case or spacing here breaks
// them.
std::string hex(const std::vector<std::uint8_t>& b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    // The high half of the byte goes first. Elements are unsigned, so the shift gives 0 to 15 and
    // stays inside the digit table.
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// Reads hex digits in pairs and skips spaces between pairs, so "de 00" gives the two bytes 0xde
// and 0x00. The digits of one byte must stand together: a lone digit before a space or the end is
// parsed as a value of its own, and text that is no hex makes std::stoi throw, which fails the
// test that passed it.
std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The conversion from char to an unsigned byte keeps the bit pattern, so "\xff" arrives as 255
// even where char is signed.
std::vector<std::uint8_t> str_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The parse result is dereferenced unchecked, which holds because the literal is a well-formed
// UUID. Its sixteen bytes count up as 00 11 22 to ff, so they are easy to find in the expected
// encodings.
Uuid test_uuid() { return *rt::parse_uuid("00112233-4455-6677-8899-aabbccddeeff"); }

// Midnight UTC of 1 January 2025 plus an offset. The sum is in nanoseconds, so
// test_time(nanoseconds(123456789)) keeps the whole fraction .123456789.
UtcTime test_time(nanoseconds extra = nanoseconds(0)) {
  return UtcTime(sys_days(year(2025) / 1 / 1).time_since_epoch() + extra);
}

// The smallest snapshot that both codecs accept: the maps and lists stay empty and the version
// keeps its default, which the encoding tests below expect to be written as 1. Many expected
// strings are built on these exact values.
WorkflowSnapshot minimal() {
  WorkflowSnapshot s;
  s.workflow_name = "wf";
  s.run_id = test_uuid();
  s.timestamp = test_time();
  return s;
}

// A snapshot with a value of each state kind, text that needs escaping, a control byte, a
// non-ASCII letter, a nanosecond fraction, and pending events with and without a source step. It
// has to give the same value on each call, because the round-trip tests compare a decoded snapshot
// with a second call.
WorkflowSnapshot rich() {
  WorkflowSnapshot s = minimal();
  s.workflow_name = "name \"quoted\" \\ \n\x01 é";
  s.timestamp = test_time(nanoseconds(123456789));
  // In this initializer, pairs that start with a string make an object, while the list of mixed
  // scalars stays an array. The keys are given as b before a, against their sorted order.
  s.context_state["j"] = StateValue::json(Json{{"b", {1, -2, 2.5, nullptr, true}}, {"a", "x"}});
  s.context_state["b"] = StateValue::bytes({0, 1, 255});
  s.context_state["n"] = StateValue::native({});
  // The largest unsigned 64-bit integer does not fit a signed one, so a codec that went through
  // int64 or double would change it. The next line does the same at the lower end of the signed
  // range.
  s.context_state["big"] = StateValue::json(Json(std::numeric_limits<std::uint64_t>::max()));
  s.context_state["neg"] = StateValue::json(Json(std::numeric_limits<std::int64_t>::min()));
  s.collected_events["ev"] = {Json{{"k", 1}}, Json("s")};
  s.collected_events["empty"] = {};
  s.pending_events.push_back({"drovik::StartEvent", Json{{"x", 1}}, std::nullopt});
  s.pending_events.push_back({"Other", Json::array(), std::string("step_a")});
  s.metadata["run_id"] = s.run_id.to_string();
  // A whole number held as a float: if a codec wrote it as the integer 2, the type would be lost
  // on reading, which RoundTrip checks for this member.
  s.metadata["nested"] = Json{{"z", {{"y", 2.0}}}};
  return s;
}

// Compares field by field so that a failure names the field, and uses EXPECT so that several
// differences show in one run. A field added to the snapshot needs a line here, otherwise the
// round-trip tests do not notice when it gets lost.
void expect_equal(const WorkflowSnapshot& a, const WorkflowSnapshot& b) {
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.workflow_name, b.workflow_name);
  EXPECT_EQ(a.run_id, b.run_id);
  EXPECT_EQ(a.timestamp, b.timestamp);
  EXPECT_EQ(a.context_state, b.context_state);
  EXPECT_EQ(a.collected_events, b.collected_events);
  EXPECT_EQ(a.pending_events, b.pending_events);
  EXPECT_EQ(a.metadata, b.metadata);
}

// Turns a reading into one string, "<ok>" or the full error text, so that a test can check
// acceptance and refusal with the same comparison.
std::string json_error(std::string_view text) {
  auto r = snapshot_from_json(text);
  if (r) return "<ok>";
  return r.error().display();
}

// The counterpart of json_error for the binary reader, with the same "<ok>" for an accepted input.
std::string msgpack_error(const std::vector<std::uint8_t>& b) {
  auto r = snapshot_from_msgpack(b);
  if (r) return "<ok>";
  return r.error().display();
}

// ---------------------------------------------------------------------------------------------
// Packer and reader

TEST(Msgpack, WriterTakesTheSmallestFamily) {
  // One value and the exact bytes the writer must give for it, in the spelling of hex().
  struct Case {
    Json value;
    std::string bytes;
  };
  // The rows sit on both sides of each size limit. 127 fits in the marker byte, 128 needs cc and
  // one byte, 256 needs cd and two bytes in big-endian order. On the negative side -32 is still
  // the single byte e0, while -33 takes d0, and -129 is 0xff7f in two's complement and so "d1 ff
  // 7f". A NaN is written as nil, the same byte as null.
  const std::vector<Case> cases = {
      {Json(0u), "00"},
      {Json(127u), "7f"},
      {Json(128u), "cc 80"},
      {Json(255u), "cc ff"},
      {Json(256u), "cd 01 00"},
      {Json(65535u), "cd ff ff"},
      {Json(65536u), "ce 00 01 00 00"},
      {Json(4294967296ull), "cf 00 00 00 01 00 00 00 00"},
      {Json(std::int64_t{5}), "05"},  // a non-negative signed value takes the unsigned families
      {Json(-1), "ff"},
      {Json(-32), "e0"},
      {Json(-33), "d0 df"},
      {Json(-128), "d0 80"},
      {Json(-129), "d1 ff 7f"},
      {Json(-32768), "d1 80 00"},
      {Json(-32769), "d2 ff ff 7f ff"},
      {Json(std::int64_t{-2147483648LL}), "d2 80 00 00 00"},
      {Json(std::int64_t{-2147483649LL}), "d3 ff ff ff ff 7f ff ff ff"},
      {Json(2.0), "cb 40 00 00 00 00 00 00 00"},
      {Json(0.5), "cb 3f e0 00 00 00 00 00 00"},
      {Json(std::nan("")), "c0"},
      {Json(nullptr), "c0"},
      {Json(false), "c2"},
      {Json(true), "c3"},
      {Json(""), "a0"},
      {Json("a"), "a1 61"},
      {Json::array(), "90"},
      {Json{1, 2}, "92 01 02"},
      {Json::object(), "80"},
      {Json{{"b", 1}, {"a", 2}}, "82 a1 61 02 a1 62 01"},  // keys ascending
  };
  for (const auto& c : cases) {
    mp::Writer w;
    w.json(c.value);
    EXPECT_EQ(hex(w.take()), c.bytes) << c.value.dump();
  }
}

TEST(Msgpack, LengthHeadersAtTheirLimits) {
  // For a length n, the header bytes of a string, a binary, an array and a map of that length.
  struct Case {
    std::size_t n;
    std::string str_head, bin_head, array_head, map_head;
  };
  // The four families change header at different lengths. A string keeps its length in the marker
  // up to 31 and an array or map up to 15, while a binary has no such short form and starts at c4.
  // Arrays and maps have no one-byte length, so 16 entries already take "dc 00 10", where a string
  // of 32 takes "d9 20".
  const std::vector<Case> cases = {
      {0, "a0", "c4 00", "90", "80"},
      {15, "af", "c4 0f", "9f", "8f"},
      {16, "b0", "c4 10", "dc 00 10", "de 00 10"},
      {31, "bf", "c4 1f", "dc 00 1f", "de 00 1f"},
      {32, "d9 20", "c4 20", "dc 00 20", "de 00 20"},
      {255, "d9 ff", "c4 ff", "dc 00 ff", "de 00 ff"},
      {256, "da 01 00", "c5 01 00", "dc 01 00", "de 01 00"},
      {65535, "da ff ff", "c5 ff ff", "dc ff ff", "de ff ff"},
      {65536, "db 00 01 00 00", "c6 00 01 00 00", "dd 00 01 00 00", "df 00 01 00 00"},
  };
  for (const auto& c : cases) {
    // Writes a value and cuts the payload from the end, which leaves the header. A string of 32
    // gives 34 bytes, and without the last 32 it is "d9 20". The payload count must not exceed the
    // bytes written, since the unsigned subtraction would wrap round.
    auto head = [&](auto&& write, std::size_t payload) {
      mp::Writer w;
      write(w);
      auto b = w.take();
      b.resize(b.size() - payload);
      return hex(b);
    };
    std::string s(c.n, 'x');
    std::vector<std::uint8_t> b(c.n, 7);
    EXPECT_EQ(head([&](mp::Writer& w) { w.str(s); }, c.n), c.str_head) << c.n;
    EXPECT_EQ(head([&](mp::Writer& w) { w.bin(b); }, c.n), c.bin_head) << c.n;
    // Only the header is written here and no elements follow it, so there is no payload to cut.
    EXPECT_EQ(head([&](mp::Writer& w) { w.array_header(c.n); }, 0), c.array_head) << c.n;
    EXPECT_EQ(head([&](mp::Writer& w) { w.map_header(c.n); }, 0), c.map_head) << c.n;
  }
}

TEST(Msgpack, Utf8Check) {
  // The bytes to check and the message expected for them.
  struct Case {
    std::string bytes;
    std::string error;  // empty = valid
  };
  // The length in a message counts the bytes that were a good beginning of a sequence. e2 82
  // followed by x breaks after two, f0 9f 98 followed by x after three, and e0 80 after one,
  // because 80 may not follow e0. If the input ends in the middle of a sequence that was good so
  // far, the message says incomplete and gives only the index.
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", ""},
      {"\xc3\xa9", ""},
      {"\xf0\x9f\x98\x80", ""},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 1"},  // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // surrogate
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    auto e = mp::utf8_error(str_bytes(c.bytes));
    // No error comes back as an empty optional, and value_or turns it into the empty string that
    // stands for valid in the table.
    EXPECT_EQ(e.value_or(""), c.error) << hex(str_bytes(c.bytes));
  }
}

TEST(Msgpack, MarkerNames) {
  // The number in parentheses is the part of the marker byte that carries a value: 0xa3 has 3 in
  // its low five bits, 0x92 has 2 in its low four, and 0xff is -1 as a signed byte. These names
  // also appear in the reader's error messages, for example "wrong msgpack marker FixStr(1)".
  EXPECT_EQ(mp::marker_name(0x05), "FixPos(5)");
  EXPECT_EQ(mp::marker_name(0xff), "FixNeg(-1)");
  EXPECT_EQ(mp::marker_name(0xa3), "FixStr(3)");
  EXPECT_EQ(mp::marker_name(0x92), "FixArray(2)");
  EXPECT_EQ(mp::marker_name(0x81), "FixMap(1)");
  EXPECT_EQ(mp::marker_name(0xc1), "Reserved");
  EXPECT_EQ(mp::marker_name(0xc4), "Bin8");
  EXPECT_EQ(mp::marker_name(0xd8), "FixExt16");
  EXPECT_EQ(mp::marker_name(0xdf), "Map32");
}

TEST(Msgpack, SkipNeverReadsPastTheInput) {
  // A map that declares 2^32-1 entries but holds one, a str longer than the input, an ext jump.
  for (const std::string h : {"df ff ff ff ff 01 02", "db 00 00 10 00 61", "c7 05 01 00", "cd 01", "c1"}) {
    // The last two inputs are a two-byte integer with one of its bytes absent, and the reserved
    // marker c1, which starts no value.
    auto b = unhex(h);
    mp::Reader r(b);
    EXPECT_FALSE(r.skip_value()) << h;
  }
  // An extension value: marker, length 2, type 1 and two payload bytes make five bytes. The 05
  // after it belongs to the next value, so the position has to be exactly 5. A skip that forgot
  // the type byte would stop at 4.
  auto ok = unhex("c7 02 01 aa bb 05");
  mp::Reader r(ok);
  EXPECT_TRUE(r.skip_value());
  EXPECT_EQ(r.position(), 5u);
}

// ---------------------------------------------------------------------------------------------
// MessagePack form of a snapshot

TEST(SnapshotCodecMsgpack, MinimalSnapshotBytes) {
  // The bytes are spelled out in full, so this test also fixes the order of the fields and the
  // choice of headers, which a round trip alone would not show.
  auto b = snapshot_to_msgpack(minimal());
  ASSERT_TRUE(b);
  // 88 opens a map of eight entries. Each key follows its own length marker, such as a7 for the
  // seven letters of version. The run id is a binary of sixteen bytes (c4 10), not text, and b4
  // announces the twenty characters of the timestamp. The empty maps are 80 and the empty list is
  // 90.
  std::string expected =
      "88 a7 " + hex(str_bytes("version")) + " 01 ad " + hex(str_bytes("workflow_name")) + " a2 77 66 a6 " +
      hex(str_bytes("run_id")) + " c4 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff a9 " +
      hex(str_bytes("timestamp")) + " b4 " + hex(str_bytes("2025-01-01T00:00:00Z")) + " ad " +
      hex(str_bytes("context_state")) + " 80 b0 " + hex(str_bytes("collected_events")) + " 80 ae " +
      hex(str_bytes("pending_events")) + " 90 a8 " + hex(str_bytes("metadata")) + " 80";
  EXPECT_EQ(hex(*b), expected);
  auto back = snapshot_from_msgpack(*b);
  ASSERT_TRUE(back) << back.error().display();
  expect_equal(*back, minimal());
}

TEST(SnapshotCodecMsgpack, FieldEncodings) {
  // Fills one field of a minimal snapshot and returns the hex text of the whole encoding. The
  // checks below then look for the bytes of that field only, so they do not depend on its
  // neighbours.
  auto encode = [](auto&& fill) {
    WorkflowSnapshot s = minimal();
    fill(s);
    return hex(*snapshot_to_msgpack(s));
  };
  // A plain text search is enough here. Each byte is two digits and a space, so a part of two or
  // more bytes can match only at a byte boundary.
  auto contains = [](const std::string& all, const std::string& part) {
    return all.find(part) != std::string::npos;
  };
  // A state value is a map with one entry whose key names the kind: 81, then a4 and the four
  // letters of Json, then the value itself.
  EXPECT_TRUE(contains(encode([](WorkflowSnapshot& s) { s.context_state["k"] = StateValue::json(5); }),
                       "81 a4 4a 73 6f 6e 05"));
  // The byte kinds are written as binaries, here c4 02 01 02, and not as arrays of integers. The
  // Native case after it shows that an empty one still gets its header, c4 00.
  EXPECT_TRUE(contains(encode([](WorkflowSnapshot& s) { s.context_state["k"] = StateValue::bytes({1, 2}); }),
                       "81 a5 42 79 74 65 73 c4 02 01 02"));
  EXPECT_TRUE(contains(encode([](WorkflowSnapshot& s) { s.context_state["k"] = StateValue::native({}); }),
                       "81 a6 4e 61 74 69 76 65 c4 00"));
  // An event is a map of three entries. An absent source step is written as a nil (c0) under its
  // key and is not left out, so the count stays 83.
  EXPECT_TRUE(contains(encode([](WorkflowSnapshot& s) { s.pending_events.push_back({"a", nullptr, std::nullopt}); }),
                       "91 83 aa 65 76 65 6e 74 5f 74 79 70 65 a1 61 a4 64 61 74 61 c0 ab 73 6f 75 72 63 65 5f 73 "
                       "74 65 70 c0"));
  EXPECT_TRUE(contains(encode([](WorkflowSnapshot& s) { s.pending_events.push_back({"a", 1, "s"}); }),
                       "ab 73 6f 75 72 63 65 5f 73 74 65 70 a1 73"));
  // 2.0 stays an eight-byte float although it is whole, and -33 is the first negative number that
  // needs a marker of its own.
  EXPECT_TRUE(contains(encode([](WorkflowSnapshot& s) { s.collected_events["e"] = {Json(2.0), Json(-33)}; }),
                       "81 a1 65 92 cb 40 00 00 00 00 00 00 00 d0 df"));
}

TEST(SnapshotCodecMsgpack, RoundTrip) {
  auto b = snapshot_to_msgpack(rich());
  ASSERT_TRUE(b);
  auto back = snapshot_from_msgpack(*b);
  ASSERT_TRUE(back) << back.error().display();
  expect_equal(*back, rich());
  // Floats stay floats and integers stay integers.
  EXPECT_TRUE(back->metadata.at("nested")["z"]["y"].is_number_float());
  // Checks the number's type besides its value, because the JSON library can treat numbers of
  // different types as equal when it compares them.
  EXPECT_TRUE(back->context_state.at("big").as_json()->is_number_unsigned());
  // Trailing bytes after the snapshot are ignored.
  auto extra = *b;
  // c1 starts no valid value and would be an error if the reader looked at it, so success shows
  // that reading ends with the snapshot.
  extra.push_back(0xc1);
  EXPECT_TRUE(snapshot_from_msgpack(extra));
}

// Builds the bytes of a snapshot map with the given entries (key, raw value bytes).
std::vector<std::uint8_t> snapshot_map(const std::vector<std::pair<mp::Bytes, mp::Bytes>>& entries) {
  // The header count is taken from the list, and the entries are then copied in as raw bytes
  // without any check. That lets a test build maps the writer would not give: repeated fields,
  // keys that are no strings, and values cut short.
  mp::Writer w;
  w.map_header(entries.size());
  auto out = w.take();
  for (const auto& [k, v] : entries) {
    out.insert(out.end(), k.begin(), k.end());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}
// A string as the writer encodes it. It serves as a field name, as the name of a state kind and as
// an event's member name, and snapshot_with compares these bytes to find the entries to replace.
mp::Bytes key(std::string_view k) {
  mp::Writer w;
  w.str(k);
  return w.take();
}
// The encoding of any JSON value. Binaries, extensions and other forms that have no JSON
// counterpart are given through unhex instead.
mp::Bytes val(const Json& j) {
  mp::Writer w;
  w.json(j);
  return w.take();
}
// The run id has to be a binary: given as text through val() it is refused, which the "run id
// text" case below checks.
mp::Bytes run_id_bytes() {
  mp::Writer w;
  w.bin(test_uuid().bytes);
  return w.take();
}
// Joins encoded parts in order. Containers are put together this way from a header byte and their
// elements, and the caller keeps the header's count in step with the parts after it: unhex("82")
// must be followed by two keys and two values.
mp::Bytes cat(std::initializer_list<mp::Bytes> parts) {
  mp::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The seven required fields with valid values, with `override` replacing (or adding) entries.
std::vector<std::uint8_t> snapshot_with(std::vector<std::pair<mp::Bytes, mp::Bytes>> extra,
                                        std::vector<std::string> drop = {}) {
  // The version is left out on purpose of the defaults, since a snapshot without it is valid and
  // reads as version 1.
  std::vector<std::pair<mp::Bytes, mp::Bytes>> e = {
      {key("workflow_name"), val("wf")},
      {key("run_id"), run_id_bytes()},
      {key("timestamp"), val("2025-01-01T00:00:00Z")},
      {key("context_state"), val(Json::object())},
      {key("collected_events"), val(Json::object())},
      {key("pending_events"), val(Json::array())},
      {key("metadata"), val(Json::object())},
  };
  // A default is removed when its name is in `drop` or when an extra entry has the same key bytes.
  // Without this an override would stand beside its default and be refused as a duplicate field.
  // Keys are compared as encoded, so an entry keyed by the index 01 does not replace
  // workflow_name, and the caller has to drop the name itself.
  std::erase_if(e, [&](const auto& kv) {
    for (const auto& d : drop)
      if (kv.first == key(d)) return true;
    for (const auto& x : extra)
      if (kv.first == x.first) return true;
    return false;
  });
  // The extras go in last and unfiltered, so giving the same key twice yields a snapshot with that
  // field repeated.
  e.insert(e.end(), extra.begin(), extra.end());
  return snapshot_map(e);
}

// A context_state entry holding one state value under the key "k".
std::pair<mp::Bytes, mp::Bytes> state(const mp::Bytes& value) {
  // 0x81 opens a map of one entry. Since the key is context_state, snapshot_with puts this entry
  // in place of the empty default.
  return {key("context_state"), cat({mp::Bytes{0x81}, key("k"), value})};
}

TEST(SnapshotCodecMsgpack, AcceptedInputs) {
  // Version absent reads as 1, version 0 is kept.
  auto r = snapshot_from_msgpack(snapshot_with({}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->version, 1u);
  // d0 00 is a zero in a signed one-byte form. The version is an unsigned number, but the reader
  // goes by the value and not by the family it was written in.
  r = snapshot_from_msgpack(snapshot_with({{key("version"), unhex("d0 00")}}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->version, 0u);

  // Unknown keys of any type are skipped; integer keys 0..7 name fields; 8 is unknown.
  r = snapshot_from_msgpack(snapshot_with({{key("zzz"), val(Json{{"a", {1, 2, {{"b", nullptr}}}}})},
                                           {unhex("c4 03 61 62 63"), unhex("d6 01 00 00 00 00")},
                                           {unhex("08"), val("x")},
                                           {unhex("01"), val("by index")}},
                                          {"workflow_name"}));
  ASSERT_TRUE(r) << r.error().display();
  // Fields are numbered from 0 with version first, so key 1 is workflow_name. The named default is
  // dropped in the call, because its key bytes differ from 01 and it would otherwise stay in the
  // map.
  EXPECT_EQ(r->workflow_name, "by index");

  // State values: a str or an array for Bytes, index keys, a bin for Native; bins as arrays.
  auto st = [](mp::Bytes entry) {
    // Wraps the entry as the state value of "k" in an otherwise valid snapshot.
    auto s = snapshot_from_msgpack(snapshot_with({{key("context_state"), cat({unhex("81"), key("k"), entry})}}));
    EXPECT_TRUE(s) << s.error().display();
    // After a failed reading a default value is returned, so the comparison fails as well but the
    // error is not dereferenced and the remaining checks still run.
    return s ? s->context_state.at("k") : StateValue();
  };
  EXPECT_EQ(st(cat({unhex("81"), key("Bytes"), val("abc")})), StateValue::bytes({97, 98, 99}));
  EXPECT_EQ(st(cat({unhex("81"), key("Bytes"), val(Json{97, 98, 99})})), StateValue::bytes({97, 98, 99}));
  // The kinds can also be named by index: 0 is Json, 1 is Bytes and 2 is Native. Here index 2 is
  // followed by a binary of one byte.
  EXPECT_EQ(st(unhex("81 02 c4 01 09")), StateValue::native({9}));
  // JSON has no NaN, so the reader gives null for it, the same as the writer does in the other
  // direction.
  EXPECT_EQ(st(unhex("81 00 cb 7f f8 00 00 00 00 00 00")), StateValue::json(nullptr));  // NaN
  // The four bytes after ca are 0.5 in single precision, which a double holds exactly, so the
  // comparison needs no tolerance.
  EXPECT_EQ(st(unhex("81 00 ca 3f 00 00 00")), StateValue::json(0.5));                  // float 32

  // A pending event without source_step, one with nil, one positional, one with extra keys.
  auto ev = snapshot_from_msgpack(snapshot_with(
      {{key("pending_events"),
        cat({unhex("94 82"), key("event_type"), val("a"), key("data"), val(1), unhex("83"), key("event_type"),
             val("b"), key("data"), val(2), key("source_step"), val(nullptr), unhex("93"), val("c"), val(3),
             val("s"), unhex("83 00"), val("d"), unhex("01"), val(4), key("other"), val(Json{1})})}}));
  ASSERT_TRUE(ev) << ev.error().display();
  // The size is asserted first because the lines after it index the list.
  ASSERT_EQ(ev->pending_events.size(), 4u);
  EXPECT_EQ(ev->pending_events[0], (SerializedEvent{"a", 1, std::nullopt}));
  EXPECT_EQ(ev->pending_events[1], (SerializedEvent{"b", 2, std::nullopt}));
  EXPECT_EQ(ev->pending_events[2], (SerializedEvent{"c", 3, "s"}));
  // The last event used the index keys 0 for event_type and 1 for data. Its third key is unknown
  // and skipped, and without a source step it reads like one that has a nil there.
  EXPECT_EQ(ev->pending_events[3], (SerializedEvent{"d", 4, std::nullopt}));

  // Positional form, and a key met twice in a map keeps the later value.
  auto pos = cat({unhex("98 01"), val("wf"), run_id_bytes(), val("2025-01-01T00:00:00Z"), val(Json::object()),
                  val(Json::object()), val(Json::array()), unhex("82"), key("a"), val(1), key("a"), val(2)});
  r = snapshot_from_msgpack(pos);
  ASSERT_TRUE(r) << r.error().display();
  // The two entries for "a" are 1 and then 2, and the later one stays. This holds for keys inside
  // a map of the snapshot; a field of the snapshot itself that appears twice is refused, as the
  // next test shows.
  EXPECT_EQ(r->metadata.at("a"), Json(2));
}

TEST(SnapshotCodecMsgpack, RefusedInputs) {
  const std::string too_short = "invalid length 7, expected struct WorkflowSnapshot with 8 elements";
  // `what` names the row when a check fails, since the raw bytes would be hard to recognise.
  struct Case {
    const char* what;
    mp::Bytes bytes;
    std::string message;  // after "binary serialization error: "
  };
  // The positional form with its last element, metadata, left out and the header count lowered to
  // seven to match.
  auto pos7 = cat({unhex("97 01"), val("wf"), run_id_bytes(), val("2025-01-01T00:00:00Z"), val(Json::object()),
                   val(Json::object()), val(Json::array())});
  // The positional form with one element too many. Too few elements are reported with the length
  // found, too many only as an incorrect length.
  auto pos9 = cat({unhex("99 01"), val("wf"), run_id_bytes(), val("2025-01-01T00:00:00Z"), val(Json::object()),
                   val(Json::object()), val(Json::array()), val(Json::object()), val(1)});
  // Some messages need a word. An empty array is reported as length 1, not 0: the version may be
  // absent, so the first element that is missed is the one at index 1. A top-level binary is read
  // as a sequence of its bytes, so c4 02 01 02 gives version 1 and then the integer 2 where the
  // name should be. With timestamp and metadata both absent, the earlier field is the one named.
  const std::vector<Case> cases = {
      {"empty", {}, "IO error while reading marker: failed to fill whole buffer"},
      {"header cut", unhex("de 00"), "IO error while reading data: failed to fill whole buffer"},
      {"payload cut", cat({unhex("81"), key("workflow_name"), unhex("a5 61 62")}),
       "IO error while reading data: unexpected end of file"},
      {"top-level int", unhex("05"), "invalid type: integer `5`, expected struct WorkflowSnapshot"},
      {"top-level str", val("x"), "invalid type: string \"x\", expected struct WorkflowSnapshot"},
      {"top-level reserved", unhex("c1"), "wrong msgpack marker Reserved"},
      {"top-level bin of 1", unhex("c4 01 01"), "invalid length 1, expected struct WorkflowSnapshot with 8 elements"},
      {"top-level bin of 2", unhex("c4 02 01 02"), "invalid type: integer `2`, expected a string"},
      {"empty array", unhex("90"), "invalid length 1, expected struct WorkflowSnapshot with 8 elements"},
      {"7 elements", pos7, too_short},
      {"9 elements", pos9, "array had incorrect length, expected 8"},
      {"missing field", snapshot_with({}, {"timestamp", "metadata"}), "missing field `timestamp`"},
      {"repeated field", snapshot_with({{key("run_id"), run_id_bytes()}, {key("run_id"), run_id_bytes()}}),
       "duplicate field `run_id`"},
      {"nil key", snapshot_with({{unhex("c0"), val(1)}}), "invalid type: unit value, expected field identifier"},
      {"negative key", snapshot_with({{unhex("ff"), val(1)}}), "invalid type: integer `-1`, expected field identifier"},
      {"version 2", snapshot_with({{key("version"), val(2)}}), "<mismatch>"},
      {"version negative", snapshot_with({{key("version"), val(-1)}}), "invalid value: integer `-1`, expected u32"},
      {"version too big", snapshot_with({{key("version"), val(4294967296ull)}}),
       "invalid value: integer `4294967296`, expected u32"},
      {"version float", snapshot_with({{key("version"), val(1.5)}}), "invalid type: floating point `1.5`, expected u32"},
      {"version str", snapshot_with({{key("version"), val("1")}}), "wrong msgpack marker FixStr(1)"},
      {"name not utf-8", snapshot_with({{key("workflow_name"), unhex("a2 61 ff")}}),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"name bin not utf-8", snapshot_with({{key("workflow_name"), unhex("c4 01 ff")}}),
       "invalid value: byte array, expected a string"},
      {"run id text", snapshot_with({{key("run_id"), val("00112233-4455-6677-8899-aabbccddeeff")}}),
       "invalid type: string \"00112233-4455-6677-8899-aabbccddeeff\", expected a 16 byte array"},
      {"run id 15 bytes", snapshot_with({{key("run_id"), cat({unhex("c4 0f"), mp::Bytes(15, 1)})}}),
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"run id nil", snapshot_with({{key("run_id"), val(nullptr)}}), "invalid type: unit value, expected a 16 byte array"},
      {"timestamp bad", snapshot_with({{key("timestamp"), val("2025-01-01")}}), "premature end of input"},
      {"timestamp int", snapshot_with({{key("timestamp"), val(1)}}),
       "invalid type: integer `1`, expected an RFC 3339 formatted date and time string"},
      {"state not map", snapshot_with({{key("context_state"), val(Json::array())}}), "invalid type: sequence, expected a map"},
      {"state bin", snapshot_with({{key("context_state"), unhex("c4 00")}}), "invalid type: byte array, expected a map"},
      {"state two entries", snapshot_with({state(cat({unhex("82"), key("Json"), val(1), key("Bytes"), val("")}))}),
       "array had incorrect length, expected 2"},
      {"state bare Json", snapshot_with({state(val("Json"))}), "invalid type: unit variant, expected newtype variant"},
      {"state bare index", snapshot_with({state(unhex("01"))}), "invalid type: unit variant, expected newtype variant"},
      {"state unknown variant", snapshot_with({state(cat({unhex("81"), key("Text"), val(1)}))}),
       "unknown variant `Text`, expected one of `Json`, `Bytes`, `Native`"},
      {"state bare unknown", snapshot_with({state(val("Text"))}),
       "unknown variant `Text`, expected one of `Json`, `Bytes`, `Native`"},
      {"state index 3", snapshot_with({state(unhex("81 03 c0"))}),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"state key nil", snapshot_with({state(unhex("81 c0 c0"))}), "invalid type: unit value, expected variant identifier"},
      {"state bare bool", snapshot_with({state(unhex("c3"))}), "invalid type: boolean `true`, expected variant identifier"},
      {"byte 256", snapshot_with({state(cat({unhex("81"), key("Bytes"), val(Json{1, 256})}))}),
       "invalid value: integer `256`, expected u8"},
      {"byte str", snapshot_with({state(cat({unhex("81"), key("Bytes"), val(Json{"a"})}))}),
       "wrong msgpack marker FixStr(1)"},
      {"bytes from int", snapshot_with({state(cat({unhex("81"), key("Native"), val(1)}))}),
       "invalid type: integer `1`, expected byte array"},
      {"json bin", snapshot_with({state(cat({unhex("81"), key("Json"), unhex("c4 00")}))}),
       "invalid type: byte array, expected any valid JSON value"},
      {"json ext", snapshot_with({state(cat({unhex("81"), key("Json"), unhex("d4 01 00")}))}),
       "invalid type: newtype struct, expected any valid JSON value"},
      {"json int key", snapshot_with({state(cat({unhex("81"), key("Json"), unhex("81 01 01")}))}),
       "invalid type: integer `1`, expected a string key"},
      {"json str not utf-8", snapshot_with({state(cat({unhex("81"), key("Json"), unhex("a2 e2 82")}))}),
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 0"},
      {"event 2 elements", snapshot_with({{key("pending_events"), cat({unhex("91 92"), val("a"), val(1)})}}),
       "invalid length 2, expected struct SerializedEvent with 3 elements"},
      {"event 4 elements", snapshot_with({{key("pending_events"), cat({unhex("91 94"), val("a"), val(1), val(nullptr), val(1)})}}),
       "array had incorrect length, expected 3"},
      {"event int", snapshot_with({{key("pending_events"), unhex("91 05")}}),
       "invalid type: integer `5`, expected struct SerializedEvent"},
      {"event missing data", snapshot_with({{key("pending_events"), cat({unhex("91 81"), key("event_type"), val("a")})}}),
       "missing field `data`"},
      {"event repeated", snapshot_with({{key("pending_events"), cat({unhex("91 83"), key("data"), val(1), key("data"), val(1),
                                                                      key("event_type"), val("a")})}}),
       "duplicate field `data`"},
      {"events not array", snapshot_with({{key("pending_events"), val(Json::object())}}),
       "invalid type: map, expected a sequence"},
      {"collected not array", snapshot_with({{key("collected_events"), cat({unhex("81"), key("e"), val(1)})}}),
       "invalid type: integer `1`, expected a sequence"},
      {"metadata key int", snapshot_with({{key("metadata"), unhex("81 01 01")}}), "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = snapshot_from_msgpack(c.bytes);
    // This has to be an ASSERT, because the lines below take the error out of the result.
    ASSERT_FALSE(r) << c.what;
    const std::string& m = c.message;
    // A version that is too new has an error type and text of its own, without the common prefix,
    // so its row carries a marker in place of a message.
    if (m == "<mismatch>") {
      EXPECT_TRUE(r.error().is<WorkflowError::SnapshotVersionMismatch>()) << c.what;
      EXPECT_EQ(r.error().display(), "snapshot version 2 is newer than supported version 1");
      continue;
    }
    EXPECT_TRUE(r.error().is<WorkflowError::BinarySerialization>()) << c.what;
    EXPECT_EQ(r.error().display(), "binary serialization error: " + m) << c.what;
  }
}

// Metadata holding arrays nested `levels` deep (the snapshot map and the metadata map open too).
std::vector<std::uint8_t> deep_metadata(std::size_t levels) {
  // The byte 0x91 is an array of one element, so each of them opens one level, and the nil at the
  // end fills the innermost.
  mp::Bytes v(levels, 0x91);
  v.push_back(0xc0);
  return snapshot_with({{key("metadata"), cat({unhex("81"), key("d"), v})}});
}

TEST(SnapshotCodecMsgpack, NestingBudget) {
  // With the two maps around them, 1021 arrays make 1023 open containers, the most the reader
  // takes. One more makes 1024 and is refused.
  EXPECT_EQ(msgpack_error(deep_metadata(1021)), "<ok>");
  EXPECT_EQ(msgpack_error(deep_metadata(1022)), "binary serialization error: depth limit exceeded");
  // The same limit applies inside skipped values; the writer writes what the reader took.
  mp::Bytes skipped(5000, 0x91);
  // The value stands under a field the reader does not know and would only step over. Stepping
  // over it spends the same depth budget, so 5000 levels are refused there too.
  skipped.push_back(0xc0);
  EXPECT_EQ(msgpack_error(snapshot_with({{key("unknown"), skipped}})), "binary serialization error: depth limit exceeded");
  auto r = snapshot_from_msgpack(deep_metadata(1021));
  ASSERT_TRUE(r);
  // A snapshot at the reader's limit has to be writable again, otherwise it could be loaded but
  // not saved.
  EXPECT_TRUE(snapshot_to_msgpack(*r));
}

TEST(SnapshotCodecMsgpack, TruncatedAndHostileInputsFailCleanly) {
  auto full = *snapshot_to_msgpack(rich());
  // Takes each proper beginning of the encoding, from the empty one up to all but the last byte.
  // The last byte belongs to the last field, so none of these is a complete snapshot.
  for (std::size_t n = 0; n < full.size(); ++n) {
    std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    auto r = snapshot_from_msgpack(cut);
    EXPECT_FALSE(r) << n;
  }
  // Random flips of a valid encoding, and huge declared lengths, never crash.
  std::mt19937 rng(1234);
  // The generator has a fixed seed, so a failing round comes back in the next run.
  for (int k = 0; k < 3000; ++k) {
    auto b = full;
    // Up to three bytes are overwritten at random places. The outcome is not checked, because the
    // changed bytes can still form a valid snapshot; what counts is that the call returns.
    for (int f = 0; f < 3; ++f) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    (void)snapshot_from_msgpack(b);
  }
  for (const char* h : {"df ff ff ff ff", "dd ff ff ff ff", "88 a7 76 65 72 73 69 6f 6e dd ff ff ff ff",
                        "81 ac 70 65 6e 64 69 6e 67 5f 65 76 65 6e 74 73 dd 7f ff ff ff 80"}) {
    EXPECT_FALSE(snapshot_from_msgpack(unhex(h))) << h;
  }
}

// Copies of a state value share its JSON value; equality still compares what the values hold.
TEST(StateValueForms, CopiesShareTheValueAndCompareByContent) {
  const StateValue none;
  // A default state value holds the JSON null, which differs from holding no JSON: as_json gives a
  // pointer here, while a Bytes value further down gives a null pointer.
  ASSERT_NE(none.as_json(), nullptr);
  EXPECT_TRUE(none.as_json()->is_null());
  EXPECT_EQ(none, StateValue::json(nullptr));
  const StateValue a = StateValue::json(Json{{"k", Json::array({1, "two", 3.5})}});
  const StateValue copy = a;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
  // Compares addresses, not contents: the copy points to the same JSON value as its source.
  EXPECT_EQ(copy.as_json(), a.as_json());
  EXPECT_EQ(copy, a);
  // This value is built separately, so it has a tree of its own, and equality has to come from the
  // contents. The next line changes one number to show that the contents are really looked at.
  EXPECT_EQ(a, StateValue::json(Json{{"k", Json::array({1, "two", 3.5})}}));
  EXPECT_NE(a, StateValue::json(Json{{"k", Json::array({1, "two", 4.5})}}));
  // The same two bytes under different kinds are not equal, so the kind is part of the comparison.
  EXPECT_NE(StateValue::bytes({1, 2}), StateValue::native({1, 2}));
  EXPECT_NE(StateValue::bytes({1, 2}), StateValue::bytes({1, 3}));
  EXPECT_EQ(StateValue::bytes({1, 2}), StateValue::bytes({1, 2}));
  EXPECT_EQ(StateValue::bytes({}).as_json(), nullptr);
  // Both are empty, but one is a JSON array and the other a byte value, so they differ.
  EXPECT_NE(StateValue::json(Json::array()), StateValue::bytes({}));
}

TEST(StateValueForms, ValueHeldAsItsTextReadsAsItsTree) {
  // The compact text as the writers of the snapshot give it: members in key order, text as it stands.
  const std::string text = "{\"a\":[1,-2,2.5,\"caf\u00e9 \u4e2d\",true,null],\"b\":{}}";
  const Json tree = Json::parse(text);
  // The census describes what the text holds beyond ASCII, and the test supplies it by hand with
  // the lead byte and the length of each character. U+00E9 is c3 a9, two bytes, and U+4E2D is e4
  // b8 ad, three bytes. It has to fit the text, because the counts of the written snapshot are
  // later compared with those taken from the tree.
  rt::utf8::Census census;
  census.add(0xC3, 2);
  census.add(0xE4, 3);
  for (int round = 0; round < 20; ++round) {  // readers on several threads at once read it once, alike
    // A new value in each round, so that the threads meet one whose tree nobody has asked for yet.
    const StateValue v = StateValue::json_text(text, census);
    std::vector<const Json*> seen(8);
    std::vector<std::thread> readers;
    // Each thread writes only its own slot of a vector that already has its full size, so the
    // threads share nothing but the value under test. The index is captured by copy because the
    // loop goes on while the thread runs.
    for (std::size_t i = 0; i < seen.size(); ++i) readers.emplace_back([&, i] { seen[i] = v.as_json(); });
    // The slots may be read only after the joins, which order the writes of the threads before the
    // checks below.
    for (auto& t : readers) t.join();
    for (const Json* j : seen) {
      // The same address in each slot means that the readers were given one tree and not one tree
      // each.
      ASSERT_EQ(j, seen[0]);
      ASSERT_EQ(*j, tree);
    }
  }
  const StateValue v = StateValue::json_text(text, census);
  EXPECT_EQ(v.kind(), StateValue::Kind::Json);
  // Equality is checked in both directions and between two values held as text, so the way a value
  // is held does not show in the comparison.
  EXPECT_EQ(v, StateValue::json(tree));
  EXPECT_EQ(StateValue::json(tree), v);
  EXPECT_EQ(v, StateValue::json_text(text, census));
  // The text here is plain ASCII, so an empty census describes it.
  EXPECT_NE(v, StateValue::json_text(R"({"a":[]})", {}));
  EXPECT_NE(v, StateValue::bytes({}));
  // Called without arguments, json_text gives the held text, and a null pointer for a value that
  // was built from a tree.
  EXPECT_EQ(StateValue::json(tree).json_text(), nullptr);

  // The compact form writes the text as it stands and counts what it holds; the indented form writes the tree.
  WorkflowSnapshot s = minimal();
  // The two snapshots differ only in how the value of "k" is held, so the texts and the counts
  // below have to agree.
  s.context_state["k"] = v;
  WorkflowSnapshot t = minimal();
  t.context_state["k"] = StateValue::json(tree);
  rt::utf8::Census from_text, from_tree;
  EXPECT_EQ(*snapshot_to_json(s, from_text), *snapshot_to_json(t, from_tree));
  EXPECT_EQ(from_text.widest, from_tree.widest);
  EXPECT_EQ(from_text.continuation, from_tree.continuation);
  // The text is well-formed and came with its census, so the writer has no ground to mark its
  // counts as unchecked.
  EXPECT_FALSE(from_text.unchecked);

  // The same text with the held texts left out and put back at their places, and the same count.
  rt::utf8::Census one;
  one.add(0xC3, 2);
  // Now three values are held as text, k, j and m, while l is held as a tree and is written out
  // directly. That is why three splices are expected below.
  s.context_state["j"] = StateValue::json_text("[\"\u00e9\"]", one);
  s.context_state["l"] = StateValue::json(Json::array({"\u4e2d"}));
  s.context_state["m"] = v;
  rt::utf8::Census whole, parts;
  std::vector<JsonSplice> splices;
  const std::string full = *snapshot_to_json(s, whole);
  std::string joined = *snapshot_to_json_spliced(s, parts, splices);
  ASSERT_EQ(splices.size(), 3u);
  // The places are offsets into the text without the held parts, so the insertion runs from the
  // last to the first. If a part were put in at 10 first, an offset of 20 after it would no longer
  // point to its place.
  for (auto it = splices.rbegin(); it != splices.rend(); ++it) joined.insert(it->at, it->text);
  EXPECT_EQ(joined, full);
  // The counts have to cover the parts that were left out as well, so they describe the joined
  // text and not the shortened one.
  EXPECT_EQ(parts.widest, whole.widest);
  EXPECT_EQ(parts.continuation, whole.continuation);
  EXPECT_EQ(parts.unchecked, whole.unchecked);
  // Takes the extra entries out again, so that both snapshots hold just "k" and the indented and
  // binary forms can be compared.
  s.context_state.erase("j");
  s.context_state.erase("l");
  s.context_state.erase("m");
  EXPECT_EQ(*snapshot_to_json_pretty(s), *snapshot_to_json_pretty(t));
  EXPECT_EQ(*snapshot_to_msgpack(s), *snapshot_to_msgpack(t));
}

// ---------------------------------------------------------------------------------------------
// JSON form of a snapshot

TEST(SnapshotCodecJson, CompactAndIndentedText) {
  WorkflowSnapshot s = minimal();
  s.context_state["k"] = StateValue::bytes({1, 2});
  // The string mixes three cases: the control byte 1f must be escaped, while the letter U+00E9 and
  // the byte 7f are copied as they are. The slash in the event type is not escaped either.
  s.pending_events.push_back({"a/b", Json{{"x", "\x1f\u00e9\x7f"}}, std::nullopt});
  EXPECT_EQ(*snapshot_to_json(s),
            R"({"version":1,"workflow_name":"wf","run_id":"00112233-4455-6677-8899-aabbccddeeff",)"
            R"("timestamp":"2025-01-01T00:00:00Z","context_state":{"k":{"Bytes":[1,2]}},"collected_events":{},)"
            R"("pending_events":[{"event_type":"a/b","data":{"x":"\u001f)"
            "\u00e9\x7f"
            R"("},"source_step":null}],"metadata":{}})");
  // Two spaces for each level and one element on each line, but empty containers stay closed on
  // one line. The members come in the same order as in the compact form.
  EXPECT_EQ(*snapshot_to_json_pretty(s),
            "{\n"
            "  \"version\": 1,\n"
            "  \"workflow_name\": \"wf\",\n"
            "  \"run_id\": \"00112233-4455-6677-8899-aabbccddeeff\",\n"
            "  \"timestamp\": \"2025-01-01T00:00:00Z\",\n"
            "  \"context_state\": {\n"
            "    \"k\": {\n"
            "      \"Bytes\": [\n"
            "        1,\n"
            "        2\n"
            "      ]\n"
            "    }\n"
            "  },\n"
            "  \"collected_events\": {},\n"
            "  \"pending_events\": [\n"
            "    {\n"
            "      \"event_type\": \"a/b\",\n"
            "      \"data\": {\n"
            "        \"x\": \"\\u001f\u00e9\x7f\"\n"
            "      },\n"
            "      \"source_step\": null\n"
            "    }\n"
            "  ],\n"
            "  \"metadata\": {}\n"
            "}");
}

// What the compact writer counts of its text while it writes it, for every place that text can come from: the
// counts are those of the finished text where all of it is well-formed UTF-8, and where a byte is not, the census
// says so.
TEST(SnapshotCodecJson, CensusOfTheCompactText) {
  const std::string long_ascii(300, 'a');
  // Texts with sequences of one to four bytes, with a non-ASCII character before or after a run of
  // 300 plain letters, with characters that need escapes, and finally four that are not
  // well-formed UTF-8.
  const std::vector<std::string> texts = {
      "",
      "plain",
      "caf\u00e9 \u00ff",
      "\u4e2d\u6587 \u20ac",
      "\U0001f389 " + long_ascii,
      long_ascii + "\u00e9\u4e2d\U0001f680",
      "q\"\\\n\x01\u00e9\t",
      std::string("\xff") + "ok",             // a byte that leads no sequence
      "cut \xc3",                              // a sequence cut short
      "\xed\xa0\x80 surrogate",              // an encoded surrogate
      "\xe0\x80\x80 overlong",
  };
  // Each place a text of the snapshot is written from.
  using Place = void (*)(WorkflowSnapshot&, const std::string&);
  // Each entry has a name for the failure message and a function that puts the text into one place
  // of the snapshot. The lambdas capture nothing, which is what lets them convert to the plain
  // function pointer type above.
  const std::vector<std::pair<const char*, Place>> places = {
      {"workflow name", [](WorkflowSnapshot& s, const std::string& t) { s.workflow_name = t; }},
      {"state key", [](WorkflowSnapshot& s, const std::string& t) { s.context_state[t] = StateValue::json(1); }},
      {"state text", [](WorkflowSnapshot& s, const std::string& t) { s.context_state["k"] = StateValue::json(t); }},
      {"text in a state value",
       [](WorkflowSnapshot& s, const std::string& t) {
         // Puts the text in three spots of one nested value: as an array element, as an object key
         // and as a member's value.
         s.context_state["k"] = StateValue::json(Json{{"a", Json::array({t, 1.5})}, {t, t}});
       }},
      {"collected key", [](WorkflowSnapshot& s, const std::string& t) { s.collected_events[t] = {Json(1)}; }},
      {"collected text", [](WorkflowSnapshot& s, const std::string& t) { s.collected_events["c"] = {Json(t)}; }},
      {"event type", [](WorkflowSnapshot& s, const std::string& t) { s.pending_events.push_back({t, Json(), {}}); }},
      {"event data",
       [](WorkflowSnapshot& s, const std::string& t) { s.pending_events.push_back({"e", Json::array({t}), {}}); }},
      {"source step",
       [](WorkflowSnapshot& s, const std::string& t) { s.pending_events.push_back({"e", Json(), t}); }},
      {"metadata key", [](WorkflowSnapshot& s, const std::string& t) { s.metadata[t] = Json(1); }},
      {"metadata text", [](WorkflowSnapshot& s, const std::string& t) { s.metadata["m"] = Json{{"x", t}}; }},
  };
  for (const auto& text : texts) {
    for (const auto& [where, place] : places) {
      SCOPED_TRACE(std::string(where) + ": " + text);
      // The snapshot starts from rich(), so the text under test is written among others and the
      // counts have to add up over the whole output.
      WorkflowSnapshot s = rich();
      place(s, text);
      rt::utf8::Census census;
      census.continuation = 99;  // replaced, not added to
      const auto written = snapshot_to_json(s, census);
      ASSERT_TRUE(written.has_value());
      // Counting must not change the text, so it is compared with the one written without a
      // census.
      EXPECT_EQ(*written, *snapshot_to_json(s));
      // For malformed text the counts have no defined meaning, so only the flag is checked and the
      // recount below is left out.
      if (!rt::utf8::valid(*written)) {
        EXPECT_TRUE(census.unchecked);
        continue;
      }
      std::size_t continuation = 0;
      unsigned char widest = 0;
      for (char c : *written) {
        // Without this cast the bytes from 0x80 up would be negative where char is signed, and the
        // comparison with 0xC0 would miss them.
        const auto b = static_cast<unsigned char>(c);
        // The recount goes by bit patterns: a byte of the form 10xxxxxx continues a sequence, and
        // in valid text one from 0xC0 up starts one. The euro sign e2 82 ac adds two to the first
        // count and offers e2 as the widest lead byte.
        if ((b & 0xC0) == 0x80) ++continuation;
        if (b >= 0xC0) widest = std::max(widest, b);
      }
      EXPECT_FALSE(census.unchecked);
      EXPECT_EQ(census.continuation, continuation);
      EXPECT_EQ(census.widest, widest);
    }
  }
}

// The compact writer writes nested values through the engine's JSON writer, the indented one by hand: without the
// indentation both give the same text, floats in std::to_chars's layout and text that is no UTF-8 copied as it is.
std::string without_layout(std::string_view pretty) {
  // Drops newlines and spaces outside strings and keeps the ones inside. A member written as "a
  // b": 1 on an indented line of its own becomes "a b":1. To know where it is, the loop follows
  // the quotes and the escapes.
  std::string out;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    const char c = pretty[i];
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // The opening quote only switches the state and is then added by the last line of the loop, as
    // is any other character that is not layout.
    if (c == '"') in_string = true;
    if (c == '\n' || c == ' ') continue;
    out += c;
  }
  return out;
}

TEST(SnapshotCodecJson, CompactValuesMatchTheIndentedWriter) {
  // The text is left empty where only the agreement of the two writers is checked.
  struct Case {
    Json value;
    std::string text;  // the value's compact text, where the case names it
  };
  // std::to_chars takes the shorter of fixed and scientific notation, and fixed when they are
  // equal. So 1e-4 becomes 1e-04, five characters against the six of 0.0001, while 12300000 and
  // 1.23e+07 both have eight and the fixed form stays. A whole number in fixed form gets .0 so
  // that it reads back as a float. NaN, infinity and binary values have no JSON form and become
  // null.
  std::vector<Case> cases = {
      {Json::array({1e14, 1e15, 1e16, 1e-4, 1e-5, 0.0001234, 100.0, 12300000.0, -0.0, 0.0, 2.5, 5e-324}),
       "[1e+14,1e+15,1e+16,1e-04,1e-05,0.0001234,100.0,12300000.0,-0.0,0.0,2.5,5e-324]"},
      {Json::array({1.7976931348623157e308, -2.2250738585072014e-308, 0.1, 1.0 / 3, 123456789012345680000.0}), ""},
      {Json{{"a", "x\xff" "y\xc3(z\xed\xa0\x80\xe2\x82"}, {"b", "\"\\\b\f\n\r\t\x01\x1f\x7f \xc3\xa9 \xf0\x9f\x8e\x89"}},
       "{\"a\":\"x\xff" "y\xc3(z\xed\xa0\x80\xe2\x82\",\"b\":\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9 "
       "\xf0\x9f\x8e\x89\"}"},
      {Json{{"empty", Json::object()}, {"list", Json::array()}, {"n", nullptr}, {"t", true}, {"f", false},
            {"u", std::numeric_limits<std::uint64_t>::max()}, {"i", std::numeric_limits<std::int64_t>::min()},
            {"nan", std::nan("")}, {"inf", -HUGE_VAL}, {"bin", Json::binary({1, 2})}},
       R"({"bin":null,"empty":{},"f":false,"i":-9223372036854775808,"inf":null,"list":[],"n":null,"nan":null,)"
       R"("t":true,"u":18446744073709551615})"},
      {Json::array({Json::array({Json{{"k", Json::array({std::string(40, 'q') + "\xc3\xa9", 7})}}})}), ""},
      {Json::array({1e21, 1e22, 1.5e22, 18446744073709551616.0, 9007199254740993.0, 295147905179352825856.0,
                    123456789012345678901234.0, 4.35e-7, 9.999999999999999e-5, 0.001, 1e100, 1.2e-100}),
       ""},
  };
  // Random doubles of every magnitude: the writer's own digits and layout against std::to_chars's.
  std::mt19937_64 rng(7);
  // An array of at least 20000 floats, all written as one value.
  Json random = Json::array();
  while (random.size() < 20000) {
    // Random bits taken as a double spread over the whole range of exponents. Some of them are NaN
    // or infinity, which would be written as null and compare no digits, so they are left out.
    const double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) random.push_back(d);
    // The shift leaves 53 bits, which a double holds exactly, and the scaling by a power of two
    // from -70 to 69 keeps them. These fall in the middle range, which random bits alone seldom
    // hit.
    random.push_back(std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 140) - 70));
  }
  cases.push_back({random, ""});
  for (const auto& c : cases) {
    WorkflowSnapshot s = minimal();
    s.context_state["v"] = StateValue::json(c.value);
    s.metadata["m"] = c.value;
    s.pending_events.push_back({"e", c.value, std::nullopt});
    const auto compact = snapshot_to_json(s);
    const auto pretty = snapshot_to_json_pretty(s);
    ASSERT_TRUE(compact && pretty);
    // One comparison covers the value in a state entry, in an event and in the metadata, because
    // it is put into each of them above.
    EXPECT_EQ(*compact, without_layout(*pretty));
    if (!c.text.empty()) {
      // The search text includes the surrounding members, so the value has to end exactly where
      // the expected text ends.
      EXPECT_NE(compact->find("\"context_state\":{\"v\":{\"Json\":" + c.text + "}}"), std::string::npos) << *compact;
    }
  }
}

TEST(SnapshotCodecJson, TimestampFractions) {
  struct Case {
    nanoseconds extra;
    std::string text;
  };
  // The fraction is written in groups of three digits and only as long as needed: none for a whole
  // second, .500 for half a second, six digits for a microsecond and nine for a nanosecond.
  for (const auto& c : std::vector<Case>{{nanoseconds(0), "2025-01-01T00:00:00Z"},
                                         {milliseconds(500), "2025-01-01T00:00:00.500Z"},
                                         {microseconds(1), "2025-01-01T00:00:00.000001Z"},
                                         {nanoseconds(1), "2025-01-01T00:00:00.000000001Z"}}) {
    WorkflowSnapshot s = minimal();
    s.timestamp = test_time(c.extra);
    EXPECT_NE(snapshot_to_json(s)->find("\"timestamp\":\"" + c.text + "\""), std::string::npos) << c.text;
  }
}

TEST(SnapshotCodecJson, RoundTripBothWriters) {
  // Both texts have to give the same snapshot, so layout carries no meaning for the reader.
  for (bool pretty : {false, true}) {
    auto text = pretty ? snapshot_to_json_pretty(rich()) : snapshot_to_json(rich());
    ASSERT_TRUE(text);
    auto back = snapshot_from_json(*text);
    ASSERT_TRUE(back) << back.error().display();
    expect_equal(*back, rich());
  }
}

TEST(SnapshotCodecJson, AcceptedInputs) {
  // The end of a snapshot text, with the closing brace included, so a test puts an opening brace
  // and the first members before it. It has several accepted variations at once: a braced run id
  // in capitals, a timestamp with an offset, a state key and a metadata key given twice, and
  // events in named, reordered and positional form.
  const std::string tail =
      R"("run_id":"{00112233-4455-6677-8899-AABBCCDDEEFF}","timestamp":"2025-01-01T02:00:00+02:00",)"
      R"("context_state":{"k":{"Bytes":"abc"},"k":{"Native":[7]}},"collected_events":{},)"
      R"("pending_events":[{"event_type":"a","data":1,"source_step":null},{"data":2,"event_type":"b","x":[1]},)"
      R"(["c",3,"s"]],"metadata":{"m":1,"m":2}})";
  // White space after the snapshot is accepted, unlike any other trailing character, which
  // RefusedInputs shows with an x.
  auto r = snapshot_from_json(R"({"unknown":{"deep":[1,{"x":null}]},"workflow_name":"wf",)" + tail + " \n\t\r");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->version, 1u);
  EXPECT_EQ(r->run_id, test_uuid());
  // 02:00 at an offset of +02:00 is midnight UTC, so the reader converts to UTC and does not just
  // drop the offset.
  EXPECT_EQ(r->timestamp, test_time());
  // "k" came first as Bytes and then as Native, and the later entry stays, kind included.
  EXPECT_EQ(r->context_state.at("k"), StateValue::native({7}));
  ASSERT_EQ(r->pending_events.size(), 3u);
  EXPECT_EQ(r->pending_events[0], (SerializedEvent{"a", 1, std::nullopt}));
  EXPECT_EQ(r->pending_events[1], (SerializedEvent{"b", 2, std::nullopt}));
  EXPECT_EQ(r->pending_events[2], (SerializedEvent{"c", 3, "s"}));
  EXPECT_EQ(r->metadata.at("m"), Json(2));

  auto v0 = snapshot_from_json(R"({"version":0,"workflow_name":"wf",)" + tail);
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->version, 0u);

  // Positional form, and the named form in reverse member order.
  auto pos = snapshot_from_json(
      R"([1,"wf","00112233445566778899aabbccddeeff","2025-01-01T00:00:00Z",{"k":{"Bytes":[97,98,99]}},{},[],{}])");
  ASSERT_TRUE(pos) << pos.error().display();
  EXPECT_EQ(pos->context_state.at("k"), StateValue::bytes({97, 98, 99}));
  auto rev = snapshot_from_json(
      R"({"metadata":{},"pending_events":[],"collected_events":{},"context_state":{},)"
      R"("timestamp":"2025-01-01T00:00:00Z","run_id":"urn:uuid:00112233-4455-6677-8899-aabbccddeeff",)"
      R"("workflow_name":"wf","version":1})");
  ASSERT_TRUE(rev) << rev.error().display();
  // The text gives the members in reverse order and the run id with a urn:uuid: prefix, and
  // neither makes a difference to the result.
  expect_equal(*rev, minimal());
}

TEST(SnapshotCodecJson, RefusedInputs) {
  // The required members except workflow_name, without braces, so that each row can close the
  // object in its own way.
  const std::string rest =
      R"("run_id":"00112233-4455-6677-8899-aabbccddeeff","timestamp":"2025-01-01T00:00:00Z",)"
      R"("context_state":{},"collected_events":{},"pending_events":[],"metadata":{})";
  // Puts the member under test at the end of an otherwise complete object, so it is the only thing
  // that can be refused. The text before it is 180 bytes long, which is where columns such as 192
  // come from.
  auto with = [&](std::string field_json) { return "{\"workflow_name\":\"wf\"," + rest + "," + field_json + "}"; };
  struct Case {
    std::string text;
    std::string message;  // after "serialization error: "
  };
  // Columns count from 1 and point to the last byte the reader took, not to the start of the
  // faulty value. "version":-1 fills columns 181 to 192, and the error gives 192. An empty input
  // has column 0, since nothing was read. A wrong type is reported where it is met, so
  // {"run_id":5} names the integer and not the fields that are missing after it.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"5", "invalid type: integer `5`, expected struct WorkflowSnapshot at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct WorkflowSnapshot at line 1 column 3"},
      {"[]", "invalid length 1, expected struct WorkflowSnapshot with 8 elements at line 1 column 2"},
      {"[1,\"wf\"]", "invalid length 2, expected struct WorkflowSnapshot with 8 elements at line 1 column 8"},
      {"{\"workflow_name\":\"wf\"," + rest + "}x", "trailing characters at line 1 column 181"},
      {"{\"workflow_name\":\"wf\"}", "missing field `run_id` at line 1 column 22"},
      {"{\"workflow_name\":\"wf\",\n\"workflow_name\":\"x\"}", "duplicate field `workflow_name` at line 2 column 15"},
      {with(R"("version":2)"), "<mismatch>"},
      {with(R"("version":-1)"), "invalid value: integer `-1`, expected u32 at line 1 column 192"},
      {with(R"("version":4294967296)"), "invalid value: integer `4294967296`, expected u32 at line 1 column 200"},
      {with(R"("version":1.5)"), "invalid type: floating point `1.5`, expected u32 at line 1 column 193"},
      {with(R"("unknown":[1,)"), "expected value at line 1 column 194"},
      {R"({"run_id":5})", "invalid type: integer `5`, expected a formatted UUID string at line 1 column 11"},
      {R"({"run_id":"00112233-4455"})", "UUID parsing failed: "},
      {R"({"timestamp":7})", "invalid type: integer `7`, expected an RFC 3339 formatted date and time string at line 1 column 14"},
      {R"({"timestamp":"2025-01-01T00:00:00"})", "premature end of input at line 1 column 34"},
      {R"({"context_state":{"k":{"Text":1}}})", "unknown variant `Text`, expected one of `Json`, `Bytes`, `Native` at line 1 column 29"},
      {R"({"context_state":{"k":"Json"}})", "invalid type: unit variant, expected newtype variant at line 1 column 28"},
      {R"({"context_state":{"k":{"Json":1,"Bytes":[]}}})", "invalid length 2, expected map with a single key at line 1 column 43"},
      {R"({"context_state":{"k":{"Bytes":[1,256]}}})", "invalid value: integer `256`, expected u8 at line 1 column 37"},
      {R"({"context_state":[]})", "invalid type: sequence, expected a map at line 1 column 19"},
      {R"({"pending_events":[["a",1]]})", "invalid length 2, expected struct SerializedEvent with 3 elements at line 1 column 26"},
      {R"({"pending_events":[{"event_type":"a"}]})", "missing field `data` at line 1 column 37"},
      {R"({"pending_events":[{"data":1,"data":2}]})", "duplicate field `data` at line 1 column 35"},
      {R"({"workflow_name":"a\q"})", "invalid escape at line 1 column 21"},
      {"{\"workflow_name\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 20"},
      {"{\"workflow_name\":\"a\xff\"}", "invalid unicode code point at line 1 column 20"},
      {R"({"workflow_name":"a)", "EOF while parsing a string at line 1 column 19"},
      {R"({"workflow_name":"a",)", "EOF while parsing an object at line 1 column 21"},
      {R"({"workflow_name" 1})", "expected `:` at line 1 column 18"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"a":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"a":01})", "invalid number at line 1 column 7"},
      {R"({"a":1e999})", "number out of range at line 1 column 10"},
      {R"({"a":nul})", "expected ident at line 1 column 9"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"([1,"wf","00112233445566778899aabbccddeeff","2025-01-01T00:00:00Z",{},{},[],{},5])",
       "trailing characters at line 1 column 79"},
      {R"({"context_state":{"k":{"Bytes":{}}}})", "invalid type: map, expected byte array at line 1 column 33"},
  };
  for (const auto& c : cases) {
    auto r = snapshot_from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    if (c.message == "<mismatch>") {
      EXPECT_EQ(r.error().display(), "snapshot version 2 is newer than supported version 1");
      continue;
    }
    ASSERT_TRUE(r.error().is<WorkflowError::Serialization>()) << c.text;
    std::string shown = r.error().display();
    // A message that ends in a colon and a space is only a beginning; the rest of the text comes
    // from the UUID parser and is not fixed by this test.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(shown.starts_with("serialization error: " + c.message)) << shown;
    } else {
      EXPECT_EQ(shown, "serialization error: " + c.message) << c.text;
    }
  }
}

TEST(SnapshotCodecJson, RecursionLimit) {
  auto nested = [](std::size_t levels) {  // metadata value arrays; the snapshot and metadata objects are 2 levels
    return R"({"workflow_name":"wf","run_id":"00112233-4455-6677-8899-aabbccddeeff","timestamp":"2025-01-01T00:00:00Z",)"
           R"("context_state":{},"collected_events":{},"pending_events":[],"metadata":{"d":)" +
           std::string(levels, '[') + std::string(levels, ']') + "}}";
  };
  // 125 arrays and the two objects around them make 127 levels, which is the limit. With 126
  // arrays the next line gets the error.
  EXPECT_EQ(json_error(nested(125)), "<ok>");
  std::string e = json_error(nested(126));
  EXPECT_TRUE(e.starts_with("serialization error: recursion limit exceeded at line 1 column ")) << e;
  // The brackets are not closed, yet the error is about depth and not about the end of the text.
  // The limit stops the reader long before it has gone through the 100000 levels.
  EXPECT_TRUE(json_error(std::string(100000, '[')).find("recursion limit exceeded") != std::string::npos);
}

// Arrays nested `levels` deep around a null.
Json nested_arrays(std::size_t levels) {
  // Builds from the inside out: each pass wraps the value so far in an array of one element. With
  // 0 levels the result is the bare null.
  Json v = nullptr;
  for (std::size_t i = 0; i < levels; ++i) v = Json::array({std::move(v)});
  return v;
}

// Containers nested `levels` deep, arrays and objects in turn, each with scalars and empty containers beside the
// one that goes deeper (and one container after it).
Json nested_mixed(std::size_t levels) {
  // The innermost empty object already counts as one level, so the loop starts at 1 and adds the
  // remaining ones. Three levels give that object inside an array inside an object. `levels` has
  // to be at least 1, since 0 still gives the one object.
  Json v = Json::object();
  for (std::size_t i = 1; i < levels; ++i) {
    if (i % 2 == 1) {
      // The neighbours include empty containers before and after the deep element, so a depth
      // count that does not go back down when a container closes gives a wrong result here.
      v = Json::array({1, "s", Json::object(), std::move(v), nullptr, Json::array()});
    } else {
      Json o = Json::object();
      o["a"] = true;
      o["e"] = Json::array();
      o["m"] = std::move(v);
      o["z"] = 2.5;
      v = std::move(o);
    }
  }
  return v;
}

// Each writer writes a value at the deepest level its reader takes, and refuses one level more, in every place
// that holds JSON; whatever it writes reads back equal.
TEST(SnapshotCodec, WritersStopWhereTheirReadersStop) {
  // A place that holds JSON. `what` has a second use as part of the expected error text, so it
  // must match the writer's wording exactly.
  struct Place {
    const char* what;
    std::size_t around;  // containers around the value, the snapshot's own included
    void (*put)(WorkflowSnapshot&, Json);
  };
  const Place places[] = {
      {"context state `k`", 3, [](WorkflowSnapshot& s, Json v) { s.context_state["k"] = StateValue::json(std::move(v)); }},
      {"collected events `c`", 3, [](WorkflowSnapshot& s, Json v) { s.collected_events["c"].push_back(std::move(v)); }},
      {"pending event `e`", 3, [](WorkflowSnapshot& s, Json v) { s.pending_events.push_back({"e", std::move(v), {}}); }},
      {"metadata `m`", 2, [](WorkflowSnapshot& s, Json v) { s.metadata["m"] = std::move(v); }},
  };
  for (const Place& p : places) {
    // Both writers with both shapes: plain arrays, and arrays and objects in turn.
    for (auto [binary, nested] : {std::pair{false, &nested_arrays}, std::pair{true, &nested_arrays},
                                  std::pair{false, &nested_mixed}, std::pair{true, &nested_mixed}}) {
      const std::size_t limit = binary ? kSnapshotMsgpackDepth : kSnapshotJsonDepth;
      WorkflowSnapshot fits = minimal();
      // The containers around the value use up part of the limit. In JSON a metadata value has two
      // around it, so 127 - 2 = 125 levels still fit, the same number RecursionLimit finds for the
      // reader.
      p.put(fits, nested(limit - p.around));
      WorkflowSnapshot deeper = minimal();
      p.put(deeper, nested(limit - p.around + 1));
      if (binary) {
        auto bytes = snapshot_to_msgpack(fits);
        ASSERT_TRUE(bytes) << p.what;
        auto back = snapshot_from_msgpack(*bytes);
        ASSERT_TRUE(back) << p.what << ": " << back.error().display();
        // Writes the decoded snapshot again and compares the bytes.
        EXPECT_EQ(*snapshot_to_msgpack(*back), *bytes) << p.what;
        auto refused = snapshot_to_msgpack(deeper);
        ASSERT_FALSE(refused) << p.what;
        EXPECT_TRUE(refused.error().is<WorkflowError::BinarySerialization>());
        EXPECT_EQ(refused.error().display(), std::string("binary serialization error: depth limit exceeded: ") +
                                                 p.what + " nests deeper than the 1023 levels a MessagePack "
                                                 "snapshot reads back");
        // A snapshot read from the binary form at its limit is refused by the JSON writer with an error
        // instead of being written as text that the JSON reader refuses.
        if (p.around == 3) {
          // The value fits the binary limit of 1023 levels but lies far beyond the 127 of JSON.
          EXPECT_FALSE(snapshot_to_json(*back)) << p.what;
        }
      } else {
        // Both JSON writers have to stop at the same level and with the same message.
        for (auto write : {&snapshot_to_json, &snapshot_to_json_pretty}) {
          auto text = write(fits);
          ASSERT_TRUE(text) << p.what;
          auto back = snapshot_from_json(*text);
          ASSERT_TRUE(back) << p.what << ": " << back.error().display();
          EXPECT_EQ(*write(*back), *text) << p.what;
          auto refused = write(deeper);
          ASSERT_FALSE(refused) << p.what;
          EXPECT_TRUE(refused.error().is<WorkflowError::Serialization>());
          EXPECT_EQ(refused.error().display(), std::string("serialization error: recursion limit exceeded: ") +
                                                   p.what + " nests deeper than the 127 levels a JSON snapshot "
                                                   "reads back");
        }
      }
    }
  }
  // A scalar has depth 0 and an empty container already has 1. The second argument is a cap on the
  // count.
  EXPECT_EQ(json_nesting_depth(Json(1), 10), 0u);
  EXPECT_EQ(json_nesting_depth(Json::array(), 10), 1u);
  EXPECT_EQ(json_nesting_depth(nested_arrays(50), 10), 11u);  // counted up to the cap and one more
}

TEST(SnapshotCodecJson, TruncatedTextFailsCleanly) {
  std::string full = *snapshot_to_json_pretty(rich());
  // The text ends with the brace that closes the snapshot, so any shorter beginning of it is
  // incomplete.
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(snapshot_from_json(full.substr(0, n))) << n;
  }
  // Random byte changes give an error or a snapshot, never a crash.
  std::mt19937 rng(99);
  for (int k = 0; k < 2000; ++k) {
    std::string t = full;
    // Two bytes are replaced at random places, possibly by the values they had, so a result of
    // either kind is accepted.
    for (int f = 0; f < 2; ++f) t[rng() % t.size()] = static_cast<char>(rng());
    (void)snapshot_from_json(t);
  }
}

using rt::testutil::spell;

// The entries of a map in key order.
template <class Map>
std::vector<const typename Map::value_type*> by_key(const Map& m) {
  // Collects pointers to the entries and sorts them, which makes the order independent of how the
  // map itself iterates. The pointers refer into the map that was passed in, so it has to outlive
  // the result and stay unchanged meanwhile.
  std::vector<const typename Map::value_type*> out;
  for (const auto& e : m) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return out;
}

// A snapshot or an error, spelled so that two readings compare as text.
std::string spell(const WfResult<WorkflowSnapshot>& r) {
  // The error text is used in full, position included, so two readings that fail at different
  // places do not compare as equal.
  if (!r) return "error: " + r.error().display();
  const WorkflowSnapshot& s = *r;
  std::string out = std::to_string(s.version) + "|" + s.workflow_name + "|" + s.run_id.to_string() + "|" +
                    std::to_string(s.timestamp.time_since_epoch().count()) + "|state:";
  for (const auto* e : by_key(s.context_state)) {
    const auto& [k, v] = *e;
    out += k + "=" + std::string(state_value_kind_name(v.kind())) + ":";
    if (const Json* j = v.as_json()) {
      spell(*j, out);
    } else {
      // The value is not JSON on this branch, so it is Bytes or Native, and the kind decides which
      // pointer may be dereferenced.
      const Bytes& b = v.kind() == StateValue::Kind::Bytes ? *v.as_bytes() : *v.as_native();
      out += hex(b);
    }
    out += ";";
  }
  out += "|collected:";
  for (const auto* e : by_key(s.collected_events)) {
    const auto& [k, list] = *e;
    out += k + "=";
    for (const auto& e : list) spell(e, out), out += ",";
    out += ";";
  }
  out += "|pending:";
  for (const auto& ev : s.pending_events) {
    out += ev.event_type + "=";
    spell(ev.data, out);
    out += "/" + ev.source_step.value_or("<none>") + ";";
  }
  out += "|metadata:";
  for (const auto* e : by_key(s.metadata)) out += e->first + "=", spell(e->second, out), out += ";";
  return out;
}

// The reader keeps positions for the record's structure only and reads the values in it without them: both give
// the same snapshot or the same error (text and position) for any text.
void expect_same_reading(const std::string& text) {
  EXPECT_EQ(spell(snapshot_from_json(text)), spell(snapshot_from_json_tree(text))) << text;
}

// `value` (JSON text) in each place of a snapshot that holds JSON values, in the named and the positional forms, on
// one line and spread over lines, followed by the rest of the record or by an error after it.
std::vector<std::string> texts_holding(const std::string& value) {
  // Gives twelve texts for one value, six for each of its two layouts. The first is always the
  // complete named form on one line, and ValuesReadAsTheTreeReadsThem picks it by index 0.
  const std::string id = R"("00112233-4455-6677-8899-aabbccddeeff")", at = R"("2025-01-01T00:00:00Z")";
  std::vector<std::string> out;
  // The second layout puts line breaks around the value. Errors after it then lie on later lines,
  // which shows whether the line count was carried through the value.
  for (const std::string& v : {value, "\n  " + value + "\n "}) {
    const std::string state = R"({"a":{"Bytes":[1]},"k":{"Json":)" + v + "}}";
    // The value appears here twice in a row after a plain number, so reading has to go on
    // correctly directly after it.
    const std::string collected = "{\"c\":[1," + v + "," + v + "]}";
    const std::string pending = R"([{"event_type":"e","data":)" + v + R"(,"source_step":null},["f",)" + v + ",\"s\"]]";
    const std::string metadata = "{\"m\":" + v + ",\"n\":" + v + "}";
    out.push_back(R"({"version":1,"workflow_name":"wf","run_id":)" + id + ",\"timestamp\":" + at +
                  ",\"context_state\":" + state + ",\"collected_events\":" + collected + ",\"pending_events\":" +
                  pending + ",\"metadata\":" + metadata + "}");
    out.push_back("[1,\"wf\"," + id + "," + at + "," + state + "," + collected + "," + pending + "," + metadata + "]");
    // After the values: a structure error, a syntax error, a value past the record's end.
    out.push_back(R"({"metadata":)" + metadata + R"(,"context_state":)" + state + R"(,"workflow_name":5})");
    // The colon after workflow_name is left out, a syntax error on a new line after the values.
    out.push_back(R"({"pending_events":)" + pending + ",\n \"workflow_name\" 5}");
    // A ninth element after the full positional form, where the record should have ended.
    out.push_back("[1,\"wf\"," + id + "," + at + "," + state + "," + collected + "," + pending + "," + metadata + "," + v + "]");
    // The second collected_events is a repeated field, found after the values of the first have
    // been read.
    out.push_back(R"({"collected_events":)" + collected + R"(,"collected_events":{}})");
  }
  return out;
}

TEST(SnapshotCodecJson, ValuesReadAsTheTreeReadsThem) {
  for (const std::string& v : rt::testutil::json_edge_values()) {
    for (const std::string& text : texts_holding(v)) expect_same_reading(text);
  }
  // What the table shows, spelled out for a few: a value spread over lines moves the positions of what follows it.
  const std::string lines = "[1,\n2,\n3]";
  // The value ends on the third line, where 3]}, takes four columns, the name with its quotes
  // fifteen and the colon one, so the 5 stands in column 21.
  EXPECT_EQ(json_error(R"({"metadata":{"m":)" + lines + R"(},"workflow_name":5})"),
            "serialization error: invalid type: integer `5`, expected a string at line 3 column 21");
  EXPECT_EQ(json_error(std::string(R"({"metadata":{"m":[1,)") + "\n" + R"("\ud800"]}})"),
            "serialization error: unexpected end of hex escape at line 2 column 8");
  auto big = snapshot_from_json(texts_holding("[18446744073709551616,-0.0,1e-400]")[0]);
  ASSERT_TRUE(big) << big.error().display();
  const Json& held = *big->context_state.at("k").as_json();
  // 2 to the power of 64 is one more than the largest unsigned integer, so it is read as a float.
  // The sign of -0.0 must be checked by its bit, because -0.0 == 0.0 is true.
  EXPECT_TRUE(held[0].is_number_float() && held[0].get<double>() == 18446744073709551616.0);
  EXPECT_TRUE(std::signbit(held[1].get<double>()));
  // A number too small for a double becomes zero without an error, while one too large, such as
  // 1e999, is refused in RefusedInputs.
  EXPECT_TRUE(held[2].is_number_float() && held[2].get<double>() == 0.0);
}

// A random JSON value: every kind, strings with escapes and non-ASCII text, numbers over their whole ranges.
Json random_value(std::mt19937_64& rng, int depth) {
  // Pieces that the writers treat differently: quote, backslash and control characters that need
  // an escape, characters of two, three and four bytes, and the slash and 7f, which are copied.
  static const std::vector<std::string> pieces = {"a", "key", "\"", "\\", "\n", "\x01", "\xc3\xa9", "\xe4\xb8\xad",
                                                  "\xf0\x9f\x8e\x89", "/", " ", "\x7f"};
  auto text = [&] {
    std::string s;
    for (std::size_t n = rng() % 6; n > 0; --n) s += pieces[rng() % pieces.size()];
    return s;
  };
  // Below depth 4 only the six scalar kinds can come up, so the recursion ends and a value has at
  // most five nested containers.
  switch (rng() % (depth > 4 ? 6 : 8)) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    // The random shift varies the number of bits, so small numbers come up as often as very large
    // ones.
    case 2: return static_cast<std::uint64_t>(rng() >> (rng() % 64));
    // The shift by at least one keeps the value within the signed range. Negating it and taking
    // one away then reaches from -1 to the smallest int64 without overflow.
    case 3: return -static_cast<std::int64_t>(rng() >> (1 + rng() % 63)) - 1;
    case 4: {
      double d = std::bit_cast<double>(rng());
      // Random bits can be a NaN or an infinity, which would come back from JSON as null and break
      // the round trip, so a fraction takes their place.
      return std::isfinite(d) ? Json(d) : Json(static_cast<double>(rng() % 1000) / 7.0);
    }
    case 5: return text();
    case 6: {
      Json a = Json::array();
      for (std::size_t n = rng() % 5; n > 0; --n) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      Json o = Json::object();
      // The same random key can come up twice, in which case the later value replaces the earlier,
      // so the object may have fewer members than rounds.
      for (std::size_t n = rng() % 5; n > 0; --n) o[text()] = random_value(rng, depth + 1);
      return o;
    }
  }
}

TEST(SnapshotCodecJson, RandomValuesAndDamagedTextsReadAsTheTreeReadsThem) {
  // The length is given explicitly because the last byte is a NUL, which a view made from the
  // plain literal would leave out. Most of the bytes have a meaning in JSON, so a change tends to
  // hit the structure.
  static constexpr std::string_view kDamage{"\"\\{}[],:0-.eE \nu\xff\x01\0", 19};  // bytes a change puts in
  std::mt19937_64 rng(57);
  for (int k = 0; k < 300; ++k) {
    WorkflowSnapshot s = minimal();
    s.context_state["j"] = StateValue::json(random_value(rng, 0));
    s.context_state["b"] = StateValue::bytes({1, 2});
    s.collected_events["c"] = {random_value(rng, 0), random_value(rng, 0)};
    s.pending_events.push_back({"e", random_value(rng, 0), std::nullopt});
    s.metadata["m"] = random_value(rng, 0);
    for (auto write : {&snapshot_to_json, &snapshot_to_json_pretty}) {
      const std::string text = *write(s);
      auto back = snapshot_from_json(text);
      ASSERT_TRUE(back) << back.error().display();
      // The original is wrapped in a result so that the same function spells both sides. This
      // compares the reading with what was written, and the next line compares the two readers
      // with each other.
      EXPECT_EQ(spell(back), spell(WfResult<WorkflowSnapshot>(s)));
      EXPECT_EQ(spell(back), spell(snapshot_from_json_tree(text)));
      // The same text with a few bytes changed: a snapshot or an error, the same from both.
      for (int d = 0; d < 8; ++d) {
        std::string t = text;
        // One to three bytes are changed, counted anew for each copy, and the copy starts again
        // from the intact text each time.
        for (std::size_t f = 1 + rng() % 3; f > 0; --f) t[rng() % t.size()] = kDamage[rng() % kDamage.size()];
        expect_same_reading(t);
        // Also tries the damaged text cut at a random length, possibly down to nothing, so that
        // damage and an early end occur together.
        expect_same_reading(t.substr(0, rng() % t.size()));
      }
    }
  }
}

}  // namespace
}  // namespace drovik::core
