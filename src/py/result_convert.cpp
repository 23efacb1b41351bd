/*
 * Turns owned C++ results into new Python objects, and borrowed or set-held text into owned
 * strings. The list and path conversions report failure by throwing nb::python_error, while the
 * two string helpers make no Python calls. Path conversions share one pathlib.Path class, looked
 * up through a once cell.
 */
#include "py/result_convert.hpp"

#include <Python.h>

#include <algorithm>

#include "py/gil.hpp"

namespace drovik::py {

namespace {

PyOnceCell g_path_class;

PyObject* path_class() {
  return g_path_class.get_or_init([]() -> PyObject* {
    PyObject* mod = PyImport_ImportModule("pathlib");
    if (!mod) return nullptr;
    PyObject* cls = PyObject_GetAttrString(mod, "Path");
    Py_DECREF(mod);
    return cls;
  });
}

}  // namespace

nb::list to_py_list(std::vector<std::vector<float>> vectors) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(vectors.size()));
  if (!list) throw nb::python_error();
  nb::list out = nb::steal<nb::list>(list);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    // Moving the row into a local frees its floats when the iteration ends, so the C++ and Python
    // copies do not all exist at once.
    std::vector<float> v = std::move(vectors[i]);
    PyObject* inner = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (!inner) throw nb::python_error();
    // The outer list takes over the row before it is filled, so a throw below releases both
    // through `out`; list deallocation accepts the slots still null.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), inner);
    for (std::size_t j = 0; j < v.size(); ++j) {
      PyObject* f = PyFloat_FromDouble(static_cast<double>(v[j]));
      if (!f) throw nb::python_error();
      PyList_SET_ITEM(inner, static_cast<Py_ssize_t>(j), f);
    }
  }
  return out;
}

nb::object path_to_py(std::optional<std::filesystem::path> path) {
  if (!path) return nb::none();
  PyObject* cls = path_class();
  if (!cls) throw nb::python_error();
  const std::string& bytes = path->native();
  PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
  if (!text) {
    // Only invalid UTF-8 leads to the fallback; any other error, such as running out of memory,
    // goes to the caller.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw nb::python_error();
    PyErr_Clear();
    text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!text) throw nb::python_error();
  }
  PyObject* result = PyObject_CallOneArg(cls, text);
  Py_DECREF(text);
  if (!result) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "an exception was expected but none was set");
    throw nb::python_error();
  }
  return nb::steal(result);
}

std::vector<std::string> clone_string_list(std::vector<std::string_view> texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (std::string_view t : texts) out.emplace_back(t);
  return out;
}

std::vector<std::string> collect_set_entries(std::unordered_set<std::string> set) {
  std::vector<std::string> out;
  // Extracting a node gives a mutable string to move from, where iterating the set would give
  // const ones.
  out.reserve(std::max<std::size_t>(4, set.size()));
  while (!set.empty()) out.push_back(std::move(set.extract(set.begin()).value()));
  return out;
}

}  // namespace drovik::py
