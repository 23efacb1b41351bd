#include "py/workflow/step.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/event_registry.hpp"
#include "core/step_clock.hpp"
#include "llm/redact.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/helper_module.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/types/support.hpp"
#include "py/run_usage.hpp"
#include "py/workflow/context.hpp"
#include "py/workflow/events.hpp"
#include "py/workflow/session_registry.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/util.hpp"

namespace drovik::py {

namespace nb = nanobind;

namespace {

constexpr const char* kBadReturn = "step must return an Event, list of Events, or None: ";

// The state one registration's handler copies share.
struct StepCall {
  std::string name;
  PyRef func;
  SharedLocals locals;  // null: the registration serves several runs, each with its locals as its run data
  bool is_async = false;
};

// The locals a call of `call` runs with: the registration's own, else those its run carries.
// (Only the binding gives a run its run data, and it gives it the run's TaskLocals.)
const TaskLocals* call_locals(const StepCall& call, const core::Context& ctx) {
  if (call.locals) return call.locals.get();
  return static_cast<const TaskLocals*>(ctx.run_data().get());
}
SharedLocals shared_call_locals(const StepCall& call, const core::Context& ctx) {
  if (call.locals) return call.locals;
  return std::static_pointer_cast<const TaskLocals>(ctx.run_data());
}

// The failure of one call. The engine names the step when it reports the failure ("step 'x' failed: ..."),
// so the message goes back unwrapped.
core::StepResult step_failed(const std::string& /*name*/, std::string message) {
  return unexpected(core::WorkflowError::other(core::GeneralError::make(std::move(message))));
}

std::string object_text(PyObject* o, const char* fallback) {
  PyObject* s = PyObject_Str(o);
  if (!s) {
    PyErr_Clear();
    return fallback;
  }
  std::string out = PyUnicode_Check(s) ? str_utf8_shown(s) : std::string(fallback);
  Py_DECREF(s);
  return out;
}

// "<qualified class name>: <str(exc)>" (interpreter lock held). The text is the step's failure text wherever it
// goes (the run's error, its stream, log lines, exported spans, a calling peer): a URL it quotes loses its user
// info and key parameters, and a credential that this process sends is masked.
std::string exception_display(PyObject* exc) {
  std::string qual = "Exception";
  if (PyObject* q = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)), "__qualname__")) {
    qual = object_text(q, "Exception");
    Py_DECREF(q);
  } else {
    PyErr_Clear();
  }
  return llm::mask_secrets(qual + ": " + object_text(exc, "<exception str() failed>"));
}

// Takes the pending exception and gives its display text.
std::string fetch_exception_display() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return "RuntimeError: unknown error";
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text = value ? exception_display(value) : std::string("RuntimeError: unknown error");
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return text;
}

std::string cast_message(PyObject* obj) {
  if (obj == Py_None) return "'None' is not an instance of 'Event'";
  return std::string("'") + _PyType_Name(Py_TYPE(obj)) + "' object is not an instance of 'Event'" +
         event_form_hint(obj);
}

// What a step function returned, as the step's output (interpreter lock held).
core::StepResult convert_output(const std::string& name, PyObject* obj) {
  try {
    if (obj == Py_None) return core::StepOutput::none();
    if (PyList_Check(obj)) {
      std::vector<core::BoxedEvent> events;
      Py_ssize_t n = PyList_GET_SIZE(obj);
      events.reserve(static_cast<std::size_t>(n));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(obj, i));
        core::BoxedEvent ev = event_object_to_engine(item);
        if (!ev) return step_failed(name, kBadReturn + cast_message(item.ptr()));
        events.push_back(std::move(ev));
      }
      return core::StepOutput::multiple(std::move(events));
    }
    if (core::BoxedEvent ev = event_object_to_engine(obj)) return core::StepOutput::single(std::move(ev));
    return step_failed(name, kBadReturn + cast_message(obj));
  } catch (nb::python_error& e) {
    e.restore();
    return step_failed(name, fetch_exception_display());
  } catch (const std::exception& e) {
    return step_failed(name, std::string("RuntimeError: ") + e.what());
  }
}

// Calls func(ctx, event) with the event shown as `rec` (interpreter lock held): the new reference, or nullptr with
// the error set.
PyObject* call_step_function(const StepCall& call, PyEventRecord rec, const core::Context& ctx) {
  return slot_call([&] {
    nb::object py_ev = make_event_object(std::move(rec));
    nb::object py_ctx = make_context_object(ctx);
    PyObject* args[] = {py_ctx.ptr(), py_ev.ptr()};
    return call_parking_at_exit([&] { return PyObject_Vectorcall(call.func.get(), args, 2, nullptr); });
  });
}

// Calls func(ctx, event) (interpreter lock held): the new reference, or nullptr with the error set.
PyObject* call_step_function(const StepCall& call, const core::AnyEvent& ev, const core::Context& ctx) {
  return slot_call([&] { return call_step_function(call, event_result_to_py(ev), ctx); });
}

