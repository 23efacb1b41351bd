// The Python history classes: WorkflowHistory, HistoryEvent, HistoryEventKind and PauseReason. Every object
// holds its record by value; whatever a method hands out is a fresh copy. Histories move in and out as the
// compact JSON text of the record writer, or as plain dicts built and read directly (no JSON text between).
#include <Python.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "py/class_registry.hpp"
#include "py/enum.hpp"
#include "py/errors.hpp"
#include "py/llm/types/support.hpp"
#include "py/stub_meta.hpp"
#include "py/telemetry/args.hpp"
#include "runtime/json.hpp"
#include "telemetry/history.hpp"

namespace drovik::py {

namespace nb = nanobind;
namespace tl = drovik::telemetry;
namespace th = drovik::telemetry::history;
using Json = drovik::Json;

// The position of a name in `members` is its value: workflow_paused casts the index that
// enum_index finds straight to tl::PauseReason, so the names have to stay in the order of that
// type. Reordering or inserting a name here alone would record the wrong reason.
struct PauseReasonEnum {
  static constexpr char name[] = "PauseReason";
  static constexpr const char* doc = "Reason a workflow was paused.";
  static constexpr std::array<const char*, 2> members{"Manual", "InputRequired"};
};

struct PyWorkflowHistory {
  tl::WorkflowHistory h;
};
struct PyHistoryEvent {
  tl::HistoryEvent e;
};
struct PyHistoryEventKind {
  tl::HistoryEventKind k;
};

// A specialisation has to be declared before anything instantiates the template for that class,
// and in a namespace that encloses the template, so these stand ahead of the unnamed namespace
// where the classes are used.
template <>
struct ClassInfo<PyWorkflowHistory> : ClassInfoDefaults {
  static constexpr const char* name = "WorkflowHistory";
};
template <>
struct ClassInfo<PyHistoryEvent> : ClassInfoDefaults {
  static constexpr const char* name = "HistoryEvent";
};
template <>
struct ClassInfo<PyHistoryEventKind> : ClassInfoDefaults {
  static constexpr const char* name = "HistoryEventKind";
};

namespace {

using namespace telemetry_args;

[[noreturn]] void serialization_error(std::string text) {
  throw_py_err(binding_error_to_py_err(BindingError::serialization(std::move(text))));
}

// ---- Python values to neutral values -----------------------------------------------------------------------

bool is_abc_instance(PyObject* o, const char* abc) {
  static PyObject* mod = nullptr;
  if (!mod) {
    mod = PyImport_ImportModule("collections.abc");
    if (!mod) throw nb::python_error();
  }
  nb::object cls = nb::steal(PyObject_GetAttrString(mod, abc));
  if (!cls.is_valid()) throw nb::python_error();
  const int r = PyObject_IsInstance(o, cls.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

bool is_dataclass_instance(PyObject* o) {
  // A dataclass itself carries `__dataclass_fields__` just as its instances do, so types are ruled
  // out first; otherwise the class would be read as if it were a record.
  if (PyType_Check(o)) return false;
  const int r = PyObject_HasAttrString(o, "__dataclass_fields__");
  return r == 1;
}

using Entries = std::vector<std::pair<nb::object, nb::object>>;

// The entries of a dict, mapping or dataclass instance, in their order.
Entries mapping_entries(PyObject* o) {
  Entries out;
  if (is_dataclass_instance(o) && !PyDict_Check(o)) {
    nb::object fields = nb::steal(PyObject_GetAttrString(o, "__dataclass_fields__"));
    if (!fields.is_valid()) throw nb::python_error();
    if (!PyDict_Check(fields.ptr())) {
      PyErr_SetString(PyExc_TypeError, "__dataclass_fields__ is not a dict");
      throw nb::python_error();
    }
    // Values are looked up in the instance `__dict__` by field name, not with getattr, so
    // properties play no part. An object without a `__dict__` raises AttributeError here, and a
    // field absent from it raises KeyError below.
    nb::object dict = nb::steal(PyObject_GetAttrString(o, "__dict__"));
    if (!dict.is_valid()) throw nb::python_error();
    PyObject *k = nullptr, *v = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(fields.ptr(), &pos, &k, &v)) {
      nb::object val = nb::steal(PyObject_GetItem(dict.ptr(), k));
      if (!val.is_valid()) throw nb::python_error();
      out.emplace_back(nb::borrow(k), std::move(val));
    }
    return out;
  }
  // Keys and values come from two separate calls and are paired by position. A mapping written in
  // Python runs its own keys() and values() here; if the two lists differ in length, the loop
  // stops at the shorter one, so 3 keys and 2 values give 2 entries.
  nb::object keys = nb::steal(PyMapping_Keys(o));
  if (!keys.is_valid()) throw nb::python_error();
  nb::object values = nb::steal(PyMapping_Values(o));
  if (!values.is_valid()) throw nb::python_error();
  const Py_ssize_t n = PyList_Size(keys.ptr());
  for (Py_ssize_t i = 0; i < n && i < PyList_Size(values.ptr()); ++i)
    out.emplace_back(nb::borrow(PyList_GET_ITEM(keys.ptr(), i)), nb::borrow(PyList_GET_ITEM(values.ptr(), i)));
  return out;
}

bool is_mapping(PyObject* o) { return PyDict_Check(o) || is_abc_instance(o, "Mapping") || is_dataclass_instance(o); }

// Items of a list, tuple, sequence, set or frozenset; false when `o` is none of them.
bool sequence_items(PyObject* o, std::vector<nb::object>& out) {
  // Sets have no positions to index, so they are iterated; the resulting order is the set's own
  // and not one to rely on.
  if (PyAnySet_Check(o)) {
    nb::object it = nb::steal(PyObject_GetIter(o));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject* item = PyIter_Next(it.ptr())) out.push_back(nb::steal(item));
    // PyIter_Next returns null both at the end and on an error, so only the pending exception
    // tells a finished walk from a broken one.
    if (PyErr_Occurred()) throw nb::python_error();
    return true;
  }
  // str and bytes count as `Sequence` too and would be split into characters or integers, so
  // to_neutral deals with both before it calls this. A bytearray is not caught there and comes out
  // as an array of integers.
  if (!(PyList_Check(o) || PyTuple_Check(o) || is_abc_instance(o, "Sequence"))) return false;
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) throw nb::python_error();
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(o, i));
    if (!item.is_valid()) throw nb::python_error();
    out.push_back(std::move(item));
  }
  return true;
}

