#include "py/llm_error_map.hpp"

#include <nanobind/nanobind.h>

namespace drovik::py {

namespace {

PyObject* text_or_none(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "replace");
}

void set_attr_quietly(PyObject* exc, const char* name, PyObject* value) {
  if (!value || PyObject_SetAttrString(exc, name, value) < 0) PyErr_Clear();
  Py_XDECREF(value);
}

}  // namespace

PyErrValue provider_error_to_py(std::string message, std::string provider, bool has_status, std::uint16_t status,
                                std::optional<std::string> endpoint, std::optional<std::string> request_id,
                                std::optional<std::string> detail, std::optional<std::string> raw_body,
                                std::optional<std::uint64_t> retry_after_ms) {
  GilAcquire gil;
  PyObject* cls = exception_type(ExcClass::ProviderError);
  if (!cls) return PyErrValue::fetch();
  PyObject* exc = std::move(PyErrValue::lazy(cls, std::move(message))).to_exception();
  if (!exc) return PyErrValue::fetch();
  set_attr_quietly(exc, "provider", text_or_none(provider));
  set_attr_quietly(exc, "status", has_status ? PyLong_FromUnsignedLong(status) : Py_NewRef(Py_None));
  set_attr_quietly(exc, "endpoint", text_or_none(endpoint));
  set_attr_quietly(exc, "request_id", text_or_none(request_id));
  set_attr_quietly(exc, "detail", text_or_none(detail));
  set_attr_quietly(exc, "raw_body", text_or_none(raw_body));
  set_attr_quietly(exc, "retry_after_ms",
                   retry_after_ms ? PyLong_FromUnsignedLongLong(*retry_after_ms) : Py_NewRef(Py_None));
  return PyErrValue::from_instance(PyRef::steal(exc));
}

PyErrValue llm_error_to_py(LlmErrorView err) {
  auto of = [&](ExcClass c, std::string msg) { return area_error(c, std::move(msg)); };
  switch (err.kind) {
    case LlmErrorKind::Authentication: return of(ExcClass::AuthError, std::move(err.message));
    case LlmErrorKind::RateLimit: return of(ExcClass::RateLimitError, std::move(err.display));
    case LlmErrorKind::Timeout: return of(ExcClass::TimeoutError, std::move(err.display));
    case LlmErrorKind::Provider:
      return provider_error_to_py(std::move(err.display), std::move(err.provider), err.status.has_value(),
                                  err.status.value_or(0), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt);
    case LlmErrorKind::ProviderHttp:
      return provider_error_to_py(std::move(err.display), std::move(err.provider), true, err.status.value_or(0),
                                  std::move(err.endpoint), std::move(err.request_id), std::move(err.detail),
                                  err.raw_body ? std::move(err.raw_body) : std::optional<std::string>(""),
                                  err.retry_after_ms);
    case LlmErrorKind::Validation: return of(ExcClass::ValidationError, std::move(err.display));
    case LlmErrorKind::ContentPolicy: return of(ExcClass::ContentPolicyError, std::move(err.message));
    case LlmErrorKind::Unsupported: return of(ExcClass::UnsupportedError, std::move(err.message));
    case LlmErrorKind::Compute: return of(ExcClass::ComputeError, std::move(err.display));
    case LlmErrorKind::Media: return of(ExcClass::MediaError, std::move(err.display));
    case LlmErrorKind::Serialization:
    case LlmErrorKind::Request:
    case LlmErrorKind::Completion:
    case LlmErrorKind::Tool: return of(ExcClass::DrovikError, std::move(err.display));
  }
  return of(ExcClass::DrovikError, std::move(err.display));
}

LlmErrorView llm_error_view(const llm::DrovikError& err) {
  using E = llm::DrovikError;
  LlmErrorView v;
  v.kind = static_cast<LlmErrorKind>(err.kind());
  v.display = err.to_string();
  v.message = err.bare_message();
  if (const auto* p = err.get_if<E::Provider>()) {
    v.provider = p->provider;
    v.status = p->status;
  } else if (const auto* h = err.get_if<E::ProviderHttp>()) {
    if (h->details) {
      const llm::ProviderHttpDetails& d = *h->details;
      v.provider = d.provider;
      v.status = d.status;
      v.endpoint = d.endpoint;
      v.request_id = d.request_id;
      v.detail = d.detail;
      v.raw_body = d.raw_body;
      v.retry_after_ms = d.retry_after_ms;
    }
  }
  return v;
}

PyErrValue llm_error_to_py(const llm::DrovikError& err) { return llm_error_to_py(llm_error_view(err)); }

void throw_llm_error(const llm::DrovikError& err) { throw_py_err(llm_error_to_py(err)); }

BindingError into_bridge_error(const llm::DrovikError& err) {
  using K = llm::DrovikError::Kind;
  switch (err.kind()) {
    case K::Auth:
    case K::Validation: return BindingError::invalid_argument(err.to_string());
    case K::Timeout: return BindingError::timeout(err.to_string());
    default: return BindingError::general(err.to_string());
  }
}

}  // namespace drovik::py
