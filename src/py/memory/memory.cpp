// The Python classes of the memory store: Memory, the built-in backend classes, the record classes
// StoredEntry and MemoryResult, and the similarity functions. Every engine failure is raised as MemoryError.
#include <Python.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory/backend.hpp"
#include "memory/hash.hpp"
#include "memory/memory.hpp"
#include "memory/remote.hpp"
#include "llm/http/curl_client.hpp"
#include "py/bridge.hpp"
#include "py/class_registry.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/llm/embedding_model.hpp"
#include "llm/redact.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/retry_settings.hpp"
#include "py/llm/types/support.hpp"
#include "py/registration.hpp"
#include "py/run_usage.hpp"
#include "py/stub_meta.hpp"
#include "runtime/keeping.hpp"

namespace drovik::py {

namespace nb = nanobind;
namespace mem = drovik::memory;

// Each of the backend wrappers below holds a share of an engine object, not the object itself. A
// Memory made from one takes its own share through backend_arg, so the store outlives the Python
// wrapper, and two Memory objects made from the same InMemoryBackend work on the same entries.
struct PyInMemoryBackend {
  std::shared_ptr<mem::InMemoryBackend> backend;
};
struct PyJsonlBackend {
  std::shared_ptr<mem::JsonlBackend> backend;
};
struct PyRetryMemoryBackend {
  std::shared_ptr<mem::RetryMemoryBackend> backend;
};
// The engine's Memory behind the Python object. memory_awaitable takes a further share for each
// operation, so collecting this wrapper does not end a call that is still awaited.
struct PyMemory {
  std::shared_ptr<mem::Memory> memory;
  // Nothing in an operation blocks (the in-memory backend, and no embedding model or a Python-coded one, whose
  // coroutine runs on the loop anyway): the operations run on the caller's loop thread, without thread switches.
  bool on_loop = false;
};
struct PyValkeyBackend {
  std::shared_ptr<mem::ValkeyBackend> backend;
};
struct PyUpstashBackend {
  std::shared_ptr<mem::UpstashBackend> backend;
};
// The two base classes carry no C++ state: what a subclass needs lives in its own Python
// attributes. The types exist so that a Python object can be recognised as an instance, as
// backend_arg does for MemoryBackend.
struct PyMemoryBackendBase {};
struct PyMemoryStoreBase {};
// The wrapper owns its entry, and the getters build new Python values from it on each read.
// Changing the list that `bands` returned, for instance, leaves the entry as it was.
struct PyStoredEntry {
  mem::StoredEntry entry;
};
struct PyMemoryResult {
  mem::MemoryResult result;
};
struct PyMemoryEntry {
  mem::MemoryEntry entry;
};

// These specialisations tie each wrapper type to its Python class name. They must come before the
// first use of ClassInfo for that type, or the program is ill-formed, and they stand outside the
// unnamed namespace because a specialisation has to be declared in a namespace that encloses its
// template.
template <>
struct ClassInfo<PyInMemoryBackend> : ClassInfoDefaults {
  static constexpr const char* name = "InMemoryBackend";
};
template <>
struct ClassInfo<PyJsonlBackend> : ClassInfoDefaults {
  static constexpr const char* name = "JsonlBackend";
};
template <>
struct ClassInfo<PyRetryMemoryBackend> : ClassInfoDefaults {
  static constexpr const char* name = "RetryMemoryBackend";
};
template <>
struct ClassInfo<PyValkeyBackend> : ClassInfoDefaults {
  static constexpr const char* name = "ValkeyBackend";
};
template <>
struct ClassInfo<PyUpstashBackend> : ClassInfoDefaults {
  static constexpr const char* name = "UpstashBackend";
};
template <>
struct ClassInfo<PyMemory> : ClassInfoDefaults {
  static constexpr const char* name = "Memory";
};
template <>
struct ClassInfo<PyMemoryBackendBase> : ClassInfoDefaults {
  static constexpr const char* name = "MemoryBackend";
};
template <>
struct ClassInfo<PyMemoryStoreBase> : ClassInfoDefaults {
  static constexpr const char* name = "MemoryStore";
};
template <>
struct ClassInfo<PyStoredEntry> : ClassInfoDefaults {
  static constexpr const char* name = "StoredEntry";
};
template <>
struct ClassInfo<PyMemoryEntry> : ClassInfoDefaults {
  static constexpr const char* name = "MemoryEntry";
};
template <>
struct ClassInfo<PyMemoryResult> : ClassInfoDefaults {
  static constexpr const char* name = "MemoryResult";
};

namespace {

// The text must name the same classes that backend_arg tests for. A new built-in backend needs a
// branch there and a name here, or the error misleads the caller.
constexpr const char* kBackendTypeError =
    "expected InMemoryBackend, JsonlBackend, ValkeyBackend, UpstashBackend, RetryMemoryBackend, or MemoryBackend "
    "subclass";

// Makes the error as a value and does not throw it, because the results of awaitables are
// PyOutcome values that carry their error. A synchronous function passes the value to throw_py_err
// instead, as add_elid_similarity does.
PyErrValue memory_error_to_py(const mem::MemoryError& e) { return area_error(ExcClass::MemoryError, e.to_string()); }

// Copies a str as UTF-8. The explicit type check gives an error that names the argument, which is
// why the arguments are declared with .none(): None then reaches this check as well.
std::string memory_str_arg(nb::handle v, const char* name) {
  if (!PyUnicode_Check(v.ptr())) throw nb::type_error((std::string("argument '") + name + "' must be str").c_str());
  Py_ssize_t n = 0;
  // The buffer belongs to the str object, so it is copied before returning. The length is passed
  // on, so a NUL inside the text does not cut it short. A str with lone surrogates has no UTF-8
  // form and gives null with a UnicodeEncodeError set.
  const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
  if (!s) throw nb::python_error();
  return std::string(s, static_cast<std::size_t>(n));
}

// A file name in the file-system encoding, so that a name that is not UTF-8 (listed by os.listdir as a str with
// escaped bytes) names that file. A NUL character stays in it: the store's file steps refuse it themselves.
std::string memory_path_arg(nb::handle v) {
  if (!PyUnicode_Check(v.ptr())) throw nb::type_error("argument 'path' must be str");
  return fs_encoded(v);
}

// None means that the value is absent, while an empty str stays a present, empty value. Callers
// rely on the difference: an empty prefix replaces the default one, None does not.
std::optional<std::string> opt_str_arg(nb::handle v, const char* name) {
  if (v.is_none()) return std::nullopt;
  return memory_str_arg(v, name);
}

// An integer (or integer-index object) from 0 to 2^64 - 1; OverflowError outside that range.
std::uint64_t u64_arg(nb::handle v, const char* name) {
  // Floats are refused outright and everything else must offer __index__, so 5.0 is a TypeError. A
  // bool is an int to Python and passes: True is read as 1.
  if (v.is_none() || PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
    throw nb::type_error((std::string("argument '") + name + "' must be int").c_str());
  PyObject* idx = PyNumber_Index(v.ptr());
  if (!idx) throw nb::python_error();
  unsigned long long x = PyLong_AsUnsignedLongLong(idx);
  Py_DECREF(idx);
  // The conversion reports failure by returning the largest value, which is also the valid result
  // for 2^64 - 1. Only a pending Python error tells the two apart: -1 and 2^64 set OverflowError,
  // 2^64 - 1 does not.
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return x;
}

// An integer from 0 to 2^128 - 1.
mem::u128 u128_arg(nb::handle v, const char* name) {
  if (v.is_none() || PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
    throw nb::type_error((std::string("argument '") + name + "' must be int").c_str());
  nb::object idx = nb::steal(PyNumber_Index(v.ptr()));
  if (!idx.is_valid()) throw nb::python_error();
  // The sign is tested before the size, because bit_length ignores it: -1 has a bit length of 1
  // and would pass the 128-bit test below.
  if (PyObject_RichCompareBool(idx.ptr(), nb::int_(0).ptr(), Py_LT) == 1)
  {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
    throw nb::python_error();
  }
  nb::object bits = nb::steal(PyObject_CallMethod(idx.ptr(), "bit_length", nullptr));
  if (!bits.is_valid()) throw nb::python_error();
  // 2^128 - 1 has a bit length of 128 and passes; 2^128 has 129 and is refused. After this test
  // the upper part left by the 64-bit shift fits an unsigned 64-bit integer, so the conversions
  // below cannot overflow.
  if (PyLong_AsLong(bits.ptr()) > 128) {
    PyErr_SetString(PyExc_OverflowError, "int too big to convert");
    throw nb::python_error();
  }
  // Python has no direct conversion to 128 bits here, so the number is taken in two halves. For
  // 2^64 + 5 the mask gives lo = 5 and the shift gives 1; (1 << 64) | 5 restores the value.
  nb::object lo = nb::steal(PyNumber_And(idx.ptr(), nb::int_(~0ull).ptr()));
  nb::object shift = nb::steal(PyNumber_Rshift(idx.ptr(), nb::int_(64).ptr()));
  if (!lo.is_valid() || !shift.is_valid()) throw nb::python_error();
  mem::u128 r = static_cast<mem::u128>(PyLong_AsUnsignedLongLong(shift.ptr())) << 64;
  r |= PyLong_AsUnsignedLongLong(lo.ptr());
  return r;
}

// The reverse of u128_arg: both halves become Python ints and are joined by Python arithmetic. For
// 2^64 + 5, hi is 1 and lo is 5, and (1 << 64) | 5 is the result. The cast of `v` keeps only its
// low 64 bits.
nb::object u128_to_py(mem::u128 v) {
  nb::object hi = nb::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v >> 64)));
  nb::object lo = nb::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
  nb::object sh = nb::steal(PyNumber_Lshift(hi.ptr(), nb::int_(64).ptr()));
  return nb::steal(PyNumber_Or(sh.ptr(), lo.ptr()));
}

// Reads a hexadecimal SimHash and turns every rejected text into one ValueError that quotes it. A
// non-str argument fails earlier, in memory_str_arg, with a TypeError that names the argument.
mem::u128 simhash_hex_arg(nb::handle v, const char* name) {
  std::string s = memory_str_arg(v, name);
  std::string_view t(s);
  // An empty text or a sign alone holds no digit, so it is refused here and never reaches the
  // parser. `r` then stays empty and takes the same error path as a text that the parser rejects.
  bool bad = t.empty() || t == "+" || t == "-";
  std::optional<mem::u128> r;
  if (!bad) r = mem::parse_u128_hex(t);
  if (!r) throw nb::value_error(("invalid 128-bit hex SimHash: " + llmtypes::debug_quoted(s)).c_str());
  return *r;
}

// None maps to a default-constructed Json without going through the converter, so an omitted
// metadata argument and an explicit None store the same thing.
Json json_arg(nb::handle v) {
  if (v.is_none()) return Json();
  return py_to_json(v);
}

// Display text of a Python error: "<qualified type name>: <str(exc)>" (interpreter lock held).
std::string py_error_text(PyErrValue err) {
  PyObject* exc = std::move(err).to_exception();
  if (!exc) {
    PyErr_Clear();
    return "unknown error";
  }
  std::string text = "Exception";
  if (PyObject* qn = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)), "__qualname__")) {
    if (PyUnicode_Check(qn)) text = str_utf8_shown(qn);
    Py_DECREF(qn);
  }
  PyErr_Clear();
  text += ": ";
  if (PyObject* st = PyObject_Str(exc)) {
    text += str_utf8_shown(st);
    Py_DECREF(st);
  }
  PyErr_Clear();
  Py_DECREF(exc);
  return llm::mask_secrets(text);  // masked as every error text is
}

