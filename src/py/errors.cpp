/*
 * Creates the Python exception classes from one table and carries errors between C++ and Python.
 * Each class is built on first request, base before derived, and kept in a once-cell that
 * exception_type fills and area_error reads. Workflow failures can pass from
 * workflow_error_to_binding through binding_error_to_py_err to a PyErrValue, which holds either a
 * live exception or a type with a message. Nothing is pending in Python until that value goes
 * through restore or throw_py_err.
 */
#include "py/errors.hpp"

#include <nanobind/nanobind.h>

#include <array>
#include <cstring>

#include "core/error.hpp"
#include "py/convert.hpp"
#include "py/registration.hpp"

namespace drovik::py {

namespace {

// attr is the name the module exposes and find_row matches; qualified gives the class its own
// __module__ and __name__. The two can differ: the module attribute TimeoutError holds a class
// named DrovikTimeoutError.
struct ExcRow {
  const char* attr;
  const char* qualified;
  int base;  // index into the table, -1 for the built-in Exception
};

constexpr int kDrovik = static_cast<int>(ExcClass::DrovikError);
constexpr int kProvider = static_cast<int>(ExcClass::ProviderError);

// Row order must follow ExcClass, whose values index both this table and g_cells. A missing row
// would still compile, leaving null names that find_row passes to strcmp.
constexpr std::array<ExcRow, kExcClassCount> kRows{{
    {"DrovikError", "drovik.DrovikException", -1},
    {"AuthError", "drovik.AuthError", kDrovik},
    {"RateLimitError", "drovik.RateLimitError", kDrovik},
    {"TimeoutError", "drovik.DrovikTimeoutError", kDrovik},
    {"ValidationError", "drovik.ValidationError", kDrovik},
    {"ContentPolicyError", "drovik.ContentPolicyError", kDrovik},
    {"ProviderError", "drovik.ProviderError", kDrovik},
    {"UnsupportedError", "drovik.UnsupportedError", kDrovik},
    {"ComputeError", "drovik.ComputeError", kDrovik},
    {"MediaError", "drovik.MediaError", kDrovik},
    {"LlamaCppError", "drovik.LlamaCppError", kProvider},
    {"TensorLlmError", "drovik.TensorLlmError", kProvider},
    {"TensorEmbedError", "drovik.TensorEmbedError", kProvider},
    {"MistralEngineError", "drovik.MistralEngineError", kProvider},
    {"WhisperError", "drovik.WhisperError", kProvider},
    {"PiperError", "drovik.PiperError", kProvider},
    {"DiffusionError", "drovik.DiffusionError", kProvider},
    {"OnnxEmbedError", "drovik.OnnxEmbedError", kProvider},
    {"PipelineError", "drovik.PipelineException", kDrovik},
    {"PersistError", "drovik.PersistException", kDrovik},
    {"PeerError", "drovik.PeerException", kDrovik},
    {"CacheError", "drovik.CacheException", kDrovik},
    {"MemoryError", "drovik.MemoryException", kDrovik},
    {"PromptError", "drovik.PromptException", kDrovik},
}};

PyOnceCell g_cells[kExcClassCount];

// The interpreter's text of the pending exception ("" when it has none), clearing it.
std::string take_error_text() {
  PyErrValue e = PyErrValue::fetch();
  PyObject* exc = std::move(e).to_exception();
  std::string text;
  if (exc) {
    if (PyObject* s = PyObject_Str(exc)) {
      text = str_utf8_shown(s);
      Py_DECREF(s);
    }
    Py_DECREF(exc);
  }
  PyErr_Clear();
  return text;
}

PyObject* create_class(int index) {
  const ExcRow& row = kRows[static_cast<size_t>(index)];
  // Going through exception_type puts the base in its own cell first. LlamaCppError (10) asks for
  // ProviderError (6), which asks for DrovikError (0), whose -1 ends the chain at Exception; a
  // cycle in the base column would never resolve.
  PyObject* base = row.base < 0 ? PyExc_Exception : exception_type(static_cast<ExcClass>(row.base));
  if (!base) return nullptr;
  PyObject* cls = PyErr_NewExceptionWithDoc(row.qualified, nullptr, base, nullptr);
  if (!cls) {
    // The text is taken before PyErr_Format, which replaces the pending error, so the cause
    // survives in the new message.
    std::string why = take_error_text();
    PyErr_Format(PyExc_RuntimeError, "Failed to initialize new exception type.%s%s", why.empty() ? "" : " ",
                 why.c_str());
    return nullptr;
  }
  return cls;
}

int find_row(const char* name) {
  for (size_t i = 0; i < kRows.size(); ++i) {
    if (std::strcmp(kRows[i].attr, name) == 0) return static_cast<int>(i);
  }
  return -1;
}

int add_named_exception(PyObject* module, const char* name) {
  int i = find_row(name);
  if (i < 0) {
    PyErr_Format(PyExc_RuntimeError, "no exception class named %s", name);
    return -1;
  }
  return add_exception_class(module, static_cast<ExcClass>(i));
}

// Every class reaches the module through the central order: the 18 general classes at its end, the six area
// classes inside their groups.
DROVIK_MODULE_ITEM("DrovikError", add_named_exception);
DROVIK_MODULE_ITEM("AuthError", add_named_exception);
DROVIK_MODULE_ITEM("RateLimitError", add_named_exception);
DROVIK_MODULE_ITEM("TimeoutError", add_named_exception);
DROVIK_MODULE_ITEM("ValidationError", add_named_exception);
DROVIK_MODULE_ITEM("ContentPolicyError", add_named_exception);
DROVIK_MODULE_ITEM("ProviderError", add_named_exception);
DROVIK_MODULE_ITEM("UnsupportedError", add_named_exception);
DROVIK_MODULE_ITEM("ComputeError", add_named_exception);
DROVIK_MODULE_ITEM("MediaError", add_named_exception);
DROVIK_MODULE_ITEM("LlamaCppError", add_named_exception);
DROVIK_MODULE_ITEM("TensorLlmError", add_named_exception);
DROVIK_MODULE_ITEM("TensorEmbedError", add_named_exception);
DROVIK_MODULE_ITEM("MistralEngineError", add_named_exception);
DROVIK_MODULE_ITEM("WhisperError", add_named_exception);
DROVIK_MODULE_ITEM("PiperError", add_named_exception);
DROVIK_MODULE_ITEM("DiffusionError", add_named_exception);
DROVIK_MODULE_ITEM("OnnxEmbedError", add_named_exception);
DROVIK_MODULE_ITEM("PipelineError", add_named_exception);
DROVIK_MODULE_ITEM("PersistError", add_named_exception);
DROVIK_MODULE_ITEM("PeerError", add_named_exception);
DROVIK_MODULE_ITEM("CacheError", add_named_exception);
DROVIK_MODULE_ITEM("MemoryError", add_named_exception);
DROVIK_MODULE_ITEM("PromptError", add_named_exception);

}  // namespace

const char* exception_attr_name(ExcClass c) noexcept { return kRows[static_cast<size_t>(c)].attr; }
const char* exception_qualified_name(ExcClass c) noexcept { return kRows[static_cast<size_t>(c)].qualified; }

// Gives a borrowed reference, owned by the cell, or null with the error set when creation fails.
PyObject* exception_type(ExcClass c) {
  const int i = static_cast<int>(c);
  return g_cells[i].get_or_init([i] { return create_class(i); });
}

int add_exception_class(PyObject* module, ExcClass c) {
  PyObject* cls = exception_type(c);
  if (!cls) return -1;
  Py_INCREF(cls);
  return add_module_object(module, exception_attr_name(c), cls);
}

int add_exception_classes(PyObject* module) {
  // Relies on the general classes holding the first kGeneralExcClassCount values of ExcClass, as
  // in kRows, where the six area classes come last.
  for (size_t i = 0; i < kGeneralExcClassCount; ++i) {
    if (add_exception_class(module, static_cast<ExcClass>(i)) < 0) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------

PyErrValue PyErrValue::fetch() {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc = PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
  // Before 3.12 the pending error may be a type with a bare value; normalising makes it an
  // instance, and the traceback is attached to that instance because nothing else is kept.
  PyErr_Fetch(&type, &exc, &tb);
  if (type) {
    PyErr_NormalizeException(&type, &exc, &tb);
    if (exc && tb) PyException_SetTraceback(exc, tb);
  }
  Py_XDECREF(type);
  Py_XDECREF(tb);
#endif
  if (!exc) return lazy(PyExc_RuntimeError, "error return without exception set");
  return from_instance(PyRef::steal(exc));
}

// Consumes the value and gives a new reference, or null with an error set. A stored instance is
// handed over as it is, with its traceback; otherwise the type is called with the message.
PyObject* PyErrValue::to_exception() && {
  if (instance_) return instance_.release();
  PyObject* type = type_ ? type_ : PyExc_RuntimeError;
  // "replace" turns malformed UTF-8 into U+FFFD, so a bad byte in a message does not hide the
  // error behind a UnicodeDecodeError.
  PyObject* msg = PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()), "replace");
  if (!msg) return nullptr;
  PyObject* exc = PyObject_CallOneArg(type, msg);
  Py_DECREF(msg);
  return exc;
}

void PyErrValue::restore() && {
  PyObject* exc = std::move(*this).to_exception();
  if (!exc) return;  // the creation's own error is pending
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyObject* tb = PyException_GetTraceback(exc);
  // PyErr_Restore steals all three references: the type needs a new one, while exc and tb are
  // already owned here.
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, tb);
#endif
}

