// The asynchronous bridge between asyncio and the engine's run time.
//
// Work for an event loop goes through the loop's bridge: engine threads queue jobs on it without the interpreter
// lock, and the loop runs every queued job in one go on its own thread (`loop.call_soon_threadsafe` once per
// batch, not once per job). A loop that has closed or gone runs its jobs' failure paths instead.
//
// Engine -> Python: `future_into_py(locals, body, to_py)` returns an asyncio future of the caller's event loop at
// once; `body` runs on the shared run time; on completion a job on the loop turns its value into a Python object
// with `to_py` and completes the future, unless it was cancelled meanwhile. Cancelling the future cancels the body
// at its next suspension: the cancellation signal is emitted on the body's own strand.
//
// Python -> engine: `co_await await_py(locals, awaitable)` runs the awaitable on the captured loop as a task of the
// captured context (`loop.create_task(coro, context=ctx)`) and resumes when the task is done. Cancelling the
// awaiting engine coroutine cancels the task; the await then ends with operation_aborted, as every cancelled wait
// of the run time does. `run_on_loop` does the same with an awaitable made on the loop and an outcome read there.
//
// The helper module of the bridge, `_drovik_asyncio`, is the library's second exported module (PyInit_ entry).
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <asio.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/result.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "runtime/runtime.hpp"
#include "runtime/util.hpp"

