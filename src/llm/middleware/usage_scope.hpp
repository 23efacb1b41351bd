// The count of one call of a usage-counting decorator while the call is in progress.
//
// A counting decorator may sit above code that makes model calls of its own through another counting decorator
// (a Python middleware layer or Python model that calls an inner model and hands back a new reply carrying that
// reply's usage). The inner decorator counts what its call spent; the outer one must then not count the reply it
// gets as well. Each call of a counting decorator therefore opens a scope, and a counting decorator whose calls are
// made inside that call (it was made while the scope was current) notes in it that it counted a call of the same
// sink: the outer decorator counts its reply only when nothing was noted.
//
// Inside the engine the scope travels with the call: the call's work runs on an executor that makes the scope
// current on whichever thread runs a stretch of it (`current_usage_count_scope`). Code that enters Python there hands
// it on to the Python code in a context variable (py/run_usage.hpp), from which a counting decorator made in Python
// code reads it back.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "llm/middleware/usage_sink.hpp"
#include "llm/usage.hpp"
#include "runtime/around_executor.hpp"
#include "runtime/runtime.hpp"

namespace drovik::llm {

// What a call spends on: a reply's usage stands for completions, or for embeddings, never for both.
enum class UsageKind : unsigned char { Completion, Embedding };

class UsageCountScope : public std::enable_shared_from_this<UsageCountScope> {
 public:
  UsageCountScope(const UsageSinkHandle& sink, UsageKind kind) noexcept : sink_(sink.get()), kind_(kind) {}

  // The sink the call counts into, as an identity only (the scope must not keep a run's sink alive: copies of the
  // contexts that carry it outlive the call).
  const UsageSink* sink() const noexcept { return sink_; }
  UsageKind kind() const noexcept { return kind_; }

  // Notes that a call made inside this one has counted what it spent into this scope's sink (or found that it
  // spent nothing). Thread-safe; a note that comes after the call has ended changes nothing.
  void note_counted() noexcept { counted_.store(true, std::memory_order_release); }
  bool counted() const noexcept { return counted_.load(std::memory_order_acquire); }

  // Whether the call is in progress: once its work has returned, the scope is no longer current anywhere.
  bool open() const noexcept { return open_.load(std::memory_order_acquire); }
  void close() noexcept { open_.store(false, std::memory_order_release); }

  // What the engine that serves the call has spent on it so far, told while it computes (a local engine's
  // generation: the prompt once it is evaluated, then every token drawn); cleared when the engine's work returns,
  // whose reply (or failure) counts as usual. A call given up before its reply counts what was told by then.
  // Thread-safe; the engine's computation may go on telling after the call was given up.
  void tell_spent(const TokenUsage& u) noexcept {
    std::lock_guard lk(spent_mu_);
    spent_ = u;
  }
  void clear_spent() noexcept {
    std::lock_guard lk(spent_mu_);
    spent_.reset();
  }
  std::optional<TokenUsage> spent() const noexcept {
    std::lock_guard lk(spent_mu_);
    return spent_;
  }

  // Keeps an eye on a counted call made inside this one (a stream that a Python model's stream reads), without
  // keeping it alive, so that this call, given up or let go while that one is still open (the Python code reading
  // it is dropped only later, at its next step), has it count first what it knows it has spent (cut_off_inside):
  // the call inside counts once, at that moment, and this one, told so, counts nothing again. Thread-safe.
  void watch_inside(std::weak_ptr<CutOffCall> call);
  // Cuts off the calls watched inside, newest first (a call made inside one of them counts before it). Any thread;
  // never raises, never waits.
  void cut_off_inside() noexcept;

