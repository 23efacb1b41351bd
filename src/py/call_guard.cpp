#include "py/call_guard.hpp"

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace drovik::py {

namespace {

namespace nb = nanobind;

// The head of nanobind's function objects: the per-object vectorcall entry comes right after the header.
struct FuncView {
  PyObject_VAR_HEAD
  vectorcallfunc vectorcall;
};

PyTypeObject* g_func_type = nullptr;
PyTypeObject* g_method_type = nullptr;

// nanobind picks one of a handful of entry points per function; each distinct original gets its own
// trampoline slot. Written under the interpreter lock before any function uses the slot.
constexpr std::size_t kSlots = 8;
std::array<vectorcallfunc, kSlots> g_originals{};

// TypeError "<qualname>() got an unexpected keyword argument '<key>'", as Python functions word it.
void raise_unexpected_keyword(PyObject* self, PyObject* key) {
  PyObject* qualname = PyObject_GetAttrString(self, "__qualname__");
  if (qualname && !PyUnicode_Check(qualname)) {
    // A function made outside any scope has no qualified name; its own name still says which one it is.
    Py_DECREF(qualname);
    qualname = PyObject_GetAttrString(self, "__name__");
  }
  if (qualname && PyUnicode_Check(qualname)) {
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument %R", qualname, key);
  } else {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "got an unexpected keyword argument %R", key);
  }
  Py_XDECREF(qualname);
}

bool keyword_names_ok(PyObject* self, PyObject* kwnames) {
  const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, i);
    if (PyUnicode_Check(key) && PyUnicode_IS_ASCII(key)) continue;
    if (PyUnicode_Check(key) && PyUnicode_AsUTF8AndSize(key, nullptr)) continue;
    PyErr_Clear();
    raise_unexpected_keyword(self, key);
    return false;
  }
  return true;
}

// Whether the signature text "def f(a: T, *, b: T = \\0) -> R" names the parameter `name`, or takes any
// keyword (**kwargs). Defaults appear as placeholders, so a name can only follow "(" or ", " and stand
// before ":", "=", "," or ")".
bool signature_accepts(std::string_view sig, std::string_view name) {
  if (sig.find("**") != std::string_view::npos) return true;
  const std::size_t open = sig.find('(');
  if (open == std::string_view::npos) return true;
  for (std::size_t pos = sig.find(name, open); pos != std::string_view::npos; pos = sig.find(name, pos + 1)) {
    const char before = sig[pos - 1];
    const std::size_t end = pos + name.size();
    const char after = end < sig.size() ? sig[end] : ')';
    const bool starts = before == '(' || before == ' ';
    const bool ends = after == ':' || after == '=' || after == ',' || after == ')';
    if (starts && ends) return true;
  }
  return false;
}

// The first keyword that no overload of `self` names, or null. Any doubt about the signatures gives null.
PyObject* unknown_keyword(PyObject* self, PyObject* kwnames) {
  PyObject* sigs = PyObject_GetAttrString(self, "__nb_signature__");
  if (!sigs || !PyTuple_Check(sigs)) {
    Py_XDECREF(sigs);
    PyErr_Clear();
    return nullptr;
  }
  PyObject* found = nullptr;
  const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw && !found; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t klen = 0;
    const char* kname = PyUnicode_AsUTF8AndSize(key, &klen);
    if (!kname) break;
    bool named = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sigs) && !named; ++i) {
      PyObject* entry = PyTuple_GET_ITEM(sigs, i);
      PyObject* text = PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) > 0 ? PyTuple_GET_ITEM(entry, 0) : nullptr;
      Py_ssize_t slen = 0;
      const char* sig = text && PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &slen) : nullptr;
      named = !sig || signature_accepts({sig, static_cast<std::size_t>(slen)}, {kname, static_cast<std::size_t>(klen)});
    }
    if (!named) found = key;
  }
  Py_DECREF(sigs);
  PyErr_Clear();
  return found;
}

// nanobind answers a call that fits no overload with the list of overload signatures; when the reason is a
// keyword that no overload names, say so, as Python functions do.
void name_unknown_keyword(PyObject* self, PyObject* kwnames) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  const char* msg = text ? PyUnicode_AsUTF8(text) : nullptr;
  PyObject* key = msg && std::strstr(msg, "incompatible function arguments") ? unknown_keyword(self, kwnames) : nullptr;
  Py_XDECREF(text);
  PyErr_Clear();
  if (!key) {
    PyErr_Restore(type, value, tb);
    return;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  raise_unexpected_keyword(self, key);
}

template <std::size_t N>
PyObject* guarded_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  if (kwnames && !keyword_names_ok(self, kwnames)) return nullptr;
  PyObject* result = g_originals[N](self, args, nargsf, kwnames);
  if (!result && kwnames && PyTuple_GET_SIZE(kwnames) > 0) name_unknown_keyword(self, kwnames);
  return result;
}

template <std::size_t... I>
constexpr std::array<vectorcallfunc, kSlots> make_trampolines(std::index_sequence<I...>) {
  return {&guarded_call<I>...};
}
constexpr std::array<vectorcallfunc, kSlots> kTrampolines = make_trampolines(std::make_index_sequence<kSlots>{});

bool is_trampoline(vectorcallfunc f) {
  for (vectorcallfunc t : kTrampolines)
    if (t == f) return true;
  return false;
}

void init_types() {
  if (g_func_type) return;
  nb::object f = nb::cpp_function([]() {});
  nb::object m = nb::cpp_function([](nb::handle) {}, nb::is_method());
  g_func_type = Py_TYPE(f.ptr());
  g_method_type = Py_TYPE(m.ptr());
}

void guard_function(PyObject* fn) {
  auto* view = reinterpret_cast<FuncView*>(fn);
  vectorcallfunc orig = view->vectorcall;
  if (!orig || is_trampoline(orig)) return;
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (g_originals[i] == nullptr) g_originals[i] = orig;
    if (g_originals[i] == orig) {
      view->vectorcall = kTrampolines[i];
      return;
    }
  }
  // More entry points than slots: an unguarded function is still a working one.
}

}  // namespace

void guard_keywords(PyObject* fn) {
  if (!fn) return;
  init_types();
  if (Py_IS_TYPE(fn, &PyClassMethod_Type) || Py_IS_TYPE(fn, &PyStaticMethod_Type)) {
    PyObject* inner = PyObject_GetAttrString(fn, "__func__");
    if (!inner) {
      PyErr_Clear();
      return;
    }
    guard_keywords(inner);
    Py_DECREF(inner);
    return;
  }
  if (Py_IS_TYPE(fn, &PyInstanceMethod_Type)) {
    guard_keywords(PyInstanceMethod_GET_FUNCTION(fn));
    return;
  }
  if (Py_TYPE(fn) == g_func_type || Py_TYPE(fn) == g_method_type) guard_function(fn);
}

void guard_type_keywords(PyTypeObject* tp) {
  PyObject* dict = tp->tp_dict;
  if (!dict) return;
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) guard_keywords(value);
}

}  // namespace drovik::py