namespace drovik::py {

class LoopBridge;

// The event loop and the context variables that an operation carries.
struct TaskLocals {
  PyRef loop;
  PyRef context;
  std::shared_ptr<LoopBridge> bridge;  // the loop's bridge (looked up on first use when absent)
  // The run values that the step tasks of a run last set in `context` (the handle naming its registry, its id and
  // its usage sink, as the object set), and the registry, id and sink they stand for: the run's next step finds
  // them still set and sets nothing. Read and written with the interpreter lock held.
  struct PresetRunVars {
    const void* registry = nullptr;
    std::optional<rt::Uuid> run_id;
    const void* usage = nullptr;
    PyRef handle;
  };
  mutable std::optional<PresetRunVars> preset;
  // The run (by its usage sink) whose step tasks run in `context` itself: the first run to start one. The locals of
  // a pipeline, of a sub-workflow's parent or of a peer server serve several runs at once, and a run value set in
  // the one context would be read by the tasks of them all: the step tasks of the other runs each run in a copy of
  // it. Read and written with the interpreter lock held.
  mutable std::weak_ptr<const void> context_owner;
};

// One job for a loop: run(true) on the loop's thread, or run(false) when the loop can no longer run it; the
// interpreter lock is held either way.
struct LoopJob {
  virtual ~LoopJob() = default;
  virtual void run(bool on_loop) = 0;
};

template <class F>
std::unique_ptr<LoopJob> make_loop_job(F f) {
  struct Job final : LoopJob {
    explicit Job(F&& g) : f(std::move(g)) {}
    void run(bool on_loop) override { f(on_loop); }
    F f;
  };
  return std::make_unique<Job>(std::move(f));
}

// Queues `job` for the loop of `locals` from any thread; the interpreter lock is taken only to wake a loop that has
// no batch pending.
void post_to_loop(const TaskLocals& locals, std::unique_ptr<LoopJob> job);
// Tells the loop of `locals` that a job for it is on its way (any thread, interpreter lock not needed): the loop
// is woken now, so that its wake-up overlaps what the posting thread still does before it posts, and its drain
// waits a short while for the job with the interpreter lock let go. Only a hint: a job that comes later, or never,
// is served as any other.
void announce_loop_job(const TaskLocals& locals);
// Called on the loop's own thread (interpreter lock held) right after it asked for an outcome that a job of a run
// time's worker is soon to bring (the result of a run whose engine work is on the run time, awaited at once): the
// thread waits here for the next job queued for its loop a short while, with the interpreter lock let go, instead
// of going to sleep in the loop's selector and being woken for it. Only a hint: it returns at once when a job is
// queued already, elsewhere than on a loop's thread, or for a while after such a wait ran out; the job is then
// served as any other.
void await_loop_job_here(const TaskLocals& locals);
using SharedLocals = std::shared_ptr<const TaskLocals>;

// An engine handler queued for a loop (asio's type-erased function, whose memory asio recycles per thread).
using EngineHandler = asio::detail::executor_function;

// Queues an engine handler for the loop of `bridge`: it runs on the loop's thread in the bridge's next batch, with
// the interpreter lock let go. Never takes the interpreter lock, so it may be called under any primitive's mutex.
// A loop that has gone hands the handler to the bridge's strand on the shared run time instead.
void post_engine_handler(const std::shared_ptr<LoopBridge>& bridge, EngineHandler f);
// As post_engine_handler, but a handler given while this thread runs one of the bridge's engine handlers (with the
// interpreter lock let go) runs right here, inside the call: the bridge's handlers still run one at a time and in
// order, as with a strand's dispatch.
void dispatch_engine_handler(const std::shared_ptr<LoopBridge>& bridge, EngineHandler f);

// An executor whose handlers run on the thread of an asyncio loop, in the loop bridge's batches (see
// post_engine_handler). Its execution context is the shared run time's io_context, so timers and services of code
// running on it work as on the run time's own executor. Its handlers run one at a time and in the order given: on
// the loop's thread while the loop lives, then on one strand of the run time per bridge once the loop has gone. It
// is therefore its own strand (rt::make_strand returns it as it is), and handing work to it takes no strand's lock,
// queue or hand-off of its own.
//
// It is a pointer and a flag: it fits inside an asio::any_io_executor, so handing such an executor on allocates
// nothing.
class LoopExecutor {
 public:
  explicit LoopExecutor(std::shared_ptr<LoopBridge> bridge);
  LoopExecutor(const LoopExecutor& o) noexcept : t_(o.t_), possibly_(o.possibly_) {
    t_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  // A move takes the target over: the moved-from executor is only destroyed or assigned to (as asio does with the
  // executors it holds).
  LoopExecutor(LoopExecutor&& o) noexcept : t_(std::exchange(o.t_, nullptr)), possibly_(o.possibly_) {}
  LoopExecutor& operator=(const LoopExecutor& o) noexcept {
    LoopExecutor copy(o);
    std::swap(t_, copy.t_);
    possibly_ = o.possibly_;
    return *this;
  }
  LoopExecutor& operator=(LoopExecutor&& o) noexcept {
    std::swap(t_, o.t_);
    possibly_ = o.possibly_;
    return *this;
  }
  ~LoopExecutor() {
    if (t_ && t_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete t_;
  }

  asio::io_context& query(asio::execution::context_t) const noexcept { return *t_->ctx; }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    if (possibly_) return asio::execution::blocking.possibly;
    return asio::execution::blocking.never;
  }
  LoopExecutor require(asio::execution::blocking_t::never_t) const noexcept { return with_possibly(false); }
  // What asio::dispatch asks for: a handler given while this thread runs the bridge's handlers (as one of them)
  // runs at once, as a strand's dispatch does from inside the strand; otherwise it is queued as with post.
  LoopExecutor require(asio::execution::blocking_t::possibly_t) const noexcept { return with_possibly(true); }

  template <class F>
  void execute(F&& f) const {
    if constexpr (std::is_same_v<std::decay_t<F>, EngineHandler>) {
      if (possibly_) return dispatch_engine_handler(t_->bridge, std::move(f));
      post_engine_handler(t_->bridge, std::move(f));
    } else {
      execute(EngineHandler(std::forward<F>(f), std::allocator<void>()));
    }
  }

  friend bool operator==(const LoopExecutor& a, const LoopExecutor& b) noexcept {
    return a.t_->bridge == b.t_->bridge;
  }
  friend bool operator!=(const LoopExecutor& a, const LoopExecutor& b) noexcept { return !(a == b); }

 private:
  // Shared by the copies of one executor.
  struct Target {
    std::atomic<long> refs{1};
    std::shared_ptr<LoopBridge> bridge;
    asio::io_context* ctx;
  };
  LoopExecutor with_possibly(bool possibly) const noexcept {
    LoopExecutor copy(*this);
    copy.possibly_ = possibly;
    return copy;
  }

  Target* t_;
  bool possibly_ = false;  // blocking.possibly: handlers may run inside execute (see dispatch_engine_handler)
};

// Lets asio recycle the memory of handlers and coroutine frames on a thread outside the run time (an asyncio loop's
// thread) while the scope lasts, as the run time's own threads do inside io_context::run. Does nothing on a thread
// that is inside an asio context already.
class AsioRecycling {
 public:
  AsioRecycling();
  ~AsioRecycling();
  AsioRecycling(const AsioRecycling&) = delete;
  AsioRecycling& operator=(const AsioRecycling&) = delete;

