// The Gemini generate-content provider: request body, completion and streaming.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/gemini/records.hpp"
#include "llm/http/http.hpp"
#include "llm/http/provider_errors.hpp"
#include "llm/model.hpp"
#include "llm/provider_call.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

inline constexpr std::string_view kGeminiBaseUrl = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kGeminiDefaultModel = "gemini-2.5-flash";

class GeminiProvider final : public CompletionModel, public std::enable_shared_from_this<GeminiProvider> {
 public:
  static std::shared_ptr<GeminiProvider> create(ProviderSettings settings);
  std::shared_ptr<GeminiProvider> with_retry_config(std::shared_ptr<const RetryConfig> retry) const;

  std::string model_id() const override { return s_.model; }
  rt::Task<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  rt::Task<LlmResult<ChunkStreamPtr>> stream(CompletionRequest request) override;
  std::shared_ptr<const RetryConfig> retry_config() const override { return s_.retry; }
  std::shared_ptr<HttpClient> http_client() const override { return s_.client; }

  const std::string& base_url() const { return s_.base_url; }
  // <base>/models/<model><suffix>, the model percent-encoded as one path segment so that no model
  // name can change the path or host the key is sent to.
  std::string endpoint(std::string_view model, std::string_view suffix) const;

  struct Private {};
  GeminiProvider(Private, ProviderSettings settings) : s_(std::move(settings)) {}

 private:
  ProviderSettings s_;
};

// Key from the options or GEMINI_API_KEY (an empty key counts as none); the model and base URL
// options verbatim when given; a transport of its own (60 s, 10 s, no user agent).
LlmResult<std::shared_ptr<GeminiProvider>> gemini_provider(ProviderOptions options);

// The POST of one call: x-goog-api-key, then the JSON content type.
LlmResult<HttpRequest> gemini_headers(std::string_view api_key, std::string url, const drovik::Json& body);

// Every byte outside the unreserved set (letters, digits, "-", ".", "_", "~") as %XX.
std::string percent_encode_segment(std::string_view text);

drovik::Json build_gemini_body(const CompletionRequest& request);
// The parts of one message's content; parts that cannot be sent are left out with a warning.
drovik::Json gemini_content_parts(const MessageContent& content);
// One part, or null when it cannot be sent.
drovik::Json gemini_part(const ContentPart& part);
drovik::Json gemini_image_part(const ImageContent& image);
// A tool's JSON data as a function response: an object as it is, anything else as {"result": v}.
drovik::Json gemini_function_response_object(const drovik::Json& data);

// A generate-content reply body as a CompletionResponse.
LlmResult<CompletionResponse> read_gemini_completion(std::string_view body);

// The usage of a reply's usageMetadata (each count 0 when absent).
Decoded<std::optional<TokenUsage>> read_gemini_usage(const std::optional<drovik::Json>& usage_metadata);

// What a Gemini stream keeps between events: the usage and model of the latest event that had them.
struct GeminiStreamState {
  std::optional<TokenUsage> usage;
  std::optional<std::string> model;
  bool finished = false;  // a candidate's finishReason (or "[DONE]") has been read
};
std::optional<LlmResult<StreamChunk>> apply_gemini_sse_payload(std::string_view payload, GeminiStreamState& state);
// The step function over the front of `buffer`.
std::optional<LlmResult<StreamChunk>> parse_gemini_sse_chunk(std::string& buffer, GeminiStreamState& state);

}  // namespace drovik::llm
