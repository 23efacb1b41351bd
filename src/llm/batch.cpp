/*
 * Runs a list of requests against one model as joined tasks, then sums cost and token usage over
 * the successful outcomes in a single pass.
 */
#include "llm/batch.hpp"

#include <memory>
#include <utility>

#include "llm/middleware/cache.hpp"
#include "runtime/join.hpp"

namespace drovik::llm {

std::size_t BatchResult::success_count() const {
  std::size_t n = 0;
  for (const auto& o : outcomes) n += o.has_value() ? 1 : 0;
  return n;
}

rt::Task<BatchResult> complete_batch(CompletionModelHandle model, std::vector<CompletionRequest> requests,
                                     BatchConfig config) {
  BatchResult result;
  if (requests.empty()) co_return result;
  std::shared_ptr<rt::Semaphore> sem;
  // Outside this range the semaphore stays null, which is how the tasks are told to run without a
  // limit.
  if (config.concurrency > 0 && config.concurrency <= rt::Semaphore::kMaxPermits)
    sem = std::make_shared<rt::Semaphore>(config.concurrency);
  std::vector<rt::Task<LlmResult<CompletionResponse>>> units;
  units.reserve(requests.size());
  for (auto& r : requests) {
    // Each task owns its request and its own copy of the model handle, so neither depends on this
    // loop.
    units.push_back(rt::with_permit(sem, [model, req = std::move(r)]() mutable { return model->complete(std::move(req)); }));
  }
  auto joined = rt::join_all(std::move(units));
  result.outcomes = co_await std::move(joined);
  for (const auto& o : result.outcomes) {
    if (!o) continue;
    // The total stays empty until some reply reports a cost, which keeps "unknown" apart from 0.
    if (o->cost) result.total_cost = result.total_cost.value_or(0.0) + *o->cost;
    // A reply served from the response cache spent nothing (its cost reads 0): its tokens are not spent again.
    if (!is_cache_hit(*o)) TokenUsage::accumulate(result.total_usage, o->usage);
  }
  co_return result;
}

}  // namespace drovik::llm
