#include "py/workflow/snapshot.hpp"

#include <nanobind/stl/string.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/event_loop.hpp"
#include "core/json_out.hpp"
#include "core/snapshot_codec.hpp"
#include "core/workflow.hpp"
#include "py/bridge.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/llm/host_call.hpp"
#include "py/session_payload.hpp"
#include "py/workflow/handler.hpp"
#include "py/workflow/state.hpp"
#include "py/workflow/step.hpp"
#include "py/workflow/workflow.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/util.hpp"

namespace drovik::py {

namespace nb = nanobind;

namespace {

std::atomic<StateValueMaker> g_state_value_maker{nullptr};

[[noreturn]] void raise_workflow_error(const core::WorkflowError& err) {
  throw_py_err(binding_error_to_py_err(workflow_error_to_binding(err)));
}

nb::object snapshot_bytes_object(const std::vector<std::uint8_t>& b) {
  return nb::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                             static_cast<Py_ssize_t>(b.size())));
}

// ---- WorkflowSnapshot -----------------------------------------------------------------------------------

// A snapshot is a record detached from the registry of the run it was taken from, so its values are shown as
// stored: a session-reference marker stays the plain dict {"__drovik_session_ref__": key} instead of being
// resolved against whatever registry happens to be current (which fails outside a step).
nb::object stored_value(const core::Json& v) {
  using T = core::Json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return nb::none();
    case T::boolean:
      return nb::bool_(v.get<bool>());
    case T::number_unsigned:
      return nb::steal(PyLong_FromUnsignedLongLong(v.get<std::uint64_t>()));
    case T::number_integer:
      return nb::steal(PyLong_FromLongLong(v.get<std::int64_t>()));
    case T::number_float:
      return nb::float_(v.get<double>());
    case T::string: {
      const std::string& s = v.get_ref<const std::string&>();
      return nb::str(s.data(), s.size());
    }
    case T::binary: {
      const auto& b = v.get_binary();
      nb::list out;
      for (std::uint8_t x : b) out.append(nb::int_(x));
      return out;
    }
    case T::array: {
      nb::list out;
      for (const core::Json& e : v) out.append(stored_value(e));
      return out;
    }
    case T::object: {
      nb::dict out;
      for (auto it = v.begin(); it != v.end(); ++it) out[nb::str(it.key().data(), it.key().size())] = stored_value(it.value());
      return out;
    }
  }
  return nb::none();
}

std::string timestamp_text(const core::UtcTime& t) {
  return rt::format_rfc3339(t, rt::SecondsFormat::Auto, /*use_z=*/false);
}

nb::object snapshot_from_json_text(nb::handle json) {
  if (!PyUnicode_Check(json.ptr())) throw nb::type_error("argument 'json' must be str");
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(json.ptr(), &n);
  if (!text) throw nb::python_error();
  auto parsed = core::snapshot_from_json(std::string_view(text, static_cast<size_t>(n)));
  if (!parsed) raise_workflow_error(parsed.error());
  return make_workflow_snapshot_object(std::move(*parsed));
}

// The bytes of from_msgpack's argument: bytes and bytearray copied, another sequence read item by item. What the
// sequence's own __len__ or __getitem__ raises reaches the caller as it is.
std::vector<std::uint8_t> msgpack_data_arg(PyObject* data) {
  constexpr const char* kBad = "argument 'data' must be bytes, bytearray or a sequence of integers from 0 to 255";
  std::vector<std::uint8_t> bytes;
  if (PyUnicode_Check(data)) throw nb::type_error("argument 'data': a str cannot be taken as a byte sequence (pass bytes)");
  if (PyBytes_Check(data) || PyByteArray_Check(data) || !PySequence_Check(data)) {
    if (!copy_bytes_like(data, bytes)) throw nb::type_error(kBad);
    return bytes;
  }
  const Py_ssize_t n = PySequence_Size(data);
  if (n < 0) throw nb::python_error();
  bytes.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(data, i));
    if (!item.is_valid()) throw nb::python_error();
    long b = PyLong_Check(item.ptr()) ? PyLong_AsLong(item.ptr()) : -1;
    if (b < 0 || b > 255) {
      PyErr_Clear();
      throw nb::type_error(kBad);
    }
    bytes.push_back(static_cast<std::uint8_t>(b));
  }
  return bytes;
}

