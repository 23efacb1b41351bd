#include "py/run_usage.hpp"

#include "llm/middleware/cache.hpp"
#include "llm/middleware/fallback.hpp"
#include "llm/middleware/retry.hpp"
#include "llm/middleware/usage_recording.hpp"
#include "py/convert.hpp"
#include "py/llm/middleware.hpp"
#include "py/gil.hpp"
#include "py/workflow/session_registry.hpp"
#include "telemetry/tracing.hpp"

namespace drovik::py {

namespace {

// Sets `var` (nullptr: it could not be made) to the new reference `value` made by `make`, keeping a pending error
// and dropping any of its own; the token, or nullptr.
template <class Make>
PyObject* set_context_var(PyObject* var, Make make) {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  PyObject* value = var ? make() : nullptr;
  PyObject* token = value ? PyContextVar_Set(var, value) : nullptr;
  Py_XDECREF(value);
  if (!token) PyErr_Clear();
  PyErr_Restore(t, v, tb);
  return token;
}

void reset_context_var(PyObject* var, PyObject* token) {
  if (!token) return;
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  if (PyContextVar_Reset(var, token) != 0) PyErr_Clear();
  Py_DECREF(token);
  PyErr_Restore(t, v, tb);
}

}  // namespace

std::optional<rt::Uuid> current_run_id() {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  std::optional<rt::Uuid> out;
  PyObject* var = session_registry_contextvar();
  PyObject* value = nullptr;
  if (var && PyContextVar_Get(var, nullptr, &value) == 0 && value) out = run_id_of_handle(value);
  Py_XDECREF(value);
  PyErr_Clear();
  PyErr_Restore(t, v, tb);
  return out;
}

PyObject* step_span_contextvar() {
  static PyOnceCell cell;
  return cell.get_or_init([] { return PyContextVar_New("_drovik_step_span", nullptr); });
}

namespace {

constexpr const char* kStepSpanCapsule = "drovik.step_span";

void free_span_capsule(PyObject* capsule) {
  delete static_cast<log::Span*>(PyCapsule_GetPointer(capsule, kStepSpanCapsule));
}

}  // namespace

PyObject* step_span_capsule(const log::Span& span) {
  if (!span) Py_RETURN_NONE;
  auto* held = new log::Span(span);
  PyObject* capsule = PyCapsule_New(held, kStepSpanCapsule, &free_span_capsule);
  if (!capsule) delete held;
  return capsule;
}

StepSpanScope::StepSpanScope(const log::Span& span) {
  if (!span) return;
  token_ = set_context_var(step_span_contextvar(), [&] { return step_span_capsule(span); });
}

StepSpanScope::~StepSpanScope() { reset_context_var(step_span_contextvar(), token_); }

log::Span current_step_span() {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  log::Span out;
  PyObject* var = step_span_contextvar();
  PyObject* value = nullptr;
  if (var && PyContextVar_Get(var, nullptr, &value) == 0 && value && PyCapsule_IsValid(value, kStepSpanCapsule))
    out = *static_cast<log::Span*>(PyCapsule_GetPointer(value, kStepSpanCapsule));
  Py_XDECREF(value);
  PyErr_Clear();
  PyErr_Restore(t, v, tb);
  return out;
}

namespace {

// Whether a usage-recording wrapper sits anywhere in the chain of the module's own wrappers: such a model
// already sends its usage where its owner chose, and counting it again would count it twice.
bool records_usage(const llm::CompletionModel* m) {
  for (int depth = 0; m && depth < 64; ++depth) {
    if (dynamic_cast<const llm::UsageRecordingCompletionModel*>(m)) return true;
    if (const auto* f = dynamic_cast<const llm::FallbackModel*>(m)) {
      for (const auto& inner : f->models()) {
        if (records_usage(inner.get())) return true;
      }
      return false;
    }
    if (const auto* r = dynamic_cast<const llm::RetryCompletionModel*>(m)) {
      m = r->inner().get();
    } else if (const auto* c = dynamic_cast<const llm::CachedCompletionModel*>(m)) {
      m = c->inner().get();
    } else if (const auto* p = dynamic_cast<const PyMiddlewareAdapter*>(m)) {
      m = p->inner().get();
    } else {
      return false;
    }
  }
  return false;
}

bool records_usage(const llm::EmbeddingModel* m) {
  for (int depth = 0; m && depth < 64; ++depth) {
    if (dynamic_cast<const llm::UsageRecordingEmbeddingModel*>(m)) return true;
    const auto* r = dynamic_cast<const llm::RetryEmbeddingModel*>(m);
    if (!r) return false;
    m = r->inner().get();
  }
  return false;
}

template <class Recording, class Model>
std::shared_ptr<Model> recorded_in_run(std::shared_ptr<Model> model) {
  if (!model || records_usage(model.get())) return model;
  auto run_id = current_run_id();
  if (!run_id) return model;
  return std::make_shared<Recording>("workflow", std::move(model), nullptr, *run_id);
}

template <class Parented, class Model>
std::shared_ptr<Model> parented_in_step(std::shared_ptr<Model> model) {
  if (!model) return model;
  log::Span span = current_step_span();
  if (!span) return model;
  return std::make_shared<Parented>(std::move(model), std::move(span));
}

}  // namespace

std::shared_ptr<llm::CompletionModel> with_run_usage(std::shared_ptr<llm::CompletionModel> model) {
  return parented_in_step<telemetry::ParentedCompletionModel>(
      recorded_in_run<llm::UsageRecordingCompletionModel>(std::move(model)));
}

std::shared_ptr<llm::EmbeddingModel> with_run_usage(std::shared_ptr<llm::EmbeddingModel> model) {
  return parented_in_step<telemetry::ParentedEmbeddingModel>(
      recorded_in_run<llm::UsageRecordingEmbeddingModel>(std::move(model)));
}

}  // namespace drovik::py
