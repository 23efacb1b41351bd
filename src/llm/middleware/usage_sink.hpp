// Where the model calls made for one piece of work count what they spent. The workflow engine gives each run one
// and hands it to the model calls that the run's steps make (UsageCountingCompletionModel and
// UsageCountingEmbeddingModel wrap a step's model in it), so that a call counts once, in the run it is made in,
// whatever wrappers it passes through. The model layer itself knows nothing of runs.
#pragma once

#include <memory>

#include "runtime/usage_record.hpp"

namespace drovik::llm {

// Called on the thread that completed the model call, possibly from several threads at once: implementations
// must be thread-safe, must not wait, and handle their own failures.
class UsageSink {
 public:
  virtual ~UsageSink() = default;
  virtual void count(rt::UsageRecord record) = 0;
};
using UsageSinkHandle = std::shared_ptr<UsageSink>;

}  // namespace drovik::llm
