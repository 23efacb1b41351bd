#include "core/input_ledger.hpp"

namespace drovik::core {

bool InputLedger::take(const std::string& request_id) {
  std::lock_guard lk(mu_);
  if (!books_ || books_->pending.erase(request_id) == 0) return false;
  books_->answered.insert(request_id);
  return true;
}

void InputLedger::give_back(const std::string& request_id) {
  std::lock_guard lk(mu_);
  Books& b = books();
  if (auto it = b.answered.find(request_id); it != b.answered.end()) b.answered.erase(it);
  b.pending.insert(request_id);
}

bool InputLedger::pending(const std::string& request_id) const {
  std::lock_guard lk(mu_);
  return books_ && books_->pending.count(request_id) > 0;
}

void InputLedger::note(const AnyEvent& ev, Source from) {
  if (ev.event_type() != INPUT_REQUEST_EVENT_TYPE) return;
  std::string id;
  if (const auto* r = ev.as<InputRequestEvent>()) {
    id = r->request_id;
  } else if (const auto* d = ev.as<DynamicEvent>()) {
    if (!d->data().is_object()) return;
    auto it = d->data().find("request_id");
    if (it == d->data().end() || !it->is_string()) return;
    id = it->get<std::string>();
  } else {
    return;
  }
  std::lock_guard lk(mu_);
  Books& b = books();
  if (from == Source::Stream) {
    b.shown.insert(id);
    b.pending.insert(std::move(id));
    return;
  }
  if (auto shown = b.shown.find(id); shown != b.shown.end()) {
    b.shown.erase(shown);
    return;
  }
  b.pending.insert(std::move(id));
}

void InputLedger::loop_waits(const std::string& request_id) {
  std::lock_guard lk(mu_);
  Books& b = books();
  if (b.answered.count(request_id) > 0) return;
  b.pending.insert(request_id);
}

void InputLedger::loop_took_answer(const std::string& request_id) {
  std::lock_guard lk(mu_);
  if (!books_) return;
  if (auto it = books_->answered.find(request_id); it != books_->answered.end()) books_->answered.erase(it);
}

bool InputLedger::withdraw(const std::string& request_id) {
  std::lock_guard lk(mu_);
  if (!books_) return false;
  books_->pending.erase(request_id);
  return books_->answered.count(request_id) > 0;
}

void InputRelay::add(const std::string& request_id, std::shared_ptr<Reply> reply) {
  std::lock_guard lk(mu_);
  if (!waiting_) waiting_ = std::make_unique<Waiting>();
  waiting_->entries.emplace(request_id, Entry{std::move(reply)});
}

InputRelay::Taken InputRelay::take(const std::string& request_id) {
  std::lock_guard lk(mu_);
  if (!waiting_) return {};
  auto [lo, hi] = waiting_->entries.equal_range(request_id);
  auto it = lo;
  while (it != hi && it->second.answered) ++it;
  if (it == hi) return {};
  Taken t{it->second.reply, it->second.withdrawn, !it->second.seen};
  if (t.early && !(t.withdrawn && !it->second.queued)) {
    // Its request is in the queue, or on its way there: the loop drops it when it takes it, as a withdrawn one.
    it->second.answered = true;
    it->second.withdrawn = true;
    return t;
  }
  waiting_->entries.erase(it);
  return t;
}

InputRelay::Raised InputRelay::raised(const std::string& request_id, const std::shared_ptr<rt::Notify>& notify) {
  std::lock_guard lk(mu_);
  if (!waiting_) return Raised::Own;
  auto [lo, hi] = waiting_->entries.equal_range(request_id);
  for (auto it = lo; it != hi; ++it) {
    if (it->second.seen) continue;
    if (it->second.withdrawn) {
      waiting_->entries.erase(it);
      return Raised::Withdrawn;
    }
    it->second.seen = true;
    if (!waiting_->notify) waiting_->notify = notify;
    return Raised::Waiting;
  }
  return Raised::Own;
}

void InputRelay::withdraw(const std::string& request_id, const std::shared_ptr<Reply>& reply, bool queued) {
  std::shared_ptr<rt::Notify> wake;
  {
    std::lock_guard lk(mu_);
    if (!waiting_) return;
    auto [lo, hi] = waiting_->entries.equal_range(request_id);
    auto it = lo;
    while (it != hi && it->second.reply != reply) ++it;
    if (it == hi) return;  // answered meanwhile
    if (it->second.answered) {
      // Answered before the loop took the request: a request that never reached the queue is forgotten here.
      if (!queued) waiting_->entries.erase(it);
      return;
    }
    if (!it->second.seen) {
      // The loop has not paused for it: the handler's ledger alone made it answerable, and takes it back unless
      // another child still waits with the same id. An answer already on its way finds the entry withdrawn and is
      // dropped with it, as for a request the loop did take.
      bool others = false;
      for (auto o = lo; o != hi && !others; ++o) others = o != it && !o->second.withdrawn;
      const bool answer_on_its_way = ledger_ && !others && ledger_->withdraw(request_id);
      if (!queued && !answer_on_its_way) {
        waiting_->entries.erase(it);
        return;
      }
      it->second.withdrawn = true;
      it->second.queued = queued;
      return;  // the loop drops the request when it takes it, an answer when it routes it
    }
    it->second.withdrawn = true;
    withdrawn_.store(true, std::memory_order_release);
    wake = waiting_->notify;
  }
  if (wake) wake->notify();
}

std::vector<std::string> InputRelay::take_withdrawn() {
  std::vector<std::string> ids;
  if (!withdrawn_.exchange(false, std::memory_order_acquire)) return ids;
  std::lock_guard lk(mu_);
  if (!waiting_) return ids;
  for (auto it = waiting_->entries.begin(); it != waiting_->entries.end();) {
    if (it->second.seen && it->second.withdrawn) {
      ids.push_back(it->first);
      it = waiting_->entries.erase(it);
    } else {
      ++it;
    }
  }
  return ids;
}

std::size_t InputRelay::queued(const std::string& request_id) {
  std::lock_guard lk(mu_);
  if (!waiting_) return 0;
  auto [lo, hi] = waiting_->entries.equal_range(request_id);
  std::size_t n = 0;
  for (auto it = lo; it != hi; ++it) n += it->second.seen ? 0 : 1;
  return n;
}

}  // namespace drovik::core
