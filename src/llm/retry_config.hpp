// Settings of the model decorators: the retry policy, the per-scope retry stack and the response
// cache settings. Plain copyable values; the decorators in llm/middleware/ interpret them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "runtime/retry.hpp"

namespace drovik::llm {

struct RetryConfig {
  std::uint32_t max_retries = 3;  // retries after the first attempt: at most max_retries + 1 attempts
  std::uint64_t initial_delay_ms = 1000;
  std::uint64_t max_delay_ms = 30000;  // cap of every computed or server-given delay (before jitter)
  bool honor_retry_after = true;
  bool jitter = true;  // adds 0 to 25 % to each delay

  bool operator==(const RetryConfig&) const = default;

  // The delay before the next attempt, without jitter: the retry-after hint when honoured and
  // present, else initial_delay_ms * 2^attempt (saturating), in both cases capped at max_delay_ms.
  // `attempt` is the zero-based index of the attempt that just failed.
  std::chrono::milliseconds capped_delay(std::uint32_t attempt, std::optional<std::uint64_t> retry_after_ms) const;
  // capped_delay with the random extra delay added when jitter is on.
  std::chrono::milliseconds backoff_delay(std::uint32_t attempt, std::optional<std::uint64_t> retry_after_ms) const;

  // The engine's run-context record of the same policy.
  rt::RetryConfig to_core() const {
    return rt::RetryConfig{max_retries, initial_delay_ms, max_delay_ms, honor_retry_after, jitter};
  }
  static RetryConfig from_core(const rt::RetryConfig& c) {
    return RetryConfig{c.max_retries, c.initial_delay_ms, c.max_delay_ms, c.honor_retry_after, c.jitter};
  }
};

using SharedRetryConfig = std::shared_ptr<const RetryConfig>;

// Retry settings by scope, in field order provider, pipeline, workflow, step. The nearest scope
// wins as a whole: fields are never merged across scopes.
struct RetryStack {
  SharedRetryConfig provider;
  SharedRetryConfig pipeline;
  SharedRetryConfig workflow;
  SharedRetryConfig step;

  // The per-call policy when given, else step, workflow, pipeline, provider, else the defaults.
  RetryConfig resolve(const RetryConfig* call = nullptr) const {
    if (call) return *call;
    for (const SharedRetryConfig* s : {&step, &workflow, &pipeline, &provider}) {
      if (*s) return **s;
    }
    return RetryConfig{};
  }
};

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