nb::object snapshot_from_msgpack_bytes(nb::handle data) {
  std::vector<std::uint8_t> bytes = msgpack_data_arg(data.ptr());
  auto parsed = core::snapshot_from_msgpack(std::span<const std::uint8_t>(bytes));
  if (!parsed) raise_workflow_error(parsed.error());
  return make_workflow_snapshot_object(std::move(*parsed));
}

nb::object state_entry_object(const core::StateValue& v) {
  if (StateValueMaker maker = g_state_value_maker.load(std::memory_order_acquire)) return maker(v);
  return state_value_to_dict(v);
}

nb::dict context_state_dict(const PyWorkflowSnapshot& self) {
  nb::dict out;
  for (const auto& [key, value] : self.snap.context_state) out[nb::str(key.data(), key.size())] = state_entry_object(value);
  return out;
}

nb::dict collected_events_dict(const PyWorkflowSnapshot& self) {
  nb::dict out;
  for (const auto& [key, values] : self.snap.collected_events) {
    nb::list items;
    for (const core::Json& v : values) items.append(stored_value(v));
    out[nb::str(key.data(), key.size())] = items;
  }
  return out;
}

nb::list pending_events_list(const PyWorkflowSnapshot& self) {
  nb::list out;
  for (const core::SerializedEvent& ev : self.snap.pending_events) {
    nb::dict d;
    d["event_type"] = nb::str(ev.event_type.data(), ev.event_type.size());
    d["data"] = stored_value(ev.data);
    if (ev.source_step)
      d["source_step"] = nb::str(ev.source_step->data(), ev.source_step->size());
    else
      d["source_step"] = nb::none();
    out.append(d);
  }
  return out;
}

nb::dict snapshot_metadata_dict(const PyWorkflowSnapshot& self) {
  nb::dict out;
  for (const auto& [key, value] : self.snap.metadata) out[nb::str(key.data(), key.size())] = stored_value(value);
  return out;
}

std::string snapshot_repr(const PyWorkflowSnapshot& self) {
  const core::WorkflowSnapshot& s = self.snap;
  return "WorkflowSnapshot(workflow_name=" + s.workflow_name + ", run_id=" + s.run_id.to_string() +
         ", version=" + std::to_string(s.version) + ", pending=" + std::to_string(s.pending_events.size()) +
         ", refs=" + std::to_string(s.context_state.size()) + ")";
}

void define_snapshot(nb_class_t<PyWorkflowSnapshot>& cls) {
  cls.def_prop_ro("version", [](const PyWorkflowSnapshot& s) { return s.snap.version; },
                  "The snapshot format version.");
  cls.def_prop_ro("workflow_name", [](const PyWorkflowSnapshot& s) { return s.snap.workflow_name; },
                  "The name of the workflow that ran.");
  cls.def_prop_ro("run_id", [](const PyWorkflowSnapshot& s) { return s.snap.run_id.to_string(); },
                  "The run id, as 36-character lower-case UUID text.");
  cls.def_prop_ro("timestamp", [](const PyWorkflowSnapshot& s) { return timestamp_text(s.snap.timestamp); },
                  "The moment of capture, RFC 3339 with the offset +00:00.");
  cls.def("context_state", &context_state_dict,
          DROVIK_DOC("context_state($self)", "The run's state entries, one StateValue per key (a new dict)."));
  cls.def("collected_events", &collected_events_dict,
          DROVIK_DOC("collected_events($self)", "Events collected for fan-in, by event type name (a new dict)."));
  cls.def("pending_events", &pending_events_list,
          DROVIK_DOC("pending_events($self)",
                     "The queued events, in queue order: dicts with event_type, data and source_step."));
  cls.def("metadata", &snapshot_metadata_dict, DROVIK_DOC("metadata($self)", "The run's metadata (a new dict)."));
  cls.def(
      "to_json",
      [](const PyWorkflowSnapshot& s) { return snapshot_json_str(s.snap, &raise_workflow_error); },
      DROVIK_DOC("to_json($self)", "The compact JSON text of the snapshot."));
  cls.def(
      "to_json_pretty",
      [](const PyWorkflowSnapshot& s) {
        auto text = core::snapshot_to_json_pretty(s.snap);
        if (!text) raise_workflow_error(text.error());
        return utf8_str_object(*text);
      },
      DROVIK_DOC("to_json_pretty($self)", "The indented JSON text of the snapshot."));
  cls.def(
      "to_msgpack",
      [](const PyWorkflowSnapshot& s) {
        auto bytes = core::snapshot_to_msgpack(s.snap);
        if (!bytes) raise_workflow_error(bytes.error());
        return snapshot_bytes_object(*bytes);
      },
      DROVIK_DOC("to_msgpack($self)", "The MessagePack form of the snapshot (bytes)."));
  cls.def_static("from_json", &snapshot_from_json_text, nb::arg("json").none(),
                 DROVIK_DOC("from_json(json)", "Read a snapshot from its JSON text."));
  cls.def_static("from_msgpack", &snapshot_from_msgpack_bytes, nb::arg("data").none(),
                 DROVIK_DOC("from_msgpack(data)", "Read a snapshot from its MessagePack bytes."));
  cls.def("__repr__", &snapshot_repr);
}

