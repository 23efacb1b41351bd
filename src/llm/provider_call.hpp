// The shared path of one call of the Anthropic and Gemini providers: the call's span, the send, the
// status rule and, for a completion, the decoding of the reply.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/http/http.hpp"
#include "llm/model.hpp"
#include "runtime/log.hpp"

namespace drovik::llm {

struct ProviderOptions;

// What a keyed cloud provider is made of; never changed after construction.
struct ProviderSettings {
  std::string api_key;
  std::string base_url;
  std::string model;  // used when a request names none
  HttpClientHandle client;
  std::shared_ptr<const RetryConfig> retry;  // set only on copies made by with_retry_config
};

// The key from the options or the provider's environment variable (an empty key counts as none), the
// model and base URL options verbatim when given, else the defaults; a transport of its own (60 s,
// 10 s, no user agent).
LlmResult<ProviderSettings> settings_from_options(std::string_view provider, ProviderOptions options,
                                                  std::string_view default_base_url, std::string_view default_model);

// Where a provider's status rule departs from check_status / check_stream_status.
struct StatusRule {
  bool forbidden_is_auth = false;               // 403 is an authentication failure too
  std::optional<std::string> stream_not_found;  // the text of a 404 when opening a stream
};

// "llm.complete" (provider, model, then the token counts, duration and finish reason recorded later) and
// "llm.stream" (provider, model, duration_ms, chunk_count).
log::Span completion_call_span(std::string_view target, std::string_view provider, const std::string& model);
log::Span stream_call_span(std::string_view target, std::string_view provider, const std::string& model);

using ReplyReader = LlmResult<CompletionResponse> (*)(std::string_view body);

// Sends `request`, judges the status and decodes a success with `read`; records the figures on `span`.
rt::Task<LlmResult<CompletionResponse>> send_completion(HttpClientHandle client, LlmResult<HttpRequest> request,
                                                        std::string_view provider, StatusRule rule, ReplyReader read,
                                                        log::Span span, std::chrono::steady_clock::time_point start);

// Sends `request` for a stream and gives its body once the status is a success (duration_ms recorded).
rt::Task<LlmResult<HttpByteStreamPtr>> open_event_stream(HttpClientHandle client, LlmResult<HttpRequest> request,
                                                         std::string_view provider, StatusRule rule, log::Span span,
                                                         std::chrono::steady_clock::time_point start);

}  // namespace drovik::llm
