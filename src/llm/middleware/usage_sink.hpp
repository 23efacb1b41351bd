// Where the model calls made for one piece of work count what they spent. The workflow engine gives each run one
// and hands it to the model calls that the run's steps make (UsageCountingCompletionModel and
// UsageCountingEmbeddingModel wrap a step's model in it), so that a call counts once, in the run it is made in,
// whatever wrappers it passes through. The model layer itself knows nothing of runs.
#pragma once

#include <memory>

#include "runtime/usage_record.hpp"

namespace drovik::llm {

// A call in progress that counts what it spent into a sink, as that sink sees it: told when the work that the sink
// counts for ends before the call has counted (a run that ended while one of its steps still streamed or waited),
// it counts at once what it knows it has spent by then (a stream: the usage its service reported so far; a local
// engine's call: what the engine told it). A call counts once: what it counts here, or later what it spent in
// the end, never both. Any thread; never raises, never waits.
class CutOffCall {
 public:
  virtual void cut_off() noexcept = 0;

 protected:
  ~CutOffCall() = default;
};

// Called on the thread that completed the model call, possibly from several threads at once: implementations
// must be thread-safe, must not wait, and handle their own failures.
class UsageSink {
 public:
  virtual ~UsageSink() = default;
  virtual void count(rt::UsageRecord record) = 0;
  // Keeps an eye on `call` (without keeping it alive) while the sink's work runs, so as to cut it off when that
  // work ends first. A sink whose work never ends early ignores it.
  virtual void watch(std::weak_ptr<CutOffCall> call) { (void)call; }
};
using UsageSinkHandle = std::shared_ptr<UsageSink>;

}  // namespace drovik::llm
