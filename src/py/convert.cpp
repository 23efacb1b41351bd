#include "py/convert.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The UTF-8 text of a str: a compact ASCII str is its own UTF-8, read without a call; nullptr with the error set
// (unpaired surrogates).
const char* str_utf8_view(PyObject* str, Py_ssize_t& n) {
  if (PyUnicode_IS_COMPACT_ASCII(str)) {
    n = PyUnicode_GET_LENGTH(str);
    return static_cast<const char*>(PyUnicode_DATA(str));
  }
  return PyUnicode_AsUTF8AndSize(str, &n);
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
  const char* u = str_utf8_view(obj, n);
  if (!u) {
    PyErr_Clear();  // unpaired surrogates: not text for the conversion
    return Step::Next;
  }
  out = std::string_view(u, static_cast<size_t>(n));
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

// A member of a dict being converted: the members wait until they go into the object in ascending key order, so
// that each goes in at the end without a search.
struct PendingMember {
  std::string_view key;  // the UTF-8 text of `owner`
  std::uint64_t prefix;  // the first eight bytes of `key`, big-endian, zero-padded: most comparisons end here
  PyObject* owner;       // a new reference to the str that holds `key`
  Json value;
};

// The values of the arrays and the members of the dicts being converted wait on stacks kept by each thread, so
// that the final array or object is allocated once its size is known (and no conversion starts by growing a
// buffer). A conversion that Python code starts meanwhile (an __index__, a __str__) works above them.
struct Scratch {
  std::vector<PendingMember> members;
  std::vector<Json> items;
};

thread_local Scratch t_scratch;

struct Conversion {
  Mode mode;
  Scratch& scratch;
};

// A conversion on the thread's scratch stacks; a stack that grew beyond `kKeep` entries is given back afterwards.
template <class F>
bool with_scratch(Mode mode, F&& run) {
  constexpr std::size_t kKeep = std::size_t{1} << 16;
  Scratch& s = t_scratch;
  Conversion c{mode, s};
  const bool ok = run(c);
  if (s.items.empty() && s.items.capacity() > kKeep) std::vector<Json>().swap(s.items);
  if (s.members.empty() && s.members.capacity() > kKeep) std::vector<PendingMember>().swap(s.members);
  return ok;
}

bool convert(PyObject* obj, Json& out, Conversion& c, int depth);

bool convert_sequence_items(PyObject* seq, bool is_list, Json& out, Conversion& c, int depth) {
  const Py_ssize_t start = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
  std::vector<Json>& pending = c.scratch.items;
  const std::size_t base = pending.size();
  for (Py_ssize_t i = 0; i < start; ++i) {
    if (is_list && i >= PyList_GET_SIZE(seq)) break;  // the list shrank meanwhile
    PyObject* item = is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
    Py_INCREF(item);  // converting may run code that drops it from the list
    Json v;
    const bool ok = convert(item, v, c, depth + 1);
    Py_DECREF(item);
    if (!ok) {
      pending.resize(base);
      return false;
    }
    pending.push_back(std::move(v));
  }
  Json arr(Json::value_t::array);
  auto& items = arr.get_ref<Json::array_t&>();
  items.reserve(pending.size() - base);
  items.insert(items.end(), std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(base)),
               std::make_move_iterator(pending.end()));
  pending.resize(base);
  out = std::move(arr);
  return true;
}