// Carries the text of a refused value up to the binding that began the conversion: from_dict and
// workflow_started catch it and raise the serialization error. Python exceptions travel separately
// as nb::python_error. The struct has no std::exception base, so a new caller of these converters
// must catch it by name.
struct ConvertError {
  std::string text;
};

Json to_neutral(PyObject* o, int depth, int str_keys_below);

// A map key that is not a str, deeper than the record levels: refused as the JSON value's reader refuses a key
// that is not text, "a string key" for a map's first key and "a string" for a later one.
[[noreturn]] void refuse_value_key(PyObject* key, bool first, int depth, int str_keys_below) {
  std::string found;
  if (PyBytes_Check(key) || PyByteArray_Check(key)) {
    found = "byte array";
  } else {
    // The key is converted like a value so that the message can describe it: None as the first key
    // gives "invalid type: unit value, expected a string key". A key that cannot be converted at
    // all throws from here with to_neutral's own text.
    const Json k = to_neutral(key, depth + 1, str_keys_below);
    found = k.is_null() ? std::string("unit value") : llm::describe_value(llm::ValueRef(k));
  }
  throw ConvertError{"invalid type: " + found + ", expected " + (first ? "a string key" : "a string")};
}

// A Python value as a neutral (JSON) value; non-finite floats become null. Fails with the reader's texts. Maps
// shallower than `str_keys_below` are record levels (a kind and its fields), whose keys must be str; deeper ones
// are JSON values.
Json to_neutral(PyObject* o, int depth = 0, int str_keys_below = 1) {
  // The outermost value has depth 0, so 129 nested levels pass and the next one is refused. This
  // is also what ends a list or dict that contains itself.
  if (depth > 128) throw ConvertError{"recursion limit exceeded"};
  if (o == Py_None) return nullptr;
  // bool is a subclass of int in Python, so this has to come before PyLong_Check or True would be
  // stored as 1.
  if (PyBool_Check(o)) return o == Py_True;
  if (PyLong_Check(o)) {
    int overflow = 0;
    // `overflow` tells three ranges apart. Up to 9223372036854775807 the signed read succeeds;
    // 9223372036854775808 sets it to 1 and fits the unsigned read; 18446744073709551616 fails both
    // and is refused, as is anything below -9223372036854775808, which sets it to -1 and skips the
    // unsigned try.
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) throw nb::python_error();
      // Numbers from zero up are stored unsigned and only negative ones signed, so the number type
      // depends on the sign alone and not on which of the two reads took the value.
      return v < 0 ? Json(static_cast<std::int64_t>(v)) : Json(static_cast<std::uint64_t>(v));
    }
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return Json(static_cast<std::uint64_t>(u));
      PyErr_Clear();
    }
    nb::object text = nb::steal(PyObject_Str(o));
    if (!text.is_valid()) throw nb::python_error();
    throw ConvertError{"invalid type: integer `" + utf8(text.ptr()) + "` as i128, expected any value"};
  }
  if (PyFloat_Check(o)) {
    const double d = PyFloat_AS_DOUBLE(o);
    return std::isfinite(d) ? Json(d) : Json(nullptr);
  }
  if (PyUnicode_Check(o)) return utf8(o);
  if (PyBytes_Check(o)) throw ConvertError{"invalid type: byte array, expected any valid JSON value"};
  std::vector<nb::object> items;
  // Dicts and dataclass instances are kept from the sequence test so that one which is also a
  // Sequence still becomes an object. Tuples and sets become arrays like lists, so they come back
  // from to_dict as lists.
  if (!PyDict_Check(o) && !is_dataclass_instance(o) && sequence_items(o, items)) {
    Json arr = Json::array();
    for (const auto& it : items) arr.push_back(to_neutral(it.ptr(), depth + 1, str_keys_below));
    return arr;
  }
  if (is_mapping(o)) {
    Json obj = Json::object();
    bool first = true;
    for (const auto& [k, v] : mapping_entries(o)) {
      if (!PyUnicode_Check(k.ptr())) {
        // With the default of 1 the outermost dict (depth 0) gets this short text, while a dict
        // inside one of its fields (depth 1) gets the one from refuse_value_key. With 0, as
        // workflow_started passes, even the outermost dict is a JSON value, so {1: 2} is refused
        // there as a value key.
        if (depth < str_keys_below) throw ConvertError{"dict keys must have type str"};
        refuse_value_key(k.ptr(), first, depth, str_keys_below);
      }
      // Cleared only once a key was accepted, since a bad first key is worded differently from a
      // later one: {"a": 1, 2: 3} is refused with "expected a string".
      first = false;
      obj[utf8(k.ptr())] = to_neutral(v.ptr(), depth + 1, str_keys_below);
    }
    return obj;
  }
  throw ConvertError{"unsupported type " + type_name(o)};
}

