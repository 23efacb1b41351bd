// The private helper module `_drovik_helpers`, the second module of the same shared library. Tools and tests
// load it from the library's file with importlib.machinery.ExtensionFileLoader; it adds no name to `drovik`.
// It carries `stub_metadata()` for tools/gen_stub.py and `selftest`, the probes of the binding machinery; other
// binding files hang their own private helpers on it with DROVIK_HELPER_ITEM.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <atomic>
#include <exception>
#include <utility>

#include "py/call_guard.hpp"
#include "py/registration.hpp"

namespace drovik::py {

extern constinit std::atomic<ModuleItem*> g_helper_items;

// Adds every registered helper item to `module`; 0, or -1 with a Python error set. The execution step of the
// library's helper module calls it (nanobind initialised, interpreter lock held).
int add_helper_items(PyObject* module);

struct HelperItemRegistrar {
  explicit HelperItemRegistrar(ModuleItem* item) {
    ModuleItem* head = g_helper_items.load(std::memory_order_relaxed);
    do {
      item->next = head;
    } while (!g_helper_items.compare_exchange_weak(head, item, std::memory_order_release, std::memory_order_relaxed));
  }
};

// Adds the function `f` to the helper module as `name` (the adder of a helper item); 0, or -1 with a Python
// error set.
template <class F, class... Extra>
int add_helper_function(PyObject* module, const char* name, F&& f, const Extra&... extra) {
  namespace nb = nanobind;
  return guarded_item_add([&]() -> int {
    nb::object fn = nb::cpp_function(std::forward<F>(f), nb::scope(nb::handle(module)), nb::name(name), extra...);
    guard_keywords(fn.ptr());
    return PyModule_AddObjectRef(module, name, fn.ptr());
  });
}

// The same for a function whose parameters need no names: DROVIK_HELPER_ITEM("x", &add_helper_function<&fn>).
template <auto Fn>
int add_helper_function(PyObject* module, const char* name) {
  return add_helper_function(module, name, Fn);
}

}  // namespace drovik::py

// DROVIK_HELPER_ITEM("name", fn): `fn(module, name)` adds the attribute `name` to the helper module; it
// returns 0, or -1 with a Python error set.
#define DROVIK_HELPER_ITEM(NAME, FN) DROVIK_HELPER_ITEM_AT(__COUNTER__, NAME, FN)
#define DROVIK_HELPER_ITEM_AT(ID, NAME, FN)                                                              \
  static ::drovik::py::ModuleItem DROVIK_PY_CAT(drovik_helper_, ID){NAME, FN};               \
  static ::drovik::py::HelperItemRegistrar DROVIK_PY_CAT(drovik_helper_reg_, ID){           \
      &DROVIK_PY_CAT(drovik_helper_, ID)}
