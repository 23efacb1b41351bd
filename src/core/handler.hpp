// The caller's handle on one run: its outcome, its control commands, its
// event stream and its usage totals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/event.hpp"
#include "core/event_loop.hpp"
#include "core/session_ref.hpp"
#include "core/snapshot.hpp"
#include "core/step_task.hpp"
#include "core/usage.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace drovik::core {

// Capacity of a run's broadcast stream (the most recent events kept).
inline constexpr std::size_t RUN_STREAM_CAPACITY = 256;

using StreamReceiver = rt::BroadcastReceiver<EventBox>;

// One item read from a run's stream: an event, or a lag notice.
struct StreamItem {
  EventBox event;        // empty for a lag notice
  std::uint64_t lagged = 0;
  bool is_lag() const { return !event; }
};

// A run's stream read as a sequence. next() yields events and lag notices in
// publishing order and nothing once the stream has closed.
class EventStream {
 public:
  EventStream() = default;
  explicit EventStream(StreamReceiver rx) : rx_(std::move(rx)) {}
  rt::Task<std::optional<StreamItem>> next();
  // What next() would give without waiting: nullopt when nothing is there yet
  // (inside: nullopt once the stream has closed).
  std::optional<std::optional<StreamItem>> try_next();
  // What try_next would give, item after item, until nothing is there yet: `keep` gets each (an empty optional
  // once the stream has closed, and nothing after that) until it returns false. The items are taken under one
  // hold of the stream's lock, and `keep` runs while it is held: it must only store them.
  template <class F>
  void try_next_each(F&& keep) {
    rx_.try_recv_each([&keep](rt::BroadcastItem<EventBox>&& item) -> bool {
      switch (item.kind) {
        case rt::BroadcastItem<EventBox>::Value:
          return keep(std::optional<StreamItem>(StreamItem{std::move(*item.value), 0}));
        case rt::BroadcastItem<EventBox>::Lagged:
          return keep(std::optional<StreamItem>(StreamItem{EventBox(), item.lagged}));
        default:
          (void)keep(std::optional<StreamItem>());
          return false;
      }
    });
  }
  // Every event up to and including the end-of-stream marker (or up to the
  // close of the stream), lag notices skipped.
  rt::Task<std::vector<EventBox>> collect_until_end();

 private:
  StreamReceiver rx_;
};

// Sums the UsageEvents (recognised by concrete type) it receives until the
// end-of-stream marker or the close of the stream; lag notices are skipped.
rt::Task<void> usage_aggregator(StreamReceiver rx, std::shared_ptr<UsageTotals> totals);

struct WorkflowResult {
  BoxedEvent event;  // the terminal event
  SharedRegistry session_refs;
  TokenUsage usage_total;
  double cost_total_usd = 0.0;
};

// What WorkflowHandler::take_result hands a run's result to once the run has ended.
class ResultHook {
 public:
  virtual ~ResultHook() = default;
  // The result as result() gives it; called once, on the thread that ends the run (see PendingResult::hand_to).
  virtual void run_ended(WfResult<WorkflowResult> result) = 0;
};

// The part of a run handle that its result needs, taken out of the handler (WorkflowHandler::take_result).
class PendingResult {
 public:
  PendingResult(PendingResult&&) noexcept = default;
  PendingResult& operator=(PendingResult&&) noexcept = default;

  // Hands the run's result to `hook` once the run has ended: its loop task has finished (and, with a usage
  // aggregator, that has read the run's whole stream), with nothing waiting for it meanwhile. `hook` is called on
  // the thread that ends the last of them, or here at once when the run has ended already. Until then the run's
  // stream stays open, as it does while result() waits. Dropping every other handle on the run's loop task before
  // it ends drops `hook` unrun.
  void hand_to(std::shared_ptr<ResultHook> hook) &&;

