#include "py/convert.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

#include "core/event_registry.hpp"
#include "py/gil.hpp"
#include "py/run_usage.hpp"
#include "py/session_payload.hpp"
#include "py/sync.hpp"
#include "runtime/util.hpp"

namespace drovik::py {

namespace {

constexpr const char* kSessionRefKey = "__drovik_session_ref__";

// Readers of the context variable's value, tried in the order they were added; a reader returns nullptr for a
// value that is not its own kind of handle.
constexpr std::size_t kMaxRegistryReaders = 4;
std::atomic<ContextRegistryReader> g_readers[kMaxRegistryReaders];

std::string type_name(PyObject* obj) {
  std::string out = "<unknown>";
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
  if (name && PyUnicode_Check(name)) {
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(name, &n)) out.assign(u, static_cast<size_t>(n));
  }
  Py_XDECREF(name);
  PyErr_Clear();
  return out;
}

bool depth_exceeded(int depth, const char* direction) {
  if (depth <= kMaxConversionDepth) return false;
  PyErr_Format(PyExc_RecursionError, "maximum nesting depth of %d exceeded while converting %s", kMaxConversionDepth,
               direction);
  return true;
}

bool is_numpy_bool(PyObject* obj) {
  const char* n = Py_TYPE(obj)->tp_name;
  return std::strcmp(n, "numpy.bool_") == 0 || std::strcmp(n, "numpy.bool") == 0;
}

std::string key_text(const core::RegistryKey& key) { return key.to_string(); }

Json session_marker(const core::RegistryKey& key) {
  Json out = Json::object();
  out[kSessionRefKey] = key_text(key);
  return out;
}

// Outcome of the scalar tests: the value was converted, the tests go on, or a Python error is set.
enum class Step { Done, Next, Error };

bool overflowed() {
  if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
    PyErr_Clear();
    return true;
  }
  return false;
}

// Integer test: int, its subclasses and objects with __index__.
Step integer_step(PyObject* obj, Json& out) {
  if (!PyLong_Check(obj) && !(Py_TYPE(obj)->tp_as_number && Py_TYPE(obj)->tp_as_number->nb_index)) {
    return Step::Next;
  }
  const long long v = PyLong_AsLongLong(obj);
  if (!(v == -1 && PyErr_Occurred())) {
    if (v >= 0) {
      out = static_cast<std::uint64_t>(v);
    } else {
      out = static_cast<std::int64_t>(v);
    }
    return Step::Done;
  }
  if (!overflowed()) return Step::Error;  // an exception of the object's own __index__
  // Beyond the signed range: the unsigned range stays exact.
  PyObject* index = PyLong_Check(obj) ? Py_NewRef(obj) : PyNumber_Index(obj);
  if (!index) return Step::Error;
  const unsigned long long u = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!overflowed()) {
      PyErr_Clear();  // negative beyond the signed range also reports OverflowError; anything else is odd
    }
    return Step::Next;
  }
  out = static_cast<std::uint64_t>(u);
  return Step::Done;
}

void set_float(double d, Json& out) {
  if (std::isfinite(d)) {
    out = d;
  } else {
    out = nullptr;
  }
}

// Float test: float exactly, else anything with __float__ or __index__.
Step float_step(PyObject* obj, Json& out) {
  if (PyFloat_CheckExact(obj)) {
    set_float(PyFloat_AS_DOUBLE(obj), out);
    return Step::Done;
  }
  PyNumberMethods* nm = Py_TYPE(obj)->tp_as_number;
  if (!PyFloat_Check(obj) && !(nm && (nm->nb_float || nm->nb_index))) return Step::Next;
  const double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) {
    if (overflowed()) return Step::Next;  // an integer too large even for a double
    return Step::Error;
  }
  set_float(d, out);
  return Step::Done;
}