// Works on the interpreter's current error, so a handler that caught nb::python_error has to call
// restore() on it first; the caught exception object alone leaves nothing to fetch.
std::string current_error_text() { return py_error_text(PyErrValue::fetch()); }

// Display text of a conversion error raised as a nanobind built-in exception.
std::string builtin_error_text(const nb::builtin_exception& e) {
  const char* tn = e.type() == nb::exception_type::type_error    ? "TypeError"
                   : e.type() == nb::exception_type::value_error ? "ValueError"
                   : e.type() == nb::exception_type::index_error ? "IndexError"
                                                                  : "RuntimeError";
  return std::string(tn) + ": " + e.what();
}

nb::object opt_str_obj(const std::optional<std::string>& s) {
  return s ? nb::object(nb::str(s->data(), s->size())) : nb::none();
}

// The dict handed to a Python backend's put (interpreter lock held).
nb::object entry_dict(const mem::StoredEntry& e) {
  nb::dict d;
  d["id"] = nb::str(e.id.data(), e.id.size());
  d["text"] = nb::str(e.text.data(), e.text.size());
  d["elid"] = opt_str_obj(e.elid);
  d["simhash_hex"] = opt_str_obj(e.simhash_hex);
  // The SimHash crosses as an unsigned number of up to 2^64 - 1. A backend that stores it in a
  // signed 64-bit column has to map the upper half of the range itself.
  d["text_simhash"] = nb::steal(PyLong_FromUnsignedLongLong(e.text_simhash));
  nb::list bands;
  for (const auto& b : e.bands) bands.append(nb::str(b.data(), b.size()));
  d["bands"] = bands;
  try {
    d["metadata"] = json_to_py_object(e.metadata);
  } catch (nb::python_error& err) {
    // The caught error goes back to the interpreter so that its text can be read, and a ValueError
    // with that text takes its place. Inside invoke this ends up in the "dispatch failed" message,
    // so the method is not called with half an entry.
    err.restore();
    std::string t = current_error_text();
    PyErr_SetString(PyExc_ValueError, ("failed to convert StoredEntry to a Python value: " + t).c_str());
    throw nb::python_error();
  }
  return d;
}

// A Python value read as a StoredEntry: a dataclass instance, a dict or a Mapping with the seven field names.
mem::StoredEntry stored_entry_from_py(nb::handle v) {
  nb::object keys, values;
  bool dataclass = PyObject_HasAttrString(v.ptr(), "__dataclass_fields__");
  if (dataclass) {
    keys = nb::getattr(v, "__dataclass_fields__");
    values = nb::getattr(v, "__dict__");
  } else {
    // A dict is recognised without importing collections.abc or running an instance check. Other
    // types pay for both, and a check that raises is reported as its own error, not as "not a
    // Mapping".
    bool mapping = PyDict_Check(v.ptr());
    if (!mapping) {
      nb::object abc = nb::module_::import_("collections.abc").attr("Mapping");
      int r = PyObject_IsInstance(v.ptr(), abc.ptr());
      if (r < 0) throw nb::python_error();
      mapping = r == 1;
    }
    if (!mapping)
      throw nb::type_error(("'" + std::string(Py_TYPE(v.ptr())->tp_name) + "' object is not an instance of 'Mapping'").c_str());
    keys = nb::borrow(v);
    values = nb::borrow(v);
  }
  static constexpr const char* kNames[] = {"id", "text", "elid", "simhash_hex", "text_simhash", "bands", "metadata"};
  bool seen[7] = {};
  mem::StoredEntry e;
  // The keys are copied into a list before any value is read. Reading values can run Python code,
  // and a mapping that changed meanwhile would otherwise disturb the iteration.
  nb::object key_list = nb::steal(PySequence_List(nb::steal(PyObject_GetIter(keys.ptr())).ptr()));
  if (!key_list.is_valid()) throw nb::python_error();
  for (nb::handle k : nb::borrow<nb::list>(key_list)) {
    if (!PyUnicode_Check(k.ptr())) throw nb::type_error("dict keys must have type str");
    std::string key = nb::cast<std::string>(k);
    int f = -1;
    for (int i = 0; i < 7; ++i)
      if (key == kNames[i]) f = i;
    // Unknown names are skipped, so a backend may return rows with additional columns. Their
    // values are not even read.
    if (f < 0) continue;
    // A dict cannot repeat a key, but the iterator of a custom Mapping can. Without this test a
    // second "bands" would append to the bands of the first.
    if (seen[f]) throw nb::value_error(("duplicate field `" + key + "`").c_str());
    seen[f] = true;
    nb::object val = nb::steal(PyObject_GetItem(values.ptr(), k.ptr()));
    if (!val.is_valid()) throw nb::python_error();
    switch (f) {
      case 0: e.id = memory_str_arg(val, "id"); break;
      case 1: e.text = memory_str_arg(val, "text"); break;
      case 2: e.elid = opt_str_arg(val, "elid"); break;
      case 3: e.simhash_hex = opt_str_arg(val, "simhash_hex"); break;
      case 4: e.text_simhash = u64_arg(val, "text_simhash"); break;
      case 5:
        // A str is itself a sequence of str, so "b0" would silently become the two bands "b" and
        // "0". It is refused before the sequence test can accept it.
        if (PyUnicode_Check(val.ptr()) || !PySequence_Check(val.ptr()))
          throw nb::type_error("'bands' must be a sequence of str");
        for (nb::handle b : nb::borrow<nb::sequence>(val)) e.bands.push_back(memory_str_arg(b, "bands"));
        break;
      default: e.metadata = json_arg(val); break;
    }
  }
  // Only elid and simhash_hex, at indexes 2 and 3, may be left out; they stay empty then. The
  // metadata key must be there even when its value is None. A dict without "bands" leaves seen[5]
  // false and raises "missing field `bands`".
  for (int i : {0, 1, 4, 5, 6})
    if (!seen[i]) throw nb::value_error((std::string("missing field `") + kNames[i] + "`").c_str());
  return e;
}

// Reads the result of a Python backend's list or search_by_bands. It needs a real sequence: a set
// or a generator is a TypeError, and so is a str, whose characters would otherwise be taken for
// entries. One bad item fails the whole result.
std::vector<mem::StoredEntry> entries_from_py(nb::handle v) {
  if (PyUnicode_Check(v.ptr()) || PyDict_Check(v.ptr()) || !PySequence_Check(v.ptr()))
    throw nb::type_error(("'" + std::string(Py_TYPE(v.ptr())->tp_name) + "' object is not a sequence").c_str());
  std::vector<mem::StoredEntry> out;
  Py_ssize_t n = PySequence_Size(v.ptr());
  if (n < 0) throw nb::python_error();
  // The size is read once. If converting an item runs Python code that shortens the sequence, the
  // later PySequence_GetItem sets IndexError, which is raised below.
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(v.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    out.push_back(stored_entry_from_py(item));
  }
  return out;
}

// The context of the Python caller whose operation runs on this thread (borrowed), or nullptr. Entries cross to
// and from a Python backend in it, so that inside a step their metadata finds the run's session references.
PyObject* carried_context() {
  SharedLocals l = installed_task_locals();
  return l && l->context ? l->context.get() : nullptr;
}

// The engine's view of a Python subclass of MemoryBackend: each operation calls the method of the same name and
// awaits its coroutine on the loop of the Python caller that started the operation.
class PyMemoryBackendAdapter final : public mem::MemoryBackend {
 public:
  // Holds a reference to the Python backend, so the object lives as long as the engine uses this
  // adapter, even if the program drops its own reference right after making the Memory.
  explicit PyMemoryBackendAdapter(PyRef obj) : obj_(std::make_shared<PyRef>(std::move(obj))) {}

  // The entry is a by-value parameter and so lives in this coroutine's frame, where the lambda's
  // reference to it stays good until invoke has built the argument dict. Whatever the Python
  // method returns is ignored; only an exception counts as failure.
  rt::Task<mem::MemResult<void>> put(mem::StoredEntry entry) override {
    auto call = invoke("put", [&entry] { return nb::make_tuple(entry_dict(entry)); });
    auto out = co_await std::move(call);
    if (!out) co_return unexpected(std::move(out).error());
    // Dropping the returned object changes a Python reference count, which needs the interpreter
    // lock, and the coroutine does not hold it after the await.
    GilAcquire gil;
    out->reset();
    co_return mem::MemResult<void>{};
  }

  rt::Task<mem::MemResult<std::optional<mem::StoredEntry>>> get(const std::string& id) override {
    auto call = invoke("get", [&id] { return nb::make_tuple(nb::str(id.data(), id.size())); });
    auto out = co_await std::move(call);
    if (!out) co_return unexpected(std::move(out).error());
    // None is the answer for an unknown id. Any other value has to read as a whole entry; an empty
    // dict, for example, fails with a missing field and is not treated as "not found".
    co_return convert<std::optional<mem::StoredEntry>>("get", std::move(*out), [](nb::handle v) {
      if (v.is_none()) return std::optional<mem::StoredEntry>();
      return std::optional<mem::StoredEntry>(stored_entry_from_py(v));
    });
  }

