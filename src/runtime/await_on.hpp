// Awaiting a task that runs on another strand.
//
// asio::co_spawn with use_awaitable joins the spawned coroutine's cancellation straight onto the awaiting
// coroutine's: a cancellation emitted where the awaiting coroutine runs walks on, in the same call, into the
// operation the spawned coroutine waits on, while that coroutine runs on its own strand, possibly on another
// thread at the same moment. await_on() carries the cancellation across instead: it is emitted on the task's
// strand, between the task's own steps, and dropped there once the task has ended.
//
// on_own_strand() runs a task on a strand of its own: for a task whose parts cancel one another from where they run
// (asio's awaitable operators: the side that ends first cancels the other), which is sound on one strand only.
#pragma once

#include <asio.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"

namespace drovik::rt {

namespace detail {

// What the awaiting side and the task's strand share: the signal the task's cancellation hangs on, and whether the
// task has ended. Both are used on the task's strand only.
struct CarriedCancellation {
  asio::cancellation_signal signal;
  bool ended = false;
};

template <class Executor>
struct CarryCancellation {
  Executor target;
  std::shared_ptr<CarriedCancellation> carried;
  void operator()(asio::cancellation_type type) {
    asio::post(target, [carried = carried, type] {
      if (!carried->ended) carried->signal.emit(type);
    });
  }
};

struct MarksEnd {
  CarriedCancellation* carried;
  ~MarksEnd() { carried->ended = true; }
};

template <class T>
Task<std::optional<T>> run_marking_end(Task<T> task, std::shared_ptr<CarriedCancellation> carried) {
  MarksEnd end{carried.get()};
  co_return std::optional<T>(co_await std::move(task));
}

inline Task<void> run_marking_end(Task<void> task, std::shared_ptr<CarriedCancellation> carried) {
  MarksEnd end{carried.get()};
  co_await std::move(task);
}

template <class Executor>
struct InitiateOn {
  Executor target;
  std::shared_ptr<CarriedCancellation> carried;
  template <class Handler, class Body>
  void operator()(Handler&& handler, Body body) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CarryCancellation<Executor>>(CarryCancellation<Executor>{target, carried});
    // The completion still runs where the awaiting coroutine runs: the binder keeps the handler's executor.
    asio::co_spawn(target, std::move(body),
                   asio::bind_cancellation_slot(carried->signal.slot(), std::forward<Handler>(handler)));
  }
};

}  // namespace detail

// Runs `task` on `target` and waits for it. A cancellation of the awaiting coroutine reaches the task on `target`.
template <class T, class Executor>
Task<T> await_on(Executor target, Task<T> task) {
  auto carried = std::make_shared<detail::CarriedCancellation>();
  auto body = detail::run_marking_end(std::move(task), carried);
  detail::InitiateOn<Executor> start{std::move(target), std::move(carried)};
  // Built as a named value first: a temporary inside the co_await expression is unsafe with GCC 12.
  if constexpr (std::is_void_v<T>) {
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(start), asio::use_awaitable, std::move(body));
    co_await std::move(op);
  } else {
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<T>)>(
        std::move(start), asio::use_awaitable, std::move(body));
    co_return std::move(*co_await std::move(op));
  }
}

// Runs `task` on a fresh strand of the awaiting coroutine's executor and waits for it, as await_on() does.
template <class T>
Task<T> on_own_strand(Task<T> task) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto op = await_on(std::move(strand), std::move(task));
  co_return co_await std::move(op);
}

}  // namespace drovik::rt