Step text_step(PyObject* obj, Json& out) {
  if (!PyUnicode_Check(obj)) return Step::Next;
  Py_ssize_t n = 0;
  const char* u = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!u) {
    PyErr_Clear();  // unpaired surrogates: not text for the conversion
    return Step::Next;
  }
  out = std::string(u, static_cast<size_t>(n));
  return Step::Done;
}

// Steps 1 to 5 (None, bool, int, float, str).
Step scalar(PyObject* obj, Json& out) {
  if (obj == Py_None) {
    out = nullptr;
    return Step::Done;
  }
  // The exact built-in types first: nothing else can claim them, and they are what payloads hold.
  if (PyUnicode_CheckExact(obj)) return text_step(obj, out);
  if (PyFloat_CheckExact(obj)) {
    set_float(PyFloat_AS_DOUBLE(obj), out);
    return Step::Done;
  }
  if (PyLong_CheckExact(obj)) {
    if (Step s = integer_step(obj, out); s != Step::Next) return s;
    return float_step(obj, out);  // beyond both 64-bit ranges
  }
  if (PyBool_Check(obj)) {
    out = (obj == Py_True);
    return Step::Done;
  }
  if (is_numpy_bool(obj)) {
    PyNumberMethods* nm = Py_TYPE(obj)->tp_as_number;
    const int truth = nm && nm->nb_bool ? nm->nb_bool(obj) : PyObject_IsTrue(obj);
    if (truth < 0) return Step::Error;
    out = truth != 0;
    return Step::Done;
  }
  if (Step s = integer_step(obj, out); s != Step::Next) return s;
  if (Step s = float_step(obj, out); s != Step::Next) return s;
  return text_step(obj, out);
}

enum class Mode { Lenient, Plain };

bool convert(PyObject* obj, Json& out, Mode mode, int depth);

bool convert_sequence_items(PyObject* seq, bool is_list, Json& out, Mode mode, int depth) {
  const Py_ssize_t start = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
  Json arr = Json::array();
  auto& items = arr.get_ref<Json::array_t&>();
  items.reserve(static_cast<size_t>(start));
  for (Py_ssize_t i = 0; i < start; ++i) {
    if (is_list && i >= PyList_GET_SIZE(seq)) break;  // the list shrank meanwhile
    PyObject* item = is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
    Py_INCREF(item);  // converting may run code that drops it from the list
    Json v;
    const bool ok = convert(item, v, mode, depth + 1);
    Py_DECREF(item);
    if (!ok) return false;
    items.push_back(std::move(v));
  }
  out = std::move(arr);
  return true;
}

bool key_to_text(PyObject* key, std::string& out) {
  PyObject* s = PyUnicode_CheckExact(key) ? Py_NewRef(key) : PyObject_Str(key);
  if (!s) return false;
  Py_ssize_t n = 0;
  const char* u = PyUnicode_AsUTF8AndSize(s, &n);
  if (u) out.assign(u, static_cast<size_t>(n));
  Py_DECREF(s);
  return u != nullptr;
}

bool convert_dict(PyObject* dict, Json& out, Mode mode, int depth) {
  const Py_ssize_t start = PyDict_GET_SIZE(dict);
  Py_ssize_t pos = 0, seen = 0;
  PyObject *key = nullptr, *value = nullptr;
  Json obj = Json::object();
  auto& members = obj.get_ref<Json::object_t&>();
  for (;;) {
    if (PyDict_GET_SIZE(dict) != start) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return false;
    }
    if (!PyDict_Next(dict, &pos, &key, &value)) break;
    if (++seen > start) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
      return false;
    }
    Py_INCREF(key);
    Py_INCREF(value);
    std::string text;
    Json v;
    const bool ok = key_to_text(key, text) && convert(value, v, mode, depth + 1);
    Py_DECREF(key);
    Py_DECREF(value);
    if (!ok) return false;
    // Keys that arrive in order (most dicts written by code) go in at the end without a search.
    members.insert_or_assign(members.end(), std::move(text), std::move(v));
  }
  out = std::move(obj);
  return true;
}

