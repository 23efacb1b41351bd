/*
 * Carries usage records from the engine to Python and defines the two emitter classes that Python
 * sees. extract_usage_emitter chooses the engine sink for a Python object, and
 * PyHostUsageEmitter::emit then receives the records, turns each into a UsageEvent and calls the
 * object's `emit` under the interpreter lock. Failures on that path end as log warnings, since a
 * usage report must not break the model call it describes.
 */
#include "py/llm/usage_emitter.hpp"

#include <nanobind/stl/string.h>

#include <string_view>

#include "py/llm/host_call.hpp"
#include "py/workflow/events.hpp"
#include "runtime/log.hpp"
#include "runtime/util.hpp"

namespace drovik::py {

namespace {

constexpr std::string_view kUsageTarget = "drovik::types::usage_recording";

// The modality of an engine record's text form ("Llm", ..., "Custom(\"label\")").
PyModality modality_from_text(const std::string& text) {
  // Custom is missing on purpose: its text form carries a label, so it cannot be matched by name
  // and is handled after the loop.
  static constexpr ModalityKind kinds[] = {ModalityKind::Llm,      ModalityKind::Embedding, ModalityKind::ImageGen,
                                           ModalityKind::AudioTts, ModalityKind::AudioStt,  ModalityKind::Video,
                                           ModalityKind::ThreeD,   ModalityKind::BackgroundRemoval};
  for (ModalityKind k : kinds) {
    if (text == modality_kind_name(k)) return PyModality{k, {}};
  }
  std::string label = text;
  constexpr std::string_view open = "Custom(\"";
  // The opening is 8 characters and the closing 2. `Custom("rerank")` has 16, so the label is the
  // 6 characters from index 8, `rerank`. The length test comes first because in `Custom(")` the
  // one quote would match both ends, and 9 - 8 - 2 would wrap around.
  if (label.size() >= open.size() + 2 && label.compare(0, open.size(), open) == 0 && label.ends_with("\")")) {
    label = label.substr(open.size(), label.size() - open.size() - 2);
  }
  // Text that matches neither form is not an error: it becomes a Custom modality with the whole
  // text as its label.
  return PyModality{ModalityKind::Custom, label};
}

// Consumes the record, moving its strings out. Absent counts, durations and latency become 0, so
// the event cannot tell a missing value from a real zero.
PyUsageEvent py_usage_event(rt::UsageRecord&& ev) {
  PyUsageEvent p;
  p.provider = std::move(ev.provider);
  p.model = std::move(ev.model);
  p.modality = modality_from_text(ev.modality);
  p.prompt_tokens = ev.prompt_tokens;
  p.completion_tokens = ev.completion_tokens;
  p.total_tokens = ev.total_tokens;
  p.reasoning_tokens = ev.reasoning_tokens;
  p.cached_input_tokens = ev.cached_input_tokens;
  p.audio_input_tokens = ev.audio_input_tokens;
  p.audio_output_tokens = ev.audio_output_tokens;
  p.image_count = ev.image_count.value_or(0);
  p.audio_seconds = ev.audio_seconds.value_or(0.0);
  p.video_seconds = ev.video_seconds.value_or(0.0);
  p.cost_usd = ev.cost_usd;
  p.latency_ms = ev.latency_ms.value_or(0);
  // A run id that does not parse is dropped and the event keeps its default, so a malformed id
  // does not cost the whole event.
  if (ev.run_id) {
    if (auto id = rt::parse_uuid(*ev.run_id)) p.run_id = *id;
  }
  return p;
}

// ---- UsageEmitter ----------------------------------------------------------------------------------------

void define_usage_emitter(nb_class_t<PyUsageEmitter>& cls) {
  cls.def_static(
      "__new__",
      [](nb::handle type) {
        // Allocates for `type`, which may be a Python subclass, then constructs the C++ part and
        // marks it ready. Doing all this in __new__ means that a subclass whose __init__ never
        // calls super().__init__() still has a valid instance.
        nb::object obj = nb::inst_alloc(type);
        if (!obj.is_valid()) throw nb::python_error();
        new (nb::inst_ptr<PyUsageEmitter>(obj)) PyUsageEmitter();
        nb::inst_mark_ready(obj);
        return obj;
      },
      nb::arg("cls"));
  // Gives super().__init__() something harmless to call; the object is already complete by then.
  cls.def("__init__", [](nb::handle) {}, DROVIK_DOC("__init__($self, /)", "Does nothing."));
  cls.def(
      "emit",
      [](nb::handle, nb::handle) -> nb::object {
        PyErr_SetString(PyExc_NotImplementedError, "subclass must override emit()");
        throw nb::python_error();
      },
      nb::arg("_event").none(),
      DROVIK_DOC("emit($self, _event)", "Receive one UsageEvent; subclasses override this."));
}

constexpr ClassDef<PyUsageEmitter> kUsageEmitterDef{
    .doc = DROVIK_DOC("UsageEmitter()",
                      "Base class of usage sinks: subclass it and override `emit(event)` to receive one UsageEvent "
                      "per successful call of a usage-recording wrapper. `emit` runs synchronously on the thread "
                      "that completed the call, in a copy of the context of the code that made it; an exception it "
                      "raises is logged and ignored."),
    .subclassable = true,
    .define = &define_usage_emitter,
};
DROVIK_PY_CLASS(PyUsageEmitter, kUsageEmitterDef);

// ---- NoopUsageEmitter ------------------------------------------------------------------------------------

void define_noop_usage_emitter(nb_class_t<PyNoopUsageEmitter>& cls) {
  // Same allocate, construct, mark-ready sequence as UsageEmitter, with the derived C++ type.
  cls.def_static(
      "__new__",
      [](nb::handle type) {
        nb::object obj = nb::inst_alloc(type);
        if (!obj.is_valid()) throw nb::python_error();
        new (nb::inst_ptr<PyNoopUsageEmitter>(obj)) PyNoopUsageEmitter();
        nb::inst_mark_ready(obj);
        return obj;
      },
      nb::arg("cls"));
  cls.def("__init__", [](nb::handle) {});
  // Reached only when Python code calls it directly, because extract_usage_emitter swaps the
  // object for the engine's own discarding sink.
  cls.def("emit", [](nb::handle, nb::handle) {}, nb::arg("_event").none(),
          DROVIK_DOC("emit($self, _event)", "Discard the event."));
  cls.def("__repr__", [](nb::handle) { return "NoopUsageEmitter()"; });
}

constexpr ClassDef<PyNoopUsageEmitter> kNoopUsageEmitterDef{
    .doc = DROVIK_DOC("NoopUsageEmitter()", "A usage emitter that discards every event."),
    .define = &define_noop_usage_emitter,
};
DROVIK_PY_CLASS(PyNoopUsageEmitter, kNoopUsageEmitterDef);

}  // namespace

llm::UsageEmitterHandle extract_usage_emitter(nb::handle obj) {
  // Has to be tested before the base class. NoopUsageEmitter derives from UsageEmitter, so in the
  // other order it would get a host sink, which takes the lock and builds an event for each record
  // just to discard it.
  if (is_instance<PyNoopUsageEmitter>(obj)) return std::make_shared<llm::NoopUsageEmitter>();
  if (is_instance<PyUsageEmitter>(obj)) return std::make_shared<PyHostUsageEmitter>(PyRef::borrow(obj.ptr()));
  throw nb::type_error("expected NoopUsageEmitter or UsageEmitter subclass");
}

void PyHostUsageEmitter::emit(rt::UsageRecord event) {
  // Checked before asking for the lock: once the interpreter is gone the record is dropped.
  if (!interpreter_alive()) return;
  with_gil_blocking([&] {
    // Declared inside the locked section so that its reference is also released there.
    nb::object ev;
    try {
      ev = make_instance<PyUsageEvent>(py_usage_event(std::move(event)));
    } catch (nb::python_error& e) {
      // Catching the exception moved the error out of the interpreter; restoring it makes it
      // pending again, which is where render_pending_error looks.
      e.restore();
      DROVIK_WARN(kUsageTarget, "PyHostUsageEmitter: failed to construct PyUsageEvent: " + render_pending_error());
      return;
    } catch (const std::exception& e) {
      DROVIK_WARN(kUsageTarget, std::string("PyHostUsageEmitter: failed to construct PyUsageEvent: ") + e.what());
      return;
    }
    nb::object name = nb::steal(PyUnicode_FromString("emit"));
    // If the method name cannot be created, the result is null with an error pending, just as when
    // `emit` raises, so one branch below handles both.
    PyObject* r = name.is_valid()
        ? call_parking_at_exit([&] {
            // In the context of the code that made the call, as the other plain callbacks run.
            return call_in_caller_context([&] { return PyObject_CallMethodOneArg(object_.get(), name.ptr(), ev.ptr()); });
          })
        : nullptr;
    if (!r) {
      DROVIK_WARN(kUsageTarget, "PyHostUsageEmitter: subclass emit() raised: " + render_pending_error());
      return;
    }
    // Whatever `emit` returned is ignored, but the reference is owned here and must be dropped
    // while the lock is held.
    Py_DECREF(r);
  });
}

// ---- stub metadata ----------------------------------------------------------------------------------------

namespace {

constexpr StubTypeFn kUsageEventStub = &stub_class_type<PyUsageEvent>;
// The base class documents a UsageEvent parameter, while the discarding emitter below accepts
// anything.
constexpr ParameterStub kEmitParams[] = {{"_event", ParamKind::PositionalOrKeyword, kUsageEventStub}};
constexpr ParameterStub kAnyEmitParams[] = {{"_event", ParamKind::PositionalOrKeyword, stub_any}};
constexpr MethodStub kUsageEmitterMethods[] = {
    {"__new__", {}, nullptr, "", MethodKind::Constructor},
    {"__init__", {}, stub_none, "Does nothing."},
    {"emit", kEmitParams, stub_none, "Receive one UsageEvent; subclasses override this."}};
DROVIK_STUB_METHOD_BLOCK(PyUsageEmitter, .methods = kUsageEmitterMethods);
constexpr MethodStub kNoopMethods[] = {
    {"__new__", {}, nullptr, "", MethodKind::Constructor},
    {"emit", kAnyEmitParams, stub_none, "Discard the event."}};
DROVIK_STUB_METHOD_BLOCK(PyNoopUsageEmitter, .methods = kNoopMethods);

}  // namespace

}  // namespace drovik::py
