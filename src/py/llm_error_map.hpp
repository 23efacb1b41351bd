// Mapping of the model layer's error to the module's exception classes, and to the bridges' error value.
//
// `llm_error_to_py(llm::DrovikError)` is the conversion every Python-facing operation uses. `LlmErrorView` is
// the same error taken apart into plain fields (kind, display text, own message, provider details); the private
// helper module builds one from Python arguments so that the mapping can be exercised without a provider.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "llm/error.hpp"
#include "py/errors.hpp"

namespace drovik::py {

// The 14 kinds of the model-layer error, in their declaration order.
enum class LlmErrorKind : std::uint8_t {
  Authentication,
  RateLimit,
  Timeout,
  Provider,
  ProviderHttp,
  Validation,
  ContentPolicy,
  Unsupported,
  Serialization,
  Request,
  Completion,
  Compute,
  Media,
  Tool,
};

struct LlmErrorView {
  LlmErrorKind kind = LlmErrorKind::Request;
  std::string display;  // the error's full display text
  std::string message;  // own message (authentication, content policy, unsupported)
  // Provider and provider HTTP kinds.
  std::string provider;
  std::optional<std::uint16_t> status;
  // Provider HTTP kind only.
  std::optional<std::string> endpoint;
  std::optional<std::string> request_id;
  std::optional<std::string> detail;
  std::optional<std::string> raw_body;
  std::optional<std::uint64_t> retry_after_ms;
};

// The view of a model-layer error (display text, own message, provider details copied out).
LlmErrorView llm_error_view(const llm::DrovikError& err);

// The module's exception for a model-layer error (see the view form below for the table). Never fails; the
// provider kinds take the interpreter lock themselves.
PyErrValue llm_error_to_py(const llm::DrovikError& err);
// Raises llm_error_to_py(err) as the pending exception and throws nb::python_error.
[[noreturn]] void throw_llm_error(const llm::DrovikError& err);

// The bridges' error value for a model-layer error: InvalidArgument for the authentication and validation kinds,
// Timeout for the time-out kind, Llm for every other kind; the text is always the error's display text. Raised
// by binding_error_to_py_err as ValueError, the built-in TimeoutError or RuntimeError. Never fails.
BindingError into_bridge_error(const llm::DrovikError& err);

// The class by kind (DrovikError itself for serialisation, request, completion and tool), the message being the
// display text, or the own message for authentication, content policy and unsupported. The provider kinds go
// through provider_error_to_py. Never fails.
PyErrValue llm_error_to_py(LlmErrorView err);

// A ProviderError instance carrying `provider`, `status`, `endpoint`, `request_id`, `detail`, `raw_body` and
// `retry_after_ms` (set in that order; a failing attribute is skipped). Takes the interpreter lock itself.
PyErrValue provider_error_to_py(std::string message, std::string provider, bool has_status, std::uint16_t status,
                                std::optional<std::string> endpoint, std::optional<std::string> request_id,
                                std::optional<std::string> detail, std::optional<std::string> raw_body,
                                std::optional<std::uint64_t> retry_after_ms);

}  // namespace drovik::py