// None is named as a value, any other object by its type: 5 gives "unexpected type: 'int' object
// is not an instance of 'Mapping'" when a mapping was wanted.
std::string downcast_text(PyObject* o, const char* target) {
  if (o == Py_None) return std::string("unexpected type: 'None' is not an instance of '") + target + "'";
  return "unexpected type: '" + type_name(o) + "' object is not an instance of '" + target + "'";
}

// One record level (history or event): str keys naming fields; other keys ignored.
template <std::size_t N>
std::array<nb::object, N> record_fields(PyObject* o, const std::array<const char*, N>& names) {
  // out[i] belongs to names[i], so callers index the result by the order in which they list the
  // names. An empty slot means not seen yet, which both the duplicate and the missing check use; a
  // field whose value is None is a valid object and counts as present.
  std::array<nb::object, N> out;
  for (const auto& [k, v] : mapping_entries(o)) {
    if (!PyUnicode_Check(k.ptr())) throw ConvertError{"dict keys must have type str"};
    const std::string key = utf8(k.ptr());
    for (std::size_t i = 0; i < N; ++i) {
      if (key != names[i]) continue;
      if (out[i].is_valid()) throw ConvertError{std::string("duplicate field `") + names[i] + "`"};
      out[i] = v;
    }
  }
  // Runs after all entries are read, so a bad or duplicate key is reported ahead of a missing
  // field, and of several missing fields the first in `names` is reported. An empty dict given to
  // from_dict fails with "missing field `run_id`".
  for (std::size_t i = 0; i < N; ++i)
    if (!out[i].is_valid()) throw ConvertError{std::string("missing field `") + names[i] + "`"};
  return out;
}

// Reads one event. Any mapping or dataclass instance will do, unlike the argument of from_dict,
// which must be a dict. Once all three fields are present they are checked in the order timestamp,
// sequence, kind, and the first bad one decides the error.
tl::HistoryEvent event_from_py(PyObject* o) {
  if (!is_mapping(o)) throw ConvertError{downcast_text(o, "Mapping")};
  auto f = record_fields<3>(o, {"timestamp", "sequence", "kind"});
  if (!PyUnicode_Check(f[0].ptr())) throw ConvertError{downcast_text(f[0].ptr(), "str")};
  auto ts = tl::parse_history_timestamp(utf8(f[0].ptr()));
  if (!ts) throw ConvertError{std::string(rt::message(ts.error()))};
  tl::HistoryEvent e;
  e.timestamp = *ts;
  nb::object idx = nb::steal(PyNumber_Index(f[1].ptr()));
  unsigned long long seq = 0;
  if (idx.is_valid()) seq = PyLong_AsUnsignedLongLong(idx.ptr());
  // One check serves both calls above: a value with no index form, and an integer that is negative
  // or too large. Asking for the pending error, and not comparing with the all-ones result, lets
  // 18446744073709551615 itself through.
  if (PyErr_Occurred()) {
    PyErrValue err = PyErrValue::fetch();
    // The Python exception is turned into text so that the caller gets the same serialization
    // error as for other bad fields: "x" as the sequence gives "TypeError: 'str' object cannot be
    // interpreted as an integer".
    nb::object exc = nb::steal(std::move(err).to_exception());
    std::string text = exc.is_valid() ? type_name(exc.ptr()) : "Error";
    nb::object msg = exc.is_valid() ? nb::steal(PyObject_Str(exc.ptr())) : nb::object();
    // Taking the text runs the exception's own __str__, which may raise as well; then only the
    // type name is reported.
    PyErr_Clear();
    if (msg.is_valid()) text += ": " + utf8(msg.ptr());
    throw ConvertError{text};
  }
  e.sequence = seq;
  const Json kind = to_neutral(f[2].ptr());
  // The tag of the dict form is read like a key.
  const Json* tag = nullptr;
  // A kind may be a dict with a "type" entry or an array whose first item is the tag. A dict
  // without "type" and an empty array leave `tag` null and go on to read_history_kind, which then
  // decides.
  if (kind.is_object() && kind.contains("type")) tag = &kind["type"];
  if (kind.is_array() && !kind.empty()) tag = &kind[0];
  if (tag && !tag->is_string()) throw ConvertError{"dict keys must have type str"};
  auto k = tl::read_history_kind(llm::ValueRef(kind));
  if (!k) throw ConvertError{k.error().message};
  e.kind = std::move(*k);
  return e;
}

