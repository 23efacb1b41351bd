// The engine's dynamic value as compact JSON text, and read back from JSON text.
//
// json_text: the text is byte for byte what `value.dump()` writes (or `dump(-1, ' ', false, replace)` with
// InvalidUtf8::Replace) but for the digits of floats: members in ascending key order, control characters as \u00XX
// and everything else of a string copied as it is; a float has the shortest digits that read back as the same
// double (those of Python's repr, where the library sometimes writes one more or another last one) in the
// library's layout ("1.0", "0.0001", "1e-05", "1e+15", "-0.0"), a non-finite one is null. A string that is not valid UTF-8 is written by the
// library itself, so it fails with the same drovik::Json::type_error (316) in the strict mode and
// gets the same replacement characters in the other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/json_reader.hpp"

namespace drovik::rt {

enum class InvalidUtf8 { Strict, Replace };

std::string json_text(const drovik::Json& value, InvalidUtf8 invalid = InvalidUtf8::Strict);
// Appends the text of `value` to `out`.
void append_json_text(std::string& out, const drovik::Json& value, InvalidUtf8 invalid = InvalidUtf8::Strict);
// Hands the text of `value` to `use` where the writer wrote it, for a caller that copies it into a buffer of its
// own (a Python bytes object) without a string in between. The text is valid only during the call.
void visit_json_text(const drovik::Json& value, InvalidUtf8 invalid, void (*use)(void* context, std::string_view text),
                     void* context);
template <class F>
void with_json_text(const drovik::Json& value, InvalidUtf8 invalid, F& use) {
  visit_json_text(value, invalid, [](void* f, std::string_view text) { (*static_cast<F*>(f))(text); }, &use);
}

// Reads one JSON value straight into the dynamic value: the value and the error (text and position) are those of
// parse_json_text followed by the node's conversion (objects sorted, a repeated key keeps the last).
Result<drovik::Json, JsonTextError> parse_json_value(std::string_view text);

// The places of a text where parse_json_text reads a value straight into the dynamic value (as parse_json_value
// reads it) in place of a tree: record readers that take such values whole keep positions for what they check and
// spend none on the rest. A place is a number of the caller's own: `root` is the document's, `child` gives that of
// a value in a container at place `parent` (its key in an object, its index in an array); 0 is a place with no
// such values below it (the reader asks no more there), kJsonValuePlace one read as a dynamic value.
inline constexpr std::uint32_t kJsonValuePlace = 0xFFFFFFFFu;
struct JsonValuePlaces {
  std::uint32_t root = 0;
  std::uint32_t (*child)(std::uint32_t parent, bool in_object, std::string_view key, std::size_t index) = nullptr;
};
struct JsonTree {
  JsonNode root;
  std::vector<drovik::Json> values;  // of the nodes whose `value` is not 0
};
// The tree and error of parse_json_text(text), but for the nodes at value places: each holds its dynamic value,
// the value parse_json_value reads from its text, and its start and end positions, and has no nodes below it. A
// value there that the fast reader leaves to the reader with positions (an error in it, a number it does not
// decide) is read as a tree node like any other, so that the text's error and its position are the same.
Result<JsonTree, JsonTextError> parse_json_text(std::string_view text, const JsonValuePlaces& places);

namespace detail {
// Whether eight bytes of a string read as one word hold one that is not copied as it is between JSON quotes: a
// control character, '"', '\\' or a byte of a multi-byte UTF-8 sequence (the writer and the reader scan plain runs
// a word at a time).
//
// json_special_mask has the high bit set of every such byte, and maybe of bytes after the first one (a borrow runs
// on to higher bytes, never to lower ones): in a word loaded little-endian, its lowest set bit marks the first.
// json_escape_mask does the same for text known to be well-formed UTF-8: only the bytes that must be escaped
// (controls, '"' and '\\'); the bytes of multi-byte sequences are copied as they are.
constexpr std::uint64_t json_escape_mask(std::uint64_t w) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const std::uint64_t control = (w - ones * 0x20) & ~w;
  const std::uint64_t quote = ((w ^ (ones * '"')) - ones) & ~(w ^ (ones * '"'));
  const std::uint64_t slash = ((w ^ (ones * '\\')) - ones) & ~(w ^ (ones * '\\'));
  return (control | quote | slash) & highs;
}
constexpr std::uint64_t json_special_mask(std::uint64_t w) noexcept {
  return json_escape_mask(w) | (w & 0x8080808080808080ull);
}
constexpr bool json_special_word(std::uint64_t w) noexcept { return json_special_mask(w) != 0; }
}  // namespace detail

}  // namespace drovik::rt