  rt::Task<mem::MemResult<bool>> remove(const std::string& id) override {
    // The engine calls this remove, the Python method is named delete, and the error texts use the
    // Python name so that the author of a backend recognises it.
    auto call = invoke("delete", [&id] { return nb::make_tuple(nb::str(id.data(), id.size())); });
    auto out = co_await std::move(call);
    if (!out) co_return unexpected(std::move(out).error());
    // The result counts by its truth value, so 1 or a non-empty str means that the entry existed.
    // A method that returns nothing yields None and therefore reports false. An exception from
    // __bool__ becomes a conversion error.
    co_return convert<bool>("delete", std::move(*out), [](nb::handle v) {
      int t = PyObject_IsTrue(v.ptr());
      if (t < 0) throw nb::python_error();
      return t == 1;
    });
  }

  rt::Task<mem::MemResult<std::vector<mem::StoredEntry>>> list() override {
    auto call = invoke("list", [] { return nb::make_tuple(); });
    auto out = co_await std::move(call);
    if (!out) co_return unexpected(std::move(out).error());
    co_return convert<std::vector<mem::StoredEntry>>("list", std::move(*out), &entries_from_py);
  }

  rt::Task<mem::MemResult<std::uint64_t>> len() override {
    auto call = invoke("len", [] { return nb::make_tuple(); });
    auto out = co_await std::move(call);
    if (!out) co_return unexpected(std::move(out).error());
    // A negative count or one that is not an integer is refused by u64_arg and comes back as an
    // engine error, not as a wrapped-around number.
    co_return convert<std::uint64_t>("len", std::move(*out), [](nb::handle v) { return u64_arg(v, "len"); });
  }

  rt::Task<mem::MemResult<std::vector<mem::StoredEntry>>> search_by_bands(const std::vector<std::string>& bands,
                                                                          std::uint64_t limit) override {
    // The limit is only handed to the Python method. The sequence that it returns is converted in
    // full and not cut here, so the caller may get more entries than it asked for.
    auto call = invoke("search_by_bands", [&bands, limit] {
      nb::list l;
      for (const auto& b : bands) l.append(nb::str(b.data(), b.size()));
      return nb::make_tuple(l, nb::steal(PyLong_FromUnsignedLongLong(limit)));
    });
    auto out = co_await std::move(call);
    if (!out) co_return unexpected(std::move(out).error());
    co_return convert<std::vector<mem::StoredEntry>>("search_by_bands", std::move(*out), &entries_from_py);
  }

 private:
  // Reads what a method handed back, in the caller's context as the method itself ran: Python code that the
  // conversion reaches (a live object's __drovik_serialize__, a number's __index__) sees that code's context
  // variables, and the session references it makes belong to the caller's run. On a run-time worker, the worker's
  // other tasks move on meanwhile.
  template <class T, class F>
  mem::MemResult<T> convert(const char* op, PyRef value, F read) {
    return with_gil_blocking([&] { return convert_locked<T>(op, std::move(value), read); });
  }

  // Runs `read` and turns the errors it raises into a MemoryError value that names the operation.
  // It must be called with the interpreter lock held, which convert sees to.
  template <class T, class F>
  mem::MemResult<T> convert_locked(const char* op, PyRef value, F& read) {
    SessionContextScope in_caller(carried_context());
    try {
      // The callback has to return a Python object, so the converted value leaves through `r` and
      // None only signals success. The optional also means that T needs no default constructor.
      std::optional<T> r;
      PyObject* done = call_in_caller_context([&]() -> PyObject* {
        r.emplace(read(nb::handle(value.get())));
        return Py_NewRef(Py_None);
      });
      Py_XDECREF(done);
      // The Python object is released here, and in both handlers below, while the lock is still
      // held. The converted result is a C++ value and no longer needs it.
      value.reset();
      return std::move(*r);
    } catch (nb::python_error& e) {
      e.restore();
      std::string t = current_error_text();
      value.reset();
      return unexpected(mem::MemoryError::backend(std::string("converting the result of ") + op +
                                                  "() from Python failed: " + t));
    } catch (const nb::builtin_exception& e) {
      value.reset();
      return unexpected(mem::MemoryError::backend(std::string("converting the result of ") + op +
                                                  "() from Python failed: " + builtin_error_text(e)));
    }
  }

  // Phase 1 (call, under the interpreter lock) and phase 2 (await on the caller's loop, without it).
  template <class MakeArgs>
  rt::Task<mem::MemResult<PyRef>> invoke(const char* method, MakeArgs make_args) {
    // Both are filled inside the locked phase but declared out here, because the awaiting phase
    // needs them after the lock has been given up.
    PyRef awaitable;
    SharedLocals locals;
    // The method runs right here; on a run-time worker, the worker's other tasks move on meanwhile (a plain
    // method may wait for calls of its own).
    std::optional<std::string> failure = with_gil_blocking([&]() -> std::optional<std::string> {
      std::optional<std::string> failure;
      // The caller gave the operation up before this call: it ends here as if the cancellation had reached its
      // last suspension, so that no decorator retries it and the method is not called.
      if (awaitable_cancelled()) throw asio::system_error(asio::error::operation_aborted);
      SessionContextScope in_caller(carried_context());
      try {
        // The arguments are built inside the try block and inside the caller's context, so
        // metadata that cannot be converted is reported like any other dispatch failure.
        nb::tuple args = make_args();
        nb::object fn = nb::getattr(nb::handle(obj_->get()), method);
        // In the caller's context, as the coroutine it returns runs.
        nb::object r = nb::steal(call_in_caller_context([&] { return PyObject_Call(fn.ptr(), args.ptr(), nullptr); }));
        if (!r.is_valid()) throw nb::python_error();
        // Any awaitable will do, as for asyncio.ensure_future: one that is not a coroutine is awaited by one.
        r = nb::steal(schedulable_awaitable(r.ptr()));
        if (!r.is_valid()) throw nb::python_error();
        // The operation's own locals come first, so that the coroutine runs on the loop of the
        // caller who started it. Capturing them from the current thread is only the fallback for
        // when none are installed.
        locals = installed_task_locals();
        if (!locals) locals = capture_task_locals();
        if (!locals) throw nb::python_error();
        awaitable = PyRef::steal(r.release().ptr());
      } catch (nb::python_error& e) {
        e.restore();
        failure = current_error_text();
      } catch (const nb::builtin_exception& e) {
        failure = builtin_error_text(e);
      }
      return failure;
    });
    if (failure) co_return unexpected(mem::MemoryError::backend(std::string(method) + " dispatch failed: " + *failure));
    // From here on the coroutine waits without the interpreter lock. The lock is taken again below
    // only to read a raised exception; on success the result moves out untouched, and its reader
    // takes the lock itself.
    auto waiting = await_py(locals, std::move(awaitable));
    PyOutcome outcome = co_await std::move(waiting);
    if (!outcome) {
      GilAcquire gil;
      std::string text = py_error_text(std::move(outcome.error()));
      co_return unexpected(mem::MemoryError::backend(std::string(method) + " raised: " + text));
    }
    co_return std::move(*outcome);
  }

  std::shared_ptr<PyRef> obj_;
};

// Python value -> shared backend handle.
mem::BackendHandle backend_arg(nb::handle obj) {
  if (is_instance<PyInMemoryBackend>(obj)) return nb::cast<const PyInMemoryBackend&>(obj).backend;
  if (is_instance<PyJsonlBackend>(obj)) return nb::cast<const PyJsonlBackend&>(obj).backend;
  if (is_instance<PyValkeyBackend>(obj)) return nb::cast<const PyValkeyBackend&>(obj).backend;
  if (is_instance<PyUpstashBackend>(obj)) return nb::cast<const PyUpstashBackend&>(obj).backend;
  if (is_instance<PyRetryMemoryBackend>(obj)) return nb::cast<const PyRetryMemoryBackend&>(obj).backend;
  if (is_instance<PyMemoryBackendBase>(obj)) return std::make_shared<PyMemoryBackendAdapter>(PyRef::borrow(obj.ptr()));
  throw nb::type_error(kBackendTypeError);
}


// The text cut to at most `n` bytes on a character boundary, with "..." when cut.
std::string preview(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  // With n = 40 and a two-byte character at bytes 39 and 40, s[40] is a continuation byte
  // (10xxxxxx), so `end` steps back to 39, the lead byte, and the whole character is dropped.
  // Reading s[end] is in range because the text is longer than n.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end) + "...";
}

// The caller's loop is recorded for the whole operation, so that a Python-coded embedding model or backend
// is called back on it. With `on_loop` the body runs on the loop's own thread when the caller is that thread (and
// the loop allows engine work on it), else on the shared run time.
// The operation watches its awaitable: a Python-coded backend or model that it reaches after the caller cancelled
// is not called.
template <class T, class ToPy>
nb::object awaitable(rt::Task<T> body, ToPy to_py, bool on_loop = false) {
  // The locals are taken on the calling thread before the body is handed over, since the loop and
  // context of the caller can only be found here.
  SharedLocals locals = locals_or_throw();
  // An empty executor selects the shared run time. That happens when on_loop is false and also
  // when loop_engine_executor gives none for this caller, so callers must not count on running on
  // the loop thread.
  std::optional<asio::any_io_executor> ex = on_loop ? loop_engine_executor(locals) : std::nullopt;
  return future_or_throw(future_into_py_with_locals(std::move(locals), std::move(body), std::move(to_py), std::move(ex)));
}

// The Memory that an operation which embeds uses: inside a run's step, one whose embedding model counts each call
// into that run's usage totals and opens its spans under the step's span, as a call of the model made there
// directly does; else the object's own.
std::shared_ptr<mem::Memory> embedding_memory(const PyMemory& py) {
  const llm::EmbeddingModelHandle& own = py.memory->embedder();
  if (!own) return py.memory;
  llm::EmbeddingModelHandle model = with_run_usage(own);
  // Outside a run the same handle comes back, and the comparison then avoids building a second
  // Memory. A Memory made by local() has no model to wrap and has already returned above.
  if (model == own) return py.memory;
  return mem::Memory::create(std::move(model), py.memory->backend());
}

// An operation of the Memory behind `self`, with a share of that Memory held until it completes: the Python
// object (and with it the last other reference) may be collected while the call is still awaited.
template <class Op, class ToPy>
nb::object memory_awaitable(nb::handle self, Op op, ToPy to_py, bool embeds = false) {
  const PyMemory& py = nb::cast<const PyMemory&>(self);
  std::shared_ptr<mem::Memory> memory = embeds ? embedding_memory(py) : py.memory;
  auto body = op(*memory);
  // The body refers to *memory. Moving the shared pointer into keeping() does not move the Memory
  // it points to, so the reference stays good until the body has finished.
  return awaitable(rt::keeping(std::move(memory), std::move(body)), std::move(to_py), py.on_loop);
}