// Builds the whole record before returning it, so a bad event at any position leaves no half-read
// history behind.
tl::WorkflowHistory history_from_py(PyObject* o) {
  auto f = record_fields<3>(o, {"run_id", "workflow_name", "events"});
  tl::WorkflowHistory h;
  if (!PyUnicode_Check(f[0].ptr())) throw ConvertError{downcast_text(f[0].ptr(), "str")};
  auto id = rt::parse_uuid(utf8(f[0].ptr()));
  if (!id) throw ConvertError{"UUID parsing failed: " + id.error().message()};
  h.run_id = *id;
  if (!PyUnicode_Check(f[1].ptr())) throw ConvertError{downcast_text(f[1].ptr(), "str")};
  h.workflow_name = utf8(f[1].ptr());
  std::vector<nb::object> items;
  // Sets pass as well as lists and tuples. A str is a Sequence too: "ab" arrives as the items "a"
  // and "b", and the first then fails in event_from_py for not being a mapping.
  if (PyDict_Check(f[2].ptr()) || !sequence_items(f[2].ptr(), items)) throw ConvertError{downcast_text(f[2].ptr(), "Sequence")};
  // Events go straight into the vector and not through push, which takes only a kind: the
  // timestamp and sequence of each event must stay those that were read.
  for (const auto& it : items) h.events.push_back(event_from_py(it.ptr()));
  return h;
}

// ---- records to Python values (the input structurally: no marker is interpreted) ------------------------------------------------------------------------------

nb::object json_value_to_py(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return nb::none();
    case Json::value_t::boolean: return nb::bool_(j.get<bool>());
    // Signed and unsigned need separate cases: 18446744073709551615 read as signed would come out
    // as -1.
    case Json::value_t::number_unsigned: return nb::steal(PyLong_FromUnsignedLongLong(j.get<std::uint64_t>()));
    case Json::value_t::number_integer: return nb::steal(PyLong_FromLongLong(j.get<std::int64_t>()));
    case Json::value_t::number_float: return nb::float_(j.get<double>());
    case Json::value_t::string: {
      const auto& s = j.get_ref<const std::string&>();
      // Built from pointer and length so that a string with a NUL character inside is not cut off
      // there.
      return nb::str(s.data(), s.size());
    }
    case Json::value_t::array: {
      nb::list l;
      for (const auto& e : j) l.append(json_value_to_py(e));
      return std::move(l);
    }
    case Json::value_t::object: {
      nb::dict d;
      for (auto it = j.begin(); it != j.end(); ++it) d[nb::str(it.key().data(), it.key().size())] = json_value_to_py(it.value());
      return std::move(d);
    }
    default: return nb::none();
  }
}

// The kind dict: "type" first, then the fields in declaration order; "input" converted structurally.
nb::object kind_to_dict(const tl::HistoryEventKind& k) {
  // The input is free-form JSON from the caller, so it is split off to pass through
  // json_value_to_py as it is. The other kinds have fixed fields and take the general route below.
  if (const auto* ws = std::get_if<th::WorkflowStarted>(&k)) {
    nb::dict d;
    d["type"] = "WorkflowStarted";
    d["input"] = json_value_to_py(ws->input);
    return std::move(d);
  }
  return llmtypes::ordered_json_of(tl::to_ordered_json(k));
}

nb::object event_to_dict(const tl::HistoryEvent& e) {
  nb::dict d;
  // The last argument is true here and false in the `timestamp` property of HistoryEvent, so the
  // two calls should not be merged into one helper without keeping that difference.
  const std::string ts = rt::format_rfc3339(e.timestamp, rt::SecondsFormat::Auto, true);
  d["timestamp"] = nb::str(ts.data(), ts.size());
  d["sequence"] = nb::steal(PyLong_FromUnsignedLongLong(e.sequence));
  d["kind"] = kind_to_dict(e.kind);
  return std::move(d);
}

nb::object kind_obj(tl::HistoryEventKind k) { return make_instance<PyHistoryEventKind>(PyHistoryEventKind{std::move(k)}); }

nb::object history_obj(tl::WorkflowHistory h) { return make_instance<PyWorkflowHistory>(PyWorkflowHistory{std::move(h)}); }

// ---- WorkflowHistory ---------------------------------------------------------------------------------------

void history_init(PyWorkflowHistory* self, nb::handle run_id, nb::handle name) {
  // Both arguments are read before the UUID is parsed, so a name of the wrong type is reported as
  // a TypeError ahead of a malformed run_id.
  const std::string id_text = str_arg(run_id, "run_id");
  std::string n = str_arg(name, "name");
  auto id = rt::parse_uuid(id_text);
  if (!id) throw_py_err(binding_error_to_py_err(
      BindingError::invalid_argument("invalid run_id UUID '" + id_text + "': " + id.error().message())));
  tl::WorkflowHistory h;
  h.run_id = *id;
  h.workflow_name = std::move(n);
  // nanobind passes __init__ raw storage, so the object is made with placement new, not assigned.
  // It comes last: the steps that check the arguments are done by then, and a throw before this
  // line leaves no object to destroy.
  new (self) PyWorkflowHistory{std::move(h)};
}