void throw_py_err(PyErrValue err) {
  // python_error captures the pending error when constructed, so restore must come first; if
  // building the exception fails, that failure is what gets thrown.
  std::move(err).restore();
  throw nanobind::python_error();
}

std::string BindingError::display() const {
  switch (kind) {
    case Kind::Workflow: return "Workflow error: " + text;
    case Kind::Llm: return "LLM error: " + text;
    case Kind::Timeout: return "Timeout: " + text;
    case Kind::InvalidArgument: return "Invalid argument: " + text;
    case Kind::Event: return "Event error: " + text;
    case Kind::Serialization: return "Serialization error: " + text;
    case Kind::General: return text;
  }
  return text;
}

// Uses Python's built-in classes, not the drovik ones. Text "x" gives TimeoutError("x") or
// ValueError("x") for the first two kinds, while Llm gives RuntimeError("LLM error: x") and
// General gives RuntimeError("x").
PyErrValue binding_error_to_py_err(BindingError err) {
  switch (err.kind) {
    case BindingError::Kind::Timeout: return PyErrValue::lazy(PyExc_TimeoutError, std::move(err.text));
    case BindingError::Kind::InvalidArgument: return PyErrValue::lazy(PyExc_ValueError, std::move(err.text));
    default: return PyErrValue::lazy(PyExc_RuntimeError, err.display());
  }
}

BindingError workflow_error_to_binding(const core::WorkflowError& err) {
  if (err.is<core::WorkflowError::Timeout>()) return BindingError::timeout(err.display());
  // Passes the message field alone, which binding_error_to_py_err turns into ValueError(message);
  // the fallback below ends as a RuntimeError with the "Workflow error: " prefix.
  if (const auto* v = err.get_if<core::WorkflowError::ValidationFailed>()) {
    return BindingError::invalid_argument(v->message);
  }
  return BindingError::workflow(err.display());
}

PyErrValue area_error(ExcClass c, std::string message) {
  // The class is created at import; should it be missing, the message still reaches Python.
  PyObject* cls = g_cells[static_cast<size_t>(c)].peek();
  return PyErrValue::lazy(cls ? cls : PyExc_RuntimeError, std::move(message));
}

}  // namespace drovik::py
