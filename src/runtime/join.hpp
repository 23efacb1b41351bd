// Runs several tasks together and waits for every one of them: a join, not a race. Results come back by
// position, whatever the order of completion. The tasks share one strand of the caller's executor, so they
// interleave only where they suspend. Cancelling the awaiting coroutine cancels every task still running.
#pragma once

#include <asio.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"

namespace drovik::rt {

namespace detail {

template <class T>
Task<std::optional<T>> boxed(Task<T> t) {
  co_return std::optional<T>(co_await std::move(t));
}

template <class T>
struct JoinState {
  explicit JoinState(std::size_t n) : values(n), errors(n), signals(n), pending(n) {}
  std::mutex mu;
  std::vector<std::optional<T>> values;
  std::vector<std::exception_ptr> errors;
  std::vector<asio::cancellation_signal> signals;  // emitted on the strand only
  std::size_t pending;
  Notify done;
};

}  // namespace detail

// An exception escaping a task is rethrown once all have finished (the first by position).
template <class T>
Task<std::vector<T>> join_all(std::vector<Task<T>> tasks) {
  std::vector<T> out;
  if (tasks.empty()) co_return out;
  auto ex = co_await asio::this_coro::executor;
  auto strand = make_strand(ex);
  auto st = std::make_shared<detail::JoinState<T>>(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(strand, detail::boxed(std::move(tasks[i])),
                   asio::bind_cancellation_slot(st->signals[i].slot(),
                                                [st, i](std::exception_ptr e, std::optional<T> v) {
                                                  std::lock_guard lk(st->mu);
                                                  st->errors[i] = e;
                                                  st->values[i] = std::move(v);
                                                  if (--st->pending == 0) st->done.notify();
                                                }));
  }
  for (;;) {
    {
      std::lock_guard lk(st->mu);
      if (st->pending == 0) break;
    }
    try {
      co_await st->done.wait();
    } catch (...) {
      asio::post(strand, [st] {
        for (auto& s : st->signals) s.emit(asio::cancellation_type::all);
      });
      throw;
    }
  }
  for (auto& e : st->errors) {
    if (e) std::rethrow_exception(e);
  }
  out.reserve(st->values.size());
  for (auto& v : st->values) out.push_back(std::move(*v));
  co_return out;
}

// join_all that ends early: the first task whose result `stop(result)` holds cancels the tasks still running
// (a failed download makes the others pointless, say). The join still waits for every task to finish; the place
// of a task that finished after that first one holds no value, whatever it ended with (its cancellation's error
// value or exception, or a late result). An exception escaping a task before that is rethrown, as join_all does.
template <class T, class Stop>
Task<std::vector<std::optional<T>>> join_until(std::vector<Task<T>> tasks, Stop stop) {
  struct State : detail::JoinState<T> {
    using detail::JoinState<T>::JoinState;
    bool stopped = false;
  };
  std::vector<std::optional<T>> out;
  if (tasks.empty()) co_return out;
  auto ex = co_await asio::this_coro::executor;
  auto strand = make_strand(ex);
  auto st = std::make_shared<State>(tasks.size());
  auto cancel_all = [st] {
    for (auto& s : st->signals) s.emit(asio::cancellation_type::all);
  };
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(strand, detail::boxed(std::move(tasks[i])),
                   asio::bind_cancellation_slot(
                       st->signals[i].slot(), [st, i, strand, cancel_all, stop](std::exception_ptr e, std::optional<T> v) {
                         bool first_stop = false;
                         {
                           std::lock_guard lk(st->mu);
                           if (!st->stopped) {
                             st->errors[i] = e;
                             st->values[i] = std::move(v);
                             first_stop = st->values[i] && stop(*st->values[i]);
                             st->stopped = first_stop;
                           }
                           if (--st->pending == 0) st->done.notify();
                         }
                         if (first_stop) asio::post(strand, cancel_all);
                       }));
  }
  for (;;) {
    {
      std::lock_guard lk(st->mu);
      if (st->pending == 0) break;
    }
    try {
      co_await st->done.wait();
    } catch (...) {
      asio::post(strand, cancel_all);
      throw;
    }
  }
  for (auto& e : st->errors) {
    if (e) std::rethrow_exception(e);
  }
  out = std::move(st->values);
  co_return out;
}

// Waits for a permit of `sem` (none: no wait), then starts and awaits `start()`; the permit goes back when the
// task has finished, whatever its outcome.
template <class Start>
auto with_permit(std::shared_ptr<Semaphore> sem, Start start) -> std::invoke_result_t<Start&> {
  SemaphorePermit permit;
  if (sem) permit = co_await sem->acquire();
  auto t = start();
  auto r = co_await std::move(t);
  permit.release();
  co_return r;
}

}  // namespace drovik::rt
