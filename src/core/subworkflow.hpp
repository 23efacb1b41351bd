// Sub-workflow steps (a child run, retried as a whole) and parallel
// sub-workflow steps (several child runs at once, joined by a strategy).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/event.hpp"
#include "runtime/retry.hpp"
#include "core/step_task.hpp"
#include "core/workflow.hpp"
#include "runtime/runtime.hpp"

namespace drovik::core {

// The first present of: the step's own settings, the parent context's
// workflow, pipeline and provider scopes; else the defaults.
RetryConfig effective_child_retry(const SubWorkflowStep& step, const Context& parent);

// The retry loop around child runs: at most max_retries + 1 attempts, each a
// complete run of the step's workflow; yields the step's output event or the
// last attempt's error.
// Each attempt's run opens its span under `span` (the step's), in the parent run's trace.
rt::Task<WfResult<BoxedEvent>> run_child_workflow(const SubWorkflowStep& step, const AnyEvent& event,
                                                  const Context& parent, log::Span span = {});

// The task of a SubWorkflow entry.
rt::Task<void> run_subworkflow_step_task(std::shared_ptr<const StepKind> step, BoxedEvent event, StepEnv env);

// The outcome of one branch of a parallel step.
struct BranchResult {
  std::string name;
  std::size_t index = 0;
  std::optional<WfResult<BoxedEvent>> outcome;  // absent: the branch task failed to produce one
  std::string join_failure;                     // why, when absent
};

// One branch: run_child_workflow on the branch.
rt::Task<BranchResult> parallel_branch_task(SubWorkflowStep branch, BoxedEvent event, Context ctx,
                                            std::size_t index, log::Span span = {});

// The task of a Parallel entry.
rt::Task<void> run_parallel_step_task(std::shared_ptr<const StepKind> step, BoxedEvent event, StepEnv env);

}  // namespace drovik::core
