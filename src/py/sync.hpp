// The synchronous bridge: drives one engine operation to completion from a synchronous Python call.
//
// `block_on_context(task)` runs `task` on the shared run time and blocks the calling thread until it completes,
// with the interpreter lock released for the wait (taken back before it returns or rethrows), so Python code that
// the engine needs on another thread can run meanwhile. On an async worker thread of a run time the worker's
// scheduling duties are handed to a replacement thread first, so the run time keeps serving its other tasks.
//
// `block_on_blocking_runtime(task)` serves the blocking model wrappers: it runs on the dedicated run time whose
// threads are named "drovik-blocking" and refuses to start on a thread that belongs to a run time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "core/result.hpp"
#include "py/bridge.hpp"
#include "py/gil.hpp"
#include "runtime/runtime.hpp"

namespace drovik::py {

template <class T>
T block_on_context(rt::Task<T> task) {
  if (rt::forked_after_start()) throw std::runtime_error(rt::kForkedRefused);
  // On a loop's own thread that also runs engine work of that loop, the wait keeps that work going: what `task`
  // waits for may be queued behind it.
  if (PyGILState_Check()) {
    if (std::shared_ptr<LoopBridge> bridge = bridge_to_pump()) return block_on_pumping(std::move(bridge), std::move(task));
  }
  GilRelease nogil;
  if (rt::on_worker_thread()) {
    return rt::Runtime::block_in_place([&]() -> T { return rt::Runtime::shared().block_on(std::move(task)); });
  }
  return rt::Runtime::shared().block_on(std::move(task));
}

inline constexpr const char* kRuntimeInRuntimeError =
    "cannot start a run time from within a run time: this thread already drives asynchronous tasks";

namespace detail {

// What a blocking-wrapper call and the task it waits for share: the run time's own block-on state, and the signal
// that cancels the task (kept alive by the task's frame for as long as its completion may still use the slot).
template <class T>
struct InterruptibleCall {
  rt::detail::BlockOnState<T> state;
  asio::cancellation_signal signal;  // emitted on the task's strand only
};

template <class T>
rt::Task<void> interruptible_body(rt::Task<T> t, std::shared_ptr<InterruptibleCall<T>> st) {
  co_await rt::detail::block_on_body(std::move(t), &st->state);
}

// How often a blocked wrapper call looks at the signals the interpreter has received.
inline constexpr std::chrono::milliseconds kSignalLook{50};

// Runs the interpreter's handlers of the signals it has received (interpreter lock released on entry); true when
// one raised (Ctrl-C's KeyboardInterrupt), its exception then being set on this thread.
inline bool signal_handler_raised() {
  GilAcquire gil;
  return PyErr_CheckSignals() != 0;
}

}  // namespace detail

// The text is the error's message (for a RuntimeError) when the call is refused. While the task runs, the
// interpreter's signal handlers are served: when one raises (Ctrl-C on the main thread), the task is cancelled (its
// requests ended, their connections closed) and that exception is raised once the task has stopped, as a blocking
// call of Python's own would be interrupted.
template <class T>
Result<T, std::string> block_on_blocking_runtime(rt::Task<T> task) {
  if (rt::on_runtime_thread()) return unexpected(std::string(kRuntimeInRuntimeError));
  if (rt::forked_after_start()) return unexpected(std::string(rt::kForkedRefused));
  bool interrupted = false;
  auto st = std::make_shared<detail::InterruptibleCall<T>>();
  {
    GilRelease nogil;
    rt::Runtime* runtime = nullptr;
    try {
      runtime = &rt::Runtime::blocking_wrappers();
    } catch (const std::exception& e) {
      return unexpected(std::string("the \"drovik-blocking\" run time failed to start: ") + e.what());
    }
    rt::HeldHandOffs::release();
    asio::any_io_executor strand = rt::make_strand(runtime->fork_executor());
    asio::co_spawn(strand, detail::interruptible_body(std::move(task), st),
                   asio::bind_cancellation_slot(st->signal.slot(), asio::detached));
    auto& call = st->state;
    std::unique_lock lk(call.mu);
    while (!call.cv.wait_for(lk, detail::kSignalLook, [&] { return call.done; })) {
      lk.unlock();
      interrupted = detail::signal_handler_raised();
      lk.lock();
      if (interrupted) {
        asio::post(strand, [st] { st->signal.emit(asio::cancellation_type::all); });
        call.cv.wait(lk, [&] { return call.done; });
        break;
      }
    }
  }
  if (interrupted) throw nb::python_error();
  if (st->state.error) std::rethrow_exception(st->state.error);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*st->state.value);
  }
}

}  // namespace drovik::py
