// JSON values for the tests of the record readers that read the values they hold without positions: the texts the
// two ways of reading a value may tell apart, and a spelling of a value that two readings compare by.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/json.hpp"

namespace drovik::rt::testutil {

// The value of `v` spelled with its types: an integer and a float that compare equal, or two floats of different
// signs of zero, spell differently.
inline void spell(const drovik::Json& v, std::string& out) {
  using drovik::Json;
  switch (v.type()) {
    case Json::value_t::null: out += "n"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "T" : "F"; return;
    case Json::value_t::number_unsigned: out += "u" + std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_integer: out += "i" + std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_float: out += "f" + std::to_string(std::bit_cast<std::uint64_t>(v.get<double>())); return;
    case Json::value_t::string: out += "s" + std::to_string(v.get_ref<const std::string&>().size()) + ":" +
                                       v.get_ref<const std::string&>(); return;
    case Json::value_t::array:
      out += "[";
      for (const auto& e : v) spell(e, out), out += ",";
      out += "]";
      return;
    case Json::value_t::object:
      out += "{";
      for (const auto& [k, e] : v.items()) out += k + ":", spell(e, out), out += ",";
      out += "}";
      return;
    default: out += "?"; return;
  }
}

// JSON texts of single values, well- and ill-formed, at the edges where a reader without positions may decide
// differently from the one with them.
inline const std::vector<std::string>& json_edge_values() {
  static const std::vector<std::string> values = {
      // numbers: both 64-bit ranges and past them, signed zeros, floats at and past the ends of the doubles
      "0", "-0", "-0.0", "-0e0", "0e-5", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "123456789012345678901234567890", "1e-400", "-1e-400", "1e400", "-1e400",
      "2.2250738585072011e-308", "4.9e-324", "2.4703282292062327e-324", "1.7976931348623157e308",
      "1.7976931348623159e308", "9007199254740993", "0.1", "1.00000000000000011102230246251565404236316680908203125",
      "123.456e-7", "1E+2", "01", "1.", "-", "1e", ".5", "+1",
      // strings: escapes, surrogate pairs and lone halves, UTF-8 well- and ill-formed, control characters
      R"("\/\b\f\n\r\t\"\\")", R"("\u00e9\ud83c\udf89\u0000")", R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")",
      R"("\ud800x")", R"("\u12G4")", R"("\x")", "\"\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x8e\x89\"", "\"\xff\"",
      "\"\xed\xa0\x80\"", "\"\xc0\xaf\"", "\"\xf4\x90\x80\x80\"", "\"a\x01\"", "\"a\tb\"", "\"open",
      // containers: repeated keys, whitespace, records in one layout and then another, errors inside
      R"({"b":1,"a":2,"b":3})", "{}", "[]", " [ 1 , {\"x\" :\r\n[ ] }\t] ",
      R"([{"id":1,"n":"a"},{"id":2,"n":"b"},{"id":3,"x":1},{"n":"c","id":4},{"id":5,"n":"d","id":6}])",
      R"([{"k\u0065y":1},{"key":2}])", R"({"a":1,})", "[1 2]", "[1,]", R"({"a" 1})", R"({1:2})", "[", "{",
      "tru", "nul", "true", "false", "null", "[1e-400,{\"z\":-0.0}]", "[1e400]",
      // nesting: the places sit two or three levels down, and 127 is the most a text holds
      std::string(123, '[') + std::string(123, ']'), std::string(124, '[') + std::string(124, ']'),
      std::string(125, '[') + std::string(125, ']'), std::string(200, '['),
  };
  return values;
}

}  // namespace drovik::rt::testutil
