#include "py/workflow/workflow.hpp"

#include <nanobind/stl/string.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include "py/convert.hpp"
#include "py/core_enums.hpp"
#include "py/enum.hpp"
#include "py/errors.hpp"
#include "py/llm/retry_settings.hpp"
#include "py/workflow/handler.hpp"
#include "py/workflow/step.hpp"
#include "py/workflow/subworkflow.hpp"
#include "runtime/log.hpp"
#include "runtime/shortest_float.hpp"

namespace drovik::py {

namespace nb = nanobind;

core::Duration seconds_to_duration(double s) {
  if (s < 0) throw nb::value_error("cannot convert float seconds to Duration: value is negative");
  if (!std::isfinite(s) || s >= 18446744073709551616.0)
    throw nb::value_error("cannot convert float seconds to Duration: value is either too big or NaN");
  return clamped_duration(s);
}

core::Duration clamped_duration(double s) {
  // Every time limit is added to the monotonic clock's reading: one of more than about 146 years (which a
  // nanosecond count could not even hold from about 292 years on) is taken as that many years, no limit in practice.
  constexpr auto cap = std::chrono::nanoseconds::max().count() / 2;
  const long double ns = std::nearbyintl(static_cast<long double>(s) * 1e9L);
  if (ns >= static_cast<long double>(cap)) return core::Duration(cap);
  return core::Duration(static_cast<std::chrono::nanoseconds::rep>(ns));
}

namespace {

std::optional<double> optional_seconds(nb::handle v, const char* what) {
  if (v.is_none()) return std::nullopt;
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw nb::type_error((std::string("'") + what + "' must be a float or None").c_str());
  }
  return d;
}

// The truth of a bool or of a NumPy boolean scalar; nullopt for anything else. Throws nb::python_error when the
// scalar's truth cannot be read.
std::optional<bool> flag_of(nb::handle v) {
  if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
  const char* n = Py_TYPE(v.ptr())->tp_name;
  if (std::strcmp(n, "numpy.bool_") != 0 && std::strcmp(n, "numpy.bool") != 0) return std::nullopt;
  const int truth = PyObject_IsTrue(v.ptr());
  if (truth < 0) throw nb::python_error();
  return truth == 1;
}

// Positive infinity: a time limit that is no limit.
bool unlimited(std::optional<double> seconds) { return seconds && std::isinf(*seconds) && *seconds > 0; }

#define DROVIK_BUILDER_TIMEOUT_DOC \
  "Limit the whole run to `seconds` (300 unless set); math.inf means no limit, as no_timeout()."
#define DROVIK_STEP_TIMEOUT_DOC "Limit every regular step; math.inf means no limit, as no_step_timeout()."
// Settings that the builder keeps but that no run acts on.
#define DROVIK_KEPT_ONLY_DOC(what) what " Kept on the builder only: it is not carried into the Workflow and does not act on runs."
#define DROVIK_CHECKPOINT_STORE_DOC \
  DROVIK_KEPT_ONLY_DOC("Keep `store` (any object) on the builder, replacing an earlier one.") \
  " No run saves checkpoints to it; save WorkflowCheckpoint records with FileCheckpointStore, ValkeyCheckpointStore " \
  "or a CheckpointStore subclass directly. The first call in a process logs a warning saying so."
#define DROVIK_CHECKPOINT_AFTER_STEP_DOC \
  DROVIK_KEPT_ONLY_DOC("Set the checkpoint-after-each-step flag.") \
  " No run checkpoints after its steps; capture a run with WorkflowHandler.snapshot() and save it with " \
  "FileCheckpointStore, ValkeyCheckpointStore or a CheckpointStore subclass. The first call in a process logs a " \
  "warning saying so."
#define DROVIK_WITH_HISTORY_DOC \
  DROVIK_KEPT_ONLY_DOC("Set the history flag.") \
  " No run records a history; build one with WorkflowHistory, and keep checkpoints with FileCheckpointStore, " \
  "ValkeyCheckpointStore or a CheckpointStore subclass. The first call in a process logs a warning saying so."

void workflow_init(PyWorkflow* self, nb::handle name, nb::handle steps, nb::handle timeout, nb::handle policy,
                   nb::handle auto_publish, nb::handle retry_config) {
  if (!PyUnicode_Check(name.ptr())) throw nb::type_error("'name' must be a str");
  PyWorkflow wf;
  wf.name = str_utf8(name);
  wf.steps = extract_step_wrappers(steps);
  wf.timeout = optional_seconds(timeout, "timeout");
  if (unlimited(wf.timeout)) {  // math.inf: no limit at all, as WorkflowBuilder.no_timeout()
    wf.timeout.reset();
    wf.no_time_limit = true;
  }
  if (!policy.is_none()) {
    auto idx = enum_index<SessionPausePolicyEnum>(policy);
    if (!idx) throw nb::type_error("'session_pause_policy' must be a SessionPausePolicy or None");
    wf.session_pause_policy = static_cast<core::SessionPausePolicy>(*idx);
  }
  if (!auto_publish.is_none()) {
    auto flag = flag_of(auto_publish);
    if (!flag) throw nb::type_error("'auto_publish_events' must be a bool or None");
    wf.auto_publish_events = *flag;
  }
  if (auto c = read_retry_config(retry_config, "retry_config")) wf.retry_config = *c;
  new (self) PyWorkflow(std::move(wf));
}

rt::Task<core::WfResult<core::WorkflowHandler>> start_run(std::shared_ptr<const core::Workflow> wf, core::Json input,
                                                          core::SharedRegistry registry,
                                                          std::shared_ptr<InputLedger> inputs,
                                                          std::shared_ptr<const void> run_data) {
  auto task = wf->run(std::move(input), std::move(registry),
                      core::RunInputs{std::move(inputs), nullptr, false, std::move(run_data), {}});
  auto started = co_await std::move(task);
  co_return started;
}

// Drives `start` to its end on the calling thread (interpreter lock held). For a start whose waits are all on
// state that nobody else can reach yet (a fresh run's context), so nothing it waits for needs another thread;
// should it wait all the same, the hand-offs the thread holds go to the run time first.
void drive_start_here(rt::Task<core::WfResult<core::WorkflowHandler>> start,
                      std::optional<core::WfResult<core::WorkflowHandler>>& started, std::exception_ptr& error) {
  // The interpreter lock stays held: letting it go would let the run's first plain step take it and keep this
  // thread waiting for it back.
  // One context per thread serves the starts made there one after the other (a start nested in another gets one
  // of its own): making and tearing down a context for each run costs more than the start's own work. A context
  // left with work it did not finish is dropped with that work, as a context of the start's own would be.
  thread_local std::optional<asio::io_context> t_reused;
  thread_local bool t_in_use = false;
  std::optional<asio::io_context> nested;
  const bool reusing = !t_in_use;
  if (reusing && !t_reused) t_reused.emplace(1);
  asio::io_context& here = reusing ? *t_reused : nested.emplace(1);
  struct Release {
    bool reusing;
    ~Release() {
      if (!reusing) return;
      t_in_use = false;
      if (!t_reused->stopped()) t_reused.reset();
    }
  } release{reusing};
  if (reusing) t_in_use = true;
  here.restart();
  auto body = [](rt::Task<core::WfResult<core::WorkflowHandler>> t,
                 std::optional<core::WfResult<core::WorkflowHandler>>* out) -> rt::Task<void> {
    out->emplace(co_await std::move(t));
  };
  bool done = false;
  asio::co_spawn(here, body(std::move(start), &started), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  here.poll();
  if (!done) {
    rt::HeldHandOffs::release();
    here.run();
  }
}

// Whether the run's engine work belongs on the caller's loop: every step is a coroutine step (so the run cannot
// go on without that loop anyway) and there is no sub-workflow. A plain step may run while the loop is idle, and
// its run keeps going meanwhile on the run time.
bool runs_on_loop(const PyWorkflow& self) {
  if (!self.sub_workflow_steps.empty() || self.steps.empty()) return false;
  for (const nb::object& s : self.steps)
    if (!nb::cast<const PyStepWrapper&>(s).is_async) return false;
  return true;
}

// Whether the runs of `self` can share one engine workflow: its registrations then hold nothing of one run (the
// loop and context variables come with the run's context instead). A step with a concurrency limit holds its
// limit's semaphore, which is each run's own; sub-workflow steps capture the locals for their child runs.
bool shares_engine(const PyWorkflow& self) {
  if (!self.sub_workflow_steps.empty() || !self.parallel_steps.empty()) return false;
  for (const nb::object& s : self.steps)
    if (nb::cast<const PyStepWrapper&>(s).max_concurrency > 0) return false;
  return true;
}

// The engine workflow of a run of `self` with `locals`: the shared one while it describes the wrappers as they are,
// else one of the run's own.
std::shared_ptr<const core::Workflow> run_engine(const PyWorkflow& self, const SharedLocals& locals,
                                                 const std::shared_ptr<InputLedger>& inputs, bool& shared) {
  shared = false;
  const std::uint64_t changes = step_wrapper_changes();
  if (self.shared_engine && self.shared_engine_changes == changes) {
    shared = true;
    return self.shared_engine;
  }
  self.shared_engine.reset();
  if (!shares_engine(self)) return build_workflow(self, locals, inputs);
  // Built with no locals of a run and a ledger of no run (only its presence counts: step output is noted in the
  // ledger each run hands its loop).
  self.shared_engine = build_workflow(self, nullptr, inputs);
  self.shared_engine_changes = changes;
  shared = true;
  return self.shared_engine;
}

nb::object workflow_run(const PyWorkflow& self, nb::kwargs kwargs) {
  AsioRecycling recycling;  // the run's first coroutine frames are made here
  core::Json input = py_dict_to_json(kwargs);
  SharedLocals locals = capture_task_locals();
  if (!locals) throw nb::python_error();
  auto inputs = std::make_shared<InputLedger>();
  bool shared = false;
  std::shared_ptr<const core::Workflow> engine = run_engine(self, locals, inputs, shared);
  // A shared engine workflow's steps find the run's locals in its context.
  std::shared_ptr<const void> run_data = shared ? std::shared_ptr<const void>(locals) : nullptr;
  core::SharedRegistry registry = current_session_registry();
  // A run of coroutine steps does its engine work on the caller's loop: routing from one step to the next never
  // leaves the loop's thread. Other runs stay on the run time.
  std::optional<asio::any_io_executor> ex;
  if (runs_on_loop(self)) ex = loop_engine_executor(locals);
  const bool loop_run = ex.has_value();
  auto to_py = [engine, inputs, loop_run](UnclaimedRun&& r, bool pending) {
    return started_run_outcome(std::move(r), pending, engine, inputs, loop_run);
  };
  if (!rt::on_runtime_thread()) {
    // The start only fills the run's fresh context and queues its start event: done here, it costs no round
    // trip to the run time (or a turn of the loop) and back, and the awaitable is done already. (On a run-time
    // thread the start stays a task: work it queues there must not wait behind the caller's own handler.)
    auto run_ex = rt::make_strand(ex ? *ex : rt::Runtime::shared().executor());
    // The handler's Python object comes first: from the run's start until its handler is filled in, no Python
    // code runs, and the start reaches the run time (waking the worker that takes it) only at the end.
    // The worker then finds the interpreter lock about to be let go, instead of waiting for it meanwhile.
    auto slot = std::make_shared<HandlerSlot>();
    nb::object handler = new_handler_object(slot);
    std::optional<core::WfResult<core::WorkflowHandler>> started;
    std::exception_ptr error;
    auto start_here = [&] {
      rt::HeldHandOffs held;
      core::RunInputs run_inputs{inputs, nullptr, false, std::move(run_data), {}};
      // A fresh run's context is free: its start is most often made right here, with no coroutine to drive.
      try {
        started = engine->try_start_on(run_ex, input, registry, run_inputs);
      } catch (...) {
        error = std::current_exception();
        return;
      }
      if (!started) {
        auto start = engine->run_on(run_ex, std::move(input), std::move(registry), std::move(run_inputs));
        drive_start_here(std::move(start), started, error);
      }
      if (!error && started && *started) {
        fill_handler_slot(*slot, std::move(**started), engine, inputs, loop_run);
      }
    };
    // A run on this loop goes as far as it can right here: up to its first step's task, made on this loop, with
    // no wake-up of the loop and no turn of it in between.
    if (loop_run) {
      run_then_drain(*locals, start_here);
    } else {
      start_here();
    }
    PyOutcome outcome = PyRef::steal(handler.release().ptr());
    if (error) {
      outcome = unexpected(error_from_exception(error));
    } else if (!started) {
      outcome = unexpected(error_from_exception(std::make_exception_ptr(std::logic_error("the run did not start"))));
    } else if (!*started) {
      outcome = unexpected(binding_error_to_py_err(workflow_error_to_binding(started->error())));
    }
    // A run that started is handed over in an awaitable that gives its handler at once; a run that did not start
    // raises through an asyncio future, which reports an error nobody retrieved.
    PyObject* done = outcome.has_value() ? started_run_awaitable(std::move(outcome).value().release())
                                         : done_future(std::move(outcome));
    if (!done) throw nb::python_error();
    return nb::steal(done);
  }
  // A run whose future is cancelled before it takes the handler, or whose loop is gone, is aborted, as is one whose
  // future is let go of without being awaited.
  PyObject* future_type = started_run_future_type();
  if (!future_type) throw nb::python_error();
  auto body = unclaimed_run(start_run(engine, std::move(input), std::move(registry), inputs, std::move(run_data)));
  PyObject* fut = future_into_py_of(future_type, std::move(ex), locals, std::move(body), std::move(to_py));
  if (!fut) throw nb::python_error();
  return nb::steal(fut);
}

std::string name_arg(nb::handle name) {
  if (!PyUnicode_Check(name.ptr())) throw nb::type_error("'name' must be a str");
  return str_utf8(name);
}

bool bool_arg(nb::handle v, const char* what) {
  auto flag = flag_of(v);
  if (!flag) throw nb::type_error((std::string("'") + what + "' must be a bool").c_str());
  return *flag;
}

core::SessionPausePolicy policy_arg(nb::handle v) {
  auto idx = enum_index<SessionPausePolicyEnum>(v);
  if (!idx) throw nb::type_error("'policy' must be a SessionPausePolicy");
  return static_cast<core::SessionPausePolicy>(*idx);
}

// The builder's limits take a number and nothing else (None included): one message for every refused value.
double seconds_arg(nb::handle v) {
  const double d = v.is_none() ? -1.0 : PyFloat_AsDouble(v.ptr());
  if (v.is_none() || (d == -1.0 && PyErr_Occurred())) {
    PyErr_Clear();
    throw nb::type_error("'seconds' must be a float");
  }
  return d;
}

// A float as its shortest decimal form, always with a fraction or an exponent ("300.0", "1.5", "1e20").
std::string float_text(double v) {
  return rt::shortest_float_text(v);
}

nb::object builder_new(nb::handle name) {
  PyWorkflowBuilder b;
  b.name = name_arg(name);
  return make_instance<PyWorkflowBuilder>(std::move(b));
}

// Settings that the builder keeps but that no run acts on: the first use of each in a process says so once.
constexpr std::string_view kBuilderTarget = "drovik::workflow";
#define DROVIK_KEPT_ONLY_WARNING(setting) \
  "WorkflowBuilder." setting "() is kept on the builder only and does not act on runs: "
#define DROVIK_STORE_CLASSES "FileCheckpointStore, ValkeyCheckpointStore or a CheckpointStore subclass"
constexpr const char* kCheckpointStoreWarning =
    DROVIK_KEPT_ONLY_WARNING("checkpoint_store") "no run saves checkpoints to the store; save WorkflowCheckpoint "
    "records with " DROVIK_STORE_CLASSES " directly";
constexpr const char* kCheckpointAfterStepWarning =
    DROVIK_KEPT_ONLY_WARNING("checkpoint_after_step") "no run checkpoints after its steps; capture a run with "
    "WorkflowHandler.snapshot() and save it with " DROVIK_STORE_CLASSES;
constexpr const char* kWithHistoryWarning =
    DROVIK_KEPT_ONLY_WARNING("with_history") "no run records a history; build one with WorkflowHistory, and keep "
    "checkpoints with " DROVIK_STORE_CLASSES;

void warn_once(std::atomic<bool>& said, const char* message) {
  if (!said.exchange(true, std::memory_order_relaxed)) DROVIK_WARN(kBuilderTarget, message);
}

std::atomic<bool> g_said_checkpoint_store{false};
std::atomic<bool> g_said_checkpoint_after_step{false};
std::atomic<bool> g_said_with_history{false};

// Exclusive use of a builder for one setting call (BuilderUse).
class BuilderCall {
 public:
  explicit BuilderCall(PyWorkflowBuilder& b) : flag_(b.in_use.flag) { flag_.acquire_exclusive(); }
  ~BuilderCall() { flag_.release_exclusive(); }
  BuilderCall(const BuilderCall&) = delete;
  BuilderCall& operator=(const BuilderCall&) = delete;

 private:
  BorrowFlag& flag_;
};

template <class F>
auto workflow_chain(F f) {
  return [f](PyWorkflowBuilder& b, nb::handle arg) -> nb::object {
    {
      BuilderCall use(b);
      f(b, arg);
    }
    return nb::find(&b);
  };
}

template <class F>
auto workflow_chain0(F f) {
  return [f](PyWorkflowBuilder& b) -> nb::object {
    {
      BuilderCall use(b);
      f(b);
    }
    return nb::find(&b);
  };
}

void define_builder(nb_class_t<PyWorkflowBuilder>& cls) {
  cls.def("__init__", [](PyWorkflowBuilder* self, nb::handle name) {
    PyWorkflowBuilder b;
    b.name = name_arg(name);
    new (self) PyWorkflowBuilder(std::move(b));
  }, nb::arg("name").none());
  cls.def_prop_ro("name", [](const PyWorkflowBuilder& b) { return b.name; });
  cls.def("step", workflow_chain([](PyWorkflowBuilder& b, nb::handle s) {
    if (!is_instance<PyStepWrapper>(s)) throw nb::type_error("'registration' must be a _StepWrapper");
    b.steps.push_back(nb::borrow(s));
  }), nb::arg("registration").none(), DROVIK_DOC("step($self, registration)", "Add a step."));
  cls.def("timeout", workflow_chain([](PyWorkflowBuilder& b, nb::handle v) {
            b.timeout = seconds_arg(v);
            if (unlimited(b.timeout)) b.timeout.reset();
          }),
          nb::arg("seconds").none(), DROVIK_DOC("timeout($self, seconds)", DROVIK_BUILDER_TIMEOUT_DOC));
  cls.def("no_timeout", workflow_chain0([](PyWorkflowBuilder& b) { b.timeout.reset(); }),
          DROVIK_DOC("no_timeout($self)", "Run without a time limit."));
  cls.def("step_timeout",
          workflow_chain([](PyWorkflowBuilder& b, nb::handle v) {
            const double s = seconds_arg(v);
            if (unlimited(s)) {
              b.step_timeout.reset();
            } else {
              b.step_timeout = seconds_to_duration(s);
            }
          }),
          nb::arg("seconds").none(), DROVIK_DOC("step_timeout($self, seconds)", DROVIK_STEP_TIMEOUT_DOC));
  cls.def("no_step_timeout", workflow_chain0([](PyWorkflowBuilder& b) { b.step_timeout.reset(); }),
          DROVIK_DOC("no_step_timeout($self)", "Clear the step limit."));
  cls.def("retry_config", workflow_chain([](PyWorkflowBuilder& b, nb::handle v) {
    if (v.is_none()) throw nb::type_error("'config' must be a RetryConfig");
    b.retry_config = read_retry_config(v, "config");
  }), nb::arg("config").none(),
          DROVIK_DOC("retry_config($self, config)", "Set the workflow-level retry settings (a copy of `config`)."));
  cls.def("no_retry", workflow_chain0([](PyWorkflowBuilder& b) {
    core::RetryConfig none;
    none.max_retries = 0;
    b.retry_config = none;
  }), DROVIK_DOC("no_retry($self)", "Retry nothing: retry settings with max_retries 0."));
  cls.def("clear_retry_config", workflow_chain0([](PyWorkflowBuilder& b) { b.retry_config.reset(); }),
          DROVIK_DOC("clear_retry_config($self)", "Remove the workflow-level retry settings."));
  cls.def("checkpoint_store",
          workflow_chain([](PyWorkflowBuilder& b, nb::handle v) {
            b.checkpoint_store = nb::borrow(v);
            warn_once(g_said_checkpoint_store, kCheckpointStoreWarning);
          }),
          nb::arg("store").none(), DROVIK_DOC("checkpoint_store($self, store)", DROVIK_CHECKPOINT_STORE_DOC));
  cls.def("checkpoint_after_step",
          workflow_chain([](PyWorkflowBuilder& b, nb::handle v) {
            b.checkpoint_after_step = bool_arg(v, "enabled");
            warn_once(g_said_checkpoint_after_step, kCheckpointAfterStepWarning);
          }),
          nb::arg("enabled").none(),
          DROVIK_DOC("checkpoint_after_step($self, enabled)", DROVIK_CHECKPOINT_AFTER_STEP_DOC));
  cls.def("auto_publish_events",
          workflow_chain([](PyWorkflowBuilder& b, nb::handle v) { b.auto_publish_events = bool_arg(v, "enabled"); }),
          nb::arg("enabled").none(),
          DROVIK_DOC("auto_publish_events($self, enabled)", "Publish lifecycle events on the run's stream."));
  cls.def("session_pause_policy",
          workflow_chain([](PyWorkflowBuilder& b, nb::handle v) { b.session_pause_policy = policy_arg(v); }),
          nb::arg("policy").none(),
          DROVIK_DOC("session_pause_policy($self, policy)", "What a pause does with live references."));
  cls.def("with_history",
          workflow_chain0([](PyWorkflowBuilder& b) {
            b.with_history = true;
            warn_once(g_said_with_history, kWithHistoryWarning);
          }),
          DROVIK_DOC("with_history($self)", DROVIK_WITH_HISTORY_DOC));
  cls.def(
      "build",
      [](const PyWorkflowBuilder& b) {
        if (b.steps.empty() && b.sub_workflow_steps.empty() && b.parallel_steps.empty())
          throw nb::value_error("workflow must have at least one step");
        PyWorkflow wf;
        wf.timeout = b.timeout;
        wf.no_time_limit = !b.timeout;
        wf.name = b.name;
        wf.steps = b.steps;
        wf.sub_workflow_steps = b.sub_workflow_steps;
        wf.parallel_steps = b.parallel_steps;
        wf.step_timeout = b.step_timeout;
        wf.retry_config = b.retry_config;
        wf.auto_publish_events = b.auto_publish_events;
        wf.session_pause_policy = b.session_pause_policy;
        return make_instance<PyWorkflow>(std::move(wf));
      },
      DROVIK_DOC("build($self)", "A new Workflow from the builder's settings."));
  cls.def("__repr__", [](const PyWorkflowBuilder& b) {
    std::string t = b.timeout ? "Some(" + float_text(*b.timeout) + ")" : std::string("None");
    return "WorkflowBuilder(name=" + core::Json(b.name).dump() + ", steps=" + std::to_string(b.steps.size()) +
           ", timeout=" + t + ")";
  });
}

constexpr ClassDef<PyWorkflowBuilder> kWorkflowBuilderDef{
    .doc = DROVIK_DOC("WorkflowBuilder(name)",
                      "Assembles a Workflow step by step.\n\n"
                      "Each configuration method returns the builder itself, so calls chain; `build()` produces "
                      "the validated, ready-to-run workflow."),
    .subclassable = false,
    .define = &define_builder};

void define_workflow(nb_class_t<PyWorkflow>& cls) {
  cls.def_static("builder", &builder_new, nb::arg("name").none(),
                 DROVIK_DOC("builder(name)", "A new WorkflowBuilder."));
  cls.def("__init__", &workflow_init, nb::arg("name").none(), nb::arg("steps").none(),
          nb::arg("timeout").none() = nb::none(), nb::arg("session_pause_policy").none() = nb::none(),
          nb::arg("auto_publish_events").none() = nb::none(), nb::arg("retry_config").none() = nb::none());
  cls.def("run", &workflow_run,
          DROVIK_DOC("run($self, /, **kwargs)",
                     "Start a run with the keyword arguments as the start event's data.\n\n"
                     "Returns an awaitable of the run's WorkflowHandler. The run starts at this call; until "
                     "the awaitable has given the handler out it is the only way to the run, so a run whose "
                     "awaitable is cancelled, or dropped without being awaited, is aborted. Once handed out, "
                     "the handler may be dropped: the run goes on to its end."));
  cls.def("__repr__", [](const PyWorkflow&) { return "Workflow(...)"; });
}

constexpr ClassDef<PyWorkflow> kWorkflowDef{
    .doc = DROVIK_DOC("Workflow(name, steps, timeout=None, session_pause_policy=None, auto_publish_events=None, "
                      "retry_config=None)",
                      "A runnable workflow: a name, its steps and its run settings.\n\n"
                      "`timeout` limits each run, in seconds from its start: None keeps the default of 300 "
                      "seconds, math.inf means no limit at all (as WorkflowBuilder.no_timeout()); the run then "
                      "ends only by a stop event, an error, a stop command or an abort. The limit also runs while "
                      "the run waits for human input. When it fires, the run ends: its event stream just stops, "
                      "and snapshot() and respond_to_input() raise \"Workflow error: internal channel closed\", "
                      "as every call does after the run has ended. WorkflowHandler.result() is where the reason "
                      "an ended run stopped is read: it raises the timeout error."),
    .subclassable = false,
    .define = &define_workflow};

}  // namespace

DROVIK_PY_CLASS(PyWorkflow, kWorkflowDef);
DROVIK_PY_CLASS(PyWorkflowBuilder, kWorkflowBuilderDef);

// ---- stub records ----------------------------------------------------------------------------------------

namespace {

constexpr StubTypeFn kWorkflowWorkflowStub = &stub_class_type<PyWorkflow>;
constexpr StubTypeFn kBuilderStub = &stub_class_type<PyWorkflowBuilder>;
constexpr StubTypeFn kHandlerStub = &stub_class_type<PyWorkflowHandler>;
constexpr StubTypeFn kStepStub = &stub_class_type<PyStepWrapper>;
constexpr StubTypeFn kPolicyStub = &stub_class_type<EnumObject<SessionPausePolicyEnum>>;
constexpr StubTypeFn kWorkflowRetryStub = &stub_class_type<PyRetryConfig>;

constexpr ParameterStub kWorkflowParams[] = {
    {"name", ParamKind::PositionalOrKeyword, stub_str},
    {"steps", ParamKind::PositionalOrKeyword, &stub_sequence<kStepStub>},
    {"timeout", ParamKind::PositionalOrKeyword, &stub_optional<stub_float>, &stub_default_none},
    {"session_pause_policy", ParamKind::PositionalOrKeyword, &stub_optional<kPolicyStub>, &stub_default_none},
    {"auto_publish_events", ParamKind::PositionalOrKeyword, &stub_optional<stub_bool>, &stub_default_none},
    {"retry_config", ParamKind::PositionalOrKeyword, &stub_optional<kWorkflowRetryStub>, &stub_default_none}};
constexpr ParameterStub kRunParams[] = {{"kwargs", ParamKind::VarKeyword, stub_any}};
constexpr ParameterStub kResumeParams[] = {
    {"snapshot_json", ParamKind::PositionalOrKeyword, stub_str},
    {"steps", ParamKind::PositionalOrKeyword, &stub_sequence<kStepStub>},
    {"timeout", ParamKind::PositionalOrKeyword, &stub_optional<stub_float>, &stub_default_none}};
constexpr ParameterStub kNameParams[] = {{"name", ParamKind::PositionalOrKeyword, stub_str}};

// The `step` decorator (bound with the step wrapper), in its two forms: bare (@step), it returns the wrapper; with
// options only (@step(accepts=[...])), a decorator that does. Typed so, a checked program's steps keep their type.
constexpr StubTypeFn kEventTypesStub = &stub_optional<&stub_sequence<stub_str>>;
constexpr StubTypeFn kStepFunctionStub = &stub_text<"typing.Callable[..., typing.Any]", "typing">;
StubTypeInfo step_decorator_stub() {
  return detail::stub_wrap("typing.Callable[[typing.Callable[..., typing.Any]], ", kStepStub(), "]", "typing");
}
constexpr ParameterStub kStepBareParams[] = {
    {"func", ParamKind::PositionalOrKeyword, kStepFunctionStub},
    {"accepts", ParamKind::KeywordOnly, kEventTypesStub, &stub_default_none},
    {"emits", ParamKind::KeywordOnly, kEventTypesStub, &stub_default_none},
    {"max_concurrency", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>}};
constexpr ParameterStub kStepOptionsParams[] = {
    {"func", ParamKind::PositionalOrKeyword, stub_none, &stub_default_none},
    {"accepts", ParamKind::KeywordOnly, kEventTypesStub, &stub_default_none},
    {"emits", ParamKind::KeywordOnly, kEventTypesStub, &stub_default_none},
    {"max_concurrency", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>}};
DROVIK_STUB_FUNCTION(.name = "step", .params = kStepBareParams, .ret = kStepStub);
DROVIK_STUB_FUNCTION(.name = "step", .params = kStepOptionsParams, .ret = &step_decorator_stub);
constexpr MethodStub kWorkflowMethods[] = {
    {"__new__", kWorkflowParams, nullptr, "", MethodKind::Constructor},
    {"run", kRunParams, &stub_true_coroutine<kHandlerStub>,
     "Start a run with the keyword arguments as the start event's data.\n\n"
     "Returns an awaitable of the run's WorkflowHandler. The run starts at this call; until the awaitable has "
     "given the handler out it is the only way to the run, so a run whose awaitable is cancelled, or dropped "
     "without being awaited, is aborted. Once handed out, the handler may be dropped: the run goes on to its end."},
    {"builder", kNameParams, kBuilderStub, "A new WorkflowBuilder.", MethodKind::Static},
    {"resume", kResumeParams, &stub_coroutine<kHandlerStub>,
     "Start a run again from a snapshot text (awaitable of its WorkflowHandler).\n\n"
     "A resumed run whose awaitable is cancelled, or dropped without being awaited, before it has given the "
     "handler out is aborted.",
     MethodKind::Static},
    {"resume_with_session_refs", kResumeParams, &stub_coroutine<kHandlerStub>,
     "As resume, rebuilding the live objects that the snapshot carries in serialised form.", MethodKind::Static},
};
DROVIK_STUB_METHOD_BLOCK(PyWorkflow, .methods = kWorkflowMethods);

constexpr ParameterStub kRegistrationParams[] = {{"registration", ParamKind::PositionalOrKeyword, kStepStub}};
constexpr StubTypeFn kWorkflowSubStepStub = &stub_class_type<PySubWorkflowStep>;
constexpr StubTypeFn kParallelStepStub = &stub_class_type<PyParallelSubWorkflowsStep>;
constexpr ParameterStub kWorkflowSubStepParams[] = {{"step", ParamKind::PositionalOrKeyword, kWorkflowSubStepStub}};
constexpr ParameterStub kParallelStepParams[] = {{"step", ParamKind::PositionalOrKeyword, kParallelStepStub}};
constexpr ParameterStub kSecondsParams[] = {{"seconds", ParamKind::PositionalOrKeyword, stub_float}};
constexpr ParameterStub kStoreParams[] = {{"store", ParamKind::PositionalOrKeyword, stub_any}};
constexpr ParameterStub kEnabledParams[] = {{"enabled", ParamKind::PositionalOrKeyword, stub_bool}};
constexpr ParameterStub kPolicyParams[] = {{"policy", ParamKind::PositionalOrKeyword, kPolicyStub}};
constexpr ParameterStub kWorkflowConfigParams[] = {{"config", ParamKind::PositionalOrKeyword, kWorkflowRetryStub}};
constexpr MemberStub kBuilderGetters[] = {{"name", stub_str, "The workflow's name."}};
constexpr MethodStub kWorkflowBuilderMethods[] = {
    {"__new__", kNameParams, nullptr, "", MethodKind::Constructor},
    {"step", kRegistrationParams, kBuilderStub, "Add a step."},
    {"add_subworkflow_step", kWorkflowSubStepParams, kBuilderStub, "Add a sub-workflow step."},
    {"add_parallel_subworkflows", kParallelStepParams, kBuilderStub, "Add a parallel sub-workflows step."},
    {"timeout", kSecondsParams, kBuilderStub, DROVIK_BUILDER_TIMEOUT_DOC},
    {"no_timeout", {}, kBuilderStub, "Run without a time limit."},
    {"step_timeout", kSecondsParams, kBuilderStub, DROVIK_STEP_TIMEOUT_DOC},
    {"no_step_timeout", {}, kBuilderStub, "Clear the step limit."},
    {"retry_config", kWorkflowConfigParams, kBuilderStub, "Set the workflow-level retry settings (a copy of `config`)."},
    {"no_retry", {}, kBuilderStub, "Retry nothing: retry settings with max_retries 0."},
    {"clear_retry_config", {}, kBuilderStub, "Remove the workflow-level retry settings."},
    {"checkpoint_store", kStoreParams, kBuilderStub, DROVIK_CHECKPOINT_STORE_DOC},
    {"checkpoint_after_step", kEnabledParams, kBuilderStub, DROVIK_CHECKPOINT_AFTER_STEP_DOC},
    {"auto_publish_events", kEnabledParams, kBuilderStub, "Publish lifecycle events on the run's stream."},
    {"session_pause_policy", kPolicyParams, kBuilderStub, "What a pause does with live references."},
    {"with_history", {}, kBuilderStub, DROVIK_WITH_HISTORY_DOC},
    {"build", {}, kWorkflowWorkflowStub, "A new Workflow from the builder's settings."},
};
DROVIK_STUB_METHOD_BLOCK(PyWorkflowBuilder, .getters = kBuilderGetters, .methods = kWorkflowBuilderMethods);

}  // namespace

std::shared_ptr<const core::Workflow> build_workflow(const PyWorkflow& wf, const SharedLocals& locals) {
  return build_workflow(wf, locals, nullptr);
}

std::shared_ptr<const core::Workflow> build_workflow(const PyWorkflow& wf, const SharedLocals& locals,
                                                     const std::shared_ptr<InputLedger>& inputs) {
  core::WorkflowBuilder b(wf.name);
  b.timeout(core::DEFAULT_WORKFLOW_TIMEOUT);
  for (const nb::object& s : wf.steps) {
    const PyStepWrapper& w = nb::cast<const PyStepWrapper&>(s);
    core::StepRegistration reg = python_step_registration(w, locals);
    if (wf.step_timeout && !reg.timeout) reg.timeout = *wf.step_timeout;
    // The step task notes the input requests among the step's output in the run's ledger (`inputs`, handed to
    // the run): a wrapper coroutine around the handler would cost every step call a frame.
    if (inputs) reg.notes_input_requests = true;
    b.step(std::move(reg));
  }
  add_sub_workflow_steps(b, wf, locals);
  if (wf.no_time_limit) {
    b.no_timeout();
  } else if (wf.timeout) {
    b.timeout(seconds_to_duration(*wf.timeout));
  }
  b.auto_publish_events(wf.auto_publish_events);
  b.session_pause_policy(wf.session_pause_policy);
  if (wf.retry_config) b.retry_config(*wf.retry_config);
  auto built = b.build_shared();
  if (!built) throw_py_err(binding_error_to_py_err(workflow_error_to_binding(built.error())));
  return std::move(*built);
}

}  // namespace drovik::py
