/*
 * Replaces the attribute getters of nanobind's function, method and bound-method types, so that
 * three attributes are computed from a docstring in the interpreter's internal form, and gives
 * metaclasses a `__signature__` getter. A lookup is first classified by name: unrelated names go
 * straight to the saved getter, while the others split the first overload's docstring and answer
 * from one of its halves. The saved getters and type pointers are process-wide globals filled by
 * install_signature_support, and class_signature needs them to recognise a bound constructor.
 * Parsing into an inspect.Signature is left to Python's inspect module.
 */
#include "py/text_signature.hpp"

#include <Python.h>

#include <nanobind/nanobind.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace drovik::py {

namespace nb = nanobind;

namespace {

// Null until install_signature_support has run, which also makes it the "already installed" flag.
PyTypeObject* g_sig_func_type = nullptr;
PyTypeObject* g_sig_method_type = nullptr;
PyTypeObject* g_bound_type = nullptr;
// The getters nanobind had set, saved so that the replacements have something to delegate to.
getattrofunc g_func_getattro = nullptr;
getattrofunc g_method_getattro = nullptr;
getattrofunc g_bound_getattro = nullptr;

struct SplitDoc {
  std::string signature;  // "(params)"
  std::string rest;       // the documentation after the "--" line and the empty line
};

// The interpreter's rule for internal docstrings: the text starts with the name and "(", and the signature
// ends with ")" directly followed by "\n--\n\n"; the signature holds no empty line.
std::optional<SplitDoc> split_internal_doc(std::string_view name, std::string_view doc) {
  // The size must exceed the name's because doc[name.size()] is read; a docstring that is just the
  // name fails here.
  if (name.empty() || doc.size() <= name.size() || doc.substr(0, name.size()) != name || doc[name.size()] != '(')
    return std::nullopt;
  // For name "f" and doc "f(x)\n--\n\nHi" the match is at 3, so the signature is 3 characters from
  // offset 1, "(x)", and the rest starts at 3 + 6 = 9, "Hi".
  const std::size_t end = doc.find(")\n--\n\n", name.size());
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view sig = doc.substr(name.size(), end + 1 - name.size());
  // An empty line before the terminator means the match lies further down in the prose, not at the
  // end of a signature.
  if (sig.find("\n\n") != std::string_view::npos) return std::nullopt;
  // Both halves are copied, since the views point into buffers owned by Python strings that
  // function_doc releases on return.
  return SplitDoc{std::string(sig), std::string(doc.substr(end + 6))};
}

// One replacement getter serves both types, so the saved one has to be picked by the object's
// exact type.
getattrofunc original_getattro(PyObject* func) {
  return Py_TYPE(func) == g_sig_method_type ? g_method_getattro : g_func_getattro;
}

// The split docstring of a nanobind function (its first overload), nullopt when it is not in internal form.
// Returns false with a Python error set on failure.
bool function_doc(PyObject* func, std::optional<SplitDoc>& out) {
  getattrofunc orig = original_getattro(func);
  nb::object name_key = nb::steal(PyUnicode_FromString("__name__"));
  nb::object sig_key = nb::steal(PyUnicode_FromString("__nb_signature__"));
  if (!name_key.is_valid() || !sig_key.is_valid()) return false;
  nb::object name = nb::steal(orig(func, name_key.ptr()));
  if (!name.is_valid()) return false;
  nb::object sigs = nb::steal(orig(func, sig_key.ptr()));
  if (!sigs.is_valid()) return false;
  out.reset();
  // A missing or unexpected record is no error: `out` stays empty and the result is true, so false
  // always comes with a Python exception.
  if (!PyTuple_Check(sigs.ptr()) || PyTuple_GET_SIZE(sigs.ptr()) == 0) return true;
  PyObject* first = PyTuple_GET_ITEM(sigs.ptr(), 0);
  if (!PyTuple_Check(first) || PyTuple_GET_SIZE(first) < 2) return true;
  PyObject* doc = PyTuple_GET_ITEM(first, 1);
  if (!PyUnicode_Check(doc) || !PyUnicode_Check(name.ptr())) return true;
  Py_ssize_t doc_len = 0, name_len = 0;
  // These buffers belong to the str objects, which `sigs` and `name` keep alive until the split
  // has copied them.
  const char* doc_s = PyUnicode_AsUTF8AndSize(doc, &doc_len);
  const char* name_s = PyUnicode_AsUTF8AndSize(name.ptr(), &name_len);
  if (!doc_s || !name_s) return false;
  out = split_internal_doc(std::string_view(name_s, static_cast<std::size_t>(name_len)),
                           std::string_view(doc_s, static_cast<std::size_t>(doc_len)));
  return true;
}

// inspect.Signature from a text signature; `obj` decides whether "$self" is dropped (it is when bound).
PyObject* make_signature(PyObject* obj, const std::string& text) {
  nb::object inspect = nb::steal(PyImport_ImportModule("inspect"));
  if (!inspect.is_valid()) return nullptr;
  nb::object fromstr = nb::steal(PyObject_GetAttrString(inspect.ptr(), "_signature_fromstr"));
  if (!fromstr.is_valid()) return nullptr;
  nb::object sig_cls = nb::steal(PyObject_GetAttrString(inspect.ptr(), "Signature"));
  if (!sig_cls.is_valid()) return nullptr;
  nb::object text_obj = nb::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!text_obj.is_valid()) return nullptr;
  // Py_True is the helper's skip_bound_arg, and nullptr ends the argument list. The helper checks
  // `__self__` on `obj`: "($self, x)" becomes (x) for a bound method, while a plain function keeps
  // self.
  return PyObject_CallFunctionObjArgs(fromstr.ptr(), sig_cls.ptr(), obj, text_obj.ptr(), Py_True, nullptr);
}

