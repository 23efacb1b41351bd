#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "runtime/json_reader.hpp"

using namespace drovik::rt;

namespace {

std::string error_of(std::string_view text) {
  auto r = parse_json_text(text);
  if (r) return "parsed";
  return r.error().message + " @" + std::to_string(r.error().pos.line) + ":" + std::to_string(r.error().pos.column);
}

}  // namespace

TEST(JsonReader, ErrorTextsAndPositions) {
  struct Case {
    std::string in;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value @1:0"},
      {"  \n ", "EOF while parsing a value @2:1"},
      {"[1] x", "trailing characters @1:5"},
      {"[1,]", "trailing comma @1:4"},
      {"{\"a\":1,}", "trailing comma @1:8"},
      {"[1 2]", "expected `,` or `]` @1:4"},
      {"{\"a\":1 2}", "expected `,` or `}` @1:8"},
      {"{\"a\" 1}", "expected `:` @1:6"},
      {"{1:2}", "key must be a string @1:2"},
      {"{", "EOF while parsing an object @1:1"},
      {"[1", "EOF while parsing a list @1:2"},
      {"nul", "EOF while parsing a value @1:3"},
      {"nulx", "expected ident @1:4"},
      {"?", "expected value @1:1"},
      {"-", "EOF while parsing a value @1:1"},
      {"-a", "invalid number @1:2"},
      {"01", "invalid number @1:2"},
      {"1.", "EOF while parsing a value @1:2"},
      {"1.e", "invalid number @1:3"},
      {"1e400", "number out of range @1:5"},
      {"\"ab", "EOF while parsing a string @1:3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string @1:3"},
      {"\"\\x\"", "invalid escape @1:3"},
      {"\"\\u12g4\"", "invalid escape @1:6"},
      {"\"\\u12", "EOF while parsing a string @1:5"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape @1:8"},
      {"\"\\ud800x\"", "unexpected end of hex escape @1:8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape @1:14"},
      {"\"\xC3\"", "invalid unicode code point @1:2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point @1:2"},  // an encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point @1:2"},  // above U+10FFFF
      {"[\n  [\n    nul", "EOF while parsing a value @3:7"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.in), c.error) << c.in;
}

TEST(JsonReader, TinyFloatsReadAsZeroAndHugeOnesFail) {
  EXPECT_EQ(error_of("[ "), "EOF while parsing a list @1:2");
  auto tiny = parse_json_text("-1e-400");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->kind, JsonKind::Float);
  EXPECT_EQ(tiny->f, 0.0);
  EXPECT_TRUE(std::signbit(tiny->f));
  EXPECT_EQ(error_of("-1e400"), "number out of range @1:6");
}

TEST(JsonReader, TreeKeepsOrderRepeatsKindsAndPositions) {
  auto r = parse_json_text("{\"b\": [1, -2, -0, 18446744073709551616],\n \"a\": \"\\u00e9\\ud83d\\ude00\", \"b\": null}");
  ASSERT_TRUE(r) << r.error().message;
  const JsonNode& root = *r;
  ASSERT_EQ(root.kind, JsonKind::Object);
  ASSERT_EQ(root.members.size(), 3u);
  EXPECT_EQ(root.members[0].key, "b");
  EXPECT_EQ(root.members[1].key, "a");
  EXPECT_EQ(root.members[2].key, "b");
  EXPECT_EQ(root.members[1].key_end.line, 2u);
  EXPECT_EQ(root.members[1].key_end.column, 4u);

  const JsonNode& list = root.members[0].value;
  ASSERT_EQ(list.items.size(), 4u);
  EXPECT_EQ(list.items[0].kind, JsonKind::UInt);
  EXPECT_EQ(list.items[1].kind, JsonKind::Int);
  EXPECT_EQ(list.items[1].i, -2);
  EXPECT_EQ(list.items[2].kind, JsonKind::UInt);  // "-0" is the integer 0
  EXPECT_EQ(list.items[3].kind, JsonKind::Float);  // past the 64-bit range
  EXPECT_EQ(list.start.column, 7u);
  EXPECT_EQ(list.end.column, 39u);
  EXPECT_EQ(list.items[1].start.column, 11u);
  EXPECT_EQ(list.items[1].end.column, 12u);

  EXPECT_EQ(root.members[1].value.s, "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(root.end.line, 2u);
}

TEST(JsonReader, NestingIsBounded) {
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse_json_text(nested(kMaxJsonDepth)));
  EXPECT_EQ(error_of(nested(kMaxJsonDepth + 1)), "recursion limit exceeded @1:128");
}
