// The module's exception classes, the Python error value that the bridges hand around, and the bridges' own
// small error value with its conversion to built-in exceptions.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "py/gil.hpp"

namespace drovik::core {
class WorkflowError;
}

namespace drovik::py {

// Every exception class of the module. The first 18 are added by `add_exception_classes` in this order; the
// last six belong to their areas and are added at their place in the module's order.
enum class ExcClass : std::uint8_t {
  DrovikError,
  AuthError,
  RateLimitError,
  TimeoutError,
  ValidationError,
  ContentPolicyError,
  ProviderError,
  UnsupportedError,
  ComputeError,
  MediaError,
  LlamaCppError,
  TensorLlmError,
  TensorEmbedError,
  MistralEngineError,
  WhisperError,
  PiperError,
  DiffusionError,
  OnnxEmbedError,
  PipelineError,
  PersistError,
  PeerError,
  CacheError,
  MemoryError,
  PromptError,
};
inline constexpr std::size_t kExcClassCount = 24;
inline constexpr std::size_t kGeneralExcClassCount = 18;

// The module attribute name of a class ("TimeoutError") and its qualified type name ("drovik.DrovikTimeoutError").
const char* exception_attr_name(ExcClass c) noexcept;
const char* exception_qualified_name(ExcClass c) noexcept;

// The class object, created once per process (interpreter lock held). Borrowed: the class lives for the process.
// nullptr with a Python error set when the interpreter refuses to create it.
PyObject* exception_type(ExcClass c);

// Adds the 18 general classes, DrovikError to OnnxEmbedError; 0, or -1 with the first error set.
int add_exception_classes(PyObject* module);
// Adds one class under its attribute name (the module's add operation); 0 or -1.
int add_exception_class(PyObject* module, ExcClass c);

// A Python error waiting to be raised. Either lazy (a class and a message; the instance is made when raised, so
// it can be built on a thread without the interpreter lock) or an existing exception instance.
class PyErrValue {
 public:
  PyErrValue() = default;
  // `type` must outlive the value (a built-in exception or a class of exception_type()).
  static PyErrValue lazy(PyObject* type, std::string message) {
    PyErrValue e;
    e.type_ = type;
    e.message_ = std::move(message);
    return e;
  }
  static PyErrValue from_instance(PyRef exc) {
    PyErrValue e;
    e.instance_ = std::move(exc);
    return e;
  }
  // Takes the pending Python exception (interpreter lock held). A RuntimeError when none is pending.
  static PyErrValue fetch();

  bool is_lazy() const noexcept { return !instance_; }
  PyObject* lazy_type() const noexcept { return type_; }
  const std::string& lazy_message() const noexcept { return message_; }

  // The exception instance (interpreter lock held): created from the class and message when lazy. A new
  // reference, or nullptr with the error of the creation set.
  PyObject* to_exception() &&;
  // Sets the error as the pending Python exception (interpreter lock held).
  void restore() &&;

 private:
  PyObject* type_ = nullptr;
  std::string message_;
  PyRef instance_;
};

// Raises the error as the pending exception and throws nanobind's python_error.
[[noreturn]] void throw_py_err(PyErrValue err);

// The bridges' error value.
struct BindingError {
  // General carries a text that is already complete (a model-layer error's display text): no prefix.
  enum class Kind : std::uint8_t { Workflow, Llm, Timeout, InvalidArgument, Event, Serialization, General };
  Kind kind;
  std::string text;

  static BindingError workflow(std::string t) { return {Kind::Workflow, std::move(t)}; }
  static BindingError llm(std::string t) { return {Kind::Llm, std::move(t)}; }
  static BindingError timeout(std::string t) { return {Kind::Timeout, std::move(t)}; }
  static BindingError invalid_argument(std::string t) { return {Kind::InvalidArgument, std::move(t)}; }
  static BindingError event(std::string t) { return {Kind::Event, std::move(t)}; }
  static BindingError serialization(std::string t) { return {Kind::Serialization, std::move(t)}; }
  static BindingError general(std::string t) { return {Kind::General, std::move(t)}; }

  // "Workflow error: ...", "LLM error: ...", "Timeout: ...", "Invalid argument: ...", "Event error: ...",
  // "Serialization error: ...", and the bare text for General.
  std::string display() const;
};

// Timeout -> built-in TimeoutError with the bare text; InvalidArgument -> ValueError with the bare text; every
// other kind -> RuntimeError with the display text (General: the bare text). Never fails; needs no interpreter lock.
PyErrValue binding_error_to_py_err(BindingError err);

// Timeout -> Timeout with the display text; ValidationFailed -> InvalidArgument with the validation message
// alone; every other variant -> Workflow with the display text.
BindingError workflow_error_to_binding(const core::WorkflowError& err);

// Shorthand for area conversions: an error of class `c` with `message`.
PyErrValue area_error(ExcClass c, std::string message);

// Runs `f` (a new reference, or null with the Python error set) behind a C entry point (a type slot, a
// PyMethodDef function): a C++ exception becomes the Python error, a std::exception a RuntimeError with its text.
template <class F>
PyObject* slot_call(F&& f) noexcept {
  try {
    return f();
  } catch (nanobind::python_error& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

}  // namespace drovik::py
