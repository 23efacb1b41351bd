#include "py/call_guard.hpp"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The parameters of a single-overload signature text, as far as argument matching needs them.
struct Param {
  std::string name;
  bool has_default = false;
  bool keyword_only = false;
};
struct ParsedSignature {
  std::vector<Param> params;  // positional-or-keyword first, then keyword-only; the receiver left out
  std::size_t positional = 0;
  bool var_positional = false;
  bool var_keyword = false;
  bool positional_only = false;  // a "/" marker: give up, the texts differ
};

// Splits "def f(self, a: T[x, y], *, b: U = \0) -> R" into its parameters. None when the text is not of
// that shape.
std::optional<ParsedSignature> parse_signature(std::string_view sig, bool method) {
  const std::size_t open = sig.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = open + 1, close = std::string_view::npos;
  for (std::size_t i = start; i < sig.size(); ++i) {
    const char c = sig[i];
    if (c == '[' || c == '(' || c == '{') ++depth;
    else if ((c == ']' || c == '}') && depth > 0) --depth;
    else if (c == ')') {
      if (depth == 0) {
        close = i;
        break;
      }
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(sig.substr(start, i - start));
      start = i + 1;
    }
  }
  if (close == std::string_view::npos) return std::nullopt;
  if (close > start) parts.push_back(sig.substr(start, close - start));
  ParsedSignature out;
  bool keyword_only = false;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    std::string_view p = parts[k];
    while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
    if (method && k == 0) continue;  // the receiver
    if (p == "/") {
      out.positional_only = true;
      continue;
    }
    if (p == "*") {
      keyword_only = true;
      continue;
    }
    if (p.starts_with("**")) {
      out.var_keyword = true;
      continue;
    }
    if (p.starts_with("*")) {
      out.var_positional = true;
      keyword_only = true;
      continue;
    }
    const std::size_t end = p.find_first_of(":= ");
    Param param{std::string(p.substr(0, end)), p.find('=') != std::string_view::npos, keyword_only};
    if (param.name.empty()) return std::nullopt;
    if (!keyword_only) ++out.positional;
    out.params.push_back(std::move(param));
  }
  return out;
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

// The text Python's own argument matching gives for a call of this shape, or empty when the shape fits the
// signature (the overload then failed on a value, and nanobind's text stands). Checked in Python's order:
// the number of positional arguments, each keyword in turn, then what is missing.
std::string shape_error(const ParsedSignature& sig, std::string_view name, std::size_t nargs, PyObject* kwnames) {
  const std::string full = std::string(name) + "()";
  if (!sig.var_positional && nargs > sig.positional) {
    std::size_t required = 0;
    while (required < sig.positional && !sig.params[required].has_default) ++required;
    const std::string takes = required == sig.positional
                                  ? std::to_string(sig.positional)
                                  : "from " + std::to_string(required) + " to " + std::to_string(sig.positional);
    return full + " takes " + takes + " positional argument" + (sig.positional == 1 && required == 1 ? "" : "s") +
           " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
  }
  std::vector<bool> filled(sig.params.size(), false);
  for (std::size_t i = 0; i < std::min(nargs, sig.positional); ++i) filled[i] = true;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    const char* key = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
    if (!key) {
      PyErr_Clear();
      return {};
    }
    std::size_t idx = sig.params.size();
    for (std::size_t i = 0; i < sig.params.size(); ++i)
      if (sig.params[i].name == key) idx = i;
    if (idx == sig.params.size()) {
      if (sig.var_keyword) continue;
      return full + " got an unexpected keyword argument '" + key + "'";
    }
    if (filled[idx]) return full + " got multiple values for argument '" + key + "'";
    filled[idx] = true;
  }
  for (bool keyword_only : {false, true}) {
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < sig.params.size(); ++i)
      if (sig.params[i].keyword_only == keyword_only && !filled[i] && !sig.params[i].has_default)
        missing.push_back(sig.params[i].name);
    if (missing.empty()) continue;
    return full + " missing " + std::to_string(missing.size()) + " required " +
           (keyword_only ? "keyword-only" : "positional") + " argument" + (missing.size() == 1 ? "" : "s") + ": " +
           quoted_names(missing);
  }
  return {};
}

// nanobind answers a call that fits no overload with the list of overload signatures. When the function has
// one overload and the reason is the call's shape (too many positional arguments, an unknown or repeated
// keyword, a missing argument), say so as Python functions do; with several overloads, only an unknown
// keyword that none of them names is told apart.
void name_shape_error(PyObject* self, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  const char* msg = text ? PyUnicode_AsUTF8(text) : nullptr;
  const bool mismatch = msg && std::strstr(msg, "incompatible function arguments");
  Py_XDECREF(text);
  PyErr_Clear();
  std::string replacement;
  if (mismatch) {
    PyObject* sigs = PyObject_GetAttrString(self, "__nb_signature__");
    PyObject* qualname = PyObject_GetAttrString(self, "__qualname__");
    if (sigs && PyTuple_Check(sigs) && PyTuple_GET_SIZE(sigs) == 1 && qualname && PyUnicode_Check(qualname)) {
      PyObject* entry = PyTuple_GET_ITEM(sigs, 0);
      PyObject* sig_text = PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) > 0 ? PyTuple_GET_ITEM(entry, 0) : nullptr;
      const char* sig = sig_text && PyUnicode_Check(sig_text) ? PyUnicode_AsUTF8(sig_text) : nullptr;
      const char* name = PyUnicode_AsUTF8(qualname);
      const bool method = Py_TYPE(self) == g_method_type;
      auto parsed = sig && name ? parse_signature(sig, method) : std::nullopt;
      if (parsed && !parsed->positional_only) {
        const std::size_t given = method && nargs > 0 ? nargs - 1 : nargs;
        replacement = shape_error(*parsed, name, given, kwnames);
      }
    } else if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
      if (PyObject* key = unknown_keyword(self, kwnames)) {
        Py_XDECREF(sigs);
        Py_XDECREF(qualname);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        raise_unexpected_keyword(self, key);
        return;
      }
    }
    Py_XDECREF(sigs);
    Py_XDECREF(qualname);
    PyErr_Clear();
  }
  (void)args;
  if (replacement.empty()) {
    PyErr_Restore(type, value, tb);
    return;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  PyErr_SetString(PyExc_TypeError, replacement.c_str());
}

template <std::size_t N>
PyObject* guarded_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  if (kwnames && !keyword_names_ok(self, kwnames)) return nullptr;
  PyObject* result = g_originals[N](self, args, nargsf, kwnames);
  if (!result) name_shape_error(self, args, PyVectorcall_NARGS(nargsf), kwnames);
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
