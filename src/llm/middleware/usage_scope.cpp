#include "llm/middleware/usage_scope.hpp"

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

UsageCountScopeHandle current_usage_count_scope() noexcept {
  for (detail::CountStretch* s = detail::count_stretch(); s; s = s->prev) {
    if (s->scope->open()) return s->scope->shared_from_this();
  }
  return nullptr;
}

}  // namespace drovik::llm
