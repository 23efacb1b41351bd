// Engine forms of the local-engine enumerations shared by the option records: the quantization string of a
// weight format and the text form of a device (the indexed kinds with index 0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace drovik::local {

// Ordinals of the Quantization enumeration: F32, F16, BF16, Q8_0, Q6K, Q5KM, Q5KS, Q4KM, Q4KS, Q3KM, Q2K,
// Gptq4Bit, Awq4Bit. An ordinal out of range gives "".
std::string_view quantization_string(std::uint8_t ordinal) noexcept;

// Ordinals of the Device enumeration: Cpu, Cuda, Metal, Vulkan, Rocm -> "cpu", "cuda:0", "metal", "vulkan:0",
// "rocm:0". An ordinal out of range gives "".
std::string device_text(std::uint8_t ordinal);

}  // namespace drovik::local