// Sets the registry variable to `handle` for its lifetime (interpreter lock held); a pending error is kept.
class ContextVarScope {
 public:
  explicit ContextVarScope(PyObject* handle) {
    var_ = session_registry_contextvar();
    if (var_ && handle) token_ = PyContextVar_Set(var_, handle);
    if (!token_) PyErr_Clear();
  }
  ~ContextVarScope() {
    if (!token_) return;
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    if (PyContextVar_Reset(var_, token_) != 0) PyErr_Clear();
    Py_DECREF(token_);
    PyErr_Restore(t, v, tb);
  }
  ContextVarScope(const ContextVarScope&) = delete;
  ContextVarScope& operator=(const ContextVarScope&) = delete;

 private:
  PyObject* var_ = nullptr;
  PyObject* token_ = nullptr;
};

// A handle object for the registry variable, naming the run's registry, id and usage sink, or none when the run has
// none of them (interpreter lock held; errors are dropped).
nb::object registry_handle_or_none(const core::SharedRegistry& registry, const std::optional<rt::Uuid>& run_id,
                                   const llm::UsageSinkHandle& usage) {
  if (!registry && !run_id && !usage) return nb::none();
  try {
    return make_registry_handle(registry, run_id, usage);
  } catch (nb::python_error&) {
  } catch (const std::exception&) {
  }
  PyErr_Clear();
  return nb::none();
}

// The call of a plain step's function with the interpreter lock held for its length, and its output.
core::StepResult call_plain_locked(const StepCall& call, PyEventRecord rec, const core::Context& ctx,
                                   const core::SharedRegistry& registry, const std::optional<rt::Uuid>& run_id,
                                   const llm::UsageSinkHandle& usage) {
  GilAcquire gil;
  nb::object handle = registry_handle_or_none(registry, run_id, usage);
  // The function runs in a copy of the context of the code that started the run, as a coroutine step's task does:
  // it sees that code's context variables, and what it sets there stays with this call instead of staying in the
  // worker thread's own context for the next plain step of any run to find.
  SharedLocals run_locals = shared_call_locals(call, ctx);
  PyObject* r = call_in_context_of(run_locals, [&]() -> PyObject* {
    ContextVarScope var(handle.is_none() ? nullptr : handle.ptr());
    StepSpanScope span_scope(ctx.step_span);
    // Awaitables made by the function (Workflow.run, handler calls) belong to the loop that started the run.
    TaskLocalsScope locals(run_locals);
    return call_step_function(call, std::move(rec), ctx);
  });
  if (!r) return step_failed(call.name, fetch_exception_display());
  core::StepResult out = convert_output(call.name, r);
  Py_DECREF(r);
  return out;
}

// Whether a step's output is the run's stop event.
bool ends_run(const core::StepResult& out) {
  if (!out || out->kind() != core::StepOutput::Kind::Single) return false;
  const core::BoxedEvent& ev = out->events().front();
  return ev && ev->event_type() == core::StopEvent::event_type_name();
}

core::StepResult run_plain_body(const StepCall& call, const core::AnyEvent& ev, const core::Context& ctx,
                                const core::SharedRegistry& registry, const std::optional<rt::Uuid>& run_id,
                                const llm::UsageSinkHandle& usage) {
  if (!interpreter_alive()) return step_failed(call.name, "RuntimeError: the interpreter has shut down");
  // While the function runs, values that have no JSON form become references in this run's registry: the
  // context variable names the registry, and the thread's slot does too for code that reads no variable. Model
  // calls made by the function count toward this run's usage totals (the variable's handle names the run too), and
  // their spans nest under the step's.
  std::optional<core::SessionRegistryScope> scope;
  if (registry) {
    auto installed = core::SessionRegistryScope::install(registry);
    if (installed) scope.emplace(std::move(*installed));
  }
  // The event's record needs no interpreter lock: it is made before the lock is taken, so that the time the lock
  // is held (which the loop's thread waits out) goes to Python work only.
  std::optional<PyEventRecord> rec;
  try {
    rec.emplace(event_result_to_py(ev));
  } catch (const std::exception& e) {
    return step_failed(call.name, std::string("RuntimeError: ") + e.what());
  }
  core::StepResult out = call_plain_locked(call, std::move(*rec), ctx, registry, run_id, usage);
  // A stop event ends the run: its result is handed to the loop that awaits it once the run has wound down (on
  // this thread, most often). The loop that started the run is woken now, so that its wake-up overlaps that. Only
  // for a run started from Python, whose locals are its run data (the child runs of sub-workflow steps and runs of
  // workflows built for one run carry their locals in their registrations): a child's result goes to its parent's
  // step, not to a loop.
  if (!call.locals && ends_run(out)) {
    if (const auto* locals = static_cast<const TaskLocals*>(ctx.run_data().get())) announce_loop_job(*locals);
  }
  return out;
}

}  // namespace

