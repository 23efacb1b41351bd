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

rt::Task<WfResult<WorkflowResult>> WorkflowHandler::result_of(WorkflowHandler h) {
  if (!h.result_rx_) {
    co_return unexpected(WorkflowError::other("result() called after result was already consumed"));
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

  auto reading = h.totals_->read();
  WorkflowResult res;
  res.event = std::move(event);
  res.session_refs = h.registry_;
  res.usage_total = reading.usage_total;
  res.cost_total_usd = reading.cost_total_usd;
  co_return res;
}

}  // namespace drovik::core
