// Calls from engine code into `async def` methods of Python objects.
//
// A host call has three phases: setup (interpreter lock taken inside a blocking section: build the arguments,
// call the method, find the event loop, hand the coroutine over), await (no lock, no thread: the engine task is
// suspended until the loop's task is done) and conversion (lock again: read the result).
//
// The event loop is the one recorded for the current engine task, else the calling thread's running loop. An
// engine task records the loop of the Python call that started it when its body runs under `with_task_locals`:
// the body then runs on an executor that installs those locals on whichever worker thread resumes it, so code
// deep inside the engine (a retry decorator calling a Python subclass) still finds the caller's loop.
//
// A Python exception inside an engine error message is rendered "QualifiedType: str(exc)".
#pragma once

#include <Python.h>

#include <asio.hpp>

#include <nanobind/nanobind.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "llm/error.hpp"
#include "llm/middleware/usage_scope.hpp"
#include "py/bridge.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "runtime/json.hpp"
#include "runtime/keeping.hpp"
#include "runtime/runtime.hpp"

namespace drovik::py {

namespace nb = nanobind;

// ---- rendering ------------------------------------------------------------------------------------------------

// "QualName: str(exc)" (the type's __qualname__); "<exception str() failed>" stands in for a failing str(). The
// text is masked as every error text is (a URL's user info and key parameters, a bearer token, a credential this
// process sends). Interpreter lock held; never raises.
std::string render_exception(PyObject* exc);
// Renders the error (creating its instance when lazy). Interpreter lock held.
std::string render_error(PyErrValue err);
// Renders the pending exception and clears it. Interpreter lock held.
std::string render_pending_error();
// The rendering of a new exception of class `type` with `message`, e.g. "TypeError: <message>".
std::string render_as(PyObject* type, const std::string& message);

// render_as from a thread that does not hold the interpreter lock (a blocking section on a run-time worker).
std::string render_as_locked(PyObject* type, const std::string& message);

// Whether `o` is a coroutine that an event loop can run as a task (what asyncio.iscoroutine accepts).
// Interpreter lock held; never raises.
bool is_coroutine_object(PyObject* o);

// What an event loop is handed for `obj` (a new reference): a coroutine as it is, another awaitable (what
// asyncio.ensure_future accepts) wrapped in a coroutine, anything else as it is (the loop then refuses it).
// nullptr with the error set on failure. Interpreter lock held.
PyObject* schedulable_awaitable(PyObject* obj);

// ---- the cancellation of the awaitable, as Python callbacks see it -------------------------------------------

// Cancelling an awaitable reaches its engine work at the work's next suspension. Work that calls Python one callback
// after another without suspending in between (the plain tool handlers of an agent iteration, which block the run's
// strand, so that the cancellation queued behind them comes only after the next handler has started) would start
// every callback left before it got there. Such work carries a probe of its awaitable, and each callback looks at it,
// under the interpreter lock, before it starts.
// The probe also carries what the work wants done at the moment its awaitable is cancelled (llm::GivenUpHooks):
// the future's watch runs that (fire) before the cancellation is sent on to the work.
class CancelProbe final : public llm::GivenUpHooks {
 public:
  // The awaitable to look at (interpreter lock held). Before it is set the awaitable has not been returned to
  // Python, so nothing can have cancelled it.
  void watch(PyObject* future) { future_ = PyRef::borrow(future); }
  // Whether the awaitable has been cancelled (interpreter lock held).
  bool cancelled() const { return future_ && is_true_method(future_.get(), "cancelled"); }

  void when_given_up(std::function<void()> hook) override;
  // Runs the hooks registered so far, and from now on each one as it is registered. Any thread; never raises.
  void fire() noexcept;

 private:
  PyRef future_;
  std::mutex mu_;
  bool fired_ = false;
  std::vector<std::function<void()>> hooks_;
};
using CancelProbePtr = std::shared_ptr<CancelProbe>;

// Whether the probe that the engine work running on this thread carries (see with_task_locals) finds its awaitable
// cancelled; false for work that carries none. Interpreter lock held.
bool awaitable_cancelled();

namespace detail {
// Installs a probe on the thread while the scope lasts (none given: the one installed stays).
class CancelProbeScope {
 public:
  explicit CancelProbeScope(CancelProbe* probe) noexcept;
  ~CancelProbeScope();
  CancelProbeScope(const CancelProbeScope&) = delete;
  CancelProbeScope& operator=(const CancelProbeScope&) = delete;

