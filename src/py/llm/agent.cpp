// The Python face of the agent loop: run_agent, run_agent_with_callback, AgentConfig, AgentEvent, AgentResult,
// typed_tool_simple and finish_workflow_tool, and the adaptor that runs a ToolDef's Python callable as a tool.
#include <nanobind/stl/string.h>

#include <memory>
#include <optional>
#include <utility>

#include "llm/agent.hpp"
#include "py/bridge.hpp"
#include "py/convert.hpp"
#include "py/llm/completion_model.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"
#include "py/run_usage.hpp"
#include "py/stub_meta.hpp"
#include "runtime/json.hpp"

namespace drovik::py {

// typed_tool.cpp: the fields of a tool whose handler receives an `args_model` instance built from the arguments.
ToolDefFields typed_tool_fields(nb::handle name, nb::handle description, nb::handle args_model, nb::handle handler,
                                nb::handle is_exit);

// The settings as a Python object holds them. Python can read but not change them after
// construction, and py_run_agent_with_callback copies cfg for each run, so one object can serve
// several runs, also at the same time.
struct PyAgentConfig {
  llm::AgentConfig cfg;  // without tools: those are passed with each run
};
// A specialisation has to be declared before the first use that would instantiate the general
// template, and not inside the unnamed namespace below, so the ClassInfo blocks stand up here next
// to their structs.
template <>
struct ClassInfo<PyAgentConfig> : ClassInfoDefaults {
  static constexpr const char* name = "AgentConfig";
};
// One event, owned by the Python object: callback_observer moves the loop's event in here, so a
// callback may keep the object after it returns.
struct PyAgentEvent {
  llm::AgentEvent ev;
};
template <>
struct ClassInfo<PyAgentEvent> : ClassInfoDefaults {
  static constexpr const char* name = "AgentEvent";
};
// Owns the finished run's result. agent_outcome moves it in once, and the properties convert from
// it to Python values when they are read.
struct PyAgentResult {
  llm::AgentResult res;
};
template <>
struct ClassInfo<PyAgentResult> : ClassInfoDefaults {
  static constexpr const char* name = "AgentResult";
};

using namespace llmtypes;

namespace {

// ---- the tool adaptor -------------------------------------------------------------------------------------------

llm::DrovikError tool_failure(std::string rendered, const std::string& name) {
  // A failing tool yields an error value carrying the tool's name, not a C++ exception, so execute
  // hands every handler failure that it sees back to the loop as an ordinary result.
  return llm::DrovikError::tool(std::move(rendered), name);
}

// What a handler returned as a tool output: a ToolOutput keeps both channels, anything else becomes the data.
// Interpreter lock held.
llm::LlmResult<llm::ToolOutput> tool_output_of(PyObject* value, const std::string& name) {
  nb::handle h(value);
  // A ToolOutput from the handler is taken over as it is, without a trip through JSON; the new
  // value no longer depends on the Python object, which the caller releases soon after.
  if (is_instance<PyToolOutput>(h)) return llm::ToolOutput(*nb::inst_ptr<PyToolOutput>(h)->out.borrow());
  try {
    // The returned value fills the data channel and the second channel stays empty.
    return llm::ToolOutput{py_to_json(h), std::nullopt};
  } catch (nb::python_error& e) {
    // Both catch blocks end with an error pending in the interpreter, which is where
    // render_pending_error below looks for the text. A Python exception is put back, a C++ one is
    // turned into a RuntimeError.
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return unexpected(tool_failure(render_pending_error(), name));
}

// tool_output_of in the context of the code that started the run, where the handler ran: Python code that the
// conversion reaches (a live object's __drovik_serialize__) sees that code's context variables, and inside a step a
// value without a JSON form becomes a session reference of the step's run. Interpreter lock held.
llm::LlmResult<llm::ToolOutput> tool_output_in_caller_context(PyObject* value, const std::string& name) {
  // The result travels through this variable because the callback can only return a Python object.
  // It stays empty when the callback did not get as far as storing a result.
  std::optional<llm::LlmResult<llm::ToolOutput>> out;
  PyObject* done = call_in_caller_context([&]() -> PyObject* {
    out.emplace(tool_output_of(value, name));
    // None only signals success here; the reference is given up right after the call.
    return Py_NewRef(Py_None);
  });
  Py_XDECREF(done);
  // An empty `out` means that the conversion never delivered a result, so the pending error is
  // reported as the tool's failure. Failures inside tool_output_of do not come this way: they are
  // already stored in `out` as error values.
  if (!out) return unexpected(tool_failure(render_pending_error(), name));
  return std::move(*out);
}

// Calls `handler(arguments)` in the context of the code that started the run, as a coroutine handler's body runs:
// a plain handler sees the caller's context variables, and a model call it makes inside a step counts in that
// step's run. A new reference or nullptr with the error set. Interpreter lock held.
PyObject* call_handler(PyObject* handler, const drovik::Json& arguments) {
  return call_in_caller_context([&]() -> PyObject* {
    // A new reference, released below whether or not the handler succeeded. The handler gets all
    // arguments as this single object, not spread over keyword parameters.
    PyObject* arg = json_to_py(arguments);
    if (!arg) return nullptr;
    PyObject* r = call_parking_at_exit([&] { return PyObject_CallOneArg(handler, arg); });
    Py_DECREF(arg);
    return r;
  });
}

// Presents one Python handler to the agent loop as an llm::Tool. Its fields are set in the
// constructor and not changed afterwards, so calls running at the same time share no mutable state
// here except what the Python handler itself holds. execute uses def_ and handler_ by reference
// and raw pointer, so the adaptor must outlive each task that it returns.
class PyToolAdapter final : public llm::Tool {
 public:
  PyToolAdapter(llm::ToolDefinition def, PyRef handler, bool is_async, bool is_exit)
      : def_(std::move(def)), handler_(std::move(handler)), is_async_(is_async), is_exit_(is_exit) {}

  llm::ToolDefinition definition() const override { return def_; }
  bool is_exit() const override { return is_exit_; }

  // Takes one of two paths. A plain handler is called and its result converted under a single hold
  // of the interpreter lock. A coroutine handler is called through host_await, the task suspends
  // until the coroutine finishes, and the lock is then taken again for the conversion. Both paths
  // end in tool_output_in_caller_context, so equal return values give equal outputs. `arguments`
  // is taken by value and therefore lives in the coroutine frame.
  rt::Task<llm::LlmResult<llm::ToolOutput>> execute(drovik::Json arguments) override {
    PyObject* handler = handler_.get();
    const std::string& name = def_.name;
    if (!is_async_) {
      // A plain function runs on this worker thread; the worker's other tasks move on meanwhile.
      co_return with_gil_blocking([&]() -> llm::LlmResult<llm::ToolOutput> {
        // A cancelled run starts no further handler; the error goes nowhere.
        if (awaitable_cancelled()) return unexpected(tool_failure("CancelledError: the run was cancelled", name));
        // Stays null if the call throws, so that a thrown nanobind error and a null return meet in
        // the same check below.
        PyObject* r = nullptr;
        try {
          r = call_handler(handler, arguments);
        } catch (nb::python_error& e) {
          // Makes the caught exception the pending error again, since render_pending_error reads
          // it from the interpreter.
          e.restore();
        }
        if (!r) return unexpected(tool_failure(render_pending_error(), name));
        // Takes over the new reference from call_handler. It is released at the end of this
        // lambda, while the interpreter lock is still held, also when the conversion fails.
        PyRef held = PyRef::steal(r);
        return tool_output_in_caller_context(held.get(), name);
      });
    }
    // For a coroutine function this call only creates the coroutine object; its body runs when
    // host_await drives it. Capturing `arguments` by reference is sound because the frame of
    // execute, which owns it, stays alive across the co_await below.
    std::function<PyObject*()> call = [handler, &arguments]() -> PyObject* { return call_handler(handler, arguments); };
    auto wait = host_await(std::move(call));
    auto r = co_await std::move(wait);
    // The error arrives as finished text, so no interpreter lock is needed here; only the tool's
    // name is added.
    if (!r) co_return unexpected(tool_failure(std::move(r).error().rendered, name));
    PyRef value = std::move(r).value();
    co_return with_gil_blocking([&]() {
      // Moves the reference into a local of the lambda so that it is dropped under the interpreter
      // lock. Left in the coroutine frame, it would be released when the frame is destroyed,
      // possibly on a thread without the lock.
      PyRef held = std::move(value);
      return tool_output_in_caller_context(held.get(), name);
    });
  }

 private:
  // execute refers to def_.name for its error texts across suspension points, so this must not be
  // replaced while a call is running.
  llm::ToolDefinition def_;
  PyRef handler_;
  // Chooses the path in execute. It is settled once in tool_adapters, so no call has to ask
  // `inspect` again.
  bool is_async_;
  bool is_exit_;
};

// The adaptors of a converted ToolDef list, each with its kind of handler decided now.
std::vector<llm::ToolHandle> tool_adapters(const std::vector<nb::object>& defs) {
  // The decision rests on the handler object itself and not on what it returns: only a handler for
  // which inspect.iscoroutinefunction gives True is awaited.
  nb::object inspect = nb::module_::import_("inspect");
  nb::object is_coro_fn = inspect.attr("iscoroutinefunction");
  std::vector<llm::ToolHandle> out;
  out.reserve(defs.size());
  for (const nb::object& d : defs) {
    llm::ToolDefinition def = tool_def_definition(d);
    nb::object handler = tool_def_handler(d);
    bool is_async = false;
    PyObject* r = PyObject_CallOneArg(is_coro_fn.ptr(), handler.ptr());
    if (!r) {
      // If the check itself raises, the handler counts as a plain function. The error has to be
      // cleared, or it would still be pending during the Python calls that follow.
      PyErr_Clear();
    } else {
      is_async = r == Py_True;
      Py_DECREF(r);
    }
    // The adaptor holds its own reference to the handler, because `handler` goes away at the end
    // of this loop pass while the tool is needed until the run ends.
    out.push_back(std::make_shared<PyToolAdapter>(std::move(def), PyRef::borrow(handler.ptr()), is_async,
                                                  tool_def_is_exit(d)));
  }
  return out;
}

// The binding lets None through for each argument, so None is refused here with an error that
// names the parameter. The result is dereferenced only after that check.
std::vector<nb::object> tools_arg(nb::handle tools) {
  if (tools.is_none()) throw_arg_mismatch("tools", tools, "Sequence");
  return *extract_tool_def_objects(tools);
}

// Returns shared ownership, because the run goes on after the Python call that started it has
// returned.
std::shared_ptr<llm::CompletionModel> model_arg(nb::handle model) {
  if (!is_completion_model(model)) throw_arg_mismatch("model", model, "CompletionModel");
  return shared_model(model);
}

// None becomes an empty optional, which stays distinct from an explicit temperature of 0.0. Other
// values are narrowed to single precision.
std::optional<float> opt_temperature(nb::handle v) {
  if (v.is_none()) return std::nullopt;
  return static_cast<float>(arg_f64(v, "temperature"));
}

// None becomes an empty optional and is not passed to arg_u32, which therefore only has to deal
// with values that were really given.
std::optional<std::uint32_t> opt_u32(nb::handle v, std::string_view param) {
  if (v.is_none()) return std::nullopt;
  return arg_u32(v, param);
}

// ---- running ----------------------------------------------------------------------------------------------------

rt::Task<llm::LlmResult<llm::AgentResult>> agent_body(SharedLocals locals, CancelProbePtr probe,
                                                      std::shared_ptr<llm::CompletionModel> model,
                                                      std::vector<llm::ChatMessage> messages, llm::AgentConfig cfg,
                                                      llm::AgentObserver observer) {
  // The parameters of agent_body are taken by value and moved on from its own frame, so the run
  // does not refer back to variables of start_agent, which returns while the run is in progress.
  auto run = llm::run_agent_with_callback(std::move(model), std::move(messages), std::move(cfg), std::move(observer));
  // Wraps the whole run, not single calls, so tools and observer alike run under the caller's
  // locals and the same cancel probe.
  auto scoped = with_task_locals(std::move(locals), std::move(run), std::move(probe));
  co_return co_await std::move(scoped);
}

// Converts the end of the run for the future: an error of the loop becomes a Python exception, a
// result becomes an AgentResult. Nothing is thrown from here on purpose; both ways are returned as
// a PyOutcome.
PyOutcome agent_outcome(llm::LlmResult<llm::AgentResult>&& r) {
  if (!r) return unexpected(binding_error_to_py_err(BindingError::general(r.error().to_string())));
  return instance_outcome(PyAgentResult{std::move(r).value()});
}

// Each event goes to the callback as a new AgentEvent; whatever the callback does or raises, the run goes on.
llm::AgentObserver callback_observer(nb::handle callback) {
  // Sharing the reference through a shared_ptr lets the observer be copied and moved without
  // touching the Python reference count, which may only change under the interpreter lock.
  auto cb = std::make_shared<PyRef>(PyRef::borrow(callback.ptr()));
  return [cb](llm::AgentEvent ev) {
    // Has to come before the lock is requested, since there is no interpreter left to take it from
    // once Python has shut down. The event is then dropped.
    if (!interpreter_alive()) return;
    with_gil_blocking([&] {
      // After a cancel the remaining events are dropped without calling Python code.
      if (awaitable_cancelled()) return;
      try {
        // The event is moved into the new object, so `ev` must not be read after this line.
        nb::object obj = make_instance<PyAgentEvent>(PyAgentEvent{std::move(ev)});
        // In the caller's context, as the run's tools are called.
        PyObject* r = call_in_caller_context([&] { return PyObject_CallOneArg(cb->get(), obj.ptr()); });
        // The callback's return value is ignored. Null means that it raised, and the error it left
        // is cleared below.
        if (r) Py_DECREF(r);
      } catch (nb::python_error&) {
        // dropped with the exception object
      } catch (const std::exception&) {
      }
      // Needed for the null return, which throws nothing and leaves the exception pending on this
      // thread, where a later Python call would trip over it.
      PyErr_Clear();
    });
  };
}

// The common end of both entry points: captures the caller's context, attaches the tools, starts
// the run and returns the awaitable. It must run on the calling Python thread with the interpreter
// lock held, since it reads the caller's locals and imports `inspect`.
nb::object start_agent(std::shared_ptr<llm::CompletionModel> model, std::vector<llm::ChatMessage> messages,
                       const std::vector<nb::object>& tools, llm::AgentConfig cfg, llm::AgentObserver observer) {
  // Comes first, so that a call without usable locals fails before any adaptor is built or any
  // work is started.
  SharedLocals locals = locals_or_throw();
  // Replaces whatever cfg.tools held. Both callers pass their own cfg, so an AgentConfig object in
  // Python does not pick up the tools of a run.
  cfg.tools = tool_adapters(tools);
  // The probe and the future need each other: the coroutine takes the probe when it is created,
  // and the probe can watch the future only once that exists. Hence it is created before and
  // connected after.
  auto probe = std::make_shared<CancelProbe>();
  nb::object fut = future_or_throw(future_into_py(
      locals, agent_body(locals, probe, std::move(model), std::move(messages), std::move(cfg), std::move(observer)),
      &agent_outcome));
  probe->watch(fut.ptr());
  return fut;
}

// Reads the arguments in the order of the signature, so with several bad ones the first is
// reported, and all of them are checked before the run starts. The settings no_finish_tool and
// finish_tool_name cannot be given here and keep the defaults of llm::AgentConfig.
nb::object py_run_agent(nb::handle model, nb::handle messages, nb::handle tools, nb::handle max_iterations,
                        nb::handle system_prompt, nb::handle temperature, nb::handle max_tokens,
                        nb::handle add_finish_tool, nb::handle tool_concurrency) {
  if (!is_completion_model(model)) throw_arg_mismatch("model", model, "CompletionModel");
  std::vector<llm::ChatMessage> msgs = chat_messages_from_py(messages, "messages");
  std::vector<nb::object> defs = tools_arg(tools);
  llm::AgentConfig cfg;
  cfg.max_iterations = arg_u32(max_iterations, "max_iterations");
  cfg.system_prompt = arg_opt_str(system_prompt, "system_prompt");
  cfg.temperature = opt_temperature(temperature);
  cfg.max_tokens = opt_u32(max_tokens, "max_tokens");
  cfg.add_finish_tool = arg_bool(add_finish_tool, "add_finish_tool");
  cfg.tool_concurrency = arg_u64(tool_concurrency, "tool_concurrency");
  // The empty observer means that no events are delivered to Python in this form of the call.
  return start_agent(with_run_usage(model_arg(model)), std::move(msgs), defs, std::move(cfg), llm::AgentObserver{});
}

// Differs from py_run_agent in that the settings come ready-made from an AgentConfig, whose values
// were checked when it was constructed, and in that events reach `callback`.
nb::object py_run_agent_with_callback(nb::handle model, nb::handle messages, nb::handle tools, nb::handle config,
                                      nb::handle callback) {
  if (!is_completion_model(model)) throw_arg_mismatch("model", model, "CompletionModel");
  std::vector<llm::ChatMessage> msgs = chat_messages_from_py(messages, "messages");
  std::vector<nb::object> defs = tools_arg(tools);
  if (!is_instance<PyAgentConfig>(config)) throw_arg_mismatch("config", config, "AgentConfig");
  // A copy, because start_agent writes the tools into it and moves it into the run, while the
  // Python object must stay as it was.
  llm::AgentConfig cfg = nb::inst_ptr<PyAgentConfig>(config)->cfg;
  llm::AgentObserver observer = callback_observer(callback);
  return start_agent(with_run_usage(model_arg(model)), std::move(msgs), defs, std::move(cfg), std::move(observer));
}

// Returns an ordinary ToolDef, so the run treats it like one built by hand; the step from
// arguments to `args_model` instance is part of the handler that typed_tool_fields supplies.
nb::object py_typed_tool_simple(nb::handle name, nb::handle description, nb::handle args_model, nb::handle handler,
                                nb::handle is_exit) {
  return make_instance<PyToolDef>(typed_tool_fields(name, description, args_model, handler, is_exit));
}

// Builds a new ToolDef on each call, with a small Python function as its handler so that it runs
// through the same adaptor as a user's tool.
nb::object py_finish_workflow_tool() {
  ToolDefFields f;
  f.name = llm::kFinishWorkflowToolName;
  f.description = "Signal that the workflow is finished and return a final answer to the user.";
  // The JSON schema asks for a string `result` and tolerates further keys. Since the handler
  // returns its whole argument, such keys also appear in the output.
  f.parameters = drovik::Json{
      {"type", "object"},
      {"properties",
       {{"result", {{"type", "string"}, {"description", "Final answer for the human. Free-form text."}}}}},
      {"required", drovik::Json::array({"result"})},
      {"additionalProperties", true},
  };
  nb::dict ns;
  // The handler gets the complete arguments object as its one parameter, so the call {"result":
  // "done"} returns {"result": "done"} and not the bare string. One dict serves as globals and
  // locals, so the definition ends up in ns.
  nb::object done = nb::steal(PyRun_String("def _finish(result): return result\n", Py_file_input, ns.ptr(), ns.ptr()));
  if (!done.is_valid()) throw nb::python_error();
  // Gives a borrowed reference and sets no exception for a missing key, which is why the error is
  // set by hand before throwing.
  PyObject* fn = PyDict_GetItemString(ns.ptr(), "_finish");
  if (!fn) {
    PyErr_SetString(PyExc_RuntimeError, "synth handler missing");
    throw nb::python_error();
  }
  // Takes a reference of its own, since the one from the dict is only borrowed and ns goes out of
  // scope at the end of this function.
  f.handler = PyRef::borrow(fn);
  f.is_exit = true;
  return make_instance<PyToolDef>(std::move(f));
}

// ---- classes ----------------------------------------------------------------------------------------------------

nb::object opt_f32_of(const std::optional<float>& v) {
  // Widening to double is exact but does not bring back digits lost on the way in: a temperature
  // given as 0.7 reads back as about 0.699999988, while 0.5 comes back unchanged.
  return v ? nb::object(nb::float_(static_cast<double>(*v))) : nb::none();
}

// Defines the keyword-only constructor and getters without setters, so a config is fixed once it
// has been built.
void define_agent_config(nb_class_t<PyAgentConfig>& cls) {
  // The arguments arrive as untyped handles that may be None, so the arg_ readers and not the
  // binding decide what is acceptable. The defaults given here are repeated in the signature text
  // of kAgentConfigDef and in kAgentConfigParams; a change has to be made in all three.
  cls.def(
      "__init__",
      [](PyAgentConfig* self, nb::handle max_iterations, nb::handle add_finish_tool, nb::handle no_finish_tool,
         nb::handle finish_tool_name, nb::handle system_prompt, nb::handle temperature, nb::handle max_tokens,
         nb::handle tool_concurrency) {
        // Filled completely before anything is written to `self`: if a reader throws halfway, no
        // half-built object is left behind.
        llm::AgentConfig c;
        c.max_iterations = arg_u32(max_iterations, "max_iterations");
        c.add_finish_tool = arg_bool(add_finish_tool, "add_finish_tool");
        c.no_finish_tool = arg_bool(no_finish_tool, "no_finish_tool");
        c.finish_tool_name = arg_opt_str(finish_tool_name, "finish_tool_name");
        c.system_prompt = arg_opt_str(system_prompt, "system_prompt");
        c.temperature = opt_temperature(temperature);
        c.max_tokens = opt_u32(max_tokens, "max_tokens");
        c.tool_concurrency = arg_u64(tool_concurrency, "tool_concurrency");
        // nanobind hands over raw storage, so the object has to be constructed in place; an
        // assignment would work on an object that does not exist yet.
        new (self) PyAgentConfig{std::move(c)};
      },
      nb::kw_only(), nb::arg("max_iterations").none() = 10, nb::arg("add_finish_tool").none() = false,
      nb::arg("no_finish_tool").none() = false, nb::arg("finish_tool_name").none() = nb::none(),
      nb::arg("system_prompt").none() = nb::none(), nb::arg("temperature").none() = nb::none(),
      nb::arg("max_tokens").none() = nb::none(), nb::arg("tool_concurrency").none() = 0);
  cls.def_prop_ro("max_iterations", [](const PyAgentConfig& s) { return s.cfg.max_iterations; },
                  "Most iterations that run tools before the last call.");
  cls.def_prop_ro("add_finish_tool", [](const PyAgentConfig& s) { return s.cfg.add_finish_tool; },
                  "Whether the built-in \"finish\" tool is offered.");
  cls.def_prop_ro("no_finish_tool", [](const PyAgentConfig& s) { return s.cfg.no_finish_tool; },
                  "Whether the built-in exit tool is left out.");
  cls.def_prop_ro("finish_tool_name", [](const PyAgentConfig& s) { return opt_str_of(s.cfg.finish_tool_name); },
                  "The exit tool's name; None means \"finish_workflow\".");
  cls.def_prop_ro("system_prompt", [](const PyAgentConfig& s) { return opt_str_of(s.cfg.system_prompt); },
                  "The system prompt put before the messages.");
  cls.def_prop_ro("temperature", [](const PyAgentConfig& s) { return opt_f32_of(s.cfg.temperature); },
                  "Sampling temperature of every model call (single precision).");
  cls.def_prop_ro(
      "max_tokens",
      [](const PyAgentConfig& s) -> nb::object {
        // The explicit nb::object gives both branches of the conditional one type; None stands for
        // no limit set.
        return s.cfg.max_tokens ? nb::object(nb::int_(*s.cfg.max_tokens)) : nb::none();
      },
      "Token limit of every model call.");
  cls.def_prop_ro("tool_concurrency", [](const PyAgentConfig& s) { return s.cfg.tool_concurrency; },
                  "Most tool calls executed at once in one iteration; 0 means no limit.");
  // Shows three of the eight settings. Others, such as the system prompt, do not appear, so two
  // configs with equal text may still differ.
  cls.def("__repr__", [](const PyAgentConfig& s) {
    return "AgentConfig(max_iterations=" + std::to_string(s.cfg.max_iterations) +
           ", tool_concurrency=" + std::to_string(s.cfg.tool_concurrency) +
           ", add_finish_tool=" + bool_word(s.cfg.add_finish_tool) + ")";
  });
}

constexpr ClassDef<PyAgentConfig> kAgentConfigDef{
    .doc = DROVIK_DOC("AgentConfig(*, max_iterations=10, add_finish_tool=False, no_finish_tool=False, "
                      "finish_tool_name=None, system_prompt=None, temperature=None, max_tokens=None, "
                      "tool_concurrency=0)",
                      "The settings of an agent run."),
    .define = &define_agent_config,
};
DROVIK_PY_CLASS(PyAgentConfig, kAgentConfigDef);

// There is no constructor, so Python code cannot create events; they come from callback_observer.
// The payload properties each belong to one kind and give None for the others: a tool_result event
// has tool_name and result, while its tool_call and had_tool_calls are None.
void define_agent_event(nb_class_t<PyAgentEvent>& cls) {
  using E = llm::AgentEvent;
  cls.def_prop_ro("kind", [](const PyAgentEvent& s) { return std::string(s.ev.kind()); },
                  "\"tool_called\", \"tool_result\" or \"iteration_complete\".");
  cls.def_prop_ro("iteration", [](const PyAgentEvent& s) { return s.ev.iteration(); },
                  "The zero-based iteration the event belongs to.");
  cls.def_prop_ro(
      "tool_call",
      [](const PyAgentEvent& s) -> nb::object {
        // get_if gives a null pointer when the event holds another alternative, so asking for the
        // wrong property gives None and does not raise.
        if (const auto* e = std::get_if<E::ToolCalled>(&s.ev.v)) return tool_call_to_py(e->tool_call);
        return nb::none();
      },
      "The model's tool call (tool_called only).");
  cls.def_prop_ro(
      "tool_name",
      [](const PyAgentEvent& s) -> nb::object {
        if (const auto* e = std::get_if<E::ToolResult>(&s.ev.v)) return str_of(e->tool_name);
        return nb::none();
      },
      "The called tool's name (tool_result only).");
  cls.def_prop_ro(
      "result",
      [](const PyAgentEvent& s) -> nb::object {
        if (const auto* e = std::get_if<E::ToolResult>(&s.ev.v)) return json_of(e->result);
        return nb::none();
      },
      "The tool's result (tool_result only).");
  cls.def_prop_ro(
      "had_tool_calls",
      [](const PyAgentEvent& s) -> nb::object {
        if (const auto* e = std::get_if<E::IterationComplete>(&s.ev.v)) return nb::bool_(e->had_tool_calls);
        return nb::none();
      },
      "Whether the model asked for tools in that iteration (iteration_complete only).");
  // The kind is printed without quotes, for example AgentEvent(kind=tool_called, iteration=0).
  cls.def("__repr__", [](const PyAgentEvent& s) {
    return std::string("AgentEvent(kind=") + s.ev.kind() + ", iteration=" + std::to_string(s.ev.iteration()) + ")";
  });
}

constexpr ClassDef<PyAgentEvent> kAgentEventDef{
    .doc = "One progress event of an agent run.",
    .define = &define_agent_event,
};
DROVIK_PY_CLASS(PyAgentEvent, kAgentEventDef);

// Like events, results have no constructor and come only from a run, through agent_outcome.
void define_agent_result(nb_class_t<PyAgentResult>& cls) {
  cls.def_prop_ro("response", [](const PyAgentResult& s) { return completion_response_to_py(s.res.response); },
                  "The final response.");
  // The conversation is converted again on each read, so code that looks at it repeatedly does
  // well to keep the list in a variable.
  cls.def_prop_ro("messages", [](const PyAgentResult& s) { return chat_messages_to_py(s.res.messages); },
                  "The conversation as the loop left it (without the final answer).");
  cls.def_prop_ro("iterations", [](const PyAgentResult& s) { return s.res.iterations; },
                  "The number of iterations that ran tools.");
  cls.def_prop_ro(
      "total_cost",
      [](const PyAgentResult& s) -> nb::object {
        // Tests whether a cost is present, not whether it is non-zero, so a reported cost of 0.0
        // stays 0.0 and is not shown as None.
        return s.res.total_cost ? nb::object(nb::float_(*s.res.total_cost)) : nb::none();
      },
      "The cost of every model call of the run; None when none reported one.");
  cls.def("__repr__", [](const PyAgentResult& s) {
    return "AgentResult(iterations=" + std::to_string(s.res.iterations) + ", cost=" + opt_float(s.res.total_cost) +
           ")";
  });
}

constexpr ClassDef<PyAgentResult> kAgentResultDef{
    .doc = "The outcome of an agent run.",
    .define = &define_agent_result,
};
DROVIK_PY_CLASS(PyAgentResult, kAgentResultDef);

// ---- module functions -------------------------------------------------------------------------------------------

int add_run_agent(PyObject* m, const char* name) {
  // The nb::arg entries are matched to the parameters of py_run_agent by position. All those
  // parameters are plain handles, so a swapped pair would still compile and silently mix up two
  // settings. `tools` has no default and must be given, although it is keyword-only.
  return add_module_function(
      m, name, &py_run_agent, nb::arg("model").none(), nb::arg("messages").none(), nb::kw_only(),
      nb::arg("tools").none(), nb::arg("max_iterations").none() = 10, nb::arg("system_prompt").none() = nb::none(),
      nb::arg("temperature").none() = nb::none(), nb::arg("max_tokens").none() = nb::none(),
      nb::arg("add_finish_tool").none() = false, nb::arg("tool_concurrency").none() = 0,
      DROVIK_DOC("run_agent(model, messages, *, tools, max_iterations=10, system_prompt=None, temperature=None, "
                 "max_tokens=None, add_finish_tool=False, tool_concurrency=0)",
                 "Run the model with the tools until it answers without calling one; awaitable AgentResult."));
}
// `config` and `callback` have no defaults, so leaving one out is an error of the call itself,
// before py_run_agent_with_callback is entered.
int add_run_agent_with_callback(PyObject* m, const char* name) {
  return add_module_function(
      m, name, &py_run_agent_with_callback, nb::arg("model").none(), nb::arg("messages").none(), nb::kw_only(),
      nb::arg("tools").none(), nb::arg("config").none(), nb::arg("callback").none(),
      DROVIK_DOC("run_agent_with_callback(model, messages, *, tools, config, callback)",
                 "run_agent with an AgentConfig, delivering each AgentEvent to `callback`."));
}
// All parameters are keyword-only, and only is_exit may be left out. Their order must follow
// py_typed_tool_simple, whose parameters all have the same type.
int add_typed_tool_simple(PyObject* m, const char* name) {
  return add_module_function(
      m, name, &py_typed_tool_simple, nb::kw_only(), nb::arg("name").none(), nb::arg("description").none(),
      nb::arg("args_model").none(), nb::arg("handler").none(), nb::arg("is_exit").none() = false,
      DROVIK_DOC("typed_tool_simple(*, name, description, args_model, handler, is_exit=False)",
                 "A ToolDef whose arguments build an `args_model` instance for the handler."));
}
int add_finish_workflow_tool(PyObject* m, const char* name) {
  return add_module_function(m, name, &py_finish_workflow_tool,
                             DROVIK_DOC("finish_workflow_tool()", "A ready-made exit tool named finish_workflow."));
}

// The names given here must agree with those in the DROVIK_STUB_FUNCTION entries below, or the
// stubs describe functions that the module does not have.
DROVIK_MODULE_ITEM("run_agent", add_run_agent);
DROVIK_MODULE_ITEM("run_agent_with_callback", add_run_agent_with_callback);
DROVIK_MODULE_ITEM("typed_tool_simple", add_typed_tool_simple);
DROVIK_MODULE_ITEM("finish_workflow_tool", add_finish_workflow_tool);

// ---- stubs ------------------------------------------------------------------------------------------------------

constexpr StubTypeFn kOptStr = &stub_optional<stub_str>;
constexpr StubTypeFn kOptInt = &stub_optional<stub_int>;
constexpr StubTypeFn kOptFloatT = &stub_optional<stub_float>;
// These are compile-time constants because some of them serve as template arguments below, as in
// stub_list<kAgentMessageStub>.
constexpr StubTypeFn kAgentConfigStub = &stub_class_type<PyAgentConfig>;
constexpr StubTypeFn kAgentResultStub = &stub_class_type<PyAgentResult>;
constexpr StubTypeFn kToolDefStub = &stub_class_type<PyToolDef>;
constexpr StubTypeFn kToolCallStub = &stub_class_type<PyToolCall>;
constexpr StubTypeFn kAgentResponseStub = &stub_class_type<PyCompletionResponse>;
constexpr StubTypeFn kAgentMessageStub = &stub_class_type<PyChatMessage>;
constexpr StubTypeFn kModelStub = &stub_class_type<PyCompletionModel>;

// Describes the constructor for type checkers, separately from the binding that Python runs. An
// entry without a default function, such as `tools` in kRunAgentParams, marks a required
// parameter.
constexpr ParameterStub kAgentConfigParams[] = {
    {"max_iterations", ParamKind::KeywordOnly, stub_int, &stub_default_int<10>},
    {"add_finish_tool", ParamKind::KeywordOnly, stub_bool, &stub_default_bool<false>},
    {"no_finish_tool", ParamKind::KeywordOnly, stub_bool, &stub_default_bool<false>},
    {"finish_tool_name", ParamKind::KeywordOnly, kOptStr, &stub_default_none},
    {"system_prompt", ParamKind::KeywordOnly, kOptStr, &stub_default_none},
    {"temperature", ParamKind::KeywordOnly, kOptFloatT, &stub_default_none},
    {"max_tokens", ParamKind::KeywordOnly, kOptInt, &stub_default_none},
    {"tool_concurrency", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>}};
// The stub lists the constructor as __new__ although the class binds __init__; the parameters are
// those of that __init__.
constexpr MethodStub kAgentConfigMethods[] = {{"__new__", kAgentConfigParams, nullptr, "", MethodKind::Constructor}};
// One entry per property of define_agent_config; a property added there also needs its type here.
// The optional types are those whose getters can give None.
constexpr MemberStub kAgentConfigGetters[] = {{"max_iterations", stub_int},   {"add_finish_tool", stub_bool},
                                              {"no_finish_tool", stub_bool},  {"finish_tool_name", kOptStr},
                                              {"system_prompt", kOptStr},     {"temperature", kOptFloatT},
                                              {"max_tokens", kOptInt},        {"tool_concurrency", stub_int}};
DROVIK_STUB_METHOD_BLOCK(PyAgentConfig, .getters = kAgentConfigGetters, .methods = kAgentConfigMethods);

// `result` is typed as any value because a tool may return any JSON; this also covers the None of
// the other event kinds.
constexpr MemberStub kAgentEventGetters[] = {{"kind", stub_str},
                                             {"iteration", stub_int},
                                             {"tool_call", &stub_optional<kToolCallStub>},
                                             {"tool_name", kOptStr},
                                             {"result", stub_any},
                                             {"had_tool_calls", &stub_optional<stub_bool>}};
DROVIK_STUB_METHOD_BLOCK(PyAgentEvent, .getters = kAgentEventGetters);

constexpr MemberStub kAgentResultGetters[] = {{"response", kAgentResponseStub},
                                              {"messages", &stub_list<kAgentMessageStub>},
                                              {"iterations", stub_int},
                                              {"total_cost", kOptFloatT}};
DROVIK_STUB_METHOD_BLOCK(PyAgentResult, .getters = kAgentResultGetters);

// Names, order and defaults repeat those in add_run_agent and have to change together with them.
constexpr ParameterStub kRunAgentParams[] = {
    {"model", ParamKind::PositionalOrKeyword, kModelStub},
    {"messages", ParamKind::PositionalOrKeyword, &stub_sequence<kAgentMessageStub>},
    {"tools", ParamKind::KeywordOnly, &stub_sequence<kToolDefStub>},
    {"max_iterations", ParamKind::KeywordOnly, stub_int, &stub_default_int<10>},
    {"system_prompt", ParamKind::KeywordOnly, kOptStr, &stub_default_none},
    {"temperature", ParamKind::KeywordOnly, kOptFloatT, &stub_default_none},
    {"max_tokens", ParamKind::KeywordOnly, kOptInt, &stub_default_none},
    {"add_finish_tool", ParamKind::KeywordOnly, stub_bool, &stub_default_bool<false>},
    {"tool_concurrency", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>}};
// The callback is typed as any value, so the stub promises nothing about the signature;
// callback_observer calls it with one AgentEvent.
constexpr ParameterStub kRunAgentCbParams[] = {
    {"model", ParamKind::PositionalOrKeyword, kModelStub},
    {"messages", ParamKind::PositionalOrKeyword, &stub_sequence<kAgentMessageStub>},
    {"tools", ParamKind::KeywordOnly, &stub_sequence<kToolDefStub>},
    {"config", ParamKind::KeywordOnly, kAgentConfigStub},
    {"callback", ParamKind::KeywordOnly, stub_any}};
constexpr ParameterStub kTypedToolSimpleParams[] = {
    {"name", ParamKind::KeywordOnly, stub_str},
    {"description", ParamKind::KeywordOnly, stub_str},
    {"args_model", ParamKind::KeywordOnly, stub_any},
    {"handler", ParamKind::KeywordOnly, stub_any},
    {"is_exit", ParamKind::KeywordOnly, stub_bool, &stub_default_bool<false>}};
DROVIK_STUB_FUNCTION(.name = "run_agent", .params = kRunAgentParams, .ret = &stub_coroutine<kAgentResultStub>,
                     .doc = "Run the model with the tools until it answers without calling one.");
DROVIK_STUB_FUNCTION(.name = "run_agent_with_callback", .params = kRunAgentCbParams,
                     .ret = &stub_coroutine<kAgentResultStub>,
                     .doc = "run_agent with an AgentConfig, delivering each AgentEvent to `callback`.");
DROVIK_STUB_FUNCTION(.name = "typed_tool_simple", .params = kTypedToolSimpleParams, .ret = kToolDefStub,
                     .doc = "A ToolDef whose arguments build an `args_model` instance for the handler.");
DROVIK_STUB_FUNCTION(.name = "finish_workflow_tool", .ret = kToolDefStub,
                     .doc = "A ready-made exit tool named finish_workflow.");

}  // namespace

}  // namespace drovik::py
