/*
 * Walks the linked list that static registrars fill and lets each item add itself to the module,
 * stopping at the first failure.
 */
#include "py/helper_module.hpp"

#include <Python.h>

#include <nanobind/nanobind.h>

#include "py/stub_meta.hpp"
#include "py/class_registry.hpp"

namespace drovik::py {

namespace nb = nanobind;

// Constant-initialised, so registrars in other files can push before this file's dynamic
// initialisation runs.
constinit std::atomic<ModuleItem*> g_helper_items{nullptr};

int add_helper_items(PyObject* module) {
  for (ModuleItem* it = g_helper_items.load(std::memory_order_acquire); it; it = it->next) {
    if (it->add(module, it->name) < 0) return -1;
  }
  return 0;
}

namespace {

int add_stub_metadata(PyObject* module, const char* name) {
  try {
    nb::object fn = nb::cpp_function(&stub_metadata_to_py, nb::name(name),
                                     "Every stub metadata record of the module, as lists of dicts.");
    return PyObject_SetAttrString(module, name, fn.ptr());
  } catch (nb::python_error& e) {
    // Makes the caught error pending again, as the -1 return requires.
    e.restore();
    return -1;
  }
}
DROVIK_HELPER_ITEM("stub_metadata", add_stub_metadata);

}  // namespace
}  // namespace drovik::py

