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

void InputRelay::add(const std::string& request_id, std::shared_ptr<Reply> reply) {
  std::lock_guard lk(mu_);
  if (!waiting_) waiting_ = std::make_unique<Waiting>();
  waiting_->emplace(request_id, std::move(reply));
}

std::shared_ptr<InputRelay::Reply> InputRelay::take(const std::string& request_id) {
  std::lock_guard lk(mu_);
  if (!waiting_) return nullptr;
  auto it = waiting_->find(request_id);
  if (it == waiting_->end()) return nullptr;
  auto reply = std::move(it->second);
  waiting_->erase(it);
  return reply;
}

void InputRelay::remove(const std::string& request_id, const std::shared_ptr<Reply>& reply) {
  std::lock_guard lk(mu_);
  if (!waiting_) return;
  auto [lo, hi] = waiting_->equal_range(request_id);
  for (auto it = lo; it != hi; ++it) {
    if (it->second == reply) {
      waiting_->erase(it);
      return;
    }
  }
}

}  // namespace drovik::core