bool store_in_registry(PyObject* obj, Json& out) {
  core::SharedRegistry registry = current_session_registry();
  if (!registry) {
    PyErr_Format(PyExc_TypeError,
                 "cannot serialize `%s` to JSON outside an active workflow step. Construct the event inside a "
                 "`@step`-decorated function so non-JSON values can be auto-routed to the session registry, or "
                 "convert the value to a JSON-serializable form first.",
                 type_name(obj).c_str());
    return false;
  }
  std::shared_ptr<PySessionRef> serializable;
  if (PyObject* method = PyObject_GetAttrString(obj, "__drovik_serialize__")) {
    Py_DECREF(method);
    serializable = serialize_py_session_ref(obj);
    if (!serializable) PyErr_Clear();  // stored as a plain live entry instead
  } else {
    PyErr_Clear();
  }
  // The entry belongs to the run whose step is converting the value (a registry may be shared by several runs).
  const std::optional<rt::Uuid> creator = current_run_id();
  Result<core::RegistryKey, core::SessionRefError> key = [&] {
    if (serializable) return block_on_context(registry->insert_serializable(std::move(serializable), creator));
    auto live = std::make_shared<PyRef>(PyRef::borrow(obj));
    return block_on_context(registry->insert(core::AnyObject(std::move(live)), creator));
  }();
  if (!key) {
    const std::string text = key.error().display();
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return false;
  }
  out = session_marker(*key);
  return true;
}

bool convert(PyObject* obj, Json& out, Mode mode, int depth) {
  if (depth_exceeded(depth, "to JSON")) return false;
  switch (scalar(obj, out)) {
    case Step::Done: return true;
    case Step::Error: return false;
    case Step::Next: break;
  }
  if (PyList_Check(obj)) return convert_sequence_items(obj, true, out, mode, depth);
  if (PyDict_Check(obj)) return convert_dict(obj, out, mode, depth);
  if (PyTuple_Check(obj)) return convert_sequence_items(obj, false, out, mode, depth);
  if (mode == Mode::Plain) {
    PyErr_Format(PyExc_TypeError, "not JSON-serializable: %s", type_name(obj).c_str());
    return false;
  }
  return store_in_registry(obj, out);
}

// ---------------------------------------------------------------------------------------------------------------
// JSON -> Python

PyObject* runtime_error(const std::string& text) {
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  return nullptr;
}

PyObject* resolve_marker(const std::string& text) {
  auto parsed = rt::parse_uuid(text);
  if (!parsed) {
    // Ordinary data may use the reserved key by accident: a value error that says which key made it a marker.
    const std::string msg = "malformed session ref uuid `" + text + "`: " + parsed.error().message() +
                            " (a one-entry object with the key `" + std::string(kSessionRefKey) +
                            "` is read as a session reference)";
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    return nullptr;
  }
  core::SharedRegistry registry = current_session_registry();
  if (!registry) {
    return runtime_error("session ref `" + text +
                         "` cannot be resolved: no registry is installed (this value can only be read from inside "
                         "an active workflow step or the workflow handler that produced it)");
  }
  const core::RegistryKey key = *parsed;
  std::optional<core::AnyObject> found = block_on_context(registry->get(key));
  if (found && *found) {
    if (auto live = found->get<PyRef>()) return live->new_ref();
    if (auto ser = found->get<PySessionRef>()) return Py_NewRef(ser->object());
    core::SerializableHandle side = block_on_context(registry->get_serializable(key));
    if (auto ser = std::dynamic_pointer_cast<PySessionRef>(side)) return Py_NewRef(ser->object());
    return runtime_error("session ref `" + text +
                         "` has unexpected runtime type (expected Python object or serializable session ref, got "
                         "cross-runtime entry)");
  }
  std::optional<core::RemoteRefDescriptor> remote = block_on_context(registry->get_remote(key));
  if (remote) {
    return runtime_error("session ref `" + text + "` is a remote ref on peer `" + remote->origin_node_id +
                         "` \u2014 call peer_client.deref_session_ref('" + text +
                         "') to fetch the value, or use Workflow.run_remote() which handles this automatically");
  }
  return runtime_error("session ref `" + text +
                       "` no longer available (the workflow may have been resumed in a different process, or the "
                       "registry was cleared)");
}

