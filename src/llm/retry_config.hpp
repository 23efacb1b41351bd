// Settings of the model decorators: the retry policy, the per-scope retry stack and the response
// cache settings. Plain copyable values; the decorators in llm/middleware/ interpret them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/retry.hpp"

namespace drovik::llm {

// The model layer reads the run time's retry records, the same ones the workflow engine carries in
// its run context, so that settings pass between the two without conversion.
using RetryConfig = rt::RetryConfig;
using SharedRetryConfig = rt::SharedRetryConfig;
using RetryStack = rt::RetryStack;

// The delay before the next attempt, without jitter: the retry-after hint when honoured and present,
// else initial_delay_ms * 2^attempt (saturating), in both cases capped at max_delay_ms. `attempt` is
// the zero-based index of the attempt that just failed.
std::chrono::milliseconds capped_delay(const RetryConfig& cfg, std::uint32_t attempt,
                                       std::optional<std::uint64_t> retry_after_ms);
// capped_delay with the random extra delay (0 to 25 %) added when jitter is on.
std::chrono::milliseconds backoff_delay(const RetryConfig& cfg, std::uint32_t attempt,
                                        std::optional<std::uint64_t> retry_after_ms);

// Value order is part of the Python surface (the enumeration's integer values).
enum class CacheStrategy : std::uint8_t { Off = 0, ContentHash = 1, AnthropicEphemeral = 2, Auto = 3 };

// "None", "ContentHash", "AnthropicEphemeral", "Auto".
constexpr std::string_view cache_strategy_name(CacheStrategy s) {
  switch (s) {
    case CacheStrategy::Off: return "None";
    case CacheStrategy::ContentHash: return "ContentHash";
    case CacheStrategy::AnthropicEphemeral: return "AnthropicEphemeral";
    case CacheStrategy::Auto: return "Auto";
  }
  return "None";
}

struct CacheConfig {
  CacheStrategy strategy = CacheStrategy::ContentHash;  // Off disables caching; the others enable it alike
  std::uint64_t ttl_seconds = 300;                      // an entry exactly ttl_seconds old is still served
  std::uint64_t max_entries = 1000;

  bool operator==(const CacheConfig&) const = default;
};

}  // namespace drovik::llm
