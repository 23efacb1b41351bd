// BLAKE3 in its plain hashing mode (no key, no key derivation), single-threaded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace drovik::memory {

// The hash of `data`, `out_len` bytes of extended output (32 is the standard digest).
std::vector<std::uint8_t> blake3(const void* data, std::size_t len, std::size_t out_len = 32);
std::array<std::uint8_t, 32> blake3_32(const void* data, std::size_t len);

}  // namespace drovik::memory