// A str of UTF-8 text: pure ASCII is copied into a new compact str without decoding.
PyObject* text_object(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    high |= w;
  }
  for (; i < n; ++i) high |= p[i];
  if (high & 0x8080808080808080ull) return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(n), "strict");
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
  if (str) std::memcpy(PyUnicode_DATA(str), p, n);
  return str;
}

// Object keys repeat across the records of a payload: short ones are kept as str objects (hash computed
// once) in a small direct-mapped cache, used only while the interpreter lock is held.
PyObject* key_object(const std::string& k) {
  constexpr std::size_t kSlots = 1024, kMaxLen = 64;
  struct Slot {
    PyObject* str = nullptr;
    std::string text;
  };
  static Slot* slots = new Slot[kSlots];  // lives for the process, like the interpreter it serves
  if (k.size() > kMaxLen) return text_object(k);
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : k) h = (h ^ c) * 1099511628211ull;
  Slot& slot = slots[h & (kSlots - 1)];
  if (slot.str && slot.text == k) return Py_NewRef(slot.str);
  PyObject* str = text_object(k);
  if (!str) return nullptr;
  if (PyObject_Hash(str) == -1) PyErr_Clear();
  Py_XDECREF(slot.str);
  slot.str = Py_NewRef(str);
  slot.text = k;
  return str;
}

PyObject* from_json(const Json& v, int depth) {
  if (depth > kMaxConversionDepth) {
    depth_exceeded(depth, "from JSON");
    return nullptr;
  }
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: Py_RETURN_NONE;
    case Json::value_t::boolean: return PyBool_FromLong(v.get<bool>() ? 1 : 0);
    case Json::value_t::number_unsigned: return PyLong_FromUnsignedLongLong(v.get<std::uint64_t>());
    case Json::value_t::number_integer: return PyLong_FromLongLong(v.get<std::int64_t>());
    case Json::value_t::number_float: return PyFloat_FromDouble(v.get<double>());
    case Json::value_t::string: {
      return text_object(v.get_ref<const Json::string_t&>());
    }
    case Json::value_t::binary: {
      const auto& b = v.get_binary();
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
    }
    case Json::value_t::array: {
      const auto& items = v.get_ref<const Json::array_t&>();
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
      if (!list) return nullptr;
      for (size_t i = 0; i < items.size(); ++i) {
        PyObject* item = from_json(items[i], depth + 1);
        if (!item) {
          Py_DECREF(list);
          return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
      }
      return list;
    }
    case Json::value_t::object: {
      const auto& members = v.get_ref<const Json::object_t&>();
      if (members.size() == 1) {
        const auto& [k, inner] = *members.begin();
        if (k == kSessionRefKey && inner.is_string()) return resolve_marker(inner.get_ref<const std::string&>());
      }
      PyObject* dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(members.size()));
      if (!dict) return nullptr;
      for (const auto& [k, inner] : members) {
        PyObject* key = key_object(k);
        PyObject* item = key ? from_json(inner, depth + 1) : nullptr;
        const int rc = item ? PyDict_SetItem(dict, key, item) : -1;
        Py_XDECREF(key);
        Py_XDECREF(item);
        if (rc < 0) {
          Py_DECREF(dict);
          return nullptr;
        }
      }
      return dict;
    }
  }
  Py_RETURN_NONE;
}

}  // namespace

