// Retry settings and the per-scope retry stack carried by a run context (kept below the model layer and the
// workflow engine, which both read them).
#pragma once

#include <cstdint>
#include <memory>

namespace drovik::rt {

struct RetryConfig {
  std::uint32_t max_retries = 3;  // retries after the first attempt: at most max_retries + 1 attempts
  std::uint64_t initial_delay_ms = 1000;
  std::uint64_t max_delay_ms = 30000;  // cap of every computed or server-given delay (before jitter)
  bool honor_retry_after = true;
  bool jitter = true;  // adds a random extra delay

  friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
};

using SharedRetryConfig = std::shared_ptr<const RetryConfig>;

// Retry settings by scope, in scope order provider, pipeline, workflow, step. The nearest scope wins as a
// whole: fields are never merged across scopes.
struct RetryStack {
  SharedRetryConfig provider;
  SharedRetryConfig pipeline;
  SharedRetryConfig workflow;
  SharedRetryConfig step;

  // Precedence: call, step, workflow, pipeline, provider, else the defaults.
  RetryConfig resolve(const SharedRetryConfig& call = nullptr) const;
};

}  // namespace drovik::rt
