#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/json_reader.hpp"
#include "runtime/json_records_text.hpp"
#include "runtime/json_text_out.hpp"
#include "runtime/utf8.hpp"
#include "runtime/json_value.hpp"

using namespace drovik::rt;
using Json = drovik::Json;

namespace {

template <class R>
std::string error_text(const R& r) {
  if (r) return "parsed";
  return r.error().message + " @" + std::to_string(r.error().pos.line) + ":" + std::to_string(r.error().pos.column);
}

// The error of the tree reader; the reader of the dynamic value must fail the same way.
std::string error_of(std::string_view text) {
  std::string tree = error_text(parse_json_text(text));
  EXPECT_EQ(error_text(parse_json_value(text)), tree) << text;
  return tree;
}

// The significant digits of a float's text and where its decimal point falls, whatever the layout.
std::pair<std::string, int> float_digits(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  const std::size_t e = text.find_first_of("eE");
  const int exp = e == std::string_view::npos ? 0 : std::atoi(std::string(text.substr(e + 1)).c_str());
  const std::string_view mantissa = text.substr(0, e);
  const std::size_t dot = mantissa.find('.');
  const std::size_t whole = dot == std::string_view::npos ? mantissa.size() : dot;
  std::string digits(mantissa.substr(0, whole));
  if (dot != std::string_view::npos) digits += mantissa.substr(dot + 1);
  const std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return {"", 0};
  digits.erase(0, lead);
  digits.erase(digits.find_last_not_of('0') + 1);
  return {digits, static_cast<int>(whole) - static_cast<int>(lead) + exp};
}

// The dynamic value the tree stands for: objects sorted, the last of a repeated key kept.
Json from_tree(const JsonNode& n) {
  switch (n.kind) {
    case JsonKind::Null: return nullptr;
    case JsonKind::Bool: return n.b;
    case JsonKind::UInt: return n.u;
    case JsonKind::Int: return n.i;
    case JsonKind::Float: return n.f;
    case JsonKind::String: return n.s;
    case JsonKind::Array: {
      Json out = Json::array();
      for (const JsonNode& item : n.items) out.push_back(from_tree(item));
      return out;
    }
    case JsonKind::Object: {
      Json out = Json::object();
      for (const JsonNode::Member& m : n.members) out[m.key] = from_tree(m.value);
      return out;
    }
  }
  return nullptr;
}

// Equal values of equal types all the way down (== takes 1 and 1u and 1.0 for the same), doubles bit for bit.
void expect_same(const Json& a, const Json& b, const std::string& where) {
  ASSERT_EQ(a.type(), b.type()) << where;
  if (a.is_number_float()) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.get<double>()), std::bit_cast<std::uint64_t>(b.get<double>())) << where;
  } else if (a.is_array()) {
    ASSERT_EQ(a.size(), b.size()) << where;
    for (std::size_t k = 0; k < a.size(); ++k) expect_same(a[k], b[k], where + "[" + std::to_string(k) + "]");
  } else if (a.is_object()) {
    ASSERT_EQ(a.size(), b.size()) << where;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      ASSERT_EQ(ia.key(), ib.key()) << where;
      expect_same(ia.value(), ib.value(), where + "." + ia.key());
    }
  } else {
    EXPECT_EQ(a, b) << where;
  }
}

// The text in a heap block of its own size, so that AddressSanitizer sees any read past its end.
struct ExactText {
  explicit ExactText(std::string_view text) : bytes(new char[text.size()]), size(text.size()) {
    std::copy(text.begin(), text.end(), bytes.get());
  }
  std::string_view view() const { return {bytes.get(), size}; }
  std::unique_ptr<char[]> bytes;
  std::size_t size;
};