// The first eight bytes of a key, big-endian and zero-padded: comparing these and then, where they are equal, the
// whole keys gives the object's key order with few calls to compare bytes.
std::uint64_t key_prefix(std::string_view key) {
  std::uint64_t p = 0;
  if (key.size() >= 8) {
    std::memcpy(&p, key.data(), 8);
    if constexpr (std::endian::native == std::endian::little) p = __builtin_bswap64(p);
    return p;
  }
  for (std::size_t i = 0; i < 8; ++i) p = (p << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  return p;
}

// The members [first, last), gathered in any order, as an object: sorted by key (of equal keys the later one
// wins) and moved into a container allocated once at its size. Leaves the values moved from.
template <class It>
Json::object_t take_members_sorted(It first, It last) {
  auto less = [](const PendingMember& a, const PendingMember& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return a.key < b.key;
  };
  if (last - first <= 16) {  // insertion sort: few members, often nearly in order
    for (It i = first + (first != last); i < last; ++i) {
      if (!less(*i, *(i - 1))) continue;
      auto m = std::move(*i);
      It j = i;
      do {
        *j = std::move(*(j - 1));
        --j;
      } while (j != first && less(m, *(j - 1)));
      *j = std::move(m);
    }
  } else {
    std::stable_sort(first, last, less);
  }
  auto repeated = [&](It i) { return i + 1 < last && i->prefix == (i + 1)->prefix && i->key == (i + 1)->key; };
  std::size_t unique = 0;
  for (It i = first; i < last; ++i) unique += !repeated(i);
  Json::object_t::Container members;
  members.reserve(unique);
  for (It i = first; i < last; ++i) {
    if (!repeated(i)) members.emplace_back(std::string(i->key), std::move(i->value));
  }
  return Json::object_t::from_sorted(std::move(members));
}

// Drops the pending members above `base` (after a failure, or once they are in their object).
void drop_pending(std::vector<PendingMember>& pending, std::size_t base) {
  while (pending.size() > base) {
    Py_DECREF(pending.back().owner);
    pending.pop_back();
  }
}

// The str that a key is written as (a new reference) and its UTF-8 text; nullptr with the error set.
PyObject* key_str(PyObject* key, std::string_view& text) {
  PyObject* s = PyUnicode_CheckExact(key) ? Py_NewRef(key) : PyObject_Str(key);
  if (!s) return nullptr;
  Py_ssize_t n = 0;
  const char* u = str_utf8_view(s, n);
  if (!u) {
    Py_DECREF(s);
    return nullptr;
  }
  text = std::string_view(u, static_cast<size_t>(n));
  return s;
}

// Converts `value` and keeps it with its key above `base` on the pending members; on failure drops every member
// above `base` and returns false with the error set.
bool add_pending_member(PyObject* key, PyObject* value, Conversion& c, int depth, std::size_t base) {
  std::string_view text;
  Py_INCREF(value);  // converting may run code that drops it from its dict
  PyObject* owner = key_str(key, text);
  Json v;
  const bool ok = owner && convert(value, v, c, depth + 1);
  Py_DECREF(value);
  if (!ok) {
    Py_XDECREF(owner);
    drop_pending(c.scratch.members, base);
    return false;
  }
  c.scratch.members.push_back(PendingMember{text, key_prefix(text), owner, std::move(v)});
  return true;
}

// The pending members above `base` as one object in `out`; they are dropped from the stack.
void finish_object(Conversion& c, std::size_t base, Json& out) {
  // Of keys written alike (1 and "1") the later one wins.
  Json obj(Json::value_t::object);
  obj.get_ref<Json::object_t&>() =
      take_members_sorted(c.scratch.members.begin() + static_cast<std::ptrdiff_t>(base), c.scratch.members.end());
  drop_pending(c.scratch.members, base);
  out = std::move(obj);
}

bool convert_dict(PyObject* dict, Json& out, Conversion& c, int depth) {
  const Py_ssize_t start = PyDict_GET_SIZE(dict);
  Py_ssize_t pos = 0, seen = 0;
  PyObject *key = nullptr, *value = nullptr;
  const std::size_t base = c.scratch.members.size();
  for (;;) {
    if (PyDict_GET_SIZE(dict) != start) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      drop_pending(c.scratch.members, base);
      return false;
    }
    if (!PyDict_Next(dict, &pos, &key, &value)) break;
    if (++seen > start) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
      drop_pending(c.scratch.members, base);
      return false;
    }
    if (!add_pending_member(key, value, c, depth, base)) return false;
  }
  finish_object(c, base, out);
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

bool convert(PyObject* obj, Json& out, Conversion& c, int depth) {
  if (depth_exceeded(depth, "to JSON")) return false;
  switch (scalar(obj, out)) {
    case Step::Done: return true;
    case Step::Error: return false;
    case Step::Next: break;
  }
  if (PyList_Check(obj)) return convert_sequence_items(obj, true, out, c, depth);
  if (PyDict_Check(obj)) return convert_dict(obj, out, c, depth);
  if (PyTuple_Check(obj)) return convert_sequence_items(obj, false, out, c, depth);
  if (c.mode == Mode::Plain) {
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

bool py_to_json(PyObject* obj, Json& out) {
  return with_scratch(Mode::Lenient, [&](Conversion& c) { return convert(obj, out, c, 0); });
}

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
    if (inner.is_string() && k == kSessionRefKey) return true;
  }
  for (const auto& [k, inner] : members)
    if ((inner.is_structured() || depth >= kMaxConversionDepth) && marker_within(inner, depth + 1)) return true;
  return false;
}

}  // namespace

bool json_has_session_marker(const Json& value) { return marker_within(value, 0); }

bool py_dict_to_json(PyObject* dict, Json& out) {
  if (!PyDict_Check(dict)) {
    PyErr_Format(PyExc_TypeError, "expected a dict, got %s", type_name(dict).c_str());
    return false;
  }
  return with_scratch(Mode::Lenient, [&](Conversion& c) { return convert_dict(dict, out, c, 0); });
}

bool py_kwargs_to_json(PyObject* const* values, PyObject* kwnames, Json& out) {
  return with_scratch(Mode::Lenient, [&](Conversion& c) {
    const Py_ssize_t n = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const std::size_t base = c.scratch.members.size();
    // As the members of a dict at the top level.
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!add_pending_member(PyTuple_GET_ITEM(kwnames, i), values[i], c, 0, base)) return false;
    finish_object(c, base, out);
    return true;
  });
}

bool py_to_plain_json(PyObject* obj, Json& out) {
  return with_scratch(Mode::Plain, [&](Conversion& c) { return convert(obj, out, c, 0); });
}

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