 private:
  struct Stack : asio::detail::thread_context {
    using thread_context::thread_call_stack;
  };
  std::optional<Stack::thread_call_stack::context> entry_;
};

// Whether runs started from Python may put their engine work on the loop's thread (on by default; tests turn it off
// to check the run-time placement too).
bool loop_engine_enabled() noexcept;
void set_loop_engine_enabled(bool on) noexcept;

// The locals of the calling code (interpreter lock held): those installed on this thread by a TaskLocalsScope
// (a step body running on a worker thread) unless the body runs an event loop of its own here (asyncio.run in a
// plain step), else the running loop and `contextvars.copy_context()`. nullptr with the error set (RuntimeError
// "no running event loop") when there is neither.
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

// Whether obj.name() returns True (false when the call fails; the error is cleared). Interpreter lock held; `name`
// is a literal (its interned string is kept).
bool is_true_method(PyObject* obj, const char* name);

namespace detail {

struct FutureState {
  SharedLocals locals;
  PyRef future;
  asio::any_io_executor strand;  // a strand (rt::make_strand); none for a future that no engine body completes
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
  // Set (on the loop's thread) when the future was cancelled.
  std::atomic<bool> cancelled{false};
  // The body is dropped whole when the future was cancelled before it started: for a body that is the whole of
  // its call (nothing was done at the call that the body must finish). Set before the body is started.
  bool drop_unstarted = false;
  // Run by the watch, on the loop's thread with the interpreter lock held, when it finds the future cancelled while
  // the body runs, before the cancellation is sent to the body (may be empty; set before the body is started).
  std::function<void()> on_cancelled;
  PyRef watch;  // the future's done callback that watches for its cancellation, until the future is completed

