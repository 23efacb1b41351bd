// The mistral chat engine, which this build does not carry: its option record, its error with the display
// texts, the conversion of chat messages into the engine's message form, and the provider whose model-layer
// adaptors answer every load and inference with the engine-not-available error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "llm/message.hpp"
#include "llm/model.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace drovik::local {

struct MistralEngineOptions {
  std::string model_id;
  std::optional<std::string> quantization;
  std::optional<std::string> device;
  std::optional<std::uint64_t> context_length;
  std::optional<std::uint64_t> max_batch_size;
  std::optional<std::string> chat_template;
  std::optional<std::string> cache_dir;
  bool paged_attention = false;  // never set from Python
};

// The provider label of the model-layer errors and the engine's own display name.
inline constexpr const char* kMistralEngineLabel = "mistral_engine";
inline constexpr const char* kMistralEngineName = "mistral";

struct MistralEngineError {
  enum class Kind : std::uint8_t { InvalidOptions, Init, Inference, EngineNotAvailable };
  Kind kind = Kind::EngineNotAvailable;
  std::string detail;
  std::string display() const;
};

// A tool call as the engine reports it; the arguments stay JSON text.
struct MistralToolCall {
  std::string id, name, arguments;
};

// One streamed piece of a generation.
struct MistralChunk {
  std::optional<std::string> delta, reasoning_delta;
  std::vector<MistralToolCall> tool_calls;
  std::optional<std::string> finish_reason;
};

// The engine's own chunk stream: chunks or an error, then the end (none). No engine of this build opens one;
// the Python iterator over it takes any implementation.
class MistralChunkStream {
 public:
  using Item = Result<MistralChunk, MistralEngineError>;
  virtual ~MistralChunkStream() = default;
  virtual rt::Task<std::optional<Item>> next() = 0;
};

// One image of an engine message: the decoded bytes or a file path (stored, never opened).
struct EngineImage {
  std::variant<std::string, std::filesystem::path> data;
};

struct EngineMessage {
  llm::Role role = llm::Role::User;
  std::string text;
  std::vector<EngineImage> images;
};

// The engine form of one message: text parts joined by "\n", images by source; audio, video and file parts are
// skipped. Image URLs, provider files, content handles and undecodable Base64 fail with Unsupported (the last
// two after a warning on target drovik::content).
llm::LlmResult<EngineMessage> mistral_engine_message_content(const llm::ChatMessage& message);
// Every message in order; the first failure is the result.
llm::LlmResult<std::vector<EngineMessage>> mistral_engine_messages(const std::vector<llm::ChatMessage>& messages);

class MistralEngineProvider final : public llm::CompletionModel, public llm::LocalModel {
 public:
  explicit MistralEngineProvider(MistralEngineOptions options)
      : options_(std::move(options)), model_id_(options_.model_id) {}

  // Fails with InvalidOptions "model_id must not be empty" for an empty model id; nothing else is checked.
  static Result<std::shared_ptr<MistralEngineProvider>, MistralEngineError> validate_model_id(
      MistralEngineOptions options);

  const MistralEngineOptions& options() const noexcept { return options_; }
  std::string model_id() const override { return model_id_; }
  rt::Task<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest request) override;
  rt::Task<llm::LlmResult<llm::ChunkStreamPtr>> stream(llm::CompletionRequest request) override;

  rt::Task<llm::LlmResult<void>> load() override;
  rt::Task<llm::LlmResult<void>> unload() override;
  rt::Task<bool> is_loaded() override;
  rt::Task<std::optional<std::uint64_t>> vram_bytes() override;

  // The model-layer error of every operation that needs the engine.
  static llm::DrovikError not_available();

 private:
  MistralEngineOptions options_;
  std::string model_id_;
};

}  // namespace drovik::local
