// How every cloud provider turns a reply that is not a success into an error, and finds its key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "llm/error.hpp"
#include "llm/http/http.hpp"

namespace drovik::llm {

inline constexpr std::size_t kMaxKeptErrorBody = 4096;

// The options the provider constructors take; an empty api_key counts as absent.
struct ProviderOptions {
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;

  // ProviderOptions(api_key=<set>|None, model=..., base_url=...): the key itself is never shown.
  std::string debug() const;
};

// DrovikError::ProviderHttp from a buffered reply: detail from the body, request id and retry
// delay from the headers, raw body cut to 4096 bytes at a character boundary.
DrovikError provider_http_error(std::string_view provider, std::string_view endpoint, const HttpResponse& reply);
// The same for a streamed reply whose body is never read: empty raw body, no detail.
DrovikError provider_http_error_streaming(std::string_view provider, std::string_view endpoint,
                                          std::uint16_t status, const HeaderPairs& headers);

// The provider status rule of the OpenAI-format providers. None for 2xx.
std::optional<DrovikError> check_status(std::string_view provider, std::string_view endpoint,
                                        const HttpResponse& reply);
std::optional<DrovikError> check_stream_status(std::string_view provider, std::string_view endpoint,
                                               std::uint16_t status, const HeaderPairs& headers);

std::optional<std::string> parse_error_detail(std::string_view body);
std::optional<std::string> extract_request_id(const HeaderPairs& headers);
std::optional<std::uint64_t> parse_retry_after_ms(const HeaderPairs& headers);
// The body text as kept in an error: whole up to 4096 bytes, else cut with a truncation note.
std::string truncate_error_body(std::string text);
DrovikError model_not_found_error();

// The explicit key when present and not empty, else the provider's environment variable.
LlmResult<std::string> resolve_provider_api_key(std::string_view provider, std::optional<std::string> explicit_key);
std::optional<std::string_view> provider_env_var(std::string_view provider);

struct ProviderEnvVar {
  std::string_view provider;
  std::string_view variable;
};
// The 15 (provider, variable) pairs, in table order.
std::span<const ProviderEnvVar> provider_env_vars();

}  // namespace drovik::llm
