// Mapping of the model layer's error to the module's exception classes.
//
// The model layer hands its error over as an `LlmErrorView`: the kind, the display text, and the fields that the
// Python side reads (own message, provider details). The model layer's own error type builds the view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
