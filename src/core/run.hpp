// Starting runs: fresh runs, resumed runs, the loop task, and workflows built
// from step ids.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/event_loop.hpp"
#include "core/handler.hpp"
#include "core/step_task.hpp"
#include "core/workflow.hpp"

namespace drovik::core {

// Starts a run's loop task on `ex` (the loop inside the run's span, then the end-of-stream marker on the run's
// stream) and returns its handle.
JoinHandle spawn_event_loop(asio::any_io_executor ex, EventLoopArgs args);

// Builds a workflow from the steps registered under `step_ids` (UnknownStep
// for an id that is not registered).
WfResult<Workflow> build_named_workflow(std::string name, const std::vector<std::string_view>& step_ids);

// Runs `wf` to its end and returns the result (a convenience for callers that
// only want the outcome).
rt::Task<WfResult<WorkflowResult>> run_to_end(const Workflow& wf, Json input);

}  // namespace drovik::core
