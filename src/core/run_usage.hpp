// The usage sink of a run: the model calls that the run's steps make count what they spent here (the binding
// wraps a step's model in a usage-counting wrapper over its run's sink). A record is added to the run's usage
// totals and published on the run's stream as a UsageEvent while the run's loop runs; one that arrives before
// the loop starts or after it ends (a stream read to its end after the run) is dropped.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/event.hpp"
#include "core/usage.hpp"
#include "llm/middleware/usage_sink.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/util.hpp"

namespace drovik::core {

class RunUsageSink final : public llm::UsageSink {
 public:
  explicit RunUsageSink(std::shared_ptr<UsageTotals> totals) : totals_(std::move(totals)) {}

  // Takes records for the run `run_id` onto `tx` until the guard returned is dropped.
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

 private:
  std::mutex mu_;
  std::optional<rt::BroadcastSender<EventBox>> tx_;
  rt::Uuid run_id_{};  // written into each record as text: the sink keeps no text of its own
  const std::shared_ptr<UsageTotals> totals_;
};

}  // namespace drovik::core