enum class SigAttr { None, TextSignature, Doc, Signature };

SigAttr classify(PyObject* name) {
  const char* n = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
  // A name that is no str, or cannot be encoded, counts as unrelated; the error is cleared so that
  // the saved getter does not start with one pending.
  if (!n) {
    PyErr_Clear();
    return SigAttr::None;
  }
  if (std::strcmp(n, "__text_signature__") == 0) return SigAttr::TextSignature;
  if (std::strcmp(n, "__doc__") == 0) return SigAttr::Doc;
  if (std::strcmp(n, "__signature__") == 0) return SigAttr::Signature;
  return SigAttr::None;
}

// `func` supplies the docstring, while `receiver` and `fallback_self` are the object the attribute
// was asked of. They differ for a bound method, where `func` is the function underneath.
PyObject* function_attr(PyObject* func, PyObject* receiver, PyObject* name, SigAttr which, getattrofunc fallback,
                        PyObject* fallback_self) {
  std::optional<SplitDoc> split;
  if (!function_doc(func, split)) return nullptr;
  if (!split) {
    if (which == SigAttr::TextSignature) Py_RETURN_NONE;
    return fallback(fallback_self, name);
  }
  switch (which) {
    case SigAttr::TextSignature:
      return PyUnicode_FromStringAndSize(split->signature.data(), static_cast<Py_ssize_t>(split->signature.size()));
    case SigAttr::Doc:
      // Reached for a docstring that ends at its terminator, such as "f()\n--\n\n".
      if (split->rest.empty()) Py_RETURN_NONE;
      return PyUnicode_FromStringAndSize(split->rest.data(), static_cast<Py_ssize_t>(split->rest.size()));
    case SigAttr::Signature:
      return make_signature(receiver, split->signature);
    // Both callers filter this value out beforehand; the case only keeps the switch complete.
    case SigAttr::None:
      break;
  }
  return fallback(fallback_self, name);
}

PyObject* func_getattro(PyObject* self, PyObject* name) {
  const SigAttr which = classify(name);
  if (which == SigAttr::None) return original_getattro(self)(self, name);
  return function_attr(self, self, name, which, original_getattro(self), self);
}

// Field order and types must match nanobind's own struct, because bound_getattro casts the object
// to this view and reads `func` by offset.
struct BoundMethodView {  // the layout nanobind gives its bound methods
  PyObject_HEAD
  void* vectorcall;
  PyObject* func;
  PyObject* self;
};

PyObject* bound_getattro(PyObject* self, PyObject* name) {
  const SigAttr which = classify(name);
  if (which == SigAttr::None) return g_bound_getattro(self, name);
  PyObject* func = reinterpret_cast<BoundMethodView*>(self)->func;
  return function_attr(func, self, name, which, g_bound_getattro, self);
}

