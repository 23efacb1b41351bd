// Batch completion: many independent requests to one model, at most `concurrency` in flight, every outcome kept
// in its input slot. A failed request never fails the batch.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "llm/model.hpp"

namespace drovik::llm {

struct BatchConfig {
  std::size_t concurrency = 0;  // 0: no limit; a bound beyond what a semaphore can count is no limit either
};

struct BatchResult {
  std::optional<double> total_cost;                   // over the successes that report a cost, in input order
  std::vector<LlmResult<CompletionResponse>> outcomes;  // one per request, in input order
  std::optional<TokenUsage> total_usage;              // counter by counter, saturating

  std::size_t success_count() const;
  std::size_t failure_count() const { return outcomes.size() - success_count(); }
};

rt::Task<BatchResult> complete_batch(CompletionModelHandle model, std::vector<CompletionRequest> requests,
                                     BatchConfig config);

}  // namespace drovik::llm
