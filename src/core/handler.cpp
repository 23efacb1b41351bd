#include "core/handler.hpp"

namespace drovik::core {

// ---------------------------------------------------------------------------
// Stream

rt::Task<std::optional<StreamItem>> EventStream::next() {
  if (!rx_.valid()) co_return std::nullopt;
  auto item = co_await rx_.recv();
  switch (item.kind) {
    case rt::BroadcastItem<EventBox>::Value:
      co_return StreamItem{std::move(*item.value), 0};
    case rt::BroadcastItem<EventBox>::Lagged:
      co_return StreamItem{EventBox(), item.lagged};
    default:
      co_return std::nullopt;
  }
}

std::optional<std::optional<StreamItem>> EventStream::try_next() {
  if (!rx_.valid()) return std::optional<StreamItem>();
  auto item = rx_.try_recv();
  switch (item.kind) {
    case rt::BroadcastItem<EventBox>::Value:
      return std::optional<StreamItem>(StreamItem{std::move(*item.value), 0});
    case rt::BroadcastItem<EventBox>::Lagged:
      return std::optional<StreamItem>(StreamItem{EventBox(), item.lagged});
    case rt::BroadcastItem<EventBox>::Empty:
      return std::nullopt;
    default:
      return std::optional<StreamItem>();
  }
}

rt::Task<std::vector<EventBox>> EventStream::collect_until_end() {
  std::vector<EventBox> out;
  for (;;) {
    auto item = co_await next();
    if (!item) break;
    if (item->is_lag()) continue;
    bool end = is_stream_end(*item->event);
    out.push_back(std::move(item->event));
    if (end) break;
  }
  co_return out;
}

// ---------------------------------------------------------------------------
// Usage totals

rt::Task<void> usage_aggregator(StreamReceiver rx, std::shared_ptr<UsageTotals> totals) {
  for (;;) {
    auto item = co_await rx.recv();
    if (item.kind == rt::BroadcastItem<EventBox>::Lagged) continue;
    if (item.kind != rt::BroadcastItem<EventBox>::Value) break;  // closed
    const AnyEvent* ev = item.value->get();
    if (!ev) continue;
    if (const auto* u = ev->as<UsageEvent>()) {
      totals->add(*u);
    } else if (is_stream_end(*ev)) {
      // The loop's last publication: every usage event of the run is before it.
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Handler

WorkflowHandler WorkflowHandler::create(asio::any_io_executor ex, rt::OneShotReceiver<RunOutcome> result_rx,
                                        StreamSender stream_tx, ControlSender control_tx, SharedRegistry registry,
                                        std::shared_ptr<UsageTotals> totals) {
  WorkflowHandler h;
  h.early_rx_.emplace(stream_tx.subscribe());
  if (totals) {
    h.totals_ = std::move(totals);
  } else {
    h.totals_ = std::make_shared<UsageTotals>();
    auto agg_rx = stream_tx.subscribe();
    h.aggregator_ = std::make_shared<JoinHandle>(
        spawn_joinable(std::move(ex), usage_aggregator(std::move(agg_rx), h.totals_)));
  }
  h.result_rx_.emplace(std::move(result_rx));
  h.stream_tx_ = std::move(stream_tx);
  h.control_tx_ = std::move(control_tx);
  h.registry_ = std::move(registry);
  return h;
}

WfResult<void> WorkflowHandler::send_control(ControlCommand cmd) const {
  if (!control_tx_.send(std::move(cmd))) return unexpected(WorkflowError::channel_closed());
  return {};
}

rt::Task<WfResult<WorkflowSnapshot>> WorkflowHandler::snapshot() const {
  auto ch = rt::oneshot_channel<WfResult<WorkflowSnapshot>>();
  auto reply = std::make_shared<SnapshotReply>(std::move(ch.tx));
  auto rx = std::move(ch.rx);
  if (!control_tx_.send(ControlCommand::Snapshot{std::move(reply)})) {
    co_return unexpected(WorkflowError::channel_closed());
  }
  auto out = co_await rx.recv();
  if (!out) co_return unexpected(WorkflowError::channel_closed());
  co_return std::move(*out);
}

EventStream WorkflowHandler::stream() {
  if (early_rx_) {
    EventStream s(std::move(*early_rx_));
    early_rx_.reset();
    return s;
  }
  return EventStream(stream_tx_.subscribe());
}

rt::Task<WfResult<WorkflowResult>> WorkflowHandler::result() && { return result_of(std::move(*this)); }

PendingResult WorkflowHandler::take_result() {
  PendingResult p;
  if (!result_rx_) return p;
  p.parts_.emplace(PendingResult::Parts{std::move(*result_rx_), std::move(stream_tx_), registry_, totals_, loop_,
                                        aggregator_});
  result_rx_.reset();
  early_rx_.reset();
  return p;
}

namespace {

WorkflowError result_taken() { return WorkflowError::other("result() called after result was already consumed"); }

// The result of a run that ended with `event`, once every usage event of the run has been added to `totals`.
WorkflowResult finished_result(BoxedEvent event, SharedRegistry registry, UsageTotals& totals) {
  auto reading = totals.read();
  WorkflowResult res;
  res.event = std::move(event);
  res.session_refs = std::move(registry);
  res.usage_total = reading.usage_total;
  res.cost_total_usd = reading.cost_total_usd;
  return res;
}

// A result on its way to its hook: each step either waits for the next thing the result needs (through a callback
// of that thing, which holds the rest) or hands the result over.
struct Ending {
  PendingResult::Parts parts;
  std::shared_ptr<ResultHook> hook;
  std::optional<RunOutcome> outcome;
};

// Each step works on the ending in place; it is moved only into the callback that holds it while it waits, and
// out of that callback (which may go while the step runs) before the step.
void advance(Ending& e);

// Hands `r` over; what the result no longer needs (the stream sender among it) goes first.
void finish(Ending& e, WfResult<WorkflowResult> r) {
  std::shared_ptr<ResultHook> hook = std::move(e.hook);
  { Ending gone = std::move(e); }
  hook->run_ended(std::move(r));
}

// Calls `advance` once `join` (one of the run's tasks) has finished. The callback holds the rest of the ending,
// not the handle it waits on: whoever else holds that handle decides how long the wait may last.
void advance_after(const std::shared_ptr<JoinHandle>& join, Ending& e) {
  join->on_finished([e = std::move(e)]() mutable {
    Ending here = std::move(e);
    advance(here);
  });
}

void advance(Ending& e) {
  auto& p = e.parts;
  if (!e.outcome) {
    // The loop sends the outcome, winds down its step tasks, publishes the end-of-stream marker and finishes:
    // once it has, the outcome is there (or never will be), and no task of the run is left behind.
    if (auto loop = std::move(p.loop)) return advance_after(loop, e);
    RunOutcome outcome = unexpected(WorkflowError::channel_closed());
    switch (p.result_rx.try_recv(outcome)) {
      case rt::TryRecv::Empty: {
        // No loop task to wait for: the outcome itself, then. The channel holds the callback, which holds the
        // receiver: both live until the sender sends or goes.
        auto rx = std::make_shared<rt::OneShotReceiver<RunOutcome>>(std::move(p.result_rx));
        rx->on_ready([e = std::move(e), rx]() mutable {
          Ending here = std::move(e);
          here.parts.result_rx = std::move(*rx);
          advance(here);
        });
        return;
      }
      case rt::TryRecv::Closed:
        return finish(e, unexpected(WorkflowError::channel_closed()));
      case rt::TryRecv::Value:
        break;
    }
    if (!outcome) return finish(e, unexpected(std::move(outcome).error()));
    e.outcome.emplace(std::move(outcome));
    // Stop keeping the run's stream open.
    p.stream_tx = StreamSender();
  }
  // An aggregator ends at the marker (or when the stream closes), so once it has finished every usage event of
  // the run has been added.
  if (auto agg = std::move(p.aggregator)) return advance_after(agg, e);
  WorkflowResult res = finished_result(std::move(**e.outcome), std::move(p.registry), *p.totals);
  finish(e, std::move(res));
}

}  // namespace

void PendingResult::hand_to(std::shared_ptr<ResultHook> hook) && {
  if (!parts_) return hook->run_ended(unexpected(result_taken()));
  Ending e{std::move(*parts_), std::move(hook), std::nullopt};
  parts_.reset();
  advance(e);
}

rt::Task<WfResult<WorkflowResult>> WorkflowHandler::result_of(WorkflowHandler h) {
  if (!h.result_rx_) {
    co_return unexpected(result_taken());
  }
  auto rx = std::move(*h.result_rx_);
  h.result_rx_.reset();
  auto outcome = co_await rx.recv();
  if (!outcome) co_return unexpected(WorkflowError::channel_closed());
  // The loop sends the outcome, winds down its step tasks, publishes the
  // end-of-stream marker and finishes; waiting for it costs little and leaves
  // no task of the run behind.
  if (h.loop_) co_await h.loop_->join();
  if (!*outcome) co_return unexpected(std::move(*outcome).error());
  BoxedEvent event = std::move(**outcome);
  // Stop keeping the run's stream open.
  h.stream_tx_ = StreamSender();
  h.early_rx_.reset();
  // An aggregator ends at the marker (or when the stream closes), so once it
  // has finished every usage event of the run has been added.
  if (h.aggregator_) co_await h.aggregator_->join();

  co_return finished_result(std::move(event), h.registry_, *h.totals_);
}

}  // namespace drovik::core