constexpr ClassDef<PyWorkflowSnapshot> kSnapshotSnapshotDef{
    .doc = "The saved state of a run: its context state, collected and pending events and metadata.",
    .subclassable = false,
    .define = &define_snapshot};

// ---- WorkflowHandler.snapshot ---------------------------------------------------------------------------

constexpr const char* kSnapshotConsumed = "Handler already consumed";

// Asks the run's loop for a capture and writes it as compact JSON. The command goes out at the call, under the
// slot's lock, as the other control commands do (handler.cpp, send_at_call): a snapshot asked for before an abort,
// a resume or an answer is taken before them, whenever a run-time thread takes up the awaitable. Only the reply is
// awaited on the run time, after the lock is released (a plain mutex that is never held across a suspension).
using SnapshotReceiver = rt::OneShotReceiver<core::WfResult<core::WorkflowSnapshot>>;

Result<SnapshotReceiver, BindingError> send_snapshot_command(HandlerSlot& slot) {
  auto ch = rt::oneshot_channel<core::WfResult<core::WorkflowSnapshot>>();
  std::lock_guard lock(slot.mu);
  if (slot.consumed || !slot.handle) return unexpected(BindingError::workflow(kSnapshotConsumed));
  auto reply = std::make_shared<core::SnapshotReply>(std::move(ch.tx));
  auto sent = slot.handle->send_control(core::ControlCommand::Snapshot{std::move(reply)});
  if (!sent) return unexpected(workflow_error_to_binding(sent.error()));
  return std::move(ch.rx);
}

// The snapshot's compact text and what its strings hold (for making a str of it without reading it once more). The
// state held as text is left out of `text`: the str is made of the parts, each copied once (into the str).
struct SnapshotText {
  core::WorkflowSnapshot snapshot;  // owns the texts of `splices`
  std::string text;
  rt::utf8::Census census;
  std::vector<core::JsonSplice> splices;
};

rt::Task<Result<SnapshotText, BindingError>> snapshot_json_reply(Result<SnapshotReceiver, BindingError> sent) {
  if (!sent) co_return unexpected(std::move(sent.error()));
  auto waiting = sent->recv();
  std::optional<core::WfResult<core::WorkflowSnapshot>> reply = co_await std::move(waiting);
  if (!reply) co_return unexpected(workflow_error_to_binding(core::WorkflowError::channel_closed()));
  if (!*reply) co_return unexpected(workflow_error_to_binding(reply->error()));
  SnapshotText out;
  out.snapshot = std::move(**reply);
  auto text = core::snapshot_to_json_spliced(out.snapshot, out.census, out.splices);
  if (!text) co_return unexpected(workflow_error_to_binding(text.error()));
  out.text = std::move(*text);
  co_return out;
}

