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

#include <exception>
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

// The text is the error's message (for a RuntimeError) when the call is refused.
template <class T>
Result<T, std::string> block_on_blocking_runtime(rt::Task<T> task) {
  if (rt::on_runtime_thread()) return unexpected(std::string(kRuntimeInRuntimeError));
  if (rt::forked_after_start()) return unexpected(std::string(rt::kForkedRefused));
  GilRelease nogil;
  rt::Runtime* runtime = nullptr;
  try {
    runtime = &rt::Runtime::blocking_wrappers();
  } catch (const std::exception& e) {
    return unexpected(std::string("the \"drovik-blocking\" run time failed to start: ") + e.what());
  }
  if constexpr (std::is_void_v<T>) {
    runtime->block_on(std::move(task));
    return {};
  } else {
    return runtime->block_on(std::move(task));
  }
}

}  // namespace drovik::py
