// The run a step body belongs to, as seen from the model calls that body makes: a context variable holds the
// run's id while a step runs, so that a completion started inside it adds its usage and cost to that run's
// totals (the run's stream counts every UsageEvent it carries).
#pragma once

#include <Python.h>

#include <memory>
#include <optional>

#include "llm/model.hpp"
#include "runtime/log.hpp"
#include "runtime/util.hpp"

namespace drovik::py {

// The context variable "_drovik_run_id" (a str or None); borrowed, nullptr with the error set when it cannot
// be made. Interpreter lock held.
PyObject* run_id_contextvar();

// A new str holding the 36-character lower-case hyphenated form of `id` (the variable's value for that run), or
// nullptr with the error set. Interpreter lock held.
PyObject* run_id_text(const rt::Uuid& id);

// (Coroutine steps set it inside their own task, through the step wrapper of workflow/session_registry.cpp.)
// Sets the variable to `run_id` for its lifetime in the current context (interpreter lock held; errors are
// dropped, a pending error is kept).
class RunIdScope {
 public:
  explicit RunIdScope(const std::optional<rt::Uuid>& run_id);
  ~RunIdScope();
  RunIdScope(const RunIdScope&) = delete;
  RunIdScope& operator=(const RunIdScope&) = delete;

 private:
  PyObject* token_ = nullptr;
};

// The id the variable holds in the current context. Interpreter lock held; never raises.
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
