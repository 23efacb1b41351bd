// The llama.cpp engine: options, the loaded model (LlamaCppEngine), the records of one generation,
// and the blocking steps that load a model and generate from it. The provider (provider.hpp) puts
// them behind the model layer's interfaces.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "local/llama_cpp/error.hpp"
#include "runtime/result.hpp"

struct llama_model;
struct llama_context;
struct ggml_threadpool;

namespace drovik::local::llama_cpp {

struct LlamaCppOptions {
  std::optional<std::string> model_path;  // a GGUF file, or "org/repo/file.gguf" on the model hub
  std::optional<std::string> device;        // accepted, not used
  std::optional<std::string> quantization;  // accepted, not used: weights are used as stored
  std::optional<std::uint64_t> context_length;
  std::optional<std::uint32_t> n_gpu_layers;
  std::optional<std::string> cache_dir;

  bool operator==(const LlamaCppOptions&) const = default;
};

// Context length when the options give none: bounded, whatever the model was trained for.
inline constexpr std::uint32_t kDefaultContextLength = 4096;
inline constexpr std::uint64_t kMaxContextLength = 2147483647;  // a batch capacity is a signed 32-bit count

enum class LlamaCppChatRole : std::uint8_t { System, User, Assistant, Tool };
std::string_view role_text(LlamaCppChatRole r);

struct LlamaCppChatMessageInput {
  LlamaCppChatRole role = LlamaCppChatRole::User;
  std::string text;
  bool operator==(const LlamaCppChatMessageInput&) const = default;
};

struct LlamaCppInferenceUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  float total_time_sec = 0.0f;
  bool operator==(const LlamaCppInferenceUsage&) const = default;
};

struct LlamaCppInferenceResult {
  std::optional<std::string> content;  // none when nothing was generated
  std::string finish_reason;           // "stop" or "length"
  std::string model;
  LlamaCppInferenceUsage usage;
  bool operator==(const LlamaCppInferenceResult&) const = default;
};

struct LlamaCppInferenceChunk {
  std::optional<std::string> delta;
  std::optional<std::string> finish_reason;
  bool operator==(const LlamaCppInferenceChunk&) const = default;
};

// How tokens are drawn. The defaults are the engine's own; a request's settings replace them.
struct Sampling {
  float temperature = 0.8f;  // 0 or less: always the most likely token
  float top_p = 0.95f;
  std::optional<std::uint32_t> max_tokens;  // never more than the context leaves
  bool operator==(const Sampling&) const = default;
};

// A loaded model. Shared by the provider's slot and every running generation; the last holder
// frees the model and gives the process-wide backend back.
class LlamaCppEngine {
 public:
  ~LlamaCppEngine();
  LlamaCppEngine(const LlamaCppEngine&) = delete;
  LlamaCppEngine& operator=(const LlamaCppEngine&) = delete;

  const std::string& model_id() const { return model_id_; }
  std::uint32_t n_ctx() const { return n_ctx_; }
  llama_model* model() const { return model_; }
  // Texts of the vocabulary's control tokens, longest first: only these become special tokens,
  // and only where the chat template (never a message) puts them.
  const std::vector<std::pair<std::string, std::int32_t>>& control_tokens() const { return control_; }

  // A context and the engine's worker threads when it is attached to them (none for a model run on one thread).
  // The context's CPU backend keeps a pointer to the pool it last ran on, and uses it again at its next decode:
  // the pool lives as long as the engine, and is freed after its last context.
  struct Context {
    llama_context* ctx = nullptr;
    ggml_threadpool* pool = nullptr;
  };
  // A context that an ended generation gave back, cleared, for the next one to use instead of making its own (a
  // null ctx when none waits). Every generation's context has the same settings.
  Context take_context() const;
  // Keeps a cleared context for the next generation, or frees it when one waits already.
  void give_back(Context c) const;
  // Frees the context (never the engine's pool).
  static void free_context(Context c);

  // The one pool of `n_threads` worker threads that every context of the engine computes on, made by the first
  // decode that asks for it; null when none can be made. One pool serves every generation, since their decodes
  // take turns (see Turn).
  ggml_threadpool* pool(int n_threads) const;
  // The pool, when one has been made.
  ggml_threadpool* pool_made() const;
  // One decode's turn: the engine's decodes run one after the other, in the order they asked, each on the whole
  // pool. Several at once would each run on a set of threads of its own, more threads than the processors, which
  // wait for each other by spinning: every one slows down many times over.
  // A waiter whose caller gives the generation up (`given_up`, may be null, the data of the libraries' abort
  // callback) leaves the queue without its turn (`held()` false): its thread is not kept waiting for the decodes
  // ahead of it.
  class Turn {
   public:
    explicit Turn(const LlamaCppEngine& e, const std::function<bool()>* given_up = nullptr);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    bool held() const { return held_; }