std::size_t plain_step_threads_for(const char* setting, unsigned processors) {
  if (setting && setting[0] >= '0' && setting[0] <= '9') {
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(setting, &end, 10);
    if (errno == 0 && *end == '\0' && n > 0 && n <= rt::Semaphore::kMaxPermits) return static_cast<std::size_t>(n);
  }
  return std::min<std::size_t>(32, std::size_t{processors} + 4);
}

std::size_t plain_step_threads() {
  static const std::size_t n = plain_step_threads_for(std::getenv("DROVIK_PLAIN_STEP_THREADS"), rt::available_processors());
  return n;
}

namespace {

// The places for plain steps running at once, over every run of the process: each runs on a thread of its own
// (a worker of the run time, or a stand-in that serves the scheduler while a worker runs a step), so a step that
// finds no place free waits for one without a thread, and the threads stay as many as the places. Built on first
// use and kept for the process.
rt::Semaphore& plain_step_places() {
  static rt::Semaphore* places = new rt::Semaphore(plain_step_threads());
  return *places;
}

rt::Task<core::StepResult> run_plain(std::shared_ptr<const StepCall> call, core::BoxedEvent ev, core::Context ctx) {
  // The run's registry and id, read in place unless a writer holds the context. The awaits are named: GCC 12
  // destroys temporaries of a co_await expression twice.
  std::optional<core::Context::StepRefs> refs = ctx.try_step_refs();
  if (!refs) {
    auto reading = ctx.step_refs();
    refs.emplace(co_await std::move(reading));
  }
  // A place among the plain steps running at once, given back when the function returns (a cancelled wait for
  // one takes none). The wait for it is no part of the step's time limit, as the wait for the step's own
  // concurrency permit is none: the limit counts from the moment the function has its place.
  std::optional<rt::SemaphorePermit> place = plain_step_places().try_acquire();
  if (!place) {
    if (ctx.step_clock) ctx.step_clock->hold();
    auto waiting = plain_step_places().acquire();
    place.emplace(co_await std::move(waiting));
    if (ctx.step_clock) ctx.step_clock->begin();
  }
  // The function runs in place on the worker that routed the event, off the run's strand (so the run goes on
  // routing meanwhile), with the worker's scheduling handed to a stand-in for the call's length: a function
  // that waits on this run's context or sleeps keeps no other task waiting. The call takes what it needs (this
  // frame holds only the outcome) and lets go of it when it returns, before the awaiter goes on (which may happen
  // on this thread while the job itself is still being finished); this frame awaits the call itself, with no frame
  // of spawn_in_place's.
  auto job = std::make_shared<rt::detail::BlockingJob<core::StepResult>>();
  llm::UsageSinkHandle usage = ctx.usage_sink();
  auto body = [call = std::move(call), ev = std::move(ev), ctx = std::move(ctx), registry = std::move(refs->registry),
               run_id = refs->run_id, usage = std::move(usage), place = std::move(*place)]() mutable {
    auto held_place = std::move(place);
    auto held_call = std::move(call);
    auto held_ev = std::move(ev);
    auto held_ctx = std::move(ctx);
    auto held_registry = std::move(registry);
    return run_plain_body(*held_call, *held_ev, held_ctx, held_registry, run_id, usage);
  };
  auto running = rt::Runtime::shared().await_in_place(job, std::move(body));
  co_await std::move(running);
  if (job->error) std::rethrow_exception(job->error);
  co_return std::move(*job->value);
}

// Sets `var` to `value` in the current context unless `value` is None (interpreter lock held); false with the error
// dropped when that fails.
bool set_step_var(PyObject* var, nb::handle value) {
  if (value.is_none()) return true;
  PyObject* token = var ? PyContextVar_Set(var, value.ptr()) : nullptr;
  if (!token) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(token);
  return true;
}

// Sets the run's registry handle (which names the run's id too) in `context`, the run's captured context that every
// step task of the run runs in (as the step wrapper would inside the task); false when the context cannot be
// entered (it is running right now) or the variable cannot be set: the caller then wraps the coroutine.
// Interpreter lock held.
bool preset_run_vars(PyObject* context, nb::handle handle) {
  if (PyContext_Enter(context) != 0) {
    PyErr_Clear();
    return false;
  }
  bool ok = set_step_var(session_registry_contextvar(), handle);
  if (PyContext_Exit(context) != 0) {
    PyErr_Clear();
    ok = false;
  }
  return ok;
}

// Whether `context` still holds `value` in `var` (the very object; a null `value`: nothing to check). Interpreter
// lock held; a failed read counts as no.
bool holds(PyObject* context, PyObject* var, const PyRef& value) {
  if (!value) return true;
  if (!var) return false;
  PyObject* cur = PyObject_GetItem(context, var);
  if (!cur) {
    PyErr_Clear();
    return false;
  }
  const bool same = cur == value.get();
  Py_DECREF(cur);
  return same;
}

// Whether the run's values that an earlier step of the same run set in the run's context are still there, so that
// nothing needs setting (interpreter lock held).
bool run_vars_still_set(const TaskLocals& locals, const core::SharedRegistry& registry,
                        const std::optional<rt::Uuid>& run_id, const llm::UsageSinkHandle& usage) {
  const auto& p = locals.preset;
  if (!p || p->registry != registry.get() || p->run_id != run_id || p->usage != usage.get()) return false;
  PyObject* context = locals.context.get();
  return holds(context, session_registry_contextvar(), p->handle);
}

// Whether the run whose usage sink is `usage` has the context of `locals` to itself: the first run to start a step
// task in it takes it, for as long as that run's sink lives (see TaskLocals::context_owner). Interpreter lock held.
bool owns_context(const TaskLocals& locals, const llm::UsageSinkHandle& usage) {
  std::shared_ptr<const void> owner = locals.context_owner.lock();
  if (!owner) {
    locals.context_owner = usage;
    return true;
  }
  return owner.get() == static_cast<const void*>(usage.get());
}

// A copy of `context` in which the registry variable holds `handle` and the step-span variable `span` (either may
// be None): the context of a step task of a run that shares its locals' context with other runs. A new reference,
// or nullptr with the error set. Interpreter lock held.
PyObject* run_context_copy(PyObject* context, nb::handle handle, nb::handle span) {
  PyObject* copy = PyContext_Copy(context);
  if (!copy) return nullptr;
  if (PyContext_Enter(copy) != 0) {
    Py_DECREF(copy);
    return nullptr;
  }
  bool ok = true;
  const std::pair<PyObject*, nb::handle> values[] = {{session_registry_contextvar(), handle},
                                                     {step_span_contextvar(), span}};
  for (auto [var, value] : values) {
    PyObject* token = var ? PyContextVar_Set(var, value.ptr()) : nullptr;
    if (!token) {
      ok = false;
      break;
    }
    Py_DECREF(token);
  }
  if (PyContext_Exit(copy) != 0) ok = false;
  if (!ok) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "cannot set the run's context variables");
    Py_DECREF(copy);
    return nullptr;
  }
  return copy;
}

