// The shared path of one call of the Anthropic and Gemini providers: the call's span, the send, the
// status rule and, for a completion, the decoding of the reply.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "llm/http/http.hpp"
#include "llm/model.hpp"
#include "runtime/log.hpp"

namespace drovik::llm {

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
