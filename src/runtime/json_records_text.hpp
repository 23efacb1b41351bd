// The compact text of a dynamic value in the layout of the hand-laid record writers (core/json_out.hpp), written by
// the engine's JSON writer (runtime/json_writer.cpp).
//
// The text is that of json_text (runtime/json_value.hpp) but for three things: a finite float has the shortest
// digits as std::to_chars writes them, with ".0" added where they hold neither a point nor an exponent ("1e+16",
// "1e-04", "-0.0", "2.5"); the bytes of a string that is not well-formed UTF-8 are copied as they stand (only control
// characters, '"' and '\\' are escaped); binary and discarded values are written as null.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/json.hpp"
#include "runtime/utf8.hpp"

namespace drovik::rt {

// Appends the text of `value` to `out`.
void append_json_text_as_records(std::string& out, const drovik::Json& value);
// The same for a value of at most `max_levels` levels of containers (0 for a scalar, 1 for a flat array or object);
// false, with nothing appended, for a deeper one. The levels are counted as the text is written, in one pass.
bool append_json_text_as_records(std::string& out, const drovik::Json& value, std::size_t max_levels);
// The same, adding to `census` what the text appended holds (nothing when false).
bool append_json_text_as_records(std::string& out, const drovik::Json& value, std::size_t max_levels,
                                 utf8::Census& census);

}  // namespace drovik::rt
