#include "core/run_usage.hpp"

#include <algorithm>
#include <utility>

namespace drovik::core {

RunUsageSink::Open::Open(RunUsageSink& sink, const rt::Uuid& run_id, rt::BroadcastSender<EventBox> tx)
    : sink_(sink) {
  std::lock_guard lk(sink_.mu_);
  sink_.tx_.emplace(std::move(tx));
  sink_.run_id_ = run_id;
}

RunUsageSink::Open::~Open() {
  // The calls still in progress count what they spent so far while the run's stream still takes their records
  // (each takes the sink's lock to count: it is not held meanwhile).
  std::vector<std::weak_ptr<llm::CutOffCall>> watched;
  {
    std::lock_guard lk(sink_.mu_);
    watched.swap(sink_.watched_);
  }
  // Newest first: a call made inside another (a Python model's stream relaying an inner model's) was watched after
  // it, and counts first, so that the call around it, told so, counts nothing again.
  for (auto it = watched.rbegin(); it != watched.rend(); ++it) {
    if (auto call = it->lock()) call->cut_off();
  }
  std::optional<rt::BroadcastSender<EventBox>> dropped;  // released after the lock
  std::lock_guard lk(sink_.mu_);
  dropped.swap(sink_.tx_);
  sink_.watched_.clear();  // made after the cut-off: their records find the sink closed
  sink_.prune_at_ = kFirstPrune;
}

void RunUsageSink::watch(std::weak_ptr<llm::CutOffCall> call) {
  std::lock_guard lk(mu_);
  if (!tx_) return;
  if (watched_.size() >= prune_at_) {
    std::erase_if(watched_, [](const std::weak_ptr<llm::CutOffCall>& w) { return w.expired(); });
    prune_at_ = std::max(kFirstPrune, 2 * watched_.size());
  }
  watched_.push_back(std::move(call));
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
