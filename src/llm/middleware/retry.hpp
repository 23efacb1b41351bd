// Retry decorators: re-issue a model call that failed for a transient reason, with exponential
// back-off, the server's retry-after hint and optional jitter between attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/error.hpp"
#include "llm/model.hpp"
#include "llm/retry_config.hpp"
#include "runtime/runtime.hpp"

namespace drovik::llm {

// Whether a failure is transient: rate limits, time-outs, transport failures, provider failures without a
// status or with status >= 500, HTTP failures with status 429 or >= 500, and failed compute jobs marked
// retryable. A provider failure without a status is also what Python code called from the engine reports (a
// middleware layer, a subclassed model, a custom provider's host method), so such failures are repeated too.
// Everything else (authentication, validation, content policy, unsupported operations, malformed replies, media
// and tool failures, client-side statuses) is permanent. Fallback moves on by the same rule.
bool is_retryable(const DrovikError& e);

// The server-given delay of a rate-limit or HTTP failure, in milliseconds.
std::optional<std::uint64_t> retry_after_hint(const DrovikError& e);

// Adds 0 to 25 % (whole percent, drawn per call) of the delay's whole milliseconds.
std::chrono::milliseconds apply_jitter(std::chrono::milliseconds d);

// SipHash-1-3 of `data` under the 128-bit key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);

// How a retry waits; the default suspends the calling coroutine on a timer of its executor.
using RetrySleeper = std::function<rt::Task<void>(std::chrono::milliseconds)>;
RetrySleeper default_retry_sleeper();

class RetryCompletionModel final : public CompletionModel {
 public:
  RetryCompletionModel(CompletionModelHandle inner, RetryConfig config, RetrySleeper sleeper = {});

  std::string model_id() const override { return inner_->model_id(); }
  // Up to 1 + max_retries attempts.
  rt::Task<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  // Retries the opening only; errors read from an opened stream reach the caller.
  rt::Task<LlmResult<ChunkStreamPtr>> stream(CompletionRequest request) override;

  const RetryConfig& config() const { return config_; }
  const CompletionModelHandle& inner() const { return inner_; }

 private:
  CompletionModelHandle inner_;
  RetryConfig config_;
  RetrySleeper sleeper_;
};

class RetryEmbeddingModel final : public EmbeddingModel {
 public:
  RetryEmbeddingModel(EmbeddingModelHandle inner, RetryConfig config, RetrySleeper sleeper = {});

  std::string model_id() const override { return inner_->model_id(); }
  std::size_t dimensions() const override { return inner_->dimensions(); }
  rt::Task<LlmResult<EmbeddingResponse>> embed(std::vector<std::string> texts) override;

  const RetryConfig& config() const { return config_; }
  const EmbeddingModelHandle& inner() const { return inner_; }

 private:
  EmbeddingModelHandle inner_;
  RetryConfig config_;
  RetrySleeper sleeper_;
};

}  // namespace drovik::llm
