// WorkflowCheckpoint, PersistedEvent and the CheckpointStore base class.
#include "py/persist/checkpoint.hpp"

#include <nanobind/stl/string.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/event.hpp"
#include "py/convert.hpp"
#include "runtime/util.hpp"

namespace drovik::py {

namespace nb = nanobind;

namespace {

// Plain data nesting deeper than this is made into the record's values first (which refuse what nests too deep).
constexpr std::size_t kPlainLevels = 64;

// A JSON object from `obj` (None gives an empty map); `what` names the argument in the error text.
std::map<std::string, core::Json> json_map_arg(nb::handle obj, const char* what) {
  std::map<std::string, core::Json> out;
  if (obj.is_none()) return out;
  core::Json j = py_to_json(obj);
  if (!j.is_object())
    throw nb::value_error((std::string(what) + " must be a dict[str, Any]: expected a JSON object, got " +
                           std::string(j.type_name()))
                              .c_str());
  // Values are moved out of `j`. The map is ordered by key, so the insertion order of the caller's
  // dict is not kept.
  for (auto it = j.begin(); it != j.end(); ++it) out.emplace(it.key(), std::move(it.value()));
  return out;
}

// Copies the text of a str out as UTF-8 with its explicit length, so a NUL inside it survives.
// Other types, None included, give a TypeError that names `what`; a str subclass passes.
std::string text_arg(nb::handle v, const char* what) {
  if (!PyUnicode_Check(v.ptr())) throw nb::type_error((std::string("argument '") + what + "' must be str").c_str());
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
  // A str that has no UTF-8 form, such as one with a lone surrogate, leaves a UnicodeEncodeError
  // set, which nb::python_error carries on.
  if (!s) throw nb::python_error();
  return std::string(s, static_cast<size_t>(n));
}

bool absent(nb::handle v) { return v.is_none() || v.ptr() == Py_Ellipsis; }

// One queue entry from either accepted form. A PersistedEvent is copied, so the checkpoint does
// not share it; a dict is read for its two keys and further keys are ignored.
persist::PersistedEvent pending_entry(nb::handle item) {
  if (is_instance<PyPersistedEvent>(item)) return nb::cast<const PyPersistedEvent&>(item).ev;
  if (!PyDict_Check(item.ptr())) throw nb::type_error("pending_events entries must be PersistedEvent or dict");
  PyObject* type = PyDict_GetItemString(item.ptr(), "event_type");  // borrowed
  if (!type) throw nb::type_error("each pending_events entry must have 'event_type'");
  persist::PersistedEvent ev;
  ev.event_type = text_arg(type, "event_type");
  PyObject* data = PyDict_GetItemString(item.ptr(), "data");  // borrowed
  // A missing 'data' key is allowed and gives JSON null, unlike a missing 'event_type'.
  ev.data = data ? py_to_json(nb::handle(data)) : core::Json(nullptr);
  return ev;
}

// Builds the record in locals and constructs it into `self` as the last step, so a refused
// argument leaves `self` without a value. It ends in one of two states: a partial record with its
// stored bytes, or a complete record with null `stored`. full_checkpoint() and the stores' save()
// rely on there being no partial record without bytes.
void checkpoint_init(PyWorkflowCheckpoint* self, nb::handle workflow_name, nb::handle run_id, nb::handle timestamp,
                     nb::handle state, nb::handle pending_events, nb::handle metadata) {
  persist::WorkflowCheckpoint cp;
  cp.workflow_name = text_arg(workflow_name, "workflow_name");
  // None and the signature's `...` read as absent, like the empty text.
  std::string id = absent(run_id) ? std::string() : text_arg(run_id, "run_id");
  if (id.empty()) {
    cp.run_id = rt::Uuid::new_v4();
  } else {
    auto parsed = rt::parse_uuid(id);
    if (!parsed) throw nb::value_error(("invalid run_id UUID: " + parsed.error().message()).c_str());
    cp.run_id = *parsed;
  }
  std::string ts = absent(timestamp) ? std::string() : text_arg(timestamp, "timestamp");
  if (ts.empty()) {
    cp.timestamp = rt::UtcTimestamp::now();
  } else {
    // The text is kept as a parsed time, not as given: a time of 02:00:00+02:00 reads back as
    // 00:00:00+00:00.
    auto parsed = rt::parse_rfc3339(ts);
    if (!parsed)
      throw nb::value_error(
          ("invalid timestamp (expected RFC-3339): " + std::string(rt::message(parsed.error()))).c_str());
    cp.timestamp = *parsed;
  }
  // Plain data goes straight into the stored form (the bytes that the record made of it would store): a record whose
  // state and metadata are both plain keeps them in that form alone. Other values are made into the record's own.
  core::msgpack::Writer form;
  // `form` is appended to in a fixed order: head, state, events, metadata. The head is taken from
  // `cp`, so this must come after run_id and timestamp are settled.
  persist::write_stored_head(form, cp);
  // On false `form` is abandoned: both later uses test plain_state first, so it is neither
  // extended nor taken.
  const bool plain_state = py_plain_msgpack_map(state.ptr(), kPlainLevels, form);
  if (!plain_state) cp.state = json_map_arg(state, "state");
  if (!pending_events.is_none()) {
    // Only an object that cannot be iterated at all is refused with this text; what an object's own __iter__
    // raises reaches the caller as it is.
    PyObject* events = pending_events.ptr();
    // str and dict can be iterated but would yield characters or keys, so they are refused
    // explicitly. Other objects with __iter__ or the sequence protocol pass, so a tuple or a
    // generator works as well as a list.
    if (PyUnicode_Check(events) || PyDict_Check(events) || (!Py_TYPE(events)->tp_iter && !PySequence_Check(events)))
      throw nb::type_error("argument 'pending_events' must be a sequence of PersistedEvent or dict");
    nb::object it = nb::steal(PyObject_GetIter(events));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject* raw = PyIter_Next(it.ptr())) {
      nb::object item = nb::steal(raw);
      cp.pending_events.push_back(pending_entry(item));
    }
    // The loop ends with null both at the end and on an error in the iterator, so the error
    // indicator decides which it was. Without this test a failing generator would pass as a
    // shorter queue.
    if (PyErr_Occurred()) throw nb::python_error();
  }
  if (plain_state) persist::write_stored_events(form, cp);
  if (plain_state && py_plain_msgpack_map(metadata.ptr(), kPlainLevels, form)) {
    auto stored = std::make_shared<const persist::Bytes>(form.take());
    // Here `cp` still has empty state and metadata, and `partial` = true tells full_checkpoint()
    // to fetch them from the bytes.
    new (self)
        PyWorkflowCheckpoint{std::make_shared<const persist::WorkflowCheckpoint>(std::move(cp)), std::move(stored), true};
    return;
  }
  // Reached when the state was plain but the metadata was not. Example: state={"a": 1} went into
  // `form`, then py_plain_msgpack_map refused the metadata; the form is dropped and the state is
  // read again, into the record.
  if (plain_state) cp.state = json_map_arg(state, "state");
  cp.metadata = json_map_arg(metadata, "metadata");
  new (self) PyWorkflowCheckpoint{std::make_shared<const persist::WorkflowCheckpoint>(std::move(cp)), nullptr, false};
}

// Builds the dict anew at each call, so changing what a getter returned, as in cp.state["x"] = 1,
// does not reach the record. Keys are passed with their length, so one containing a NUL stays
// whole.
nb::dict json_map_dict(const std::map<std::string, core::Json>& m) {
  nb::dict out;
  for (const auto& [k, v] : m) out[nb::str(k.data(), k.size())] = json_to_py_object(v);
  return out;
}

std::string shown_timestamp(const rt::UtcTimestamp& t) {
  return rt::format_rfc3339(t, rt::SecondsFormat::Auto, /*use_z=*/false);
}

// Name, id, time and events are read from `cp` directly, since it holds them even while the record
// is partial. State and metadata have to go through full_checkpoint(); read from `cp` they could
// look empty.
void define_checkpoint(nb_class_t<PyWorkflowCheckpoint>& cls) {
  // Each argument admits None here, so a None workflow_name reaches text_arg() and gets its
  // message instead of the binding's own signature mismatch.
  cls.def("__init__", &checkpoint_init, nb::arg("workflow_name").none(), nb::arg("run_id").none() = nb::none(),
          nb::arg("timestamp").none() = nb::none(), nb::arg("state").none() = nb::none(),
          nb::arg("pending_events").none() = nb::none(), nb::arg("metadata").none() = nb::none());
  cls.def_prop_ro("workflow_name", [](const PyWorkflowCheckpoint& s) { return s.cp->workflow_name; },
                  "The name of the workflow that produced the checkpoint.");
  cls.def_prop_ro("run_id", [](const PyWorkflowCheckpoint& s) { return s.cp->run_id.to_string(); },
                  "The run id, as 36-character lower-case UUID text.");
  cls.def_prop_ro("timestamp", [](const PyWorkflowCheckpoint& s) { return shown_timestamp(s.cp->timestamp); },
                  "When the checkpoint was taken, RFC 3339 with the offset +00:00.");
  cls.def_prop_ro("state", [](const PyWorkflowCheckpoint& s) { return json_map_dict(full_checkpoint(s)->state); },
                  "The run's state values (a new dict).");
  cls.def_prop_ro(
      "pending_events",
      [](const PyWorkflowCheckpoint& s) {
        nb::list out;
        for (const persist::PersistedEvent& ev : s.cp->pending_events)
          out.append(make_instance<PyPersistedEvent>(PyPersistedEvent{ev}));
        return out;
      },
      "The events still queued, in order (new PersistedEvent objects).");
  cls.def_prop_ro("metadata", [](const PyWorkflowCheckpoint& s) { return json_map_dict(full_checkpoint(s)->metadata); },
                  "Free metadata (a new dict).");
  // Uses fields that a partial record has too, so printing a checkpoint does not decode its stored
  // form.
  cls.def("__repr__", [](const PyWorkflowCheckpoint& s) {
    return "WorkflowCheckpoint(workflow_name=" + core::debug_quote(s.cp->workflow_name) +
           ", run_id=" + core::debug_quote(s.cp->run_id.to_string()) +
           ", timestamp=" + core::debug_quote(shown_timestamp(s.cp->timestamp)) + ")";
  });
}

constexpr ClassDef<PyWorkflowCheckpoint> kCheckpointDef{
    .doc = DROVIK_DOC("WorkflowCheckpoint(workflow_name, run_id=..., timestamp=..., state=None, pending_events=None, "
                      "metadata=None)",
                      "The durable record of one run kept by a checkpoint store.\n\n"
                      "An absent or empty run_id gives a new random UUID, an absent or empty timestamp the current "
                      "UTC time; a timestamp with another offset is converted to UTC."),
    .subclassable = false,
    .define = &define_checkpoint};

// As in checkpoint_init(), `ev` is complete before it is constructed into `self`. The data is
// converted to JSON at construction and back at each read, so the caller's original object is not
// kept.
void define_persisted_event(nb_class_t<PyPersistedEvent>& cls) {
  cls.def(
      "__init__",
      [](PyPersistedEvent* self, nb::handle event_type, nb::handle data) {
        persist::PersistedEvent ev;
        ev.event_type = text_arg(event_type, "event_type");
        ev.data = data.is_none() ? core::Json(nullptr) : py_to_json(data);
        new (self) PyPersistedEvent{std::move(ev)};
      },
      nb::arg("event_type").none(), nb::arg("data").none() = nb::none());
  cls.def_prop_ro("event_type", [](const PyPersistedEvent& s) { return s.ev.event_type; }, "The event's type name.");
  cls.def_prop_ro("data", [](const PyPersistedEvent& s) { return json_to_py_object(s.ev.data); },
                  "The event's data (None when it carries none).");
  cls.def("__repr__",
          [](const PyPersistedEvent& s) { return "PersistedEvent(event_type=" + core::debug_quote(s.ev.event_type) + ")"; });
}

constexpr ClassDef<PyPersistedEvent> kPersistedEventDef{
    .doc = DROVIK_DOC("PersistedEvent(event_type, data=None)", "One queued event of a checkpoint."),
    .subclassable = false,
    .define = &define_persisted_event};

// ---- CheckpointStore --------------------------------------------------------------------------------------

[[noreturn]] void checkpoint_not_overridden(const char* method) {
  // Sets the Python error first, because nb::python_error takes over the error that is set at that
  // moment.
  PyErr_Format(PyExc_NotImplementedError, "subclass must override %s()", method);
  throw nb::python_error();
}

// The object is made fully in __new__, and __init__ does nothing. A subclass that defines __init__
// without calling the base's therefore still has a constructed C++ value behind it.
void define_store_base(nb_class_t<PyCheckpointStoreBase>& cls) {
  cls.def_static(
      "__new__",
      [](nb::handle type, nb::args args, nb::kwargs kwargs) {
        // Python passes the constructor's arguments to __new__ as well as __init__. A subclass
        // whose constructor takes arguments therefore needs its own __new__ that calls this one
        // with the class alone.
        if (nb::len(args) != 0 || nb::len(kwargs) != 0) {
          nb::object name = nb::getattr(type, "__name__", nb::str("CheckpointStore"));
          throw nb::type_error((nb::cast<std::string>(nb::str(name)) + "() takes no arguments").c_str());
        }
        nb::object obj = nb::inst_alloc(type);
        if (!obj.is_valid()) throw nb::python_error();
        // inst_alloc() gives raw storage. The value must be constructed in it before
        // inst_mark_ready() declares the instance usable and due for destruction.
        new (nb::inst_ptr<PyCheckpointStoreBase>(obj)) PyCheckpointStoreBase{};
        nb::inst_mark_ready(obj);
        return obj;
      },
      nb::arg("cls"), nb::arg("args"), nb::arg("kwargs"));
  cls.def("__init__", [](nb::handle, nb::args, nb::kwargs) {}, nb::arg("args"), nb::arg("kwargs"));
  // This and the three methods below are plain functions: the NotImplementedError comes at the
  // call itself, not when a result is awaited.
  cls.def("save", [](nb::handle, nb::handle) { checkpoint_not_overridden("save"); }, nb::arg("_checkpoint").none(),
          DROVIK_DOC("save($self, _checkpoint)", "Store a checkpoint (a subclass overrides this coroutine)."));
  cls.def("load", [](nb::handle, nb::handle) { checkpoint_not_overridden("load"); }, nb::arg("_run_id").none(),
          DROVIK_DOC("load($self, _run_id)", "The checkpoint of a run id, or None (a subclass overrides this)."));
  cls.def("list", [](nb::handle) { checkpoint_not_overridden("list"); },
          DROVIK_DOC("list($self)", "Every stored checkpoint, newest first (a subclass overrides this)."));
  cls.def("delete", [](nb::handle, nb::handle) { checkpoint_not_overridden("delete"); }, nb::arg("_run_id").none(),
          DROVIK_DOC("delete($self, _run_id)", "Remove the checkpoint of a run id (a subclass overrides this)."));
}

constexpr ClassDef<PyCheckpointStoreBase> kCheckpointStoreBaseDef{
    .doc = DROVIK_DOC("CheckpointStore()",
                      "Base class of checkpoint stores written in Python.\n\n"
                      "A subclass overrides four coroutine methods: save(checkpoint) stores a WorkflowCheckpoint, "
                      "replacing the entry of its run id; load(run_id) returns the stored checkpoint or None; "
                      "list() returns every stored checkpoint, newest first; delete(run_id) removes the entry."),
    .subclassable = true,
    .define = &define_store_base};

// ---- stub records ------------------------------------------------------------------------------------------

constexpr StubTypeFn kCheckpointStub = &stub_class_type<PyWorkflowCheckpoint>;
constexpr StubTypeFn kPersistedEventStub = &stub_class_type<PyPersistedEvent>;

StubTypeInfo pending_event_stub() {
  return detail::stub_join("typing.Union[", {kPersistedEventStub(), stub_dict_any()}, "]");
}

// Names, order and defaults describe the __init__ bound in define_checkpoint() and have to change
// with it. run_id and timestamp are shown with `...` though the bound default is None, so absent()
// has to accept both.
constexpr ParameterStub kCheckpointParams[] = {
    {"workflow_name", ParamKind::PositionalOrKeyword, stub_str},
    {"run_id", ParamKind::PositionalOrKeyword, &stub_optional<stub_str>, &stub_default_ellipsis},
    {"timestamp", ParamKind::PositionalOrKeyword, &stub_optional<stub_str>, &stub_default_ellipsis},
    {"state", ParamKind::PositionalOrKeyword, &stub_optional<stub_dict_any>, &stub_default_none},
    {"pending_events", ParamKind::PositionalOrKeyword, &stub_optional<&stub_sequence<&pending_event_stub>>,
     &stub_default_none},
    {"metadata", ParamKind::PositionalOrKeyword, &stub_optional<stub_dict_any>, &stub_default_none}};
// The texts repeat the docstrings in define_checkpoint(); a change to one needs the same change in
// the other.
constexpr MemberStub kCheckpointGetters[] = {
    {"workflow_name", stub_str, "The name of the workflow that produced the checkpoint."},
    {"run_id", stub_str, "The run id, as 36-character lower-case UUID text."},
    {"timestamp", stub_str, "When the checkpoint was taken, RFC 3339 with the offset +00:00."},
    {"state", stub_dict_any, "The run's state values (a new dict)."},
    {"pending_events", &stub_list<kPersistedEventStub>,
     "The events still queued, in order (new PersistedEvent objects)."},
    {"metadata", stub_dict_any, "Free metadata (a new dict)."}};
constexpr MethodStub kCheckpointMethods[] = {{"__init__", kCheckpointParams, stub_none, ""}};
DROVIK_STUB_METHOD_BLOCK(PyWorkflowCheckpoint, .getters = kCheckpointGetters, .methods = kCheckpointMethods);

constexpr ParameterStub kPersistedEventParams[] = {
    {"event_type", ParamKind::PositionalOrKeyword, stub_str},
    {"data", ParamKind::PositionalOrKeyword, &stub_optional<stub_any>, &stub_default_none}};
constexpr MemberStub kPersistedEventGetters[] = {
    {"event_type", stub_str, "The event's type name."},
    {"data", stub_any, "The event's data (None when it carries none)."}};
constexpr MethodStub kPersistedEventMethods[] = {{"__init__", kPersistedEventParams, stub_none, ""}};
DROVIK_STUB_METHOD_BLOCK(PyPersistedEvent, .getters = kPersistedEventGetters, .methods = kPersistedEventMethods);

// `builtins.list`: inside a store class the bare name is its own `list` method.
StubTypeInfo checkpoint_list_stub() { return detail::stub_wrap("builtins.list[", kCheckpointStub(), "]", "builtins"); }
constexpr ParameterStub kBaseSaveParams[] = {{"_checkpoint", ParamKind::PositionalOrKeyword, kCheckpointStub}};
constexpr ParameterStub kBaseRunIdParams[] = {{"_run_id", ParamKind::PositionalOrKeyword, stub_str}};
// The stubs declare coroutines, the form the contract asks of a subclass, while the bound base
// methods raise at once.
constexpr MethodStub kCheckpointStoreBaseMethods[] = {
    {"__new__", {}, nullptr, "", MethodKind::Constructor},
    {"__init__", {}, stub_none, ""},
    {"save", kBaseSaveParams, &stub_coroutine<stub_none>, "Store a checkpoint (a subclass overrides this coroutine)."},
    {"load", kBaseRunIdParams, &stub_coroutine<&stub_optional<kCheckpointStub>>,
     "The checkpoint of a run id, or None (a subclass overrides this)."},
    {"list", {}, &stub_coroutine<&checkpoint_list_stub>,
     "Every stored checkpoint, newest first (a subclass overrides this)."},
    {"delete", kBaseRunIdParams, &stub_coroutine<stub_none>,
     "Remove the checkpoint of a run id (a subclass overrides this)."},
};
DROVIK_STUB_METHOD_BLOCK(PyCheckpointStoreBase, .methods = kCheckpointStoreBaseMethods);

}  // namespace

