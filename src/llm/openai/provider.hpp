// The OpenAI chat-completions provider.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "llm/http/http.hpp"
#include "llm/http/provider_errors.hpp"
#include "llm/model.hpp"
#include "llm/openai/wire.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace drovik::llm {

struct SpeechRequest;  // llm/openai/audio.hpp
struct AudioResult;    // llm/readers.hpp

inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kOpenAiDefaultModel = "gpt-4.1";

class OpenAiProvider final : public CompletionModel, public std::enable_shared_from_this<OpenAiProvider> {
 public:
  // Key from the options or OPENAI_API_KEY; default model gpt-4.1; the public base URL; a new
  // transport with the default configuration. No network I/O.
  static LlmResult<std::shared_ptr<OpenAiProvider>> from_options(ProviderOptions options);
  static std::shared_ptr<OpenAiProvider> create(std::string api_key, std::string base_url, std::string default_model,
                                                HttpClientHandle client,
                                                std::shared_ptr<const RetryConfig> retry = nullptr);
  // A copy sharing the transport, carrying `retry`.
  std::shared_ptr<OpenAiProvider> with_retry_config(std::shared_ptr<const RetryConfig> retry) const;

  std::string model_id() const override { return default_model_; }
  rt::Task<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  rt::Task<LlmResult<ChunkStreamPtr>> stream(CompletionRequest request) override;
  std::shared_ptr<const RetryConfig> retry_config() const override { return retry_; }
  std::shared_ptr<HttpClient> http_client() const override { return client_; }

  const std::string& base_url() const { return base_url_; }
  // Speech synthesis through <base_url>/audio/speech (llm/openai/audio.hpp); without a key no
  // Authorization header is sent.
  rt::Task<LlmResult<AudioResult>> text_to_speech(SpeechRequest request) const;
  // OpenAiProvider { base_url: ..., default_model: ..., api_key: <redacted> }
  std::string debug() const;

  struct Private {};
  OpenAiProvider(Private, std::string api_key, std::string base_url, std::string default_model,
                 HttpClientHandle client, std::shared_ptr<const RetryConfig> retry);

 private:
  // A chat-completions request to `url` carrying `body` and the key's header.
  LlmResult<HttpRequest> chat_request(const std::string& url, const drovik::Json& body) const;

  std::string api_key_;
  std::string base_url_;
  std::string default_model_;
  HttpClientHandle client_;
  std::shared_ptr<const RetryConfig> retry_;
};

// The reply of a chat call as a CompletionResponse (first choice; arguments text parsed, null when
// it is not JSON; cost from the pricing registry). `keep_extras` also keeps reasoning text and
// citations (the OpenAI-compatible services send them).
LlmResult<CompletionResponse> map_oai_response(OaiResponse reply, bool keep_extras);

// A chat reply body read and mapped as by `map_oai_response`; a body that does not parse is an
// invalid response.
LlmResult<CompletionResponse> read_oai_completion(std::string_view body, bool keep_extras);

// Milliseconds since `start` (saturating), for the duration_ms field of a call's span.
std::uint64_t oai_elapsed_ms(std::chrono::steady_clock::time_point start);

// The "model" member of a request body, or "null" when it has none, for a request's debug event.
std::string oai_body_model(const drovik::Json& body);

// Records duration_ms, the token counts and the finish reason of a finished completion on its span.
void record_completion_span(const log::Span& span, std::chrono::steady_clock::time_point start,
                            const CompletionResponse& r);

// Copies every member of `source` whose key `target` lacks; nothing unless both are objects.
void merge_absent_json_keys(drovik::Json& target, const drovik::Json& source);

}  // namespace drovik::llm