  FutureState() = default;
  explicit FutureState(const asio::any_io_executor& ex) : strand(rt::make_strand(ex)) {}
};

// Creates the loop's future and watches it for cancellation (interpreter lock held); nullptr with the error set.
std::shared_ptr<FutureState> make_future_state(SharedLocals locals);
std::shared_ptr<FutureState> make_future_state(SharedLocals locals, asio::any_io_executor ex);
// As make_future_state, with a future of `future_type` (a subclass of asyncio.Future, made as
// future_type(loop=loop)) in place of the loop's own (`future_type` null: the loop's own).
std::shared_ptr<FutureState> make_future_state_of(SharedLocals locals, asio::any_io_executor ex,
                                                  PyObject* future_type);
// The loop's future alone, for an outcome that no engine body makes: nothing watches it, so cancelling it only
// marks it done (the code that would complete it looks first), and it has no strand. Interpreter lock held; nullptr
// with the error set.
// With `future_type` (a subclass of asyncio.Future, made as future_type(loop=loop)), a future of that type.
std::shared_ptr<FutureState> make_unwatched_future_state(SharedLocals locals, PyObject* future_type = nullptr);
// Completes the future unless it is done already (on the loop's thread, interpreter lock held).
// `known_pending`: the caller has just found the future not done, with no Python code run since.
void complete_future(const std::shared_ptr<FutureState>& st, PyOutcome outcome, bool known_pending = false);

template <class T, class ToPy>
rt::Task<void> future_body(std::shared_ptr<FutureState> st, rt::Task<T> body, ToPy to_py) {
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  if (st->drop_unstarted && st->cancelled.load(std::memory_order_acquire)) {
    // Cancelled before it began: the work is dropped whole, so that it can neither take effect after what its
    // caller does next nor overtake it.
    { auto dropped = std::move(body); }
    error = std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
  } else {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
      } else {
        value.emplace(co_await std::move(body));
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  st->finished.store(true, std::memory_order_release);
  const TaskLocals& locals = *st->locals;
  post_to_loop(locals, make_loop_job([st = std::move(st), error, value = std::move(value),
                                      to_py = std::move(to_py)](bool on_loop) mutable {
    if (!on_loop) return;  // nobody waits for the future any more
    PyOutcome outcome = [&]() -> PyOutcome {
      if (error) return unexpected(error_from_exception(error));
      if constexpr (std::is_void_v<T>) {
        return to_py();
      } else if constexpr (std::is_invocable_v<ToPy&, T&&, bool>) {
        // A to_py that asks is told whether the future still waits for its outcome (a cancelled one takes none).
        return to_py(std::move(*value), !is_true_method(st->future.get(), "done"));
      } else {
        return to_py(std::move(*value));
      }
    }();
    complete_future(st, std::move(outcome));
  }));
}

// Starts the body of the future of `st` on `ex`: the future's strand, or an executor that runs on it.
template <class T, class ToPy>
void spawn_future_body(const std::shared_ptr<FutureState>& st, asio::any_io_executor ex, rt::Task<T> body,
                       ToPy to_py) {
  asio::co_spawn(std::move(ex), future_body<T, ToPy>(st, std::move(body), std::move(to_py)),
                 asio::bind_cancellation_slot(st->signal.slot(), asio::detached));
}

}  // namespace detail

// Starts `body` on the shared run time and returns a new reference to the asyncio future that will carry
// `to_py(result)` (PyOutcome(T&&), or PyOutcome() for void), or nullptr with the error set (interpreter lock
// held). An exception escaping `body` completes the future with RuntimeError carrying its text.
template <class T, class ToPy>
PyObject* future_into_py(SharedLocals locals, rt::Task<T> body, ToPy to_py) {
  auto st = detail::make_future_state(std::move(locals));
  if (!st) return nullptr;
  detail::spawn_future_body(st, st->strand, std::move(body), std::move(to_py));
  return st->future.new_ref();
}

// The executor for engine work that should run on the loop of `locals`: a LoopExecutor when the calling thread is
// that loop's own thread (no locals installed on it), the loop can be woken without the interpreter lock and the
// switch is on; nullopt otherwise (the work stays on the shared run time). Interpreter lock held.
std::optional<asio::any_io_executor> loop_engine_executor(const SharedLocals& locals);

// As future_into_py, with `body` started on `ex` (on a strand of its own).
template <class T, class ToPy>
PyObject* future_into_py_on(asio::any_io_executor ex, SharedLocals locals, rt::Task<T> body, ToPy to_py) {
  auto st = detail::make_future_state(std::move(locals), std::move(ex));
  if (!st) return nullptr;
  detail::spawn_future_body(st, st->strand, std::move(body), std::move(to_py));
  return st->future.new_ref();
}

// As future_into_py (future_into_py_on with `on`), with a future of `future_type`, a subclass of asyncio.Future
// that the caller made, in place of the loop's own kind of future.
template <class T, class ToPy>
PyObject* future_into_py_of(PyObject* future_type, std::optional<asio::any_io_executor> on, SharedLocals locals,
                            rt::Task<T> body, ToPy to_py) {
  asio::any_io_executor ex = on ? *on : asio::any_io_executor(rt::Runtime::shared().executor());
  auto st = detail::make_future_state_of(std::move(locals), std::move(ex), future_type);
  if (!st) return nullptr;
  detail::spawn_future_body(st, st->strand, std::move(body), std::move(to_py));
  return st->future.new_ref();
}

namespace detail {
// run_then_drain (next_turn false) and run_then_drain_soon (true) behind one non-template entry.
void run_then_drain_erased(const TaskLocals& locals, void (*fn)(void*), void* arg, bool next_turn);
template <class F>
void run_then_drain_as(const TaskLocals& locals, F& f, bool next_turn) {
  run_then_drain_erased(
      locals, [](void* p) { (*static_cast<F*>(p))(); }, const_cast<void*>(static_cast<const void*>(&f)), next_turn);
}
}  // namespace detail

// Runs `f` on the thread of the loop of `locals` (from code the loop runs, interpreter lock held), then, in place,
// the engine work and the loop jobs that it queued for that loop: engine work that `f` starts on the loop goes
// as far as it can at once, without waking the loop through its descriptor and a turn of the loop later. Inside
// a drain of the loop, or on a thread with installed locals, `f` just runs.
template <class F>
void run_then_drain(const TaskLocals& locals, F&& f) {
  detail::run_then_drain_as(locals, f, false);
}

// As run_then_drain, but only the engine work that `f` queued runs in place: its loop jobs, through which outcomes
// reach Python, run on the loop's next turn (loop.call_soon), as after a wake-up of the loop, only without the
// wake-up through its descriptor: for work whose outcome Python must not see before that turn (a future that can
// still be cancelled when it is returned). No turn is asked for when no loop job is left.
template <class F>
void run_then_drain_soon(const TaskLocals& locals, F&& f) {
  detail::run_then_drain_as(locals, f, true);
}

// As future_into_py, for a body that does next to no engine work of its own and waits for a job that it hands to
// the run time's blocking pool (a local engine's computation). Called on the loop's own thread (see
// loop_engine_executor), the body runs on that loop and starts right here: the job reaches the pool inside this
// call, and its end wakes the loop itself. No worker of the run time is woken on the way there or back, and none
// is left running beside the pool's thread while it computes. Elsewhere it is future_into_py.
template <class T, class ToPy>
PyObject* future_into_py_via_pool(SharedLocals locals, rt::Task<T> body, ToPy to_py) {
  std::optional<asio::any_io_executor> ex = loop_engine_executor(locals);
  if (!ex) return future_into_py(std::move(locals), std::move(body), std::move(to_py));
  PyObject* fut = nullptr;
  run_then_drain_soon(*locals, [&] { fut = future_into_py_on(*ex, locals, std::move(body), std::move(to_py)); });
  return fut;
}

// The bridge whose engine handlers the calling thread must keep running while it blocks: the bridge of the loop
// that runs on this thread, once engine work has been put on that loop (and while it has not gone); null
// otherwise. Needs no interpreter lock.
std::shared_ptr<LoopBridge> bridge_to_pump();

// Runs the engine handlers queued for `bridge` on the calling thread until `done` is set by pump_signal (interpreter
// lock let go by the caller). A loop thread that blocks for an engine operation keeps its runs going this way.
void pump_until(LoopBridge& bridge, const std::atomic<bool>& done);
// Sets `done` and wakes pump_until.
void pump_signal(LoopBridge& bridge, std::atomic<bool>& done);

namespace detail {

template <class T>
rt::Task<void> pump_body(rt::Task<T> t, rt::detail::BlockOnState<T>* st, std::shared_ptr<LoopBridge> bridge,
                         std::atomic<bool>* done) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
    } else {
      st->value.emplace(co_await std::move(t));
    }
  } catch (...) {
    st->error = std::current_exception();
  }
  pump_signal(*bridge, *done);  // the waiter owns `st` from here on
}

}  // namespace detail

