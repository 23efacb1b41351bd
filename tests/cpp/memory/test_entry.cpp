/*
 * Pins the JSON form of a stored entry in both directions: the exact bytes written, the formatting
 * of metadata values, and what the reader accepts or rejects. The writer is compared with whole
 * strings, while reader errors are matched by prefix only. Entries written here are also read
 * back, which succeeds for an ordinary entry and fails for one nested too deeply.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "memory/entry.hpp"

namespace {

using namespace drovik::memory;

TEST(StoredEntryJson, WritesTheFixedForm) {
  // Keys come out in a fixed order without spaces, and absent optionals are written as null
  // instead of being left out.
  StoredEntry e{"doc1", "Paris is the capital of France", std::nullopt, std::nullopt, 3735928559u,
                {"b0:0001", "b1:002a"}, Json{{"category", "geo"}}};
  EXPECT_EQ(stored_entry_json(e),
            R"({"id":"doc1","text":"Paris is the capital of France","elid":null,"simhash_hex":null,)"
            R"("text_simhash":3735928559,"bands":["b0:0001","b1:002a"],"metadata":{"category":"geo"}})");
  // Tab, quote and the control byte 0x01 are escaped, while the slash, 0x7f and é pass through
  // unchanged. The largest 64-bit number must stay an integer, since a double would lose its low
  // digits.
  StoredEntry bare{"a", "t\t\"\x01/\x7f\u00e9", "040", "ff", std::numeric_limits<std::uint64_t>::max(), {}, Json()};
  EXPECT_EQ(stored_entry_json(bare),
            "{\"id\":\"a\",\"text\":\"t\\t\\\"\\u0001/\x7f\u00e9\",\"elid\":\"040\",\"simhash_hex\":\"ff\","
            "\"text_simhash\":18446744073709551615,\"bands\":[],\"metadata\":null}");
  auto back = parse_stored_entry(stored_entry_json(bare));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, bare);
}

TEST(StoredEntryJson, MetadataNumbersAndKeys) {
  struct Case {
    Json value;
    const char* text;
  } cases[] = {
      {Json{{"b", 1}, {"a", 2}}, R"({"a":2,"b":1})"},
      {Json(1.0), "1.0"},
      {Json(0.00012), "0.00012"},
      {Json(0.00001), "0.00001"},
      {Json(1e16), "1e+16"},
      {Json(1.5e-7), "1.5e-7"},
      {Json(-0.0), "-0.0"},
      {Json(0.0), "0.0"},
      {Json(123456.75), "123456.75"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(-5), "-5"},
      {Json::array({true, false, nullptr, "x"}), R"([true,false,null,"x"])"},
  };
  // Keys are sorted, so b,a is written as a,b. Whole doubles keep a .0 that tells them from
  // integers, and negative zero keeps its sign. Small values stay decimal at 0.00001 but use an
  // exponent at 1.5e-7, and infinity becomes null.
  for (const auto& c : cases) {
    std::string out;
    write_json_value(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(StoredEntryJson, ReadingRules) {
  const char* ok[] = {
      R"({"metadata":{},"bands":[],"text_simhash":7,"text":"b","id":"a","score":[1,2]})",
      R"({"id":"a","text":"b","text_simhash":7,"bands":[],"metadata":{},"elid":null})",
      R"( ["a","b",null,null,7,[],{}] )",
  };
  // The three texts give the same entry. Key order is free, the unknown score is ignored, and elid
  // and simhash_hex may be missing. The array form goes by position and allows surrounding spaces.
  for (const char* t : ok) {
    auto r = parse_stored_entry(t);
    ASSERT_TRUE(r) << t << ": " << r.error();
    EXPECT_EQ(*r, (StoredEntry{"a", "b", std::nullopt, std::nullopt, 7, {}, Json::object()}));
  }
  struct Bad {
    const char* text;
    const char* error_prefix;
  } bad[] = {
      {R"({"id":"a","text":"b","text_simhash":7,"metadata":null})", "missing field `bands`"},
      {R"({"id":"a","text":"b","text_simhash":7,"bands":[]})", "missing field `metadata`"},
      {R"({"id":"a","elid":"x","elid":"x","text":"b","text_simhash":7,"bands":[],"metadata":1})",
       "duplicate field `elid`"},
      {R"({"id":"a","text":"b","text_simhash":-1,"bands":[],"metadata":1})", "invalid value"},
      {R"({"id":"a","text":"b","text_simhash":1.0,"bands":[],"metadata":1})", "invalid type"},
      {R"({"id":"a","text":"b","text_simhash":"5","bands":[],"metadata":1})", "invalid type"},
      {R"({"id":"a","text":"b","text_simhash":5,"bands":null,"metadata":1})", "invalid type"},
      {R"(["a","b",null])", "invalid length 3, expected struct StoredEntry with 7 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct StoredEntry"},
      {R"({"id":"a","text":"b","text_simhash":5,"bands":[],"metadata":1} x)", "trailing characters"},
  };
  // Unlike the two optional strings, bands and metadata must be present. A repeated key fails even
  // when both values agree. For text_simhash, -1 is a bad value, while 1.0 and a quoted 5 are bad
  // types.
  for (const auto& b : bad) {
    auto r = parse_stored_entry(b.text);
    ASSERT_FALSE(r) << b.text;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().rfind(b.error_prefix, 0), 0u) << b.text << " -> " << r.error();
  }
  // Null metadata is a value; 200 levels of nesting are written but not read back.
  auto n = parse_stored_entry(R"({"id":"a","text":"b","text_simhash":5,"bands":[],"metadata":null})");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->metadata.is_null());
  Json deep = Json::array();
  // Each pass wraps the value in one more array, so the innermost empty array ends up inside 200
  // others.
  for (int i = 0; i < 200; ++i) deep = Json::array({deep});
  StoredEntry d{"a", "b", std::nullopt, std::nullopt, 0, {}, deep};
  auto dr = parse_stored_entry(stored_entry_json(d));
  ASSERT_FALSE(dr);
  EXPECT_EQ(dr.error().rfind("recursion limit exceeded", 0), 0u) << dr.error();
}

}  // namespace
