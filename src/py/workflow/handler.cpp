#include "py/workflow/handler.hpp"

#include <nanobind/stl/string.h>

#include <charconv>
#include <string>
#include <utility>

#include "core/event_registry.hpp"
#include "py/bridge.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/workflow/events.hpp"

namespace drovik::py {

namespace nb = nanobind;

namespace {

constexpr const char* kConsumed = "Handler already consumed";

rt::Task<core::WfResult<core::WorkflowResult>> await_result(std::shared_ptr<HandlerSlot> slot) {
  std::optional<core::WorkflowHandler> handle;
  {
    std::lock_guard lock(slot->mu);
    handle = std::move(slot->handle);
    slot->handle.reset();
  }
  if (!handle) co_return unexpected(core::WorkflowError::other(std::string(kConsumed)));
  auto task = std::move(*handle).result();
  auto outcome = co_await std::move(task);
  co_return outcome;
}

PyErrValue handler_error(const core::WorkflowError& err);

// The Python result of a finished run (interpreter lock held).
PyOutcome result_to_py(core::WfResult<core::WorkflowResult>&& r) {
  if (!r) return unexpected(handler_error(r.error()));
  try {
    PyEventRecord rec;
    {
      // Session-reference markers in the terminal event resolve against the run's registry.
      std::optional<core::SessionRegistryScope> scope;
      if (r->session_refs) {
        auto installed = core::SessionRegistryScope::install(r->session_refs);
        if (installed) scope.emplace(std::move(*installed));
      }
      rec = event_result_to_py(*r->event);
    }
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

nb::object handler_result(const PyWorkflowHandler& self) {
  SharedLocals locals = capture_task_locals();
  if (!locals) throw nb::python_error();
  PyObject* fut = future_into_py(locals, await_result(self.slot), &result_to_py);
  if (!fut) throw nb::python_error();
  return nb::steal(fut);
}

enum class Control { Pause, Resume, Abort };

rt::Task<core::WfResult<void>> send_control(std::shared_ptr<HandlerSlot> slot, Control c) {
  std::lock_guard lock(slot->mu);
  if (!slot->handle) co_return unexpected(core::WorkflowError::other(std::string(kConsumed)));
  switch (c) {
    case Control::Pause:
      co_return slot->handle->pause();
    case Control::Resume:
      co_return slot->handle->resume();
    case Control::Abort:
      co_return slot->handle->abort();
  }
  co_return core::WfResult<void>{};
}

PyErrValue handler_error(const core::WorkflowError& err) {
  if (const auto* other = err.get_if<core::WorkflowError::Other>();
      other && other->error && other->error->display() == kConsumed)
    return binding_error_to_py_err(BindingError::workflow(kConsumed));
  return binding_error_to_py_err(workflow_error_to_binding(err));
}

template <Control C>
nb::object handler_control(const PyWorkflowHandler& self) {
  SharedLocals locals = capture_task_locals();
  if (!locals) throw nb::python_error();
  PyObject* fut = future_into_py(locals, send_control(self.slot, C), [](core::WfResult<void>&& r) -> PyOutcome {
    if (!r) return unexpected(handler_error(r.error()));
    return PyRef::borrow(Py_None);
  });
  if (!fut) throw nb::python_error();
  return nb::steal(fut);
}

// The next event of the run, or nothing once the stream has ended. Lag notices are skipped.
rt::Task<std::optional<core::EventBox>> next_stream_event(std::shared_ptr<StreamSlot> slot) {
  auto acquiring = slot->turn.acquire();
  rt::SemaphorePermit permit = co_await std::move(acquiring);
  for (;;) {
    auto reading = slot->stream.next();
    std::optional<core::StreamItem> item = co_await std::move(reading);
    if (!item) co_return std::nullopt;
    if (item->is_lag()) continue;
    if (item->event->event_type() == "drovik::StreamEnd") co_return std::nullopt;
    co_return std::move(item->event);
  }
}

nb::object stream_anext(const PyEventStream& self) {
  SharedLocals locals = capture_task_locals();
  if (!locals) throw nb::python_error();
  std::shared_ptr<StreamSlot> slot = self.slot;
  PyObject* fut = future_into_py(
      locals, next_stream_event(slot), [slot](std::optional<core::EventBox>&& ev) -> PyOutcome {
        if (!ev) return unexpected(PyErrValue::lazy(PyExc_StopAsyncIteration, "stream exhausted"));
        try {
          PyEventRecord rec;
          {
            std::optional<core::SessionRegistryScope> scope;
            if (slot->registry) {
              auto installed = core::SessionRegistryScope::install(slot->registry);
              if (installed) scope.emplace(std::move(*installed));
            }
            rec = event_result_to_py(**ev);
          }
          nb::object obj = make_event_object(std::move(rec));
          return PyRef::steal(obj.release().ptr());
        } catch (nb::python_error& e) {
          e.restore();
          return unexpected(PyErrValue::fetch());
        }
      });
  if (!fut) throw nb::python_error();
  return nb::steal(fut);
}

void define_event_stream(nb_class_t<PyEventStream>& cls) {
  cls.def("__aiter__", [](PyEventStream& self) { return nb::find(&self); });
  cls.def("__anext__", &stream_anext);
  cls.def("__repr__", [](const PyEventStream&) { return "_EventStream(...)"; });
}

constexpr ClassDef<PyEventStream> kEventStreamDef{
    .doc = "The events a run publishes, as an asynchronous iterator.",
    .subclassable = false,
    .define = &define_event_stream};

void define_handler(nb_class_t<PyWorkflowHandler>& cls) {
  cls.def("pause", &handler_control<Control::Pause>,
          DROVIK_DOC("pause($self)", "Ask the run to pause (awaitable)."));
  cls.def("resume_in_place", &handler_control<Control::Resume>,
          DROVIK_DOC("resume_in_place($self)", "Let a paused run continue (awaitable)."));
  cls.def("abort", &handler_control<Control::Abort>,
          DROVIK_DOC("abort($self)", "End the run at once (awaitable); its result is the abort error."));
  cls.def(
      "stream_events",
      [](const PyWorkflowHandler& self) { return make_instance<PyEventStream>(PyEventStream{self.slot->stream}); },
      DROVIK_DOC("stream_events($self)", "Iterate over the events the run publishes (async for)."));
  cls.def("result", &handler_result,
          DROVIK_DOC("result($self)", "Await the run's outcome: a WorkflowResult, or the run's error raised."));
  cls.def("__repr__", [](const PyWorkflowHandler&) { return "WorkflowHandler(...)"; });
}

constexpr ClassDef<PyWorkflowHandler> kHandlerDef{
    .doc = "The handle of one started run.", .subclassable = false, .define = &define_handler};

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
  if (!session_refs.is_none()) throw nb::type_error("'session_refs' must be a SessionRefRegistry or None");
  if (!usage_total.is_none()) throw nb::type_error("'usage_total' must be a TokenUsage or None");
  double c = PyFloat_AsDouble(cost.ptr());
  if (c == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw nb::type_error("'cost_total_usd' must be a float");
  }
  new (self) PyWorkflowResult{PyRef::borrow(event.ptr()), core::SessionRefRegistry::create(), {}, c};
}

void define_result(nb_class_t<PyWorkflowResult>& cls) {
  cls.def("__init__", &result_init, nb::arg("event").none(), nb::arg("session_refs").none() = nb::none(),
          nb::arg("usage_total").none() = nb::none(), nb::arg("cost_total_usd").none() = 0.0);
  cls.def_prop_ro("event", [](const PyWorkflowResult& r) { return nb::borrow(r.event.get()); });
  cls.def_prop_ro("event_type", [](const PyWorkflowResult& r) { return held_record(r).event_type; });
  cls.def_prop_ro("result", [](const PyWorkflowResult& r) {
    PyEventRecord rec = held_record(r);
    const core::Json& data = rec.data;
    if (data.is_object()) {
      auto it = data.find("result");
      if (it != data.end()) return json_to_py_under(*it, rec.registry);
    }
    return json_to_py_under(data, rec.registry);
  });
  cls.def_prop_ro("cost_total_usd", [](const PyWorkflowResult& r) { return r.cost_total_usd; });
  cls.def("__repr__", [](const PyWorkflowResult& r) {
    return "WorkflowResult(event=..., usage_total=" + usage_text(r.usage_total) +
           ", cost_total_usd=" + cost_text(r.cost_total_usd) + ")";
  });
}

constexpr ClassDef<PyWorkflowResult> kResultDef{
    .doc = DROVIK_DOC("WorkflowResult(event, session_refs=None, usage_total=None, cost_total_usd=0.0)",
                      "The final result of a run."),
    .subclassable = false,
    .define = &define_result};

}  // namespace

DROVIK_PY_CLASS(PyWorkflowHandler, kHandlerDef);
DROVIK_PY_CLASS(PyWorkflowResult, kResultDef);
DROVIK_PY_CLASS(PyEventStream, kEventStreamDef);

nb::object make_handler_object(core::WorkflowHandler handle, std::shared_ptr<const core::Workflow> workflow) {
  auto slot = std::make_shared<HandlerSlot>();
  slot->registry = handle.session_refs();
  slot->stream = std::make_shared<StreamSlot>();
  slot->stream->stream = handle.stream();
  slot->stream->registry = slot->registry;
  slot->handle.emplace(std::move(handle));
  slot->workflow = std::move(workflow);
  return make_instance<PyWorkflowHandler>(PyWorkflowHandler{std::move(slot)});
}

}  // namespace drovik::py
