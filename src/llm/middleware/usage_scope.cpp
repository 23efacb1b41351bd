#include "llm/middleware/usage_scope.hpp"

#include <algorithm>

namespace drovik::llm {

namespace detail {

CountStretch*& count_stretch() noexcept {
  static thread_local CountStretch* top = nullptr;
  return top;
}

}  // namespace detail

GivenUpHooks*& current_given_up_hooks() noexcept {
  static thread_local GivenUpHooks* hooks = nullptr;
  return hooks;
}

void UsageCountScope::watch_inside(std::weak_ptr<CutOffCall> call) {
  std::lock_guard lk(inside_mu_);
  // A Python model's stream opens few streams inside: those that have gone are swept out as it opens the next.
  std::erase_if(inside_, [](const std::weak_ptr<CutOffCall>& w) { return w.expired(); });
  inside_.push_back(std::move(call));
}

void UsageCountScope::cut_off_inside() noexcept {
  std::vector<std::weak_ptr<CutOffCall>> inside;
  {
    std::lock_guard lk(inside_mu_);
    inside.swap(inside_);
  }
  for (auto it = inside.rbegin(); it != inside.rend(); ++it) {
    if (auto call = it->lock()) call->cut_off();
  }
}

UsageCountScopeHandle current_usage_count_scope() noexcept {
  for (detail::CountStretch* s = detail::count_stretch(); s; s = s->prev) {
    if (s->scope->open()) return s->scope->shared_from_this();
  }
  return nullptr;
}

}  // namespace drovik::llm
