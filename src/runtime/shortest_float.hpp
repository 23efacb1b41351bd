#pragma once
// The short text of a float that the record writers, the snapshot forms and the messages share: std::to_chars's
// shortest digits (those that read back as the same double), with ".0" added where they hold neither a point nor an
// exponent ("300.0", "1.5", "1e+16", "-0.0").

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace drovik::rt {

// Writes the text of finite `d` at `o`, which has room for 32 bytes; the position after it.
inline char* shortest_float_chars(char* o, double d) noexcept {
  char* const end = std::to_chars(o, o + 30, d).ptr;  // at most 24 bytes
  for (const char* c = o; c != end; ++c)
    if (*c == '.' || *c == 'e' || *c == 'E') return end;
  std::memcpy(end, ".0", 2);
  return end + 2;
}

// The text of `d`; a value that is not finite as std::to_chars writes it ("inf", "-inf", "nan", "-nan").
inline std::string shortest_float_text(double d) {
  char buf[32];
  char* const end = std::isfinite(d) ? shortest_float_chars(buf, d) : std::to_chars(buf, buf + sizeof buf, d).ptr;
  return std::string(buf, end);
}

}  // namespace drovik::rt