void define_history(nb_class_t<PyWorkflowHistory>& cls) {
  // `.none()` lets None through to str_arg, which then raises a TypeError naming the parameter;
  // without it nanobind would turn None away with its general signature error. The same holds for
  // the other bindings here that take a handle.
  cls.def("__init__", &history_init, nb::arg("run_id").none(), nb::arg("name").none());
  cls.def_prop_ro("run_id", [](const PyWorkflowHistory& s) { return s.h.run_id.to_string(); }, "The run UUID as a string.");
  cls.def_prop_ro("workflow_name", [](const PyWorkflowHistory& s) { return s.h.workflow_name; }, "The workflow name.");
  // Each access copies every event into a new Python object, so it costs time in proportion to the
  // history. Appending to the returned list does not add to the history; `push` does.
  cls.def_prop_ro("events", [](const PyWorkflowHistory& s) {
    nb::list out;
    for (const auto& e : s.h.events) out.append(make_instance<PyHistoryEvent>(PyHistoryEvent{e}));
    return out;
  }, "All events recorded so far.");
  cls.def(
      "push",
      [](PyWorkflowHistory& s, nb::handle kind) {
        if (!is_instance<PyHistoryEventKind>(kind))
          type_error("kind", "'" + type_name(kind.ptr()) + "' object is not an instance of 'HistoryEventKind'");
        // The kind is copied, so the same Python object stays usable and can be pushed again. push
        // receives nothing else, so the timestamp and the sequence number are not the caller's to
        // choose.
        s.h.push(nb::cast<const PyHistoryEventKind&>(kind).k);
      },
      nb::arg("kind").none(), DROVIK_DOC("push($self, kind)", "Append an event to the history."));
  cls.def("len", [](const PyWorkflowHistory& s) { return s.h.events.size(); },
          DROVIK_DOC("len($self)", "Number of events recorded."));
  cls.def("__len__", [](const PyWorkflowHistory& s) { return s.h.events.size(); });
  cls.def("is_empty", [](const PyWorkflowHistory& s) { return s.h.events.empty(); },
          DROVIK_DOC("is_empty($self)", "True if no events have been recorded."));
  cls.def("to_json", [](const PyWorkflowHistory& s) { return tl::to_json_text(s.h); },
          DROVIK_DOC("to_json($self)", "Serialize the full history to a JSON string."));
  cls.def("to_dict", [](const PyWorkflowHistory& s) {
    nb::dict d;
    const std::string id = s.h.run_id.to_string();
    d["run_id"] = nb::str(id.data(), id.size());
    d["workflow_name"] = nb::str(s.h.workflow_name.data(), s.h.workflow_name.size());
    nb::list events;
    for (const auto& e : s.h.events) events.append(event_to_dict(e));
    d["events"] = std::move(events);
    return d;
  }, DROVIK_DOC("to_dict($self)", "The history as a dict of plain Python values."));
  cls.def_static(
      "from_json",
      [](nb::handle json) {
        const std::string text = str_arg(json, "json");
        auto h = tl::history_from_json_text(text);
        if (!h) serialization_error(h.error().message);
        return history_obj(std::move(*h));
      },
      nb::arg("json").none(), DROVIK_DOC("from_json(json)", "Read a history from its JSON text."));
  cls.def_static(
      "from_dict",
      [](nb::handle data) {
        if (!PyDict_Check(data.ptr())) type_error("data", "'" + type_name(data.ptr()) + "' object is not an instance of 'dict'");
        try {
          return history_obj(history_from_py(data.ptr()));
        } catch (const ConvertError& e) {
          serialization_error(e.text);
        }
      },
      nb::arg("data").none(), DROVIK_DOC("from_dict(data)", "Read a history from its dict form."));
  cls.def("__repr__", [](const PyWorkflowHistory& s) {
    return "WorkflowHistory(run_id=" + s.h.run_id.to_string() + ", name=" + s.h.workflow_name +
           ", events=" + std::to_string(s.h.events.size()) + ")";
  });
}

constexpr ClassDef<PyWorkflowHistory> kHistoryDef{
    .doc = DROVIK_DOC("WorkflowHistory(run_id, name)", "Append-only history of events for a single workflow run."),
    .define = &define_history};

// ---- HistoryEvent ------------------------------------------------------------------------------------------

void define_event(nb_class_t<PyHistoryEvent>& cls) {
  cls.def_prop_ro("timestamp", [](const PyHistoryEvent& s) {
    return rt::format_rfc3339(s.e.timestamp, rt::SecondsFormat::Auto, false);
  }, "ISO-8601 UTC timestamp of when this event occurred.");
  cls.def_prop_ro("sequence", [](const PyHistoryEvent& s) { return s.e.sequence; }, "Monotonically increasing sequence number within the run.");
  cls.def_prop_ro("kind", [](const PyHistoryEvent& s) { return kind_obj(s.e.kind); }, "The event payload.");
  cls.def("to_dict", [](const PyHistoryEvent& s) { return event_to_dict(s.e); },
          DROVIK_DOC("to_dict($self)", "The event as a dict of plain Python values."));
  cls.def("__repr__", [](const PyHistoryEvent& s) {
    return "HistoryEvent(seq=" + std::to_string(s.e.sequence) + ", kind=" + std::string(tl::kind_name(s.e.kind)) + ")";
  });
}

constexpr ClassDef<PyHistoryEvent> kHistoryEventDef{.doc = "A single timestamped event in a workflow's history.",
                                             .define = &define_event};

// ---- HistoryEventKind --------------------------------------------------------------------------------------