nb::object handler_snapshot(const PyWorkflowHandler& self) {
  SharedLocals locals = capture_task_locals();
  if (!locals) throw nb::python_error();
  auto to_py = [](Result<SnapshotText, BindingError>&& r) -> PyOutcome {
    if (!r) return unexpected(binding_error_to_py_err(std::move(r.error())));
    try {
      return PyRef::steal(utf8_str_object(r->text, r->census, r->splices).release().ptr());
    } catch (nb::python_error& e) {
      e.restore();
      return unexpected(PyErrValue::fetch());
    }
  };
  // A run whose engine work is on this loop takes the command, and the text is written, right here: no thread of
  // the run time is woken on the way there and back.
  return handler_future_made(
      std::move(locals), [&] { return snapshot_json_reply(send_snapshot_command(*self.slot)); }, std::move(to_py),
      self.slot->loop_run, /*start_here=*/true);
}

void define_handler_snapshot(nb_class_t<PyWorkflowHandler>& cls) {
  cls.def("snapshot", &handler_snapshot,
          DROVIK_DOC("snapshot($self)",
                     "Capture the run (awaitable): its snapshot as compact JSON text. The run goes on; the text is "
                     "what Workflow.resume and WorkflowSnapshot.from_json read.\n\n"
                     "A context value that pickle refuses is left out, with a warning naming its key. After the "
                     "run has ended (a stop event, an error, its time limit, also while it waited for input) this "
                     "raises \"Workflow error: internal channel closed\"; result() says why the run ended."));
}

// ---- Workflow.resume / resume_with_session_refs -------------------------------------------------------

// Whether the resume's awaitable has been cancelled (interpreter lock held). The engine rebuilds the snapshot's
// objects one after another without a wait in between (calling the caller's classes), so a cancellation would reach
// it only after the last of them and after its run had started: it looks here instead.
bool resume_given_up_locked(const CancelProbe& probe) { return !interpreter_alive() || probe.cancelled(); }

bool resume_given_up(const CancelProbe& probe) {
  if (!interpreter_alive()) return true;
  GilAcquire gil;
  return resume_given_up_locked(probe);
}

// Rebuilds a live Python object from its serialised payload, in the context of the code that called the resume:
// the class's __drovik_deserialize__ sees that code's context variables, and a model call it makes counts where that
// code's own calls do. The engine calls this on a run-time worker, whose other tasks move on meanwhile, so a class
// that waits for engine work (a model call of its own) does not wait for what is queued behind it.
Result<core::RestoredRef, core::SessionRefError> rebuild_py_session_ref(const core::Bytes& payload,
                                                                        const SharedLocals& locals,
                                                                        const CancelProbe& probe,
                                                                        std::string_view tag) {
  auto given_up = [&] {
    return unexpected(core::SessionRefError::SerializationFailed{std::string(tag),
                                                                 core::GeneralError::make("the resume was cancelled")});
  };
  if (!interpreter_alive()) return given_up();
  return with_gil_blocking([&]() -> Result<core::RestoredRef, core::SessionRefError> {
    if (resume_given_up_locked(probe)) return given_up();
    std::optional<Result<std::shared_ptr<PySessionRef>, core::SessionRefError>> rebuilt;
    PyObject* done = call_parking_at_exit([&] {
      return call_in_context_of(locals, [&]() -> PyObject* {
        rebuilt.emplace(deserialize_py_session_ref(std::span<const std::uint8_t>(payload)));
        return Py_NewRef(Py_None);
      });
    });
    Py_XDECREF(done);
    if (!rebuilt) return given_up();
    if (!*rebuilt) return unexpected(std::move(rebuilt->error()));
    return core::RestoredRef::of(std::move(**rebuilt));
  });
}

// One rebuilder per type tag named by the snapshot's serialised session references. Records without a text
// type tag, and a value that is not an object, add nothing: the engine's resume reports them. Once the awaitable
// has been cancelled a rebuilder calls no class any more and fails instead, which fails the resume.
core::SessionRefDeserializers rebuilders_for(const core::WorkflowSnapshot& snap, const CancelProbePtr& probe,
                                             const SharedLocals& locals) {
  core::SessionRefDeserializers table;
  auto it = snap.metadata.find(std::string(core::SERIALIZED_SESSION_REFS_KEY));
  if (it == snap.metadata.end() || !it->second.is_object()) return table;
  for (const auto& [key, record] : it->second.items()) {
    if (!record.is_object()) continue;
    auto tag = record.find("type_tag");
    if (tag == record.end() || !tag->is_string()) continue;
    std::string_view interned = intern_type_tag(tag->get_ref<const std::string&>());
    table.emplace(std::string(interned),
                  [probe, locals, interned](const core::Bytes& payload) -> Result<core::RestoredRef, core::SessionRefError> {
                    return rebuild_py_session_ref(payload, locals, *probe, interned);
                  });
  }
  return table;
}

