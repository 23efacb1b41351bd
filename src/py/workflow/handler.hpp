// The Python handle of one started run, and the result record it delivers.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <memory>
#include <mutex>
#include <optional>

#include "core/handler.hpp"
#include "core/usage.hpp"
#include "core/workflow.hpp"
#include "runtime/semaphore.hpp"
#include "py/class_registry.hpp"
#include "py/gil.hpp"

namespace drovik::py {

// The run's event subscription, shared by every iterator made from one handler; one iterator waits at a time.
struct StreamSlot {
  rt::Semaphore turn{1};
  core::EventStream stream;
  core::SharedRegistry registry;
};

// The engine run handle, present until `result` takes it out.
struct HandlerSlot {
  std::mutex mu;
  std::optional<core::WorkflowHandler> handle;
  core::SharedRegistry registry;
  // Keeps the engine workflow alive for as long as its run can be reached.
  std::shared_ptr<const core::Workflow> workflow;
  std::shared_ptr<StreamSlot> stream;
};

struct PyWorkflowHandler {
  std::shared_ptr<HandlerSlot> slot;
};

struct PyEventStream {
  std::shared_ptr<StreamSlot> slot;
};

struct PyWorkflowResult {
  PyRef event;  // an Event object
  core::SharedRegistry session_refs;
  core::TokenUsage usage_total;
  double cost_total_usd = 0.0;
};

template <>
struct ClassInfo<PyWorkflowHandler> : ClassInfoDefaults {
  static constexpr const char* name = "WorkflowHandler";
};
template <>
struct ClassInfo<PyEventStream> : ClassInfoDefaults {
  static constexpr const char* name = "_EventStream";
};
template <>
struct ClassInfo<PyWorkflowResult> : ClassInfoDefaults {
  static constexpr const char* name = "WorkflowResult";
};

// A new WorkflowHandler object over a started run (interpreter lock held). Throws nb::python_error.
nanobind::object make_handler_object(core::WorkflowHandler handle, std::shared_ptr<const core::Workflow> workflow);

}  // namespace drovik::py