void define_kind(nb_class_t<PyHistoryEventKind>& cls) {
  cls.def_prop_ro("type_name", [](const PyHistoryEventKind& s) { return std::string(tl::kind_name(s.k)); },
                  "The variant tag, for example \"WorkflowStarted\" or \"StepCompleted\".");
  cls.def("to_dict", [](const PyHistoryEventKind& s) { return kind_to_dict(s.k); },
          DROVIK_DOC("to_dict($self)", "The kind as a dict: \"type\" and the variant's fields."));
  cls.def("__repr__", [](const PyHistoryEventKind& s) { return "HistoryEventKind(" + std::string(tl::kind_name(s.k)) + ")"; });

  cls.def_static("workflow_started", [](nb::handle input) {
    try {
      // The input is converted at once, so later changes to the caller's dict or list do not show
      // in the kind. The final 0 treats every level as a JSON value. A float NaN inside becomes
      // null, and to_dict returns it as None.
      return kind_obj(th::WorkflowStarted{to_neutral(input.ptr(), 0, 0)});
    } catch (const ConvertError& e) {
      serialization_error(e.text);
    }
  }, nb::arg("input").none(), DROVIK_DOC("workflow_started(input)", "Workflow started executing with the given JSON-serializable input."));
  cls.def_static("event_received", [](nb::handle event_type, nb::handle source_step) {
    std::string et = str_arg(event_type, "event_type");
    std::optional<std::string> src;
    if (!source_step.is_none()) src = str_arg(source_step, "source_step");
    return kind_obj(th::EventReceived{std::move(et), std::move(src)});
  }, nb::arg("event_type").none(), nb::arg("source_step").none() = nb::none(),
     DROVIK_DOC("event_received(event_type, source_step=None)", "An event was received by the workflow engine."));
  cls.def_static("step_dispatched", [](nb::handle step_name, nb::handle event_type) {
    // Arguments are read in parameter order, here and in the factories below, so when several are
    // bad the error names the first of them.
    std::string s = str_arg(step_name, "step_name");
    return kind_obj(th::StepDispatched{std::move(s), str_arg(event_type, "event_type")});
  }, nb::arg("step_name").none(), nb::arg("event_type").none(),
     DROVIK_DOC("step_dispatched(step_name, event_type)", "A step was dispatched for execution."));
  cls.def_static("step_completed", [](nb::handle step_name, nb::handle duration_ms, nb::handle output_type) {
    std::string s = str_arg(step_name, "step_name");
    const auto d = u64_arg(duration_ms, "duration_ms");
    return kind_obj(th::StepCompleted{std::move(s), d, str_arg(output_type, "output_type")});
  }, nb::arg("step_name").none(), nb::arg("duration_ms").none(), nb::arg("output_type").none(),
     DROVIK_DOC("step_completed(step_name, duration_ms, output_type)", "A step completed successfully."));
  cls.def_static("step_failed", [](nb::handle step_name, nb::handle error, nb::handle duration_ms) {
    std::string s = str_arg(step_name, "step_name");
    std::string e = str_arg(error, "error");
    return kind_obj(th::StepFailed{std::move(s), std::move(e), u64_arg(duration_ms, "duration_ms")});
  }, nb::arg("step_name").none(), nb::arg("error").none(), nb::arg("duration_ms").none(),
     DROVIK_DOC("step_failed(step_name, error, duration_ms)", "A step failed with an error."));
  cls.def_static("llm_call_started", [](nb::handle provider, nb::handle model) {
    std::string p = str_arg(provider, "provider");
    return kind_obj(th::LlmCallStarted{std::move(p), str_arg(model, "model")});
  }, nb::arg("provider").none(), nb::arg("model").none(),
     DROVIK_DOC("llm_call_started(provider, model)", "An LLM call was initiated."));
  cls.def_static("llm_call_completed", [](nb::handle provider, nb::handle model, nb::handle prompt_tokens,
                                          nb::handle completion_tokens, nb::handle total_tokens, nb::handle duration_ms) {
    th::LlmCallCompleted c;
    c.provider = str_arg(provider, "provider");
    c.model = str_arg(model, "model");
    // Counts must fit 32 bits: 4294967295 passes and 4294967296 raises OverflowError, while
    // duration_ms has the full 64 bits. total_tokens is stored as the caller gives it, not
    // computed from the other two.
    c.prompt_tokens = u32_arg(prompt_tokens, "prompt_tokens");
    c.completion_tokens = u32_arg(completion_tokens, "completion_tokens");
    c.total_tokens = u32_arg(total_tokens, "total_tokens");
    c.duration_ms = u64_arg(duration_ms, "duration_ms");
    return kind_obj(std::move(c));
  }, nb::arg("provider").none(), nb::arg("model").none(), nb::arg("prompt_tokens").none(),
     nb::arg("completion_tokens").none(), nb::arg("total_tokens").none(), nb::arg("duration_ms").none(),
     DROVIK_DOC("llm_call_completed(provider, model, prompt_tokens, completion_tokens, total_tokens, duration_ms)",
                "An LLM call completed successfully."));
  cls.def_static("llm_call_failed", [](nb::handle provider, nb::handle model, nb::handle error, nb::handle duration_ms) {
    th::LlmCallFailed c;
    c.provider = str_arg(provider, "provider");
    c.model = str_arg(model, "model");
    c.error = str_arg(error, "error");
    c.duration_ms = u64_arg(duration_ms, "duration_ms");
    return kind_obj(std::move(c));
  }, nb::arg("provider").none(), nb::arg("model").none(), nb::arg("error").none(), nb::arg("duration_ms").none(),
     DROVIK_DOC("llm_call_failed(provider, model, error, duration_ms)", "An LLM call failed."));
  cls.def_static("workflow_paused", [](nb::handle reason, nb::handle pending_count) {
    // The count is read only after the reason has passed. The cast below relies on the member
    // order in PauseReasonEnum: InputRequired has index 1 and becomes the enumerator with the
    // value 1.
    auto idx = enum_index<PauseReasonEnum>(reason);
    if (!idx) type_error("reason", "'" + type_name(reason.ptr()) + "' object is not an instance of 'PauseReason'");
    return kind_obj(th::WorkflowPaused{static_cast<tl::PauseReason>(*idx), u64_arg(pending_count, "pending_count")});
  }, nb::arg("reason").none(), nb::arg("pending_count").none(),
     DROVIK_DOC("workflow_paused(reason, pending_count)", "The workflow was paused."));
  cls.def_static("workflow_resumed", [] { return kind_obj(th::WorkflowResumed{}); },
                 DROVIK_DOC("workflow_resumed()", "The workflow resumed from a paused state."));
  cls.def_static("input_requested", [](nb::handle request_id, nb::handle prompt) {
    std::string r = str_arg(request_id, "request_id");
    return kind_obj(th::InputRequested{std::move(r), str_arg(prompt, "prompt")});
  }, nb::arg("request_id").none(), nb::arg("prompt").none(),
     DROVIK_DOC("input_requested(request_id, prompt)", "The workflow is requesting human input."));
  cls.def_static("input_received", [](nb::handle request_id) {
    return kind_obj(th::InputReceived{str_arg(request_id, "request_id")});
  }, nb::arg("request_id").none(), DROVIK_DOC("input_received(request_id)", "Human input was received."));
  cls.def_static("workflow_completed", [](nb::handle duration_ms) {
    // u64_arg takes neither negative nor fractional durations: -1 raises OverflowError and 1.5 a
    // TypeError.
    return kind_obj(th::WorkflowCompleted{u64_arg(duration_ms, "duration_ms")});
  }, nb::arg("duration_ms").none(), DROVIK_DOC("workflow_completed(duration_ms)", "The workflow completed successfully."));
  cls.def_static("workflow_failed", [](nb::handle error, nb::handle duration_ms) {
    std::string e = str_arg(error, "error");
    return kind_obj(th::WorkflowFailed{std::move(e), u64_arg(duration_ms, "duration_ms")});
  }, nb::arg("error").none(), nb::arg("duration_ms").none(),
     DROVIK_DOC("workflow_failed(error, duration_ms)", "The workflow failed."));
  cls.def_static("workflow_timed_out", [](nb::handle elapsed_ms) {
    return kind_obj(th::WorkflowTimedOut{u64_arg(elapsed_ms, "elapsed_ms")});
  }, nb::arg("elapsed_ms").none(), DROVIK_DOC("workflow_timed_out(elapsed_ms)", "The workflow timed out."));
}

