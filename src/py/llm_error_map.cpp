/*
 * Turns model-layer errors into Python exceptions or into the bridges' error value. A switch on
 * the error's kind picks the exception class and message; the two provider kinds instead build a
 * live exception instance so that structured fields can be attached as attributes. Attribute
 * failures are swallowed, so the caller still gets the provider error itself. The throwing entry
 * point just wraps the same conversion, so both routes give the same exception.
 */
#include "py/llm_error_map.hpp"

#include <nanobind/nanobind.h>

namespace drovik::py {

namespace {

// Returns a new reference. Bytes that are not valid UTF-8 become replacement characters instead of
// raising, and an empty string stays an empty str; only a missing value gives None.
PyObject* text_or_none(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "replace");
}

// Consumes the reference to `value`, even on failure. A null `value` means that its creation
// failed, so the pending error is cleared here and the next attribute starts with none set.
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
  // The attributes need a real object to sit on, so the lazy error is turned into an instance at
  // once.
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

PyErrValue llm_error_to_py(const llm::DrovikError& err) {
  using E = llm::DrovikError;
  using K = E::Kind;
  auto of = [](ExcClass c, std::string msg) { return area_error(c, std::move(msg)); };
  switch (err.kind()) {
    case K::Auth: return of(ExcClass::AuthError, err.bare_message());
    case K::RateLimit: return of(ExcClass::RateLimitError, err.to_string());
    case K::Timeout: return of(ExcClass::TimeoutError, err.to_string());
    case K::Provider: {
      const auto& p = *err.get_if<E::Provider>();
      // The 0 only fills the parameter: without a status, `has_status` is false and the attribute
      // becomes None.
      return provider_error_to_py(err.to_string(), p.provider, p.status.has_value(), p.status.value_or(0),
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    }
    case K::ProviderHttp: {
      // Stands in when the error carries no details; being static, it can be bound by reference
      // like the real ones.
      static const llm::ProviderHttpDetails none;
      const auto& details = err.get_if<E::ProviderHttp>()->details;
      const llm::ProviderHttpDetails& d = details ? *details : none;
      return provider_error_to_py(err.to_string(), d.provider, true, d.status, d.endpoint, d.request_id, d.detail,
                                  d.raw_body, d.retry_after_ms);
    }
    case K::Validation: return of(ExcClass::ValidationError, err.to_string());
    case K::ContentPolicy: return of(ExcClass::ContentPolicyError, err.bare_message());
    case K::Unsupported: return of(ExcClass::UnsupportedError, err.bare_message());
    case K::Compute: return of(ExcClass::ComputeError, err.to_string());
    case K::Media: return of(ExcClass::MediaError, err.to_string());
    case K::Serialization:
    case K::Request:
    case K::Completion:
    case K::Tool: return of(ExcClass::DrovikError, err.to_string());
  }
  // Reached only for a kind value outside the cases above.
  return of(ExcClass::DrovikError, err.to_string());
}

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
