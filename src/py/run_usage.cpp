#include "py/run_usage.hpp"

#include "llm/middleware/usage_recording.hpp"
#include "py/convert.hpp"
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

namespace {

// `read(handle)` of the registry variable's value in the current context (a default value when unset), keeping a
// pending error.
template <class Read>
auto read_registry_var(Read read) -> decltype(read(nullptr)) {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  decltype(read(nullptr)) out{};
  PyObject* var = session_registry_contextvar();
  PyObject* value = nullptr;
  if (var && PyContextVar_Get(var, nullptr, &value) == 0 && value) out = read(value);
  Py_XDECREF(value);
  PyErr_Clear();
  PyErr_Restore(t, v, tb);
  return out;
}

}  // namespace

std::optional<rt::Uuid> current_run_id() { return read_registry_var(&run_id_of_handle); }

llm::UsageSinkHandle current_usage_sink() { return read_registry_var(&usage_sink_of_handle); }

PyObject* step_span_contextvar() {
  static PyOnceCell cell;
  return cell.get_or_init([] { return PyContextVar_New("_drovik_step_span", nullptr); });
}

namespace {

// What `read` makes of the pointer held by the capsule named `name` that the context variable `var_of()` gives
// (null when it cannot be made) has in the current context; `T()` when it holds none. A pending error stays as it
// was.
template <class T, class Read>
T read_context_capsule(PyObject* (*var_of)(), const char* name, Read read) {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  T out{};
  PyObject* var = var_of();
  PyObject* value = nullptr;
  if (var && PyContextVar_Get(var, nullptr, &value) == 0 && value && PyCapsule_IsValid(value, name))
    out = read(PyCapsule_GetPointer(value, name));
  Py_XDECREF(value);
  PyErr_Clear();
  PyErr_Restore(t, v, tb);
  return out;
}

constexpr const char* kStepSpanCapsule = "drovik.step_span";

void free_span_capsule(PyObject* capsule) {
  delete static_cast<log::WeakSpan*>(PyCapsule_GetPointer(capsule, kStepSpanCapsule));
}

}  // namespace

// The capsule refers to the span without holding it open: copies of the context (tasks the step starts, a
// context a step keeps) outlive the step, and the step's span, with its run's, closes when the step ends.
PyObject* step_span_capsule(const log::Span& span) {
  if (!span) Py_RETURN_NONE;
  auto* held = new log::WeakSpan(span);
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
  return read_context_capsule<log::Span>(&step_span_contextvar, kStepSpanCapsule,
                                         [](void* p) { return static_cast<log::WeakSpan*>(p)->lock(); });
}

namespace {

constexpr const char* kCountScopeCapsule = "drovik.usage_count_scope";

PyObject* count_scope_contextvar() {
  static PyOnceCell cell;
  return cell.get_or_init([] { return PyContextVar_New("_drovik_usage_scope", nullptr); });
}

void free_count_scope_capsule(PyObject* capsule) {
  delete static_cast<llm::UsageCountScopeHandle*>(PyCapsule_GetPointer(capsule, kCountScopeCapsule));
}

}  // namespace

llm::UsageCountScopeHandle current_context_count_scope() {
  return read_context_capsule<llm::UsageCountScopeHandle>(
      &count_scope_contextvar, kCountScopeCapsule, [](void* p) { return *static_cast<llm::UsageCountScopeHandle*>(p); });
}

PyObject* context_in_count_scope(PyObject* base, const llm::UsageCountScopeHandle& scope) {
  PyObject* var = count_scope_contextvar();
  if (!var) return nullptr;
  PyObject* ctx = base ? PyContext_Copy(base) : PyContext_CopyCurrent();
  if (!ctx) return nullptr;
  auto* held = new llm::UsageCountScopeHandle(scope);
  PyObject* capsule = PyCapsule_New(held, kCountScopeCapsule, &free_count_scope_capsule);
  if (!capsule) {
    delete held;
    Py_DECREF(ctx);
    return nullptr;
  }
  // A fresh copy, entered nowhere else: set inside it, then left.
  bool ok = PyContext_Enter(ctx) == 0;
  if (ok) {
    PyObject* token = PyContextVar_Set(var, capsule);
    ok = token != nullptr;
    Py_XDECREF(token);
    if (PyContext_Exit(ctx) != 0) ok = false;
  }
  Py_DECREF(capsule);
  if (!ok) {
    Py_DECREF(ctx);
    return nullptr;
  }
  return ctx;
}

namespace {

// A counting wrapper made in the current context: inside the call of one further out that counts into the same
// sink (through Python code below it), it notes its calls in that call's scope.
template <class Counting, class Model>
std::shared_ptr<Model> counted_in_run(std::shared_ptr<Model> model) {
  if (!model) return model;
  llm::UsageSinkHandle sink = current_usage_sink();
  if (!sink) return model;
  return std::make_shared<Counting>(std::move(model), std::move(sink), current_context_count_scope());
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
      counted_in_run<llm::UsageCountingCompletionModel>(std::move(model)));
}

std::shared_ptr<llm::EmbeddingModel> with_run_usage(std::shared_ptr<llm::EmbeddingModel> model) {
  return parented_in_step<telemetry::ParentedEmbeddingModel>(
      counted_in_run<llm::UsageCountingEmbeddingModel>(std::move(model)));
}

}  // namespace drovik::py