// The coroutine of one call wrapped in `_drovik_run_step`, which names the run's registry, id and usage sink (one
// handle) and the step's span in their context variables inside the step's own task; or the failure of making it
// (on the loop's thread, interpreter lock held). A run that shares its locals' context with others gets the context
// its task runs in in `task_context` instead, with those values set there.
Result<PyRef, std::string> start_coroutine(const StepCall& call, const core::AnyEvent& ev, const core::Context& ctx,
                                           const core::SharedRegistry& registry, const std::optional<rt::Uuid>& run_id,
                                           const llm::UsageSinkHandle& usage, PyRef& task_context) {
  // The incoming event keeps the run's registry, so that the markers in its data resolve inside the step.
  std::optional<core::SessionRegistryScope> scope;
  if (registry) {
    auto installed = core::SessionRegistryScope::install(registry);
    if (installed) scope.emplace(std::move(*installed));
  }
  PyObject* r = call_step_function(call, ev, ctx);
  scope.reset();
  if (!r) return unexpected(fetch_exception_display());
  PyRef coro = PyRef::steal(r);
  // Without a step span the values are the run's own, alike for all its steps: an earlier step of the run may have
  // set them in the run's context already.
  const TaskLocals* locals = call_locals(call, ctx);
  // A coroutine whose start fails is never awaited: it is closed, so that it is not reported as forgotten.
  auto closing_failure = [&coro]() -> Result<PyRef, std::string> {
    std::string text = fetch_exception_display();
    if (PyObject* closed = PyObject_CallMethod(coro.get(), "close", nullptr)) Py_DECREF(closed);
    PyErr_Clear();
    return unexpected(std::move(text));
  };
  // The task runs in a copy of the run's context with the values set there.
  auto in_context_copy = [&](nb::handle handle, nb::handle span) -> Result<PyRef, std::string> {
    PyObject* copy = run_context_copy(locals->context.get(), handle, span);
    if (!copy) return closing_failure();
    task_context = PyRef::steal(copy);
    return std::move(coro);
  };
  if (locals && locals->context && !owns_context(*locals, usage)) {
    nb::object handle = registry_handle_or_none(registry, run_id, usage);
    nb::object span = nb::steal(step_span_capsule(ctx.step_span));
    if (!span.is_valid()) return closing_failure();
    return in_context_copy(handle, span);
  }
  const bool run_context = locals && locals->context && !ctx.step_span;
  if (run_context && run_vars_still_set(*locals, registry, run_id, usage)) return coro;
  // Model calls made inside the step's task count toward this run's usage totals (the handle names the run), and
  // their spans nest under the step's.
  nb::object handle = registry_handle_or_none(registry, run_id, usage);
  nb::object span = nb::steal(step_span_capsule(ctx.step_span));
  if (!span.is_valid()) return unexpected(fetch_exception_display());
  if (handle.is_none() && span.is_none()) return coro;
  // Without a step span the values are the run's own, alike for all its steps, and the task runs in the run's
  // context: set there now, they need no wrapper coroutine around the step's own.
  if (span.is_none() && locals && locals->context && preset_run_vars(locals->context.get(), handle)) {
    if (run_context) {
      locals->preset.emplace(
          TaskLocals::PresetRunVars{registry.get(), run_id, usage.get(), PyRef::borrow(handle.ptr())});
    }
    return coro;
  }
  // The step's span is its own: set in the run's context, which the run's other step tasks share, it would be the
  // span of whichever step set it last, also for the model calls of a step that runs meanwhile. Such a task gets a
  // copy of that context with the values set there.
  if (!span.is_none() && locals && locals->context) return in_context_copy(handle, span);
  PyObject* helper = run_step_helper();
  if (!helper) return closing_failure();
  PyObject* wrapped = PyObject_CallFunctionObjArgs(helper, handle.ptr(), span.ptr(), coro.get(), nullptr);
  if (!wrapped) return unexpected(fetch_exception_display());
  return PyRef::steal(wrapped);
}

