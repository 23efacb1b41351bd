// The Python face of the process-global step-builder registry and the small step records of the workflow API:
//
//   StepRegistration          a read-only view of one engine step registration (name, accepts, emits, limit)
//   StepDeserializerRegistry  a stateless view of the engine's step-builder registry
//   StepOutput                one event, several events or none, as Python code builds it explicitly
//
// and the module functions register_step_builder (always refused: the registry holds native builders only),
// lookup_step_builder and registered_step_ids.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/workflow.hpp"
#include "py/class_registry.hpp"
#include "py/gil.hpp"

namespace drovik::py {

struct PyStepRegistration {
  std::shared_ptr<const core::StepRegistration> reg;
};

struct PyStepDeserializerRegistry {};

struct PyStepOutput {
  enum class Kind : std::uint8_t { Single, Multiple, None };
  Kind kind = Kind::None;
  std::vector<nanobind::object> events;  // the Event objects themselves, in order
};

template <>
struct ClassInfo<PyStepRegistration> : ClassInfoDefaults {
  static constexpr const char* name = "StepRegistration";
};
template <>
struct ClassInfo<PyStepDeserializerRegistry> : ClassInfoDefaults {
  static constexpr const char* name = "StepDeserializerRegistry";
};
template <>
struct ClassInfo<PyStepOutput> : ClassInfoDefaults {
  static constexpr const char* name = "StepOutput";
};

// A new StepRegistration object sharing `reg` (interpreter lock held). Throws nb::python_error.
nanobind::object make_step_registration_object(std::shared_ptr<const core::StepRegistration> reg);

}  // namespace drovik::py