rt::Task<core::WfResult<core::WorkflowHandler>> resume_run(core::WorkflowSnapshot snap,
                                                           std::vector<core::StepRegistration> steps,
                                                           std::optional<core::Duration> timeout,
                                                           core::SessionRefDeserializers rebuilders,
                                                           std::shared_ptr<InputLedger> inputs, CancelProbePtr probe) {
  auto task = core::Workflow::resume(std::move(snap), std::move(steps), timeout, std::move(rebuilders),
                                     std::move(inputs), [probe] { return resume_given_up(*probe); });
  auto resumed = co_await std::move(task);
  co_return resumed;
}

template <bool WithSessionRefs>
nb::object workflow_resume(nb::handle snapshot_json, nb::handle steps, nb::handle timeout) {
  if (!PyUnicode_Check(snapshot_json.ptr())) throw nb::type_error("argument 'snapshot_json' must be str");
  std::vector<nb::object> wrappers = extract_step_wrappers(steps);
  std::optional<double> seconds;
  if (!timeout.is_none()) {
    double d = PyFloat_AsDouble(timeout.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      throw nb::type_error("argument 'timeout' must be a number or None");
    }
    seconds = d;
  }
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(snapshot_json.ptr(), &n);
  if (!text) throw nb::python_error();
  auto parsed = core::snapshot_from_json(std::string_view(text, static_cast<size_t>(n)));
  if (!parsed) raise_workflow_error(parsed.error());
  SharedLocals locals = capture_task_locals();
  if (!locals) throw nb::python_error();
  core::SessionRefDeserializers rebuilders;
  auto probe = std::make_shared<CancelProbe>();
  if constexpr (WithSessionRefs) rebuilders = rebuilders_for(*parsed, probe, locals);
  // Answers are checked as on a live run: against the requests the snapshot waits for and those made later.
  auto inputs = std::make_shared<InputLedger>();
  std::vector<core::StepRegistration> registrations;
  registrations.reserve(wrappers.size());
  for (const nb::object& w : wrappers) {
    registrations.push_back(python_step_registration(nb::cast<const PyStepWrapper&>(w), locals));
    registrations.back().notes_input_requests = true;
  }
  std::optional<core::Duration> limit;
  if (seconds && !(std::isinf(*seconds) && *seconds > 0)) limit = seconds_to_duration(*seconds);
  // A resumed run whose future is cancelled before it takes the handler, or whose loop is gone, is aborted, as is
  // one whose future is let go of without being awaited.
  PyObject* future_type = started_run_future_type();
  if (!future_type) throw nb::python_error();
  PyObject* fut = future_into_py_of(
      future_type, std::nullopt, locals,
      unclaimed_run(
          resume_run(std::move(*parsed), std::move(registrations), limit, std::move(rebuilders), inputs, probe)),
      [inputs](UnclaimedRun&& r, bool pending) { return started_run_outcome(std::move(r), pending, nullptr, inputs); });
  if (!fut) throw nb::python_error();
  probe->watch(fut);  // the rebuilders look at it with the interpreter lock held, as this does
  return nb::steal(fut);
}

void define_workflow_resume(nb_class_t<PyWorkflow>& cls) {
  cls.def_static("resume", &workflow_resume<false>, nb::arg("snapshot_json").none(), nb::arg("steps").none(),
                 nb::arg("timeout").none() = nb::none(),
                 DROVIK_DOC("resume(snapshot_json, steps, timeout=None)",
                            "Start a run again from a snapshot text (awaitable of its WorkflowHandler).\n\n"
                            "The run gets the snapshot's state and metadata back and its pending events queued "
                            "again; `steps` handle them. Without a timeout (or with math.inf) the run has no time "
                            "limit. A snapshot "
                            "that carries serialised session references needs resume_with_session_refs. A "
                            "resumed run whose awaitable is cancelled, or dropped without being awaited, before it "
                            "has given the handler out is aborted."));
  cls.def_static("resume_with_session_refs", &workflow_resume<true>, nb::arg("snapshot_json").none(),
                 nb::arg("steps").none(), nb::arg("timeout").none() = nb::none(),
                 DROVIK_DOC("resume_with_session_refs(snapshot_json, steps, timeout=None)",
                            "As resume, and rebuild the live objects the snapshot carries in serialised form "
                            "through their classes' __drovik_deserialize__."));
}