DROVIK_PY_CLASS(PyWorkflowCheckpoint, kCheckpointDef);
DROVIK_PY_CLASS(PyPersistedEvent, kPersistedEventDef);
DROVIK_PY_CLASS(PyCheckpointStoreBase, kCheckpointStoreBaseDef);

nb::object make_checkpoint_object(persist::WorkflowCheckpoint cp) {
  return make_checkpoint_object(std::make_shared<const persist::WorkflowCheckpoint>(std::move(cp)));
}

// `cp` must be a complete record: with partial = false nothing will look for missing state later.
// The `cp` of a partial object has to pass through full_checkpoint() before it comes here.
nb::object make_checkpoint_object(persist::SharedCheckpoint cp) {
  return make_instance<PyWorkflowCheckpoint>(PyWorkflowCheckpoint{std::move(cp), nullptr, false});
}

// Returns a reference to the object's own pointer, so it lasts as long as `c`; copy the pointer to
// keep the record longer. The first call on a partial object replaces `cp`.
const persist::SharedCheckpoint& full_checkpoint(const PyWorkflowCheckpoint& c) {
  if (c.partial) {
    auto read = persist::WorkflowCheckpoint::from_msgpack(*c.stored);
    // The form was written here, of plain values only: it always reads back.
    if (!read) throw std::runtime_error("a checkpoint's stored form does not read back: " + read.error().message);
    c.cp = std::make_shared<const persist::WorkflowCheckpoint>(std::move(*read));
    // Cleared only after the read succeeded, so after a failure the object is still partial and
    // the next call tries again. `stored` stays set, so a later save still uses the same bytes.
    c.partial = false;
  }
  return c.cp;
}

PyErrValue persist_error_to_py(const persist::PersistError& err) {
  return area_error(ExcClass::PersistError, err.display());
}

}  // namespace drovik::py
