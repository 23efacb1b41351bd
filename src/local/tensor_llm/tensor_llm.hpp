// The tensor-library chat engine: a llama-architecture GGUF model and its tokenizer.json, both fetched from the
// model hub by the hub client, run on ggml on the CPU. One engine slot per provider, guarded by one lock that a
// generation holds from its load to its end; the provider is the model layer's CompletionModel and LocalModel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/model.hpp"
#include "local/tensor_llm/chat_tokens.hpp"
#include "local/tensor_llm/llama_model.hpp"
#include "runtime/result.hpp"
#include "runtime/rwlock.hpp"

namespace drovik::local::tensor_llm {

struct TensorLlmOptions {
  std::optional<std::uint64_t> context_length;
  std::optional<std::string> model_id;
  std::optional<std::string> device;
  std::optional<std::string> quantization;
  std::optional<std::string> revision;
  std::optional<std::string> cache_dir;
};

inline constexpr const char* kTensorLlmProvider = "tensor-llm";
inline constexpr const char* kTensorLlmDefaultModelId = "tensor-local";
inline constexpr std::size_t kTensorLlmDefaultContext = 4096;
inline constexpr std::size_t kTensorLlmStreamCapacity = 64;

struct TensorLlmError {
  enum class Kind : std::uint8_t { InvalidOptions, ModelLoad, Inference, EngineNotAvailable };
  Kind kind = Kind::Inference;
  std::string detail;
  std::string display() const;
};

struct TensorLlmChatMessage {
  std::string role;
  std::string content;
};

struct GenerationSettings {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::size_t max_tokens = 512;
};

struct GenerationResult {
  std::string content;
  std::size_t prompt_tokens = 0;
  std::size_t completion_tokens = 0;
};

struct TensorLlmEngine {
  std::unique_ptr<LlamaModel> weights;
  ChatTokenizer tokenizer;
  std::size_t context_length = kTensorLlmDefaultContext;
};

// The prompt as template markers and message texts; rendered, it reads "<|role|>\n" + text + "\n<|end|>\n" per
// message and "<|assistant|>\n" at the end.
std::vector<ChatTokenizer::Piece> tensor_chat_pieces(const std::vector<TensorLlmChatMessage>& messages);
std::string tensor_chat_prompt(const std::vector<TensorLlmChatMessage>& messages);

// Draws token ids from logits: greedy below a temperature of 1e-7, else from the softmax at the temperature,
// cut to the nucleus of `top_p` when it lies strictly between 0 and 1. Seeded, so a generation repeats.
class Sampler {
 public:
  Sampler(std::uint64_t seed, GenerationSettings settings);
  std::uint32_t next(const std::vector<float>& logits);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Where the prompt starts and how many tokens may follow it: the prompt keeps its last `context_length -
// max_tokens` tokens. When max_tokens leaves no room, the generation is clamped instead, so that the prompt
// keeps as much of itself as fits beside at least one generated token.
struct PromptFit {
  std::size_t keep_from = 0;
  std::size_t max_tokens = 0;
  bool truncated = false;
  std::size_t budget = 0;
};
PromptFit fit_prompt(std::size_t prompt_len, std::size_t context_length, std::size_t max_tokens);

// Whether the generation goes on: false once the reader of a stream (or the caller of a completion) is gone.
using KeepGoing = std::function<bool()>;
// A piece of streamed text, or the error that ends the stream; false when nobody reads any more.
using PieceSink = std::function<bool(Result<std::string, TensorLlmError>)>;

// What a generation spent: the prompt's tokens and the tokens drawn.
struct GenerationCounts {
  std::size_t prompt_tokens = 0;
  std::size_t completion_tokens = 0;
};
// `on_counts` (may be empty) is told what the generation spent so far while it runs: once the prompt's pass is done
// and after every token drawn.
Result<GenerationResult, TensorLlmError> tensor_llm_generate(
    TensorLlmEngine& engine, const std::vector<TensorLlmChatMessage>& messages, const GenerationSettings& settings,
    const KeepGoing& keep_going, const std::function<void(const GenerationCounts&)>& on_counts = {});
// Streams one generation's pieces to `send`; returns what it spent (also when the reader went away or a step failed
// after some tokens were drawn).
// `keep_going` (may be empty) tells at every token, and during every pass, whether the reader is still there.
// `on_counts` (may be empty) is told what the generation spent so far while it runs: once the prompt's pass is done
// and after every token drawn.
GenerationCounts tensor_llm_infer(TensorLlmEngine& engine, const std::vector<TensorLlmChatMessage>& messages,
                                  const GenerationSettings& settings, const PieceSink& send,
                                  const KeepGoing& keep_going = {},
                                  const std::function<void(const GenerationCounts&)>& on_counts = {});

// The four GGUF file names tried, in order, for a quantization label.
std::vector<std::string> gguf_candidates(const std::string& quantization);

class TensorLlmProvider final : public llm::CompletionModel,
                                public llm::LocalModel,
                                public std::enable_shared_from_this<TensorLlmProvider> {
 public:
  // Refuses an empty model_id, then an empty device; nothing else is checked before loading.
  static Result<std::shared_ptr<TensorLlmProvider>, TensorLlmError> from_options(TensorLlmOptions options);
  explicit TensorLlmProvider(TensorLlmOptions options);

  const TensorLlmOptions& options() const { return options_; }

  // The slot, held: loaded first when empty. The engine stays locked while the hold lives.
  struct Held {
    rt::WriteGuard guard;
    std::shared_ptr<void> keep;
    TensorLlmEngine* engine = nullptr;
  };
  rt::Task<Result<Held, TensorLlmError>> load_engine();

  // Messages and settings of a model-layer request.
  static std::vector<TensorLlmChatMessage> messages_from_request(const llm::CompletionRequest& r);
  static GenerationSettings settings_from_request(const llm::CompletionRequest& r);

  // CompletionModel
  std::string model_id() const override { return options_.model_id.value_or(kTensorLlmDefaultModelId); }
  rt::Task<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest request) override;
  rt::Task<llm::LlmResult<llm::ChunkStreamPtr>> stream(llm::CompletionRequest request) override;
  // LocalModel
  rt::Task<llm::LlmResult<void>> load() override;
  rt::Task<llm::LlmResult<void>> unload() override;
  rt::Task<bool> is_loaded() override;
  rt::Task<std::optional<std::uint64_t>> vram_bytes() override;

 private:
  struct Slot {
    rt::RwLock lock;  // taken for writing only: one holder at a time
    std::unique_ptr<TensorLlmEngine> engine;
  };
  TensorLlmOptions options_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace drovik::local::tensor_llm
