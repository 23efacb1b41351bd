#include "py/workflow/handler.hpp"

#include <nanobind/stl/string.h>

#include <atomic>
#include <charconv>
#include <functional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/event_registry.hpp"
#include "py/bridge.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/llm/types.hpp"
#include "py/workflow/events.hpp"
#include "py/workflow/session_registry.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/log.hpp"
#include "runtime/oneshot.hpp"

namespace drovik::py {

namespace nb = nanobind;

// ---- the result cell, token usage objects ------------------------------------------------

void ResultCell::set(core::WfResult<core::WorkflowResult> o) {
  std::vector<Waiter> called;
  {
    std::lock_guard lk(mu);
    if (outcome) return;
    outcome.emplace(std::move(o));
    called.swap(waiters);
  }
  for (auto& w : called) w.complete();
}

void ResultCell::drop_cancelled() {
  std::vector<Waiter> taken;
  {
    std::lock_guard lk(mu);
    if (outcome || waiters.empty()) return;
    taken.swap(waiters);
  }
  // Asked of the futures with no lock held: done() is Python code.
  std::vector<Waiter> live;
  std::vector<Waiter> gone;  // let go here, with the interpreter lock held
  for (auto& w : taken) (is_true_method(w.future->future.get(), "done") ? gone : live).push_back(std::move(w));
  bool ended = false;
  {
    std::lock_guard lk(mu);
    ended = outcome.has_value();
    if (!ended)
      for (auto& w : live) waiters.push_back(std::move(w));
  }
  // The outcome came meanwhile and found none of these: they are completed as it would have completed them.
  if (ended)
    for (auto& w : live) w.complete();
}

bool ResultCell::on_outcome(Waiter w) {
  drop_cancelled();
  std::lock_guard lk(mu);
  if (outcome) return false;
  waiters.push_back(std::move(w));
  return true;
}

namespace {

constexpr const char* kHandlerConsumed = "Handler already consumed";

constexpr const char* kCounterNames[] = {"prompt_tokens",       "completion_tokens",   "total_tokens",
                                         "reasoning_tokens",    "cached_input_tokens", "audio_input_tokens",
                                         "audio_output_tokens"};

std::uint32_t* counter_field(core::TokenUsage& u, std::size_t i) {
  std::uint32_t* fields[] = {&u.prompt_tokens,       &u.completion_tokens,  &u.total_tokens,
                             &u.reasoning_tokens,    &u.cached_input_tokens, &u.audio_input_tokens,
                             &u.audio_output_tokens};
  return fields[i];
}

}  // namespace

nb::object token_usage_object(const core::TokenUsage& u) {
  llm::TokenUsage t;
  t.prompt_tokens = u.prompt_tokens;
  t.completion_tokens = u.completion_tokens;
  t.total_tokens = u.total_tokens;
  t.reasoning_tokens = u.reasoning_tokens;
  t.cached_input_tokens = u.cached_input_tokens;
  t.audio_input_tokens = u.audio_input_tokens;
  t.audio_output_tokens = u.audio_output_tokens;
  return token_usage_to_py(t);
}

std::optional<core::TokenUsage> token_usage_of(nb::handle obj) {
  core::TokenUsage u;
  if (is_instance<PyTokenUsage>(obj)) {
    const llm::TokenUsage& t = nb::cast<const PyTokenUsage&>(obj).usage;
    u.prompt_tokens = t.prompt_tokens;
    u.completion_tokens = t.completion_tokens;
    u.total_tokens = t.total_tokens;
    u.reasoning_tokens = t.reasoning_tokens;
    u.cached_input_tokens = t.cached_input_tokens;
    u.audio_input_tokens = t.audio_input_tokens;
    u.audio_output_tokens = t.audio_output_tokens;
    return u;
  }
  if (!PyDict_Check(obj.ptr())) return std::nullopt;
  for (std::size_t i = 0; i < std::size(kCounterNames); ++i) {
    PyObject* v = PyDict_GetItemString(obj.ptr(), kCounterNames[i]);  // borrowed
    if (!v) continue;
    if (PyBool_Check(v) || !PyLong_Check(v)) {
      PyErr_Format(PyExc_TypeError, "token counter '%s' must be an int", kCounterNames[i]);
      throw nb::python_error();
    }
    unsigned long long n = PyLong_AsUnsignedLongLong(v);
    if (PyErr_Occurred() || n > UINT32_MAX) {
      PyErr_Clear();
      PyErr_Format(PyExc_OverflowError, "token counter '%s' is out of range for an unsigned 32-bit integer",
                   kCounterNames[i]);
      throw nb::python_error();
    }
    *counter_field(u, i) = static_cast<std::uint32_t>(n);
  }
  return u;
}

PyErrValue handler_error(const core::WorkflowError& err) {
  if (const auto* other = err.get_if<core::WorkflowError::Other>();
      other && other->error && other->error->display() == kHandlerConsumed)
    return binding_error_to_py_err(BindingError::workflow(kHandlerConsumed));
  return binding_error_to_py_err(workflow_error_to_binding(err));
}

namespace {

core::WorkflowError consumed_error() { return core::WorkflowError::other(std::string(kHandlerConsumed)); }

PyOutcome none_outcome() { return PyRef::borrow(Py_None); }

template <class T, class ToPy>
nb::object handler_future_in(SharedLocals locals, rt::Task<T> body, ToPy to_py, bool loop_run = false,
                             bool start_here = false, PyObject* future_type = nullptr) {
  return handler_future_made(
      std::move(locals), [&] { return std::move(body); }, std::move(to_py), loop_run, start_here, future_type);
}

// The same on the caller's loop, taken here.
template <class T, class ToPy>
nb::object handler_future(rt::Task<T> body, ToPy to_py, bool loop_run = false, bool start_here = false,
                          PyObject* future_type = nullptr) {
  SharedLocals locals = capture_task_locals();
  if (!locals) throw nb::python_error();
  return handler_future_in(std::move(locals), std::move(body), std::move(to_py), loop_run, start_here,
                           future_type);
}

// Ends the run of `slot` for a wait that the engine's cancellation of the waiting call cancelled (interpreter lock
// held; no Python code runs). A run that has ended already takes no command, and nothing comes of it.
void abort_awaited_run(const std::weak_ptr<HandlerSlot>& weak) {
  std::shared_ptr<HandlerSlot> slot = weak.lock();
  if (!slot) return;
  std::lock_guard lock(slot->mu);
  if (slot->handle) (void)slot->handle->abort();
}

// A new future for a wait for the run of `slot`, of the loop of `locals`, whose cancellation by the engine aborts
// that run: made inside an engine call's task or outside (the caller may ask for a result and hand it to a step;
// not on a loop that makes futures of its own), it ends the run only when it is the wait of an engine call's task
// that the engine cancels. Interpreter lock held; nullptr with the error set.
std::shared_ptr<detail::FutureState> run_wait_state(const std::shared_ptr<HandlerSlot>& slot, SharedLocals locals) {
  PyObject* type = locals ? run_wait_future_type(locals->loop.get()) : nullptr;
  auto st = detail::make_unwatched_future_state(std::move(locals), type);
  if (st && type)
    end_with_engine_cancel(st->future.get(), [weak = std::weak_ptr<HandlerSlot>(slot)] { abort_awaited_run(weak); });
  return st;
}

// ---- result ------------------------------------------------------------------------------------------------

// The cell that result() reads, null when the handler is consumed. The first call takes the run's result out of
// the engine handle and has the run's end hand it to the cell, on whichever thread ends the run (here at once when
// it has ended already); the handle stays in the slot for the other calls.
std::shared_ptr<ResultCell> result_cell(HandlerSlot& slot) {
  std::shared_ptr<ResultCell> cell;
  std::optional<core::PendingResult> pending;
  {
    std::lock_guard lock(slot.mu);
    if (slot.consumed || !slot.handle) return nullptr;
    if (!slot.result) {
      slot.result = std::make_shared<ResultCell>();
      pending.emplace(slot.handle->take_result());
    }
    cell = slot.result;
  }
  if (pending) std::move(*pending).hand_to(cell);  // outside the lock: it may hand the result over in place
  return cell;
}

// The Python result of a finished run (interpreter lock held). The outcome stays in the cell.
PyOutcome result_to_py(const core::WfResult<core::WorkflowResult>& r) {
  if (!r) return unexpected(handler_error(r.error()));
  try {
    // Session-reference markers in the terminal event resolve against the run's registry.
    PyEventRecord rec = event_result_to_py(*r->event, r->session_refs);
    if (!rec.registry) rec.registry = r->session_refs;
    nb::object ev = make_event_object(std::move(rec));
    PyWorkflowResult res{PyRef::steal(ev.release().ptr()), r->session_refs, r->usage_total, r->cost_total_usd};
    nb::object obj = make_instance<PyWorkflowResult>(std::move(res));
    return PyRef::steal(obj.release().ptr());
  } catch (nb::python_error& e) {
    e.restore();
    return unexpected(PyErrValue::fetch());
  }
}

// An outcome is being handed to Python: from now on the handler counts as consumed (interpreter lock held).
void deliver(HandlerSlot& s) {
  std::lock_guard lock(s.mu);
  ++s.deliveries;
  s.consumed = true;
}

// Hands `deliver` back when the future carrying that outcome was cancelled before Python took it.
void undeliver(HandlerSlot& s) {
  std::lock_guard lock(s.mu);
  if (--s.deliveries == 0) s.consumed = false;
}

// Completes a result() future with the outcome in `cell` (null: the handler is consumed), on the loop's thread
// (interpreter lock held). Nothing watches the future for its cancellation: a future found cancelled (done) takes
// nothing, so a cancelled result() loses nothing; one that takes the outcome marks the handler consumed.
void complete_result(const std::shared_ptr<detail::FutureState>& st, HandlerSlot& slot, const ResultCell* cell) {
  PyObject* future = st->future.get();
  if (is_true_method(future, "done")) return;
  if (!cell) return detail::complete_future(st, unexpected(handler_error(consumed_error())));
  deliver(slot);
  PyOutcome outcome = result_to_py(*cell->outcome);
  // Making the Python result may run Python code: a future cancelled meanwhile gives the handler back.
  if (is_true_method(future, "done")) return undeliver(slot);
  detail::complete_future(st, std::move(outcome), /*known_pending=*/true);
}

// A future of the loop of `locals` that the run's outcome completes, through a job on that loop: the job is queued
// by the run's end (from the thread that ends the run, or from here when it has ended already), so no task or
// coroutine waits for it. Interpreter lock held.
nb::object result_future(const std::shared_ptr<HandlerSlot>& slot, SharedLocals locals) {
  auto st = run_wait_state(slot, std::move(locals));
  if (!st) throw nb::python_error();
  nb::object fut = nb::steal(st->future.new_ref());
  std::shared_ptr<ResultCell> cell = result_cell(*slot);
  if (!cell) {
    post_to_loop(*st->locals, make_loop_job([st, slot](bool on_loop) {
      if (on_loop) complete_result(st, *slot, nullptr);
    }));
    return fut;
  }
  auto deliver_later = [st, slot, weak = std::weak_ptr<ResultCell>(cell)] {
    post_to_loop(*st->locals, make_loop_job([st, slot, weak](bool on_loop) {
      if (!on_loop) return;  // nobody waits for the future any more
      if (auto cell = weak.lock()) complete_result(st, *slot, cell.get());
    }));
  };
  if (!cell->on_outcome(ResultCell::Waiter{st, deliver_later})) deliver_later();
  return fut;
}

nb::object handler_result(const PyWorkflowHandler& self) {
  SharedLocals here = capture_task_locals();
  if (!here) throw nb::python_error();
  // On the loop's own thread, a job queued here (an outcome that is there already, or the consumed handler's
  // error) runs on the loop's next turn (loop.call_soon), without a wake-up through its descriptor: until then the
  // future is pending, so it can still be cancelled with nothing consumed, even when the run has ended already. A
  // later outcome reaches the loop from the thread that ends the run.
  nb::object fut;
  run_then_drain_soon(*here, [&] {
    fut = result_future(self.slot, here);
    // A run whose engine work is on the run time most often ends on a worker within microseconds when its result
    // is awaited at once: this thread waits for it a short while instead of going to sleep in the selector.
    if (!self.slot->loop_run) await_loop_job_here(*here);
  });
  return fut;
}

// ---- control commands, input answers, usage ----------------------------------------------------------------

enum class Control { Pause, Resume, Abort, Answer };

// Pushes one command onto the run's control channel; never waits (the channel is unbounded, and `mu` is never held
// across a suspension or while Python code runs).
core::WfResult<void> send_control_now(HandlerSlot& slot, Control c, core::InputResponseEvent* answer = nullptr) {
  std::lock_guard lock(slot.mu);
  if (slot.consumed || !slot.handle) return unexpected(consumed_error());
  switch (c) {
    case Control::Pause:
      return slot.handle->pause();
    case Control::Resume:
      return slot.handle->resume();
    case Control::Abort:
      return slot.handle->abort();
    case Control::Answer:
      return slot.handle->respond(std::move(*answer));
  }
  return {};
}

rt::Task<core::WfResult<void>> settled(core::WfResult<void> r) { co_return r; }

// A control command goes out at the call, in the order of the calls, whatever becomes of its awaitable afterwards
// (awaited, dropped, or cancelled before a run-time thread took it up): the awaitable only reports how the send
// went. Sent from a body on the run time instead, a command whose awaitable is cancelled at once would be dropped,
// and an answer so dropped would leave its request taken with nobody left to answer it. The caller's loop is taken
// first, so that a call without a running loop sends nothing.
nb::object send_at_call(HandlerSlot& slot, Control c, core::InputResponseEvent* answer = nullptr,
                        const std::function<void()>& unsent = {}) {
  SharedLocals locals = capture_task_locals();
  if (!locals) {
    if (unsent) unsent();
    throw nb::python_error();
  }
  core::WfResult<void> r = send_control_now(slot, c, answer);
  if (!r && unsent) unsent();
  // A run on this loop: the outcome, known already, reaches Python on the loop's next turn, with no run-time thread
  // woken on the way.
  return handler_future_in(
      std::move(locals), settled(std::move(r)),
      [](core::WfResult<void>&& r) -> PyOutcome {
        if (!r) return unexpected(handler_error(r.error()));
        return none_outcome();
      },
      slot.loop_run, /*start_here=*/true);
}

template <Control C>
nb::object handler_control(const PyWorkflowHandler& self) {
  return send_at_call(*self.slot, C);
}

nb::object handler_respond(const PyWorkflowHandler& self, nb::handle request_id, nb::handle response) {
  core::InputResponseEvent answer;
  if (is_instance<PyInputResponseEvent>(request_id)) {
    const auto& given = nb::cast<const PyInputResponseEvent&>(request_id);
    answer.request_id = given.request_id;
    answer.response = given.response;
  } else {
    if (!PyUnicode_Check(request_id.ptr())) {
      PyErr_Format(PyExc_TypeError,
                   "respond_to_input() argument 'request_id' must be str or InputResponseEvent, not %s",
                   Py_TYPE(request_id.ptr())->tp_name);
      throw nb::python_error();
    }
    if (response.is_none())
      throw nb::type_error("respond_to_input: 'response' is required when 'request_id' is a string");
    answer.request_id = nb::cast<std::string>(request_id);
    answer.response = py_to_json(response);
  }
  // An answer nobody asked for would sit in the run as an event no step expects: refuse it here (a consumed
  // handler reports that instead, when awaited).
  const std::shared_ptr<InputLedger>& inputs = self.slot->inputs;
  bool consumed = false;
  {
    std::lock_guard lock(self.slot->mu);
    consumed = self.slot->consumed;
  }
  const bool checked = inputs && !consumed;
  if (checked && !inputs->take(answer.request_id)) {
    std::string msg = "respond_to_input: no pending input request has the id " + core::Json(answer.request_id).dump();
    throw nb::value_error(msg.c_str());
  }
  // An answer that does not reach the run leaves its request pending again, so that it can be sent again.
  const std::string id = answer.request_id;
  std::function<void()> give_back;
  if (checked) give_back = [&inputs, &id] { inputs->give_back(id); };
  return send_at_call(*self.slot, Control::Answer, &answer, give_back);
}

// The totals are read where the run's engine work is when that is the caller's loop: right at the call.
rt::Task<core::WfResult<core::UsageTotals::Reading>> read_usage(std::shared_ptr<HandlerSlot> slot) {
  std::lock_guard lock(slot->mu);
  if (slot->consumed || !slot->handle) co_return unexpected(consumed_error());
  co_return slot->handle->usage();
}

nb::object handler_usage_total(const PyWorkflowHandler& self) {
  return handler_future(read_usage(self.slot), [](core::WfResult<core::UsageTotals::Reading>&& r) -> PyOutcome {
    if (!r) return unexpected(handler_error(r.error()));
    try {
      return PyRef::steal(token_usage_object(r->usage_total).release().ptr());
    } catch (nb::python_error& e) {
      e.restore();
      return unexpected(PyErrValue::fetch());
    }
  }, self.slot->loop_run, /*start_here=*/true);
}

nb::object handler_cost_total(const PyWorkflowHandler& self) {
  return handler_future(read_usage(self.slot), [](core::WfResult<core::UsageTotals::Reading>&& r) -> PyOutcome {
    if (!r) return unexpected(handler_error(r.error()));
    PyObject* f = PyFloat_FromDouble(r->cost_total_usd);
    if (!f) return unexpected(PyErrValue::fetch());
    return PyRef::steal(f);
  }, self.slot->loop_run, /*start_here=*/true);
}

// ---- the event stream --------------------------------------------------------------------------------------

constexpr std::string_view kStreamTarget = "drovik::stream";

// A reader that fell more than the stream's capacity behind has lost the oldest events: say so, once per gap.
void warn_events_lost(std::uint64_t lost) {
  DROVIK_WARN(kStreamTarget,
              "stream_events() reader fell behind: " + std::to_string(lost) + " events were lost (the stream keeps "
                  "the " + std::to_string(core::RUN_STREAM_CAPACITY) + " most recent events)",
              {"lost", lost});
}

// What one iteration takes from the slot: an event, or the end (of this iteration only when `end_marker`).
struct StreamTake {
  std::optional<core::EventBox> event;
  bool end_marker = false;
};

// Takes an event already read from the stream: the next one, the end once the stream has ended, or nothing yet.
std::optional<StreamTake> take_ready(StreamSlot& slot) {
  std::lock_guard lock(slot.mu);
  if (!slot.ready.empty()) {
    StreamTake t{std::move(slot.ready.front())};
    slot.ready.pop_front();
    return t;
  }
  if (slot.end_marker || slot.closed) {
    const bool marker = std::exchange(slot.end_marker, false);
    return StreamTake{std::nullopt, marker && !slot.closed};
  }
  return std::nullopt;
}

// Puts back what an iteration took when its future was cancelled before Python could see it: the next iteration
// takes it again, in its place.
void give_back(StreamSlot& slot, StreamTake&& t) {
  std::lock_guard lock(slot.mu);
  if (t.event) {
    slot.ready.push_front(std::move(*t.event));
  } else if (t.end_marker) {
    slot.end_marker = true;
  }
}

// Takes one item a wake-up read from the stream into `batch`; false when it ends what the wake-up takes (the close
// of the stream or its end marker).
bool add_stream_item(StreamBatch& batch, std::optional<core::StreamItem>&& item) {
  if (!item) {
    batch.ended = batch.closed = true;
    return false;
  }
  if (item->is_lag()) {
    batch.lags.push_back(item->lagged);
    return true;
  }
  if (item->event->event_type() == core::STREAM_END_EVENT_TYPE) {
    batch.ended = true;
    return false;
  }
  batch.events.push_back(std::move(item->event));
  return true;
}

// What one wake-up read from the stream, into the slot (the batch is emptied); false when the stream has ended. A
// lag notice is logged. An input request is recorded before Python sees it, so an answer given at once finds it
// pending. The events join `ready` under one hold of the slot's lock (all at once when `ready` is empty).
bool keep_stream_items(StreamSlot& slot, StreamBatch& batch) {
  for (const std::uint64_t lost : batch.lags) warn_events_lost(lost);
  batch.lags.clear();
  if (slot.inputs) {
    for (const core::EventBox& ev : batch.events)
      if (ev->event_type() == core::INPUT_REQUEST_EVENT_TYPE) slot.inputs->note(*ev, InputLedger::Source::Stream);
  }
  const bool ended = batch.ended;
  if (!batch.events.empty() || ended) {
    std::lock_guard lock(slot.mu);
    if (slot.ready.empty()) {
      slot.ready.swap(batch.events);
    } else {
      for (core::EventBox& ev : batch.events) slot.ready.push_back(std::move(ev));
    }
    if (ended) (batch.closed ? slot.closed : slot.end_marker) = true;
  }
  batch.events.clear();
  batch.ended = batch.closed = false;
  return !ended;
}

// The next event of the run taken by a waiting iteration, with the slot's turn: the turn is held until the event
// has been handed to Python (or given back), so no other iteration can take a later event first.
struct StreamHandout {
  rt::SemaphorePermit turn;
  StreamTake take;
};

// Takes every item the stream holds now into the slot, after `first` when given (an item a wait just read). Only
// with the turn held: the stream and the batch are then this iteration's alone.
void take_held_items(StreamSlot& slot, std::optional<std::optional<core::StreamItem>> first = std::nullopt) {
  StreamBatch& batch = slot.batch;
  if (!first || add_stream_item(batch, std::move(*first))) {
    slot.stream.try_next_each(
        [&batch](std::optional<core::StreamItem>&& next) { return add_stream_item(batch, std::move(next)); });
  }
  keep_stream_items(slot, batch);
}

// Waits for one event, then takes every event the stream holds besides.
rt::Task<StreamHandout> next_stream_event(std::shared_ptr<StreamSlot> slot) {
  auto acquiring = slot->turn.acquire();
  rt::SemaphorePermit permit = co_await std::move(acquiring);
  for (;;) {
    if (auto ready = take_ready(*slot)) co_return StreamHandout{std::move(permit), std::move(*ready)};
    auto reading = slot->stream.next();
    std::optional<core::StreamItem> item = co_await std::move(reading);
    take_held_items(*slot, std::move(item));
  }
}

PyOutcome stream_event_to_py(const std::shared_ptr<StreamSlot>& slot, std::optional<core::EventBox>&& ev);

// An awaitable whose outcome is there from the start: awaiting it gives the value (or raises the exception) at
// once, as often as it is awaited, without a trip through the event loop. `__anext__` hands out events already
// taken from the stream in one of these, and Workflow.run() the handler of a run that started: it costs one small
// object instead of an asyncio future.
struct ReadyAwaitable {
  PyObject_HEAD
  PyObject* value;      // the outcome's value, or null
  PyObject* exception;  // the outcome's exception, or null
};

int ready_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* r = reinterpret_cast<ReadyAwaitable*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(r->value);
  Py_VISIT(r->exception);
  return 0;
}

int ready_clear(PyObject* self) {
  auto* r = reinterpret_cast<ReadyAwaitable*>(self);
  Py_CLEAR(r->value);
  Py_CLEAR(r->exception);
  return 0;
}

void ready_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  ready_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* ready_self(PyObject* self) { return Py_NewRef(self); }

PySendResult ready_send(PyObject* self, PyObject*, PyObject** result) {
  auto* r = reinterpret_cast<ReadyAwaitable*>(self);
  if (r->exception) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(r->exception)), r->exception);
    *result = nullptr;
    return PYGEN_ERROR;
  }
  *result = Py_NewRef(r->value ? r->value : Py_None);
  return PYGEN_RETURN;
}

