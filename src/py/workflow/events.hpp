// The Python event classes of the workflow API and the conversions between them and the engine's events.
//
//   Event            subclassable, dict-like: named values in a JSON object, read back as attributes
//   StartEvent       Event with the type "drovik::StartEvent"
//   StopEvent        Event with the type "drovik::StopEvent" (the value of a run: StopEvent(result=...))
//   DynamicEvent     the same contents, not an Event, no attribute lookup
//   EventEnvelope    a copy of an event's record with the name of the step that produced it
//   InputRequestEvent / InputResponseEvent   the records of the human-input exchange
//   Modality, UsageEvent, ProgressEvent, ProgressSnapshot   usage and progress value records
//   StreamChunkEvent, StreamCompleteEvent   the pieces and the end of a streamed model response
//
// Workflow code that moves events across the engine boundary uses:
//   event_result_to_py(const core::AnyEvent&) -> PyEventRecord   (wrap it with make_event_object)
//   py_event_to_engine(const PyEventRecord&)  -> core::BoxedEvent
//   event_record_of(handle)                   -> a copy of the record of an Event instance (nullopt otherwise)
//   event_object_to_engine(handle)            -> py_event_to_engine of an Event instance's record (null otherwise)
// All of them need the interpreter lock.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/event.hpp"
#include "core/progress_event.hpp"
#include "core/session_ref.hpp"
#include "core/usage.hpp"
#include "py/borrow.hpp"
#include "py/class_registry.hpp"
#include "py/core_enums.hpp"

namespace drovik::py {

// The contents of every Event, StartEvent, StopEvent and DynamicEvent object. Copying shares the registry and
// the data.
struct PyEventRecord {
  std::string event_type;
  // Never changed once set, so that it is shared, not copied, with the records copied from this one, the
  // engine events made from it and the records made back from those. Null reads as an empty object.
  std::shared_ptr<const core::Json> data;
  // The session-reference registry current when the record was made; markers in `data` resolve against it.
  core::SharedRegistry registry;
  // The data is known to hold no session-reference marker (it was looked through when the record was made).
  bool unmarked = false;

