// The event streams of the runs that are live in this process, by run id. Model calls made in a step
// through a usage-recording wrapper that was given the run's id put their usage record on the run's
// stream through it, so that the run's usage totals count them. The event loop registers its run's
// stream when it starts and removes it when it ends.
#pragma once

#include <memory>
#include <string_view>

#include "core/context.hpp"
#include "core/usage.hpp"

namespace drovik::core {

// Keeps `tx` as the stream of `run_id` until the guard is dropped, and `totals` (the run context's usage
// totals, may be null) as the sums that a published record is added to. A resumed run registers again
// under its id.
class LiveRunStream {
 public:
  LiveRunStream(const Uuid& run_id, StreamSender tx, std::shared_ptr<UsageTotals> totals = nullptr);
  ~LiveRunStream();
  LiveRunStream(const LiveRunStream&) = delete;
  LiveRunStream& operator=(const LiveRunStream&) = delete;

 private:
  Uuid run_id_;
  std::uint64_t token_;
};

// Adds `event` to the live run's usage totals and publishes a copy of it on its stream; false when no run of that id is live.
bool publish_run_usage(const Uuid& run_id, const UsageEvent& event);

}  // namespace drovik::core
