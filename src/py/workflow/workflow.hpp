// The Python Workflow: a name, its step wrappers and its run settings. Its runs share one engine workflow where
// they can (see shared_engine); otherwise the engine workflow is built afresh for every run. Either way a change to
// a step wrapper reaches the runs started after it.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/retry.hpp"
#include "core/session_ref.hpp"
#include "core/input_ledger.hpp"
#include "core/workflow.hpp"
#include "py/borrow.hpp"
#include "py/bridge.hpp"
#include "py/class_registry.hpp"

namespace drovik::py {

using InputLedger = core::InputLedger;

struct PyWorkflow {
  std::optional<double> timeout;  // seconds for the whole run; none: the engine default
  bool no_time_limit = false;     // set by WorkflowBuilder.no_timeout(): the run has no limit at all
  std::string name;
  std::vector<nanobind::object> steps;  // _StepWrapper objects
  std::vector<nanobind::object> sub_workflow_steps;  // SubWorkflowStep objects (py/workflow/subworkflow.hpp)
  std::vector<nanobind::object> parallel_steps;      // ParallelSubWorkflowsStep objects
  std::optional<core::Duration> step_timeout;  // given to every regular step
  std::optional<core::RetryConfig> retry_config;  // the workflow-level retry settings
  bool auto_publish_events = true;
  core::SessionPausePolicy session_pause_policy = core::SessionPausePolicy::PickleOrError;
  // The engine workflow that runs share, made at the first run that can use one (interpreter lock held), and the
  // step_wrapper_changes() it was made at: a change to a wrapper makes the next run build it again.
  mutable std::shared_ptr<const core::Workflow> shared_engine;
  mutable std::uint64_t shared_engine_changes = 0;
};

// Assembles a Workflow piece by piece; every configuring method returns the builder itself.
// The builder's use by one setting call: taken for the call's length, so that a call made meanwhile (from Python
// code the conversion of an argument runs, or from another thread) is refused with "Already borrowed". A builder
// moved into its Python object starts unused.
struct BuilderUse {
  BorrowFlag flag;
  BuilderUse() = default;
  BuilderUse(BuilderUse&&) noexcept {}
  BuilderUse& operator=(BuilderUse&&) noexcept { return *this; }
};

struct PyWorkflowBuilder {
  std::optional<double> timeout = 300.0;  // none after no_timeout(): no limit
  std::string name;
  std::vector<nanobind::object> steps;
  std::vector<nanobind::object> sub_workflow_steps;
  std::vector<nanobind::object> parallel_steps;
  std::optional<core::Duration> step_timeout;
  std::optional<core::RetryConfig> retry_config;
  nanobind::object checkpoint_store;  // kept on the builder only
  bool auto_publish_events = true;
  bool checkpoint_after_step = false;
  bool with_history = false;
  core::SessionPausePolicy session_pause_policy = core::SessionPausePolicy::PickleOrError;
  BuilderUse in_use;
};

template <>
struct ClassInfo<PyWorkflowBuilder> : ClassInfoDefaults {
  static constexpr const char* name = "WorkflowBuilder";
};

template <>
struct ClassInfo<PyWorkflow> : ClassInfoDefaults {
  static constexpr const char* name = "Workflow";
};

// Seconds as a duration rounded to the nanosecond. Throws ValueError for a value that is no duration (negative,
// not a number, too large).
core::Duration seconds_to_duration(double s);
// Seconds known to be neither negative, nor NaN, nor 2^64 or more, as a duration rounded to the nanosecond; a longer
// one than the clock can add safely (about 146 years) is taken as that long.
core::Duration clamped_duration(double s);

// The engine workflow of one run (interpreter lock held). Throws nb::python_error: ValueError for a workflow
// without steps or a timeout that is no duration.
std::shared_ptr<const core::Workflow> build_workflow(const PyWorkflow& wf, const SharedLocals& locals);
// As above; with `inputs`, every input request that a step returns is recorded in the input ledger of its run
// (the caller hands `inputs` to the run as its ledger).
std::shared_ptr<const core::Workflow> build_workflow(const PyWorkflow& wf, const SharedLocals& locals,
                                                     const std::shared_ptr<InputLedger>& inputs);

}  // namespace drovik::py