   private:
    const LlamaCppEngine& e_;
    bool held_ = false;
  };
  // The generations under way: the last one to end pauses the pool (its threads then sleep instead of polling).
  int generation_began() const { return ++generations_; }
  int generation_ended() const { return --generations_; }

 private:
  friend drovik::Result<std::shared_ptr<LlamaCppEngine>, LlamaCppError> backend_init_and_load(
      const std::filesystem::path&, std::string, std::optional<std::uint32_t>, std::optional<std::uint64_t>,
      const std::atomic<bool>*);
  LlamaCppEngine() = default;

  std::string model_id_;
  llama_model* model_ = nullptr;
  std::uint32_t n_ctx_ = 0;
  bool holds_backend_ = false;
  std::vector<std::pair<std::string, std::int32_t>> control_;
  mutable std::mutex idle_mu_;
  mutable Context idle_;
  mutable std::mutex pool_mu_;
  mutable ggml_threadpool* pool_ = nullptr;
  mutable std::mutex turn_mu_;
  mutable std::condition_variable turn_cv_;
  mutable std::uint64_t next_turn_ = 0, serving_ = 0;
  mutable std::set<std::uint64_t> left_;  // turns whose waiters gave up before being served
  mutable std::atomic<int> generations_{0};
};
using EngineHandle = std::shared_ptr<LlamaCppEngine>;

// The last path component as text (invalid UTF-8 replaced), "llamacpp" when there is none.
std::string model_id_from_path(const std::filesystem::path& p);

// Blocking. Takes the process-wide backend (one loaded engine per process), checks the file's
// structure, then loads it. `context_length` none: kDefaultContextLength. `cancel` (may be null) stops the load
// between two tensors once it is set: the caller gave the load up.
drovik::Result<EngineHandle, LlamaCppError> backend_init_and_load(const std::filesystem::path& path,
                                                                  std::string model_id,
                                                                  std::optional<std::uint32_t> n_gpu_layers,
                                                                  std::optional<std::uint64_t> context_length,
                                                                  const std::atomic<bool>* cancel = nullptr);

// The ChatML text of the messages with the assistant's generation prompt after them.
std::string chatml_prompt(const std::vector<LlamaCppChatMessageInput>& messages);

// The prompt's tokens: the model's chat template (ChatML when it has none or refuses the messages),
// with special-token text recognised in the template's own text only.
drovik::Result<std::vector<std::int32_t>, LlamaCppError> prompt_tokens(const LlamaCppEngine& engine,
                                                                       const std::vector<LlamaCppChatMessageInput>& messages);

// Told the prompt's tokens and the tokens drawn so far while a generation runs: once the prompt is decoded and after
// every token.
using TokenCounts = std::function<void(std::uint32_t prompt, std::uint32_t generated)>;

// Blocking. One generation; `cancel` (may be null) stops it at the next token, or a decode under way (the prompt's)
// at its next operation. `on_counts` (may be empty) is told what it spent so far while it runs.
drovik::Result<LlamaCppInferenceResult, LlamaCppError> generate(const EngineHandle& engine,
                                                                const std::vector<LlamaCppChatMessageInput>& messages,
                                                                const Sampling& sampling,
                                                                const std::atomic<bool>* cancel = nullptr,
                                                                const TokenCounts& on_counts = {});

// Blocking. Every outcome goes to `send`: text chunks, then a final chunk, or an error as the last
// item. `send` answers false once the reader is gone; generation stops there. `on_usage` (may be empty) is told
// what the generation spent once it has ended (also when the reader went away first), before the final chunk.
// `reader_gone` (may be empty) answers true once the reader is gone: a decode under way (the prompt's) stops there at
// its next operation, before any chunk would tell.
// `on_counts` (may be empty) is told the prompt's tokens and the tokens drawn so far while the generation runs: once
// the prompt is decoded and after every token.
using ChunkItem = drovik::Result<LlamaCppInferenceChunk, LlamaCppError>;
using UsageReport = std::function<void(const LlamaCppInferenceUsage&)>;
void generate_stream(const EngineHandle& engine, const std::vector<LlamaCppChatMessageInput>& messages,
                     const Sampling& sampling, const std::function<bool(ChunkItem)>& send,
                     const UsageReport& on_usage = {}, const std::function<bool()>& reader_gone = {},
                     const TokenCounts& on_counts = {});

}  // namespace drovik::local::llama_cpp