// The iterator protocol's form of the same (a driver that does not use the send slot).
PyObject* ready_next(PyObject* self) {
  PyObject* value = nullptr;
  if (ready_send(self, Py_None, &value) == PYGEN_ERROR) return nullptr;
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
  Py_DECREF(value);
  if (!stop) return nullptr;
  PyErr_SetObject(PyExc_StopIteration, stop);
  Py_DECREF(stop);
  return nullptr;
}

PyObject* ready_send_method(PyObject* self, PyObject*) { return ready_next(self); }

PyMethodDef kReadyMethods[] = {
    {"send", reinterpret_cast<PyCFunction>(ready_send_method), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// The same without the collector, for an awaitable that carries an event: an Event holds no Python object the
// collector could follow (no attribute dictionary), so no cycle can pass through one, and a reader working through
// a burst makes one of these per event. An exception can reach the awaitable back (its traceback holds the frame
// that holds the awaitable): one carrying an exception is made of the type above.
//
// A reader takes one of these per event and lets it go before it asks for the next one: the one let go last is
// kept (interpreter lock held) and made again for the next event, instead of freed and allocated anew.
ReadyAwaitable* g_spare_ready = nullptr;

void ready_dealloc_plain(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  ready_clear(self);
  if (!g_spare_ready) {
    g_spare_ready = reinterpret_cast<ReadyAwaitable*>(self);
  } else {
    type->tp_free(self);
  }
  Py_DECREF(type);
}

// A new awaitable of the type without the collector: the spare one when there is one.
ReadyAwaitable* new_plain_ready(PyTypeObject* type) {
  if (ReadyAwaitable* r = std::exchange(g_spare_ready, nullptr)) {
    PyObject_Init(reinterpret_cast<PyObject*>(r), type);
    return r;
  }
  return PyObject_New(ReadyAwaitable, type);
}

// The awaitable's type, with the collector (`collected`) or without it, named `name`.
PyTypeObject* make_ready_awaitable_type(bool collected, const char* name) {
  std::vector<PyType_Slot> slots = {{Py_tp_iter, reinterpret_cast<void*>(&ready_self)},
                                    {Py_tp_iternext, reinterpret_cast<void*>(&ready_next)},
                                    {Py_am_await, reinterpret_cast<void*>(&ready_self)},
                                    {Py_am_send, reinterpret_cast<void*>(&ready_send)},
                                    {Py_tp_methods, kReadyMethods}};
  if (collected) {
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&ready_dealloc)});
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&ready_traverse)});
    slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&ready_clear)});
  } else {
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&ready_dealloc_plain)});
  }
  slots.push_back({0, nullptr});
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
  if (collected) flags |= Py_TPFLAGS_HAVE_GC;
  PyType_Spec spec{name, sizeof(ReadyAwaitable), 0, flags, slots.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));  // kept for the process's life
}

