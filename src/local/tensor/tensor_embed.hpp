// The tensor-library embedding engine: a BERT-style encoder of the model hub (config.json, tokenizer.json,
// model.safetensors fetched by the hub client into its own cache) run on ggml, masked mean pooling with the
// tokenizer's own attention mask, L2 normalisation; its engine slot and the model layer's EmbeddingModel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/model.hpp"
#include "local/tensor/bert.hpp"
#include "local/tokenizer/tokenizer.hpp"
#include "runtime/result.hpp"
#include "runtime/rwlock.hpp"

namespace drovik::local::tensor {

struct TensorEmbedOptions {
  std::optional<std::string> model_id;
  std::optional<std::string> device;
  std::optional<std::string> revision;
  std::optional<std::string> cache_dir;
};

inline constexpr const char* kTensorEmbedDefaultModel = "sentence-transformers/all-MiniLM-L6-v2";
inline constexpr const char* kTensorEmbedProvider = "ggml-embed";

struct TensorEmbedError {
  enum class Kind : std::uint8_t { InvalidOptions, ModelLoad, Operation, EngineNotAvailable, TaskPanicked };
  Kind kind = Kind::Operation;
  std::string detail;
  std::string display() const;
};

// Empty device, then empty model_id, then empty revision are refused.
Result<void, TensorEmbedError> validate_tensor_embed_options(const TensorEmbedOptions& options);
// Only the CPU: absent or "cpu"; "cuda…" and "metal" name their missing features; anything else is unrecognised.
Result<void, TensorEmbedError> select_tensor_embed_device(const TensorEmbedOptions& options);

struct TensorEmbedEngine {
  std::unique_ptr<BertModel> model;
  tok::Tokenizer tokenizer;
  std::size_t dimensions = 0;

  // One vector per text: the hidden states of the tokens whose attention mask is 1 (padding the tokenizer adds
  // has mask 0 and takes no part), averaged and L2-normalised.
  // `given_up` (may be empty) answers true once the caller no longer waits: the call then stops at its next
  // operation and fails.
  Result<std::vector<std::vector<float>>, TensorEmbedError> embed(const std::vector<std::string>& texts,
                                                                  const std::function<bool()>& given_up = {}) const;
};

// Reads an engine from the three local files.
Result<std::shared_ptr<TensorEmbedEngine>, TensorEmbedError> tensor_embed_from_files(
    const std::filesystem::path& config, const std::filesystem::path& tokenizer, const std::filesystem::path& weights);

// Fetches the three files of the repository at the revision through the hub client (into `cache_dir` when it is
// given, else the client's own cache; files the cache holds already are not asked for again), then reads them.
rt::Task<Result<std::shared_ptr<TensorEmbedEngine>, TensorEmbedError>> tensor_embed_load(TensorEmbedOptions options);

// The model: a slot for one engine (filled at construction, emptied by unload, refilled by load or embed).
class TensorEmbedModel final : public llm::EmbeddingModel, public llm::LocalModel {
 public:
  TensorEmbedModel(TensorEmbedOptions options, std::shared_ptr<TensorEmbedEngine> engine);

  std::string model_id() const override { return model_id_; }
  std::size_t dimensions() const override { return dimensions_; }
  rt::Task<llm::LlmResult<llm::EmbeddingResponse>> embed(std::vector<std::string> texts) override;
  rt::Task<Result<std::vector<std::vector<float>>, TensorEmbedError>> embed_texts(std::vector<std::string> texts);

  rt::Task<llm::LlmResult<void>> load() override;
  rt::Task<llm::LlmResult<void>> unload() override;
  rt::Task<bool> is_loaded() override;
  rt::Task<std::optional<std::uint64_t>> vram_bytes() override;

  rt::Task<Result<std::shared_ptr<TensorEmbedEngine>, TensorEmbedError>> engine();

 private:
  TensorEmbedOptions options_;
  std::string model_id_;
  std::size_t dimensions_;
  rt::RwLock slot_lock_;
  std::shared_ptr<TensorEmbedEngine> slot_;  // guarded by slot_lock_
  rt::RwLock gate_;  // held by the call whose job the pool runs (see run_gated_on_blocking_pool)
};

}  // namespace drovik::local::tensor
