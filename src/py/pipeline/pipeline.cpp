// The Python face of pipelines: Stage, ParallelStage, StageKind, PipelineBuilder, Pipeline, the handler and its
// event stream, and the run records (PipelineEvent, PipelineState, StageResult, PipelineResult, PipelineSnapshot,
// ActiveWorkflowSnapshot).
//
// The Python classes hold Python objects (stages, workflows, callables); every start or resume builds fresh
// engine records from them. Conditions, input mappers and persistence callbacks are called on the engine's
// worker thread with the interpreter lock held for the call.
#include <Python.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/event_registry.hpp"
#include "core/snapshot_codec.hpp"
#include "llm/redact.hpp"
#include "pipeline/pipeline.hpp"
#include "py/bridge.hpp"
#include "py/borrow.hpp"
#include "py/class_registry.hpp"
#include "py/convert.hpp"
#include "py/enum.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/retry_settings.hpp"
#include "py/llm/types.hpp"
#include "py/workflow/events.hpp"
#include "py/workflow/handler.hpp"
#include "py/workflow/snapshot.hpp"
#include "py/workflow/subworkflow.hpp"
#include "py/workflow/workflow.hpp"
#include "runtime/semaphore.hpp"

namespace drovik::py {

namespace nb = nanobind;
namespace pl = drovik::pipeline;

// The position of a name in `members` is its value, so the order has to stay in step with the 0
// and 1 given in the doc text.
struct StageKindEnum {
  static constexpr char name[] = "StageKind";
  static constexpr const char* doc = "The kind of a pipeline stage entry: Sequential (0) or Parallel (1).";
  static constexpr std::array<const char*, 2> members{"Sequential", "Parallel"};
};

// A stage as Python wrote it. stage_init checks the name and the workflow but takes the mapper and
// the condition as they come, so an object that cannot be called shows up only in a run, where
// call_with_state prints the TypeError and uses its fallback.
struct PyStage {
  std::string name;
  nb::object workflow;
  nb::object input_mapper;  // None: not set
  // None here means the stage has no condition; stage_to_engine then leaves the engine's condition
  // unset instead of wrapping None.
  nb::object condition;
};

// Each branch is a Python Stage object, checked one by one in parallel_stage_init; engine_pipeline
// relies on that when it casts the branches without looking at their type again.
struct PyParallelStage {
  std::string name;
  std::vector<nb::object> branches;
  core::JoinStrategy join_strategy = core::JoinStrategy::WaitAll;
};

// `parallel` is the tag for what `stage` holds: false for a PyStage, true for a PyParallelStage.
// The builder's stage() and parallel() set it after checking the type, and engine_pipeline chooses
// its cast by it, so a wrong tag would make that cast fail.
struct StageEntry {
  bool parallel = false;
  nb::object stage;
};

// The settings shared by the builder and the built pipeline: build() moves or copies them from one
// to the other, and engine_pipeline reads them for every start or resume. Since it holds Python
// references, it has to be changed and destroyed with the interpreter lock held.
struct PipelineFields {
  std::string name;
  std::vector<StageEntry> stages;
  // Handed to the engine builder as it is, also when empty, which is why it needs no flag like the
  // one total_timeout has.
  std::optional<core::Duration> timeout_per_stage;
  std::optional<core::Duration> total_timeout;
  // Tells "never touched" from "no limit wanted", which an empty total_timeout alone cannot. With
  // the flag false, the engine builder keeps its own value; with the flag true and total_timeout
  // empty, that value is replaced by no limit.
  bool total_timeout_set = false;
  nb::object on_persist;  // invalid: none
  nb::object on_persist_json;
  std::optional<core::RetryConfig> retry_config;
  // engine_pipeline passes a retry setting on only when this flag is set and retry_config has a
  // value, so a cleared setting and one that was never given reach the engine in the same way: as
  // nothing.
  bool retry_set = false;
};

// Methods that change the fields borrow them exclusively, the others shared, for as long as they use them
// (user code such as __float__ or a workflow's build may run meanwhile and come back to the object).
struct PyPipelineBuilder {
  explicit PyPipelineBuilder(PipelineFields fields) : f(std::move(fields)) {}
  Borrowed<PipelineFields> f;
};
struct PyPipeline {
  explicit PyPipeline(PipelineFields fields) : f(std::move(fields)) {}
  Borrowed<PipelineFields> f;
};

// The run's handle with the lock that guards it. The optional is empty once result() or pause()
// has taken the handle, and every later user reads that emptiness as "consumed". Code here locks
// `mu` with the interpreter lock released, so a thread waiting for it does not hold up Python.
struct HandleSlot {
  std::mutex mu;
  std::optional<pl::PipelineRunHandle> handle;
};
// The reading end of one run's events. All stream objects made from a handler share this one slot,
// so two iterators over the same run divide the events between them; neither sees them all.
struct EventSlot {
  // A single permit: one __anext__ at a time may read `stream` or touch `given_back`. Calls that
  // overlap wait here for their turn.
  rt::Semaphore turn{1};
  pl::PipelineEventStream stream;
  core::SharedRegistry registry;
  // What an __anext__ took when its awaitable was cancelled before Python saw it: the next __anext__ hands it out
  // in its place.
  std::optional<std::optional<pl::PipelineEvent>> given_back;
};
// The handle and the events sit in separate slots, so taking the handle out for result() leaves
// the event stream readable while the result is awaited.
struct PyPipelineHandler {
  std::shared_ptr<HandleSlot> slot;
  std::shared_ptr<EventSlot> events;
};
// Holds the events strongly but the run weakly: an iterator that Python keeps around does not keep
// the run's handle alive after the handler has gone. In that case abort_pipeline_run finds nothing
// to abort.
struct PyPipelineEventStream {
  std::shared_ptr<EventSlot> events;
  std::weak_ptr<HandleSlot> run;  // the run whose events these are (aborted as in pipeline_stream_anext)
  std::shared_ptr<CallIteration> iteration;  // aborts `run` when the step reading it ends between two waits
};
// Filled once by event_object, which converts the workflow event while the run's registry is
// current. The attributes are then read from this record without going back to the stream.
struct PyPipelineEvent {
  std::string stage_name;
  std::optional<std::string> branch_name;
  std::string workflow_run_id;
  PyEventRecord event;
};
// The registry travels with the copied state because the getters convert values on access, and an
// access can come when the callback's own registry scope is no longer in place.
struct PyPipelineState {
  pl::PipelineState state;  // a copy of the run's state at the call
  core::SharedRegistry registry;
};
// Holds its own copy of the engine's record, so it stays valid when the PipelineResult or
// PipelineSnapshot it was read from is released.
struct PyStageResult {
  pl::StageResult r;
  core::SharedRegistry registry;  // the run's, for a result of a finished run; none for a snapshot's
};
// Keeps the run's registry alongside the result: the handle that supplied it is dropped as soon as
// the outcome is known, while `final_output` and `shared_state` are converted later, on each read.
struct PyPipelineResult {
  pl::PipelineResult r;
  core::SharedRegistry registry;
};
// Has no registry of its own. Its getters convert with a null one, whether the snapshot came from
// pause(), from a persist callback or from JSON text.
struct PyPipelineSnapshot {
  pl::PipelineSnapshot s;
};
struct PyActiveWorkflowSnapshot {
  pl::ActiveWorkflowSnapshot a;
};

// Gives a type its Python name. The specialisations stand before the unnamed namespace for two
// reasons of the language: they belong in the namespace of the primary template, and they have to
// be declared before any use, such as make_instance, that would otherwise instantiate the default.
#define DROVIK_PIPE_CLASS(T, NAME)                 \
  template <>                                      \
  struct ClassInfo<T> : ClassInfoDefaults {        \
    static constexpr const char* name = NAME;      \
  };
DROVIK_PIPE_CLASS(PyStage, "Stage")
DROVIK_PIPE_CLASS(PyParallelStage, "ParallelStage")
DROVIK_PIPE_CLASS(PyPipelineBuilder, "PipelineBuilder")
DROVIK_PIPE_CLASS(PyPipeline, "Pipeline")
DROVIK_PIPE_CLASS(PyPipelineHandler, "PipelineHandler")
DROVIK_PIPE_CLASS(PyPipelineEventStream, "_PipelineEventStream")
DROVIK_PIPE_CLASS(PyPipelineEvent, "PipelineEvent")
DROVIK_PIPE_CLASS(PyPipelineState, "PipelineState")
DROVIK_PIPE_CLASS(PyStageResult, "StageResult")
DROVIK_PIPE_CLASS(PyPipelineResult, "PipelineResult")
DROVIK_PIPE_CLASS(PyPipelineSnapshot, "PipelineSnapshot")
DROVIK_PIPE_CLASS(PyActiveWorkflowSnapshot, "ActiveWorkflowSnapshot")
#undef DROVIK_PIPE_CLASS

namespace {

constexpr const char* kPipelineConsumed = "Handler already consumed";

// Passing 5 as a stage name gives "argument 'name': 'int' object is not an instance of 'str'".
// PyErr_Format only sets the pending error; the throw carries it out through the C++ frames, so
// callers need no return path.
[[noreturn]] void type_error(const char* arg, const char* expected, nb::handle got) {
  PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object is not an instance of '%s'", arg,
               _PyType_Name(Py_TYPE(got.ptr())), expected);
  throw nb::python_error();
}

// Accepts str and its subclasses and nothing else; bytes and None raise TypeError with the
// argument's name. Many arguments are declared with .none() just so that None gets as far as this
// check.
std::string pipeline_str_arg(nb::handle h, const char* arg) {
  if (!PyUnicode_Check(h.ptr())) type_error(arg, "str", h);
  Py_ssize_t n = 0;
  // This fails with a pending UnicodeEncodeError for a str holding a lone surrogate, which has no
  // UTF-8 form. The length is taken along so that an embedded zero character does not cut the text
  // short.
  const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
  if (!s) throw nb::python_error();
  return std::string(s, static_cast<std::size_t>(n));
}

// The error goes through the interpreter's pending-error slot: restore() puts it there and the
// nb::python_error constructor picks it up, so the two steps must stay in this order with no
// Python call between them.
[[noreturn]] void pipeline_raise(PyErrValue e) {
  std::move(e).restore();
  throw nb::python_error();
}

PyErrValue pipeline_error(const pl::PipelineError& e) { return area_error(ExcClass::PipelineError, e.display()); }

// Takes whatever PyFloat_AsDouble takes, so an int or an object with __float__ works, and user
// code may run here. The range is not looked at; that is left to the conversion the caller
// applies.
double seconds_of(nb::handle h) {
  double s = PyFloat_AsDouble(h.ptr());
  // -1.0 is both the failure signal and a possible value, so only a pending exception settles
  // which it is: seconds_of(-1) returns -1.0, while seconds_of("x") throws.
  if (s == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return s;
}

nb::object none_if_invalid(const nb::object& o) { return o.is_valid() ? o : nb::none(); }

std::string pipeline_quoted(const std::string& s) { return core::debug_quote(s); }

nb::object to_object(PyOutcome&& o) {
  if (!o) pipeline_raise(std::move(o).error());
  return nb::steal(o->release());
}

// Lets code that throws be used in the callbacks that report through PyOutcome. The object `f`
// returns hands over its reference as it is. Only nb::python_error is turned into an error value;
// any other C++ exception passes through.
template <class F>
PyOutcome pipeline_guarded(F&& f) {
  try {
    return PyRef::steal(f().release().ptr());
  } catch (nb::python_error& e) {
    // PyErrValue::fetch reads the interpreter's pending error, so the caught exception has to be
    // put back there first.
    e.restore();
    return unexpected(PyErrValue::fetch());
  }
}

// A run's values are read from the run's own registry, also where the calling code runs in a step of another run
// (a pipeline started inside a step, or its stage callables, which run in that step's context).
nb::object json_out(const core::Json& v, const core::SharedRegistry& reg) {
  SessionRegistryOverride own(reg);
  return json_to_py_under(v, reg);
}

nb::object opt_str(const std::optional<std::string>& s) { return s ? nb::object(nb::str(s->data(), s->size())) : nb::none(); }

// For __repr__ texts only: a value is shown as Some(...) around the quoted text. opt_str is the
// counterpart for attributes and gives the bare string or None.
std::string opt_repr(const std::optional<std::string>& s) { return s ? "Some(" + pipeline_quoted(*s) + ")" : "None"; }

// ---- calling Python from the engine ---------------------------------------------------------------------

// The qualified type name of the pending exception, ": ", and its str(); the error is cleared.
std::string exception_summary() {
  // ValueError("bad") gives "ValueError: bad" before masking. The two parts have fallbacks of
  // their own, so a type without a readable name or a __str__ that raises still yields a text, and
  // no exception is left pending by either attempt.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // A pending exception may still be stored as a type plus its arguments; normalising makes
  // `value` a real instance, so that the str() below is the exception's own text.
  PyErr_NormalizeException(&type, &value, &tb);
  // PyErr_Fetch gives away three references. Owning them here releases them on every path,
  // including the traceback, which is held for no other purpose.
  nb::object t = nb::steal(type), v = nb::steal(value), trace = nb::steal(tb);
  std::string name = "<unknown>";
  if (t.is_valid()) {
    nb::object q = nb::steal(PyObject_GetAttrString(t.ptr(), "__qualname__"));
    if (q.is_valid() && PyUnicode_Check(q.ptr())) name = str_utf8_shown(q.ptr());
    // Needed when __qualname__ could not be read; without it the str() call below would run with
    // an exception pending.
    PyErr_Clear();
  }
  std::string text = "<exception str() failed>";
  if (v.is_valid()) {
    nb::object s = nb::steal(PyObject_Str(v.ptr()));
    if (s.is_valid()) text = str_utf8_shown(s.ptr());
    PyErr_Clear();
  }
  // A stage's failure text, masked as a step's is.
  return llm::mask_secrets(name + ": " + text);
}

// Makes the run's registry current for a Python call, so live objects in values resolve and convert against it.
struct RegistryCall {
  // Optional because there may be nothing to hold: without a registry, or when the installation
  // fails, the call goes ahead under whatever registry is already current. The scope lasts as long
  // as this object, so it must be declared before the call it is meant for.
  std::optional<core::SessionRegistryScope> scope;
  explicit RegistryCall(const core::SharedRegistry& reg) {
    if (!reg) return;
    auto installed = core::SessionRegistryScope::install(reg);
    if (installed) scope.emplace(std::move(*installed));
  }
};

// Copies the state, so the Python object does not point into the engine's record and stays
// readable if the callable stores it.
nb::object state_object(const pl::PipelineState& state, const core::SharedRegistry& reg) {
  return make_instance<PyPipelineState>(PyPipelineState{state, reg});
}

// Prints the pending exception as the interpreter prints an unhandled one (through sys.excepthook) and clears
// it. PyErr_PrintEx would make a SystemExit end the interpreter from this worker thread, which hangs it: a
// SystemExit is printed as any other exception.
void print_pending_exception() {
  // Everything except SystemExit takes the interpreter's ordinary path. The 0 keeps PyErr_PrintEx
  // from storing the exception in sys.last_value and its companions, which would keep its frames
  // alive.
  if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyErr_PrintEx(0);
    return;
  }
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // PyErr_Fetch returns the traceback apart from the exception; a hook that looks at
  // value.__traceback__ sees it only once it has been attached again.
  if (value && tb) PyException_SetTraceback(value, tb);
  PyObject* hook = PySys_GetObject("excepthook");  // borrowed
  // None stands in for a missing traceback because the argument list ends at the first null
  // pointer: a null `tb` would call the hook with two arguments instead of three.
  PyObject* r = hook && value ? PyObject_CallFunctionObjArgs(hook, type, value, tb ? tb : Py_None, nullptr) : nullptr;
  // An exception raised by the hook itself is dropped here, since nobody up the stack could take
  // it and a pending error would disturb the next Python call on this thread.
  if (!r) PyErr_Clear();
  Py_XDECREF(r);
  // The three fetched references are owned and released here; `hook` is borrowed from the sys
  // module and must not be.
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

// Calls a stage callable with a PipelineState showing `state` (interpreter lock taken for the call), in the
// context of the code that started the run. A failure to make the state is dropped, an exception of the call
// printed, and either gives `fallback`; otherwise `convert` turns the returned object into the engine value. The
// printing and the conversion run Python code too (a __bool__, a __drovik_serialize__, an excepthook): they run
// in that context as well, with the run's own registry for what the conversion stores, not the one the context
// shows (that of an enclosing run's step, for a pipeline started inside one).
template <class R, class Convert>
R call_with_state(const PyRef& callable, const core::SharedRegistry& reg, const SharedLocals& locals,
                  const pl::PipelineState& state, R fallback, Convert&& convert) {
  // Once the interpreter has shut down there is no lock to take, so the engine gets the fallback
  // without any Python call.
  if (!interpreter_alive()) return fallback;
  // The callable runs right here; on a run-time worker, the worker's other tasks move on meanwhile.
  return with_gil_blocking([&]() -> R {
    // Installed before the state object is made and kept until the answer is converted, so both
    // work against this run's registry.
    RegistryCall current(reg);
    nb::object st;
    try {
      st = state_object(state, reg);
    } catch (nb::python_error& e) {
      return fallback;  // the error is dropped with `e`
    }
    // The answer leaves the inner lambda through this variable; the PyObject* the lambda returns
    // only satisfies call_in_context_of. If the context could not be entered and the lambda never
    // ran, `answer` still holds the fallback.
    R answer = fallback;
    PyObject* done = call_in_context_of(locals, [&]() -> PyObject* {
      PyObject* out = call_parking_at_exit([&] { return PyObject_CallOneArg(callable.get(), st.ptr()); });
      if (!out) {
        print_pending_exception();
        // The exception has been printed and cleared by now, so None is returned: a null result
        // would claim that an error is still pending.
        return Py_NewRef(Py_None);
      }
      {
        SessionRegistryOverride own(reg);
        // `convert` borrows `out`, which is released only afterwards. It must take what it needs
        // from the object and must not keep the handle.
        answer = convert(nb::handle(out), fallback);
      }
      Py_DECREF(out);
      return Py_NewRef(Py_None);
    });
    Py_XDECREF(done);
    return answer;
  });
}

// A condition that raises, or whose answer cannot be read as a truth value, counts as false, so
// the stage is skipped and the run goes on. Whoever changes this fallback changes what a broken
// condition does to a pipeline.
pl::ConditionFn condition_fn(nb::object callable, core::SharedRegistry reg, SharedLocals locals) {
  // One Python reference behind a shared_ptr: the function object and its copies share it, so the
  // engine can copy them on its own threads without the interpreter lock, which a change of the
  // Python reference count would need.
  auto ref = std::make_shared<PyRef>(PyRef::steal(callable.release().ptr()));
  return std::make_shared<const std::function<bool(const pl::PipelineState&)>>(
      [ref, reg, locals](const pl::PipelineState& state) {
        return call_with_state(*ref, reg, locals, state, false, [](nb::handle out, bool fallback) {
          // The result is 1, 0 or -1. An empty list gives 0 and so false; an object whose __bool__
          // raises gives -1, and then the exception is cleared without being printed and
          // `fallback` decides.
          const int truth = PyObject_IsTrue(out.ptr());
          if (truth < 0) PyErr_Clear();
          return truth < 0 ? fallback : truth == 1;
        });
      });
}

// A mapper that raises, or returns something that has no JSON form, gives JSON null. The previous
// stage's output does not step in for it: that default belongs to stages without a mapper.
pl::InputMapperFn input_mapper_fn(nb::object callable, core::SharedRegistry reg, SharedLocals locals) {
  auto ref = std::make_shared<PyRef>(PyRef::steal(callable.release().ptr()));
  return std::make_shared<const std::function<core::Json(const pl::PipelineState&)>>(
      [ref, reg, locals](const pl::PipelineState& state) {
        return call_with_state(*ref, reg, locals, state, core::Json(nullptr), [](nb::handle out, core::Json fallback) {
          try {
            // Runs under the run's own registry, which call_with_state has put in place, so live
            // objects in the returned value are stored where the stages of this run look them up.
            return py_to_json(out);
          } catch (nb::python_error&) {
            return fallback;  // the conversion error is dropped
          }
        });
      });
}

// Calls `callable` with the argument `make()` builds, in the context of the code that started the run. A
// coroutine it returns (an `async def` callback) is handed back in `pending` to be awaited on the caller's event
// loop; any other value is released unlooked at.
template <class Make>
pl::PResult<void> call_persist(const PyRef& callable, const SharedLocals& locals, Make&& make, PyRef& pending) {
  // Reported as success: at interpreter shutdown the callback is left out and does not turn the
  // run into a failed one.
  if (!interpreter_alive()) return {};
  // The callable runs right here; on a run-time worker, the worker's other tasks move on meanwhile.
  return with_gil_blocking([&]() -> pl::PResult<void> {
    // The argument is built inside the lock because it is a Python object. If building it fails,
    // the callable is not called and the failure is reported as a failed persist, with the same
    // kind of text as an exception of the callback.
    nb::object arg;
    try {
      arg = make();
    } catch (nb::python_error& e) {
      // exception_summary reads the pending error, so the caught one is put back for it.
      e.restore();
      return unexpected(pl::PipelineError::persist_failed(exception_summary()));
    }
    // The summary of an exception runs its __str__: in the callback's context too.
    std::optional<std::string> failed;
    nb::object out = nb::steal(call_in_context_of(locals, [&]() -> PyObject* {
      PyObject* r = call_parking_at_exit([&] { return PyObject_CallOneArg(callable.get(), arg.ptr()); });
      // Taken here, inside the callback's context, because afterwards the context has been left
      // and a __str__ that reads context variables would see other values.
      if (!r) failed.emplace(exception_summary());
      return r;
    }));
    if (!out.is_valid()) {
      PyErr_Clear();
      return unexpected(pl::PipelineError::persist_failed(failed ? std::move(*failed) : exception_summary()));
    }
    // An exact test for what an `async def` call returns. A Future or another object with
    // __await__ does not pass it and is therefore not awaited.
    if (PyCoro_CheckExact(out.ptr())) pending = PyRef::steal(out.release().ptr());
    return {};
  });
}

// The second half of a persist call. A failed call or a callback that was not a coroutine ends
// here at once with `st`; otherwise the coroutine is awaited and an exception it raises becomes
// persist_failed, just as for a plain callback.
rt::Task<pl::PResult<void>> finish_persist(pl::PResult<void> st, PyRef pending, SharedLocals locals) {
  if (!st || !pending) co_return st;
  auto awaiting = await_py(locals, std::move(pending));
  PyOutcome out = co_await std::move(awaiting);
  if (out) co_return pl::PResult<void>{};
  // With the interpreter gone the error cannot be turned into text any more, so the outcome is
  // success, as in call_persist.
  if (!interpreter_alive()) co_return pl::PResult<void>{};
  // After the co_await this body may be on a run-time thread that does not hold the lock, and both
  // restoring the error and its str() need it. No co_await may be added below this line: the lock
  // belongs to the thread and the body could resume on another one.
  GilAcquire gil;
  std::move(out).error().restore();
  co_return unexpected(pl::PipelineError::persist_failed(exception_summary()));
}

// The stored lambda is a coroutine, and a coroutine reads its captures from the lambda object, not
// from its own frame. The function must therefore stay alive until the task it returned has
// finished. The snapshot is a by-value parameter and does live in the frame.
pl::PersistFn persist_snapshot_callback(nb::object callable, SharedLocals locals) {
  auto ref = std::make_shared<PyRef>(PyRef::steal(callable.release().ptr()));
  return std::make_shared<const std::function<rt::Task<pl::PResult<void>>(pl::PipelineSnapshot)>>(
      [ref, locals](pl::PipelineSnapshot s) -> rt::Task<pl::PResult<void>> {
        PyRef pending;
        // `make` runs at most once and before call_persist returns, so it may capture the snapshot
        // by reference and move it into the Python object.
        auto st = call_persist(
            *ref, locals, [&] { return make_instance<PyPipelineSnapshot>(PyPipelineSnapshot{std::move(s)}); }, pending);
        co_return co_await finish_persist(std::move(st), std::move(pending), locals);
      });
}

// The twin of persist_snapshot_callback for text: the same two steps and the same lifetime rule
// for the lambda, but the callback receives a str. A pipeline may have both callbacks set.
pl::PersistJsonFn persist_json_callback(nb::object callable, SharedLocals locals) {
  auto ref = std::make_shared<PyRef>(PyRef::steal(callable.release().ptr()));
  return std::make_shared<const std::function<rt::Task<pl::PResult<void>>(std::string)>>(
      [ref, locals](std::string text) -> rt::Task<pl::PResult<void>> {
        PyRef pending;
        // Built from pointer and length, so the text does not depend on a terminating zero.
        auto st = call_persist(*ref, locals, [&] { return nb::object(nb::str(text.data(), text.size())); }, pending);
        co_return co_await finish_persist(std::move(st), std::move(pending), locals);
      });
}

// ---- Stage, ParallelStage -----------------------------------------------------------------------------

void stage_init(PyStage* self, nb::handle name, nb::handle workflow, nb::handle input_mapper, nb::handle condition) {
  // Everything is checked and collected in a local object first. `self` is raw memory until the
  // placement new at the end, so an exception on the way leaves nothing half built.
  PyStage s;
  s.name = pipeline_str_arg(name, "name");
  // This check is what allows stage_to_engine to cast the workflow to PyWorkflow at each start.
  if (!is_instance<PyWorkflow>(workflow)) type_error("workflow", "Workflow", workflow);
  s.workflow = nb::borrow(workflow);
  s.input_mapper = nb::borrow(input_mapper);
  s.condition = nb::borrow(condition);
  new (self) PyStage(std::move(s));
}

void define_stage(nb_class_t<PyStage>& cls) {
  // None is let through for `name` and `workflow`, so that stage_init refuses it in the same words
  // as any other wrong type.
  cls.def("__init__", &stage_init, nb::arg("name").none(), nb::arg("workflow").none(),
          nb::arg("input_mapper").none() = nb::none(), nb::arg("condition").none() = nb::none());
  cls.def_prop_ro("name", [](const PyStage& s) { return s.name; }, "The stage name.");
  // Tells only whether the two callables are set; printing them would run their own __repr__.
  auto repr = [](const PyStage& s) {
    return "Stage(name=" + pipeline_quoted(s.name) + ", has_input_mapper=" + (s.input_mapper.is_none() ? "false" : "true") +
           ", has_condition=" + (s.condition.is_none() ? "false" : "true") + ")";
  };
  cls.def("__repr__", repr);
  cls.def("__str__", repr);
}

constexpr ClassDef<PyStage> kStageDef{
    .doc = DROVIK_DOC("Stage(name, workflow, input_mapper=None, condition=None)",
                      "One sequential pipeline stage running `workflow`.\n\n"
                      "`condition(state)` returning a false value skips the stage; `input_mapper(state)` gives the\n"
                      "workflow's input (otherwise the last stage output, or the pipeline input)."),
    .define = &define_stage};

// Built in a local object and placed into `self` last, as in stage_init. An empty sequence is
// accepted at this point.
void parallel_stage_init(PyParallelStage* self, nb::handle name, nb::handle branches, nb::handle join) {
  PyParallelStage p;
  p.name = pipeline_str_arg(name, "name");
  // A str is a sequence too and would otherwise be taken apart into characters, so it is refused
  // first. Sets and generators fail the second test, because they have no indexed access.
  if (PyUnicode_Check(branches.ptr()) || !PySequence_Check(branches.ptr())) type_error("branches", "Sequence", branches);
  // A list or tuple comes back as itself, any other sequence as a new list. The items below are
  // borrowed from `seq`, so it must live through the loop, and every branch that is kept gets a
  // reference of its own.
  nb::object seq = nb::steal(PySequence_Fast(branches.ptr(), "branches must be a sequence"));
  if (!seq.is_valid()) throw nb::python_error();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle item(PySequence_Fast_GET_ITEM(seq.ptr(), i));
    if (!is_instance<PyStage>(item)) type_error("branches", "Stage", item);
    p.branches.push_back(nb::borrow(item));
  }
  // None leaves the WaitAll default of the struct in place.
  if (!join.is_none()) {
    auto idx = enum_index<JoinStrategyEnum>(join);
    if (!idx) type_error("join_strategy", "JoinStrategy", join);
    // Casts the position in the Python enum straight to the engine's enum, and the join_strategy
    // getter casts back the same way. Both depend on the two enums listing their members in the
    // same order.
    p.join_strategy = static_cast<core::JoinStrategy>(*idx);
  }
  new (self) PyParallelStage(std::move(p));
}

void define_parallel_stage(nb_class_t<PyParallelStage>& cls) {
  cls.def("__init__", &parallel_stage_init, nb::arg("name").none(), nb::arg("branches").none(),
          nb::arg("join_strategy").none() = nb::none());
  cls.def_prop_ro("name", [](const PyParallelStage& s) { return s.name; }, "The group's name.");
  cls.def_prop_ro(
      "join_strategy",
      [](const PyParallelStage& s) { return enum_member<JoinStrategyEnum>(static_cast<std::uint8_t>(s.join_strategy)); },
      "How the branches are joined.");
  auto repr = [](const PyParallelStage& s) {
    return "ParallelStage(name=" + pipeline_quoted(s.name) + ", branches=" + std::to_string(s.branches.size()) +
           ", join_strategy=" + std::string(core::join_strategy_name(s.join_strategy)) + ")";
  };
  cls.def("__repr__", repr);
  cls.def("__str__", repr);
}

constexpr ClassDef<PyParallelStage> kParallelStageDef{
    .doc = DROVIK_DOC("ParallelStage(name, branches, join_strategy=None)",
                      "Several stages run side by side; JoinStrategy.WaitAll (default) collects every branch's\n"
                      "output by branch name, JoinStrategy.FirstCompletes takes the first branch to finish."),
    .define = &define_parallel_stage};

// ---- PipelineBuilder, Pipeline ------------------------------------------------------------------------

template <class F>
auto chain(F f) {
  // `self` is taken as a handle so that the very same Python object can be returned, which makes
  // b.stage(x).parallel(y) work on one builder. The exclusive borrow covers all of `f`, including
  // user code it runs, such as a __float__. If `f` throws, the builder is not returned and the
  // borrow ends with the scope.
  return [f](nb::handle self, nb::handle arg) -> nb::object {
    auto fields = nb::cast<PyPipelineBuilder&>(self).f.borrow_mut();
    f(*fields, arg);
    return nb::borrow(self);
  };
}
template <class F>
auto chain0(F f) {
  // The same as chain for setters without an argument.
  return [f](nb::handle self) -> nb::object {
    auto fields = nb::cast<PyPipelineBuilder&>(self).f.borrow_mut();
    f(*fields);
    return nb::borrow(self);
  };
}

void define_builder(nb_class_t<PyPipelineBuilder>& cls) {
  cls.def("__init__", [](PyPipelineBuilder* self, nb::handle name) {
    PipelineFields f;
    f.name = pipeline_str_arg(name, "name");
    new (self) PyPipelineBuilder(std::move(f));
  }, nb::arg("name").none());
  // The type is checked before the entry is added, so a refused object leaves the list as it was.
  // The order of the calls to stage() and parallel() is the order of the stages.
  cls.def("stage", chain([](PipelineFields& f, nb::handle s) {
            if (!is_instance<PyStage>(s)) type_error("stage", "Stage", s);
            f.stages.push_back({false, nb::borrow(s)});
          }),
          nb::arg("stage").none(), DROVIK_DOC("stage($self, stage)", "Append a sequential stage."));
  cls.def("parallel", chain([](PipelineFields& f, nb::handle s) {
            if (!is_instance<PyParallelStage>(s)) type_error("parallel", "ParallelStage", s);
            f.stages.push_back({true, nb::borrow(s)});
          }),
          nb::arg("parallel").none(), DROVIK_DOC("parallel($self, parallel)", "Append a parallel stage."));
  // A second call replaces the callback of the first. Whether the object can be called is not
  // checked here.
  cls.def("on_persist", chain([](PipelineFields& f, nb::handle cb) { f.on_persist = nb::borrow(cb); }),
          nb::arg("callback").none(),
          DROVIK_DOC("on_persist($self, callback)",
                     "Call `callback(snapshot)` with a PipelineSnapshot after every stage."));
  cls.def("on_persist_json", chain([](PipelineFields& f, nb::handle cb) { f.on_persist_json = nb::borrow(cb); }),
          nb::arg("callback").none(),
          DROVIK_DOC("on_persist_json($self, callback)",
                     "Call `callback(text)` with the snapshot's JSON text after every stage."));
  // The conversion is finished before the assignment, so a value that raises leaves the earlier
  // limit in place.
  cls.def("timeout_per_stage",
          chain([](PipelineFields& f, nb::handle s) { f.timeout_per_stage = seconds_to_duration(seconds_of(s)); }),
          nb::arg("seconds").none(), DROVIK_DOC("timeout_per_stage($self, seconds)", "Limit every stage workflow."));
  // The flag is set last: if the conversion raises, neither the limit nor the flag changes.
  cls.def("total_timeout",
          chain([](PipelineFields& f, nb::handle s) {
            f.total_timeout = seconds_to_duration(seconds_of(s));
            f.total_timeout_set = true;
          }),
          nb::arg("seconds").none(), DROVIK_DOC("total_timeout($self, seconds)", "Limit the whole run."));
  // An empty limit with the flag set is an explicit "none" and overrides the engine builder's own
  // value.
  cls.def("no_total_timeout", chain0([](PipelineFields& f) {
            f.total_timeout.reset();
            f.total_timeout_set = true;
          }),
          DROVIK_DOC("no_total_timeout($self)", "Run without a total limit."));
  // read_retry_config copies the settings out of the Python object at this call, and a failure in
  // it leaves the earlier setting untouched.
  cls.def("retry_config", chain([](PipelineFields& f, nb::handle c) {
            if (!is_instance<PyRetryConfig>(c)) type_error("config", "RetryConfig", c);
            f.retry_config = read_retry_config(c, "config");
            f.retry_set = true;
          }),
          nb::arg("config").none(), DROVIK_DOC("retry_config($self, config)", "Set the pipeline-level retry setting."));
  // This stores an actual setting with max_retries 0, which engine_pipeline hands to the engine.
  // clear_retry_config is different: it leaves no setting to hand over.
  cls.def("no_retry", chain0([](PipelineFields& f) {
            core::RetryConfig r;
            r.max_retries = 0;
            r.initial_delay_ms = 1000;
            r.max_delay_ms = 30000;
            r.honor_retry_after = true;
            r.jitter = true;
            f.retry_config = r;
            f.retry_set = true;
          }),
          DROVIK_DOC("no_retry($self)", "A retry setting with no retries."));
  // With no value stored, engine_pipeline skips the assignment even though the flag is set.
  cls.def("clear_retry_config", chain0([](PipelineFields& f) {
            f.retry_config.reset();
            f.retry_set = true;
          }),
          DROVIK_DOC("clear_retry_config($self)", "No pipeline-level retry setting."));
  cls.def(
      "build",
      [](PyPipelineBuilder& self) {
        // Exclusive, because the stages and callbacks are moved out. The test for stages comes
        // before any move, so a build() that fails on it leaves the builder's callbacks and
        // settings intact.
        auto b = self.f.borrow_mut();
        if (b->stages.empty())
          pipeline_raise(pipeline_error(pl::PipelineError::validation_failed("pipeline must have at least one stage")));
        PipelineFields f;
        f.name = b->name;
        f.stages = std::move(b->stages);
        // A moved-from vector is valid but its content is unspecified; clearing makes it certainly
        // empty. A second build() without new stages therefore raises "pipeline must have at least
        // one stage".
        b->stages.clear();
        f.on_persist = std::move(b->on_persist);
        f.on_persist_json = std::move(b->on_persist_json);
        // The limits and the retry setting are copied, like the name, so they stay on the builder
        // and also apply to a pipeline built after new stages have been added.
        f.timeout_per_stage = b->timeout_per_stage;
        f.total_timeout = b->total_timeout;
        f.total_timeout_set = b->total_timeout_set;
        f.retry_config = b->retry_config;
        f.retry_set = b->retry_set;
        return make_instance<PyPipeline>(std::move(f));
      },
      DROVIK_DOC("build($self)", "Build the Pipeline; the builder's stages and callbacks move into it."));
  auto repr = [](const PyPipelineBuilder& self) {
    auto b = self.f.borrow();
    return "PipelineBuilder(name=" + pipeline_quoted(b->name) + ", stages=" + std::to_string(b->stages.size()) + ")";
  };
  cls.def("__repr__", repr);
  cls.def("__str__", repr);
}

constexpr ClassDef<PyPipelineBuilder> kBuilderDef{
    .doc = DROVIK_DOC("PipelineBuilder(name)", "Assembles a pipeline; every method but build() returns the builder."),
    .define = &define_builder};

// Builds a fresh engine stage on each call. `locals` goes to the workflow and its steps,
// `callbacks` to the mapper and the condition; callback_locals explains why they differ. The
// callables are passed by value, which adds a reference, so the Python Stage keeps its own and can
// serve several runs or pipelines.
pl::Stage stage_to_engine(const PyStage& s, const SharedLocals& locals, const SharedLocals& callbacks,
                          const core::SharedRegistry& reg) {
  pl::Stage out;
  out.workflow = build_workflow(nb::cast<const PyWorkflow&>(s.workflow), locals);
  out.name = s.name;
  if (!s.input_mapper.is_none()) out.input_mapper = input_mapper_fn(s.input_mapper, reg, callbacks);
  if (!s.condition.is_none()) out.condition = condition_fn(s.condition, reg, callbacks);
  return out;
}

// The caller's locals as a run's callbacks use them: with a copy of the caller's context of their own, taken at the
// start, so that what the stages' step tasks set in the context they share for their own runs (the run in whose
// totals a model call counts) does not reach the callbacks. `locals` itself when there is no context to copy.
SharedLocals callback_locals(const SharedLocals& locals) {
  // Covers a missing `locals`, one without a context, and a context object that is not a real
  // contextvars.Context, which PyContext_Copy could not copy.
  if (!locals || !locals->context || !PyContext_CheckExact(locals->context.get())) return locals;
  PyObject* ctx = PyContext_Copy(locals->context.get());
  if (!ctx) {
    // A failed copy is not a reason to refuse the start: the error is cleared and the callbacks
    // use the shared context.
    PyErr_Clear();
    return locals;
  }
  return locals_with_context(locals, ctx);
}

// The validated engine pipeline of one start or resume (interpreter lock held); raises on failure.
pl::Pipeline engine_pipeline(PyPipeline& py, const SharedLocals& locals, const core::SharedRegistry& reg) {
  // The exclusive borrow lasts to the end of the function, through build_workflow, which can run
  // user code.
  auto fields = py.f.borrow_mut();  // the callbacks move out below
  PipelineFields& f = *fields;
  pl::PipelineBuilder b(f.name);
  // One copy per start or resume, shared by the mappers and conditions of all stages and branches
  // and by the persist callbacks.
  const SharedLocals callbacks = callback_locals(locals);
  for (const StageEntry& e : f.stages) {
    // The tag set by the builder decides the cast. Each branch of a parallel stage goes through
    // stage_to_engine just like a sequential stage, so it keeps its own mapper and condition.
    if (!e.parallel) {
      b.stage(stage_to_engine(nb::cast<const PyStage&>(e.stage), locals, callbacks, reg));
      continue;
    }
    const auto& par = nb::cast<const PyParallelStage&>(e.stage);
    pl::ParallelStage p;
    p.name = par.name;
    p.join_strategy = par.join_strategy;
    for (const nb::object& br : par.branches) p.branches.push_back(stage_to_engine(nb::cast<const PyStage&>(br), locals, callbacks, reg));
    b.parallel(std::move(p));
  }
  b.timeout_per_stage = f.timeout_per_stage;
  // Without the flag, the value the engine builder came with stays. After total_timeout(5) the
  // limit is 5 seconds; after no_total_timeout() it is assigned empty.
  if (f.total_timeout_set) b.total_timeout = f.total_timeout;
  if (f.retry_set && f.retry_config) b.retry_config = std::make_shared<const core::RetryConfig>(*f.retry_config);
  // The persist callbacks go to the first run made from this Pipeline; a later start() or resume()
  // finds none. They are taken after the stages are built, so a workflow that fails to build
  // leaves them in place, whereas a failing validate() below comes too late for that.
  nb::object persist = std::move(f.on_persist);
  nb::object persist_json = std::move(f.on_persist_json);
  f.on_persist = nb::object();
  f.on_persist_json = nb::object();
  if (persist.is_valid()) b.on_persist = persist_snapshot_callback(std::move(persist), callbacks);
  if (persist_json.is_valid()) b.on_persist_json = persist_json_callback(std::move(persist_json), callbacks);
  // The engine's own checks on the assembled pipeline. A refusal reaches Python as PipelineError
  // from the start() or resume() call itself, not from its awaitable.
  auto p = pl::PipelineBuilder::validate(std::move(b));
  if (!p) pipeline_raise(pipeline_error(p.error()));
  return std::move(*p);
}

// Splits the engine's handle into the two slots of a Python handler. The stream and the registry
// have to be read before `h` is moved into its slot, since `h` is left without a run after that.
nb::object handler_object(pl::PipelineRunHandle h) {
  auto slot = std::make_shared<HandleSlot>();
  auto events = std::make_shared<EventSlot>();
  events->stream = h.stream_events();
  events->registry = h.session_registry();
  slot->handle.emplace(std::move(h));
  return make_instance<PyPipelineHandler>(PyPipelineHandler{std::move(slot), std::move(events)});
}

struct SharedPipeline {
  std::shared_ptr<const pl::Pipeline> p;
};

// Does all the work on Python objects at the call, with the interpreter lock held, and leaves only
// spawn_run to the awaitable. Unusable input, a missing event loop and an invalid pipeline
// therefore raise directly from start(). The registry comes first because the input, the stage
// callbacks and the run must all use the same one.
nb::object pipeline_start(PyPipeline& self, nb::kwargs kwargs) {
  auto reg = core::SessionRefRegistry::create();
  core::Json input = [&] {
    // Inside a step, a live object of the input goes to the run's own registry, where its stages read it: the
    // step's registry is not theirs. Elsewhere there is no registry to take it, and the conversion says so.
    if (!current_session_registry()) return py_dict_to_json(kwargs);
    SessionRegistryOverride own(reg);
    return py_dict_to_json(kwargs);
  }();
  // Asked for before engine_pipeline, because that moves the persist callbacks out: a start()
  // refused for want of an event loop must not use them up.
  SharedLocals locals = locals_or_throw();
  auto p = std::make_shared<const pl::Pipeline>(engine_pipeline(self, locals, reg));
  // The lambda captures nothing and takes all it needs as parameters. Parameters are moved into
  // the coroutine's frame, whereas captures would stay in this local lambda, which is gone by the
  // time the body runs. The shared pointer keeps the pipeline alive until the run is spawned.
  auto body = [](std::shared_ptr<const pl::Pipeline> p, core::Json input,
                 core::SharedRegistry reg) -> rt::Task<std::optional<pl::PipelineRunHandle>> {
    pl::RunStart s;
    s.input = std::move(input);
    s.registry = std::move(reg);
    co_return p->spawn_run(std::move(s));
  };
  // `reg` is copied into the body; `p` is too, so neither depends on this call's frame. The last
  // function makes the Python handler from the spawned run's handle, and an exception while doing
  // so becomes the awaitable's error.
  return future_or_throw(future_into_py(locals, body(p, std::move(input), reg),
                                        [](std::optional<pl::PipelineRunHandle>&& h) -> PyOutcome {
                                          return pipeline_guarded([&] { return handler_object(std::move(*h)); });
                                        }));
}

nb::object pipeline_resume(PyPipeline& self, nb::handle snapshot) {
  if (!is_instance<PyPipelineSnapshot>(snapshot)) type_error("snapshot", "PipelineSnapshot", snapshot);
  // The run gets a copy, so the Python snapshot stays as it was and can be resumed from again.
  pl::PipelineSnapshot copy = nb::cast<const PyPipelineSnapshot&>(snapshot).s;
  // Before engine_pipeline, for the same reason as in pipeline_start.
  SharedLocals locals = locals_or_throw();
  // A resumed run starts with a new, empty registry, since a snapshot brings none along.
  auto reg = core::SessionRefRegistry::create();
  auto p = std::make_shared<const pl::Pipeline>(engine_pipeline(self, locals, reg));
  auto body = [](std::shared_ptr<const pl::Pipeline> p, pl::PipelineSnapshot s,
                 core::SharedRegistry reg) -> rt::Task<pl::PResult<pl::PipelineRunHandle>> {
    // Whether the snapshot fits this pipeline is found out in the body, so a mismatch raises
    // PipelineError when the call is awaited; an argument of the wrong type raises TypeError at
    // once.
    if (auto ok = p->check_snapshot(s); !ok) co_return unexpected(std::move(ok).error());
    pl::RunStart start = pl::Pipeline::start_of(std::move(s));
    start.registry = std::move(reg);
    co_return p->spawn_run(std::move(start));
  };
  return future_or_throw(future_into_py(locals, body(p, std::move(copy), reg),
                                        [](pl::PResult<pl::PipelineRunHandle>&& h) -> PyOutcome {
                                          if (!h) return unexpected(pipeline_error(h.error()));
                                          return pipeline_guarded([&] { return handler_object(std::move(*h)); });
                                        }));
}

void define_pipeline(nb_class_t<PyPipeline>& cls) {
  // No parameter names: every keyword is input, also one called "self".
  cls.def("start", &pipeline_start,
          DROVIK_DOC("start($self, **kwargs)",
                     "Start a run whose input is the keyword arguments (awaitable of a PipelineHandler)."));
  cls.def("resume", &pipeline_resume, nb::arg("snapshot").none(),
          DROVIK_DOC("resume($self, snapshot)",
                     "Continue a paused run from its PipelineSnapshot (awaitable of a PipelineHandler)."));
  auto repr = [](const PyPipeline& self) {
    auto p = self.f.borrow();
    return "Pipeline(name=" + pipeline_quoted(p->name) + ", stages=" + std::to_string(p->stages.size()) + ")";
  };
  cls.def("__repr__", repr);
  cls.def("__str__", repr);
}

constexpr ClassDef<PyPipeline> kPipelineDef{.doc = "A built pipeline; made by PipelineBuilder.build().",
                                            .define = &define_pipeline};

// ---- the handler --------------------------------------------------------------------------------------

template <class T, class ToPy>
nb::object pipeline_awaitable(SharedLocals locals, rt::Task<T> body, ToPy to_py) {
  return future_or_throw(future_into_py(std::move(locals), std::move(body), std::move(to_py)));
}

PyErrValue consumed() { return PyErrValue::lazy(PyExc_RuntimeError, kPipelineConsumed); }

// Empties the slot under its lock, so of two competing calls exactly one gets the handle and the
// other gets nullopt.
std::optional<pl::PipelineRunHandle> take_handle(HandleSlot& s) {
  // Declared before the guard and so destroyed after it: `mu` is unlocked before the interpreter
  // lock is taken back. With the order reversed, one thread could hold `mu` while waiting for the
  // interpreter.
  GilRelease nogil;
  std::lock_guard lk(s.mu);
  std::optional<pl::PipelineRunHandle> h = std::move(s.handle);
  // Moving from an optional leaves it engaged with a moved-from handle inside. Without the reset
  // the next caller would take that for a live one.
  s.handle.reset();
  return h;
}

nb::object result_object(pl::PipelineResult r, core::SharedRegistry reg) {
  return make_instance<PyPipelineResult>(PyPipelineResult{std::move(r), std::move(reg)});
}

// result() and pause() take the handle at the call (once the caller's loop is known, so that a call without a
// running loop changes nothing), and their bodies own it: a body dropped before a run-time thread started it (its
// awaitable cancelled at once) releases the handle as a cancelled body does, which aborts the run, and the handler
// is consumed either way.
nb::object pipeline_handler_result(const PyPipelineHandler& self) {
  // Raises when there is no loop to await on, before the handle is taken, so the handler stays
  // usable.
  SharedLocals locals = locals_or_throw();
  auto body = [](std::optional<pl::PipelineRunHandle> h)
      -> rt::Task<std::optional<std::pair<pl::RunOutcome, core::SharedRegistry>>> {
    // An empty handle means that an earlier result() or pause() took it; it travels as nullopt and
    // becomes the "already consumed" RuntimeError when the awaitable completes.
    if (!h) co_return std::nullopt;
    // Fetched while the handle still exists, since it is dropped below and the result's getters
    // need the registry long afterwards.
    auto reg = h->session_registry();
    auto out = co_await h->result();
    h.reset();
    co_return std::make_pair(std::move(out), std::move(reg));
  };
  return pipeline_awaitable(std::move(locals), body(take_handle(*self.slot)),
                            [](std::optional<std::pair<pl::RunOutcome, core::SharedRegistry>>&& r) -> PyOutcome {
    // Three outcomes are told apart: an empty optional for a consumed handler, a failed run as
    // PipelineError, and a finished run as a PipelineResult holding the run's registry.
    if (!r) return unexpected(consumed());
    if (!r->first) return unexpected(pipeline_error(r->first.error()));
    return pipeline_guarded([&] { return result_object(std::move(*r->first), r->second); });
  });
}

// Built like pipeline_handler_result, and equally final for the handler. No registry is carried
// along, because a PipelineSnapshot has no place for one.
nb::object handler_pause(const PyPipelineHandler& self) {
  SharedLocals locals = locals_or_throw();
  auto body = [](std::optional<pl::PipelineRunHandle> h) -> rt::Task<std::optional<pl::PResult<pl::PipelineSnapshot>>> {
    if (!h) co_return std::nullopt;
    auto out = co_await h->pause();
    h.reset();
    // The nested types keep two failures apart: the outer optional is empty for a consumed
    // handler, and the inner result carries the engine's refusal to pause.
    co_return out;
  };
  return pipeline_awaitable(std::move(locals), body(take_handle(*self.slot)),
                            [](std::optional<pl::PResult<pl::PipelineSnapshot>>&& r) -> PyOutcome {
    if (!r) return unexpected(consumed());
    if (!*r) return unexpected(pipeline_error(r->error()));
    return pipeline_guarded([&] { return make_instance<PyPipelineSnapshot>(PyPipelineSnapshot{std::move(**r)}); });
  });
}

// Chooses the engine call at compile time, so each handler_command instance contains just its own
// branch.
enum class Cmd { Resume, Abort, Snapshot };

// resume_in_place(), abort() and snapshot() act at the call, in the order of the calls, whatever becomes of the
// awaitable afterwards: a command sent from a body would be dropped with a body that its awaitable's cancellation
// kept from starting. The awaitable reports how the call went.
template <Cmd C>
nb::object handler_command(const PyPipelineHandler& self) {
  // Comes before the command, so a call without an event loop raises and sends nothing.
  SharedLocals locals = locals_or_throw();
  // Stays empty if the handle has been taken; the awaitable then raises the "already consumed"
  // RuntimeError.
  std::optional<pl::PResult<void>> sent;
  {
    GilRelease nogil;
    std::lock_guard lk(self.slot->mu);
    if (self.slot->handle) {
      if constexpr (C == Cmd::Resume) sent.emplace(self.slot->handle->resume_in_place());
      if constexpr (C == Cmd::Abort) sent.emplace(self.slot->handle->abort());
      // Reads the error without asking whether there is one, which holds only as long as the
      // engine's snapshot() always fails. When it can succeed, this line and the None that the
      // awaitable returns have to change with it.
      if constexpr (C == Cmd::Snapshot) sent.emplace(unexpected(self.slot->handle->snapshot().error()));
    }
  }
  // Nothing is left to do by now: the body only carries the answer to the awaitable.
  auto body = [](std::optional<pl::PResult<void>> r) -> rt::Task<std::optional<pl::PResult<void>>> { co_return r; };
  return pipeline_awaitable(std::move(locals), body(std::move(sent)), [](std::optional<pl::PResult<void>>&& r) -> PyOutcome {
    if (!r) return unexpected(consumed());
    if (!*r) return unexpected(pipeline_error(r->error()));
    return PyRef::borrow(Py_None);
  });
}

// Answers at once and needs no event loop. The index and the number of stages are read under one
// lock, so the handle cannot be taken between the two reads.
nb::object handler_progress(const PyPipelineHandler& self) {
  std::optional<std::pair<std::uint64_t, std::uint32_t>> read;
  {
    GilRelease nogil;
    std::lock_guard lk(self.slot->mu);
    if (self.slot->handle) read.emplace(self.slot->handle->progress_index(), self.slot->handle->total_stages());
  }
  if (!read) return nb::none();
  PyProgressSnapshot p;
  // The engine counts in 64 bits and the record in 32; a larger index is held at 4294967295 where
  // a bare cast would wrap around to a small number.
  p.current_stage_index = static_cast<std::uint32_t>(std::min<std::uint64_t>(read->first, 4294967295u));
  p.total_stages = read->second;
  // With no stages there is nothing to divide by, and `percent` keeps the record's default.
  if (p.total_stages != 0) {
    // Index 1 of 4 stages gives 25.0 and index 4 gives 100.0. An index past the end, such as 5 of
    // 4, would give 125.0 and is held at 100.0 on the next line.
    const float pct = static_cast<float>(static_cast<double>(p.current_stage_index) / p.total_stages * 100.0);
    p.percent = pct > 100.0f ? 100.0f : pct;
  }
  return make_progress_snapshot(std::move(p));
}

// Makes the Python event and converts its payload right away, under the run's registry, so live
// objects inside it are found even if the reader is itself a step of another run.
nb::object event_object(pl::PipelineEvent ev, const core::SharedRegistry& reg) {
  PyPipelineEvent out;
  out.stage_name = std::move(ev.stage_name);
  out.branch_name = std::move(ev.branch_name);
  out.workflow_run_id = ev.workflow_run_id.to_string();
  {
    std::optional<core::SessionRegistryScope> scope;
    // Without a registry, or if it cannot be installed, the conversion runs without this scope.
    // Both scopes end with the block, before the Python object is made.
    if (reg) {
      auto installed = core::SessionRegistryScope::install(reg);
      if (installed) scope.emplace(std::move(*installed));
    }
    SessionRegistryOverride own(reg);
    out.event = event_result_to_py(*ev.event);
  }
  // Filled in only if the conversion did not set one, so a registry that came with the event is
  // kept.
  if (!out.event.registry) out.event.registry = reg;
  return make_instance<PyPipelineEvent>(std::move(out));
}

// One __anext__'s event with the stream's turn: the turn is held until the event has been handed to Python (or
// given back), so no later __anext__ can take an event after it first.
struct EventHandout {
  // Members are destroyed in reverse order, so the event goes first and the permit last. Whoever
  // holds this struct holds the turn.
  rt::SemaphorePermit turn;
  std::optional<pl::PipelineEvent> event;
};

// Aborts the run of `slot`, if it is still there (no Python code runs).
void abort_pipeline_run(const std::weak_ptr<HandleSlot>& run) {
  // Does nothing if the handler has gone or if result() or pause() owns the handle by now. What
  // abort() reports is dropped, because its callers have no one to tell.
  std::shared_ptr<HandleSlot> s = run.lock();
  if (!s) return;
  GilRelease nogil;
  std::lock_guard lk(s->mu);
  if (s->handle) (void)s->handle->abort();
}

nb::object pipeline_stream_anext(const PyPipelineEventStream& self) {
  auto body = [](std::shared_ptr<EventSlot> slot) -> rt::Task<EventHandout> {
    auto acquiring = slot->turn.acquire();
    rt::SemaphorePermit permit = co_await std::move(acquiring);
    // Looked at only once the permit is held, since the previous reader may still give an event
    // back until it lets go of its turn. The outer optional says that something was given back; an
    // empty inner one means that this something was the end of the stream.
    if (slot->given_back) {
      std::optional<pl::PipelineEvent> ev = std::move(*slot->given_back);
      // Moving out leaves the outer optional engaged, so without this the same slot would be
      // handed out again.
      slot->given_back.reset();
      co_return EventHandout{std::move(permit), std::move(ev)};
    }
    auto next = slot->stream.next();
    std::optional<pl::PipelineEvent> ev = co_await std::move(next);
    // The permit leaves together with the event and is let go only when `to_py` has dealt with
    // both.
    co_return EventHandout{std::move(permit), std::move(ev)};
  };
  std::shared_ptr<EventSlot> slot = self.events;
  // A wait of the task of an engine call (a coroutine step) that the engine cancels (the step's run ended) aborts
  // the run, as a cancelled result() does; so does the end of that call while it handles an event between two
  // waits, until a wait is given up or the stream has ended.
  call_iteration_asked(self.iteration);
  // Null when the caller is not the task of an engine call; the plain awaitable below is then
  // enough, without the hook on engine cancellation.
  PyObject* wait_type = engine_call_wait_type();
  // Weak, so that a wait still pending does not by itself keep the iteration alive.
  std::weak_ptr<CallIteration> it = self.iteration;
  auto to_py = [slot, it](EventHandout&& h, bool waiting) -> PyOutcome {
    if (!waiting) {
      // Cancelled after the event was taken: it goes back for the next __anext__, before the turn is let go.
      slot->given_back = std::move(h.event);
      return PyRef::borrow(Py_None);
    }
    std::optional<pl::PipelineEvent>& ev = h.event;
    if (!ev) {
      // The stream is over, so the iteration is told to stop: the engine call may now end without
      // aborting the run.
      if (std::shared_ptr<CallIteration> held = it.lock()) call_iteration_stopped(*held);
      return unexpected(PyErrValue::lazy(PyExc_StopAsyncIteration, "stream exhausted"));
    }
    return pipeline_guarded([&] { return event_object(std::move(*ev), slot->registry); });
  };
  if (!wait_type) return pipeline_awaitable(locals_or_throw(), body(slot), std::move(to_py));
  nb::object fut =
      future_or_throw(future_into_py_of(wait_type, std::nullopt, locals_or_throw(), body(slot), std::move(to_py)));
  // The hook captures only the weak reference to the run, so a future that lives on does not hold
  // the handle.
  end_item_wait_with_engine_cancel(fut.ptr(), it, [run = self.run] { abort_pipeline_run(run); });
  return fut;
}

void define_handler(nb_class_t<PyPipelineHandler>& cls) {
  cls.def("result", &pipeline_handler_result,
          DROVIK_DOC("result($self)",
                     "Await the final pipeline result.\n\nConsumes the handler and returns a PipelineResult with the "
                     "final output and all stage results, or raises PipelineError."));
  // Every call makes a new iterator with its own CallIteration over the same EventSlot. It works
  // on a consumed handler too, as the events do not depend on the handle, but there is then no
  // handle left for an abort.
  cls.def("stream_events",
          [](const PyPipelineHandler& self) {
            std::weak_ptr<HandleSlot> run = self.slot;
            return make_instance<PyPipelineEventStream>(
                PyPipelineEventStream{self.events, run, make_call_iteration([run] { abort_pipeline_run(run); })});
          },
          DROVIK_DOC("stream_events($self)", "Create an async iterator over intermediate events from pipeline stages."));
  cls.def("pause", &handler_pause,
          DROVIK_DOC("pause($self)",
                     "Pause the running pipeline and return a snapshot.\n\nConsumes the handler, since the pipeline no "
                     "longer runs after a pause; pass the PipelineSnapshot to Pipeline.resume(...)."));
  cls.def("resume_in_place", &handler_command<Cmd::Resume>,
          DROVIK_DOC("resume_in_place($self)", "Resume a paused pipeline in place."));
  cls.def("snapshot", &handler_command<Cmd::Snapshot>,
          DROVIK_DOC("snapshot($self)",
                     "Capture a snapshot without stopping the pipeline.\n\nThe engine has no such snapshot yet: this "
                     "always raises PipelineError."));
  cls.def("abort", &handler_command<Cmd::Abort>, DROVIK_DOC("abort($self)", "Abort the running pipeline."));
  cls.def("progress", &handler_progress,
          DROVIK_DOC("progress($self)",
                     "Snapshot the pipeline's current progress without affecting execution.\n\nBest effort: it may be "
                     "one stage behind the executor; None once result() or pause() consumed the handler."));
  cls.def("__repr__", [](const PyPipelineHandler&) { return "PipelineHandler(...)"; });
}

constexpr ClassDef<PyPipelineHandler> kHandlerDef{
    .doc = "Handle to a running pipeline.\n\nresult() awaits the final PipelineResult, stream_events() iterates over "
           "intermediate events, pause() captures a snapshot, resume_in_place() continues a paused pipeline, "
           "snapshot() captures state without stopping, abort() terminates.",
    .define = &define_handler};

void define_stream(nb_class_t<PyPipelineEventStream>& cls) {
  // Finds the Python object that already wraps this instance, so `async for` continues with the
  // same iterator and its state, not with a copy.
  cls.def("__aiter__", [](PyPipelineEventStream& self) { return nb::find(&self); });
  cls.def("__anext__", &pipeline_stream_anext);
  cls.def("__repr__", [](const PyPipelineEventStream&) { return "_PipelineEventStream(...)"; });
}
constexpr ClassDef<PyPipelineEventStream> kStreamDef{.doc = "Async iterator over streamed pipeline events.",
                                                     .define = &define_stream};

// ---- records --------------------------------------------------------------------------------------------

void define_event(nb_class_t<PyPipelineEvent>& cls) {
  cls.def_prop_ro("stage_name", [](const PyPipelineEvent& e) { return e.stage_name; }, "The stage that produced the event.");
  cls.def_prop_ro("branch_name", [](const PyPipelineEvent& e) { return opt_str(e.branch_name); },
                  "The branch of a parallel stage, or None.");
  cls.def_prop_ro("workflow_run_id", [](const PyPipelineEvent& e) { return e.workflow_run_id; }, "The workflow run id.");
  // Builds the Python event from the stored record on each access.
  cls.def_prop_ro("event", [](const PyPipelineEvent& e) { return make_event_object(e.event); }, "The workflow event.");
  cls.def("__repr__", [](const PyPipelineEvent& e) {
    return "PipelineEvent(stage_name=" + pipeline_quoted(e.stage_name) + ", branch_name=" + opt_repr(e.branch_name) + ")";
  });
}
constexpr ClassDef<PyPipelineEvent> kEventDef{.doc = "One event of a pipeline run's stream.", .define = &define_event};

// All values come from the copied state and are converted when asked for, so reading an attribute
// twice converts twice.
void define_state(nb_class_t<PyPipelineState>& cls) {
  cls.def_prop_ro("input", [](const PyPipelineState& s) { return json_out(s.state.input(), s.registry); }, "The pipeline input.");
  cls.def_prop_ro("usage_total", [](const PyPipelineState& s) { return token_usage_object(s.state.usage_total()); },
                  "Token usage of the stages run so far.");
  cls.def_prop_ro("cost_total_usd", [](const PyPipelineState& s) { return s.state.cost_total_usd(); },
                  "Cost of the stages run so far in US dollars.");
  cls.def(
      "get",
      [](const PyPipelineState& s, nb::handle key) -> nb::object {
        const std::string k = pipeline_str_arg(key, "key");
        const auto& shared = s.state.shared_state();
        // Shared state that is not a JSON object has no keys to look up, so every key gives None,
        // as a missing key does.
        if (!shared.is_object()) return nb::none();
        auto it = shared.find(k);
        return it == shared.end() ? nb::none() : json_out(*it, s.registry);
      },
      nb::arg("key").none(), DROVIK_DOC("get($self, key)", "A shared-state value, or None."));
  cls.def(
      "stage_result",
      [](const PyPipelineState& s, nb::handle name) -> nb::object {
        // Points into this object's own state and is null for a name without a recorded output;
        // the value is converted before the call returns, so the pointer is not kept.
        const core::Json* v = s.state.stage_output(pipeline_str_arg(name, "name"));
        return v ? json_out(*v, s.registry) : nb::none();
      },
      nb::arg("name").none(), DROVIK_DOC("stage_result($self, name)", "The named stage's output, or None."));
  cls.def("last_result", [](const PyPipelineState& s) { return json_out(s.state.last_result(), s.registry); },
          DROVIK_DOC("last_result($self)", "The last recorded stage output, or the input."));
  cls.def("__repr__", [](const PyPipelineState&) { return "PipelineState(...)"; });
}
constexpr ClassDef<PyPipelineState> kStateDef{
    .doc = "Read-only view of pipeline state.\n\nHanded to a stage's condition and input mapper; it is a copy of the "
           "state at the call, and keeping it beyond the callback is not supported.",
    .define = &define_state};

// Copies each record into a Python object of its own. The registry defaults to none for snapshots,
// and a finished run passes its own, so outputs resolve as `final_output` does.
nb::list stage_results(const std::vector<pl::StageResult>& rs, const core::SharedRegistry& reg = nullptr) {
  nb::list out;
  for (const auto& r : rs) out.append(make_instance<PyStageResult>(PyStageResult{r, reg}));
  return out;
}

nb::dict shared_dict(const pl::SharedState& m, const core::SharedRegistry& reg) {
  // Starts as an object, not as a default value, so an empty shared state comes out as {} and not
  // as None, which would not cast to a dict.
  core::Json obj = core::Json::object();
  for (const auto& [k, v] : m) obj[k] = v;
  return nb::cast<nb::dict>(json_out(obj, reg));
}

void define_stage_result(nb_class_t<PyStageResult>& cls) {
  cls.def_prop_ro("name", [](const PyStageResult& s) { return s.r.name; }, "The stage name.");
  cls.def_prop_ro("output", [](const PyStageResult& s) { return json_out(s.r.output, s.registry); }, "The stage output.");
  cls.def_prop_ro("skipped", [](const PyStageResult& s) { return s.r.skipped; }, "Whether the condition skipped it.");
  cls.def_prop_ro("duration_ms", [](const PyStageResult& s) { return s.r.duration_ms; }, "Duration in milliseconds.");
  // An absent cost and a cost of zero stay distinct: None for the first, 0.0 for the second.
  cls.def_prop_ro("cost_usd", [](const PyStageResult& s) -> nb::object {
    return s.r.cost_usd ? nb::object(nb::float_(*s.r.cost_usd)) : nb::none();
  }, "The stage's cost, or None.");
  cls.def_prop_ro("usage", [](const PyStageResult& s) -> nb::object {
    return s.r.usage ? token_usage_object(*s.r.usage) : nb::none();
  }, "The stage's token usage, or None.");
  cls.def("__repr__", [](const PyStageResult& s) {
    return "StageResult(name=" + pipeline_quoted(s.r.name) + ", skipped=" + (s.r.skipped ? "true" : "false") +
           ", duration_ms=" + std::to_string(s.r.duration_ms) + ")";
  });
}
constexpr ClassDef<PyStageResult> kStageResultDef{.doc = "The outcome of a single completed stage.",
                                                  .define = &define_stage_result};

void define_result(nb_class_t<PyPipelineResult>& cls) {
  cls.def_prop_ro("pipeline_name", [](const PyPipelineResult& r) { return r.r.pipeline_name; }, "The pipeline name.");
  cls.def_prop_ro("run_id", [](const PyPipelineResult& r) { return r.r.run_id.to_string(); }, "The run id.");
  // Converted on each read with the registry the result keeps, so it works long after the handler
  // and its handle are gone.
  cls.def_prop_ro("final_output", [](const PyPipelineResult& r) { return json_out(r.r.final_output, r.registry); },
                  "The final output.");
  cls.def_prop_ro("stage_results", [](const PyPipelineResult& r) { return stage_results(r.r.stage_results, r.registry); },
                  "Every stage's result, in order.");
  cls.def_prop_ro("shared_state", [](const PyPipelineResult& r) { return shared_dict(r.r.shared_state, r.registry); },
                  "The shared state.");
  cls.def_prop_ro("usage_total", [](const PyPipelineResult& r) { return token_usage_object(r.r.usage_total); },
                  "The run's token usage.");
  cls.def_prop_ro("cost_total_usd", [](const PyPipelineResult& r) { return r.r.cost_total_usd; }, "The run's cost.");
  cls.def("__repr__", [](const PyPipelineResult& r) {
    return "PipelineResult(pipeline_name=" + pipeline_quoted(r.r.pipeline_name) + ", run_id=" + r.r.run_id.to_string() +
           ", stage_count=" + std::to_string(r.r.stage_results.size()) + ")";
  });
}
constexpr ClassDef<PyPipelineResult> kPipelineResultDef{.doc = "The final output of a successfully completed pipeline run.",
                                                .define = &define_result};

// Turns an engine serialisation failure into PipelineError; used by both text forms of a snapshot.
nb::str text_or_raise(pl::PResult<std::string> r) {
  if (!r) pipeline_raise(pipeline_error(r.error()));
  return utf8_str_object(*r);
}

void define_snapshot(nb_class_t<PyPipelineSnapshot>& cls) {
  cls.def_prop_ro("pipeline_name", [](const PyPipelineSnapshot& s) { return s.s.pipeline_name; }, "The name of the pipeline.");
  cls.def_prop_ro("run_id", [](const PyPipelineSnapshot& s) { return s.s.run_id.to_string(); },
                  "Unique identifier for this pipeline run.");
  cls.def_prop_ro("timestamp",
                  [](const PyPipelineSnapshot& s) { return rt::format_rfc3339(s.s.timestamp, rt::SecondsFormat::Auto, false); },
                  "When the snapshot was captured (ISO 8601 string).");
  cls.def_prop_ro("current_stage_index", [](const PyPipelineSnapshot& s) { return s.s.current_stage_index; },
                  "Index of the stage that was executing (or about to execute) when\nthe pipeline was paused.");
  // Uses the null default of stage_results, so these StageResult objects carry no registry, like
  // the snapshot itself.
  cls.def_prop_ro("completed_stages", [](const PyPipelineSnapshot& s) { return stage_results(s.s.completed_stages); },
                  "Results from stages that completed before the pause.");
  cls.def_prop_ro(
      "active_snapshots",
      [](const PyPipelineSnapshot& s) {
        nb::list out;
        // Each access builds a new list of copies; changing that list in Python does not change
        // the snapshot that resume() will use.
        for (const auto& a : s.s.active_snapshots) out.append(make_instance<PyActiveWorkflowSnapshot>(PyActiveWorkflowSnapshot{a}));
        return out;
      },
      "Snapshots of workflows that were actively executing when the pause\nsignal arrived.");
  cls.def_prop_ro("input", [](const PyPipelineSnapshot& s) { return json_out(s.s.input, nullptr); }, "The pipeline input.");
  cls.def_prop_ro("shared_state", [](const PyPipelineSnapshot& s) { return shared_dict(s.s.shared_state, nullptr); },
                  "The shared key/value state at pause time, as a Python dict.");
  cls.def("to_json", [](const PyPipelineSnapshot& s) { return text_or_raise(s.s.to_json()); },
          DROVIK_DOC("to_json($self)", "Serialize the snapshot to a JSON string."));
  cls.def("to_json_pretty", [](const PyPipelineSnapshot& s) { return text_or_raise(s.s.to_json_pretty()); },
          DROVIK_DOC("to_json_pretty($self)", "Serialize the snapshot to a pretty-printed JSON string."));
  cls.def_static(
      "from_json",
      [](nb::handle json) {
        // Only a str is accepted, so bytes raise TypeError, while text that the engine cannot read
        // as a snapshot raises PipelineError.
        auto r = pl::PipelineSnapshot::from_json(pipeline_str_arg(json, "json"));
        if (!r) pipeline_raise(pipeline_error(r.error()));
        return make_instance<PyPipelineSnapshot>(PyPipelineSnapshot{std::move(*r)});
      },
      nb::arg("json").none(), DROVIK_DOC("from_json(json)", "Deserialize a snapshot from a JSON string."));
  cls.def("__repr__", [](const PyPipelineSnapshot& s) {
    return "PipelineSnapshot(pipeline_name=" + pipeline_quoted(s.s.pipeline_name) +
           ", current_stage_index=" + std::to_string(s.s.current_stage_index) +
           ", completed_stages=" + std::to_string(s.s.completed_stages.size()) + ")";
  });
}
constexpr ClassDef<PyPipelineSnapshot> kSnapshotDef{
    .doc = "A complete snapshot of a pipeline's state at the moment it was paused, to be passed to Pipeline.resume.\n\n"
           "Its JSON text never carries code: reading it only ever builds plain values.",
    .define = &define_snapshot};

void define_active(nb_class_t<PyActiveWorkflowSnapshot>& cls) {
  cls.def_prop_ro("stage_name", [](const PyActiveWorkflowSnapshot& a) { return a.a.stage_name; },
                  "The name of the stage that owns this workflow.");
  cls.def_prop_ro("branch_name", [](const PyActiveWorkflowSnapshot& a) { return opt_str(a.a.branch_name); },
                  "For parallel stages, the name of the specific branch.\n`None` for sequential stages.");
  cls.def(
      "workflow_snapshot_json",
      [](const PyActiveWorkflowSnapshot& a) {
        // A workflow snapshot that cannot be serialised raises ValueError here, unlike to_json on
        // the PipelineSnapshot, which raises PipelineError. The handler returns nothing and leaves
        // by throwing.
        return snapshot_json_str(a.a.workflow_snapshot, [](const core::WorkflowError& e) {
          throw nb::value_error(e.display().c_str());
        });
      },
      DROVIK_DOC("workflow_snapshot_json($self)", "Workflow snapshot serialized as a JSON string."));
  cls.def("__repr__", [](const PyActiveWorkflowSnapshot& a) {
    return "ActiveWorkflowSnapshot(stage_name=" + pipeline_quoted(a.a.stage_name) + ", branch_name=" + opt_repr(a.a.branch_name) + ")";
  });
}
constexpr ClassDef<PyActiveWorkflowSnapshot> kActiveDef{
    .doc = "A snapshot of an in-progress workflow within a stage, captured when\na pipeline is paused mid-stage.",
    .define = &define_active};


// ---- stub metadata ----------------------------------------------------------------------------------------

constexpr StubTypeFn kJoin = &stub_enum_type<JoinStrategyEnum>;
// These type functions are constexpr so that they can be template arguments as well, as in
// stub_list<kStageResultT> or stub_coroutine<kHandlerT>.
constexpr StubTypeFn kWorkflowT = &stub_class_type<PyWorkflow>;
constexpr StubTypeFn kStageT = &stub_class_type<PyStage>;
constexpr StubTypeFn kParallelT = &stub_class_type<PyParallelStage>;
constexpr StubTypeFn kBuilderT = &stub_class_type<PyPipelineBuilder>;
constexpr StubTypeFn kPipelineT = &stub_class_type<PyPipeline>;
constexpr StubTypeFn kHandlerT = &stub_class_type<PyPipelineHandler>;
constexpr StubTypeFn kPipelineStreamT = &stub_class_type<PyPipelineEventStream>;
constexpr StubTypeFn kEventT = &stub_class_type<PyPipelineEvent>;
constexpr StubTypeFn kSnapshotT = &stub_class_type<PyPipelineSnapshot>;
constexpr StubTypeFn kResultT = &stub_class_type<PyPipelineResult>;
constexpr StubTypeFn kStageResultT = &stub_class_type<PyStageResult>;
constexpr StubTypeFn kActiveT = &stub_class_type<PyActiveWorkflowSnapshot>;
constexpr StubTypeFn kPipelineUsageT = &stub_class_type<PyTokenUsage>;
constexpr StubTypeFn kProgressT = &stub_class_type<PyProgressSnapshot>;
constexpr StubTypeFn kEventObjT = &stub_class_type<PyEvent>;

// The stub tables are written by hand beside the bindings: names, order and defaults have to match
// the nb::arg list in define_stage, or type checkers will accept calls that fail at run time.
constexpr ParameterStub kStageParams[] = {
    {"name", ParamKind::PositionalOrKeyword, stub_str},
    {"workflow", ParamKind::PositionalOrKeyword, kWorkflowT},
    {"input_mapper", ParamKind::PositionalOrKeyword, &stub_optional<stub_any>, &stub_default_none},
    {"condition", ParamKind::PositionalOrKeyword, &stub_optional<stub_any>, &stub_default_none}};
constexpr MemberStub kStageGetters[] = {{"name", stub_str, "The stage name."}};
// The constructor appears as __new__ in the stubs although the binding defines __init__; the
// Constructor kind marks it, so it has no return type.
constexpr MethodStub kStageMethods[] = {{"__new__", kStageParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyStage, .getters = kStageGetters, .methods = kStageMethods);

// Has to follow the arguments of parallel_stage_init. None is a permitted `join_strategy`, hence
// the optional type along with the None default.
constexpr ParameterStub kParallelParams[] = {
    {"name", ParamKind::PositionalOrKeyword, stub_str},
    {"branches", ParamKind::PositionalOrKeyword, &stub_sequence<kStageT>},
    {"join_strategy", ParamKind::PositionalOrKeyword, &stub_optional<kJoin>, &stub_default_none}};
constexpr MemberStub kParallelGetters[] = {{"name", stub_str, "The group's name."},
                                           {"join_strategy", kJoin, "How the branches are joined."}};
constexpr MethodStub kParallelMethods[] = {{"__new__", kParallelParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyParallelStage, .getters = kParallelGetters, .methods = kParallelMethods);

// Used for the builder's constructor and for PipelineState.stage_result; renaming the parameter
// here changes both signatures.
constexpr ParameterStub kNameParam[] = {{"name", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kStageArg[] = {{"stage", ParamKind::PositionalOrKeyword, kStageT}};
constexpr ParameterStub kParallelArg[] = {{"parallel", ParamKind::PositionalOrKeyword, kParallelT}};
// Shared by on_persist and on_persist_json. The type is open because a plain function and an
// `async def` are both accepted.
constexpr ParameterStub kCallbackArg[] = {{"callback", ParamKind::PositionalOrKeyword, stub_any}};
constexpr ParameterStub kSecondsArg[] = {{"seconds", ParamKind::PositionalOrKeyword, stub_float}};
constexpr ParameterStub kConfigArg[] = {{"config", ParamKind::PositionalOrKeyword, &stub_class_type<PyRetryConfig>}};
// Every method but the constructor and build() is declared to return the builder, matching chain
// and chain0, so chained calls keep their type in an editor.
constexpr MethodStub kBuilderMethods[] = {
    {"__new__", kNameParam, nullptr, "", MethodKind::Constructor},
    {"stage", kStageArg, kBuilderT, "Append a sequential stage."},
    {"parallel", kParallelArg, kBuilderT, "Append a parallel stage."},
    {"on_persist", kCallbackArg, kBuilderT, "Call `callback(snapshot)` after every stage."},
    {"on_persist_json", kCallbackArg, kBuilderT, "Call `callback(text)` after every stage."},
    {"timeout_per_stage", kSecondsArg, kBuilderT, "Limit every stage workflow."},
    {"total_timeout", kSecondsArg, kBuilderT, "Limit the whole run."},
    {"no_total_timeout", {}, kBuilderT, "Run without a total limit."},
    {"retry_config", kConfigArg, kBuilderT, "Set the pipeline-level retry setting."},
    {"no_retry", {}, kBuilderT, "A retry setting with no retries."},
    {"clear_retry_config", {}, kBuilderT, "No pipeline-level retry setting."},
    {"build", {}, kPipelineT, "Build the Pipeline."}};
DROVIK_STUB_METHOD_BLOCK(PyPipelineBuilder, .methods = kBuilderMethods);

// Declared as free keywords because start() has no named parameters: whatever is passed becomes
// the run's input.
constexpr ParameterStub kKwargs[] = {{"kwargs", ParamKind::VarKeyword, stub_any}};
constexpr ParameterStub kSnapshotArg[] = {{"snapshot", ParamKind::PositionalOrKeyword, kSnapshotT}};
constexpr MethodStub kPipelineMethods[] = {
    {"start", kKwargs, &stub_coroutine<kHandlerT>, "Start a run whose input is the keyword arguments."},
    {"resume", kSnapshotArg, &stub_coroutine<kHandlerT>, "Continue a paused run from its snapshot."}};
DROVIK_STUB_METHOD_BLOCK(PyPipeline, .methods = kPipelineMethods);

// stream_events and progress answer directly and are declared with plain types; the others return
// awaitables. snapshot is declared to give None, since it has no value to deliver.
constexpr MethodStub kHandlerMethods[] = {
    {"result", {}, &stub_coroutine<kResultT>, "Await the final pipeline result."},
    {"stream_events", {}, kPipelineStreamT, "Create an async iterator over intermediate events from pipeline stages."},
    {"pause", {}, &stub_coroutine<kSnapshotT>, "Pause the running pipeline and return a snapshot."},
    {"resume_in_place", {}, &stub_coroutine<stub_none>, "Resume a paused pipeline in place."},
    {"snapshot", {}, &stub_coroutine<stub_none>, "Capture a snapshot without stopping the pipeline."},
    {"abort", {}, &stub_coroutine<stub_none>, "Abort the running pipeline."},
    {"progress", {}, &stub_optional<kProgressT>, "Snapshot the pipeline's current progress."}};
DROVIK_STUB_METHOD_BLOCK(PyPipelineHandler, .methods = kHandlerMethods);

// The end of the stream is not part of the type: __anext__ raises StopAsyncIteration for it and
// otherwise gives an event.
constexpr MethodStub kPipelineStreamMethods[] = {{"__aiter__", {}, kPipelineStreamT, ""},
                                         {"__anext__", {}, &stub_coroutine<kEventT>, ""}};
DROVIK_STUB_METHOD_BLOCK(PyPipelineEventStream, .methods = kPipelineStreamMethods);

constexpr MemberStub kEventGetters[] = {{"stage_name", stub_str, "The stage that produced the event."},
                                        {"branch_name", &stub_optional<stub_str>, "The branch of a parallel stage."},
                                        {"workflow_run_id", stub_str, "The workflow run id."},
                                        {"event", kEventObjT, "The workflow event."}};
DROVIK_STUB_METHOD_BLOCK(PyPipelineEvent, .getters = kEventGetters);

constexpr ParameterStub kKeyArg[] = {{"key", ParamKind::PositionalOrKeyword, stub_str}};
// `input` is typed as anything because it is whatever the JSON value converts to.
constexpr MemberStub kStateGetters[] = {{"input", stub_any, "The pipeline input."},
                                        {"usage_total", kPipelineUsageT, "Token usage so far."},
                                        {"cost_total_usd", stub_float, "Cost so far."}};
constexpr MethodStub kStateMethods[] = {{"get", kKeyArg, stub_any, "A shared-state value, or None."},
                                        {"stage_result", kNameParam, stub_any, "The named stage's output, or None."},
                                        {"last_result", {}, stub_any, "The last recorded stage output, or the input."}};
DROVIK_STUB_METHOD_BLOCK(PyPipelineState, .getters = kStateGetters, .methods = kStateMethods);

// The optional types of `cost_usd` and `usage` mirror the getters that return None when the engine
// recorded nothing.
constexpr MemberStub kStageResultGetters[] = {{"name", stub_str, "The stage name."},
                                              {"output", stub_any, "The stage output."},
                                              {"skipped", stub_bool, "Whether the condition skipped it."},
                                              {"duration_ms", stub_int, "Duration in milliseconds."},
                                              {"cost_usd", &stub_optional<stub_float>, "The stage's cost."},
                                              {"usage", &stub_optional<kPipelineUsageT>, "The stage's token usage."}};
DROVIK_STUB_METHOD_BLOCK(PyStageResult, .getters = kStageResultGetters);

constexpr MemberStub kPipelineResultGetters[] = {{"pipeline_name", stub_str, "The pipeline name."},
                                         {"run_id", stub_str, "The run id."},
                                         {"final_output", stub_any, "The final output."},
                                         {"stage_results", &stub_list<kStageResultT>, "Every stage's result."},
                                         {"shared_state", stub_dict_any, "The shared state."},
                                         {"usage_total", kPipelineUsageT, "The run's token usage."},
                                         {"cost_total_usd", stub_float, "The run's cost."}};
DROVIK_STUB_METHOD_BLOCK(PyPipelineResult, .getters = kPipelineResultGetters);

constexpr ParameterStub kJsonArg[] = {{"json", ParamKind::PositionalOrKeyword, stub_str}};
// These texts repeat the ones in define_snapshot, so a change to one place is needed in the other
// as well.
constexpr MemberStub kSnapshotGetters[] = {
    {"pipeline_name", stub_str, "The name of the pipeline."},
    {"run_id", stub_str, "Unique identifier for this pipeline run."},
    {"timestamp", stub_str, "When the snapshot was captured (ISO 8601 string)."},
    {"current_stage_index", stub_int, "Index of the stage that was executing (or about to execute) when\nthe pipeline was paused."},
    {"completed_stages", &stub_list<kStageResultT>, "Results from stages that completed before the pause."},
    {"active_snapshots", &stub_list<kActiveT>, "Snapshots of workflows that were actively executing when the pause\nsignal arrived."},
    {"input", stub_any, "The pipeline input."},
    {"shared_state", stub_dict_any, "The shared key/value state at pause time, as a Python dict."}};
// from_json is marked static to agree with def_static; without the mark its parameter list would
// be read as that of an instance method.
constexpr MethodStub kSnapshotMethods[] = {
    {"to_json", {}, stub_str, "Serialize the snapshot to a JSON string."},
    {"to_json_pretty", {}, stub_str, "Serialize the snapshot to a pretty-printed JSON string."},
    {"from_json", kJsonArg, kSnapshotT, "Deserialize a snapshot from a JSON string.", MethodKind::Static}};
DROVIK_STUB_METHOD_BLOCK(PyPipelineSnapshot, .getters = kSnapshotGetters, .methods = kSnapshotMethods);

constexpr MemberStub kActiveGetters[] = {
    {"stage_name", stub_str, "The name of the stage that owns this workflow."},
    {"branch_name", &stub_optional<stub_str>, "For parallel stages, the name of the specific branch.\n`None` for sequential stages."}};
constexpr MethodStub kActiveMethods[] = {{"workflow_snapshot_json", {}, stub_str, "Workflow snapshot serialized as a JSON string."}};
DROVIK_STUB_METHOD_BLOCK(PyActiveWorkflowSnapshot, .getters = kActiveGetters, .methods = kActiveMethods);

}  // namespace

// Ties each type to its definition. A further class in this module needs the same set of pieces: a
// ClassInfo line before first use, a ClassDef, a stub block and an entry here.
DROVIK_PY_CLASS(PyPipelineBuilder, kBuilderDef);
DROVIK_PY_CLASS(PyPipeline, kPipelineDef);
DROVIK_PY_CLASS(PyPipelineHandler, kHandlerDef);
DROVIK_PY_CLASS(PyPipelineEventStream, kStreamDef);
DROVIK_PY_CLASS(PyPipelineEvent, kEventDef);
DROVIK_PY_CLASS(PyPipelineSnapshot, kSnapshotDef);
DROVIK_PY_CLASS(PyPipelineResult, kPipelineResultDef);
DROVIK_PY_CLASS(PyStageResult, kStageResultDef);
DROVIK_PY_CLASS(PyActiveWorkflowSnapshot, kActiveDef);
DROVIK_PY_CLASS(PyPipelineState, kStateDef);
DROVIK_PY_CLASS(PyStage, kStageDef);
DROVIK_PY_CLASS(PyParallelStage, kParallelStageDef);
DROVIK_PY_ENUM(StageKindEnum);

}  // namespace drovik::py