 private:
  const CancelProbe* previous_;
  llm::GivenUpHooks* previous_hooks_;
};
}  // namespace detail

// ---- task locals carried by an engine task --------------------------------------------------------------------

// An executor that installs a set of task locals (and the probe of the awaitable, when there is one) on the thread
// for every function it runs.
template <class Inner>
class LocalsExecutor {
 public:
  LocalsExecutor(Inner inner, SharedLocals locals, CancelProbePtr probe = nullptr) noexcept
      : inner_(std::move(inner)), locals_(std::move(locals)), probe_(std::move(probe)) {}

  template <class P>
    requires asio::can_query<const Inner&, const P&>::value
  decltype(auto) query(const P& p) const noexcept(asio::is_nothrow_query<const Inner&, const P&>::value) {
    return asio::query(inner_, p);
  }
  template <class P>
    requires asio::can_require<const Inner&, const P&>::value
  auto require(const P& p) const {
    using R = std::decay_t<decltype(asio::require(inner_, p))>;
    return LocalsExecutor<R>(asio::require(inner_, p), locals_, probe_);
  }
  template <class P>
    requires asio::can_prefer<const Inner&, const P&>::value
  auto prefer(const P& p) const {
    using R = std::decay_t<decltype(asio::prefer(inner_, p))>;
    return LocalsExecutor<R>(asio::prefer(inner_, p), locals_, probe_);
  }

  template <class F>
  void execute(F&& f) const {
    asio::execution::execute(inner_, Run<std::decay_t<F>>{std::forward<F>(f), locals_, probe_});
  }

  friend bool operator==(const LocalsExecutor& a, const LocalsExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.locals_ == b.locals_ && a.probe_ == b.probe_;
  }
  friend bool operator!=(const LocalsExecutor& a, const LocalsExecutor& b) noexcept { return !(a == b); }

  const Inner& inner() const noexcept { return inner_; }
  const SharedLocals& locals() const noexcept { return locals_; }

 private:
  template <class F>
  struct Run {
    F f;
    SharedLocals locals;
    CancelProbePtr probe;
    void operator()() {
      TaskLocalsScope scope(locals);
      detail::CancelProbeScope probing(probe.get());
      std::move(f)();
    }
  };

