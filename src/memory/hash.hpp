// Locality fingerprints of memory entries: the 64-bit text SimHash, the 128-bit embedding SimHash
// over seeded random hyperplanes, the locality identifier and the band strings, and the
// similarity measures between them. Every value here is part of the stored entry format.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace drovik::memory {

using u128 = unsigned __int128;

// Seed of the identifier profile and of the embedding SimHash hyperplanes.
inline constexpr std::uint64_t kDefaultSeed = 0x9E3779B97F4A7C15ull;
inline constexpr std::uint8_t kDefaultBands = 4;
inline constexpr std::size_t kElidMinDims = 64;
inline constexpr std::size_t kElidMaxDims = 2048;

struct ElidError {
  std::string text;
  bool operator==(const ElidError&) const = default;
};

std::uint64_t fnv1a64(std::string_view bytes);

// Full Unicode lower-casing (final sigma by context).
std::string to_lower_unicode(std::string_view text);

std::uint64_t simhash_text(std::string_view text);

// ChaCha20 keystream (zero nonce, block counter from 0) read as little-endian 64-bit draws.
class ChaCha20Rng {
 public:
  explicit ChaCha20Rng(const std::array<std::uint8_t, 32>& key);
  std::uint64_t next_u64();
  // The raw 64-byte keystream block `counter` (for checks against published vectors).
  static std::array<std::uint8_t, 64> block(const std::array<std::uint8_t, 32>& key,
                                            std::uint64_t counter, const std::array<std::uint8_t, 12>& nonce);

 private:
  void refill();
  std::uint32_t key_[8];
  std::uint64_t counter_ = 0;
  std::uint32_t buf_[16];
  int pos_ = 16;
};

// One standard-normal sample by the 256-layer ziggurat.
double standard_normal(ChaCha20Rng& rng);

// The generator of hyperplane `bit` for `seed`.
ChaCha20Rng hyperplane_rng(std::uint64_t seed, std::uint8_t bit);

u128 simhash128(const float* v, std::size_t n, std::uint64_t seed);

std::string base32hex_encode(const std::uint8_t* data, std::size_t len);
Result<std::vector<std::uint8_t>, ElidError> base32hex_decode(std::string_view text);

std::string u128_hex(u128 v);
// Up to 32 hexadecimal digits (either case) after an optional "+"; none for anything else.
std::optional<u128> parse_u128_hex(std::string_view text);

Result<std::string, ElidError> encode_elid(const std::vector<float>& v, std::uint64_t seed = kDefaultSeed);
Result<double, ElidError> elid_similarity(std::string_view a, std::string_view b);

struct EmbeddingHashes {
  std::string elid;
  std::string simhash_hex;
  std::vector<std::string> bands;
};
Result<EmbeddingHashes, ElidError> embedding_simhash(const std::vector<float>& v,
                                                     std::uint64_t elid_seed = kDefaultSeed,
                                                     std::uint64_t simhash_seed = kDefaultSeed,
                                                     std::uint8_t num_bands = kDefaultBands);

double hamming_similarity128(u128 a, u128 b);
double hamming_similarity64(std::uint64_t a, std::uint64_t b);

}  // namespace drovik::memory
