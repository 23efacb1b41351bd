#include "core/run_streams.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace drovik::core {

namespace {

struct Entry {
  std::uint64_t token;
  StreamSender tx;
  std::shared_ptr<UsageTotals> totals;
};

struct Registry {
  std::mutex mu;
  std::map<Uuid, Entry> runs;
  std::uint64_t next_token = 0;
};

Registry& registry() {
  static Registry* r = new Registry();  // never torn down: runs may end while the process exits
  return *r;
}

}  // namespace

LiveRunStream::LiveRunStream(const Uuid& run_id, StreamSender tx, std::shared_ptr<UsageTotals> totals)
    : run_id_(run_id) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  token_ = ++r.next_token;
  r.runs.insert_or_assign(run_id, Entry{token_, std::move(tx), std::move(totals)});
}

LiveRunStream::~LiveRunStream() {
  std::optional<StreamSender> dropped;  // released after the lock
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.runs.find(run_id_);
  // A later run of the same id (a resume) may have taken the entry over: leave it.
  if (it == r.runs.end() || it->second.token != token_) return;
  dropped.emplace(std::move(it->second.tx));
  r.runs.erase(it);
}

bool publish_run_usage(const Uuid& run_id, const UsageEvent& event) {
  std::optional<StreamSender> tx;
  std::shared_ptr<UsageTotals> totals;
  {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.runs.find(run_id);
    if (it == r.runs.end()) return false;
    tx.emplace(it->second.tx);
    totals = it->second.totals;
  }
  // The totals are the context's own sums: a record sent on the stream directly is not seen there.
  if (totals) totals->add(event);
  (void)tx->send(EventBox(event));
  return true;
}

}  // namespace drovik::core
