// The Python handle of one started run, and the result record it delivers.
//
// A WorkflowHandler keeps working while its `result()` is awaited: the run's end hands the outcome to a cell of the
// handler's own, which completes every awaiting `result()`. Cancelling an awaiting `result()` loses nothing; the
// handler counts as consumed once an outcome has been handed to Python by an awaitable that was not cancelled.
// Only a wait of the task of an engine call (a coroutine step, say) that the engine itself cancels, when the
// step's run ends, aborts the run it waited for: nobody else may be left to end it. So does the end of such a call
// while it reads the run's events, between two waits for them.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/handler.hpp"
#include "core/input_ledger.hpp"
#include "core/usage.hpp"
#include "core/workflow.hpp"
#include "runtime/fifo.hpp"
#include "runtime/notify.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task_set.hpp"
#include "py/bridge.hpp"
#include "py/class_registry.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"

namespace drovik::py {

// The input requests of one run that still wait for an answer (core/input_ledger.hpp).
using InputLedger = core::InputLedger;

// What one wake-up read from a run's stream, in order: its events, the lag notices met among them (the number of
// events each says were lost) and whether it read the end.
struct StreamBatch {
  rt::Fifo<core::EventBox> events;
  std::vector<std::uint64_t> lags;
  bool ended = false;   // the end marker was read, or the stream closed
  bool closed = false;  // the stream closed
};

// The run's event subscription, shared by every iterator made from one handler; one iterator waits at a time.
// A wake-up takes every event the stream holds (under one hold of the stream's lock, and joins them to `ready`
// under one hold of the slot's): the first goes to the waiting iterator, the rest wait in `ready` and are handed
// out without another trip through the engine.
struct StreamSlot {
  rt::Semaphore turn{1};
  core::EventStream stream;
  core::SharedRegistry registry;
  std::shared_ptr<InputLedger> inputs;  // requests shown on the stream are recorded here (may be null)
  std::mutex mu;                        // guards `ready`, `end_marker` and `closed`
  rt::Fifo<core::EventBox> ready;  // nothing allocated until a wake-up brings more than one event
  bool end_marker = false;              // the end marker has been read (after the events in `ready`): it ends the
                                        // one iteration that takes it
  bool closed = false;                  // the stream has closed: every iteration ends
  // Iterations that wait through the engine (each holds or waits for the turn until it has handed its event to
  // Python or given it back). While there is none, an iteration takes an event from `ready` without the turn.
  int engine_waits = 0;
  bool loop_run = false;                // as HandlerSlot::loop_run
  // Events an iteration moved out of `ready` in one go, while no iteration waited through the engine; they are
  // older than anything in `ready` and are handed out first, one per iteration, without `mu`. Guarded by the
  // interpreter lock. Only an iteration that finds it empty waits through the engine, so it is empty whenever
  // one does.
  // Handed out from `taken_next` on without moving the rest; emptied once all are taken.
  std::vector<core::EventBox> taken;
  std::size_t taken_next = 0;
  // The items a wake-up takes from the stream in one go, before they join `ready`; used only by the iteration
  // that holds the turn.
  StreamBatch batch;
};

// The outcome of a run, kept once it has arrived so that every awaiting result() can read it. The run's end hands
// it over (core::PendingResult::hand_to), on the thread that ends the run.
struct ResultCell final : core::ResultHook {
  // A result() future waiting for the outcome, and what completes it.
  struct Waiter {
    std::shared_ptr<detail::FutureState> future;
    rt::detail::UniqueFunction complete;
  };
  std::mutex mu;
  std::optional<core::WfResult<core::WorkflowResult>> outcome;
  std::vector<Waiter> waiters;

  void run_ended(core::WfResult<core::WorkflowResult> result) override { set(std::move(result)); }
  void set(core::WfResult<core::WorkflowResult> o);
  // Has `w.complete` called, on the thread that sets the outcome, once it is there; false (and `w` dropped) when
  // it is there already. The waiters whose future is done already (cancelled) are let go first, so that a run
  // whose result() is asked for and given up again and again keeps only the futures still waiting. Interpreter
  // lock held.
  bool on_outcome(Waiter w);