PyTypeObject* ready_awaitable_type(bool collected) {
  static PyTypeObject* const types[2] = {make_ready_awaitable_type(false, "drovik._ReadyEvent"),
                                         make_ready_awaitable_type(true, "drovik._ReadyEvent")};
  PyTypeObject* type = types[collected ? 1 : 0];
  if (!type) PyErr_SetString(PyExc_RuntimeError, "the ready-event type could not be made");
  return type;
}

// A new reference to an awaitable carrying `outcome`, or null with the Python error set. An outcome's value is an
// Event (the stream's events are the only values handed out this way).
PyObject* ready_awaitable(PyOutcome outcome) {
  const bool ok = outcome.has_value();
  PyTypeObject* type = ready_awaitable_type(!ok);
  if (!type) return nullptr;
  PyObject* value = ok ? std::move(outcome).value().release() : std::move(outcome).error().to_exception();
  if (!ok && !value) return nullptr;
  auto* r = ok ? new_plain_ready(type) : PyObject_GC_New(ReadyAwaitable, type);
  if (!r) {
    Py_XDECREF(value);
    return nullptr;
  }
  r->value = ok ? value : nullptr;
  r->exception = ok ? nullptr : value;
  if (!ok) PyObject_GC_Track(r);
  return reinterpret_cast<PyObject*>(r);
}