// Runs `task` on the shared run time and waits for it on the loop's thread while running the engine handlers of
// `bridge` (the interpreter lock let go meanwhile); returns its value or rethrows its exception.
template <class T>
T block_on_pumping(std::shared_ptr<LoopBridge> bridge, rt::Task<T> task) {
  rt::detail::BlockOnState<T> st;
  std::atomic<bool> done{false};
  asio::co_spawn(rt::Runtime::shared().fork_executor(), detail::pump_body(std::move(task), &st, bridge, &done),
                 asio::detached);
  {
    GilRelease nogil;
    pump_until(*bridge, done);
  }
  if (st.error) std::rethrow_exception(st.error);
  if constexpr (!std::is_void_v<T>) return std::move(*st.value);
}

// A future of the running loop (or of the locals installed on this thread) that is done already with `outcome`: a
// new reference, or nullptr with the error set (interpreter lock held).
PyObject* done_future(PyOutcome outcome);

// future.add_done_callback(f) with a C++ callable, which is given the future (interpreter lock held); false with the
// error set.
bool add_done_callback(PyObject* future, std::function<void(PyObject*)> fn);

// Waits that the engine's cancellation of a call passes on. The engine cancels the asyncio task of one of its calls
// (a coroutine step's, a tool's) when the work the call belongs to ends: its run ended, or its step timed out. A
// future made for a wait inside such a task can carry what that cancellation ends along with it, as cancelling a
// coroutine that awaits an asyncio task cancels the task: cancelled by it (the future the task awaits, the
// children of a gather that it awaits, or what wait_for waits for, which it cancels on its way out), the future
// runs `end`. A cancellation from anywhere else (a timeout the code set itself, asyncio.shield around the future, a
// task of the code's own that awaits it) ends nothing.
//
// The future type for such a wait when the code running now runs inside the task of an engine call, else null (no
// error set). Interpreter lock held.
PyObject* engine_call_wait_type();
// The same type also outside such a task, for a wait of `loop` that may be made there and awaited inside one (a
// run's result() asked for by the caller and handed to a step): there only for a loop whose create_future() makes
// plain asyncio futures (a loop that makes futures of its own keeps them); null when not, or when the type cannot
// be made (no error set). Interpreter lock held.
PyObject* run_wait_future_type(PyObject* loop);
// Hands `end` to `future` when it is of that type (else drops both): `end` then runs at most once, on the loop's
// thread with the interpreter lock held, where the engine's cancellation cancels the future; `given_up`, if any,
// runs instead where anything else cancels it. Neither may run Python code. Interpreter lock held.
void end_with_engine_cancel(PyObject* future, std::function<void()> end, std::function<void()> given_up = {});