 private:
  void drop_cancelled();
};

struct HandlerSlot {
  // Guards `handle`, `result` and `consumed`; never held across a suspension.
  std::mutex mu;
  // The engine run handle (absent: the handler is consumed). Once result() has been asked for, its result has been
  // taken out into `result`; the handle goes on serving the other calls.
  std::optional<core::WorkflowHandler> handle;
  // An outcome has been delivered to Python: every call says the handler is consumed.
  bool consumed = false;
  // Outcomes handed to Python and not taken back by a cancelled future (a future cancelled after its outcome was
  // made gives the handler back).
  int deliveries = 0;
  // Keeps the engine workflow alive for as long as its run can be reached.
  std::shared_ptr<const core::Workflow> workflow;
  // The run's event subscription, made into `stream` by the first stream_events() (interpreter lock held for
  // both): a run that nobody streams keeps only the subscription.
  core::EventStream first_stream;
  std::shared_ptr<StreamSlot> stream;
  std::shared_ptr<InputLedger> inputs;  // null: answers to input requests are not checked
  std::shared_ptr<ResultCell> result;   // set when result() first runs
  // The run's engine work runs on the loop of the code that started it: the handler's own waits go there too
  // when they are made on a loop's thread.
  bool loop_run = false;
};

struct PyWorkflowHandler {
  std::shared_ptr<HandlerSlot> slot;
};

struct PyEventStream {
  std::shared_ptr<StreamSlot> slot;
  std::weak_ptr<HandlerSlot> run;  // the run whose events these are: aborted when a wait for one is cancelled by
                                   // the end of the engine call that waits (py/bridge.hpp, end_with_engine_cancel)
  // This iterator read inside an engine call: aborts `run` when the call ends between two waits
  // (py/bridge.hpp, CallIteration).
  std::shared_ptr<CallIteration> iteration;
};

struct PyWorkflowResult {
  PyRef event;  // an Event object
  core::SharedRegistry session_refs;
  core::TokenUsage usage_total;
  double cost_total_usd = 0.0;
};

template <>
struct ClassInfo<PyWorkflowHandler> : ClassInfoDefaults {
  static constexpr const char* name = "WorkflowHandler";
};
template <>
struct ClassInfo<PyEventStream> : ClassInfoDefaults {
  static constexpr const char* name = "_EventStream";
};
template <>
struct ClassInfo<PyWorkflowResult> : ClassInfoDefaults {
  static constexpr const char* name = "WorkflowResult";
};

// A new WorkflowHandler object over a started run (interpreter lock held). `inputs` is the run's ledger of input
// requests when its steps record them (Workflow.run); without one, answers are sent unchecked. Throws
// nb::python_error.
nanobind::object make_handler_object(core::WorkflowHandler handle, std::shared_ptr<const core::Workflow> workflow,
                                     std::shared_ptr<InputLedger> inputs = nullptr, bool loop_run = false);

// make_handler_object in two parts: the slot's contents (no Python code runs) and the object around a slot.
void fill_handler_slot(HandlerSlot& slot, core::WorkflowHandler handle, std::shared_ptr<const core::Workflow> workflow,
                       std::shared_ptr<InputLedger> inputs, bool loop_run);
nanobind::object new_handler_object(std::shared_ptr<HandlerSlot> slot);
// The handler's stream state, made from its subscription at the first call (interpreter lock held).
std::shared_ptr<StreamSlot> stream_slot(HandlerSlot& slot);
// The outcome of an awaitable that starts a run: its new WorkflowHandler object (as make_handler_object makes
// it), or the error that kept the run from starting. Interpreter lock held.
PyOutcome started_run_outcome(core::WfResult<core::WorkflowHandler>&& started,
                              std::shared_ptr<const core::Workflow> workflow,
                              std::shared_ptr<InputLedger> inputs = nullptr, bool loop_run = false);

// A new reference to an awaitable that gives `handler` (a new reference, handed over) at once, as often as it is
// awaited, without a trip through the event loop: what Workflow.run() hands out for a run that started on the
// caller's loop. Until it has given the handler out it is the only way to the run: dropped before that (cancelled
// before it was awaited, or never awaited), it aborts the run. Null with the Python error set when it cannot be
// made. Interpreter lock held.
PyObject* started_run_awaitable(PyObject* handler);

// A run that has started and whose handler has not reached Python yet: dropped unclaimed, it aborts the run, which
// nobody could reach any more (the awaitable that started it was cancelled, or its loop is gone). No interpreter
// lock needed.
class UnclaimedRun {
 public:
  explicit UnclaimedRun(core::WfResult<core::WorkflowHandler> started) : started_(std::move(started)) {}
  UnclaimedRun(UnclaimedRun&& o) noexcept : started_(std::exchange(o.started_, std::nullopt)) {}
  UnclaimedRun& operator=(UnclaimedRun&&) = delete;
  ~UnclaimedRun();
  core::WfResult<core::WorkflowHandler> claim() && { return std::move(*std::exchange(started_, std::nullopt)); }

