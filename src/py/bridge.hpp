// The asynchronous bridge between asyncio and the engine's run time.
//
// Engine -> Python: `future_into_py(locals, body, to_py)` returns an asyncio future of the caller's event loop at
// once; `body` runs on the shared run time; on completion `to_py` turns its value into a Python object (with the
// interpreter lock held, on the engine thread) and the future is completed through `loop.call_soon_threadsafe`
// in the captured context, unless it was cancelled meanwhile. Cancelling the future cancels the body at its next
// suspension: the cancellation signal is emitted on the body's own strand.
//
// Python -> engine: `co_await await_py(locals, awaitable)` schedules the awaitable on the captured loop as a task
// run in the captured context (`loop.call_soon_threadsafe` + `loop.create_task(coro, context=ctx)`) and resumes
// when the task is done. Cancelling the awaiting engine coroutine cancels the task; the await then ends with
// operation_aborted, as every cancelled wait of the run time does.
//
// The helper module of the bridge, `_drovik_asyncio`, is the library's second exported module (PyInit_ entry).
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <asio.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/result.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "runtime/runtime.hpp"

namespace drovik::py {

// The event loop and the context variables that an operation carries.
struct TaskLocals {
  PyRef loop;
  PyRef context;
};
using SharedLocals = std::shared_ptr<const TaskLocals>;

// The locals of the calling code (interpreter lock held): those installed on this thread by a TaskLocalsScope
// (a step body running on a worker thread), else the running loop and `contextvars.copy_context()`. nullptr
// with the error set (RuntimeError "no running event loop") when there is neither.
SharedLocals capture_task_locals();
// capture_task_locals for a binding: throws nb::python_error (the error set) when there are no locals.
SharedLocals locals_or_throw();
// The locals installed on this thread, if any.
SharedLocals installed_task_locals();

// Installs `locals` for code that runs on this thread until the scope ends.
class TaskLocalsScope {
 public:
  explicit TaskLocalsScope(SharedLocals locals);
  ~TaskLocalsScope();
  TaskLocalsScope(const TaskLocalsScope&) = delete;
  TaskLocalsScope& operator=(const TaskLocalsScope&) = delete;

 private:
  SharedLocals previous_;
};

// A Python value or a Python error.
using PyOutcome = Result<PyRef, PyErrValue>;

// Error outcome for an exception that escaped an engine body (interpreter lock held).
PyErrValue error_from_exception(std::exception_ptr e);

namespace detail {

struct FutureState {
  SharedLocals locals;
  PyRef future;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};

  explicit FutureState(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
};

// Creates the loop's future and watches it for cancellation (interpreter lock held); nullptr with the error set.
std::shared_ptr<FutureState> make_future_state(SharedLocals locals);
// Hands the outcome to the loop (interpreter lock held).
void schedule_completion(const std::shared_ptr<FutureState>& st, PyOutcome outcome);

template <class T, class ToPy>
rt::Task<void> future_body(std::shared_ptr<FutureState> st, rt::Task<T> body, ToPy to_py) {
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
    } else {
      value.emplace(co_await std::move(body));
    }
  } catch (...) {
    error = std::current_exception();
  }
  st->finished.store(true, std::memory_order_release);
  if (!interpreter_alive()) co_return;
  GilAcquire gil;
  PyOutcome outcome = [&]() -> PyOutcome {
    if (error) return unexpected(error_from_exception(error));
    if constexpr (std::is_void_v<T>) {
      return to_py();
    } else {
      return to_py(std::move(*value));
    }
  }();
  schedule_completion(st, std::move(outcome));
}

}  // namespace detail

// Starts `body` on the shared run time and returns a new reference to the asyncio future that will carry
// `to_py(result)` (PyOutcome(T&&), or PyOutcome() for void), or nullptr with the error set (interpreter lock
// held). An exception escaping `body` completes the future with RuntimeError carrying its text.
template <class T, class ToPy>
PyObject* future_into_py(SharedLocals locals, rt::Task<T> body, ToPy to_py) {
  auto st = detail::make_future_state(std::move(locals));
  if (!st) return nullptr;
  asio::co_spawn(st->strand, detail::future_body<T, ToPy>(st, std::move(body), std::move(to_py)),
                 asio::bind_cancellation_slot(st->signal.slot(), asio::detached));
  return st->future.new_ref();
}

// The future future_into_py returned, as an object for a binding to return; throws nb::python_error (the error
// set) when it is nullptr.
inline nanobind::object future_or_throw(PyObject* fut) {
  if (!fut) throw nanobind::python_error();
  return nanobind::steal(fut);
}

// Awaits a Python awaitable on the captured loop from an engine coroutine; the outcome is the task's result or its
// exception (asyncio.CancelledError when the task was cancelled on the Python side).
rt::Task<PyOutcome> await_py(SharedLocals locals, PyRef awaitable);

}  // namespace drovik::py