// `__signature__` of a bound class and of its Python subclasses: the class's own text signature, else that of
// the nearest class in the MRO that defines the constructor, when it is a bound class.
PyObject* class_signature(PyObject* cls, void*) {
  // A class without a text signature yields None here, not an error, and goes on to the MRO walk.
  nb::object text = nb::steal(PyObject_GetAttrString(cls, "__text_signature__"));
  if (!text.is_valid()) return nullptr;
  if (PyUnicode_Check(text.ptr())) {
    const char* s = PyUnicode_AsUTF8(text.ptr());
    if (!s) return nullptr;
    return make_signature(cls, s);
  }
  PyObject* mro = reinterpret_cast<PyTypeObject*>(cls)->tp_mro;
  // inspect.signature treats a `__signature__` of None as absent and continues with its own rules.
  if (!mro || !PyTuple_Check(mro)) Py_RETURN_NONE;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (base == &PyBaseObject_Type || !base->tp_dict) break;
    // Looks in each class's own dict, so an inherited constructor is credited to the class that
    // defines it. The references are borrowed.
    PyObject* init = PyDict_GetItemString(base->tp_dict, "__init__");
    PyObject* new_ = PyDict_GetItemString(base->tp_dict, "__new__");
    const bool bound_ctor = (init && (Py_TYPE(init) == g_sig_method_type || Py_TYPE(init) == g_sig_func_type)) ||
                            (new_ && (Py_TYPE(new_) == g_sig_method_type || Py_TYPE(new_) == g_sig_func_type));
    // A class statement wraps a `__new__` function in staticmethod, hence the extra type check.
    const bool python_ctor = (init && PyFunction_Check(init)) || (new_ && (PyFunction_Check(new_) ||
                                                                           Py_IS_TYPE(new_, &PyStaticMethod_Type)));
    if (python_ctor) Py_RETURN_NONE;
    if (!bound_ctor) continue;
    if (i == 0) Py_RETURN_NONE;  // the class's own constructor without a text signature
    nb::object base_text = nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(base),
                                                            "__text_signature__"));
    if (!base_text.is_valid()) return nullptr;
    if (!PyUnicode_Check(base_text.ptr())) Py_RETURN_NONE;
    const char* s = PyUnicode_AsUTF8(base_text.ptr());
    if (!s) return nullptr;
    // For a Python class D(B) without a constructor, i = 0 is skipped and i = 1 finds B's; B's
    // text is then parsed on behalf of D.
    return make_signature(cls, s);
  }
  Py_RETURN_NONE;
}

// Needs static storage, as the descriptor keeps a pointer to it. The null setter makes the
// attribute read-only.
PyGetSetDef g_class_signature_def = {"__signature__", &class_signature, nullptr, nullptr, nullptr};

void ensure_metaclass_signature(PyTypeObject* meta) {
  if (PyDict_GetItemString(meta->tp_dict, "__signature__")) return;
  PyObject* descr = PyDescr_NewGetSet(meta, &g_class_signature_def);
  if (!descr) throw nb::python_error();
  // Setting through the type, not its dict, also invalidates the interpreter's attribute cache.
  int rc = PyObject_SetAttrString(reinterpret_cast<PyObject*>(meta), "__signature__", descr);
  Py_DECREF(descr);
  if (rc < 0) throw nb::python_error();
}

}  // namespace

void install_signature_support() {
  if (g_sig_func_type) return;
  // Throwaway objects, made only to learn which Python types nanobind gives functions, methods and
  // bound methods.
  nb::object f = nb::cpp_function([]() {});
  nb::object m = nb::cpp_function([](nb::handle) {}, nb::is_method());
  PyTypeObject* mt = Py_TYPE(m.ptr());
  // None stands in as the instance: any non-null object makes the descriptor return a bound
  // method.
  nb::object b = nb::steal(mt->tp_descr_get(m.ptr(), Py_None, nullptr));
  if (!b.is_valid()) throw nb::python_error();
  g_sig_func_type = Py_TYPE(f.ptr());
  g_sig_method_type = mt;
  g_bound_type = Py_TYPE(b.ptr());
  // Must precede the assignments below; saving afterwards would store the replacements, which
  // would then call themselves without end.
  g_func_getattro = g_sig_func_type->tp_getattro;
  g_method_getattro = g_sig_method_type->tp_getattro;
  g_bound_getattro = g_bound_type->tp_getattro;
  g_sig_func_type->tp_getattro = &func_getattro;
  g_sig_method_type->tp_getattro = &func_getattro;
  g_bound_type->tp_getattro = &bound_getattro;
}

// The getter goes on the metaclass because a descriptor in the class itself would answer for
// instances, not for the class.
void install_class_signature(PyTypeObject* tp) { ensure_metaclass_signature(Py_TYPE(tp)); }

}  // namespace drovik::py
