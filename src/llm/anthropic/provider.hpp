// The Anthropic Messages provider: request body, completion and streaming.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/http/http.hpp"
#include "llm/http/provider_errors.hpp"
#include "llm/model.hpp"
#include "llm/provider_call.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com/v1";
inline constexpr std::string_view kAnthropicDefaultModel = "claude-sonnet-4-5-20250929";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::uint32_t kAnthropicDefaultMaxTokens = 4096;

class AnthropicProvider final : public CompletionModel, public std::enable_shared_from_this<AnthropicProvider> {
 public:
  // Key from the options or ANTHROPIC_API_KEY (an empty key counts as none); the model and base
  // URL options verbatim when given; a transport of its own (60 s, 10 s, no user agent).
  static LlmResult<std::shared_ptr<AnthropicProvider>> from_options(ProviderOptions options);
  static std::shared_ptr<AnthropicProvider> create(ProviderSettings settings);
  // A copy sharing the transport, carrying `retry`.
  std::shared_ptr<AnthropicProvider> with_retry_config(std::shared_ptr<const RetryConfig> retry) const;

  std::string model_id() const override { return s_.model; }
  rt::Task<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  rt::Task<LlmResult<ChunkStreamPtr>> stream(CompletionRequest request) override;
  std::shared_ptr<const RetryConfig> retry_config() const override { return s_.retry; }
  std::shared_ptr<HttpClient> http_client() const override { return s_.client; }

  const std::string& base_url() const { return s_.base_url; }
  // The POST of one messages call: x-api-key, anthropic-version, then the JSON content type.
  LlmResult<HttpRequest> request_for(const drovik::Json& body) const;

  struct Private {};
  AnthropicProvider(Private, ProviderSettings settings) : s_(std::move(settings)) {}

 private:
  ProviderSettings s_;
};

// ---- request body ------------------------------------------------------------------------------

// The messages body of one call; content the service cannot take is left out with a warning.
drovik::Json build_anthropic_messages_body(std::string_view default_model, const CompletionRequest& request,
                                             bool stream);
// The system instruction that stands in for a response format.
std::string anthropic_structured_output_instruction(const drovik::Json& response_format);
// Text content as a string, otherwise an array of blocks (possibly empty).
drovik::Json anthropic_content_value(const MessageContent& content);
// An image block, or null when the image cannot be sent.
drovik::Json anthropic_image_block(const ImageContent& image);
// The default tool-result content of a tool's data: a string stays a string, anything else
// becomes one text block holding its compact JSON text.
drovik::Json anthropic_tool_result_content(const drovik::Json& data);

// ---- reply -------------------------------------------------------------------------------------

// A messages reply body as a CompletionResponse; a body that does not decode is an invalid
// response carrying the decoder's message.
LlmResult<CompletionResponse> read_anthropic_completion(std::string_view body);

// ---- stream ------------------------------------------------------------------------------------

struct AnthropicPendingToolCall {
  std::string id;
  std::string name;
  std::string input_json;
};

// What one decoded stream keeps between events.
struct AnthropicStreamState {
  std::vector<AnthropicPendingToolCall> pending;  // a stack: fragments go to the top entry
  bool stop_reason_sent = false;
  std::optional<std::string> model;         // from message_start
  std::optional<std::uint32_t> input_tokens;   // from message_start (or message_delta)
  std::optional<std::uint32_t> output_tokens;  // from message_delta
};

// Applies the event carried by one data-line payload; none when it yields nothing.
std::optional<LlmResult<StreamChunk>> apply_anthropic_sse_payload(std::string_view payload,
                                                                  AnthropicStreamState& state);
// The step function over the front of `buffer`: consumes complete lines until one yields an item.
std::optional<LlmResult<StreamChunk>> parse_anthropic_sse_event(std::string& buffer, AnthropicStreamState& state);

}  // namespace drovik::llm