constexpr ClassDef<PyHistoryEventKind> kKindDef{
    .doc = "A workflow history event payload.\n\nKinds are built with the static factory methods and inspected with "
           "`to_dict()`.",
    .define = &define_kind};


// ---- stub metadata -----------------------------------------------------------------------------------------

constexpr StubTypeFn kHistoryT = &stub_class_type<PyWorkflowHistory>;
constexpr StubTypeFn kHistoryEventT = &stub_class_type<PyHistoryEvent>;
constexpr StubTypeFn kKindT = &stub_class_type<PyHistoryEventKind>;
constexpr StubTypeFn kReasonT = &stub_enum_type<PauseReasonEnum>;
constexpr StubTypeFn kHistoryOptStr = &stub_optional<stub_str>;

// Short form for a required parameter that can be given by position or by name. A parameter with a
// default is written out in full, as source_step is in kReceivedP.
#define DROVIK_P(name, type) {name, ParamKind::PositionalOrKeyword, type}
constexpr ParameterStub kHistoryNew[] = {DROVIK_P("run_id", stub_str), DROVIK_P("name", stub_str)};
constexpr ParameterStub kPushP[] = {DROVIK_P("kind", kKindT)};
constexpr ParameterStub kJsonP[] = {DROVIK_P("json", stub_str)};
constexpr ParameterStub kHistoryDataP[] = {DROVIK_P("data", stub_dict_any)};
constexpr MemberStub kHistoryGetters[] = {{"run_id", stub_str, "The run UUID as a string."},
                                          {"workflow_name", stub_str, "The workflow name."},
                                          {"events", &stub_list<kHistoryEventT>, "All events recorded so far."}};
// These tables describe the bindings a second time for the type stubs, so a method, parameter or
// doc text changed in define_history has to be changed here too. The constructor is listed as
// __new__ with no return type, although it is bound as __init__.
constexpr MethodStub kHistoryMethods[] = {
    {"__new__", kHistoryNew, nullptr, "", MethodKind::Constructor},
    {"push", kPushP, stub_none, "Append an event to the history."},
    {"len", {}, stub_int, "Number of events recorded."},
    {"__len__", {}, stub_int, ""},
    {"is_empty", {}, stub_bool, "True if no events have been recorded."},
    {"to_json", {}, stub_str, "Serialize the full history to a JSON string."},
    {"to_dict", {}, stub_dict_any, "The history as a dict of plain Python values."},
    {"from_json", kJsonP, kHistoryT, "Read a history from its JSON text.", MethodKind::Static},
    {"from_dict", kHistoryDataP, kHistoryT, "Read a history from its dict form.", MethodKind::Static}};
DROVIK_STUB_METHOD_BLOCK(PyWorkflowHistory, .getters = kHistoryGetters, .methods = kHistoryMethods);

constexpr MemberStub kHistoryEventGetters[] = {{"timestamp", stub_str, "ISO-8601 UTC timestamp of when this event occurred."},
                                        {"sequence", stub_int, "Monotonically increasing sequence number within the run."},
                                        {"kind", kKindT, "The event payload."}};
constexpr MethodStub kEventMethods[] = {{"to_dict", {}, stub_dict_any, "The event as a dict of plain Python values."}};
DROVIK_STUB_METHOD_BLOCK(PyHistoryEvent, .getters = kHistoryEventGetters, .methods = kEventMethods);

