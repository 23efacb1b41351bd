// Running a task inside a span: `co_await rt::in_span(span, task)`.
//
// A coroutine hops between worker threads and an `Entered` guard must not live across a
// suspension, so the span cannot simply be entered around the `co_await`. Instead the task runs on
// its own coroutine thread whose executor enters the span around every stretch it runs, on
// whichever worker resumes it. Spans the task opens (with the thread's current span as parent)
// therefore become children of `span`, and nothing else running on those workers sees it. Once the
// task has returned, the span is left before the awaiting coroutine is resumed.
#pragma once

#include <asio.hpp>

#include <mutex>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/around_executor.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace drovik::rt {

namespace detail {

// The executor's copies may outlive the task (work the task left running holds them), so the span
// is dropped when the task returns: it then closes with the decorator's own handle.
struct SpanScope {
  std::mutex mu;
  log::Span span;  // none once the task has returned: later stretches run outside the span
  log::Span get() {
    std::lock_guard lock(mu);
    return span;
  }
};

// The stretches running on this thread, innermost first.
struct SpanStretch {
  const SpanScope* scope;
  log::Entered* guard;
  SpanStretch* prev;
};
inline thread_local SpanStretch* span_stretch = nullptr;

// Enters the span around every stretch of the task's work.
struct InSpan {
  std::shared_ptr<SpanScope> scope;
  template <class F>
  void operator()(F&& f) const {
    log::Span span = scope->get();
    if (!span) {
      std::forward<F>(f)();
      return;
    }
    log::Entered guard = span.enter();
    SpanStretch me{scope.get(), &guard, span_stretch};
    span_stretch = &me;
    struct Restore {
      SpanStretch* prev;
      ~Restore() { span_stretch = prev; }
    } restore{me.prev};
    std::forward<F>(f)();
  }
  friend bool operator==(const InSpan& a, const InSpan& b) noexcept { return a.scope == b.scope; }
};
template <class Inner>
using SpanExecutor = AroundExecutor<Inner, InSpan>;

// Marks the task as returned and leaves the span in every stretch running now, so that the
// awaiting coroutine, which may be resumed inline from here, runs outside it.
struct SpanTaskEnd {
  SpanScope* scope;
  ~SpanTaskEnd() {
    log::Span dropped;
    {
      std::lock_guard lock(scope->mu);
      dropped = std::move(scope->span);  // leaves none behind
    }
    // A task spawned from inside the span runs its stretches within stretches of this scope too.
    for (SpanStretch* s = span_stretch; s; s = s->prev)
      if (s->scope == scope) s->guard->exit();
  }
};

template <class T>
Task<std::optional<T>> run_in_span_scope(Task<T> task, std::shared_ptr<SpanScope> scope) {
  SpanTaskEnd end{scope.get()};
  co_return std::optional<T>(co_await std::move(task));
}

inline Task<void> run_in_span_scope(Task<void> task, std::shared_ptr<SpanScope> scope) {
  SpanTaskEnd end{scope.get()};
  co_await std::move(task);
}

}  // namespace detail

template <class T>
Task<T> in_span(log::Span span, Task<T> task) {
  if (!span) co_return co_await std::move(task);
  auto scope = std::make_shared<detail::SpanScope>();
  scope->span = std::move(span);
  auto ex = co_await asio::this_coro::executor;
  detail::SpanExecutor<asio::any_io_executor> spanned(ex, detail::InSpan{scope});
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(spanned, detail::run_in_span_scope(std::move(task), scope), asio::use_awaitable);
  } else {
    auto r = co_await asio::co_spawn(spanned, detail::run_in_span_scope(std::move(task), scope), asio::use_awaitable);
    co_return std::move(*r);
  }
}

}  // namespace drovik::rt
