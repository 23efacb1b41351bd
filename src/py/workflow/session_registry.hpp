// The Python face of a run's session-reference registry: `SessionRefRegistry` (a handle to one registry),
// `RegistryKey`, `RemoteRefDescriptor`, the opaque `_SessionRegistryHandle` that step code finds in the context
// variable `_drovik_session_registry`, and the helper coroutine `_drovik_run_step` that sets that variable inside
// a coroutine step's own task.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/result.hpp"
#include "core/session_ref.hpp"
#include "llm/middleware/usage_sink.hpp"
#include "py/class_registry.hpp"
#include "py/session_payload.hpp"
#include "runtime/util.hpp"

namespace drovik::py {

struct PySessionRefRegistry {
  core::SharedRegistry reg;
};
struct PyRegistryKey {
  core::RegistryKey key;
};
struct PyRemoteRefDescriptor {
  core::RemoteRefDescriptor desc;
};
// Holds a run's registry, the run's id and its usage sink (where the model calls of its steps count what they
// spent) while step code runs; no constructor, no attributes.
struct PySessionRegistryHandle {
  core::SharedRegistry reg;
  std::optional<rt::Uuid> run_id;
  llm::UsageSinkHandle usage;
};

template <>
struct ClassInfo<PySessionRefRegistry> : ClassInfoDefaults {
  static constexpr const char* name = "SessionRefRegistry";
};
template <>
struct ClassInfo<PyRegistryKey> : ClassInfoDefaults {
  static constexpr const char* name = "RegistryKey";
};
template <>
struct ClassInfo<PyRemoteRefDescriptor> : ClassInfoDefaults {
  static constexpr const char* name = "RemoteRefDescriptor";
};
template <>
struct ClassInfo<PySessionRegistryHandle> : ClassInfoDefaults {
  static constexpr const char* name = "_SessionRegistryHandle";
};

// A new SessionRefRegistry object sharing `reg` (interpreter lock held). Throws nb::python_error.
nanobind::object make_registry_object(core::SharedRegistry reg);
// The registry behind a SessionRefRegistry object; nullptr for any other object. Never raises.
core::SharedRegistry registry_of(nanobind::handle obj) noexcept;

// A new _SessionRegistryHandle around `reg` and the id and usage sink of the run it belongs to (none: no run); the
// first one also teaches value conversion to read the context variable's handles. Throws nb::python_error.
nanobind::object make_registry_handle(core::SharedRegistry reg, std::optional<rt::Uuid> run_id = std::nullopt,
                                      llm::UsageSinkHandle usage = nullptr);
// The registry of a _SessionRegistryHandle; nullptr for any other object. Never raises.
core::SharedRegistry registry_of_handle(PyObject* obj) noexcept;
// The run id a _SessionRegistryHandle carries; none for any other object. Never raises.
std::optional<rt::Uuid> run_id_of_handle(PyObject* obj) noexcept;
// The usage sink a _SessionRegistryHandle carries; null for any other object. Never raises.
llm::UsageSinkHandle usage_sink_of_handle(PyObject* obj) noexcept;

nanobind::object make_registry_key_object(const core::RegistryKey& key);

// `_drovik_wrap_step(handle, span, coro)`: the coroutine `_drovik_run_step(handle, span, coro)`, which sets the
// registry variable to `handle` and the step-span variable (py/run_usage.hpp) to `span` (each unless None) inside
// the step's task, set up so that `coro` is closed when the wrapper is dropped without having awaited it. Compiled once per process (borrowed); nullptr
// with the error set.
PyObject* run_step_helper();

// Rebuilds a serialised session reference (see session_payload.hpp) after checking that its type tag names a
// class that opts in to the protocol: the tag must resolve to a type (not a function or any other object) that
// defines `__drovik_deserialize__`. Stored data never gets to call anything else. Takes the interpreter lock
// itself; failures are the registry's serialisation error with the tag.
Result<std::shared_ptr<PySessionRef>, core::SessionRefError> deserialize_session_ref_checked(
    std::span<const std::uint8_t> payload);

}  // namespace drovik::py
