// The chat model of a fal.ai provider: completion and streaming over the provider's language-model endpoint.
//
// A request goes to the endpoint the provider was set up for, moved to a media variant when the conversation
// carries media (route_modality). OpenAI-compatible endpoints are called directly at the run endpoint; the
// OpenRouter and any-LLM families run as queued jobs. Streaming always goes to the run endpoint: the chat body
// with "stream": true for the OpenAI-compatible endpoints, otherwise the endpoint's own body posted to its path
// followed by "/stream", whose events each repeat the whole answer so far.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "llm/fal/provider.hpp"
#include "llm/http/http.hpp"
#include "llm/model.hpp"

namespace drovik::llm {

class FalChatModel final : public CompletionModel {
 public:
  explicit FalChatModel(std::shared_ptr<const FalProvider> provider) : provider_(std::move(provider)) {}

  std::string model_id() const override { return provider_->model(); }
  rt::Task<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  rt::Task<LlmResult<ChunkStreamPtr>> stream(CompletionRequest request) override;
  std::shared_ptr<const RetryConfig> retry_config() const override { return provider_->retry_config(); }
  std::shared_ptr<HttpClient> http_client() const override { return provider_->client(); }

 private:
  std::shared_ptr<const FalProvider> provider_;
};

std::shared_ptr<CompletionModel> fal_chat_model(std::shared_ptr<const FalProvider> provider);

// The state of one fal.ai event stream: bytes received but not yet read, how much of the answer has been
// handed out (in bytes), whether the service's end of the reply (the event with "partial": false, or
// "[DONE]") has been read, and whether the stream has ended.
struct FalEventState {
  std::string buffer;
  std::size_t scanned = 0;  // the buffer holds no blank line that ends before here
  std::size_t emitted = 0;
  bool finished = false;
  bool done = false;
};

// An event longer than this (no blank line) is refused with a stream error.
inline constexpr std::size_t kFalMaxEventBytes = 8 * 1024 * 1024;

// The next chunk or error from the complete events at the front of the buffer (consuming them); none when
// more bytes are needed. An event ends at a blank line (LF LF, or CRLF CRLF). An event whose data is not a
// JSON object is skipped.
std::optional<LlmResult<StreamChunk>> parse_fal_stream_event(FalEventState& state);

class FalEventStream final : public ChunkStream {
 public:
  explicit FalEventStream(HttpByteStreamPtr body) : body_(std::move(body)) {}
  rt::Task<std::optional<LlmResult<StreamChunk>>> next() override;

 private:
  HttpByteStreamPtr body_;
  FalEventState state_;
};

}  // namespace drovik::llm