constexpr ParameterStub kStartedP[] = {DROVIK_P("input", stub_any)};
// The fourth field supplies the default and matches `nb::none()` in the event_received binding;
// without it the entry would read like that of a required parameter.
constexpr ParameterStub kReceivedP[] = {DROVIK_P("event_type", stub_str),
                                        {"source_step", ParamKind::PositionalOrKeyword, kHistoryOptStr, &stub_default_none}};
constexpr ParameterStub kDispatchedP[] = {DROVIK_P("step_name", stub_str), DROVIK_P("event_type", stub_str)};
constexpr ParameterStub kCompletedP[] = {DROVIK_P("step_name", stub_str), DROVIK_P("duration_ms", stub_int),
                                         DROVIK_P("output_type", stub_str)};
constexpr ParameterStub kStepFailedP[] = {DROVIK_P("step_name", stub_str), DROVIK_P("error", stub_str),
                                          DROVIK_P("duration_ms", stub_int)};
constexpr ParameterStub kLlmStartedP[] = {DROVIK_P("provider", stub_str), DROVIK_P("model", stub_str)};
constexpr ParameterStub kLlmCompletedP[] = {DROVIK_P("provider", stub_str), DROVIK_P("model", stub_str),
                                            DROVIK_P("prompt_tokens", stub_int), DROVIK_P("completion_tokens", stub_int),
                                            DROVIK_P("total_tokens", stub_int), DROVIK_P("duration_ms", stub_int)};
constexpr ParameterStub kLlmFailedP[] = {DROVIK_P("provider", stub_str), DROVIK_P("model", stub_str),
                                         DROVIK_P("error", stub_str), DROVIK_P("duration_ms", stub_int)};
constexpr ParameterStub kPausedP[] = {DROVIK_P("reason", kReasonT), DROVIK_P("pending_count", stub_int)};
constexpr ParameterStub kInputRequestedP[] = {DROVIK_P("request_id", stub_str), DROVIK_P("prompt", stub_str)};
constexpr ParameterStub kInputReceivedP[] = {DROVIK_P("request_id", stub_str)};
constexpr ParameterStub kDurationP[] = {DROVIK_P("duration_ms", stub_int)};
constexpr ParameterStub kWfFailedP[] = {DROVIK_P("error", stub_str), DROVIK_P("duration_ms", stub_int)};
constexpr ParameterStub kTimedOutP[] = {DROVIK_P("elapsed_ms", stub_int)};
#undef DROVIK_P
constexpr MemberStub kHistoryKindGetters[] = {{"type_name", stub_str, "The variant tag, for example \"WorkflowStarted\" or \"StepCompleted\"."}};
// Has to agree with define_kind in names and parameter order. The factories are bound with
// def_static, so each entry but to_dict carries MethodKind::Static. The __repr__ methods are bound
// but not listed in these tables.
constexpr MethodStub kHistoryKindMethods[] = {
    {"to_dict", {}, stub_dict_any, "The kind as a dict: \"type\" and the variant's fields."},
    {"workflow_started", kStartedP, kKindT, "Workflow started executing with the given JSON-serializable input.", MethodKind::Static},
    {"event_received", kReceivedP, kKindT, "An event was received by the workflow engine.", MethodKind::Static},
    {"step_dispatched", kDispatchedP, kKindT, "A step was dispatched for execution.", MethodKind::Static},
    {"step_completed", kCompletedP, kKindT, "A step completed successfully.", MethodKind::Static},
    {"step_failed", kStepFailedP, kKindT, "A step failed with an error.", MethodKind::Static},
    {"llm_call_started", kLlmStartedP, kKindT, "An LLM call was initiated.", MethodKind::Static},
    {"llm_call_completed", kLlmCompletedP, kKindT, "An LLM call completed successfully.", MethodKind::Static},
    {"llm_call_failed", kLlmFailedP, kKindT, "An LLM call failed.", MethodKind::Static},
    {"workflow_paused", kPausedP, kKindT, "The workflow was paused.", MethodKind::Static},
    {"workflow_resumed", {}, kKindT, "The workflow resumed from a paused state.", MethodKind::Static},
    {"input_requested", kInputRequestedP, kKindT, "The workflow is requesting human input.", MethodKind::Static},
    {"input_received", kInputReceivedP, kKindT, "Human input was received.", MethodKind::Static},
    {"workflow_completed", kDurationP, kKindT, "The workflow completed successfully.", MethodKind::Static},
    {"workflow_failed", kWfFailedP, kKindT, "The workflow failed.", MethodKind::Static},
    {"workflow_timed_out", kTimedOutP, kKindT, "The workflow timed out.", MethodKind::Static}};
DROVIK_STUB_METHOD_BLOCK(PyHistoryEventKind, .getters = kHistoryKindGetters, .methods = kHistoryKindMethods);

}  // namespace

// The enum stands alone because PauseReasonEnum carries its own name, text and members; each class
// line pairs a wrapper with the ClassDef that holds its text and its define function.
DROVIK_PY_ENUM(PauseReasonEnum);
DROVIK_PY_CLASS(PyWorkflowHistory, kHistoryDef);
DROVIK_PY_CLASS(PyHistoryEvent, kHistoryEventDef);
DROVIK_PY_CLASS(PyHistoryEventKind, kKindDef);

}  // namespace drovik::py
