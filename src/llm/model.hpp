// The model interfaces: chat models and embedding models as tables of asynchronous operations
// behind shared handles. Providers, local engines and decorators (retry, cache, fallback, usage
// recording) implement the same interfaces, so they stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/error.hpp"
#include "llm/message.hpp"
#include "llm/response.hpp"
#include "llm/retry_config.hpp"
#include "llm/stream.hpp"
#include "llm/tool.hpp"
#include "llm/usage.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"

namespace drovik::llm {

class HttpClient;  // llm/http/http.hpp

struct CompletionRequest {
  std::vector<ChatMessage> messages;
  std::vector<ToolDefinition> tools;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> top_p;
  std::optional<drovik::Json> response_format;
  std::optional<std::string> model;  // replaces the provider's default model for this call
  std::optional<std::vector<std::string>> modalities;
  std::optional<drovik::Json> image_config;
  std::optional<drovik::Json> audio;
};

// A stream of chunks of one streamed reply. An error item does not end the stream: the consumer
// decides whether to go on. `next` gives none once the stream has ended.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  virtual rt::Task<std::optional<LlmResult<StreamChunk>>> next() = 0;
  // The token usage the service reported for the whole call, once its usage chunk has been read.
  virtual std::optional<TokenUsage> usage() const { return std::nullopt; }
  // The cost of that usage, when the model's price is known.
  virtual std::optional<double> cost() const { return std::nullopt; }
  // The id of the model that opened this stream when a decorator chose it among several; empty
  // otherwise (see CompletionResponse::served_by).
  virtual std::string served_by() const { return {}; }
  // Whether a usage-counting decorator has counted this stream's usage already (see
  // CompletionResponse::usage_counted); a decorator that hands a stream on reports its inner stream's.
  virtual bool usage_counted() const { return false; }
  // The reader is done with the stream before its end: what the stream runs of its own (a Python model's stream
  // and the inner streams it reads) is closed now where it can be, so that what it spent is counted before the
  // stream itself is. A decorator that hands a stream on passes it on.
  virtual void let_go() {}
};
using ChunkStreamPtr = std::unique_ptr<ChunkStream>;

class CompletionModel {
 public:
  virtual ~CompletionModel() = default;
  virtual std::string model_id() const = 0;
  virtual rt::Task<LlmResult<CompletionResponse>> complete(CompletionRequest request) = 0;
  virtual rt::Task<LlmResult<ChunkStreamPtr>> stream(CompletionRequest request) = 0;
  virtual std::shared_ptr<const RetryConfig> retry_config() const { return nullptr; }
  virtual std::shared_ptr<HttpClient> http_client() const { return nullptr; }
};
using CompletionModelHandle = std::shared_ptr<CompletionModel>;

class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;
  virtual std::string model_id() const = 0;
  virtual std::size_t dimensions() const = 0;
  virtual rt::Task<LlmResult<EmbeddingResponse>> embed(std::vector<std::string> texts) = 0;
  virtual std::shared_ptr<const RetryConfig> retry_config() const { return nullptr; }
  virtual std::shared_ptr<HttpClient> http_client() const { return nullptr; }
  // Whether embed does next to no work of its own but wait for a computation that it hands to the run time's
  // blocking pool (a local engine): a caller may then start it on any executor, an event loop's own included.
  virtual bool computes_on_blocking_pool() const { return false; }
};
using EmbeddingModelHandle = std::shared_ptr<EmbeddingModel>;

// The lifecycle of a model that runs in this process (weights loaded into memory on demand).
// Loading a loaded model and unloading an unloaded one are the implementation's concern.
class LocalModel {
 public:
  virtual ~LocalModel() = default;
  virtual rt::Task<LlmResult<void>> load() = 0;
  virtual rt::Task<LlmResult<void>> unload() = 0;
  virtual rt::Task<bool> is_loaded() = 0;
  virtual rt::Task<std::optional<std::uint64_t>> vram_bytes() = 0;
};
using LocalModelHandle = std::shared_ptr<LocalModel>;

}  // namespace drovik::llm
