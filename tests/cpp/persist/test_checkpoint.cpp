/*
 * Checks how a workflow checkpoint is written to MessagePack and read back from MessagePack or
 * JSON: exact bytes, accepted variants, error texts and nesting limits. Many inputs are put
 * together by hand with a small byte builder and helpers for single fields and maps, so entries
 * can be repeated, left out or malformed. One sample record serves the round trip, the writing in
 * parts and the truncation test. JSON reading is also compared with a second, tree-based reader
 * over a table of edge values, with each outcome turned into text first. The newest-first sort is
 * checked on its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/msgpack.hpp"
#include "persist/checkpoint.hpp"
#include "runtime/json_value_cases.hpp"

namespace {

using namespace drovik::persist;
using drovik::rt::Uuid;
using drovik::rt::UtcTimestamp;

Bytes str_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Small MessagePack builder for hand-made inputs.
struct Mp {
  // Calls append here and return the builder, so they can be chained. Reading `b` at the end of a
  // chain copies it, and the copy outlives the temporary builder.
  Bytes b;
  // Takes bytes exactly as given, mostly type headers. Values must lie in 0 to 255, since the cast
  // drops higher bits.
  Mp& raw(std::initializer_list<int> v) {
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return *this;
  }
  // Writes the short string form, with the length in the low five bits of the header: `run_id` has
  // 6 bytes and gives 0xA6. It holds at most 31 bytes; a length of 32 would give 0xA0 again, the
  // header of an empty string.
  Mp& str(std::string_view s) {
    b.push_back(static_cast<uint8_t>(0xA0 | s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Appends without any header, so the argument is either a value already encoded or the content
  // of a header written just before. A 20-character timestamp, for instance, follows 0xB4, which
  // is 0xA0 plus 20.
  Mp& bytes(const Bytes& o) {
    b.insert(b.end(), o.begin(), o.end());
    return *this;
  }
};

// Both helpers dereference the parse result unchecked, so they may be given valid text only.
Uuid uuid(std::string_view s) { return *drovik::rt::parse_uuid(s); }
UtcTimestamp ts(std::string_view s) { return *drovik::rt::parse_rfc3339(s); }

WorkflowCheckpoint sample() {
  WorkflowCheckpoint cp;
  cp.workflow_name = "demo";
  cp.run_id = uuid("0f8c2a9e-3b1d-4c55-9a7e-2d6b1f0c4e81");
  cp.timestamp = ts("2025-03-01T12:00:05.123456789Z");
  // The values are picked for their encodings: a small integer, a float with an integral value, a
  // negative number too large for 16 bits, and the largest unsigned 64-bit number. The second
  // event below has null data, which must survive as well.
  cp.state = {{"count", 3}, {"ratio", 1.0}, {"neg", -70000}, {"big", std::numeric_limits<uint64_t>::max()},
              {"nested", Json::parse(R"({"a":[1,"x",null,true]})")}};
  cp.pending_events = {{"drovik::StartEvent", Json::parse(R"({"q":"hi"})")}, {"Other", nullptr}};
  cp.metadata = {{"owner", "me"}};
  return cp;
}

// Entries of the stored map after the first `skip` fields, for building variants.
Bytes field(std::string_view name, const Bytes& value) { return Mp{}.str(name).bytes(value).b; }

TEST(Checkpoint, EmptyRecordHasTheDocumentedBytes) {
  // Only the name is set. The record still writes all six entries: a run id of 16 zero bytes, the
  // epoch as timestamp, and empty containers, 0x80 for a map and 0x90 for an array.
  WorkflowCheckpoint cp;
  cp.workflow_name = "demo";
  Bytes want = Mp{}
                   .raw({0x86})
                   .str("workflow_name").str("demo")
                   .str("run_id").raw({0xC4, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
                   .b;
  Bytes rest = Mp{}
                   .str("timestamp")
                   .raw({0xB4}).bytes(str_bytes("1970-01-01T00:00:00Z"))
                   .str("state").raw({0x80})
                   .str("pending_events").raw({0x90})
                   .str("metadata").raw({0x80})
                   .b;
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(cp.to_msgpack(), want);
  // The sum is 1 byte for the map header, 19 for the name entry, 25 for the run id, 31 for the
  // timestamp, 7 for state, 16 for the events and 10 for metadata.
  EXPECT_EQ(want.size(), 109u);
}

TEST(Checkpoint, TimestampFractionUsesFewestExactDigits) {
  struct Case { uint32_t nanos; std::string text; };
  // The fraction is written with 0, 3, 6 or 9 digits, whichever is the shortest that loses
  // nothing. 1500000 ns is 1.5 ms: three digits would cut it to .001, so it takes six, .001500.
  for (const Case& c : std::vector<Case>{{0, "1970-01-01T00:00:00Z"},
                                         {500000000, "1970-01-01T00:00:00.500Z"},
                                         {1500000, "1970-01-01T00:00:00.001500Z"},
                                         {1, "1970-01-01T00:00:00.000000001Z"}}) {
    WorkflowCheckpoint cp;
    cp.timestamp.nanos = c.nanos;
    Bytes b = cp.to_msgpack();
    // The timestamp is stored as a string, so its text can be searched for directly in the encoded
    // bytes.
    std::string s(b.begin(), b.end());
    EXPECT_NE(s.find(c.text), std::string::npos) << c.text;
    auto back = WorkflowCheckpoint::from_msgpack(b);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->timestamp, cp.timestamp);
  }
}

TEST(Checkpoint, ValuesEncodeNativelyAndRoundTrip) {
  WorkflowCheckpoint cp = sample();
  Bytes b = cp.to_msgpack();
  std::string s(b.begin(), b.end());
  // 1.0 as float 64, u64 max as uint 64, -70000 as int 32.
  EXPECT_NE(s.find(std::string("\xA5ratio\xCB\x3F\xF0\0\0\0\0\0\0", 15)), std::string::npos);
  // The literal is split after the header because `b` is a hex digit and would otherwise be taken
  // into the escape.
  EXPECT_NE(s.find("\xA3" "big\xCF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), std::string::npos);
  // -70000 in 32-bit two's complement is 0xFFFEEE90, stored with the high byte first.
  EXPECT_NE(s.find(std::string("\xA3neg\xD2\xFF\xFE\xEE\x90", 9)), std::string::npos);
  auto back = decode_stored_checkpoint(b);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, cp);
  // JSON numbers compare by value, so 1.0 equals 1 and the equality above would not notice a float
  // that came back as an integer. The type needs its own check.
  EXPECT_TRUE(back->state.at("ratio").is_number_float());
  EXPECT_EQ(back->state.at("big").get<uint64_t>(), std::numeric_limits<uint64_t>::max());
}

TEST(Checkpoint, StoredFormInPartsIsTheRecordsOwn) {
  // The record's fields written in parts around state and metadata maps of another writer give its bytes.
  WorkflowCheckpoint cp = sample();
  auto write_map = [](drovik::core::msgpack::Writer& w, const std::map<std::string, Json>& m) {
    w.map_header(m.size());
    for (const auto& [k, v] : m) {
      w.str(k);
      w.json(v);
    }
  };
  // State and metadata are emptied in the copy, so their contents in the output can only come from
  // `write_map`.
  WorkflowCheckpoint head = cp;
  head.state.clear();
  head.metadata.clear();
  drovik::core::msgpack::Writer w;
  // The calls must come in stored order. `write_map` writes a map but no key in front of it, so
  // for the bytes to match, the head has to end with the key `state` and the events part with the
  // key `metadata`.
  write_stored_head(w, head);
  write_map(w, cp.state);
  write_stored_events(w, head);
  write_map(w, cp.metadata);
  EXPECT_EQ(w.take(), cp.to_msgpack());
}

TEST(Checkpoint, RunIdAcceptedInEveryForm) {
  const std::string canonical = "0f8c2a9e-3b1d-4c55-9a7e-2d6b1f0c4e81";
  for (std::string text : {canonical, std::string("0F8C2A9E3B1D4C559A7E2D6B1F0C4E81"), "{" + canonical + "}",
                           "urn:uuid:" + canonical}) {
    // The timestamp carries an offset on purpose: 14:00 at +02:00 must come back as 12:00 UTC. The
    // run id is always printed in lower case with hyphens, whatever form was read.
    std::string json = R"({"workflow_name":"w","run_id":")" + text +
                       R"(","timestamp":"2025-03-01T14:00:00+02:00","state":{},"pending_events":[],"metadata":{}})";
    auto cp = decode_stored_checkpoint(std::string_view(json));
    ASSERT_TRUE(cp) << text << ": " << cp.error().message;
    EXPECT_EQ(cp->run_id.to_string(), canonical);
    EXPECT_EQ(drovik::rt::format_rfc3339(cp->timestamp), "2025-03-01T12:00:00Z");
  }
  // As an array of 16 integers in MessagePack.
  WorkflowCheckpoint cp = sample();
  // Header of an array with a 16-bit length, here 0x0010, that is 16 elements.
  Bytes arr = Mp{}.raw({0xDC, 0x00, 0x10}).b;
  for (uint8_t x : cp.run_id.bytes) {
    // Integers up to 0x7F are their own encoding, larger ones need the marker. Without it the id's
    // second byte, 0x8C, would be read as the header of a map with 12 entries.
    if (x >= 0x80) arr.push_back(0xCC);  // uint 8
    arr.push_back(x);
  }
  // 0x96 opens the record as an array of six values without names, so order alone tells them
  // apart. The last three bytes are an empty state, no events and empty metadata.
  Bytes b = Mp{}.raw({0x96}).str("w").bytes(arr).bytes(Mp{}.raw({0xB4}).bytes(str_bytes("2025-03-01T12:00:00Z")).b)
                .raw({0x80, 0x90, 0x80}).b;
  auto got = WorkflowCheckpoint::from_msgpack(b);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->run_id, cp.run_id);
  // A 15-byte bin fails.
  Bytes bad = Mp{}.raw({0x96}).str("w").raw({0xC4, 15}).bytes(Bytes(15, 1))
                  .bytes(Mp{}.raw({0xB4}).bytes(str_bytes("2025-03-01T12:00:00Z")).b).raw({0x80, 0x90, 0x80}).b;
  // Header and data agree on 15 bytes, so the input is not cut short; what has to be refused is
  // the length of the id itself.
  auto e = WorkflowCheckpoint::from_msgpack(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message.rfind("UUID parsing failed: ", 0), 0u) << e.error().message;
}

// Builds the map form from named entries so that fields can be added, repeated or left out.
Bytes map_of(const std::vector<Bytes>& entries) {
  // The short map header holds at most 15 entries; 16 would turn it into 0x90, an empty array.
  // Repeated entries count too, so the header matches what follows.
  Bytes b{static_cast<uint8_t>(0x80 | entries.size())};
  for (const auto& e : entries) b.insert(b.end(), e.begin(), e.end());
  return b;
}

TEST(Checkpoint, MapFormFieldRules) {
  const Bytes name = field("workflow_name", Mp{}.str("w").b);
  const Bytes id = field("run_id", Mp{}.raw({0xC4, 0x10}).bytes(Bytes(16, 7)).b);
  const Bytes time = field("timestamp", Mp{}.raw({0xB4}).bytes(str_bytes("2025-03-01T12:00:00Z")).b);
  const Bytes state = field("state", Mp{}.raw({0x81}).str("k").raw({0x01}).b);
  const Bytes events = field("pending_events", Mp{}.raw({0x90}).b);
  const Bytes meta = field("metadata", Mp{}.raw({0x80}).b);
  // The value is `[[1], null]`. Skipping it means walking through the nested array; a reader that
  // skipped a single item would take the rest for the next key.
  const Bytes unknown = field("extra", Mp{}.raw({0x92, 0x91, 0x01, 0xC0}).b);
  // Keys given by position.
  const Bytes meta_by_pos = Mp{}.raw({0x05, 0x80}).b;

  struct Case { const char* what; std::vector<Bytes> entries; std::string error; };
  // An empty error text means that the record must be read. In the last case the run id, the
  // events and the metadata are all absent, and the message names the run id because it comes
  // first in field order. A repeated field is refused even when both values are equal.
  std::vector<Case> cases = {
      {"unknown key skipped", {name, id, unknown, time, state, events, meta}, ""},
      {"position key", {name, id, time, state, events, meta_by_pos}, ""},
      {"state twice", {name, id, time, state, state, events, meta}, "duplicate field `state`"},
      {"metadata missing", {name, id, time, state, events}, "missing field `metadata`"},
      {"first missing in field order", {name, time, state}, "missing field `run_id`"},
  };
  for (const auto& c : cases) {
    auto r = WorkflowCheckpoint::from_msgpack(map_of(c.entries));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message;
      // State comes after the skipped entry, so its value also shows that reading resumed at the
      // right byte.
      EXPECT_EQ(r->state.at("k"), 1) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message, c.error) << c.what;
    }
  }
}

TEST(Checkpoint, ArrayFormNeedsExactlySixElements) {
  const std::string head = R"(["w","0f8c2a9e-3b1d-4c55-9a7e-2d6b1f0c4e81","2025-03-01T12:00:00Z",{},[["t",1]])";
  auto six = WorkflowCheckpoint::from_json(head + ",{}]");
  ASSERT_TRUE(six) << six.error().message;
  // An event may be written as a pair of type and data as well as an object with names.
  EXPECT_EQ(six->pending_events.at(0), (PersistedEvent{"t", 1}));
  auto five = WorkflowCheckpoint::from_json(head + "]");
  ASSERT_FALSE(five);
  EXPECT_NE(five.error().message.find("struct WorkflowCheckpoint with 6 elements"), std::string::npos);
  EXPECT_FALSE(WorkflowCheckpoint::from_json(head + ",{},1]"));
  // Same in MessagePack: the record as an array.
  Bytes b = Mp{}.raw({0x96}).str("w").raw({0xC4, 0x10}).bytes(Bytes(16, 1))
                .bytes(Mp{}.raw({0xB4}).bytes(str_bytes("2025-03-01T12:00:00Z")).b)
                .raw({0x80, 0x91, 0x82, 0x00}).str("t").raw({0x01, 0xC0, 0x80}).b;
  // The single event is a map keyed by position: key 0 holds the type `t` and key 1 holds nil,
  // which is valid data.
  auto mp = WorkflowCheckpoint::from_msgpack(b);
  ASSERT_TRUE(mp) << mp.error().message;
  EXPECT_EQ(mp->pending_events.at(0), (PersistedEvent{"t", nullptr}));
  // Only the header changes, from six elements to five. Bytes after the value are ignored, so the
  // refusal is due to the metadata no longer being part of the record.
  b[0] = 0x95;
  EXPECT_FALSE(WorkflowCheckpoint::from_msgpack(b));
}

TEST(Checkpoint, EventWithoutDataFails) {
  auto r = WorkflowCheckpoint::from_json(
      R"({"workflow_name":"w","run_id":"0f8c2a9e-3b1d-4c55-9a7e-2d6b1f0c4e81","timestamp":"2025-03-01T12:00:00Z",)"
      R"("state":{},"pending_events":[{"event_type":"t"}],"metadata":{}})");
  ASSERT_FALSE(r);
  // Column 151 is the closing brace of the event, the point where the reader knows that `data`
  // will not come. Null data is accepted, absent data is not.
  EXPECT_EQ(r.error().message, "missing field `data` at line 1 column 151");
}

TEST(Checkpoint, StoredEntryDecodingOrder) {
  const std::string json =
      R"({"workflow_name":"w","run_id":"0f8c2a9e-3b1d-4c55-9a7e-2d6b1f0c4e81","timestamp":"2025-03-01T12:00:00Z",)"
      R"("state":{"a":1},"pending_events":[],"metadata":{}})";
  ASSERT_TRUE(decode_stored_checkpoint(std::string_view(json)));
  // Unlike MessagePack, JSON allows nothing but whitespace after the record.
  auto trailing = decode_stored_checkpoint(std::string_view(json + " 1"));
  ASSERT_FALSE(trailing);
  // MessagePack ignores bytes after the value.
  Bytes mp = sample().to_msgpack();
  mp.push_back(0x01);
  // MessagePack never assigns 0xC1 to anything, so success here means that the trailing bytes were
  // not decoded.
  mp.push_back(0xC1);
  EXPECT_TRUE(decode_stored_checkpoint(mp));
  // Neither form: the JSON reader's error, not the MessagePack one.
  auto x = decode_stored_checkpoint(std::string_view("x"));
  ASSERT_FALSE(x);
  // Read as MessagePack, the letter `x` is 0x78, the integer 120, which is no record either. The
  // caller gets the message with a line number, which is of use for text.
  EXPECT_EQ(x.error().message.find("MessagePack"), std::string::npos) << x.error().message;
  EXPECT_NE(x.error().message.find("line 1"), std::string::npos) << x.error().message;
}

// A state value nested `levels` containers deep, the record itself being level 1.
Bytes nested_msgpack(size_t state_value_levels) {
  Bytes value;
  // Each 0x91 opens an array with one element, the next one, and the innermost holds the integer
  // 1. Two levels give 91 91 01, which is `[[1]]`.
  for (size_t i = 0; i < state_value_levels; ++i) value.push_back(0x91);
  value.push_back(0x01);
  Bytes b = map_of({field("workflow_name", Mp{}.str("w").b), field("run_id", Mp{}.raw({0xC4, 0x10}).bytes(Bytes(16, 2)).b),
                    field("timestamp", Mp{}.raw({0xB4}).bytes(str_bytes("2025-03-01T12:00:00Z")).b),
                    field("state", Mp{}.raw({0x81}).str("k").bytes(value).b), field("pending_events", Mp{}.raw({0x90}).b),
                    field("metadata", Mp{}.raw({0x80}).b)});
  return b;
}

TEST(Checkpoint, NestingDepthIsBounded) {
  // Record = 1, state map = 2, so n array levels put the innermost at level 2 + n.
  EXPECT_TRUE(WorkflowCheckpoint::from_msgpack(nested_msgpack(1021)));
  // 1022 levels put the innermost array at level 1024, which is refused, while level 1023 just
  // above is accepted.
  auto deep = WorkflowCheckpoint::from_msgpack(nested_msgpack(1022));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "depth limit exceeded");
  // Hostile input: a million nested arrays must fail, not overflow the stack.
  Bytes hostile(1'000'000, 0x91);
  EXPECT_FALSE(decode_stored_checkpoint(hostile));
  std::string deep_json(1'000'000, '[');
  EXPECT_FALSE(decode_stored_checkpoint(std::string_view(deep_json)));

  auto json_nested = [](size_t levels) {
    return R"({"workflow_name":"w","run_id":"0f8c2a9e-3b1d-4c55-9a7e-2d6b1f0c4e81","timestamp":"2025-03-01T12:00:00Z",)"
           R"("state":{"k":)" + std::string(levels, '[') + std::string(levels, ']') +
           R"(},"pending_events":[],"metadata":{}})";
  };
  EXPECT_TRUE(WorkflowCheckpoint::from_json(json_nested(125)));  // innermost at level 127
  // The record and its state map take two levels, so 126 arrays reach level 128, one more than is
  // accepted. The brackets are balanced, so depth is the only reason to fail.
  auto j = WorkflowCheckpoint::from_json(json_nested(126));
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message.rfind("recursion limit exceeded at line 1 column ", 0), 0u) << j.error().message;
}

TEST(Checkpoint, TruncatedAndHostileInputFailsCleanly) {
  Bytes full = sample().to_msgpack();
  // Starts with empty input and stops one byte short of the full record, which is itself valid.
  // The last bytes belong to the metadata, so each shorter prefix lacks something the record
  // needs.
  for (size_t n = 0; n < full.size(); ++n) {
    auto r = WorkflowCheckpoint::from_msgpack(std::span<const uint8_t>(full.data(), n));
    EXPECT_FALSE(r) << "prefix " << n;
  }
  // Length headers claiming far more than is there.
  for (Bytes b : {Bytes{0xDF, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes{0xDD, 0x7F, 0xFF, 0xFF, 0xFF, 0x01},
                  Bytes{0x81, 0xDB, 0xFF, 0xFF, 0xFF, 0xF0, 'a'}, Bytes{0x81, 0xC6, 0xFF, 0xFF, 0xFF, 0xFF}}) {
    // The first input claims 4294967295 map entries with nothing behind the header. Running out of
    // input must be the reported reason, so memory must not be set aside on the strength of the
    // claimed count.
    auto r = WorkflowCheckpoint::from_msgpack(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unexpected end of MessagePack input");
  }
  auto scalar = WorkflowCheckpoint::from_msgpack(Bytes{0x05});
  ASSERT_FALSE(scalar);
  EXPECT_EQ(scalar.error().message, "invalid type: integer `5`, expected struct WorkflowCheckpoint");
}

TEST(Checkpoint, NonJsonValuesAndSpecialFloats) {
  // Puts one encoded value into a record that is otherwise valid, so a refusal can only be due to
  // that value.
  auto with_state_value = [](const Bytes& v) {
    return map_of({field("workflow_name", Mp{}.str("w").b), field("run_id", Mp{}.raw({0xC4, 0x10}).bytes(Bytes(16, 2)).b),
                   field("timestamp", Mp{}.raw({0xB4}).bytes(str_bytes("2025-03-01T12:00:00Z")).b),
                   field("state", Mp{}.raw({0x81}).str("k").bytes(v).b), field("pending_events", Mp{}.raw({0x90}).b),
                   field("metadata", Mp{}.raw({0x80}).b)});
  };
  // These four bytes are positive infinity as a 32-bit float. JSON has no such number, so it is
  // read as null and the record is still accepted.
  auto inf = WorkflowCheckpoint::from_msgpack(with_state_value({0xCA, 0x7F, 0x80, 0x00, 0x00}));
  ASSERT_TRUE(inf) << inf.error().message;
  EXPECT_TRUE(inf->state.at("k").is_null());
  // 0x3F000000 is 0.5, which a 32-bit float holds exactly, so widening it to a double changes
  // nothing.
  auto half = WorkflowCheckpoint::from_msgpack(with_state_value({0xCA, 0x3F, 0x00, 0x00, 0x00}));
  ASSERT_TRUE(half);
  EXPECT_EQ(half->state.at("k").get<double>(), 0.5);
  EXPECT_FALSE(WorkflowCheckpoint::from_msgpack(with_state_value({0xC4, 0x01, 0x00})));        // bin
  EXPECT_FALSE(WorkflowCheckpoint::from_msgpack(with_state_value({0xD4, 0x01, 0x00})));        // ext
  // Integer keys stand for field positions in the record itself, but a map inside a JSON value
  // must have string keys.
  EXPECT_FALSE(WorkflowCheckpoint::from_msgpack(with_state_value({0x81, 0x01, 0x01})));        // int key
  // 0xC3 starts a two-byte character, and 0x28 is not in the range 0x80 to 0xBF that its second
  // byte needs.
  EXPECT_FALSE(WorkflowCheckpoint::from_msgpack(with_state_value({0xA2, 0xC3, 0x28})));        // bad UTF-8
  auto neg = WorkflowCheckpoint::from_msgpack(with_state_value({0xD0, 0x05}));  // int 8 holding 5
  ASSERT_TRUE(neg);
  // The number's kind follows its value and not its stored type: 5 is not negative, so it becomes
  // unsigned although it came in a signed form.
  EXPECT_TRUE(neg->state.at("k").is_number_unsigned());
}

TEST(Checkpoint, ErrorDisplays) {
  struct Case { PersistError e; std::string text; };
  // Each kind puts its own prefix before the detail; the one for a missing checkpoint prints the
  // whole id, even when it is all zeros.
  for (const auto& c : std::vector<Case>{
           {PersistError::storage("x"), "storage error: x"},
           {PersistError::serialization(DecodeError{"bad"}), "serialization error: bad"},
           {PersistError::not_found(Uuid{}), "checkpoint not found: 00000000-0000-0000-0000-000000000000"},
           {PersistError::database("d"), "database error: d"},
           {PersistError::binary_serialization("b"), "binary serialization error: b"},
           {PersistError::redis("r"), "redis error: r"}})
    EXPECT_EQ(c.e.display(), c.text);
}

TEST(Checkpoint, SortIsNewestFirstAndStable) {
  std::vector<WorkflowCheckpoint> v(5);
  const char* times[] = {"2025-03-01T10:00:00Z", "2025-03-01T10:00:00.5Z", "2025-03-01T09:59:59Z",
                         "2025-03-01T09:00:00+02:00", "2025-03-01T10:00:00Z"};
  for (int i = 0; i < 5; ++i) {
    v[i].timestamp = ts(times[i]);
    // The name records the original place, so the order after sorting can be read off as a string
    // of digits.
    v[i].workflow_name = std::to_string(i);
  }
  sort_newest_first(v);
  std::string order;
  for (auto& c : v) order += c.workflow_name;
  // Entry 1 is half a second newer than entries 0 and 4, which are equal and keep their order.
  // Entry 2 follows at 09:59:59, and entry 3 comes last because 09:00 at +02:00 is 07:00 UTC.
  EXPECT_EQ(order, "10423");
}

// A checkpoint or an error, spelled so that two readings compare as text.
std::string spell(const Decoded<WorkflowCheckpoint>& r) {
  using drovik::rt::testutil::spell;
  // Errors are compared by their full message, which for JSON includes line and column.
  if (!r) return "error: " + r.error().message;
  std::string out = r->workflow_name + "|" + r->run_id.to_string() + "|" +
                    std::to_string(r->timestamp.secs) + "." + std::to_string(r->timestamp.nanos) + "|state:";
  // The body is one comma expression: the key is added, the value is appended to `out` in place,
  // then the separator. The order matters, since all three write to the same string.
  for (const auto& [k, v] : r->state) out += k + "=", spell(v, out), out += ";";
  out += "|pending:";
  for (const auto& e : r->pending_events) out += e.event_type + "=", spell(e.data, out), out += ";";
  out += "|metadata:";
  for (const auto& [k, v] : r->metadata) out += k + "=", spell(v, out), out += ";";
  return out;
}

// `value` (JSON text) in each place of a checkpoint that holds JSON values, in the map and the array forms, on one
// line and spread over lines, followed by the rest of the record or by an error after it.
std::vector<std::string> checkpoint_texts_holding(const std::string& value) {
  const std::string id = R"("0f8c2a9e-3b1d-4c55-9a7e-2d6b1f0c4e81")", at = R"("2025-03-01T12:00:05Z")";
  std::vector<std::string> out;
  // The second form puts line breaks around the value, so the positions of everything after it
  // depend on the reader counting lines inside values too.
  for (const std::string& v : {value, "\n  " + value + "\n "}) {
    const std::string state = "{\"a\":1,\"k\":" + v + ",\"z\":" + v + "}";
    // The first event is an object that also has the value under an unknown key `x`, the second is
    // a pair. Data is thus both kept and skipped within one list.
    const std::string pending = R"([{"event_type":"e","data":)" + v + R"(,"x":)" + v + R"(},["f",)" + v + "]]";
    const std::string metadata = "{\"m\":" + v + ",\"n\":" + v + "}";
    const std::string head = "[\"wf\"," + id + "," + at + ",";
    // `other` is no field of the record, so the value there has to be passed over, yet an error
    // inside it must still be found.
    out.push_back(R"({"workflow_name":"wf","run_id":)" + id + ",\"timestamp\":" + at + ",\"state\":" + state +
                  ",\"pending_events\":" + pending + ",\"metadata\":" + metadata + ",\"other\":" + v + "}");
    // Must stay the second text in the list: the test below takes the array form on one line by
    // index 1.
    out.push_back(head + state + "," + pending + "," + metadata + "]");
    // After the values: a structure error, a syntax error, an element past the record's end, a repeated field.
    out.push_back(R"({"metadata":)" + metadata + R"(,"state":)" + state + R"(,"pending_events":[],"run_id":)" + id +
                  R"(,"timestamp":)" + at + R"(,"workflow_name":5})");
    // The colon after the name is left out, on a line of its own, so the syntax error comes after
    // values that have already been read.
    out.push_back(R"({"pending_events":)" + pending + ",\n \"workflow_name\" 5}");
    out.push_back(head + state + "," + pending + "," + metadata + "," + v + "]");
    out.push_back(R"({"state":)" + state + R"(,"state":{}})");
    // An event of the wrong shape after its data.
    out.push_back(head + "{}," + R"([["e",)" + v + ",1]],{}]");
  }
  return out;
}

// The reader keeps positions for the record's structure only and reads the values in it without them: both give
// the same checkpoint or the same error (text and position) for any text.
TEST(Checkpoint, JsonValuesReadAsTheTreeReadsThem) {
  for (const std::string& v : drovik::rt::testutil::json_edge_values()) {
    for (const std::string& text : checkpoint_texts_holding(v)) {
      // The input text is printed on a mismatch, since one edge value yields 14 texts, seven in
      // each layout.
      EXPECT_EQ(spell(WorkflowCheckpoint::from_json(text)), spell(checkpoint_from_json_tree(text))) << text;
    }
  }
  // What the table shows, spelled out for a few: a value spread over lines moves the positions of what follows it.
  const std::string lines = "[1,\n2,\n3]";
  const auto typed = WorkflowCheckpoint::from_json(
      R"({"metadata":{"m":)" + lines + R"(},"state":{},"pending_events":[],"run_id":"0f8c2a9e-3b1d-4c55-9a7e-2d6b1f0c4e81",)"
      R"("timestamp":"2025-03-01T12:00:05Z","workflow_name":5})");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message, "invalid type: integer `5`, expected a string at line 3 column 135");
  const auto escape = WorkflowCheckpoint::from_json(std::string(R"({"state":{"k":[1,)") + "\n" + R"("\ud800"]}})");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().message, "unexpected end of hex escape at line 2 column 8");
  const auto big = WorkflowCheckpoint::from_json(checkpoint_texts_holding("[18446744073709551616,-0.0,1e-400]")[1]);
  ASSERT_TRUE(big) << big.error().message;
  const Json& held = big->state.at("k");
  // The number is 2 to the power 64, one more than an unsigned 64-bit integer can hold, so it is
  // kept as a float.
  EXPECT_TRUE(held[0].is_number_float() && held[0].get<double>() == 18446744073709551616.0);
  // -0.0 compares equal to 0.0, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(held[1].get<double>()));
  // 1e-400 is smaller than any double above zero; it is read as 0.0 and not refused.
  EXPECT_TRUE(held[2].is_number_float() && held[2].get<double>() == 0.0);
  std::string event_data, state_value;
  drovik::rt::testutil::spell(big->pending_events.at(1).data, event_data);
  drovik::rt::testutil::spell(held, state_value);
  // The same text stood in the second event and in the state, so both places must give the same
  // value.
  EXPECT_EQ(event_data, state_value);
}

}  // namespace