// Runs a function that builds a Python object and returns either the object or the error as a
// PyOutcome. The awaitables need this form because their result is delivered later, when no Python
// call is on the stack to take a thrown exception.
template <class F>
PyOutcome memory_guarded(F f) {
  try {
    // release() gives up the nanobind object's reference and steal() takes over exactly that one,
    // so the count is unchanged.
    return PyRef::steal(f().release().ptr());
  } catch (nb::python_error& e) {
    e.restore();
    return unexpected(PyErrValue::fetch());
  }
}

// ---- backends ----------------------------------------------------------------------------------------------

void define_in_memory(nb_class_t<PyInMemoryBackend>& cls) {
  // nanobind hands __init__ raw storage for the C++ value. It has to be built by placement new; an
  // assignment would treat uninitialised bytes as an existing shared pointer. The other
  // constructors in this section follow the same rule.
  cls.def("__init__", [](PyInMemoryBackend* self) { new (self) PyInMemoryBackend{std::make_shared<mem::InMemoryBackend>()}; });
  cls.def("__repr__", [](const PyInMemoryBackend&) { return "InMemoryBackend()"; });
}
// Built-in backends cannot be subclassed. backend_arg passes on the engine object inside them, so
// a method overridden in Python would never be called.
constexpr ClassDef<PyInMemoryBackend> kInMemoryDef{
    .doc = DROVIK_DOC("InMemoryBackend()", "A process-local storage backend for Memory; nothing is persisted."),
    .subclassable = false,
    .define = &define_in_memory};

// The path is taken by value, so the coroutine's frame owns the text and create() can return to
// Python while the opening is still going on.
rt::Task<mem::MemResult<std::shared_ptr<mem::JsonlBackend>>> open_jsonl(std::string path) {
  auto t = mem::JsonlBackend::open(std::move(path));
  co_return co_await std::move(t);
}

// There is no __init__, because opening the store is asynchronous and a constructor cannot be
// awaited. An instance is made only after the opening succeeded. A wrong path type raises from
// create() itself; a failure to open raises MemoryError from the await.
void define_jsonl(nb_class_t<PyJsonlBackend>& cls) {
  cls.def_static(
      "create",
      [](nb::handle path) {
        std::string p = memory_path_arg(path);
        return awaitable(open_jsonl(std::move(p)), [](mem::MemResult<std::shared_ptr<mem::JsonlBackend>>&& r) -> PyOutcome {
          if (!r) return unexpected(memory_error_to_py(r.error()));
          return memory_guarded([&] { return make_instance<PyJsonlBackend>(PyJsonlBackend{std::move(*r)}); });
        });
      },
      nb::arg("path").none(),
      DROVIK_DOC("create(path)",
                 "Create a new JSONL backend at the given file path.\n\n"
                 "path: the path of the JSONL file. Existing entries are loaded; a missing file comes into being "
                 "with the first write. The file is created readable by its owner only, and rewrites replace it "
                 "atomically, through a temporary file beside it (\".NAME.tmp.<pid>.<n>\"); opening the store "
                 "removes those that writers killed during a rewrite left, never one of a live process."));
  cls.def("__repr__", [](const PyJsonlBackend&) { return "JsonlBackend(...)"; });
}
constexpr ClassDef<PyJsonlBackend> kJsonlDef{
    .doc = "A JSONL file-backed storage backend for Memory. Made by the awaitable JsonlBackend.create(path).",
    .subclassable = false,
    .define = &define_jsonl};

void define_valkey(nb_class_t<PyValkeyBackend>& cls) {
  cls.def(
      "__init__",
      [](PyValkeyBackend* self, nb::handle url, nb::handle prefix) {
        std::string u = memory_str_arg(url, "url");
        std::optional<std::string> p = opt_str_arg(prefix, "prefix");
        auto b = mem::ValkeyBackend::create(u);
        // A url that the engine refuses raises RuntimeError from the constructor. Throwing before
        // the placement new leaves `self` without a value, so no half-made backend exists.
        if (!b) {
          PyErr_SetString(PyExc_RuntimeError, ("LLM error: " + b.error()).c_str());
          throw nb::python_error();
        }
        // The backend starts with its default prefix, and only a given one replaces it. This
        // happens before the object is shared, so no operation can see two prefixes.
        if (p) (*b)->keys.prefix = *p;
        new (self) PyValkeyBackend{std::move(*b)};
      },
      nb::arg("url").none(), nb::arg("prefix").none() = nb::none());
  cls.def("__repr__", [](const PyValkeyBackend&) { return "ValkeyBackend(...)"; });
}
constexpr ClassDef<PyValkeyBackend> kValkeyDef{
    .doc = DROVIK_DOC("ValkeyBackend(url, prefix=None)",
                      "A Valkey / Redis backend for Memory: Redis-compatible commands for persistence and band-based "
                      "search. Connections are opened by the operations (rediss:// and valkeys:// use TLS).\n\n"
                      "    memory = Memory(embedder, ValkeyBackend(\"redis://127.0.0.1:6379\"))"),
    .subclassable = false,
    .define = &define_valkey};

void define_upstash(nb_class_t<PyUpstashBackend>& cls) {
  cls.def(
      "__init__",
      [](PyUpstashBackend* self, nb::handle rest_url, nb::handle rest_token, nb::handle prefix) {
        std::string url = memory_str_arg(rest_url, "rest_url");
        std::string token = memory_str_arg(rest_token, "rest_token");
        std::optional<std::string> p = opt_str_arg(prefix, "prefix");
        // The token is a bearer credential: it never travels in clear text over the network.
        if (!mem::bearer_transport_allowed(url))
          throw nb::value_error("UpstashBackend needs an https:// rest_url (plain http only to a loopback host)");
        llm::HttpClientConfig cfg;
        auto client = llm::DefaultHttpClient::with_config(cfg);
        if (!client) {
          PyErr_SetString(PyExc_RuntimeError, client.error().to_string().c_str());
          throw nb::python_error();
        }
        // Without a prefix the default of the memory store applies. An empty str counts as given
        // and is used as it is.
        new (self) PyUpstashBackend{std::make_shared<mem::UpstashBackend>(std::move(url), std::move(token),
                                                                          p.value_or(mem::kDefaultPrefix), std::move(*client))};
      },
      nb::arg("rest_url").none(), nb::arg("rest_token").none(), nb::arg("prefix").none() = nb::none());
  cls.def("__repr__", [](const PyUpstashBackend&) { return "UpstashBackend(...)"; });
}
constexpr ClassDef<PyUpstashBackend> kUpstashDef{
    .doc = DROVIK_DOC("UpstashBackend(rest_url, rest_token, prefix=None)",
                      "An Upstash REST backend for Memory: the alternative to ValkeyBackend over encrypted HTTP for "
                      "hosts that cannot open raw TCP connections. Nothing is sent at construction."),
    .subclassable = false,
    .define = &define_upstash};

void define_retry(nb_class_t<PyRetryMemoryBackend>& cls) {
  cls.def(
      "__init__",
      [](PyRetryMemoryBackend* self, nb::handle backend, nb::handle config) {
        // An omitted config falls back to the defaults of RetryConfig. The config is read before
        // the backend, so when both arguments are wrong the error is about the config.
        llm::RetryConfig cfg = read_retry_config(config, "config").value_or(llm::RetryConfig{});
        // Any backend that Memory accepts can be wrapped, including a Python subclass of
        // MemoryBackend and another RetryMemoryBackend. Nested wrappers multiply the attempts, as
        // the outer one repeats an operation that the inner one has already retried.
        mem::BackendHandle inner = backend_arg(backend);
        new (self) PyRetryMemoryBackend{std::make_shared<mem::RetryMemoryBackend>(std::move(inner), cfg)};
      },
      nb::arg("backend").none(), nb::arg("config").none() = nb::none());
  cls.def("__repr__", [](const PyRetryMemoryBackend&) { return "RetryMemoryBackend(...)"; });
}
constexpr ClassDef<PyRetryMemoryBackend> kRetryDef{
    .doc = DROVIK_DOC("RetryMemoryBackend(backend, config=None)",
                      "Wraps a memory backend and re-issues a failed operation after a growing pause "
                      "(RetryConfig: max_retries, initial_delay_ms, max_delay_ms)."),
    .subclassable = false,
    .define = &define_retry};

// [[noreturn]] lets the overridable methods consist of this one call. They are plain functions
// that raise when called, so a missing override shows up at the call and not at the await.
[[noreturn]] void memory_not_overridden(const char* method) {
  PyErr_Format(PyExc_NotImplementedError, "subclass must override %s()", method);
  throw nb::python_error();
}

// Construction in __new__ without arguments, so that subclasses bring their own __init__.
template <class T>
void define_argless_new(nb_class_t<T>& cls, const char* name) {
  cls.def_static(
      "__new__",
      [name](nb::handle type, nb::args args, nb::kwargs kwargs) {
        if (nb::len(args) != 0 || nb::len(kwargs) != 0) throw nb::type_error((std::string(name) + "() takes no arguments").c_str());
        // The object is allocated without running any C++ constructor, so the value is built in
        // place and the instance then marked ready. Without the mark nanobind would treat the
        // object as uninitialised and refuse it wherever a T is expected.
        nb::object obj = nb::inst_alloc(type);
        if (!obj.is_valid()) throw nb::python_error();
        new (nb::inst_ptr<T>(obj)) T{};
        nb::inst_mark_ready(obj);
        return obj;
      },
      nb::arg("cls"), nb::arg("args"), nb::arg("kwargs"));
  // The value already exists after __new__, so this __init__ does nothing. Building it here
  // instead would leave an object unusable when a subclass's __init__ does not call
  // super().__init__().
  cls.def("__init__", [](nb::handle) {});
}