// The step's output from its task's outcome (on the loop's thread, interpreter lock held).
core::StepResult finish_coroutine(const StepCall& call, PyOutcome outcome) {
  if (!outcome) {
    PyObject* exc = std::move(outcome.error()).to_exception();
    if (!exc) return step_failed(call.name, fetch_exception_display());
    std::string text = exception_display(exc);
    Py_DECREF(exc);
    return step_failed(call.name, std::move(text));
  }
  return convert_output(call.name, outcome->get());
}

// One call of a coroutine step, made and finished on the loop: the engine thread only queues it and reads the
// converted output, so it never takes the interpreter lock.
struct CoroutineStepCall final : LoopCall {
  std::shared_ptr<const StepCall> call;
  core::BoxedEvent event;
  core::Context ctx;
  core::SharedRegistry registry;
  std::optional<rt::Uuid> run_id;
  llm::UsageSinkHandle usage;
  PyRef task_ctx;  // the context the task runs in, when not the locals' own
  std::optional<core::StepResult> result;

  bool waits_for_dropped_task() const override { return true; }

  CoroutineStepCall(std::shared_ptr<const StepCall> c, core::BoxedEvent ev, core::Context cx, core::SharedRegistry r,
                    std::optional<rt::Uuid> id, llm::UsageSinkHandle u)
      : call(std::move(c)),
        event(std::move(ev)),
        ctx(std::move(cx)),
        registry(std::move(r)),
        run_id(std::move(id)),
        usage(std::move(u)) {}

  PyObject* start() override {
    auto coro = start_coroutine(*call, *event, ctx, registry, run_id, usage, task_ctx);
    event.reset();  // the step's Python event is a copy: this one is done with
    if (coro) return coro->release();
    result.emplace(step_failed(call->name, std::move(coro.error())));
    return nullptr;
  }
  PyObject* task_context() override { return task_ctx.get(); }
  void done(PyOutcome outcome) override {
    if (result) {  // the failure of start(): its text is kept
      PyErr_Clear();
      return;
    }
    result.emplace(finish_coroutine(*call, std::move(outcome)));
  }
};

// The wait for a coroutine step's call, once made: the call holds the event, the context and the result, so this
// frame, which lives as long as the step runs, holds only the call.
rt::Task<core::StepResult> await_step_call(std::shared_ptr<CoroutineStepCall> step_call) {
  auto running = run_on_loop(shared_call_locals(*step_call->call, step_call->ctx), step_call);
  co_await std::move(running);
  if (!step_call->result) co_return step_failed(step_call->call->name, "RuntimeError: the step did not complete");
  co_return std::move(*step_call->result);
}

// run_async when a writer holds the context: the registry and the run id are waited for first.
rt::Task<core::StepResult> run_async_after_refs(std::shared_ptr<const StepCall> call, core::BoxedEvent ev,
                                                core::Context ctx) {
  auto reading = ctx.step_refs();
  core::Context::StepRefs refs = co_await std::move(reading);
  auto waiting = await_step_call(
      std::make_shared<CoroutineStepCall>(call, std::move(ev), ctx, std::move(refs.registry), refs.run_id,
                                          ctx.usage_sink()));
  core::StepResult out = co_await std::move(waiting);
  co_return out;
}

