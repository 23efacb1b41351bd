#include "core/run_usage.hpp"

#include <utility>

namespace drovik::core {

RunUsageSink::Open::Open(RunUsageSink& sink, const rt::Uuid& run_id, rt::BroadcastSender<EventBox> tx)
    : sink_(sink) {
  std::lock_guard lk(sink_.mu_);
  sink_.tx_.emplace(std::move(tx));
  sink_.run_id_ = run_id;
}

RunUsageSink::Open::~Open() {
  std::optional<rt::BroadcastSender<EventBox>> dropped;  // released after the lock
  std::lock_guard lk(sink_.mu_);
  dropped.swap(sink_.tx_);
}

void RunUsageSink::count(rt::UsageRecord record) {
  std::lock_guard lk(mu_);
  if (!tx_) return;
  UsageEvent ev(std::move(record));
  ev.run_id = run_id_.to_string();
  // The totals are the context's own sums: a record sent on the stream directly is not seen there. Both happen
  // under the lock, so that no record reaches the stream once the loop has let it go.
  if (totals_) totals_->add(ev);
  (void)tx_->send(EventBox(std::move(ev)));
}

}  // namespace drovik::core
