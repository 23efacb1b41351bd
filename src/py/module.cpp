// Module entry: the exported initialisation function, the module definition with its one execution step,
// the add step through which every name reaches the module, and the module constants.
#include <Python.h>

#include <nanobind/nanobind.h>

#include <cstring>
#include <string_view>

#include "py/module_init.hpp"
#include "py/registration.hpp"
#include "llm/http/provider_errors.hpp"
#include "py/call_guard.hpp"
#include "py/class_registry.hpp"
#include "py/gil.hpp"

namespace drovik::py {

// Brings up the drovik extension module. PyInit_drovik only hands the definition to the
// interpreter, whose execution slot then checks the module and interpreter, initialises nanobind
// and walks kModuleOrder, finding each name in the linked item list headed here and calling its
// add function. The order table, not the list, therefore decides the sequence in which items are
// added. Constants pass through module_add, which records a name in __all__ and binds its value.
// The C-style functions report failure as -1 with a Python exception set, which ends the import.
constinit std::atomic<ModuleItem*> g_module_items{nullptr};

// Walks the list from its head, so the first match wins if a name occurs twice; null means no item
// has that name. The acquire load makes a node's contents visible along with the pointer to it.
const ModuleItem* find_module_item(std::string_view name) {
  for (ModuleItem* it = g_module_items.load(std::memory_order_acquire); it; it = it->next) {
    if (name == it->name) return it;
  }
  return nullptr;
}

// Borrows all three references; the caller still owns name and value afterwards.
int module_add(PyObject* module, PyObject* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    // Only a missing __all__ leads to a new list; an error of another kind is passed on to the
    // importer.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) return -1;
    // The module takes its own reference to the list, so the local one stays valid for the append
    // and is released after it.
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  } else if (!PyList_Check(all)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'list'", Py_TYPE(all)->tp_name);
    Py_DECREF(all);
    return -1;
  }
  int rc = PyList_Append(all, name);
  Py_DECREF(all);
  if (rc < 0) return -1;
  guard_keywords(value);
  return PyObject_SetAttr(module, name, value);
}

// Takes over the reference to value on success and failure alike, unlike module_add. That lets a
// caller pass a freshly made object without releasing it.
int add_module_object(PyObject* module, const char* name, PyObject* value) {
  PyObject* py_name = PyUnicode_FromString(name);
  int rc = py_name ? module_add(module, py_name, value) : -1;
  Py_XDECREF(py_name);
  Py_XDECREF(value);
  return rc;
}

namespace {

constexpr const char* kVersion = "0.1.161";

int add_string_constant(PyObject* module, const char* name, const char* value) {
  PyObject* py_name = PyUnicode_FromString(name);
  if (!py_name) return -1;
  PyObject* py_value = PyUnicode_FromString(value);
  int rc = py_value ? module_add(module, py_name, py_value) : -1;
  Py_XDECREF(py_value);
  Py_DECREF(py_name);
  return rc;
}

int add_envelope_version(PyObject* module, const char* name) {
  return add_module_object(module, name, PyLong_FromLong(1));
}

int add_provider_env_vars(PyObject* module, const char* name) {
  // A fresh copy of the table the providers use when they look up their keys.
  const auto rows = llm::provider_env_vars();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
  if (!list) return -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    PyObject* provider = PyUnicode_FromStringAndSize(rows[i].provider.data(),
                                                     static_cast<Py_ssize_t>(rows[i].provider.size()));
    PyObject* variable = provider ? PyUnicode_FromStringAndSize(rows[i].variable.data(),
                                                                static_cast<Py_ssize_t>(rows[i].variable.size()))
                                  : nullptr;
    // PyTuple_Pack takes its own references, so both strings are released below whether or not it
    // succeeded. A failure at any of the three steps leaves row null, and one test covers them.
    PyObject* row = variable ? PyTuple_Pack(2, provider, variable) : nullptr;
    Py_XDECREF(provider);
    Py_XDECREF(variable);
    if (!row) {
      // Rows already stored go with the list; slots not yet filled are null, which list
      // deallocation accepts.
      Py_DECREF(list);
      return -1;
    }
    // Hands the row's reference to the list, so it is not released here.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), row);
  }
  return add_module_object(module, name, list);
}

int add_finish_tool_name(PyObject* module, const char* name) {
  return add_string_constant(module, name, "finish_workflow");
}
int add_peer_token_env(PyObject* module, const char* name) {
  return add_string_constant(module, name, "DROVIK_PEER_TOKEN");
}

DROVIK_MODULE_ITEM("FINISH_WORKFLOW_TOOL_NAME", add_finish_tool_name);
DROVIK_MODULE_ITEM("PEER_TOKEN_ENV", add_peer_token_env);
DROVIK_MODULE_ITEM("ENVELOPE_VERSION", add_envelope_version);
DROVIK_MODULE_ITEM("PROVIDER_ENV_VARS", add_provider_env_vars);

// The alias binds the very class object of ImageSource under a second name.
int add_media_source_alias(PyObject* module, const char* name) {
  // Needs ImageSource bound already, so the order table has to place it ahead of MediaSource.
  PyObject* cls = PyObject_GetAttrString(module, "ImageSource");
  if (!cls) return -1;
  return add_module_object(module, name, cls);
}
DROVIK_MODULE_ITEM("MediaSource", add_media_source_alias);

int init_module(PyObject* module) {
  install_log_subscriber();
  if (install_exit_guard() < 0) return -1;
  if (add_string_constant(module, "__version__", kVersion) < 0) return -1;
  for (size_t i = 0; i < kModuleOrderSize; ++i) {
    const char* name = kModuleOrder[i].name;
    const ModuleItem* item = find_module_item(name);
    if (!item) continue;  // that area's bindings are not part of this build
    // Without this test, the missing class would make the alias fail with AttributeError and take
    // the whole import down.
    if (std::strcmp(name, "MediaSource") == 0 && !PyObject_HasAttrString(module, "ImageSource")) continue;
    if (item->add(module, name) < 0) return -1;
  }
  return 0;
}

int module_exec(PyObject* module) {
  ExecGuard guard;
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "object is not a module");
    return -1;
  }
  // Everything the module creates (type objects, exception classes, registries) is process-global.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "drovik can only be imported in the main interpreter of a process");
    return -1;
  }
  nanobind::detail::init(nullptr);
  // The interpreter calls this function through a C slot, so C++ exceptions have to be turned into
  // Python ones before they leave it.
  try {
    init_class_support();
    return init_module(module);
  } catch (nanobind::python_error& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

// The 0 after the docstring is the module state size: no per-module state is kept, and multi-phase
// initialisation requires a value that is not negative.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "drovik",
    "The top-level Python module for `Drovik`.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace drovik::py

// Returns the definition rather than a finished module; the import machinery creates the module
// and then runs module_exec on it.
extern "C" PyMODINIT_FUNC PyInit_drovik(void) { return PyModuleDef_Init(&drovik::py::g_module_def); }