  Inner inner_;
  SharedLocals locals_;
  CancelProbePtr probe_;
};

// Runs `task` with `locals` (and `probe`, when given) recorded for every part of it. Cancellation of the awaiting
// coroutine reaches it.
template <class T>
rt::Task<T> with_task_locals(SharedLocals locals, rt::Task<T> task, CancelProbePtr probe = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  LocalsExecutor<asio::any_io_executor> wrapped(ex, std::move(locals), std::move(probe));
  auto op = asio::co_spawn(asio::any_io_executor(wrapped), std::move(task), asio::use_awaitable);
  co_return co_await std::move(op);
}

// As future_into_py of with_task_locals(locals, body, probe) (future_into_py_on with `on`), with the body started
// on the future's strand with the locals installed: nothing runs between the start and the body's first step. For
// a body that is the whole of its call: one whose awaitable was cancelled before it started is not started at all
// (with_task_locals would start it on a later turn of the strand, after what the caller did next), and the body
// carries a probe of its awaitable, so that Python code it reaches after the caller cancelled is not called.
template <class T, class ToPy>
PyObject* future_into_py_with_locals(SharedLocals locals, rt::Task<T> body, ToPy to_py,
                                     std::optional<asio::any_io_executor> on = std::nullopt) {
  auto st = on ? detail::make_future_state(locals, std::move(*on)) : detail::make_future_state(locals);
  if (!st) return nullptr;
  st->drop_unstarted = true;
  auto probe = std::make_shared<CancelProbe>();
  probe->watch(st->future.get());
  st->on_cancelled = [probe] { probe->fire(); };
  asio::any_io_executor ex(LocalsExecutor<asio::any_io_executor>(st->strand, std::move(locals), std::move(probe)));
  detail::spawn_future_body(st, std::move(ex), std::move(body), std::move(to_py));
  return st->future.new_ref();
}

// As future_into_py_via_pool, with the locals installed as future_into_py_with_locals does.
template <class T, class ToPy>
PyObject* future_into_py_with_locals_via_pool(SharedLocals locals, rt::Task<T> body, ToPy to_py) {
  std::optional<asio::any_io_executor> ex = loop_engine_executor(locals);
  if (!ex) return future_into_py_with_locals(std::move(locals), std::move(body), std::move(to_py));
  PyObject* fut = nullptr;
  run_then_drain_soon(*locals, [&] {
    fut = future_into_py_with_locals(locals, std::move(body), std::move(to_py), std::move(*ex));
  });
  return fut;
}

// ---- the host call --------------------------------------------------------------------------------------------

// Where a host call failed.
enum class HostPhase : std::uint8_t {
  Call,      // building the arguments or calling the method raised
  Loop,      // no event loop could be found
  Handover,  // the returned object could not be handed to the loop (not a coroutine)
  Raised,    // the coroutine raised
};
struct HostFailure {
  HostPhase phase;
  std::string rendered;  // the rendered exception
};

// Calls `call` (interpreter lock held) inside the context of the calling code that the thread's installed locals
// carry, so that what a Python method does before it returns (a plain `def` that starts model calls, reads context
// variables) sees the caller's run and step as its coroutine body does; without such locals, or when that context
// cannot be entered (it is running right now), in the current one. Returns what `call` returns.
PyObject* call_in_caller_context(const std::function<PyObject*()>& call);
// As call_in_caller_context, in the context that `locals` carry: for engine work that reaches Python code where
// the caller's locals are not installed on the thread (a download's progress reports, a pipeline's callbacks).
PyObject* call_in_context_of(const SharedLocals& locals, const std::function<PyObject*()>& call);

// `locals` with a copy of their context that hands Python code the scope of the counting wrapper's call in
// progress on this thread (py/run_usage.hpp), for the tasks of a host call; `locals` itself when there is none (or
// the copy cannot be made). Interpreter lock held.
SharedLocals locals_in_count_scope(SharedLocals locals);
// `locals` (not null) with `context` (a new reference, taken over) in place of their context: the same loop and
// bridge.
SharedLocals locals_with_context(const SharedLocals& locals, PyObject* context);

// Setup and await. `call` runs with the interpreter lock held (inside a blocking section on a run-time worker)
// and returns a new reference to the awaitable, or nullptr with the error set. The result is the coroutine's
// return value.
rt::Task<Result<PyRef, HostFailure>> host_await(std::function<PyObject*()> call);
// As host_await, with the coroutine awaited as await_py_to_end does: a cancelled call still ends with what the
// coroutine did.
rt::Task<Result<PyRef, HostFailure>> host_await_to_end(std::function<PyObject*()> call);

// Runs `f` with the interpreter lock held inside a blocking section (on a run-time worker the worker's queue is
// handed on meanwhile); from any other thread simply takes the lock.
template <class F>
auto with_gil_blocking(F&& f) -> std::invoke_result_t<F> {
  auto run = [&]() -> std::invoke_result_t<F> {
    GilAcquire gil;
    return std::forward<F>(f)();
  };
  if (rt::on_worker_thread()) return rt::Runtime::block_in_place(run);
  return run();
}

// The adaptor of a custom provider's host object: calls a method by name with a JSON payload and returns its
// JSON result. Errors are DrovikError::Provider with provider "custom" and no status.
class PyHostDispatch : public std::enable_shared_from_this<PyHostDispatch> {
 public:
  explicit PyHostDispatch(PyRef object) : object_(std::move(object)) {}
  rt::Task<llm::LlmResult<drovik::Json>> call_method(std::string method, drovik::Json payload) const;
  PyObject* object() const noexcept { return object_.get(); }

 private:
  PyRef object_;
};

}  // namespace drovik::py