 private:
  std::optional<core::WfResult<core::WorkflowHandler>> started_;
};

// The type of the asyncio future in which a run that starts on the run time hands its handler out (borrowed, kept
// for the process's life; null with the Python error set when it cannot be made): an asyncio.Future subclass that,
// as started_run_awaitable's awaitable does, aborts the run when it is let go of before it gave its handler out
// (never awaited, and its result never asked for). Interpreter lock held.
PyObject* started_run_future_type();

// The start of a run, as a body whose run is aborted unless its handler is claimed.
rt::Task<UnclaimedRun> unclaimed_run(rt::Task<core::WfResult<core::WorkflowHandler>> start);

// started_run_outcome for the future of an awaitable that started a run: a future that no longer waits (`pending`
// false: it was cancelled) takes no handler, and the run is aborted. Interpreter lock held.
PyOutcome started_run_outcome(UnclaimedRun&& started, bool pending, std::shared_ptr<const core::Workflow> workflow,
                              std::shared_ptr<InputLedger> inputs = nullptr, bool loop_run = false);

// The Python error of a failed handler operation ("Handler already consumed" included). Interpreter lock held.
PyErrValue handler_error(const core::WorkflowError& err);

// A new TokenUsage object holding `usage` (interpreter lock held). Throws nb::python_error.
nanobind::object token_usage_object(const core::TokenUsage& usage);

// The counters of a TokenUsage object, or of a dict with the counters' names (missing ones 0); nullopt for any
// other object. Throws nb::python_error for a dict counter that is no unsigned 32-bit integer.
std::optional<core::TokenUsage> token_usage_of(nanobind::handle obj);

// Turns the body that `make_body()` gives into the handler's awaitable (interpreter lock held). The body of a run
// whose engine work is on the caller's loop runs there as well; with `start_here`, `make_body` is called and the
// body starts right away, as far as it goes before it waits (its outcome still reaches Python on a later turn of the
// loop), instead of on the loop's next turn after a wake-up: what `make_body` sends to the run is taken up in place.
// With `future_type`, the future is of that type (engine_call_wait_type()).
template <class MakeBody, class ToPy>
nanobind::object handler_future_made(SharedLocals locals, MakeBody&& make_body, ToPy to_py, bool loop_run,
                                     bool start_here, PyObject* future_type = nullptr) {
  std::optional<asio::any_io_executor> ex;
  if (loop_run) ex = loop_engine_executor(locals);
  PyObject* fut = nullptr;
  auto make = [&] {
    auto body = make_body();
    fut = future_type ? future_into_py_of(future_type, ex, locals, std::move(body), std::move(to_py))
          : ex        ? future_into_py_on(*ex, locals, std::move(body), std::move(to_py))
                      : future_into_py(locals, std::move(body), std::move(to_py));
  };
  if (ex && start_here) {
    run_then_drain_soon(*locals, make);
  } else {
    make();
  }
  if (!fut) throw nanobind::python_error();
  return nanobind::steal(fut);
}

}  // namespace drovik::py
