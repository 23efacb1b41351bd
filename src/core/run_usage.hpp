// The usage sink of a run: the model calls that the run's steps make count what they spent here (the binding
// wraps a step's model in a usage-counting wrapper over its run's sink). A record is added to the run's usage
// totals and published on the run's stream as a UsageEvent while the run's loop runs; one that arrives before
// the loop starts or after it ends (a stream read to its end after the run) is dropped. The calls still in progress
// when the loop ends (a step cancelled with the run, a stream its reader left unfinished) are cut off then, before
// the sink lets the stream go: each counts in the run what it knows it has spent by then.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/event.hpp"
#include "core/usage.hpp"
#include "llm/middleware/usage_sink.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/util.hpp"

namespace drovik::core {

class RunUsageSink final : public llm::UsageSink {
 public:
  explicit RunUsageSink(std::shared_ptr<UsageTotals> totals) : totals_(std::move(totals)) {}

  // Takes records for the run `run_id` onto `tx` until the guard returned is dropped, which first cuts off the
  // calls still in progress.
  class Open {
   public:
    Open(RunUsageSink& sink, const rt::Uuid& run_id, rt::BroadcastSender<EventBox> tx);
    ~Open();
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;

   private:
    RunUsageSink& sink_;
  };

  // Sets the record's run id to the run's, adds it to the totals and publishes it.
  void count(rt::UsageRecord record) override;
  // Watched while the run's loop runs; ignored before and after.
  void watch(std::weak_ptr<llm::CutOffCall> call) override;

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<llm::CutOffCall>> watched_;
  std::size_t prune_at_ = kFirstPrune;  // the size at which calls that have gone are swept out of `watched_`
  static constexpr std::size_t kFirstPrune = 64;
  std::optional<rt::BroadcastSender<EventBox>> tx_;
  rt::Uuid run_id_{};  // written into each record as text: the sink keeps no text of its own
  const std::shared_ptr<UsageTotals> totals_;
};

}  // namespace drovik::core
