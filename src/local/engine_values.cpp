/*
 * Turns enumeration ordinals into fixed engine strings, through a table for weight formats and a
 * switch for devices.
 */
#include "local/engine_values.hpp"

#include <array>

namespace drovik::local {

std::string_view quantization_string(std::uint8_t ordinal) noexcept {
  // The position is the ordinal: 7 gives "q4_k_m", 12 gives "awq-4bit" and 13 is already out of
  // range.
  static constexpr std::array<std::string_view, 13> kNames{"f32",    "f16",    "bf16",   "q8_0",      "q6_k",
                                                           "q5_k_m", "q5_k_s", "q4_k_m", "q4_k_s",    "q3_k_m",
                                                           "q2_k",   "gptq-4bit", "awq-4bit"};
  return ordinal < kNames.size() ? kNames[ordinal] : std::string_view{};
}

std::string device_text(std::uint8_t ordinal) {
  switch (ordinal) {
    case 0: return "cpu";
    case 1: return "cuda:0";
    case 2: return "metal";
    case 3: return "vulkan:0";
    case 4: return "rocm:0";
    default: return {};
  }
}

}  // namespace drovik::local
