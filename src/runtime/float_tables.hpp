// The power-of-five tables that the float writer (json_writer.cpp) and the JSON reader (json_reader.cpp) scale by,
// written into the build tree by tools/gen_float_tables.py.
//
// kPow5[i]: the leading 125 bits of 5^i (5^i itself, shifted up, while it has fewer), for i < 326.
// kPow5Inv[i]: one more than the leading 125 bits of 5^-i, 2^(pow5bits(i) - 1 + 125) / 5^i rounded down, for i < 342.
// Each entry is {low 64 bits, high 64 bits}.
#pragma once

#include <cstdint>

namespace drovik::rt::pow5_tables {

#include "float_tables.inc"

// The bit length of 5^e (1 for e = 0), for the exponents of the tables.
constexpr std::uint32_t pow5bits(std::int32_t e) { return static_cast<std::uint32_t>(((e * 1217359) >> 19) + 1); }

}  // namespace drovik::rt::pow5_tables
