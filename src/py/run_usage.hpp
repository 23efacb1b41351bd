// The run a step body belongs to, as seen from the model calls that body makes: a context variable holds the
// run's id (with its registry) while a step runs, so that a completion started inside it adds its usage and cost to that run's
// totals (the run's stream counts every UsageEvent it carries).
#pragma once

#include <Python.h>

#include <memory>
#include <optional>

#include "llm/model.hpp"
#include "runtime/log.hpp"
#include "runtime/util.hpp"

namespace drovik::py {

// The id of the run whose step is running: the one the run's registry handle carries in the registry variable
// (py/convert.hpp, session_registry.hpp), which a step sets while it runs. Interpreter lock held; never raises.
std::optional<rt::Uuid> current_run_id();

// The step's span as the model calls of its body see it: the context variable "_drovik_step_span" holds it (an
// opaque capsule) while a step runs whose span some layer records. Borrowed, nullptr with the error set when it
// cannot be made. Interpreter lock held.
PyObject* step_span_contextvar();
// A new capsule holding `span`, or None for a none span; nullptr with the error set. Interpreter lock held.
PyObject* step_span_capsule(const log::Span& span);

// Sets the step-span variable to `span` for its lifetime (nothing for a none span); errors are dropped, a pending
// error is kept. Interpreter lock held.
class StepSpanScope {
 public:
  explicit StepSpanScope(const log::Span& span);
  ~StepSpanScope();
  StepSpanScope(const StepSpanScope&) = delete;
  StepSpanScope& operator=(const StepSpanScope&) = delete;

 private:
  PyObject* token_ = nullptr;
};

// The span the variable holds in the current context (none when unset). Interpreter lock held; never raises.
log::Span current_step_span();

// `model` as a call made in the current context uses it: recording the usage of each call into the current run
// when one is set (and no usage-recording wrapper sits in the model's chain of wrappers), and opening its spans
// under the current step's span when there is one; else `model` unchanged. Interpreter lock held.
std::shared_ptr<llm::CompletionModel> with_run_usage(std::shared_ptr<llm::CompletionModel> model);
std::shared_ptr<llm::EmbeddingModel> with_run_usage(std::shared_ptr<llm::EmbeddingModel> model);

}  // namespace drovik::py
