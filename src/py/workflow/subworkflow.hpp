// Sub-workflow steps in Python: a Workflow run as one step of another workflow (SubWorkflowStep), several run
// at once and joined by a JoinStrategy (ParallelSubWorkflowsStep).
//
// Both classes are immutable descriptions. A WorkflowBuilder takes them with add_subworkflow_step and
// add_parallel_subworkflows; every run of the parent turns them into engine steps afresh (the child workflows
// are built for that run, with the parent's event loop for their coroutine steps). The parent event's JSON form
// becomes the child's start data, and the child's result comes back as a DynamicEvent named
// "<step name>::output" whose data is that result.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "runtime/retry.hpp"
#include "core/workflow.hpp"
#include "py/bridge.hpp"
#include "py/class_registry.hpp"
#include "py/enum.hpp"

namespace drovik::py {

struct PyWorkflow;

struct JoinStrategyEnum {
  static constexpr char name[] = "JoinStrategy";
  static constexpr const char* doc =
      "How a parallel step joins its branches.\n"
      "\n"
      "Members: ``WaitAll`` (0, the default): wait for every branch and fail when one fails;\n"
      "``FirstCompletes`` (1): take the first branch that succeeds and cancel the others.";
  static constexpr std::array<const char*, 2> members{"WaitAll", "FirstCompletes"};
};

struct PySubWorkflowStep {
  std::string name;
  std::vector<std::string> accepts;
  std::vector<std::string> emits;
  nanobind::object workflow;  // a Workflow
  std::optional<core::Duration> timeout;
  std::optional<core::RetryConfig> retry_config;
  std::size_t depth = 1;  // levels of sub-workflow steps from this one down to a child without any
};

struct PyParallelSubWorkflowsStep {
  std::string name;
  std::vector<std::string> accepts;
  std::vector<std::string> emits;
  std::vector<nanobind::object> branches;  // SubWorkflowStep objects, in the order given
  core::JoinStrategy join_strategy = core::JoinStrategy::WaitAll;
  std::size_t depth = 0;  // the deepest branch
};

// The most levels of sub-workflow steps inside one another. Building and releasing nested workflows recurses
// once per level, so a deeper chain is refused when it is made.
inline constexpr std::size_t kMaxSubWorkflowDepth = 128;

template <>
struct ClassInfo<PySubWorkflowStep> : ClassInfoDefaults {
  static constexpr const char* name = "SubWorkflowStep";
};
template <>
struct ClassInfo<PyParallelSubWorkflowsStep> : ClassInfoDefaults {
  static constexpr const char* name = "ParallelSubWorkflowsStep";
};

// The engine form of one sub-workflow step for a parent run whose coroutine steps use `locals` (interpreter
// lock held). Throws what building the child workflow throws.
core::SubWorkflowStep sub_workflow_step_to_engine(const PySubWorkflowStep& step, const SharedLocals& locals);

// Adds the workflow's sub-workflow steps, then its parallel steps, in order, to the engine builder of one run.
// Throws nb::python_error (the exception of a child workflow that cannot be built).
void add_sub_workflow_steps(core::WorkflowBuilder& builder, const PyWorkflow& wf, const SharedLocals& locals);

}  // namespace drovik::py

DROVIK_PY_ENUM_CASTER(drovik::core::JoinStrategy, drovik::py::JoinStrategyEnum)