  struct Parts {
    rt::OneShotReceiver<RunOutcome> result_rx;
    StreamSender stream_tx;
    SharedRegistry registry;
    std::shared_ptr<UsageTotals> totals;
    std::shared_ptr<JoinHandle> loop;        // may be null
    std::shared_ptr<JoinHandle> aggregator;  // may be null
  };

 private:
  friend class WorkflowHandler;
  PendingResult() = default;
  std::optional<Parts> parts_;  // empty: the result was taken already
};

class WorkflowHandler {
 public:
  // Subscribes to the run's stream for the first stream() call. With
  // `totals` (the run context's own, summed as usage events are published)
  // the handler reads those; without, it subscribes a second time for a
  // usage aggregator, which it spawns. Starting operations build the handler
  // before the loop is spawned, so no subscription misses an event.
  static WorkflowHandler create(asio::any_io_executor ex, rt::OneShotReceiver<RunOutcome> result_rx,
                                StreamSender stream_tx, ControlSender control_tx, SharedRegistry registry,
                                std::shared_ptr<UsageTotals> totals = nullptr);
  void set_loop_task(JoinHandle loop) { loop_ = std::make_shared<JoinHandle>(std::move(loop)); }

  WorkflowHandler(WorkflowHandler&&) noexcept = default;
  WorkflowHandler& operator=(WorkflowHandler&&) noexcept = default;

  // The run's outcome. It waits for the loop task to finish (the loop winds
  // down its step tasks first), and on success for the usage aggregator, if
  // there is one, to finish reading the run's stream before it reads the
  // totals.
  rt::Task<WfResult<WorkflowResult>> result() &&;
  // The run's result without a waiting task (PendingResult::hand_to). The handler's result is taken, as result()
  // takes it (a later result() or take_result says so); its other calls keep working, and it stops keeping the
  // run's stream open once the run has ended.
  PendingResult take_result();

  // Pushes a command to the loop; ChannelClosed once the loop has ended.
  WfResult<void> send_control(ControlCommand cmd) const;
  WfResult<void> pause() const { return send_control(ControlCommand::Pause{}); }
  WfResult<void> resume() const { return send_control(ControlCommand::Resume{}); }
  WfResult<void> stop() const { return send_control(ControlCommand::Stop{}); }
  WfResult<void> abort() const { return send_control(ControlCommand::Abort{}); }
  WfResult<void> respond(InputResponseEvent response) const {
    return send_control(ControlCommand::InputResponse{std::move(response)});
  }
  // Asks the loop for a snapshot and waits for it.
  rt::Task<WfResult<WorkflowSnapshot>> snapshot() const;

  // The first call hands over the receiver subscribed before the loop
  // started (every event of the run); later calls subscribe afresh.
  EventStream stream();
  StreamReceiver subscribe() const { return stream_tx_.subscribe(); }
  // The handler's sender on the run's stream: a copy keeps the stream open as the handler does.
  const StreamSender& stream_sender() const { return stream_tx_; }

  UsageTotals::Reading usage() const { return totals_->read(); }
  const std::shared_ptr<UsageTotals>& usage_totals() const { return totals_; }
  const SharedRegistry& session_refs() const { return registry_; }
  const ControlSender& control_sender() const { return control_tx_; }
  // The loop task's handle (to wait for an abandoned run to wind down).
  const std::shared_ptr<JoinHandle>& loop_task() const { return loop_; }

 private:
  WorkflowHandler() = default;
  static rt::Task<WfResult<WorkflowResult>> result_of(WorkflowHandler h);

  std::optional<rt::OneShotReceiver<RunOutcome>> result_rx_;
  StreamSender stream_tx_;
  ControlSender control_tx_;
  SharedRegistry registry_;
  std::shared_ptr<UsageTotals> totals_;
  std::shared_ptr<JoinHandle> loop_;
  std::shared_ptr<JoinHandle> aggregator_;
  std::optional<StreamReceiver> early_rx_;
};

}  // namespace drovik::core
