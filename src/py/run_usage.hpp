// The run a step body belongs to, as seen from the model calls that body makes: a context variable holds the
// run's usage sink (with its registry) while a step runs, so that a completion started inside it adds its usage and
// cost to that run's totals, once, whatever wrappers the model is made of.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>

#include "llm/middleware/usage_scope.hpp"
#include "llm/middleware/usage_sink.hpp"
#include "llm/model.hpp"
#include "runtime/log.hpp"
#include "runtime/util.hpp"

namespace drovik::py {

// The id of the run whose step is running: the one the run's registry handle carries in the registry variable
// (py/convert.hpp, session_registry.hpp), which a step sets while it runs. Interpreter lock held; never raises.
std::optional<rt::Uuid> current_run_id();

// The usage sink of the run whose step is running: the one the run's registry handle carries in the registry
// variable (py/convert.hpp, session_registry.hpp), which a step sets while it runs; null outside a step.
// Interpreter lock held; never raises.
llm::UsageSinkHandle current_usage_sink();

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

// The call of a counting wrapper that Python code runs inside of (llm/middleware/usage_scope.hpp): the context
// variable "_drovik_usage_scope" holds its scope (an opaque capsule) in the contexts that the engine runs Python code
// in while the call is in progress, and a counting wrapper made there notes in it what it counted, so that the
// outer wrapper does not count the reply the Python code hands back again (when it is of the same kind and counts
// into the same sink).
//
// The scope the variable holds in the current context (null when unset). Interpreter lock held; never raises.
llm::UsageCountScopeHandle current_context_count_scope();
// A new reference to a copy of `base` (nullptr: of the current context) in which the variable holds `scope`; nullptr
// with the error set. Interpreter lock held.
PyObject* context_in_count_scope(PyObject* base, const llm::UsageCountScopeHandle& scope);

// `model` as a call made in the current context uses it: counting what each call spent into the current run's
// usage sink when a step of a run is running (outermost, so that a call counts once whatever wrappers, usage
// recording ones included, it passes through; a response served from the cache counts nothing), and opening its
// spans under the current step's span when there is one; else `model` unchanged. Interpreter lock held.
std::shared_ptr<llm::CompletionModel> with_run_usage(std::shared_ptr<llm::CompletionModel> model);
std::shared_ptr<llm::EmbeddingModel> with_run_usage(std::shared_ptr<llm::EmbeddingModel> model);

}  // namespace drovik::py