// The base methods raise the error that a missing override needs. Through the adapter, each of
// them becomes a MemoryError that names the method. The parameter names belong to the Python
// signature, as nb::arg makes them usable as keywords.
void define_backend_base(nb_class_t<PyMemoryBackendBase>& cls) {
  define_argless_new<PyMemoryBackendBase>(cls, "MemoryBackend");
  cls.def("put", [](nb::handle, nb::handle) { memory_not_overridden("put"); }, nb::arg("_entry").none(),
          DROVIK_DOC("put($self, _entry)", "Store an entry."));
  cls.def("get", [](nb::handle, nb::handle) { memory_not_overridden("get"); }, nb::arg("_id").none(),
          DROVIK_DOC("get($self, _id)", "Retrieve an entry by ID."));
  cls.def("delete", [](nb::handle, nb::handle) { memory_not_overridden("delete"); }, nb::arg("_id").none(),
          DROVIK_DOC("delete($self, _id)", "Delete an entry by ID."));
  cls.def("list", [](nb::handle) { memory_not_overridden("list"); }, DROVIK_DOC("list($self)", "List all entries."));
  cls.def("len", [](nb::handle) { memory_not_overridden("len"); }, DROVIK_DOC("len($self)", "Return the number of entries."));
  cls.def("search_by_bands", [](nb::handle, nb::handle, nb::handle) { memory_not_overridden("search_by_bands"); },
          nb::arg("_bands").none(), nb::arg("_limit").none(),
          DROVIK_DOC("search_by_bands($self, _bands, _limit)", "Search by SimHash bands."));
}
constexpr ClassDef<PyMemoryBackendBase> kBackendBaseDef{
    .doc = DROVIK_DOC("MemoryBackend()",
                      "Base class for custom memory storage backends.\n\n"
                      "A subclass overrides six coroutine methods; entries travel as dicts with the keys id, text, "
                      "elid, simhash_hex, text_simhash, bands and metadata:\n\n"
                      "    class MyBackend(MemoryBackend):\n"
                      "        async def put(self, entry): ...\n"
                      "        async def get(self, id): ...\n"
                      "        async def delete(self, id): ...\n"
                      "        async def list(self): ...\n"
                      "        async def len(self): ...\n"
                      "        async def search_by_bands(self, bands, limit): ..."),
    .subclassable = true,
    .define = &define_backend_base};

void define_store_base(nb_class_t<PyMemoryStoreBase>& cls) {
  define_argless_new<PyMemoryStoreBase>(cls, "MemoryStore");
  cls.def("add", [](nb::handle, nb::handle) { memory_not_overridden("add"); }, nb::arg("entries").none(),
          DROVIK_DOC("add($self, entries)", "Store entries (a subclass overrides this coroutine)."));
  // Builds the shared body of search and search_local. The arguments are checked first, so a query
  // that is not a str raises TypeError and only a well-formed call gets NotImplementedError.
  // `name` is captured as a pointer and must therefore be a string literal or live as long.
  auto search_like = [](const char* name) {
    return [name](nb::handle, nb::handle query, nb::handle limit, nb::handle) {
      memory_str_arg(query, "query");
      // None is let through here, unlike in Memory.search, where it is a TypeError.
      if (!limit.is_none()) u64_arg(limit, "limit");
      memory_not_overridden(name);
    };
  };
  cls.def("search", search_like("search"), nb::arg("query").none(), nb::arg("limit").none() = nb::int_(5),
          nb::arg("metadata_filter").none() = nb::none(),
          DROVIK_DOC("search($self, query, limit=5, metadata_filter=None)", "Semantic search (a subclass overrides this coroutine)."));
  cls.def("search_local", search_like("search_local"), nb::arg("query").none(), nb::arg("limit").none() = nb::int_(5),
          nb::arg("metadata_filter").none() = nb::none(),
          DROVIK_DOC("search_local($self, query, limit=5, metadata_filter=None)",
                     "SimHash search (a subclass overrides this coroutine)."));
  cls.def("get", [](nb::handle, nb::handle id) { memory_str_arg(id, "id"); memory_not_overridden("get"); }, nb::arg("id").none(),
          DROVIK_DOC("get($self, id)", "One entry or None (a subclass overrides this coroutine)."));
  cls.def("delete", [](nb::handle, nb::handle id) { memory_str_arg(id, "id"); memory_not_overridden("delete"); }, nb::arg("id").none(),
          DROVIK_DOC("delete($self, id)", "Remove an entry (a subclass overrides this coroutine)."));
  cls.def("len", [](nb::handle) { memory_not_overridden("len"); },
          DROVIK_DOC("len($self)", "The number of entries (a subclass overrides this coroutine)."));
}
// This class takes no part in the engine: backend_arg does not accept it, and Memory is not
// registered here as a subclass of it.
constexpr ClassDef<PyMemoryStoreBase> kStoreBaseDef{
    .doc = DROVIK_DOC("MemoryStore()",
                      "The user-facing interface a complete memory system satisfies (embedding, ELID encoding, search "
                      "and persistence). Memory is the shipped implementation; custom orchestrators (a router across "
                      "several stores, a caching wrapper) subclass this to document that surface and must override "
                      "every coroutine method: add, search, search_local, get, delete and len."),
    .subclassable = true,
    .define = &define_store_base};

// ---- records -----------------------------------------------------------------------------------------------

void define_stored_entry(nb_class_t<PyStoredEntry>& cls) {
  cls.def(
      "__init__",
      [](PyStoredEntry* self, nb::handle id, nb::handle text, nb::handle text_simhash, nb::handle elid,
         nb::handle simhash_hex, nb::handle bands, nb::handle metadata) {
        // The entry is filled completely before it is moved into `self`, so an argument that fails
        // to convert raises without leaving a constructed object. The values are stored as given;
        // nothing checks that the SimHash or the bands fit the text.
        mem::StoredEntry e;
        e.id = memory_str_arg(id, "id");
        e.text = memory_str_arg(text, "text");
        e.text_simhash = u64_arg(text_simhash, "text_simhash");
        e.elid = opt_str_arg(elid, "elid");
        e.simhash_hex = opt_str_arg(simhash_hex, "simhash_hex");
        // None, the default, gives an entry without bands. A str is refused for the same reason as
        // in stored_entry_from_py: its characters would each become a band.
        if (!bands.is_none()) {
          if (PyUnicode_Check(bands.ptr()) || !PySequence_Check(bands.ptr()))
            throw nb::type_error("argument 'bands' must be a sequence of str");
          for (nb::handle b : nb::borrow<nb::sequence>(bands)) e.bands.push_back(memory_str_arg(b, "bands"));
        }
        e.metadata = json_arg(metadata);
        new (self) PyStoredEntry{std::move(e)};
      },
      nb::kw_only(), nb::arg("id").none(), nb::arg("text").none(), nb::arg("text_simhash").none() = nb::int_(0),
      nb::arg("elid").none() = nb::none(), nb::arg("simhash_hex").none() = nb::none(),
      nb::arg("bands").none() = nb::none(), nb::arg("metadata").none() = nb::none());
  cls.def_prop_ro("id", [](const PyStoredEntry& s) { return s.entry.id; }, "Unique identifier for this entry.");
  cls.def_prop_ro("text", [](const PyStoredEntry& s) { return s.entry.text; }, "The original text content.");
  cls.def_prop_ro("elid", [](const PyStoredEntry& s) -> nb::object {
    return s.entry.elid ? nb::object(nb::str(s.entry.elid->c_str())) : nb::none();
  }, "ELID-encoded embedding string (None when running in local-only mode).");
  cls.def_prop_ro("simhash_hex", [](const PyStoredEntry& s) -> nb::object {
    return s.entry.simhash_hex ? nb::object(nb::str(s.entry.simhash_hex->c_str())) : nb::none();
  }, "128-bit `SimHash` of the embedding, as a 32-char hex string.");
  cls.def_prop_ro("text_simhash", [](const PyStoredEntry& s) {
    return nb::steal(PyLong_FromUnsignedLongLong(s.entry.text_simhash));
  }, "String-level `SimHash` of the raw text (always available, for local search).");
  cls.def_prop_ro("bands", [](const PyStoredEntry& s) {
    nb::list l;
    for (const auto& b : s.entry.bands) l.append(nb::str(b.data(), b.size()));
    return l;
  }, "LSH band strings derived from the embedding `SimHash`.");
  // The metadata is converted anew on each access, so changes to the returned dict do not reach
  // the entry, and two reads give two separate objects.
  cls.def_prop_ro("metadata", [](const PyStoredEntry& s) { return json_to_py_object(s.entry.metadata); },
                  "Arbitrary user metadata (returned as a Python dict / value).");
  // Shows at most 40 bytes of the text and only the number of bands. An entry with two bands ends
  // in "bands=2 entries)". The text is inserted as it is, so the output is meant for reading and
  // not for evaluating.
  cls.def("__repr__", [](const PyStoredEntry& s) {
    return "StoredEntry(id='" + s.entry.id + "', text='" + preview(s.entry.text, 40) +
           "', text_simhash=" + std::to_string(s.entry.text_simhash) + ", bands=" + std::to_string(s.entry.bands.size()) +
           " entries)";
  });
}
constexpr ClassDef<PyStoredEntry> kStoredEntryDef{
    .doc = DROVIK_DOC("StoredEntry(*, id, text, text_simhash=0, elid=None, simhash_hex=None, bands=..., metadata=None)",
                      "An entry as persisted in a backend, including the locality identifier and the band data: the "
                      "shape that all MemoryBackend implementations store.\n\n"
                      "    StoredEntry(id=\"doc1\", text=\"Paris is the capital of France\", text_simhash=3735928559,\n"
                      "                bands=[\"b0:0001\", \"b1:002a\"], metadata={\"category\": \"geo\"})"),
    .subclassable = false,
    .define = &define_stored_entry};

// No __init__ is defined: instances come from results_outcome, which moves each engine hit into
// one.
void define_memory_result(nb_class_t<PyMemoryResult>& cls) {
  cls.def_prop_ro("id", [](const PyMemoryResult& r) { return r.result.id; }, "The entry's unique identifier.");
  cls.def_prop_ro("text", [](const PyMemoryResult& r) { return r.result.text; }, "The original text content.");
  cls.def_prop_ro("score", [](const PyMemoryResult& r) { return r.result.score; },
                  "Similarity score in [0.0, 1.0], higher means more similar: the Hamming similarity of SimHashes "
                  "(1 - differing bits / 128 for the embedding SimHash of search(), / 64 for the text SimHash of "
                  "search_local()), not a cosine.");
  cls.def_prop_ro("metadata", [](const PyMemoryResult& r) { return json_to_py_object(r.result.metadata); },
                  "Arbitrary user metadata (returned as a Python dict/value).");
  cls.def("__repr__", [](const PyMemoryResult& r) {
    char score[64];
    // Four decimals are enough to tell neighbouring scores apart: one bit changes a 128-bit score
    // by about 0.0078. Two differing bits give 1 - 2/128 = 0.984375, shown as "0.9844".
    std::snprintf(score, sizeof score, "%.4f", r.result.score);
    return "MemoryResult(id='" + r.result.id + "', score=" + score + ", text='" + preview(r.result.text, 50) + "')";
  });
}
constexpr ClassDef<PyMemoryResult> kMemoryResultDef{
    .doc = "One hit of a memory search: id, text, score and metadata.", .subclassable = false,
    .define = &define_memory_result};