 private:
  const UsageSink* sink_;
  UsageKind kind_;
  std::atomic<bool> counted_{false};
  std::atomic<bool> open_{true};
  mutable std::mutex spent_mu_;
  std::optional<TokenUsage> spent_;
  std::mutex inside_mu_;
  std::vector<std::weak_ptr<CutOffCall>> inside_;
};
using UsageCountScopeHandle = std::shared_ptr<UsageCountScope>;

// The scope of the innermost call in progress whose work runs on this thread right now; null when there is none.
UsageCountScopeHandle current_usage_count_scope() noexcept;

// What the caller of a piece of work does when it gives that work up, at the moment it does (the work itself is
// dropped only at its next suspension, later and elsewhere): an awaitable of the Python bridge carries one for the
// work it runs, current on whichever thread runs a stretch of that work. A call that counts what it spent registers
// there how to count it when given up, so that the count lands before the caller goes on.
class GivenUpHooks {
 public:
  // `hook` runs once, when the work is given up (at once when it was already); never when the work ends first.
  // It must not wait and must handle its own failures.
  virtual void when_given_up(std::function<void()> hook) = 0;

 protected:
  ~GivenUpHooks() = default;
};

// The hooks of the work running on this thread right now (null when it carries none); set by whoever runs the
// work's stretches.
GivenUpHooks*& current_given_up_hooks() noexcept;

// The scope of the innermost completion call in progress whose work runs on this thread (null when there is
// none): where an engine whose work starts here tells what it spends (tell_spent) while it computes.
inline UsageCountScopeHandle current_completion_count_scope() noexcept {
  UsageCountScopeHandle s = current_usage_count_scope();
  if (s && s->kind() != UsageKind::Completion) return nullptr;
  return s;
}

// `scope` when a counting decorator that counts calls of `kind` into `sink` is to note its calls in it (the scope's
// call is of the same kind and counts into the same sink: an embedding that a Python model makes on its way to a
// reply of its own is no part of that reply's usage), else null.
inline UsageCountScopeHandle enclosing_scope_for(UsageCountScopeHandle scope, const UsageSinkHandle& sink,
                                                 UsageKind kind) noexcept {
  if (!scope || !sink || scope->sink() != sink.get() || scope->kind() != kind) return nullptr;
  return scope;
}

namespace detail {

// The stretches of scoped work running on this thread, innermost first.
struct CountStretch {
  UsageCountScope* scope;
  CountStretch* prev;
};
CountStretch*& count_stretch() noexcept;

// Makes the scope current around every stretch of the call's work.
struct InCountScope {
  UsageCountScopeHandle scope;
  template <class F>
  void operator()(F&& f) const {
    CountStretch*& top = count_stretch();
    CountStretch me{scope.get(), top};
    top = &me;
    struct Restore {
      CountStretch*& top;
      CountStretch* prev;
      ~Restore() { top = prev; }
    } restore{top, me.prev};
    std::forward<F>(f)();
  }
  friend bool operator==(const InCountScope& a, const InCountScope& b) noexcept { return a.scope == b.scope; }
};
template <class Inner>
using CountScopeExecutor = rt::AroundExecutor<Inner, InCountScope>;

// Closes the scope when the work returns, before the awaiting coroutine (which may be resumed inline from here, on
// a thread where the scope's stretch still runs) goes on.
template <class T>
rt::Task<std::optional<T>> run_in_count_scope(rt::Task<T> task, UsageCountScopeHandle scope) {
  struct Close {
    UsageCountScope* scope;
    ~Close() { scope->close(); }
  } close{scope.get()};
  co_return std::optional<T>(co_await std::move(task));
}

}  // namespace detail

// Runs `task` as the work of the call that `scope` counts: the scope is current for every stretch of it until it
// returns. Cancellation of the awaiting coroutine reaches it.
template <class T>
rt::Task<T> in_count_scope(UsageCountScopeHandle scope, rt::Task<T> task) {
  auto ex = co_await asio::this_coro::executor;
  detail::CountScopeExecutor<asio::any_io_executor> scoped(ex, detail::InCountScope{scope});
  auto r = co_await asio::co_spawn(scoped, detail::run_in_count_scope(std::move(task), scope), asio::use_awaitable);
  co_return std::move(*r);
}

}  // namespace drovik::llm