bool py_to_json(PyObject* obj, Json& out) { return convert(obj, out, Mode::Lenient, 0); }

namespace {

bool marker_within(const Json& value, int depth) {
  if (depth > kMaxConversionDepth) return true;  // too deep to look through: assume it may hold one
  if (value.is_array()) {
    for (const auto& item : value.get_ref<const Json::array_t&>())
      if (marker_within(item, depth + 1)) return true;
    return false;
  }
  if (!value.is_object()) return false;
  const auto& members = value.get_ref<const Json::object_t&>();
  if (members.size() == 1) {
    const auto& [k, inner] = *members.begin();
    if (k == kSessionRefKey && inner.is_string()) return true;
  }
  for (const auto& [k, inner] : members)
    if (marker_within(inner, depth + 1)) return true;
  return false;
}

}  // namespace

bool json_has_session_marker(const Json& value) { return marker_within(value, 0); }

bool py_dict_to_json(PyObject* dict, Json& out) {
  if (!PyDict_Check(dict)) {
    PyErr_Format(PyExc_TypeError, "expected a dict, got %s", type_name(dict).c_str());
    return false;
  }
  return convert_dict(dict, out, Mode::Lenient, 0);
}

bool py_to_plain_json(PyObject* obj, Json& out) { return convert(obj, out, Mode::Plain, 0); }

PyObject* json_to_py(const Json& value) { return from_json(value, 0); }

Json py_to_json(nanobind::handle obj) {
  Json out;
  if (!py_to_json(obj.ptr(), out)) throw nanobind::python_error();
  return out;
}

Json py_dict_to_json(nanobind::handle dict) {
  Json out;
  if (!py_dict_to_json(dict.ptr(), out)) throw nanobind::python_error();
  return out;
}

Json py_to_plain_json(nanobind::handle obj) {
  Json out;
  if (!py_to_plain_json(obj.ptr(), out)) throw nanobind::python_error();
  return out;
}

nanobind::object json_to_py_object(const Json& value) {
  PyObject* o = json_to_py(value);
  if (!o) throw nanobind::python_error();
  return nanobind::steal(o);
}

PyObject* session_registry_contextvar() {
  static PyOnceCell cell;
  return cell.get_or_init([] { return PyContextVar_New("_drovik_session_registry", Py_None); });
}

void add_context_registry_reader(ContextRegistryReader reader) {
  for (auto& slot : g_readers) {
    ContextRegistryReader none = nullptr;
    if (slot.compare_exchange_strong(none, reader, std::memory_order_acq_rel) || none == reader) return;
  }
}

core::SharedRegistry current_session_registry() {
  if (!interpreter_alive()) return nullptr;
  GilAcquire gil;  // re-entrant: nothing happens when the lock is already held
  if (g_readers[0].load(std::memory_order_acquire)) {
    // The conversion may run while an exception is being handled; keep it untouched.
    PyObject *et = nullptr, *ev = nullptr, *etb = nullptr;
    PyErr_Fetch(&et, &ev, &etb);
    core::SharedRegistry from_var;
    if (PyObject* var = session_registry_contextvar()) {
      PyObject* value = nullptr;
      if (PyContextVar_Get(var, nullptr, &value) == 0 && value) {
        for (auto& slot : g_readers) {
          ContextRegistryReader reader = slot.load(std::memory_order_acquire);
          if (!reader || value == Py_None || from_var) break;
          from_var = reader(value);
        }
        Py_DECREF(value);
      }
    }
    PyErr_Clear();
    PyErr_Restore(et, ev, etb);
    if (from_var) return from_var;
  }
  if (core::SessionRegistrySlot* slot = core::session_registry_slot()) return slot->current();
  return nullptr;
}

std::string str_utf8(nanobind::handle str) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str.ptr(), &n);
  if (!s) throw nanobind::python_error();
  return std::string(s, static_cast<std::size_t>(n));
}

}  // namespace drovik::py
