#include "py/run_usage.hpp"

#include "llm/middleware/usage_recording.hpp"
#include "py/gil.hpp"

namespace drovik::py {

PyObject* run_id_contextvar() {
  static PyOnceCell cell;
  return cell.get_or_init([] { return PyContextVar_New("_drovik_run_id", Py_None); });
}

RunIdScope::RunIdScope(const std::optional<rt::Uuid>& run_id) {
  if (!run_id) return;
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  PyObject* var = run_id_contextvar();
  const std::string text = run_id->to_string();
  PyObject* value = var ? PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())) : nullptr;
  if (value) token_ = PyContextVar_Set(var, value);
  Py_XDECREF(value);
  if (!token_) PyErr_Clear();
  PyErr_Restore(t, v, tb);
}

RunIdScope::~RunIdScope() {
  if (!token_) return;
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  if (PyContextVar_Reset(run_id_contextvar(), token_) != 0) PyErr_Clear();
  Py_DECREF(token_);
  PyErr_Restore(t, v, tb);
}

std::optional<rt::Uuid> current_run_id() {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  std::optional<rt::Uuid> out;
  PyObject* var = run_id_contextvar();
  PyObject* value = nullptr;
  if (var && PyContextVar_Get(var, nullptr, &value) == 0 && value && PyUnicode_Check(value)) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(value, &n)) {
      auto parsed = rt::parse_uuid(std::string_view(s, static_cast<std::size_t>(n)));
      if (parsed) out = *parsed;
    }
  }
  Py_XDECREF(value);
  PyErr_Clear();
  PyErr_Restore(t, v, tb);
  return out;
}

std::shared_ptr<llm::CompletionModel> with_run_usage(std::shared_ptr<llm::CompletionModel> model) {
  if (!model) return model;
  // A model that records its own usage already sends it where its owner chose.
  if (dynamic_cast<llm::UsageRecordingCompletionModel*>(model.get())) return model;
  auto run_id = current_run_id();
  if (!run_id) return model;
  return std::make_shared<llm::UsageRecordingCompletionModel>("workflow", std::move(model), nullptr, *run_id);
}

}  // namespace drovik::py