void define_memory_entry(nb_class_t<PyMemoryEntry>& cls) {
  cls.def(
      "__init__",
      [](PyMemoryEntry* self, nb::handle text, nb::handle id, nb::handle metadata) {
        mem::MemoryEntry e;
        e.text = memory_str_arg(text, "text");
        // A missing id and None both become the empty string, which stands for "make one". The
        // `id` getter returns that empty string, not None, and __repr__ leaves the id out.
        e.id = opt_str_arg(id, "id").value_or("");
        e.metadata = json_arg(metadata);
        new (self) PyMemoryEntry{std::move(e)};
      },
      nb::kw_only(), nb::arg("text").none(), nb::arg("id").none() = nb::none(), nb::arg("metadata").none() = nb::none());
  cls.def_prop_ro("id", [](const PyMemoryEntry& m) { return m.entry.id; },
                  "The entry id. Empty string when one will be generated server-side.");
  cls.def_prop_ro("text", [](const PyMemoryEntry& m) { return m.entry.text; }, "The text content stored under this entry.");
  cls.def_prop_ro("metadata", [](const PyMemoryEntry& m) { return json_to_py_object(m.entry.metadata); },
                  "User metadata associated with this entry.");
  cls.def("__repr__", [](const PyMemoryEntry& m) {
    std::string text = llmtypes::debug_quoted(m.entry.text);
    if (m.entry.id.empty()) return "MemoryEntry(text=" + text + ")";
    return "MemoryEntry(id=" + llmtypes::debug_quoted(m.entry.id) + ", text=" + text + ")";
  });
}
constexpr ClassDef<PyMemoryEntry> kMemoryEntryDef{
    .doc = DROVIK_DOC("MemoryEntry(*, text, id=None, metadata=None)",
                      "A lightweight input record for adding entries to a Memory: text, an optional id (generated "
                      "when omitted) and optional metadata (any JSON-serialisable Python value)."),
    .subclassable = false,
    .define = &define_memory_entry};

// ---- Memory ------------------------------------------------------------------------------------------------

PyOutcome results_outcome(mem::MemResult<std::vector<mem::MemoryResult>>&& r) {
  if (!r) return unexpected(memory_error_to_py(r.error()));
  return memory_guarded([&] {
    nb::list out;
    for (auto& h : *r) out.append(make_instance<PyMemoryResult>(PyMemoryResult{std::move(h)}));
    return nb::object(out);
  });
}

// None means no filter at all and stays apart from a filter value. That is why this does not use
// json_arg, which would turn None into a Json value to match against.
std::optional<Json> filter_arg(nb::handle f) {
  if (f.is_none()) return std::nullopt;
  return py_to_json(f);
}


// The methods share one path: arguments are converted during the call, memory_awaitable starts the
// engine operation, and a callback turns its result into a Python value. So a wrong argument
// raises from the call, while an engine failure raises MemoryError from the await. A new method
// has to pass the `embeds` flag if it calls the model.
void define_memory(nb_class_t<PyMemory>& cls) {
  cls.def(
      "__init__",
      [](PyMemory* self, nb::handle embedder, nb::handle backend) {
        if (!is_embedding_model(embedder)) throw nb::type_error("argument 'embedder' must be EmbeddingModel");
        auto model = shared_embedding_model(embedder);
        mem::BackendHandle b = backend_arg(backend);
        // Both conditions have to hold. An InMemoryBackend inside a RetryMemoryBackend is not an
        // instance of PyInMemoryBackend, so such a Memory uses the shared run time although its
        // store is in memory.
        bool on_loop = !inner_embedding_model(embedder) && is_instance<PyInMemoryBackend>(backend);
        new (self) PyMemory{mem::Memory::create(std::move(model), std::move(b)), on_loop};
      },
      nb::arg("embedder").none(), nb::arg("backend").none());
  cls.def_static(
      "local",
      [](nb::handle backend) {
        // There is no embedding model that could block, so the backend alone decides whether the
        // operations stay on the loop thread.
        return make_instance<PyMemory>(
            PyMemory{mem::Memory::local(backend_arg(backend)), is_instance<PyInMemoryBackend>(backend)});
      },
      nb::arg("backend").none(),
      DROVIK_DOC("local(backend)", "A Memory without embedding model: only search_local() is available; search() raises."));
  cls.def(
      "add",
      [](nb::handle self, nb::handle id, nb::handle text, nb::handle metadata) {
        mem::MemoryEntry e{memory_str_arg(id, "id"), memory_str_arg(text, "text"), json_arg(metadata)};
        std::vector<mem::MemoryEntry> entries;
        entries.push_back(std::move(e));
        return memory_awaitable(self, [&](mem::Memory& m) { return m.add(std::move(entries)); }, [](mem::MemResult<std::vector<std::string>>&& r) -> PyOutcome {
          if (!r) return unexpected(memory_error_to_py(r.error()));
          // The engine returns one id per entry and one entry was passed, so the first id is the
          // answer. The test keeps an empty result from being read past its end.
          std::string id = r->empty() ? std::string() : r->front();
          return memory_guarded([&] { return nb::object(nb::str(id.data(), id.size())); });
        }, true);
      },
      nb::arg("id").none(), nb::arg("text").none(), nb::arg("metadata").none() = nb::none(),
      DROVIK_DOC("add($self, id, text, metadata=None)",
                 "Store one text (awaitable of its id). An empty id makes a UUID; the id of the stored document "
                 "is returned."));
  cls.def(
      "add_many",
      [](nb::handle self, nb::handle entries) {
        // The sequence test comes before the loop, and all items are converted before the
        // operation starts. One bad entry therefore raises without any of the others having been
        // stored.
        if (PyUnicode_Check(entries.ptr()) || !PySequence_Check(entries.ptr()))
          throw nb::type_error("argument 'entries' must be a sequence of dict");
        std::vector<mem::MemoryEntry> list;
        for (nb::handle item : nb::borrow<nb::sequence>(entries)) {
          if (!PyDict_Check(item.ptr())) throw nb::type_error("each entry must be a dict");
          // PyDict_GetItemString gives a borrowed reference, which is used up at once by the copy
          // into `e`. A missing key gives null; for "text" that is an error, for the two optional
          // keys it leaves the default.
          PyObject* text = PyDict_GetItemString(item.ptr(), "text");
          if (!text) throw nb::type_error("each entry must have a 'text' key");
          mem::MemoryEntry e;
          e.text = memory_str_arg(text, "text");
          // Only a missing "id" key leaves the id empty. The key with the value None reaches
          // memory_str_arg and raises TypeError, so callers have to leave the key out.
          if (PyObject* id = PyDict_GetItemString(item.ptr(), "id")) e.id = memory_str_arg(id, "id");
          if (PyObject* md = PyDict_GetItemString(item.ptr(), "metadata")) e.metadata = json_arg(md);
          list.push_back(std::move(e));
        }
        return memory_awaitable(self, [&](mem::Memory& m) { return m.add(std::move(list)); }, [](mem::MemResult<std::vector<std::string>>&& r) -> PyOutcome {
          if (!r) return unexpected(memory_error_to_py(r.error()));
          return memory_guarded([&] {
            nb::list out;
            for (const auto& id : *r) out.append(nb::str(id.data(), id.size()));
            return nb::object(out);
          });
        }, true);
      },
      nb::arg("entries").none(),
      DROVIK_DOC("add_many($self, entries)",
                 "Store several texts (awaitable of their ids, in order). Each entry is a dict with \"text\", an "
                 "optional \"id\" (a UUID is made when missing) and optional \"metadata\"."));
  cls.def(
      "search",
      [](nb::handle self, nb::handle query, nb::handle limit, nb::handle filter) {
        std::string q = memory_str_arg(query, "query");
        std::uint64_t n = u64_arg(limit, "limit");
        // The query and the filter are handed over during the call, so later changes to the filter
        // dict do not affect a search that is still awaited. The last argument marks the operation
        // as one that embeds.
        return memory_awaitable(self, [&](mem::Memory& m) { return m.search(std::move(q), n, filter_arg(filter)); }, &results_outcome, true);
      },
      nb::arg("query").none(), nb::arg("limit").none() = nb::int_(5), nb::arg("metadata_filter").none() = nb::none(),
      DROVIK_DOC("search($self, query, limit=5, metadata_filter=None)",
                 "Approximate search by the SimHash of the query's embedding (awaitable of a list of MemoryResult, "
                 "best first); needs an embedding model. The query is embedded once; the candidates are the entries "
                 "that share a SimHash band with it (at most 3 * limit of them; every entry when none does), ranked "
                 "by the Hamming similarity of their 128-bit embedding SimHashes (1 - differing bits / 128), not by "
                 "cosine. The stored entries keep no vectors, so the hits are near neighbours only approximately: "
                 "for exact nearest neighbours keep the vectors yourself (from the same embedding model) and rank by "
                 "cosine, for instance over the ids this search returns with a larger limit, or use a vector index. "
                 "The default limit is 5. metadata_filter keeps only entries whose metadata is a superset of the "
                 "filter: {\"category\": \"news\"} matches entries that have at least that pair."));
  cls.def(
      "search_local",
      [](nb::handle self, nb::handle query, nb::handle limit, nb::handle filter) {
        std::string q = memory_str_arg(query, "query");
        std::uint64_t n = u64_arg(limit, "limit");
        // The embeds flag stays false: this search compares text SimHashes and needs no model, so
        // it also works on a Memory made by local().
        return memory_awaitable(self, [&](mem::Memory& m) { return m.search_local(std::move(q), n, filter_arg(filter)); }, &results_outcome);
      },
      nb::arg("query").none(), nb::arg("limit").none() = nb::int_(5), nb::arg("metadata_filter").none() = nb::none(),
      DROVIK_DOC("search_local($self, query, limit=5, metadata_filter=None)",
                 "Search by string-level SimHash (awaitable of a list of MemoryResult); works in both modes."));
  cls.def(
      "get",
      [](nb::handle self, nb::handle id) {
        // The metadata is read back in the caller's context: inside a step, that is where the run's session
        // references are found.
        PyRef ctx = PyRef::steal(PyContext_CopyCurrent());
        if (!ctx) throw nb::python_error();
        return memory_awaitable(self, [&](mem::Memory& m) { return m.get(memory_str_arg(id, "id")); }, [ctx = std::move(ctx)](mem::MemResult<std::optional<mem::StoredEntry>>&& r) -> PyOutcome {
          if (!r) return unexpected(memory_error_to_py(r.error()));
          // An entry that does not exist is a normal result, None, and not an error. It returns
          // before the context is entered, as there is no metadata to convert.
          if (!*r) return PyRef::borrow(Py_None);
          SessionContextScope in_caller(ctx.get());
          return memory_guarded([&] {
            nb::dict d;
            d["id"] = nb::str((*r)->id.data(), (*r)->id.size());
            d["text"] = nb::str((*r)->text.data(), (*r)->text.size());
            d["metadata"] = json_to_py_object((*r)->metadata);
            return nb::object(d);
          });
        });
      },
      nb::arg("id").none(), DROVIK_DOC("get($self, id)", "The stored document as a dict (id, text, metadata), or None (awaitable)."));
  cls.def(
      "delete",
      [](nb::handle self, nb::handle id) {
        // The id is converted while `op` runs, so an id that is not a str raises from the call.
        // The boolean answer comes from the backend; with a Python-coded one it is the truth value
        // of what its delete returned.
        return memory_awaitable(self, [&](mem::Memory& m) { return m.remove(memory_str_arg(id, "id")); }, [](mem::MemResult<bool>&& r) -> PyOutcome {
          if (!r) return unexpected(memory_error_to_py(r.error()));
          return PyRef::borrow(*r ? Py_True : Py_False);
        });
      },
      nb::arg("id").none(), DROVIK_DOC("delete($self, id)", "Remove a document; awaitable of whether it existed."));
  cls.def(
      "count",
      [](nb::handle self) {
        // The count comes straight from the backend's len, so for a Python-coded backend it is the
        // number that its method reports.
        return memory_awaitable(self, [&](mem::Memory& m) { return m.len(); }, [](mem::MemResult<std::uint64_t>&& r) -> PyOutcome {
          if (!r) return unexpected(memory_error_to_py(r.error()));
          return memory_guarded([&] { return nb::steal(PyLong_FromUnsignedLongLong(*r)); });
        });
      },
      DROVIK_DOC("count($self)", "The number of stored documents (awaitable)."));
  cls.def("__repr__", [](const PyMemory&) { return "Memory(...)"; });
}
constexpr ClassDef<PyMemory> kMemoryDef{
    .doc = DROVIK_DOC("Memory(embedder, backend)",
                      "A memory store. Made with an embedding model it offers search() and search_local(); "
                      "Memory.local(backend) offers only search_local().\n\n"
                      "Both searches rank by SimHash, not by cosine: search() embeds the query, takes the entries "
                      "that share one of its 4 SimHash bands and ranks them by the Hamming similarity of their "
                      "128-bit embedding SimHashes; search_local() ranks every entry by its 64-bit text SimHash. "
                      "Entries keep those fingerprints, not their vectors, so the hits approximate the nearest "
                      "neighbours (the larger the store, the looser). A program that needs exact neighbours keeps "
                      "the vectors itself and ranks by cosine (over a larger search() limit, or in a vector "
                      "index).\n\n"
                      "    memory = Memory(embedder, InMemoryBackend())\n"
                      "    await memory.add(\"doc1\", \"Paris is the capital of France\")\n"
                      "    hits = await memory.search(\"capital of France\", limit=5)"),
    .subclassable = false,
    .define = &define_memory};

