/*
 * Turns a state key and its bytes into a hex tag and checks such tags by computing them afresh.
 * Both entry points go through mac_of, which frames the input, picks the secret and runs the HMAC.
 * Nothing is kept between calls except the random fallback key, so a tag stops verifying once the
 * secret in effect changes.
 */
#include "core/state_seal.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace drovik::core {

namespace {

constexpr std::string_view kDomain = "drovik-state-v1";

// The process's own key, made on first use.
const std::array<unsigned char, 32>& process_key() {
  // If RAND_bytes fails, the exception leaves the once_flag unset, so the next call tries again.
  static std::array<unsigned char, 32> key{};
  static std::once_flag once;
  std::call_once(once, [] {
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
      throw std::runtime_error("could not make a random state key");
  });
  return key;
}

// Eight bytes, highest first: 300 becomes six zero bytes, then 0x01 0x2c.
void put_length(std::string& out, std::uint64_t n) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
}

std::array<unsigned char, 32> mac_of(std::string_view key, const Bytes& data) {
  // The domain, the length-prefixed state key, then the length-prefixed bytes: no two (key, bytes) pairs share
  // an input.
  std::string head(kDomain);
  head.push_back('\0');
  put_length(head, key.size());
  head.append(key);
  put_length(head, data.size());

  std::string_view secret;
  const char* env = std::getenv(STATE_KEY_ENV.data());
  if (env && *env) {
    secret = env;
  } else {
    // The view stays valid after this block because the key array is static.
    const auto& k = process_key();
    secret = std::string_view(reinterpret_cast<const char*>(k.data()), k.size());
  }

  head.append(reinterpret_cast<const char*>(data.data()), data.size());
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  const unsigned char* done =
      HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(head.data()), head.size(), out.data(), &len);
  if (!done || len != out.size()) throw std::runtime_error("HMAC-SHA256 of a state value failed");
  return out;
}

}  // namespace

std::string state_seal(std::string_view key, const Bytes& data) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto mac = mac_of(key, data);
  std::string out;
  out.reserve(mac.size() * 2);
  for (unsigned char b : mac) {
    // High half first: 0xa7 gives "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

bool state_seal_verifies(std::string_view key, const Bytes& data, std::string_view tag) {
  const std::string expected = state_seal(key, data);
  // CRYPTO_memcmp reads expected.size() bytes from both sides, so a shorter tag must be turned
  // away first.
  if (tag.size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), tag.data(), expected.size()) == 0;
}

}  // namespace drovik::core
