/*
 * Turns Python arguments into C++ strings and unsigned integers for the telemetry bindings.
 * str_arg and u64_arg check the type first, so that a mismatch is reported under the parameter's
 * name, and then convert. The u32 and u16 readers go through u64_arg and then narrow, which
 * refuses what the smaller type cannot hold. Failures leave as nb::python_error with the Python
 * error already set, so callers must hold the interpreter lock.
 */
#include "py/telemetry/args.hpp"

#include <limits>

namespace drovik::py::telemetry_args {

namespace nb = nanobind;

void type_error(const char* arg, const std::string& why) {
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", arg, why.c_str());
  throw nb::python_error();
}

std::string type_name(PyObject* o) {
  nb::object q = nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__qualname__"));
  if (q.is_valid() && PyUnicode_Check(q.ptr())) {
    const char* s = PyUnicode_AsUTF8(q.ptr());
    if (s) return s;
  }
  // A failed lookup or encoding leaves an exception pending, which must not outlive the fallback.
  PyErr_Clear();
  return _PyType_Name(Py_TYPE(o));
}

std::string utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) throw nb::python_error();
  return std::string(p, static_cast<std::size_t>(n));
}

std::string str_arg(nb::handle h, const char* arg) {
  if (!PyUnicode_Check(h.ptr())) type_error(arg, "'" + type_name(h.ptr()) + "' object is not an instance of 'str'");
  return utf8(h.ptr());
}

std::uint64_t u64_arg(nb::handle h, const char* arg) {
  if (!PyIndex_Check(h.ptr())) type_error(arg, "'" + type_name(h.ptr()) + "' object cannot be interpreted as an integer");
  nb::object i = nb::steal(PyNumber_Index(h.ptr()));
  if (!i.is_valid()) throw nb::python_error();
  const unsigned long long v = PyLong_AsUnsignedLongLong(i.ptr());
  // All ones is also the valid result for 18446744073709551615, so only a pending error marks
  // failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return v;
}

namespace {
template <class T>
T narrow(std::uint64_t v) {
  if (v > std::numeric_limits<T>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw nb::python_error();
  }
  return static_cast<T>(v);
}
}  // namespace

std::uint32_t u32_arg(nb::handle h, const char* arg) { return narrow<std::uint32_t>(u64_arg(h, arg)); }
std::uint16_t u16_arg(nb::handle h, const char* arg) { return narrow<std::uint16_t>(u64_arg(h, arg)); }

const std::string& no_runtime_text() {
  static const std::string text =
      "no async run time is available: the calling thread does not belong to the async run time";
  return text;
}

}  // namespace drovik::py::telemetry_args