// Not a coroutine: the run's registry and id are most often read in place, and the call is made at once.
rt::Task<core::StepResult> run_async(std::shared_ptr<const StepCall> call, core::BoxedEvent ev, core::Context ctx) {
  std::optional<core::Context::StepRefs> refs = ctx.try_step_refs();
  if (!refs) return run_async_after_refs(std::move(call), std::move(ev), std::move(ctx));
  llm::UsageSinkHandle usage = ctx.usage_sink();
  return await_step_call(std::make_shared<CoroutineStepCall>(std::move(call), std::move(ev), std::move(ctx),
                                                             std::move(refs->registry), refs->run_id,
                                                             std::move(usage)));
}

// The end of a coroutine step's call started with no coroutine around it: its result (or the cancellation that
// ended it) goes to the step's completion, on the step's executor, which the completion names.
struct StepCallDone {
  std::unique_ptr<core::StepCompletion> done;
  std::shared_ptr<CoroutineStepCall> step_call;
  asio::cancellation_slot slot;

  using executor_type = asio::any_io_executor;
  executor_type get_executor() const noexcept { return done->executor(); }

  void operator()(std::error_code ec) {
    if (slot.is_connected()) slot.clear();  // the call is over: nothing is left to cancel
    if (ec) {
      done->complete(std::make_exception_ptr(asio::system_error(ec)), core::StepResult(core::StepOutput::none()));
      return;
    }
    if (!step_call->result) {
      done->complete(nullptr, step_failed(step_call->call->name, "RuntimeError: the step did not complete"));
      return;
    }
    done->complete(nullptr, std::move(*step_call->result));
  }
};

// run_async_after_refs's end, when that task stands for a started call.
struct StepTaskDone {
  std::unique_ptr<core::StepCompletion> done;
  void operator()(std::exception_ptr e, core::StepResult result) { done->complete(std::move(e), std::move(result)); }
};

// run_async in its starting form: the call is made at once and awaited by nothing (see core::StepStartFn).
void start_async(const std::shared_ptr<const StepCall>& call, core::BoxedEvent ev, core::Context ctx,
                 const asio::any_io_executor& ex, asio::cancellation_slot slot,
                 std::unique_ptr<core::StepCompletion> done) {
  std::optional<core::Context::StepRefs> refs;
  std::shared_ptr<CoroutineStepCall> step_call;
  SharedLocals locals;
  try {
    refs = ctx.try_step_refs();
    if (!refs) {
      asio::co_spawn(ex, run_async_after_refs(call, std::move(ev), std::move(ctx)),
                     asio::bind_cancellation_slot(slot, StepTaskDone{std::move(done)}));
      return;
    }
    llm::UsageSinkHandle usage = ctx.usage_sink();
    step_call = std::make_shared<CoroutineStepCall>(call, std::move(ev), std::move(ctx), std::move(refs->registry),
                                                    refs->run_id, std::move(usage));
    locals = shared_call_locals(*call, step_call->ctx);
  } catch (...) {
    if (done) done->complete(std::current_exception(), core::StepResult(core::StepOutput::none()));
    return;
  }
  start_loop_call(std::move(locals), step_call,
                  rt::detail::ErasedHandler<std::error_code>(StepCallDone{std::move(done), step_call, slot}),
                  slot);
}

// ---- inference of the accepted types --------------------------------------------------------------------

std::vector<std::string> default_accepts() { return {std::string(core::START_EVENT_TYPE)}; }

std::vector<std::string> infer_accepts_or_throw(nb::handle func) {
  nb::object hints = nb::module_::import_("typing").attr("get_type_hints")(func);
  if (!PyDict_Check(hints.ptr())) return default_accepts();
  PyObject* hint = PyDict_GetItemString(hints.ptr(), "ev");
  if (!hint) hint = PyDict_GetItemString(hints.ptr(), "event");
  if (!hint || !PyType_Check(hint)) return default_accepts();
  nb::handle event_cls(reinterpret_cast<PyObject*>(type_object_or_abort<PyEvent>()));
  int sub = PyObject_IsSubclass(hint, event_cls.ptr());
  if (sub != 1) {
    PyErr_Clear();
    return default_accepts();
  }
  std::string name = nb::cast<std::string>(nb::handle(hint).attr("__name__"));
  if (name == "StartEvent" || name == "Event") return default_accepts();
  if (name == "StopEvent") return {std::string(core::STOP_EVENT_TYPE)};
  return {name};
}

// ---- the decorator and the wrapper class ----------------------------------------------------------------

std::vector<std::string> text_list(nb::handle value, const char* what) {
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr()))
    throw nb::type_error((std::string("'") + what + "' must be a list of str").c_str());
  std::vector<std::string> out;
  nb::sequence seq = nb::borrow<nb::sequence>(value);
  for (nb::handle item : seq) {
    if (!PyUnicode_Check(item.ptr()))
      throw nb::type_error((std::string("'") + what + "' must be a list of str").c_str());
    out.push_back(nb::cast<std::string>(item));
  }
  return out;
}