// A new reference to an awaitable of `type` (null: the error is set already) giving `value` (a new reference,
// handed over), or null with the Python error set.
PyObject* ready_value_awaitable(PyTypeObject* type, PyObject* value) {
  const bool collected = type && PyType_IS_GC(type);
  ReadyAwaitable* r = !type ? nullptr : collected ? PyObject_GC_New(ReadyAwaitable, type) : new_plain_ready(type);
  if (!r) {
    Py_DECREF(value);
    return nullptr;
  }
  r->value = value;
  r->exception = nullptr;
  if (collected) PyObject_GC_Track(r);
  return reinterpret_cast<PyObject*>(r);
}

// A new reference to an awaitable giving `event` (a new reference, handed over), or null with the Python error set:
// ready_awaitable for an event in hand, without an outcome made and taken apart.
PyObject* ready_event_awaitable(PyObject* event) { return ready_value_awaitable(ready_awaitable_type(false), event); }

}  // namespace

namespace {

// Aborts the run of `handler` (a WorkflowHandler object) unless its result has been asked for.
void abort_run_of(PyObject* handler) {
  if (!is_instance<PyWorkflowHandler>(nb::handle(handler))) return;
  const std::shared_ptr<HandlerSlot>& slot = nb::inst_ptr<PyWorkflowHandler>(nb::handle(handler))->slot;
  std::lock_guard lock(slot->mu);
  if (slot->handle && !slot->consumed && !slot->result) (void)slot->handle->abort();
}

// The started-run awaitable: a ready awaitable that knows whether it has given its handler out.
struct StartedRunAwaitable {
  ReadyAwaitable ready;
  bool handed_out;
};

PySendResult started_send(PyObject* self, PyObject* arg, PyObject** result) {
  reinterpret_cast<StartedRunAwaitable*>(self)->handed_out = true;
  return ready_send(self, arg, result);
}

PyObject* started_next(PyObject* self) {
  reinterpret_cast<StartedRunAwaitable*>(self)->handed_out = true;
  return ready_next(self);
}

PyObject* started_send_method(PyObject* self, PyObject*) { return started_next(self); }

// abort_run_of for an awaitable let go of before it gave its handler out. Often let go of while an exception is on
// its way (a cancelled task's frame): waking the run's loop must neither see nor lose it.
void abort_unclaimed_run_of(PyObject* handler) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  abort_run_of(handler);
  PyErr_Restore(type, value, tb);
}

// Let go of, or thrown into, before it gave its handler out: the run goes with the only way to it.
void abort_unclaimed(PyObject* self) {
  auto* r = reinterpret_cast<StartedRunAwaitable*>(self);
  if (!std::exchange(r->handed_out, true) && r->ready.value) abort_unclaimed_run_of(r->ready.value);
}