// An iteration that the code of an engine call carries on from one wait to the next: a run's event stream that a
// step reads item by item. While the code handles one item, nothing of the iteration is awaited, so no cancelled
// wait can say that the run read from is left to nobody; the iteration says it instead. Once the code inside an
// engine call's task has asked it for an item, the engine's cancellation of that call runs its `end` (as the
// cancelled wait for an item would), until the iteration is given up (a wait for an item cancelled by the code
// itself), ended, asked for its next item outside that call, or let go of. Everything here runs with the
// interpreter lock held; `end` runs at most once and must not run Python code.
struct CallIteration;
std::shared_ptr<CallIteration> make_call_iteration(std::function<void()> end);
// The code running now asks for the next item: under way in the engine call whose task runs it, if any.
void call_iteration_asked(const std::shared_ptr<CallIteration>& it);
// Under way in no call any more (given up, or read to its end).
void call_iteration_stopped(CallIteration& it);
// Runs `end` now, if it has not run yet.
void call_iteration_end(CallIteration& it);
// end_with_engine_cancel for `future`, a wait for the next item of `it`: the engine's cancellation ends the
// iteration (runs its `end`), or runs `end_run` where the iteration has gone; any other cancellation leaves the
// iteration under way in no call.
void end_item_wait_with_engine_cancel(PyObject* future, std::weak_ptr<CallIteration> it, std::function<void()> end_run);

// The future future_into_py returned, as an object for a binding to return; throws nb::python_error (the error
// set) when it is nullptr.
inline nanobind::object future_or_throw(PyObject* fut) {
  if (!fut) throw nanobind::python_error();
  return nanobind::steal(fut);
}

// Awaits a Python awaitable on the captured loop from an engine coroutine; the outcome is the task's result or its
// exception (asyncio.CancelledError when the task was cancelled on the Python side).
rt::Task<PyOutcome> await_py(SharedLocals locals, PyRef awaitable);

// As await_py, for a caller that must know what the awaitable did: cancelling the awaiting coroutine cancels the
// task, and the await still ends with the task's own outcome once the task has ended (the CancelledError it
// ended with, or the result of a task that finished before the cancellation reached it, or that caught it).
rt::Task<PyOutcome> await_py_to_end(SharedLocals locals, PyRef awaitable);

// What run_on_loop does on the loop's thread (interpreter lock held). `start` makes the awaitable (a new reference,
// or nullptr with the error set); `done` receives the task's outcome (or the failure to start it) and keeps what
// the engine side reads once the await completes. `done` is called at most once, and never after the engine side
// was cancelled.
struct LoopCall {
  virtual ~LoopCall() = default;
  virtual PyObject* start() = 0;
  virtual void done(PyOutcome outcome) = 0;
  // The context the task runs in, asked right after `start`: nullptr for the locals' own (borrowed).
  virtual PyObject* task_context() { return nullptr; }
  // The engine side was cancelled before the task was made: `start` is never called; lets go of what it would
  // have started (interpreter lock held).
  virtual void discard() {}
  // Whether the engine side keeps waiting when the loop drops the task unfinished (a loop closed under it): a step
  // is left to its run's time limit, and its call holds its task until then; any other call ends with the error
  // that the event loop is closed.
  virtual bool waits_for_dropped_task() const { return false; }
};

// Runs `call` on the loop of `locals` as a task of its context and completes once `call->done` has run. Cancelling
// the awaiting coroutine cancels the task and completes at once with operation_aborted.
rt::Task<void> run_on_loop(SharedLocals locals, std::shared_ptr<LoopCall> call);

// As run_on_loop, for a caller that is no coroutine: `done` is completed (through its own executor) with no error
// once `call->done` has run, or with operation_aborted at once when a cancellation is emitted on `slot` (which
// cancels the task on its loop).
void start_loop_call(SharedLocals locals, std::shared_ptr<LoopCall> call, rt::detail::ErasedHandler<std::error_code> done,
                     asio::cancellation_slot slot);

}  // namespace drovik::py
