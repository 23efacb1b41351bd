// Retry settings and the per-scope retry stack carried by a run context (kept below the model layer and the
// workflow engine, which both read them).
#pragma once

#include <cstdint>
#include <memory>

namespace drovik::rt {

struct RetryConfig {
  std::uint32_t max_retries = 3;       // at most max_retries + 1 attempts
  std::uint64_t initial_delay_ms = 1000;
  std::uint64_t max_delay_ms = 30000;
  bool honor_retry_after = true;
  bool jitter = true;

  friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
};

using SharedRetryConfig = std::shared_ptr<const RetryConfig>;

// Retry settings by scope, in scope order provider, pipeline, workflow, step.
struct RetryStack {
  SharedRetryConfig provider;
  SharedRetryConfig pipeline;
  SharedRetryConfig workflow;
  SharedRetryConfig step;

  // Precedence: call, step, workflow, pipeline, provider, else the defaults.
  RetryConfig resolve(const SharedRetryConfig& call = nullptr) const;
};

}  // namespace drovik::rt