// ---- similarity functions ----------------------------------------------------------------------------------

int add_text_similarity(PyObject* m, const char* name) {
  return llmtypes::add_module_function(
      m, name,
      [](nb::handle a, nb::handle b) {
        std::uint64_t x = u64_arg(a, "a");
        std::uint64_t y = u64_arg(b, "b");
        return mem::hamming_similarity64(x, y);
      },
      nb::arg("a").none(), nb::arg("b").none(),
      DROVIK_DOC("compute_text_simhash_similarity(a, b)",
                 "Similarity of two 64-bit text SimHashes, 1.0 meaning identical."));
}

// The operands are hexadecimal texts and not ints, matching what StoredEntry.simhash_hex returns.
// `a` is read first, so when both are invalid the error quotes `a`.
int add_embedding_similarity(PyObject* m, const char* name) {
  return llmtypes::add_module_function(
      m, name,
      [](nb::handle a, nb::handle b) {
        mem::u128 x = simhash_hex_arg(a, "a");
        mem::u128 y = simhash_hex_arg(b, "b");
        return mem::hamming_similarity128(x, y);
      },
      nb::arg("a").none(), nb::arg("b").none(),
      DROVIK_DOC("compute_embedding_simhash_similarity(a, b)",
                 "Similarity of two 128-bit embedding SimHashes, each a 32-character hexadecimal string as in "
                 "StoredEntry.simhash_hex. Raises ValueError for an invalid one."));
}

int add_elid_similarity(PyObject* m, const char* name) {
  return llmtypes::add_module_function(
      m, name,
      [](nb::handle a, nb::handle b) {
        std::string x = memory_str_arg(a, "a");
        std::string y = memory_str_arg(b, "b");
        auto r = mem::elid_similarity(x, y);
        // The engine reports a bad ELID with an error type of its own. It is wrapped as a
        // MemoryError of the elid kind and thrown at once, because this function is synchronous
        // and has no outcome to carry it.
        if (!r) throw_py_err(memory_error_to_py(mem::MemoryError::elid(r.error().text)));
        return *r;
      },
      nb::arg("a").none(), nb::arg("b").none(),
      DROVIK_DOC("compute_elid_similarity(a, b)",
                 "Decodes two ELIDs and normalises the Hamming distance of their 128-bit payloads into [0.0, 1.0]. "
                 "Raises MemoryError for a string that is not a valid ELID of the 128-bit profile."));
}

// Together with simhash_to_hex this forms a round trip: 255 is written as thirty zeros followed by
// "ff", and reading that text gives 255 again.
int add_simhash_from_hex(PyObject* m, const char* name) {
  return llmtypes::add_module_function(
      m, name, [](nb::handle h) { return u128_to_py(simhash_hex_arg(h, "hex_str")); }, nb::arg("hex_str").none(),
      DROVIK_DOC("simhash_from_hex(hex_str)",
                 "The 128-bit SimHash of a hexadecimal text as an int (Python integers keep the full 128 bits). "
                 "Raises ValueError for an invalid text."));
}

int add_simhash_to_hex(PyObject* m, const char* name) {
  return llmtypes::add_module_function(
      m, name,
      [](nb::handle v) {
        // u128_arg does the range check, so a negative value raises OverflowError just as one
        // above 2^128 - 1 does. The formatter then only sees values that fit.
        std::string s = mem::u128_hex(u128_arg(v, "value"));
        return nb::str(s.data(), s.size());
      },
      nb::arg("value").none(),
      DROVIK_DOC("simhash_to_hex(value)",
                 "A 128-bit SimHash as a zero-padded 32-character lower-case string. Raises OverflowError for a "
                 "value beyond 128 bits."));
}


// ---- stub records ------------------------------------------------------------------------------------------

std::string stub_default_empty_list() {
  return stub_repr_of([]() -> PyObject* { return PyList_New(0); });
}

// These function pointers are constexpr because stub_list, stub_optional and stub_coroutine take
// them as template arguments, which must be constant expressions. Nested types are built in steps:
// kResultStub first, then kResultList from it.
constexpr StubTypeFn kResultStub = &stub_class_type<PyMemoryResult>;
constexpr StubTypeFn kJsonlStub = &stub_class_type<PyJsonlBackend>;
constexpr StubTypeFn kMemoryOptStr = &stub_optional<stub_str>;
constexpr StubTypeFn kOptAny = &stub_optional<stub_any>;
constexpr StubTypeFn kStrList = &stub_list<stub_str>;
constexpr StubTypeFn kResultList = &stub_list<kResultStub>;

// Used for search and search_local of both Memory and MemoryStore. The default of 5 is written
// separately in the bindings above, so a change has to be made in all of these places.
constexpr ParameterStub kQueryParams[] = {
    {"query", ParamKind::PositionalOrKeyword, stub_str},
    {"limit", ParamKind::PositionalOrKeyword, stub_int, &stub_default_int<5>},
    {"metadata_filter", ParamKind::PositionalOrKeyword, kOptAny, &stub_default_none}};
