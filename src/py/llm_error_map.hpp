// Mapping of the model layer's error to the module's exception classes, and to the bridges' error value.
//
// `llm_error_to_py(llm::DrovikError)` is the conversion every Python-facing operation uses; the private helper
// module builds real model-layer errors from Python arguments so that the mapping can be exercised without a
// provider.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "llm/error.hpp"
#include "py/errors.hpp"

namespace drovik::py {

// The module's exception for a model-layer error: the class by kind (DrovikError itself for serialisation,
// request, completion and tool), the message being the display text, or the own message for authentication,
// content policy and unsupported. The provider kinds go through provider_error_to_py and take the interpreter
// lock themselves. Never fails.
PyErrValue llm_error_to_py(const llm::DrovikError& err);
// Raises llm_error_to_py(err) as the pending exception and throws nb::python_error.
[[noreturn]] void throw_llm_error(const llm::DrovikError& err);

// The bridges' error value for a model-layer error: InvalidArgument for the authentication and validation kinds,
// Timeout for the time-out kind, Llm for every other kind; the text is always the error's display text. Raised
// by binding_error_to_py_err as ValueError, the built-in TimeoutError or RuntimeError. Never fails.
BindingError into_bridge_error(const llm::DrovikError& err);

// A ProviderError instance carrying `provider`, `status`, `endpoint`, `request_id`, `detail`, `raw_body` and
// `retry_after_ms` (set in that order; a failing attribute is skipped). Takes the interpreter lock itself.
PyErrValue provider_error_to_py(std::string message, std::string provider, bool has_status, std::uint16_t status,
                                std::optional<std::string> endpoint, std::optional<std::string> request_id,
                                std::optional<std::string> detail, std::optional<std::string> raw_body,
                                std::optional<std::uint64_t> retry_after_ms);

}  // namespace drovik::py
