// Load-time registration of the names the module adds.
//
// Every binding file announces the module items it defines (classes, functions, constants) with a static
// `ModuleItem` record; the records are linked into a lock-free list before the interpreter initialises the
// module, so nothing depends on the order of static initialisation across translation units. The order in
// which items reach the module (and so `__all__`) is fixed by one central table (module_order.cpp), not by the
// order of registration.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <atomic>
#include <exception>
#include <string_view>
#include <utility>

namespace drovik::py {

// Adds one item to the module; returns 0 on success, -1 with a Python exception set.
using AddItemFn = int (*)(PyObject* module, const char* name);

struct ModuleItem {
  const char* name;
  AddItemFn add;
  ModuleItem* next = nullptr;
};

// Head of the list of registered items. constinit: usable from any static constructor.
extern constinit std::atomic<ModuleItem*> g_module_items;

inline void register_module_item(ModuleItem* item) {
  ModuleItem* head = g_module_items.load(std::memory_order_relaxed);
  do {
    item->next = head;
  } while (!g_module_items.compare_exchange_weak(head, item, std::memory_order_release,
                                                 std::memory_order_relaxed));
}

struct ModuleItemRegistrar {
  explicit ModuleItemRegistrar(ModuleItem* item) { register_module_item(item); }
};

const ModuleItem* find_module_item(std::string_view name);

// The names of the module in order of addition, after "__version__"; the exception classes come last.
struct OrderEntry {
  const char* name;
};
extern const OrderEntry kModuleOrder[];
extern const size_t kModuleOrderSize;

// Runs the body of an item's adder (`add()` gives 0, or -1 with a Python error set): a Python error it throws
// gives -1 with that error set, any other exception -1 with RuntimeError carrying its text.
template <class F>
int guarded_item_add(F&& add) {
  try {
    return std::forward<F>(add)();
  } catch (nanobind::python_error& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return -1;
}

// The module's add step: appends `name` to `__all__` (creating it when missing), then sets the attribute.
// Both arguments are borrowed. Returns 0 or -1 with the Python error set.
int module_add(PyObject* module, PyObject* name, PyObject* value);
// Same, with UTF-8 name; steals `value` (released whatever the outcome).
int add_module_object(PyObject* module, const char* name, PyObject* value);

}  // namespace drovik::py

#define DROVIK_PY_CAT2(a, b) a##b
#define DROVIK_PY_CAT(a, b) DROVIK_PY_CAT2(a, b)
// DROVIK_MODULE_ITEM("Name", fn): registers `fn` as the adder of the module item "Name".
// The records are numbered by __COUNTER__, so several binding files can share one translation unit.
#define DROVIK_MODULE_ITEM(NAME, FN) DROVIK_MODULE_ITEM_AT(__COUNTER__, NAME, FN)
#define DROVIK_MODULE_ITEM_AT(ID, NAME, FN)                                                  \
  static ::drovik::py::ModuleItem DROVIK_PY_CAT(drovik_item_, ID){NAME, FN};                  \
  static ::drovik::py::ModuleItemRegistrar DROVIK_PY_CAT(drovik_item_reg_, ID){              \
      &DROVIK_PY_CAT(drovik_item_, ID)}