constexpr ParameterStub kMemoryIdParams[] = {{"id", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kMemoryAddParams[] = {{"id", ParamKind::PositionalOrKeyword, stub_str},
                                        {"text", ParamKind::PositionalOrKeyword, stub_str},
                                        {"metadata", ParamKind::PositionalOrKeyword, kOptAny, &stub_default_none}};
constexpr ParameterStub kAddManyParams[] = {{"entries", ParamKind::PositionalOrKeyword, &stub_list<stub_dict_any>}};
constexpr ParameterStub kBackendParams[] = {{"backend", ParamKind::PositionalOrKeyword, stub_any}};
constexpr ParameterStub kMemoryCtorParams[] = {{"embedder", ParamKind::PositionalOrKeyword, stub_any},
                                               {"backend", ParamKind::PositionalOrKeyword, stub_any}};
// The stub signatures are written by hand and not derived from define_memory. A renamed parameter,
// a new default or a new method has to be entered in both. The return types are coroutines because
// each operation hands back an awaitable, while `local` is static and returns the Memory directly.
constexpr MethodStub kMemoryMethods[] = {
    {"__init__", kMemoryCtorParams, stub_none, "", MethodKind::Constructor},
    {"local", kBackendParams, &stub_class_type<PyMemory>, "A Memory without embedding model.", MethodKind::Static},
    {"add", kMemoryAddParams, &stub_coroutine<stub_str>, "Store one text; resolves to its id."},
    {"add_many", kAddManyParams, &stub_coroutine<kStrList>, "Store several texts; resolves to their ids."},
    {"search", kQueryParams, &stub_coroutine<kResultList>,
     "Approximate search by the SimHash of the query's embedding: candidates sharing a SimHash band, ranked by the "
     "Hamming similarity of 128-bit SimHashes, not by cosine (entries keep no vectors; for exact neighbours keep the "
     "vectors yourself and rank by cosine)."},
    {"search_local", kQueryParams, &stub_coroutine<kResultList>, "Search by string-level SimHash."},
    {"get", kMemoryIdParams, &stub_coroutine<&stub_optional<stub_dict_any>>, "The stored document as a dict, or None."},
    {"delete", kMemoryIdParams, &stub_coroutine<stub_bool>, "Remove a document; resolves to whether it existed."},
    {"count", {}, &stub_coroutine<stub_int>, "The number of stored documents."},
};
DROVIK_STUB_METHOD_BLOCK(PyMemory, .methods = kMemoryMethods);

constexpr ParameterStub kPathParams[] = {{"path", ParamKind::PositionalOrKeyword, stub_str}};
// `create` is the only way to get an instance, so no constructor is listed. It resolves to the
// backend itself.
constexpr MethodStub kJsonlMethods[] = {
    {"create", kPathParams, &stub_coroutine<kJsonlStub>, "Create a new JSONL backend at the given file path.",
     MethodKind::Static}};
DROVIK_STUB_METHOD_BLOCK(PyJsonlBackend, .methods = kJsonlMethods);

// The order and texts follow the properties in define_stored_entry. The optional types mark the
// two values that come out as None when the entry has no embedding data.
constexpr MemberStub kStoredEntryGetters[] = {
    {"id", stub_str, "Unique identifier for this entry."},
    {"text", stub_str, "The original text content."},
    {"elid", kMemoryOptStr, "ELID-encoded embedding string (None when running in local-only mode)."},
    {"simhash_hex", kMemoryOptStr, "128-bit `SimHash` of the embedding, as a 32-char hex string."},
    {"text_simhash", stub_int, "String-level `SimHash` of the raw text (always available, for local search)."},
    {"bands", kStrList, "LSH band strings derived from the embedding `SimHash`."},
    {"metadata", stub_any, "Arbitrary user metadata (returned as a Python dict / value)."}};
// KeywordOnly mirrors the nb::kw_only() marker of the constructor; a positional kind here would
// let a type checker accept calls that fail when run.
constexpr ParameterStub kStoredEntryCtor[] = {
    {"id", ParamKind::KeywordOnly, stub_str},
    {"text", ParamKind::KeywordOnly, stub_str},
    {"text_simhash", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"elid", ParamKind::KeywordOnly, kMemoryOptStr, &stub_default_none},
    {"simhash_hex", ParamKind::KeywordOnly, kMemoryOptStr, &stub_default_none},
    {"bands", ParamKind::KeywordOnly, &stub_sequence<stub_str>, &stub_default_empty_list},
    {"metadata", ParamKind::KeywordOnly, stub_any, &stub_default_none}};
constexpr MethodStub kStoredEntryMethods[] = {{"__init__", kStoredEntryCtor, stub_none, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyStoredEntry, .getters = kStoredEntryGetters, .methods = kStoredEntryMethods);

constexpr MemberStub kResultGetters[] = {
    {"id", stub_str, "The entry's unique identifier."},
    {"text", stub_str, "The original text content."},
    {"score", stub_float,
     "Similarity score in [0.0, 1.0], higher means more similar: the Hamming similarity of SimHashes (1 - differing "
     "bits / 128 for search(), / 64 for search_local()), not a cosine."},
    {"metadata", stub_any, "Arbitrary user metadata (returned as a Python dict/value)."}};
DROVIK_STUB_METHOD_BLOCK(PyMemoryResult, .getters = kResultGetters);

// The id is typed as str and not as optional, because the getter returns the empty string when no
// id was given. The constructor parameter below does accept None.
constexpr MemberStub kEntryGetters[] = {
    {"id", stub_str, "The entry id. Empty string when one will be generated server-side."},
    {"text", stub_str, "The text content stored under this entry."},
    {"metadata", stub_any, "User metadata associated with this entry."}};
constexpr ParameterStub kEntryCtor[] = {{"text", ParamKind::KeywordOnly, stub_str},
                                        {"id", ParamKind::KeywordOnly, kMemoryOptStr, &stub_default_none},
                                        {"metadata", ParamKind::KeywordOnly, stub_any, &stub_default_none}};
constexpr MethodStub kEntryMethods[] = {{"__init__", kEntryCtor, stub_none, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyMemoryEntry, .getters = kEntryGetters, .methods = kEntryMethods);

// The leading underscores repeat the nb::arg names of the base methods, so a stub without them
// would describe keywords that the class does not accept.
constexpr ParameterStub kEntryDictParams[] = {{"_entry", ParamKind::PositionalOrKeyword, stub_dict_any}};
constexpr ParameterStub kUnderIdParams[] = {{"_id", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kBandsParams[] = {{"_bands", ParamKind::PositionalOrKeyword, kStrList},
                                          {"_limit", ParamKind::PositionalOrKeyword, stub_int}};
// The return type is left open: the base methods themselves never return, and what counts is the
// awaitable that the subclass's coroutine gives back.
constexpr MethodStub kBackendBaseMethods[] = {
    {"put", kEntryDictParams, stub_any, "Store an entry."},
    {"get", kUnderIdParams, stub_any, "Retrieve an entry by ID."},
    {"delete", kUnderIdParams, stub_any, "Delete an entry by ID."},
    {"list", {}, stub_any, "List all entries."},
    {"len", {}, stub_any, "Return the number of entries."},
    {"search_by_bands", kBandsParams, stub_any, "Search by SimHash bands."},
};
DROVIK_STUB_METHOD_BLOCK(PyMemoryBackendBase, .methods = kBackendBaseMethods);

// The base methods raise at once; a subclass overrides them with coroutines.
constexpr ParameterStub kStoreAddParams[] = {{"entries", ParamKind::PositionalOrKeyword, stub_any}};
constexpr MethodStub kStoreBaseMethods[] = {
    {"add", kStoreAddParams, stub_any, "Store entries (a subclass overrides this coroutine)."},
    {"search", kQueryParams, stub_any, "Semantic search (a subclass overrides this coroutine)."},
    {"search_local", kQueryParams, stub_any, "SimHash search (a subclass overrides this coroutine)."},
    {"get", kMemoryIdParams, stub_any, "One entry or None (a subclass overrides this coroutine)."},
    {"delete", kMemoryIdParams, stub_any, "Remove an entry (a subclass overrides this coroutine)."},
    {"len", {}, stub_any, "The number of entries (a subclass overrides this coroutine)."},
};
DROVIK_STUB_METHOD_BLOCK(PyMemoryStoreBase, .methods = kStoreBaseMethods);

constexpr ParameterStub kValkeyCtor[] = {{"url", ParamKind::PositionalOrKeyword, stub_str},
                                         {"prefix", ParamKind::PositionalOrKeyword, kMemoryOptStr, &stub_default_none}};
constexpr MethodStub kValkeyMethods[] = {{"__init__", kValkeyCtor, stub_none, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyValkeyBackend, .methods = kValkeyMethods);
constexpr ParameterStub kUpstashCtor[] = {{"rest_url", ParamKind::PositionalOrKeyword, stub_str},
                                          {"rest_token", ParamKind::PositionalOrKeyword, stub_str},
                                          {"prefix", ParamKind::PositionalOrKeyword, kMemoryOptStr, &stub_default_none}};
constexpr MethodStub kUpstashMethods[] = {{"__init__", kUpstashCtor, stub_none, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyUpstashBackend, .methods = kUpstashMethods);
// The backend is typed as any, because both the built-in classes and Python subclasses of
// MemoryBackend are accepted. backend_arg makes the real check at run time.
constexpr ParameterStub kRetryCtor[] = {{"backend", ParamKind::PositionalOrKeyword, stub_any},
                                        {"config", ParamKind::PositionalOrKeyword, kOptAny, &stub_default_none}};
constexpr MethodStub kMemoryRetryMethods[] = {{"__init__", kRetryCtor, stub_none, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyRetryMemoryBackend, .methods = kMemoryRetryMethods);

constexpr ParameterStub kIntPair[] = {{"a", ParamKind::PositionalOrKeyword, stub_int},
                                      {"b", ParamKind::PositionalOrKeyword, stub_int}};
constexpr ParameterStub kStrPair[] = {{"a", ParamKind::PositionalOrKeyword, stub_str},
                                      {"b", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kHexParams[] = {{"hex_str", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kValueParams[] = {{"value", ParamKind::PositionalOrKeyword, stub_int}};
// The names in these records have to match the strings in the module items at the end, since
// nothing here links a stub to its function in any other way.
DROVIK_STUB_FUNCTION(.name = "compute_text_simhash_similarity", .params = kIntPair, .ret = stub_float,
                     .doc = "Similarity of two 64-bit text SimHashes, 1.0 meaning identical.");
DROVIK_STUB_FUNCTION(.name = "compute_embedding_simhash_similarity", .params = kStrPair, .ret = stub_float,
                     .doc = "Similarity of two 128-bit embedding SimHashes given as hexadecimal strings.");
DROVIK_STUB_FUNCTION(.name = "compute_elid_similarity", .params = kStrPair, .ret = stub_float,
                     .doc = "Similarity of two ELIDs of the 128-bit profile; MemoryError for an invalid one.");
DROVIK_STUB_FUNCTION(.name = "simhash_from_hex", .params = kHexParams, .ret = stub_int,
                     .doc = "The 128-bit SimHash of a hexadecimal text as an int.");
DROVIK_STUB_FUNCTION(.name = "simhash_to_hex", .params = kValueParams, .ret = stub_str,
                     .doc = "A 128-bit SimHash as a zero-padded 32-character lower-case string.");

}  // namespace

// Each line joins a wrapper type to its class definition. A new class needs a ClassInfo
// specialisation, a ClassDef and a line here, plus a stub block if it has methods or properties to
// describe.
DROVIK_PY_CLASS(PyMemory, kMemoryDef);
DROVIK_PY_CLASS(PyMemoryStoreBase, kStoreBaseDef);
DROVIK_PY_CLASS(PyMemoryBackendBase, kBackendBaseDef);
DROVIK_PY_CLASS(PyInMemoryBackend, kInMemoryDef);
DROVIK_PY_CLASS(PyJsonlBackend, kJsonlDef);
DROVIK_PY_CLASS(PyValkeyBackend, kValkeyDef);
DROVIK_PY_CLASS(PyUpstashBackend, kUpstashDef);
DROVIK_PY_CLASS(PyRetryMemoryBackend, kRetryDef);
DROVIK_PY_CLASS(PyMemoryResult, kMemoryResultDef);
DROVIK_PY_CLASS(PyMemoryEntry, kMemoryEntryDef);
DROVIK_PY_CLASS(PyStoredEntry, kStoredEntryDef);
// The string is the public name that reaches the add function as `name`. The functions are
// registered on the module itself and do not need a Memory object.
DROVIK_MODULE_ITEM("compute_text_simhash_similarity", &add_text_similarity);
DROVIK_MODULE_ITEM("compute_embedding_simhash_similarity", &add_embedding_similarity);
DROVIK_MODULE_ITEM("compute_elid_similarity", &add_elid_similarity);
DROVIK_MODULE_ITEM("simhash_from_hex", &add_simhash_from_hex);
DROVIK_MODULE_ITEM("simhash_to_hex", &add_simhash_to_hex);

}  // namespace drovik::py