  const core::Json& json() const noexcept;
  void set_json(core::Json v);
  // The data as the engine's dynamic event holds it (never null).
  std::shared_ptr<const core::Json> shared_json() const;
};

struct PyEvent {
  explicit PyEvent(PyEventRecord&& r) : rec(std::move(r)) {}
  Borrowed<PyEventRecord> rec;
};
struct PyStartEvent : PyEvent {
  using PyEvent::PyEvent;
};
struct PyStopEvent : PyEvent {
  using PyEvent::PyEvent;
};

struct PyDynamicEvent {
  PyEventRecord rec;
};

struct PyEventEnvelope {
  PyEventRecord rec;
  std::optional<std::string> source_step;
};

struct PyInputRequestEvent {
  std::string request_id;
  std::string prompt;
  core::Json metadata;
};

struct PyInputResponseEvent {
  std::string request_id;
  core::Json response;
};

// The kind of provider call behind a usage record.
enum class ModalityKind : std::uint8_t {
  Llm,
  Embedding,
  ImageGen,
  AudioTts,
  AudioStt,
  Video,
  ThreeD,
  BackgroundRemoval,
  Custom,
};

struct PyModality {
  ModalityKind kind = ModalityKind::Llm;
  std::string label;  // Custom only
  friend bool operator==(const PyModality&, const PyModality&) = default;
};

// The variant's name ("Llm", ..., "Custom").
const char* modality_kind_name(ModalityKind k) noexcept;

struct PyUsageEvent {
  std::string provider;
  std::string model;
  PyModality modality;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_input_tokens = 0;
  std::uint32_t audio_input_tokens = 0;
  std::uint32_t audio_output_tokens = 0;
  std::uint32_t image_count = 0;
  double audio_seconds = 0.0;
  double video_seconds = 0.0;
  std::optional<double> cost_usd;
  std::uint64_t latency_ms = 0;
  core::Uuid run_id;
};

struct PyStreamChunkEvent {
  std::string delta;
  std::string model;
  std::optional<std::string> finish_reason;
};

struct PyStreamCompleteEvent {
  std::string full_text;
  std::string model;
  std::optional<core::TokenUsage> usage;
};

struct PyProgressEvent {
  core::ProgressEvent ev;
};

struct PyProgressSnapshot {
  std::uint32_t current_stage_index = 0;
  std::uint32_t total_stages = 0;
  float percent = 0.0f;
  std::optional<std::string> current_stage_name;
};

template <>
struct ClassInfo<PyEvent> : ClassInfoDefaults {
  static constexpr const char* name = "Event";
};
template <>
struct ClassInfo<PyStartEvent> : ClassInfoDefaults {
  static constexpr const char* name = "StartEvent";
  using Base = PyEvent;
};
template <>
struct ClassInfo<PyStopEvent> : ClassInfoDefaults {
  static constexpr const char* name = "StopEvent";
  using Base = PyEvent;
};
template <>
struct ClassInfo<PyDynamicEvent> : ClassInfoDefaults {
  static constexpr const char* name = "DynamicEvent";
};
template <>
struct ClassInfo<PyEventEnvelope> : ClassInfoDefaults {
  static constexpr const char* name = "EventEnvelope";
};
template <>
struct ClassInfo<PyInputRequestEvent> : ClassInfoDefaults {
  static constexpr const char* name = "InputRequestEvent";
};
template <>
struct ClassInfo<PyInputResponseEvent> : ClassInfoDefaults {
  static constexpr const char* name = "InputResponseEvent";
};
template <>
struct ClassInfo<PyModality> : ClassInfoDefaults {
  static constexpr const char* name = "Modality";
};
template <>
struct ClassInfo<PyUsageEvent> : ClassInfoDefaults {
  static constexpr const char* name = "UsageEvent";
};
template <>
struct ClassInfo<PyStreamChunkEvent> : ClassInfoDefaults {
  static constexpr const char* name = "StreamChunkEvent";
};
template <>
struct ClassInfo<PyStreamCompleteEvent> : ClassInfoDefaults {
  static constexpr const char* name = "StreamCompleteEvent";
};
template <>
struct ClassInfo<PyProgressEvent> : ClassInfoDefaults {
  static constexpr const char* name = "ProgressEvent";
};
template <>
struct ClassInfo<PyProgressSnapshot> : ClassInfoDefaults {
  static constexpr const char* name = "ProgressSnapshot";
};

// The Python record of an engine event: the built-in start and stop events show their data and result, a
// DynamicEvent its own name and data, any other event its JSON form. Data holding session references keeps the
// current registry, read with `under` (when given) installed in the thread's registry slot.
PyEventRecord event_result_to_py(const core::AnyEvent& ev, const core::SharedRegistry& under = nullptr);
// As above for an event the caller hands over: a dynamic event's data is moved, not copied.
PyEventRecord event_result_to_py(core::BoxedEvent ev, const core::SharedRegistry& under = nullptr);

// The engine event of a record: StopEvent, StartEvent or a DynamicEvent by type name; the registry stays behind.
core::BoxedEvent py_event_to_engine(const PyEventRecord& rec);

// A new object of the base class Event holding `rec`. Throws nb::python_error.
nanobind::object make_event_object(PyEventRecord rec);

// The engine event for the run's stream made from the Event object `obj` (an instance of Event, checked by the
// caller), sharing its data. It carries `obj` as its twin when nothing else can reach the object once the call
// that wrote it returns (the caller's argument is its one reference) and a reader would make an equal object from
// the event (see event_result_to_py): a reader on this interpreter then takes the object itself
// (take_event_twin). Interpreter lock held.
std::unique_ptr<core::DynamicEvent> stream_event_of(nanobind::handle obj);
// `name` pooled (core::intern_event_type), for a new engine event. Interpreter lock held.
core::DynamicEvent::Pooled pooled_event_name(const std::string& name);
// The Event object that `ev` carries as its twin, handed over (a new reference), when it still is what
// event_result_to_py(ev) would show and nothing else holds it; null otherwise (the twin, if any, is dropped).
// Interpreter lock held; never raises.
PyObject* take_event_twin(core::DynamicEvent& ev) noexcept;

// Asks for the cache line of `p` without waiting for it. An asm statement on x86-64: GCC removed the reader's
// fetching ahead, a branch of nothing but __builtin_prefetch calls once inlined, as code without effect.
inline void prefetch_line(const void* p) noexcept {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  asm volatile("prefetcht0 (%0)" : : "r"(p));
#else
  __builtin_prefetch(p, 0, 3);
#endif
}

// Ask for the lines a reader touches when it hands out `ev` through take_event_twin and frees it, without waiting
// for them, in stages that each read only what the one before fetched: `ev` itself (its twin object and the count
// and value of its shared data), the data's value (its object's node), the node (its members). Interpreter lock
// held.
void prefetch_event_twin(const core::DynamicEvent& ev) noexcept;
void prefetch_event_node(const core::DynamicEvent& ev) noexcept;
void prefetch_event_members(const core::DynamicEvent& ev) noexcept;

// nb::inst_ready(obj) for an instance of one of the module's classes, read from its header without a call into
// the binding library.
bool inst_ready_in_header(PyObject* obj) noexcept;
// nb::inst_ptr(obj) of the same, read from its header when the object holds its C++ object inline.
void* inst_ptr_in_header(PyObject* obj) noexcept;

// A copy of the record of an instance of Event (subclasses included); nullopt for any other object.
// Throws BorrowError while the event is being changed.
std::optional<PyEventRecord> event_record_of(nanobind::handle obj);
// py_event_to_engine of the record of an instance of Event (subclasses included), read in place; null for any
// other object. Throws BorrowError while the event is being changed.
core::BoxedEvent event_object_to_engine(nanobind::handle obj);

// For an object of one of the module's own classes that is not an Event (InputRequestEvent, an envelope, ...),
// the words that say which form a step returns or sends instead, starting with "; "; empty for any other object.
// Interpreter lock held; never raises.
std::string event_form_hint(nanobind::handle obj);

// Converts `value` with json_to_py while `registry` (when set) is the calling thread's fallback session
// registry; the previous content is restored afterwards, also on failure. Throws nb::python_error.
nanobind::object json_to_py_under(const core::Json& value, const core::SharedRegistry& registry);

// The engine's usage record of a UsageEvent object's fields (the modality by its text form).
core::UsageEvent usage_event_to_engine(const PyUsageEvent& ev);

// A ProgressSnapshot object (made by the pipeline handler).
nanobind::object make_progress_snapshot(PyProgressSnapshot snap);

// The one deserializer that the engine's registry holds for every type name registered from Python: it calls
// the Python callable registered for the name that try_deserialize_event set on this thread. Never raises;
// every failure gives no event.
core::BoxedEvent python_event_deserializer(core::Json data);

}  // namespace drovik::py
