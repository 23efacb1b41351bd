// The Python view of a run's context: its state, its live objects and its event outlets. Every method is
// synchronous: the engine's plain-thread operations wait for the context lock with the interpreter lock released.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include "core/context.hpp"
#include "py/class_registry.hpp"
#include "py/gil.hpp"

namespace drovik::py {

struct PyContext {
  core::Context ctx;
};

template <>
struct ClassInfo<PyContext> : ClassInfoDefaults {
  static constexpr const char* name = "Context";
};

// `ctx.state` (persistable state, what Context.get/set reach) and `ctx.session` (live references).
struct PyStateNamespace {
  core::Context ctx;
};
struct PySessionNamespace {
  core::Context ctx;
};

template <>
struct ClassInfo<PyStateNamespace> : ClassInfoDefaults {
  static constexpr const char* name = "StateNamespace";
};
template <>
struct ClassInfo<PySessionNamespace> : ClassInfoDefaults {
  static constexpr const char* name = "SessionNamespace";
};

// A live Python object kept in the context's objects map. `from_state` marks an object that a state write
// stored there as its last resort (it is replaced by the next state write of the key); objects stored through
// the session namespace are not.
struct PyObjectBox {
  PyRef obj;
  bool from_state = false;
};

// A new Context object over `ctx` (interpreter lock held). Throws nb::python_error.
nanobind::object make_context_object(const core::Context& ctx);

}  // namespace drovik::py