// Both readers read `text` to the same value, or fail with the same error.
void expect_read_as_tree(std::string_view text) {
  const ExactText exact(text);
  auto tree = parse_json_text(exact.view());
  auto value = parse_json_value(exact.view());
  if (!tree) {
    EXPECT_EQ(error_text(value), error_text(tree)) << text;
    return;
  }
  ASSERT_TRUE(value) << text << ": " << value.error().message;
  expect_same(*value, from_tree(*tree), std::string(text));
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

TEST(JsonReader, DynamicValueIsTheTreeSortedWithTheLastOfARepeatedKey) {
  auto v = parse_json_value(
      " {\"b\": [1, -2, -0, 18446744073709551616, 2.5e-3, true, null],\n \"a\": \"x\\u00e9\\ud83d\\ude00\\n\\\"y\", "
      "\"b\": {\"z\": {}, \"y\": []}, \"c\": -9223372036854775808} ");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->dump(),
            "{\"a\":\"x\xC3\xA9\xF0\x9F\x98\x80\\n\\\"y\",\"b\":{\"y\":[],\"z\":{}},\"c\":-9223372036854775808}");
  auto list = parse_json_value("[1, -2, -0, 18446744073709551616, 2.5e-3, true, null, \"\"]");
  ASSERT_TRUE(list);
  EXPECT_TRUE((*list)[0].is_number_unsigned());
  EXPECT_TRUE((*list)[1].is_number_integer() && !(*list)[1].is_number_unsigned());
  EXPECT_TRUE((*list)[2].is_number_unsigned());  // "-0" is the integer 0
  EXPECT_TRUE((*list)[3].is_number_float());
  EXPECT_EQ(list->dump(), "[1,-2,0,1.8446744073709552e+19,0.0025,true,null,\"\"]");
  EXPECT_TRUE(parse_json_value(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')));
}

TEST(JsonReader, DynamicValueReadsEveryValidTextAsTheTreeDoes) {
  // Numbers at the edges of the 64-bit ranges and of the double's, strings whose escapes and multi-byte sequences
  // fall at every place of an eight- and a sixteen-byte block, keys out of order and repeated, whitespace everywhere.
  std::vector<std::string> texts = {
      "[0, -0, 7, -7, 18446744073709551615, 18446744073709551616, 99999999999999999999, 100000000000000000000]",
      "[9223372036854775807, 9223372036854775808, -9223372036854775808, -9223372036854775809, -18446744073709551616]",
      "[1234567890123456789, 12345678901234567890, -1234567890123456789, 184467440737095516150]",
      "[-0.0, 0.0, 1E5, 1e+5, 1e-5, 2.5E-3, 1.7976931348623157e308, 4.9e-324, 1e-400, -1e-400, 0.1e1, 123.456e-2]",
      "[437.6263420869285, -999.9999999999999, 0.30000000000000004, 1e22, 1e23, 9007199254740993, 5e-324]",
      "{\"b\": 1, \"a\": 2, \"b\": 3, \"\": 4, \"a\": {\"y\": [], \"x\": {}}}",
      "{\"k\\u00e9y\": \"v\", \"k\\\"\": 1, \"id\": 1, \"name\": \"x\", \"ok\": true}",
      " \t\r\n{ \"a\" :\n[ 1 , true ,false , null,\"s\" ] , \"b\":{ } ,\"c\" : [ ] } \n",
      "\"\\ud83d\\ude00\\u00e9\\u0041\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
      "[true, false, null, \"\", {}, [], [[]], [{}], {\"\": null}]",
      "[{\"id\":0,\"name\":\"aB\",\"note\":null,\"ok\":true,\"score\":-1.5},{\"id\":7919,\"name\":\"cdEfgh\","
      "\"note\":\"Zz\",\"ok\":false,\"score\":12.25}]",
  };
  const std::string pieces[] = {"\\n", "\\u00e9", "\\ud83d\\ude00", "\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x98\x80", "\\\""};
  for (std::size_t n = 0; n <= 35; ++n) {  // runs around one and two 16-byte blocks
    for (const std::string& piece : pieces) {
      for (std::size_t at = 0; at <= n; ++at) {
        std::string s(n, 'x');
        s.insert(at, piece);
        texts.push_back("{\"" + s + "\": \"" + s + "\", \"" + s + "!\": [\"" + s + "\"]}");
      }
    }
  }
  std::string deep = "1";
  for (std::size_t k = 1; k < kMaxJsonDepth; ++k) deep = (k % 2 ? "[" : "{\"k\":") + deep + (k % 2 ? "]" : "}");
  texts.push_back(deep);
  for (const std::string& text : texts) {
    auto tree = parse_json_text(text);
    ASSERT_TRUE(tree) << text << ": " << tree.error().message;
    auto value = parse_json_value(text);
    ASSERT_TRUE(value) << text << ": " << value.error().message;
    expect_same(*value, from_tree(*tree), text);
  }
  // Errors deep in a text that reads well up to them: the same text and position from both readers.
  const std::string bad[] = {
      "[\"abcdefghijkl\", \"abcdefgh\x01\"]", "{\"abcdefghijkl\": \"x\\u12\"}", "{\"a\":1,\"b\":[1,2,]}",
      "[18446744073709551615, 1e400]", "[0, 00]", "[-, 1]", "[1.5e]", "{\"a\":tru}", "{\"a\":nulll}", "[\"\xE2\x80\"]",
      "{\"a\" 1}", "{\"a\":1 \"b\":2}", "[[1]] [", "{\"a\\q\":1}", "[\"\\ud800\\u0041\"]", "{\"a\":{\"b\":[}}",
      std::string(kMaxJsonDepth, '[') + "[" + std::string(kMaxJsonDepth + 1, ']'),
  };
  for (const std::string& text : bad) EXPECT_NE(error_of(text), "parsed") << text;
}

TEST(JsonWriter, ShortStringsAtEveryLengthAndPosition) {
  // Strings below sixteen bytes are checked as two whole words: every length, and each byte that needs care at
  // every position, in a string held inline and in one with a larger heap buffer.
  const std::string specials[] = {"\"",           "\\",       std::string(1, '\0'), "\x1f", "\n", "\x7f", "\xC3\xA9",
                                  "\xE2\x80\x94", "\xF0\x9F\x98\x80", "\xFF",  "\xC3"};
  for (std::size_t n = 0; n <= 17; ++n) {
    for (const std::string& special : specials) {
      for (std::size_t at = 0; at <= n; ++at) {
        std::string s(n, 'x');
        s.insert(at, special);
        std::string roomy;
        roomy.reserve(64);
        roomy = s;
        for (const std::string& text : {std::string(n, 'y'), s, roomy}) {
          const Json v = Json::array({text, Json::object({{text, 1}})});
          EXPECT_EQ(json_text(v, InvalidUtf8::Replace), v.dump(-1, ' ', false, Json::error_handler_t::replace));
          bool valid = true;
          try {
            (void)v.dump();
          } catch (const Json::type_error&) {
            valid = false;
          }
          if (valid) {
            EXPECT_EQ(json_text(v), v.dump());
          } else {
            EXPECT_THROW((void)json_text(v), Json::type_error);
          }
        }
      }
    }
  }
}

TEST(JsonWriter, AppendsToWhatTheStringHolds) {
  Json big = Json::array();
  for (int i = 0; i < 300000; ++i) big.push_back("item number " + std::to_string(i));  // beyond the kept buffer
  std::string out = "prefix:";
  append_json_text(out, big);
  EXPECT_EQ(out, "prefix:" + big.dump());
  EXPECT_EQ(json_text(Json::array({1, "a"})), "[1,\"a\"]");  // nothing of an earlier text stays behind
  out = "x";
  append_json_text(out, Json::object({{"k", "v"}}));
  EXPECT_EQ(out, "x{\"k\":\"v\"}");
}

// The records' writer with a bound on the levels writes a value of at most that many levels as the unbounded one
// does, and refuses one level more, with nothing appended, wherever the deepest container lies; the refusal
// leaves the writer as it was.
TEST(JsonWriter, RecordsTextWithinLevels) {
  struct Shape {
    const char* what;
    Json (*make)(int levels);
  };
  const Shape shapes[] = {
      {"arrays", [](int levels) {
         Json v = "x";
         // An empty array beside each inner one (where it is no deeper than that one).
         for (int i = 0; i < levels; ++i) v = Json::array({1, std::move(v), i > 0 ? Json::array() : Json(nullptr)});
         return v;
       }},
      {"objects", [](int levels) {
         Json v = 2.5;
         for (int i = 0; i < levels; ++i)
           v = Json::object({{"a", i > 0 ? Json::object() : Json(false)}, {"m", std::move(v)}, {"z", 1}});
         return v;
       }},
      {"deepest last of many", [](int levels) {  // at least 3 levels
         Json v = 7;
         for (int i = 2; i < levels; ++i) v = Json::array({std::move(v)});
         Json wide = Json::array();
         for (int i = 0; i < 100; ++i) wide.push_back(Json::array({i}));
         wide.push_back(std::move(v));
         return Json::object({{"k", std::move(wide)}});
       }},
  };
  for (const Shape& s : shapes) {
    for (int levels : {3, 4, 40}) {
      const Json v = s.make(levels);
      std::string whole = "p:";
      append_json_text_as_records(whole, v);
      for (std::size_t bound : {std::size_t(levels), std::size_t(levels) + 1, std::size_t(1000)}) {
        std::string out = "p:";
        EXPECT_TRUE(append_json_text_as_records(out, v, bound)) << s.what << " " << levels;
        EXPECT_EQ(out, whole) << s.what << " " << levels;
      }
      std::string out = "p:";
      EXPECT_FALSE(append_json_text_as_records(out, v, std::size_t(levels) - 1)) << s.what << " " << levels;
      EXPECT_EQ(out, "p:") << s.what;
      out.clear();
      append_json_text_as_records(out, Json::array({1, "a"}));
      EXPECT_EQ(out, "[1,\"a\"]");
    }
  }
  std::string out;
  EXPECT_TRUE(append_json_text_as_records(out, Json(3), 0));  // a scalar holds no levels
  EXPECT_EQ(out, "3");
}

// The pieces that the binding writes Python values with give the text the engine's writer gives: strings of every
// short length with a byte that must be escaped, or leads a sequence, at each place (read, or known to be
// well-formed), and floats.
TEST(JsonWriter, TextPiecesWriteAsTheEngineWriter) {
  TextBuffer buf;
  for (std::size_t n = 0; n <= 40; ++n) {
    for (std::size_t at = 0; at <= n; ++at) {
      for (const std::string odd : {"", "\"", "\\", "\n", "\x01", "\x7f", "\xc3\xa9", "\xf0\x9f\x8e\x89"}) {
        std::string s(n, 'a');
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
        if (at < n) s.replace(at, 1, odd);
        std::string engine;
        utf8::Census census;
        ASSERT_TRUE(append_json_text_as_records(engine, Json::array({s, s}), 5, census));
        JsonTextOut out(buf, false);
        char* o = out.start();
        o = out.room(o, 1);
        *o++ = '[';
        o = out.text(o, s, ',');
        o = out.text(o, s, ']');
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(out.written(o), engine) << n << " " << at;
        EXPECT_EQ(out.census().widest, census.widest);
        EXPECT_EQ(out.census().continuation, census.continuation);
        // Known to be well-formed, with what it holds told by its writer: the same text and census.
        std::size_t continuation = 0;
        unsigned char widest = 0;
        for (const char ch : s) {
          const auto c = static_cast<unsigned char>(ch);
          if ((c & 0xC0) == 0x80) ++continuation;
          else if (c >= 0xC0) widest = std::max(widest, c);
        }
        JsonTextOut known(buf, false);
        o = known.start();
        o = known.room(o, 1);
        *o++ = '[';
        o = known.wellformed_text(o, s, ',', continuation, widest);
        o = known.wellformed_text(o, s, ']', continuation, widest);
        ASSERT_EQ(known.written(o), engine) << n << " " << at;
        EXPECT_EQ(known.census().widest, census.widest);
        EXPECT_EQ(known.census().continuation, census.continuation);
      }
    }
  }
  JsonTextOut out(buf, false);
  char* o = out.start();
  EXPECT_EQ(out.text(o, "ok \xff", 0), nullptr);  // not well-formed: left to the caller
  EXPECT_EQ(out.failed_start(), o);
  JsonTextOut copying(buf, true);
  o = copying.start();
  EXPECT_EQ(copying.written(copying.text(o, "ok \xff", 0)), "\"ok \xff\"");
  for (const double d : {0.0, -0.0, 2.5, 1e15, 1e16, 1e-5, 123456789.125, 5e-324, 1.7976931348623157e308,
                         std::nan(""), HUGE_VAL}) {
    std::string engine;
    append_json_text_as_records(engine, Json(d));
    JsonTextOut f(buf, false);
    EXPECT_EQ(f.written(f.shortest_float(f.start(), d)), engine) << d;
  }
}

// The text handed to a visitor is the one json_text gives, for a value below and one beyond the buffer the thread
// keeps, in either order; a visitor's exception and the writer's own leave the writer as it was.
TEST(JsonWriter, HandsItsTextToAVisitor) {
  const Json big = [] {
    Json v = Json::array();
    for (int i = 0; i < 300000; ++i) v.push_back("\xC3\xA9l\xC3\xA9ment " + std::to_string(i));
    return v;
  }();
  const Json small = Json::object({{"b", Json::array({1.5, nullptr, "x\ny"})}, {"a", -3}});
  std::string seen;
  auto keep = [&seen](std::string_view text) { seen.assign(text); };
  for (const Json* v : {&small, &big, &small, &big, &small}) {
    visit_json_text(*v, InvalidUtf8::Strict, [](void* out, std::string_view text) {
      static_cast<std::string*>(out)->assign(text);
    }, &seen);
    EXPECT_EQ(seen, json_text(*v));
    seen.clear();
    with_json_text(*v, InvalidUtf8::Replace, keep);
    EXPECT_EQ(seen, json_text(*v, InvalidUtf8::Replace));
  }
  auto refuse = [](std::string_view) { throw std::runtime_error("refused"); };
  EXPECT_THROW(with_json_text(big, InvalidUtf8::Strict, refuse), std::runtime_error);
  const Json invalid = Json::array({"ok", std::string("\xFF")});
  EXPECT_THROW(with_json_text(invalid, InvalidUtf8::Strict, keep), Json::type_error);
  with_json_text(invalid, InvalidUtf8::Replace, keep);
  EXPECT_EQ(seen, "[\"ok\",\"\xEF\xBF\xBD\"]");
  with_json_text(small, InvalidUtf8::Strict, keep);
  EXPECT_EQ(seen, json_text(small));
}

TEST(JsonWriter, WritesFloatsInTheShortestDigitsThatReadBack) {
  // The digits of Python's repr in the library's layout: fixed notation while the decimal point is within (-4, 15]
  // of the first digit, ".0" on integral values, two-digit exponents and a signed zero.
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-100.0, "-100.0"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {2.5e-5, "2.5e-05"},
      {1e14, "100000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e15, "1e+15"},
      {1e16, "1e+16"},
      {1e+100, "1e+100"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      // The library's own writer gives these a digit more, or another last digit (of two as near, the even one).
      {551.79742431640625, "551.7974243164062"},
      {-235.2824778397909, "-235.2824778397909"},
      {425.5343593563355, "425.5343593563355"},
      {9.150999233992819e16, "9.15099923399282e+16"},
      {-267929820078803.38, "-267929820078803.38"},
      {1238149735313913.2, "1.2381497353139132e+15"},
      {-3.9636607104085947e-292, "-3.9636607104085947e-292"},
  };
  Json list = Json::array();
  std::string want = "[";
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(json_text(Json(d)), text) << text;
    EXPECT_EQ(std::strtod(std::string(text).c_str(), nullptr), d) << text;
    list.push_back(d);
    want.append(text).push_back(',');
  }
  list.push_back(std::nan(""));
  list.push_back(-INFINITY);
  EXPECT_EQ(json_text(list), want + "null,null]");
}

TEST(JsonWriter, FloatDigitsAreTheShortestThatReadBack) {
  // Against std::to_chars, whose shortest form has the same digits: random bit patterns (every binary exponent,
  // subnormals included), the neighbours of powers of two and ten, and decimal fractions.
  std::mt19937_64 rng(29);
  std::vector<double> values;
  for (int k = 0; k < 200000; ++k) values.push_back(std::bit_cast<double>(rng()));
  for (int e = 0; e < 2047; ++e) {
    for (std::uint64_t m : {0ull, 1ull, 2ull, 0xfffffffffffffull, 0x8000000000000ull})
      values.push_back(std::bit_cast<double>((static_cast<std::uint64_t>(e) << 52) | m));
  }
  for (int k = 1; k < 300; ++k) {
    values.push_back(std::pow(10.0, k - 150));
    values.push_back(std::nextafter(std::pow(10.0, k - 150), 0.0));
  }
  for (int k = 0; k < 50000; ++k)
    values.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 2000000001) - 1000000000) /
                     std::pow(10.0, static_cast<double>(rng() % 20)));
  int wrong = 0;
  for (double d : values) {
    if (!std::isfinite(d)) continue;
    const std::string ours = json_text(Json(d));
    char ref[40];
    const char* end = std::to_chars(ref, ref + sizeof ref, d, std::chars_format::scientific).ptr;
    if (float_digits(ours) != float_digits(std::string_view(ref, static_cast<std::size_t>(end - ref))) ||
        std::strtod(ours.c_str(), nullptr) != d) {
      if (++wrong <= 5) ADD_FAILURE() << ours << " for " << std::string_view(ref, static_cast<std::size_t>(end - ref));
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(JsonWriter, TextThatMixesSequencesWithAsciiAsTheLibraryWritesIt) {
  // Strings longer than the inline check, made of pieces that are plain, escaped, multi-byte (at each width and
  // at the edges of the ranges the second byte may take) or malformed, in seeded random orders: every piece meets
  // every other and the eight-byte steps at every offset.
  const std::string pieces[] = {"a",        "plain run ", "\"",       "\\",       std::string(1, '\0'), "\x1f", "\n",
                                "\x7f",     "\xC2\x80",   "\xDF\xBF",  "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEF\xBF\xBF",
                                "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x8E\x89"};
  const std::string malformed[] = {"\xC3", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
                                   "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\x80", "\xE4\xB8"};
  std::uint32_t seed = 12345;
  auto next = [&](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const std::uint32_t count = 4 + next(24);
    for (std::uint32_t k = 0; k < count; ++k) s += pieces[next(std::size(pieces))];
    if (round % 3 == 0) s.insert(next(static_cast<std::uint32_t>(s.size()) + 1), malformed[next(std::size(malformed))]);
    const Json v = Json::array({s, Json::object({{s, s}})});
    EXPECT_EQ(json_text(v, InvalidUtf8::Replace), v.dump(-1, ' ', false, Json::error_handler_t::replace)) << round;
    bool valid = true;
    try {
      (void)v.dump();
    } catch (const Json::type_error&) {
      valid = false;
    }
    if (valid) {
      EXPECT_EQ(json_text(v), v.dump()) << round;
    } else {
      EXPECT_THROW((void)json_text(v), Json::type_error) << round;
    }
  }
}

TEST(JsonWriter, WritesWhatTheLibraryDumps) {
  const double floats[] = {0.0, -0.0, 1.0, 0.1, 1e15, 1e16, 1e-5, 1e+100, 5e-324, 1.7976931348623157e308};
  Json v = Json::object();
  Json nums = Json::array();
  for (double d : floats) nums.push_back(d);
  nums.push_back(std::nan(""));
  nums.push_back(-INFINITY);
  nums.push_back(std::uint64_t{18446744073709551615u});
  nums.push_back(std::int64_t{-9223372036854775807 - 1});
  v["numbers"] = nums;
  v["texts"] = Json::array({"", "plain ascii longer than eight bytes", std::string("nul\0and\x1f\x7f", 10),
                            "\"quoted\\ and \b\f\n\r\t", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBF"});
  v["nested"] = Json::object({{"z", Json::array()}, {"a", Json::object()}, {"m", {{"k", nullptr}, {"j", false}}}});
  v[std::string("key\n\xC3\xA9")] = true;
  EXPECT_EQ(json_text(v), v.dump());
  EXPECT_EQ(json_text(v, InvalidUtf8::Replace), v.dump(-1, ' ', false, Json::error_handler_t::replace));
  for (const Json& scalar : {Json(nullptr), Json(true), Json(7), Json(-7), Json(0.5), Json("s")})
    EXPECT_EQ(json_text(scalar), scalar.dump());

  // Malformed UTF-8 fails as the library fails, or is replaced as it replaces.
  for (const std::string bad : {"ab\xC3", "\xED\xA0\x80x", "ok \xFF\xFE ok", "\xF4\x90\x80\x80", "\xC0\xAF"}) {
    const Json holder = Json::array({"fine", Json::object({{"k", bad}})});
    std::string theirs, ours;
    try {
      (void)holder.dump();
    } catch (const Json::type_error& e) {
      theirs = e.what();
    }
    try {
      (void)json_text(holder);
    } catch (const Json::type_error& e) {
      ours = e.what();
    }
    EXPECT_FALSE(theirs.empty());
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(json_text(holder, InvalidUtf8::Replace), holder.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

TEST(JsonReader, RecordsThatFollowTheKeysOfTheOneBeforeReadAsTheTreeDoes) {
  // Each pair of records at the same depth: the second has the first's keys, or fewer, more, others in their place,
  // the same keys spelt with an escape, a repeated key; keys around 16 and 32 bytes long.
  const std::string records[] = {
      R"({"id":1,"name":"ab","score":2.5,"ok":true,"note":null})",
      R"({"id":2,"name":"cd","score":-0.5,"ok":false,"note":"x"})",
      R"({"id":3,"name":"ef","score":1e3,"ok":true})",
      R"({"id":4,"name":"gh","score":7,"ok":true,"note":null,"extra":[1]})",
      R"({"id":5,"score":2.5,"ok":true,"note":null})",
      R"({"idx":6,"name":"ij","score":2.5,"ok":true,"note":null})",
      R"({"i":7,"name":"kl","score":2.5,"ok":true,"note":null})",
      R"({"id":8,"name":"mn","score":2.5,"ok":true,"note":null})",
      R"({"id":9,"name":"op","id":10,"ok":true})",
      R"({"name":"qr","id":11,"note":null,"ok":true,"score":2.5})",
      R"({"id" : 12 ,"name":  "st" , "score":2.5 ,"ok" :true,"note":null })",
      R"({"id":13,"name":"uv","score":2.5,"ok":true,"note":null,})",
      R"({"id":14,"name":"wx","score":2.5,"ok":true,"note":null "more":1})",
      R"({"id":15,"name":tru,"score":2.5,"ok":true,"note":null})",
      R"({"k23456789abcdef":1,"k23456789abcdefg":2,"k23456789abcdefghijklmnopqrstuv":3,"k23456789abcdefghijklmnopqrstuvw":4})",
      R"({"k23456789abcdefg":1,"k23456789abcdef":2,"k23456789abcdefghijklmnopqrstuv":3,"k23456789abcdefghijklmnopqrstuvw":4})",
      R"({"k23456789abcdef":1,"k23456789abcdefh":2,"k23456789abcdefghijklmnopqrstuu":3})",
      R"({"é":1,"e":2,"été":3})",
      "{\"\xC3\xA9\":1,\"e\":2,\"\xC3\xA9t\xC3\xA9\":3}",
      R"({"a":{"z":1,"y":[{"q":1,"p":2},{"q":3,"p":4},{"p":5}]},"b":{"z":2,"y":[]}})",
      R"({"a":{"y":[{"p":1,"q":2}],"z":1},"b":{"z":[{"q":3,"p":4}],"y":{}}})",
      R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"p":16,"q":17})",
      R"({"q":1,"p":2,"o":3,"n":4,"m":5,"l":6,"k":7,"j":8,"i":9,"h":10,"g":11,"f":12,"e":13,"d":14,"c":15,"b":16})",
      R"({"b":1,"a":2})",
      R"({"b":1})",
      R"({})",
      R"({"b":1,"a":2,"b":3})",
      R"([{"b":1,"a":2},{"b":1,"a":2}])",
  };
  for (const std::string& a : records) {
    for (const std::string& b : records) {
      const std::string list = "[" + a + "," + b + "," + a + "," + b + "]";
      expect_read_as_tree(list);
      expect_read_as_tree(list + std::string(40, ' '));  // room for whole-block compares up to the end
      expect_read_as_tree("{\"x\":[" + a + "],\"y\":" + b + ",\"z\":{\"w\":" + a + "}}");
    }
  }
  // Records nested deeper than the depths that keep layouts.
  std::string deep = "[" + records[0] + "," + records[9] + "," + records[0] + "]";
  for (int k = 0; k < 20; ++k) deep = "[" + records[k % 3] + "," + deep + "," + records[k % 3] + "]";
  expect_read_as_tree(deep);
  // A read does not take the layouts of the one before it on the thread.
  expect_read_as_tree(R"([{"b":1,"a":2},{"b":3,"a":4}])");
  expect_read_as_tree(R"([{"b":1,"c":2},{"b":3,"c":4}])");
  expect_read_as_tree(R"([{"b":1,"a":2}])");
}

TEST(JsonReader, RecordsCutAnywhereFailAsTheTreeDoes) {
  // Every prefix of a list of records in one layout, and every single byte of it replaced: the reader of the
  // dynamic value fails with the tree reader's error, or reads the same value, and reads nothing past the end.
  const std::string text =
      R"([{"id":1,"name":"ab","k23456789abcdefghijklmnopqrstuv":2.5,"ok":true,"note":null},)"
      R"({"id":2,"name":"cd","k23456789abcdefghijklmnopqrstuv":-0.5,"ok":false,"note":"x"},)"
      R"({"id":3,"name":"ef","k23456789abcdefghijklmnopqrstuv":1e3,"ok":true,"note":{"b":1,"a":[]}},)"
      "{\"id\":4,\"name\":\"a longer name, past sixteen bytes \xC3\xA9\",\"k23456789abcdefghijklmnopqrstuv\":"
      "-12345678.901234567e-3,\"ok\":false,\"note\":null}]";
  for (std::size_t n = 0; n <= text.size(); ++n) expect_read_as_tree(std::string_view(text).substr(0, n));
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (const char c : {'"', '}', ',', 'x', ' ', '\\', '\x01', '\xC3', '5', '.'}) {
      std::string bad = text;
      bad[at] = c;
      expect_read_as_tree(bad);
    }
  }
}

TEST(JsonReader, FloatsReadAsFromChars) {
  // Decimal texts of random doubles (the shortest digits, seventeen, fewer than needed, or a random run of up to 20
  // digits) with the point anywhere and exponents around the powers of ten a double holds exactly or anywhere in
  // its range, and integers at and around halfway points: bit for bit what std::from_chars reads.
  std::mt19937_64 rng(41);
  std::vector<std::string> texts = {"0.0", "-0.0", "0e0", "-0e5", "0.000", "9007199254740992.0", "9007199254740993.0",
                                    "9007199254740992e22", "9007199254740992e-22", "1e22", "1e23", "1e-22", "1e-23",
                                    "4503599627370497.5", "0.1", "1234567890123456789.0", "12345678901234567890.0",
                                    "0.00000000000000000001", "123456789012345678e-40", "2.2250738585072014e-308"};
  for (int k = 53; k < 64; ++k) {  // integers halfway between two doubles, and their neighbours
    const std::uint64_t half = (std::uint64_t{1} << k) + (std::uint64_t{1} << (k - 53));
    for (const std::uint64_t v : {half - 1, half, half + 1, half + (std::uint64_t{1} << (k - 52))}) {
      texts.push_back(std::to_string(v) + ".0");
      texts.push_back(std::to_string(v) + "e0");
      const std::string digits = std::to_string(v);
      texts.push_back(digits.substr(0, 5) + "." + digits.substr(5) + "e" + std::to_string(digits.size() - 5));
    }
  }
  for (int k = 0; k < 100000; ++k) {
    const double d = std::bit_cast<double>(rng() & 0x7fffffffffffffffull);
    if (!std::isfinite(d)) continue;
    char buf[64];
    const char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
    std::string digits(buf, static_cast<std::size_t>(end - buf));
    digits.erase(digits.find('e'));
    if (digits.size() > 1) digits.erase(1, 1);  // the point
    switch (rng() % 4) {
      case 0: break;
      case 1: digits.resize(std::min<std::size_t>(digits.size(), 1 + rng() % 17)); break;
      case 2: digits.resize(17, '0'); break;
      default:
        digits.resize(1 + rng() % 20);
        for (char& c : digits) c = static_cast<char>('0' + rng() % 10);
        if (digits[0] == '0') digits[0] = '1';  // no leading zero before the point
    }
    std::string text = rng() % 2 ? "-" : "";
    const std::size_t point = rng() % (digits.size() + 1);
    text += point == 0 ? "0" : digits.substr(0, point);
    if (point < digits.size()) text += "." + digits.substr(point);
    const int exp = k % 4 == 0 ? static_cast<int>(rng() % 671) - 350 : static_cast<int>(rng() % 61) - 30;
    if (exp != 0 || rng() % 2 || point == digits.size()) text += (rng() % 2 ? "e" : "E") + std::to_string(exp);
    texts.push_back(text);
  }
  int wrong = 0;
  for (const std::string& text : texts) {
    double want = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
    ASSERT_EQ(end, text.data() + text.size()) << text;
    if (ec != std::errc()) continue;  // out of range: TinyFloatsReadAsZeroAndHugeOnesFail
    auto got = parse_json_value(text);
    ASSERT_TRUE(got) << text;
    ASSERT_TRUE(got->is_number_float()) << text;
    if (std::bit_cast<std::uint64_t>(got->get<double>()) != std::bit_cast<std::uint64_t>(want) && ++wrong <= 5) {
      ADD_FAILURE() << text;
    }
  }
  EXPECT_EQ(wrong, 0);
}
