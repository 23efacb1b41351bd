/*
 * Takes a provider call from its options to a decoded reply or an open stream. The caller opens a
 * span and builds the request, then hands both to send_completion or open_event_stream together
 * with the start time. Both go through the same stages, and the first failure ends the call:
 * request building, transport, the provider's own status rule, then the general status check.
 */
#include "llm/provider_call.hpp"

#include "llm/http/curl_client.hpp"
#include "llm/http/provider_errors.hpp"
#include "llm/openai/provider.hpp"

namespace drovik::llm {

LlmResult<ProviderSettings> settings_from_options(std::string_view provider, ProviderOptions options,
                                                  std::string_view default_base_url, std::string_view default_model) {
  // Only the key is moved out of options; base_url and model are still read below.
  auto key = resolve_provider_api_key(provider, std::move(options.api_key));
  if (!key) return drovik::unexpected(std::move(key).error());
  return ProviderSettings{std::move(key).value(), options.base_url.value_or(std::string(default_base_url)),
                          options.model.value_or(std::string(default_model)), DefaultHttpClient::with_default_config(),
                          nullptr};
}

log::Span completion_call_span(std::string_view target, std::string_view provider, const std::string& model) {
  return DROVIK_SPAN(log::Level::Info, target, "llm.complete", {"provider", provider}, {"model", model},
                     {"prompt_tokens", log::empty}, {"completion_tokens", log::empty}, {"total_tokens", log::empty},
                     {"duration_ms", log::empty}, {"finish_reason", log::empty});
}

log::Span stream_call_span(std::string_view target, std::string_view provider, const std::string& model) {
  return DROVIK_SPAN(log::Level::Info, target, "llm.stream", {"provider", provider}, {"model", model},
                     {"duration_ms", log::empty}, {"chunk_count", log::empty});
}

// The provider view is read after the coroutine has been suspended, so its text must outlive the
// task. A request that failed to build returns its error with nothing sent.
rt::Task<LlmResult<CompletionResponse>> send_completion(HttpClientHandle client, LlmResult<HttpRequest> request,
                                                        std::string_view provider, StatusRule rule, ReplyReader read,
                                                        log::Span span, std::chrono::steady_clock::time_point start) {
  if (!request) co_return drovik::unexpected(std::move(request).error());
  // Copied before the request is moved into the client, because the status check needs it
  // afterwards.
  const std::string url = request->url;
  auto t = client->send(std::move(request).value());
  auto reply = co_await std::move(t);
  if (!reply) co_return drovik::unexpected(std::move(reply).error());
  // Must precede check_status, so that the provider's rule decides a 403 first.
  if (rule.forbidden_is_auth && reply->status == 403) co_return drovik::unexpected(DrovikError::auth("authentication failed"));
  if (auto err = check_status(provider, url, *reply)) co_return drovik::unexpected(std::move(*err));
  auto mapped = read(reply->body);
  // Token counts and the rest are recorded only for a decoded reply; on a failure this function
  // leaves those span fields empty.
  if (mapped) record_completion_span(span, start, *mapped);
  co_return mapped;
}

rt::Task<LlmResult<HttpByteStreamPtr>> open_event_stream(HttpClientHandle client, LlmResult<HttpRequest> request,
                                                         std::string_view provider, StatusRule rule, log::Span span,
                                                         std::chrono::steady_clock::time_point start) {
  if (!request) co_return drovik::unexpected(std::move(request).error());
  const std::string url = request->url;
  auto t = client->send_streaming(std::move(request).value());
  auto reply = co_await std::move(t);
  if (!reply) co_return drovik::unexpected(std::move(reply).error());
  if (rule.forbidden_is_auth && reply->status == 403) co_return drovik::unexpected(DrovikError::auth("authentication failed"));
  // Only a provider that supplies a text gets this error; otherwise a 404 falls through to the
  // general check.
  if (reply->status == 404 && rule.stream_not_found)
    co_return drovik::unexpected(DrovikError::model_not_found(*rule.stream_not_found));
  if (auto err = check_stream_status(provider, url, reply->status, reply->headers))
    co_return drovik::unexpected(std::move(*err));
  // Measures the time until the stream is open, not until it ends; the body is handed on unread.
  span.record("duration_ms", oai_elapsed_ms(start));
  co_return std::move(reply->body);
}

}  // namespace drovik::llm