// ---- stub records ------------------------------------------------------------------------------------------

constexpr StubTypeFn kSnapshotStub = &stub_class_type<PyWorkflowSnapshot>;
constexpr ParameterStub kFromJsonParams[] = {{"json", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kFromMsgpackParams[] = {{"data", ParamKind::PositionalOrKeyword, stub_bytes}};
constexpr MemberStub kSnapshotSnapshotGetters[] = {
    {"version", stub_int, "The snapshot format version."},
    {"workflow_name", stub_str, "The name of the workflow that ran."},
    {"run_id", stub_str, "The run id, as 36-character lower-case UUID text."},
    {"timestamp", stub_str, "The moment of capture, RFC 3339 with the offset +00:00."}};
constexpr MethodStub kSnapshotSnapshotMethods[] = {
    {"context_state", {}, &stub_dict<stub_str, &stub_class_type<PyStateValue>>,
     "The run's state entries, one StateValue per key (a new dict)."},
    {"collected_events", {}, &stub_dict<stub_str, &stub_list<stub_any>>,
     "Events collected for fan-in, by event type name (a new dict)."},
    {"pending_events", {}, &stub_list<stub_dict_any>,
     "The queued events, in queue order: dicts with event_type, data and source_step."},
    {"metadata", {}, stub_dict_any, "The run's metadata (a new dict)."},
    {"to_json", {}, stub_str, "The compact JSON text of the snapshot."},
    {"to_json_pretty", {}, stub_str, "The indented JSON text of the snapshot."},
    {"to_msgpack", {}, stub_bytes, "The MessagePack form of the snapshot (bytes)."},
    {"from_json", kFromJsonParams, kSnapshotStub, "Read a snapshot from its JSON text.", MethodKind::Static},
    {"from_msgpack", kFromMsgpackParams, kSnapshotStub, "Read a snapshot from its MessagePack bytes.",
     MethodKind::Static},
};
DROVIK_STUB_METHOD_BLOCK(PyWorkflowSnapshot, .getters = kSnapshotSnapshotGetters, .methods = kSnapshotSnapshotMethods);

}  // namespace

DROVIK_PY_CLASS(PyWorkflowSnapshot, kSnapshotSnapshotDef);
DROVIK_PY_METHODS(PyWorkflowHandler, &define_handler_snapshot);
DROVIK_PY_METHODS(PyWorkflow, &define_workflow_resume);

nb::object make_workflow_snapshot_object(core::WorkflowSnapshot snap) {
  return make_instance<PyWorkflowSnapshot>(PyWorkflowSnapshot{std::move(snap)});
}

void set_state_value_maker(StateValueMaker maker) noexcept {
  g_state_value_maker.store(maker, std::memory_order_release);
}

nb::object state_value_to_dict(const core::StateValue& v) {
  core::Json form = core::Json::object();
  const std::string tag(core::state_value_kind_name(v.kind()));
  if (const core::Json* j = v.as_json()) {
    form[tag] = *j;
  } else {
    const core::Bytes* b = v.kind() == core::StateValue::Kind::Bytes ? v.as_bytes() : v.as_native();
    core::Json arr = core::Json::array();
    if (b)
      for (std::uint8_t x : *b) arr.push_back(static_cast<std::uint64_t>(x));
    form[tag] = std::move(arr);
  }
  return stored_value(form);
}

nb::str snapshot_json_str(const core::WorkflowSnapshot& snap, void (*refused)(const core::WorkflowError&)) {
  rt::utf8::Census census;
  std::vector<core::JsonSplice> splices;
  auto text = core::snapshot_to_json_spliced(snap, census, splices);
  if (!text) {
    refused(text.error());
    throw nb::value_error(text.error().display().c_str());  // a `refused` that returned
  }
  return utf8_str_object(*text, census, splices);
}

}  // namespace drovik::py