// The coroutine protocol's throw: a task cancelled before its first step throws its CancelledError in here (a
// task keeps its coroutine, and so this awaitable, for as long as the task lives). The run is aborted and the
// exception passes on, as from a coroutine that had not started.
PyObject* started_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
    return nullptr;
  }
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : Py_None;
  PyObject* tb = nargs > 2 ? args[2] : Py_None;
  PyObject* exc = nullptr;
  if (PyExceptionInstance_Check(typ)) {
    exc = Py_NewRef(typ);
  } else if (PyExceptionClass_Check(typ)) {
    exc = PyExceptionInstance_Check(val) ? Py_NewRef(val)
          : val == Py_None               ? PyObject_CallNoArgs(typ)
                                         : PyObject_CallOneArg(typ, val);
    if (!exc) return nullptr;
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
    return nullptr;
  }
  abort_unclaimed(self);
  if (tb != Py_None && PyException_SetTraceback(exc, tb) < 0) {
    Py_DECREF(exc);
    return nullptr;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
  return nullptr;
}

PyObject* started_close(PyObject* self, PyObject*) {
  abort_unclaimed(self);
  Py_RETURN_NONE;
}

// Let go of before it gave its handler out, the awaitable takes the only way to the run with it: the run is aborted.
int started_clear(PyObject* self) {
  abort_unclaimed(self);
  return ready_clear(self);
}

void started_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  started_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// send, throw and close with __await__: a coroutine to asyncio, so that ensure_future, create_task and gather
// drive it themselves, and a task cancelled before it ran throws into it.
PyMethodDef kStartedRunMethods[] = {
    {"send", reinterpret_cast<PyCFunction>(started_send_method), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(started_throw)), METH_FASTCALL, nullptr},
    {"close", reinterpret_cast<PyCFunction>(started_close), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject* make_started_run_type() {
  PyType_Slot slots[] = {{Py_tp_iter, reinterpret_cast<void*>(&ready_self)},
                         {Py_tp_iternext, reinterpret_cast<void*>(&started_next)},
                         {Py_am_await, reinterpret_cast<void*>(&ready_self)},
                         {Py_am_send, reinterpret_cast<void*>(&started_send)},
                         {Py_tp_methods, kStartedRunMethods},
                         {Py_tp_dealloc, reinterpret_cast<void*>(&started_dealloc)},
                         {Py_tp_traverse, reinterpret_cast<void*>(&ready_traverse)},
                         {Py_tp_clear, reinterpret_cast<void*>(&started_clear)},
                         {0, nullptr}};
  PyType_Spec spec{"drovik._StartedRun", sizeof(StartedRunAwaitable), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));  // kept for the process's life
}

}  // namespace

PyObject* started_run_awaitable(PyObject* handler) {
  static PyTypeObject* const type = make_started_run_type();
  auto* r = type ? PyObject_GC_New(StartedRunAwaitable, type) : nullptr;
  if (!r) {
    if (!type) PyErr_SetString(PyExc_RuntimeError, "the started-run type could not be made");
    abort_run_of(handler);
    Py_DECREF(handler);
    return nullptr;
  }
  r->ready.value = handler;
  r->ready.exception = nullptr;
  r->handed_out = false;
  PyObject_GC_Track(r);
  return reinterpret_cast<PyObject*>(r);
}

UnclaimedRun::~UnclaimedRun() {
  if (started_ && *started_) (void)(*started_)->abort();
}

rt::Task<UnclaimedRun> unclaimed_run(rt::Task<core::WfResult<core::WorkflowHandler>> start) {
  co_return UnclaimedRun(co_await std::move(start));
}

namespace {

// The future of a run that starts on the run time (a resume, or a run started on a run-time thread): an
// asyncio.Future of a subclass that, as the started-run awaitable does, knows whether it has given its handler out
// (it was awaited, or its result asked for). Until then it is the only way to the run: let go of before that, with
// the handler in it, it aborts the run. (A future let go of before its start was done is still held by the body
// that completes it; a cancelled one never takes the handler, and the run is aborted where it started.)
struct StartedRunFuture {
  PyTypeObject* base = nullptr;   // asyncio.Future
  PyObject* result = nullptr;     // asyncio.Future.result
  Py_ssize_t handed_out_at = 0;   // where the subclass keeps its flag, after the base's fields
};
StartedRunFuture g_started_future;

bool& future_handed_out(PyObject* self) {
  return *reinterpret_cast<bool*>(reinterpret_cast<char*>(self) + g_started_future.handed_out_at);
}

PyObject* started_future_await(PyObject* self) {
  future_handed_out(self) = true;
  return g_started_future.base->tp_as_async->am_await(self);
}

PyObject* started_future_iter(PyObject* self) {
  future_handed_out(self) = true;
  return g_started_future.base->tp_iter(self);
}

PyObject* started_future_result(PyObject* self, PyObject*) {
  future_handed_out(self) = true;
  return PyObject_CallOneArg(g_started_future.result, self);
}

void started_future_finalize(PyObject* self) {
  if (!std::exchange(future_handed_out(self), true)) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // The base's `_result` reads the result without taking it (None when there is none: not done, cancelled or
    // failed), so that an exception nobody retrieved is still reported below.
    if (PyObject* held = PyObject_GetAttrString(self, "_result")) {
      abort_run_of(held);
      Py_DECREF(held);
    } else {
      PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
  }
  if (g_started_future.base->tp_finalize) g_started_future.base->tp_finalize(self);
}

// The base's dealloc finalizes only futures of its own exact type (a subclass is finalized by its dealloc).
void started_future_dealloc(PyObject* self) {
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // brought back to life by its finalizer
  PyTypeObject* type = Py_TYPE(self);
  g_started_future.base->tp_dealloc(self);
  Py_DECREF(type);
}

PyMethodDef kStartedFutureMethods[] = {
    {"result", reinterpret_cast<PyCFunction>(started_future_result), METH_NOARGS,
     "Return the result this future represents."},
    {nullptr, nullptr, 0, nullptr}};

PyObject* make_started_future_type() {
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  PyObject* base = asyncio ? PyObject_GetAttrString(asyncio, "Future") : nullptr;
  Py_XDECREF(asyncio);
  if (!base) return nullptr;
  auto* bt = PyType_Check(base) ? reinterpret_cast<PyTypeObject*>(base) : nullptr;
  if (!bt || !bt->tp_as_async || !bt->tp_as_async->am_await || !bt->tp_iter || !bt->tp_dealloc) {
    Py_DECREF(base);
    PyErr_SetString(PyExc_RuntimeError, "asyncio.Future cannot be extended here");
    return nullptr;
  }
  PyObject* result = PyObject_GetAttrString(base, "result");
  if (!result) {
    Py_DECREF(base);
    return nullptr;
  }
  g_started_future.base = bt;  // both kept for the process's life
  g_started_future.result = result;
  g_started_future.handed_out_at = bt->tp_basicsize;
  PyType_Slot slots[] = {{Py_am_await, reinterpret_cast<void*>(&started_future_await)},
                         {Py_tp_iter, reinterpret_cast<void*>(&started_future_iter)},
                         {Py_tp_methods, kStartedFutureMethods},
                         {Py_tp_finalize, reinterpret_cast<void*>(&started_future_finalize)},
                         {Py_tp_dealloc, reinterpret_cast<void*>(&started_future_dealloc)},
                         {0, nullptr}};
  PyType_Spec spec{"drovik._StartedRunFuture", static_cast<int>(bt->tp_basicsize + sizeof(bool)), 0,
                   Py_TPFLAGS_DEFAULT, slots};
  return PyType_FromSpecWithBases(&spec, base);  // kept for the process's life
}

}  // namespace