std::size_t concurrency_value(nb::handle value) {
  if (!PyLong_Check(value.ptr())) throw nb::type_error("'max_concurrency' must be an int");
  std::size_t n = PyLong_AsSize_t(value.ptr());
  if (n == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw nb::python_error();
  return n;
}

struct StepOptions {
  std::optional<std::vector<std::string>> accepts;
  std::vector<std::string> emits;
  std::size_t max_concurrency = 0;
};

nb::object make_wrapper(nb::handle func, const StepOptions& opts) {
  std::string name = nb::cast<std::string>(func.attr("__name__"));
  nb::object is_coro = nb::module_::import_("inspect").attr("iscoroutinefunction")(func);
  int truth = PyObject_IsTrue(is_coro.ptr());
  if (truth < 0) throw nb::python_error();
  PyStepWrapper w;
  w.name = std::move(name);
  w.accepts = opts.accepts ? *opts.accepts : infer_step_accepts(func);
  w.emits = opts.emits;
  w.func = PyRef::borrow(func.ptr());
  w.max_concurrency = opts.max_concurrency;
  w.is_async = truth == 1;
  return make_instance<PyStepWrapper>(std::move(w));
}

nb::object py_step(nb::handle func, nb::handle accepts, nb::handle emits, nb::handle max_concurrency) {
  StepOptions opts;
  if (!accepts.is_none()) opts.accepts = text_list(accepts, "accepts");
  if (!emits.is_none()) opts.emits = text_list(emits, "emits");
  opts.max_concurrency = concurrency_value(max_concurrency);
  if (!func.is_none()) return make_wrapper(func, opts);
  // The function is the first positional argument; whatever else a decorating call passes is ignored.
  return nb::cpp_function(
      [opts](nb::args args, nb::kwargs) {
        if (args.size() == 0) throw nb::index_error("tuple index out of range");
        return make_wrapper(args[0], opts);
      },
      nb::name("decorator"));
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += core::Json(items[i]).dump();
  }
  return out + "]";
}

// Changes made to wrapper settings (interpreter lock held): see step_wrapper_changes().
std::uint64_t g_wrapper_changes = 0;

void define_step_wrapper(nb_class_t<PyStepWrapper>& cls) {
  cls.def_prop_ro("name", [](const PyStepWrapper& w) { return w.name; });
  cls.def_prop_rw(
      "accepts", [](const PyStepWrapper& w) { return nb::cast(w.accepts); },
      [](PyStepWrapper& w, nb::handle v) {
        w.accepts = text_list(v, "accepts");
        ++g_wrapper_changes;
      },
      nb::arg("value").none());
  cls.def_prop_rw(
      "emits", [](const PyStepWrapper& w) { return nb::cast(w.emits); },
      [](PyStepWrapper& w, nb::handle v) {
        w.emits = text_list(v, "emits");
        ++g_wrapper_changes;
      },
      nb::arg("value").none());
  cls.def_prop_rw(
      "max_concurrency", [](const PyStepWrapper& w) { return w.max_concurrency; },
      [](PyStepWrapper& w, nb::handle v) {
        w.max_concurrency = concurrency_value(v);
        ++g_wrapper_changes;
      },
      nb::arg("value").none());
  cls.def(
      "__call__",
      [](const PyStepWrapper& w, nb::handle ctx, nb::handle event) {
        return nb::handle(w.func.get())(ctx, event);
      },
      nb::arg("ctx").none(), nb::arg("event").none(),
      DROVIK_DOC("__call__($self, ctx, event)", "Call the wrapped function."));
  cls.def("__repr__", [](const PyStepWrapper& w) {
    return "_StepWrapper(name='" + w.name + "', accepts=" + quoted_list(w.accepts) +
           ", emits=" + quoted_list(w.emits) + ")";
  });
}

constexpr StubTypeFn kTextList = &stub_list<stub_str>;
constexpr MemberStub kWrapperGetters[] = {
    {"name", stub_str}, {"accepts", kTextList}, {"emits", kTextList}, {"max_concurrency", stub_int}};
constexpr MemberStub kWrapperSetters[] = {{"accepts", kTextList}, {"emits", kTextList}, {"max_concurrency", stub_int}};
constexpr ParameterStub kStepCallParams[] = {{"ctx", ParamKind::PositionalOrKeyword, &stub_class_type<PyContext>},
                                         {"event", ParamKind::PositionalOrKeyword, &stub_class_type<PyEvent>}};
constexpr MethodStub kWrapperMethods[] = {{"__call__", kStepCallParams, stub_any, "Call the wrapped function."}};
DROVIK_STUB_METHOD_BLOCK(PyStepWrapper, .getters = kWrapperGetters, .setters = kWrapperSetters,
                         .methods = kWrapperMethods);

