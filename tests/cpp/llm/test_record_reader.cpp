/*
 * Checks how JSON becomes typed records and pins the exact error text when it cannot. A small
 * record with a required, an optional and a defaulted field goes through read_record, either
 * straight from a drovik::Json value or by way of read_json_text, whose errors also carry a line
 * and column. The remaining tests cover what surrounds that path: the nesting limit, number and
 * string parsing, enum names, UUID spellings and float output.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <string>

#include "llm/record_reader.hpp"
#include "runtime/json.hpp"

using namespace drovik::llm;

namespace {

// The initial 7 is the default for weight: it survives when the input has no such field, because
// nothing is then read into it.
struct Pair {
  std::string name;
  std::optional<std::uint32_t> count;
  std::uint32_t weight = 7;
};

// The order here matters twice. It is the element order of the array form, and the index that
// read_pair's callback branches on, so a reordered row needs the same change there.
constexpr FieldSpec kPairFields[] = {
    {"name", Presence::Required}, {"count", Presence::Optional}, {"weight", Presence::Defaulted}};

// The callback stores field i into the matching member and returns that read's status, so a bad
// field ends up as the error of the whole record.
Decoded<Pair> read_pair(ValueRef v) {
  Pair p;
  auto st = read_record(v, RecordName::structure("Pair"), kPairFields, [&](std::size_t i, ValueRef f) {
    return i == 0 ? read_into(f, p.name) : i == 1 ? read_into(f, p.count) : read_into(f, p.weight);
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return p;
}

// Gives the error message, or "<ok>" on success, so that an input accepted by mistake shows up as
// a plain string mismatch.
std::string text_error(std::string_view text) {
  auto r = read_json_text<Pair>(text, read_pair);
  return r ? std::string("<ok>") : r.error().message;
}

std::string value_error(const drovik::Json& j) {
  auto r = read_pair(j);
  return r ? std::string("<ok>") : r.error().message;
}

std::string nested(char open, char close, std::size_t depth) {
  return std::string(depth, open) + std::string(depth, close);
}

}  // namespace

TEST(RecordReader, ReadsMappingAndArrayForms) {
  auto a = read_pair(drovik::Json{{"name", "x"}, {"count", 3}, {"other", {1, 2}}});
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->name, "x");
  EXPECT_EQ(a->count, 3u);
  EXPECT_EQ(a->weight, 7u);
  // Two of three elements are enough because weight has a default, and the null for count reads as
  // an empty optional.
  auto b = read_json_text<Pair>(R"(["y", null])", read_pair);  // defaulted field at the end
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->name, "y");
  EXPECT_FALSE(b->count);
  auto c = read_json_text<Pair>(" {\"name\": \"z\", \"weight\": 1} \n ", read_pair);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->weight, 1u);
}

TEST(RecordReader, ErrorTextsFromValues) {
  struct Case {
    drovik::Json in;
    std::string message;
  };
  // Absent count is fine in a mapping but not in an array, where ["x"] fails with length 1.
  // 4294967296 is 2^32, one past the largest u32, so it is a value error, while 3.0 is a type
  // error although it is a whole number.
  const Case cases[] = {
      {drovik::Json::object(), "missing field `name`"},
      {{{"name", 1}}, "invalid type: integer `1`, expected a string"},
      {{{"name", "x"}, {"count", -1}}, "invalid value: integer `-1`, expected u32"},
      {{{"name", "x"}, {"count", 4294967296ull}}, "invalid value: integer `4294967296`, expected u32"},
      {{{"name", "x"}, {"count", 3.0}}, "invalid type: floating point `3.0`, expected u32"},
      {{{"name", "x"}, {"count", "3"}}, "invalid type: string \"3\", expected u32"},
      {drovik::Json::array({"x"}), "invalid length 1, expected struct Pair with 3 elements"},
      {drovik::Json::array({"x", 1, 2, 3}), "invalid length 4, expected fewer elements in array"},
      {"text", "invalid type: string \"text\", expected struct Pair"},
      {nullptr, "invalid type: null, expected struct Pair"},
      {true, "invalid type: boolean `true`, expected struct Pair"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.in), c.message) << c.in.dump();
}

TEST(RecordReader, ErrorTextsFromTextCarryPositions) {
  struct Case {
    std::string in;
    std::string message;
  };
  // Columns count from 1 and point at the character where the reader stopped. In the duplicate
  // case the second key spans columns 15 to 20, and 20 is its closing quote. An array that is too
  // long reports "trailing characters" here, at its first surplus element, not the "invalid length
  // 4" given for a value.
  const Case cases[] = {
      {"{}", "missing field `name` at line 1 column 2"},
      {"{\n  \"name\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 11"},
      {R"({"name": "a", "name": "b"})", "duplicate field `name` at line 1 column 20"},
      {R"({"name": "a"} x)", "trailing characters at line 1 column 15"},
      {R"(["a", 1, 2, 3])", "trailing characters at line 1 column 13"},
      {R"({"name": "a",})", "trailing comma at line 1 column 14"},
      {R"({"name": )", "EOF while parsing a value at line 1 column 9"},
      {"{\"name\": \"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.in), c.message) << c.in;
}

TEST(RecordReader, NestingIsBoundedAt127) {
  ASSERT_TRUE(parse_json_text(nested('[', ']', 127)));
  // The 128th bracket is the one refused, hence column 128.
  auto deep = parse_json_text(nested('[', ']', 128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 128");
  std::string objs;
  // These objects are never closed, so finding the recursion message also shows that the limit is
  // hit before the end of input is.
  for (int i = 0; i < 200; ++i) objs += "{\"a\":";
  auto objects = parse_json_text(objs);
  ASSERT_FALSE(objects);
  EXPECT_NE(objects.error().message.find("recursion limit exceeded"), std::string::npos);
  // A very deep input fails fast instead of exhausting the stack.
  EXPECT_FALSE(parse_json_text(std::string(1'000'000, '[')));
}

TEST(RecordReader, ParsesNumbersStringsAndDuplicates) {
  auto n = parse_json_text(R"({"a": 18446744073709551615, "b": -9223372036854775808, "c": 1e400, "d": "\u00e9\ud83d\ude00", "a": 1})");
  ASSERT_FALSE(n);  // 1e400 overflows
  // Same text with c changed to 2^64, one past the largest u64. It is kept as a float instead of
  // failing, since a double can hold that magnitude.
  auto m = parse_json_text(R"({"a": 18446744073709551615, "b": -9223372036854775808, "c": 18446744073709551616, "d": "\u00e9\ud83d\ude00", "a": 1})");
  ASSERT_TRUE(m) << m.error().message;
  const ValueRef v(*m);
  const auto members = v.members();
  ASSERT_EQ(members.size(), 5u);  // the repeated key is kept in source order
  EXPECT_EQ(members[0].value.as_u64(), 18446744073709551615ull);
  EXPECT_EQ(members[1].value.as_i64(), INT64_MIN);
  EXPECT_EQ(members[2].value.kind(), ValueKind::Float);
  // The escaped surrogate pair is joined into one code point of four UTF-8 bytes, after the two
  // bytes of the first escape.
  EXPECT_EQ(members[3].value.as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
  const drovik::Json j = v.to_json();
  EXPECT_EQ(j["a"], 1);  // last one wins in the dynamic value
  // A lone surrogate escape, a UTF-8 lead byte without its continuation and a leading zero are
  // each refused.
  EXPECT_FALSE(parse_json_text("\"\\ud800\""));
  EXPECT_FALSE(parse_json_text("\"\xC3\""));
  EXPECT_FALSE(parse_json_text("01"));
  // Underflow rounds to zero and is accepted, unlike the overflow of 1e400 above.
  auto tiny = parse_json_text("1e-400");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(ValueRef(*tiny).as_f64(), 0.0);
}

TEST(RecordReader, Enumerations) {
  static constexpr std::string_view kNames[] = {"manual", "input_required", "other"};
  auto a = read_external_enum(drovik::Json("input_required"), kNames);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->index, 1u);
  // A unit variant may also be written as a map with the name as its single key and null as the
  // value.
  auto b = read_unit_enum(drovik::Json{{"manual", nullptr}}, kNames);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, 0u);
  // Matching is case-sensitive, and the message lists the names in table order.
  EXPECT_EQ(read_unit_enum(drovik::Json("Manual"), kNames).error().message,
            "unknown variant `Manual`, expected one of `manual`, `input_required`, `other`");
  EXPECT_EQ(read_unit_enum(drovik::Json{{"a", 1}, {"b", 2}}, kNames).error().message,
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_unit_enum(drovik::Json(3), kNames).error().message,
            "invalid type: integer `3`, expected string or map");
}

TEST(RecordReader, UuidForms) {
  const std::string want = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Bare hex, upper case, braces and the URN prefix all come out in the one lower-case hyphenated
  // form.
  for (std::string form : {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto r = read_uuid(drovik::Json(form));
    ASSERT_TRUE(r) << form;
    EXPECT_EQ(*r, want);
  }
  EXPECT_FALSE(read_uuid(drovik::Json("67e55044-10b1-426f-9247")));
  // Right length and hyphens, but z is not a hex digit.
  EXPECT_FALSE(read_uuid(drovik::Json("zze55044-10b1-426f-9247-bb680e5fe0c8")));
}

TEST(RecordReader, FloatWriters) {
  // The float's own shortest decimal is written. Widened to double first, 0.7f would print as a
  // long tail of digits near 0.69999999.
  EXPECT_EQ(nlohmann::ordered_json(f32_json(0.7f)).dump(), "0.7");
  EXPECT_EQ(nlohmann::ordered_json(f32_json(29.97f)).dump(), "29.97");
  EXPECT_EQ(nlohmann::ordered_json(f32_json(30.0f)).dump(), "30.0");
  // JSON has no spelling for NaN or infinity, so both become null.
  EXPECT_TRUE(f32_json(std::numeric_limits<float>::quiet_NaN()).is_null());
  EXPECT_TRUE(f64_json(std::numeric_limits<double>::infinity()).is_null());
  // Every float survives the trip through its shortest decimal.
  for (float f : {0.1f, 1e-38f, 3.4028235e38f, 123456.789f, 1.0f / 3.0f}) {
    const std::string text = nlohmann::ordered_json(f32_json(f)).dump();
    // No input is 0, so a failed parse that leaves this untouched still fails the comparison.
    float back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, f) << text;
  }
  drovik::Json dyn = {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}};
  // Keys come out sorted at both levels, whatever order they were given in.
  EXPECT_EQ(dynamic_json(dyn).dump(), R"({"a":{"b":3,"y":2},"z":1})");
}
