// The strict JSON text reader shared by every record reader.
//
// It parses one JSON value into a small tree that keeps what the dynamic value loses: member
// order, repeated keys, and the line and column of every value, so that record readers can end
// their errors in " at line L column C". Errors carry the parser's fixed texts ("trailing
// characters", "EOF while parsing a string", "recursion limit exceeded", ...) and the position
// they belong to; each record reader wraps them in its own error type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace drovik::rt {

// Arrays and objects nest at most this deep.
inline constexpr std::size_t kMaxJsonDepth = 127;

struct JsonPos {
  std::uint32_t line = 0;    // 1-based
  std::uint32_t column = 0;  // 1-based byte column within the line (0: before the first byte)
};

enum class JsonKind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

// A value parsed from JSON text. Non-negative integers are UInt, negative ones Int ("-0" is the
// UInt 0); an integer outside both 64-bit ranges is read as a Float.
struct JsonNode {
  using Kind = JsonKind;
  struct Member;
  JsonKind kind = JsonKind::Null;
  bool b = false;
  // Not 0: the value was read straight into the dynamic value (parse_json_text with places, runtime/json_value.hpp),
  // the one at this index + 1 of the tree's values; `kind` and the fields below then tell nothing of it.
  std::uint32_t value = 0;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  std::string s;
  std::vector<JsonNode> items;  // Array
  std::vector<Member> members;  // Object, in source order, repeated keys kept
  JsonPos start;                // first character of the value
  JsonPos end;                  // last character of the value
};
struct JsonNode::Member {
  std::string key;
  JsonPos key_end;  // closing quote of the key
  JsonNode value;
};

struct JsonTextError {
  std::string message;  // the bare text, without the position
  JsonPos pos;
};

// Parses one JSON value; only whitespace may follow it ("trailing characters" otherwise). Every path that reads
// JSON text reads it here, so one text reads the same everywhere: a float too small for a double reads as
// (signed) zero, one too large is "number out of range"; the end of input inside an array, right after its "["
// included, is "EOF while parsing a list".
Result<JsonNode, JsonTextError> parse_json_text(std::string_view text);

}  // namespace drovik::rt