constexpr ClassDef<PyStepWrapper> kStepWrapperDef{
    .doc = "A workflow step: a function with the event types it accepts and emits.",
    .subclassable = false,
    .define = &define_step_wrapper};

int add_step_function(PyObject* module, const char* name) {
  return llmtypes::add_module_function(
      module, name, &py_step, nb::arg("func").none() = nb::none(), nb::kw_only(),
      nb::arg("accepts").none() = nb::none(), nb::arg("emits").none() = nb::none(), nb::arg("max_concurrency") = 0,
      DROVIK_DOC("step(func=None, *, accepts=None, emits=None, max_concurrency=0)",
                 "Make a workflow step of a function taking (ctx, ev).\n\n"
                 "Used bare (@step) or with options (@step(accepts=[...])). Without `accepts` the accepted "
                 "type comes from the annotation of the `ev` (or `event`) parameter, else the start event.\n\n"
                 "An `async def` function is awaited on the loop that started the run; a plain function runs on "
                 "a thread of the run time. Plain steps of all runs together run at most min(32, processors + 4) "
                 "at once (processors: those the process may run on), as many as asyncio's default executor has "
                 "threads; a positive integer in the environment variable DROVIK_PLAIN_STEP_THREADS, read when "
                 "the first plain step runs, sets another bound. A plain step that finds the bound reached waits "
                 "for one to end; one that waits for another plain step to run keeps its place meanwhile."));
}

}  // namespace

DROVIK_PY_CLASS(PyStepWrapper, kStepWrapperDef);
DROVIK_MODULE_ITEM("step", add_step_function);

// Private helpers for tests: the bound a setting gives for a number of processors, and the bound in effect.
namespace {
std::size_t helper_plain_step_threads_for(const std::string& setting, unsigned processors) {
  return plain_step_threads_for(setting.c_str(), processors);
}
std::size_t helper_plain_step_threads() { return plain_step_threads(); }
}  // namespace
DROVIK_HELPER_ITEM("plain_step_threads_for", &add_helper_function<&helper_plain_step_threads_for>);
DROVIK_HELPER_ITEM("plain_step_threads", &add_helper_function<&helper_plain_step_threads>);

std::uint64_t step_wrapper_changes() noexcept { return g_wrapper_changes; }

std::vector<std::string> infer_step_accepts(nb::handle func) {
  try {
    return infer_accepts_or_throw(func);
  } catch (nb::python_error&) {
    // the error is dropped with the exception object
  } catch (const std::exception&) {
  }
  PyErr_Clear();
  return default_accepts();
}

core::StepRegistration python_step_registration(const PyStepWrapper& w, SharedLocals locals) {
  if (w.max_concurrency > core::MAX_STEP_CONCURRENCY)
    throw nb::value_error(("max_concurrency of step '" + w.name + "' exceeds the largest limit (2^61 - 1)").c_str());
  std::vector<std::string_view> accepts, emits;
  for (const auto& a : w.accepts) accepts.push_back(core::intern_event_type(a));
  for (const auto& e : w.emits) emits.push_back(core::intern_event_type(e));
  auto call = std::make_shared<StepCall>();
  call->name = w.name;
  call->func = PyRef::borrow(w.func.get());
  call->locals = std::move(locals);
  call->is_async = w.is_async;
  std::shared_ptr<const StepCall> shared = std::move(call);
  core::StepFn fn = [shared](core::BoxedEvent ev, core::Context ctx) -> rt::Task<core::StepResult> {
    if (shared->is_async) return run_async(shared, std::move(ev), std::move(ctx));
    return run_plain(shared, std::move(ev), std::move(ctx));
  };
  auto reg = core::StepRegistration::create(w.name, std::move(accepts), std::move(emits), std::move(fn),
                                            w.max_concurrency);
  if (!reg) throw_py_err(binding_error_to_py_err(workflow_error_to_binding(reg.error())));
  // A plain function may wait for a place among the plain steps running at once before it runs.
  reg->may_hold_clock = !shared->is_async;
  if (shared->is_async) {
    reg->starter = std::make_shared<const core::StepStartFn>(
        [shared](core::BoxedEvent ev, core::Context ctx, const asio::any_io_executor& ex, asio::cancellation_slot slot,
                 std::unique_ptr<core::StepCompletion> done) {
          start_async(shared, std::move(ev), std::move(ctx), ex, slot, std::move(done));
        });
  }
  return std::move(*reg);
}

std::vector<nb::object> extract_step_wrappers(nb::handle obj) {
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr()))
    throw nb::type_error("'steps' must be a sequence of _StepWrapper");
  std::vector<nb::object> out;
  nb::sequence seq = nb::borrow<nb::sequence>(obj);
  for (nb::handle item : seq) {
    if (!is_instance<PyStepWrapper>(item)) throw nb::type_error("'steps' must be a sequence of _StepWrapper");
    out.push_back(nb::borrow(item));
  }
  return out;
}

}  // namespace drovik::py