PyObject* started_run_future_type() {
  static PyObject* const type = make_started_future_type();
  if (!type && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the started-run future type could not be made");
  return type;
}

namespace {

// Whether `taken` holds an event already read from the stream for the next iteration, as take_ready would give it.
// When it is empty and no iteration waits through the engine (then nobody holds or waits for the turn, and nothing
// but an iteration, with the interpreter lock, takes from `ready`), the events of `ready` move to `taken` all at
// once, so that the iterations after this one take theirs without the slot's lock.
bool fill_taken(StreamSlot& slot) {
  if (slot.taken_next < slot.taken.size()) return true;
  std::lock_guard lock(slot.mu);
  if (slot.engine_waits > 0 || slot.ready.empty()) return false;
  slot.taken.clear();
  slot.taken_next = 0;
  slot.taken.reserve(slot.ready.size());
  for (core::EventBox& ev : slot.ready) slot.taken.push_back(std::move(ev));
  slot.ready.clear();
  return true;
}

// The events a stream's writer wrote in a burst were made long before the reader takes them, and other work may
// have pushed their memory out of the caches meanwhile. While one is handed out, the lines of the next ones are
// asked for in stages, each reading only what the stage before fetched one call earlier: the engine event three
// ahead; the Python object and the data's count of the one two ahead; the data's node of the next one; the
// members of the one handed out now (freed when the reader lets go of it). So no iteration waits for them in turn.
const core::DynamicEvent* taken_dynamic(const StreamSlot& slot, std::size_t i) noexcept {
  if (i >= slot.taken.size()) return nullptr;
  const core::AnyEvent* ev = slot.taken[i].get();
  return ev && typeid(*ev) == typeid(core::DynamicEvent) ? static_cast<const core::DynamicEvent*>(ev) : nullptr;
}

void prefetch_taken(const StreamSlot& slot, const core::AnyEvent& now) noexcept {
  const std::size_t next = slot.taken_next;
  if (next + 2 < slot.taken.size()) {
    const char* ev = reinterpret_cast<const char*>(slot.taken[next + 2].get());
    prefetch_line(ev);
    prefetch_line(ev + sizeof(core::DynamicEvent) - 1);
  }
  if (const core::DynamicEvent* ev = taken_dynamic(slot, next + 1)) prefetch_event_twin(*ev);
  if (const core::DynamicEvent* ev = taken_dynamic(slot, next)) prefetch_event_node(*ev);
  if (typeid(now) == typeid(core::DynamicEvent)) prefetch_event_members(static_cast<const core::DynamicEvent&>(now));
}

// Takes the next event of `taken` (fill_taken said there is one).
core::BoxedEvent next_taken(StreamSlot& slot) {
  core::BoxedEvent ev = std::move(slot.taken[slot.taken_next]).take();
  if (++slot.taken_next == slot.taken.size()) {
    slot.taken.clear();
    slot.taken_next = 0;
  } else if (ev) {
    prefetch_taken(slot, *ev);
  }
  return ev;
}

// Counts one iteration waiting through the engine for as long as it exists.
struct EngineWait {
  explicit EngineWait(std::shared_ptr<StreamSlot> s) : slot(std::move(s)) {
    std::lock_guard lock(slot->mu);
    ++slot->engine_waits;
  }
  EngineWait(const EngineWait&) = delete;
  EngineWait& operator=(const EngineWait&) = delete;
  ~EngineWait() {
    std::lock_guard lock(slot->mu);
    --slot->engine_waits;
  }
  std::shared_ptr<StreamSlot> slot;
};

nb::object hand_out_ready(const std::shared_ptr<StreamSlot>& slot, StreamTake&& ready) {
  PyObject* fut = ready_awaitable(stream_event_to_py(slot, std::move(ready.event)));
  if (!fut) throw nb::python_error();
  return nb::steal(fut);
}

// The same for an event taken from `taken`: the Python event its step wrote goes into its awaitable directly.
nb::object hand_out_taken(const std::shared_ptr<StreamSlot>& slot, core::BoxedEvent ev) {
  if (ev && ev->is<core::DynamicEvent>()) {
    if (PyObject* same = take_event_twin(static_cast<core::DynamicEvent&>(*ev))) {
      ev.reset();
      PyObject* r = ready_event_awaitable(same);
      if (!r) throw nb::python_error();
      return nb::steal(r);
    }
  }
  return hand_out_ready(slot, StreamTake{core::EventBox(std::move(ev))});
}

nb::object handler_stream_anext(const PyEventStream& self) {
  const std::shared_ptr<StreamSlot>& slot = self.slot;
  // Read inside a coroutine step, the stream is read there until a wait for an event is given up: a step that the
  // end of its run cancels while it handles an event aborts the run it reads, as one that waits for the next does.
  call_iteration_asked(self.iteration);
  // An event already taken from the stream is handed out at once, unless a waiting iteration holds the turn
  // (it hands out the oldest event first). With no iteration waiting through the engine the turn is free: the
  // common case of a reader working through a batch needs no permit.
  if (fill_taken(*slot)) return hand_out_taken(slot, next_taken(*slot));
  if (std::optional<rt::SemaphorePermit> turn = slot->turn.try_acquire()) {
    if (auto ready = take_ready(*slot)) return hand_out_ready(slot, std::move(*ready));
    // With the turn free nobody reads the stream: what it holds already (the events written since the last
    // wake-up, the end marker of a run that ended meanwhile) is taken here, without a wait through the engine.
    take_held_items(*slot);
    if (fill_taken(*slot)) return hand_out_taken(slot, next_taken(*slot));
    if (auto ready = take_ready(*slot)) return hand_out_ready(slot, std::move(*ready));
  }
  // The future, once made: its outcome is made on this loop's thread later, and is given back to the slot when
  // the future has been cancelled meanwhile. The iteration counts as waiting until its outcome has been made or
  // given back (the callback holds the count). On the run's loop the wait starts at once: no wake-up of the loop
  // is left pending for it, so the turn that runs the writing step is the only callback of its turn and the run
  // goes on from the step's end in that same turn.
  auto made = std::make_shared<PyRef>();
  auto waiting = std::make_shared<EngineWait>(slot);
  PyObject* wait_type = engine_call_wait_type();
  nb::object fut = handler_future(
      next_stream_event(slot),
      [slot, made, waiting](StreamHandout&& h) -> PyOutcome {
        if (*made && is_true_method(made->get(), "done")) {
          give_back(*slot, std::move(h.take));
          return none_outcome();
        }
        return stream_event_to_py(slot, std::move(h.take.event));
      },
      slot->loop_run, /*start_here=*/true, wait_type);
  if (wait_type)
    end_item_wait_with_engine_cancel(fut.ptr(), self.iteration, [run = self.run] { abort_awaited_run(run); });
  *made = PyRef::borrow(fut.ptr());
  return fut;
}

PyOutcome stream_event_to_py(const std::shared_ptr<StreamSlot>& slot, std::optional<core::EventBox>&& ev) {
  {
    if (!ev) return unexpected(PyErrValue::lazy(PyExc_StopAsyncIteration, "stream exhausted"));
    try {
      core::BoxedEvent boxed = std::move(*ev).take();
      // The Python event the step wrote, when nothing else holds it and it shows what a new one would.
      if (boxed && boxed->is<core::DynamicEvent>()) {
        if (PyObject* same = take_event_twin(static_cast<core::DynamicEvent&>(*boxed))) return PyRef::steal(same);
      }
      PyEventRecord rec = event_result_to_py(std::move(boxed), slot->registry);
      nb::object obj = make_event_object(std::move(rec));
      return PyRef::steal(obj.release().ptr());
    } catch (nb::python_error& e) {
      e.restore();
      return unexpected(PyErrValue::fetch());
    }
  }
}

void define_event_stream(nb_class_t<PyEventStream>& cls) {
  cls.def("__repr__", [](const PyEventStream&) { return "_EventStream(...)"; });
}

// `async for` calls these through the type's slots: each event costs no method lookup and no argument
// conversion.
PyObject* event_stream_aiter(PyObject* self) { return Py_NewRef(self); }

PyObject* event_stream_anext(PyObject* self) {
  return slot_call([self] {
    return handler_stream_anext(*nb::inst_ptr<PyEventStream>(nb::handle(self))).release().ptr();
  });
}

const PyType_Slot kEventStreamSlots[] = {
    {Py_am_aiter, reinterpret_cast<void*>(&event_stream_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(&event_stream_anext)},
    {0, nullptr},
};

constexpr ClassDef<PyEventStream> kEventStreamDef{
    .doc = "The events a run publishes, as an asynchronous iterator.\n\n"
           "Iteration ends at the end-of-stream event \"drovik::StreamEnd\" or when the run's broadcast channel "
           "closes. The channel keeps the 256 most recent events: a reader that falls further behind loses the "
           "oldest ones, and a warning says how many.",
    .subclassable = false,
    .define = &define_event_stream,
    .slots = kEventStreamSlots};

void define_handler(nb_class_t<PyWorkflowHandler>& cls) {
  cls.def("pause", &handler_control<Control::Pause>,
          DROVIK_DOC("pause($self)", "Ask the run to pause (awaitable): no further event is routed until "
                                     "resume_in_place or respond_to_input (an answer ends the pause); running "
                                     "steps finish."));
  cls.def("resume_in_place", &handler_control<Control::Resume>,
          DROVIK_DOC("resume_in_place($self)", "Let a paused run continue (awaitable)."));
  cls.def("abort", &handler_control<Control::Abort>,
          DROVIK_DOC("abort($self)", "End the run at once (awaitable); its result is the abort error."));
  cls.def("respond_to_input", &handler_respond, nb::arg("request_id").none(), nb::arg("response").none() = nb::none(),
          DROVIK_DOC("respond_to_input($self, request_id, response=None)",
                     "Answer a pending input request (awaitable).\n\n"
                     "`request_id` is the request's id with the answer in `response`, or an InputResponseEvent "
                     "(then `response` is ignored). Every request that pauses the run can be answered: one a "
                     "step returned, one sent with ctx.send_event, and one raised in a sub-workflow step's child "
                     "run (the answer goes to that child). An id that no pending request carries raises "
                     "ValueError, on live and resumed runs alike; an answer that could not be sent leaves its "
                     "request pending, so it can be sent again. An answer lets a paused run continue, as "
                     "resume_in_place does: also a pause made with pause().\n\n"
                     "The run's time limit (300 seconds unless the Workflow sets another; math.inf lifts it) "
                     "keeps running while a request waits for its answer. A run that has ended, by that limit "
                     "or otherwise, takes no answer: this raises \"Workflow error: internal channel closed\", "
                     "and result() raises the reason the run ended."));
  cls.def("usage_total", &handler_usage_total,
          DROVIK_DOC("usage_total($self)", "The run's token totals so far (awaitable of a TokenUsage)."));
  cls.def("cost_total_usd", &handler_cost_total,
          DROVIK_DOC("cost_total_usd($self)", "The run's cost so far in US dollars (awaitable of a float)."));
  cls.def(
      "stream_events",
      [](const PyWorkflowHandler& self) {
        std::weak_ptr<HandlerSlot> run = self.slot;
        return make_instance<PyEventStream>(PyEventStream{
            stream_slot(*self.slot), run, make_call_iteration([run] { abort_awaited_run(run); })});
      },
      DROVIK_DOC("stream_events($self)",
                 "Iterate over the events the run publishes (async for).\n\n"
                 "The run's stream keeps the 256 most recent events; publishing never waits for a reader. A "
                 "reader that falls further behind loses the oldest events it has not read: the iterator then "
                 "logs a warning (target drovik::stream) with the number of events lost, once per gap, and goes "
                 "on with the oldest event still kept."));
  cls.def("result", &handler_result,
          DROVIK_DOC("result($self)",
                     "Await the run's outcome: a WorkflowResult, or the run's error raised.\n\n"
                     "This is where the reason an ended run stopped is read (a step's failure, the run's time "
                     "limit, an abort): the stream then just ends and the other calls say only that the run has "
                     "ended. The handler stays usable while the outcome is awaited; a cancelled wait loses "
                     "nothing, except in a coroutine step whose run ends meanwhile (aborted, timed out, "
                     "stopped): its cancelled wait aborts the run it waited for, as cancelling a wait for an "
                     "asyncio task cancels the task (asyncio.shield keeps it running), also when the result() "
                     "was asked for outside the step on a loop whose futures are asyncio's own. A step reading stream_events() does the same, also while "
                     "it handles an event between two waits, unless it gave up its last wait or let go of the "
                     "iterator."));
  cls.def("__repr__", [](const PyWorkflowHandler&) { return "WorkflowHandler(...)"; });
}

constexpr ClassDef<PyWorkflowHandler> kHandlerHandlerDef{
    .doc = "The handle of one started run.\n\n"
           "`result()` awaits the final result; `stream_events()` iterates over the events that steps publish. "
           "A run that ended without a result (its time limit included) says why in result().",
    .subclassable = false, .define = &define_handler};

// ---- WorkflowResult ------------------------------------------------------------------------------------

std::string cost_text(double v) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, end);
}

std::string usage_text(const core::TokenUsage& u) {
  return "TokenUsage { prompt_tokens: " + std::to_string(u.prompt_tokens) +
         ", completion_tokens: " + std::to_string(u.completion_tokens) +
         ", total_tokens: " + std::to_string(u.total_tokens) +
         ", reasoning_tokens: " + std::to_string(u.reasoning_tokens) +
         ", cached_input_tokens: " + std::to_string(u.cached_input_tokens) +
         ", audio_input_tokens: " + std::to_string(u.audio_input_tokens) +
         ", audio_output_tokens: " + std::to_string(u.audio_output_tokens) + " }";
}

PyEventRecord held_record(const PyWorkflowResult& self) {
  auto rec = event_record_of(nb::handle(self.event.get()));
  if (!rec) throw nb::type_error("the result's event is not an Event");
  return std::move(*rec);
}

void result_init(PyWorkflowResult* self, nb::handle event, nb::handle session_refs, nb::handle usage_total,
                 nb::handle cost) {
  if (!event_record_of(event)) throw nb::type_error("'event' must be an Event");
  core::SharedRegistry registry;
  if (!session_refs.is_none()) {
    registry = registry_of(session_refs);
    if (!registry) throw nb::type_error("'session_refs' must be a SessionRefRegistry or None");
  } else {
    registry = core::SessionRefRegistry::create();
  }
  core::TokenUsage usage;
  if (!usage_total.is_none()) {
    auto u = token_usage_of(usage_total);
    if (!u) throw nb::type_error("'usage_total' must be a TokenUsage or None");
    usage = *u;
  }
  double c = PyFloat_AsDouble(cost.ptr());
  if (c == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw nb::type_error("'cost_total_usd' must be a float");
  }
  new (self) PyWorkflowResult{PyRef::borrow(event.ptr()), std::move(registry), usage, c};
}

void define_result(nb_class_t<PyWorkflowResult>& cls) {
  cls.def("__init__", &result_init, nb::arg("event").none(), nb::arg("session_refs").none() = nb::none(),
          nb::arg("usage_total").none() = nb::none(), nb::arg("cost_total_usd").none() = 0.0);
  cls.def_prop_ro("event", [](const PyWorkflowResult& r) { return nb::borrow(r.event.get()); },
                  "The run's terminal event.");
  cls.def_prop_ro("event_type", [](const PyWorkflowResult& r) { return held_record(r).event_type; },
                  "The terminal event's type name.");
  cls.def_prop_ro(
      "result",
      [](const PyWorkflowResult& r) {
        PyEventRecord rec = held_record(r);
        const core::Json& data = rec.json();
        if (data.is_object()) {
          auto it = data.find("result");
          if (it != data.end()) return json_to_py_under(*it, rec.registry);
        }
        return json_to_py_under(data, rec.registry);
      },
      "The run's value: the stop event's result.");
  cls.def_prop_ro("session_refs", [](const PyWorkflowResult& r) { return make_registry_object(r.session_refs); },
                  "The run's session-reference registry.");
  cls.def_prop_ro("usage_total", [](const PyWorkflowResult& r) { return token_usage_object(r.usage_total); },
                  "The run's token totals.");
  cls.def_prop_ro("cost_total_usd", [](const PyWorkflowResult& r) { return r.cost_total_usd; },
                  "The run's cost in US dollars.");
  cls.def("__repr__", [](const PyWorkflowResult& r) {
    return "WorkflowResult(event=..., usage_total=" + usage_text(r.usage_total) +
           ", cost_total_usd=" + cost_text(r.cost_total_usd) + ")";
  });
}

constexpr ClassDef<PyWorkflowResult> kHandlerResultDef{
    .doc = DROVIK_DOC("WorkflowResult(event, session_refs=None, usage_total=None, cost_total_usd=0.0)",
                      "The final result of a run.\n\n"
                      "A terminal event together with the session-reference registry that owns the objects its "
                      "session-reference markers point to."),
    .subclassable = false,
    .define = &define_result};

// ---- stub records ------------------------------------------------------------------------------------------

constexpr StubTypeFn kHandlerResultStub = &stub_class_type<PyWorkflowResult>;
constexpr StubTypeFn kHandlerStreamStub = &stub_class_type<PyEventStream>;
constexpr StubTypeFn kHandlerEventStub = &stub_class_type<PyEvent>;
constexpr StubTypeFn kRegistryStub = &stub_class_type<PySessionRefRegistry>;
constexpr StubTypeFn kHandlerUsageStub = &stub_class_type<PyTokenUsage>;

constexpr ParameterStub kRespondParams[] = {
    {"request_id", ParamKind::PositionalOrKeyword, stub_any},
    {"response", ParamKind::PositionalOrKeyword, &stub_optional<stub_any>, &stub_default_none}};

constexpr MethodStub kHandlerHandlerMethods[] = {
    {"result", {}, &stub_coroutine<kHandlerResultStub>, "Await the run's outcome: a WorkflowResult, or the run's error raised."},
    {"stream_events", {}, kHandlerStreamStub,
     "Iterate over the events the run publishes (async for).\n\n"
     "The run's stream keeps the 256 most recent events; publishing never waits for a reader. A reader that falls "
     "further behind loses the oldest events it has not read: the iterator then logs a warning (target "
     "drovik::stream) with the number of events lost, once per gap, and goes on with the oldest event still "
     "kept."},
    {"snapshot", {}, &stub_coroutine<stub_str>, "Capture the run: its snapshot as compact JSON text."},
    {"pause", {}, &stub_coroutine<stub_none>,
     "Ask the run to pause: no further event is routed until resume_in_place or respond_to_input (an answer ends "
     "the pause); running steps finish."},
    {"resume_in_place", {}, &stub_coroutine<stub_none>, "Let a paused run continue."},
    {"abort", {}, &stub_coroutine<stub_none>, "End the run at once; its result is the abort error."},
    {"respond_to_input", kRespondParams, &stub_coroutine<stub_none>,
     "Answer a pending input request.\n\n"
     "Every request that pauses the run can be answered: one a step returned, one sent with ctx.send_event, and "
     "one raised in a sub-workflow step's child run (the answer goes to that child). An id that no pending "
     "request carries raises ValueError, on live and resumed runs alike; an answer that could not be sent leaves "
     "its request pending, so it can be sent again. An answer lets a paused run continue, as resume_in_place "
     "does: also a pause made with pause()."},
    {"usage_total", {}, &stub_coroutine<kHandlerUsageStub>, "The run's token totals so far."},
    {"cost_total_usd", {}, &stub_coroutine<stub_float>, "The run's cost so far in US dollars."},
};
DROVIK_STUB_METHOD_BLOCK(PyWorkflowHandler, .methods = kHandlerHandlerMethods);

constexpr MethodStub kHandlerStreamMethods[] = {
    {"__aiter__", {}, kHandlerStreamStub, ""},
    {"__anext__", {}, &stub_coroutine<kHandlerEventStub>, ""},
};
DROVIK_STUB_METHOD_BLOCK(PyEventStream, .methods = kHandlerStreamMethods);

constexpr ParameterStub kResultParams[] = {
    {"event", ParamKind::PositionalOrKeyword, kHandlerEventStub},
    {"session_refs", ParamKind::PositionalOrKeyword, &stub_optional<kRegistryStub>, &stub_default_none},
    {"usage_total", ParamKind::PositionalOrKeyword, &stub_optional<kHandlerUsageStub>, &stub_default_none},
    {"cost_total_usd", ParamKind::PositionalOrKeyword, stub_float, &stub_default_float<0.0>}};
constexpr MemberStub kHandlerResultGetters[] = {
    {"event", kHandlerEventStub, "The run's terminal event."},
    {"event_type", stub_str, "The terminal event's type name."},
    {"result", stub_any, "The run's value: the stop event's result."},
    {"session_refs", kRegistryStub, "The run's session-reference registry."},
    {"usage_total", kHandlerUsageStub, "The run's token totals."},
    {"cost_total_usd", stub_float, "The run's cost in US dollars."}};
constexpr MethodStub kResultMethods[] = {{"__new__", kResultParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyWorkflowResult, .getters = kHandlerResultGetters, .methods = kResultMethods);

}  // namespace

DROVIK_PY_CLASS(PyWorkflowHandler, kHandlerHandlerDef);
DROVIK_PY_CLASS(PyWorkflowResult, kHandlerResultDef);
DROVIK_PY_CLASS(PyEventStream, kEventStreamDef);

std::shared_ptr<StreamSlot> stream_slot(HandlerSlot& slot) {
  if (!slot.stream) {
    auto made = std::make_shared<StreamSlot>();
    made->stream = std::move(slot.first_stream);
    if (slot.handle) made->registry = slot.handle->session_refs();
    made->inputs = slot.inputs;
    made->loop_run = slot.loop_run;
    slot.stream = std::move(made);
  }
  return slot.stream;
}

void fill_handler_slot(HandlerSlot& slot, core::WorkflowHandler handle, std::shared_ptr<const core::Workflow> workflow,
                       std::shared_ptr<InputLedger> inputs, bool loop_run) {
  slot.inputs = std::move(inputs);
  slot.first_stream = handle.stream();
  slot.loop_run = loop_run;
  slot.handle.emplace(std::move(handle));
  slot.workflow = std::move(workflow);
}

nb::object new_handler_object(std::shared_ptr<HandlerSlot> slot) {
  return make_instance<PyWorkflowHandler>(PyWorkflowHandler{std::move(slot)});
}

nb::object make_handler_object(core::WorkflowHandler handle, std::shared_ptr<const core::Workflow> workflow,
                               std::shared_ptr<InputLedger> inputs, bool loop_run) {
  auto slot = std::make_shared<HandlerSlot>();
  fill_handler_slot(*slot, std::move(handle), std::move(workflow), std::move(inputs), loop_run);
  return new_handler_object(std::move(slot));
}

PyOutcome started_run_outcome(UnclaimedRun&& started, bool pending, std::shared_ptr<const core::Workflow> workflow,
                              std::shared_ptr<InputLedger> inputs, bool loop_run) {
  if (!pending) return none_outcome();  // taken by nobody: `started` aborts its run
  return started_run_outcome(std::move(started).claim(), std::move(workflow), std::move(inputs), loop_run);
}

PyOutcome started_run_outcome(core::WfResult<core::WorkflowHandler>&& started,
                              std::shared_ptr<const core::Workflow> workflow, std::shared_ptr<InputLedger> inputs,
                              bool loop_run) {
  if (!started) return unexpected(binding_error_to_py_err(workflow_error_to_binding(started.error())));
  try {
    nb::object h = make_handler_object(std::move(*started), std::move(workflow), std::move(inputs), loop_run);
    return PyRef::steal(h.release().ptr());
  } catch (nb::python_error& e) {
    e.restore();
    return unexpected(PyErrValue::fetch());
  }
}

}  // namespace drovik::py
