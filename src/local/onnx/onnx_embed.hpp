// The ONNX embedding engine: a catalogue model's graph run in process by ONNX Runtime (its C API), with the
// model's own tokenizer.json read by the local tokenizer reader; pooling and L2 normalisation of the vectors;
// and the model layer's EmbeddingModel over a loaded model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm/model.hpp"
#include "local/onnx/catalogue.hpp"
#include "local/tokenizer/tokenizer.hpp"
#include "runtime/result.hpp"
#include "runtime/rwlock.hpp"

namespace drovik::local::onnx {

struct OnnxEmbedOptions {
  std::optional<std::string> model_name;
  std::optional<std::string> cache_dir;
  std::optional<std::uint64_t> max_batch_size;
  std::optional<bool> show_download_progress;
};

struct OnnxEmbedError {
  enum class Kind : std::uint8_t { UnknownModel, ModelInit, Embed, MutexPoisoned, TaskPanicked };
  Kind kind = Kind::Embed;
  std::string detail;
  std::string display() const;
};

template <class T>
using OnnxResult = Result<T, OnnxEmbedError>;

// Where the files of a catalogue row come from: the local path of `file` of repository `repo` under the cache
// root, or the error text of the failed fetch.
using ModelFileSource =
    std::function<Result<std::filesystem::path, std::string>(const std::filesystem::path& root, std::string_view repo,
                                                             std::string_view file)>;

// The model cache rooted at `root`: the cached file, or the file downloaded from the model hub first (the
// calling thread waits; a run-time worker hands its other tasks on meanwhile). The error is the cache error's
// display text.
Result<std::filesystem::path, std::string> cached_model_file(const std::filesystem::path& root, std::string_view repo,
                                                             std::string_view file);

class OnnxSession;

class OnnxEmbedModel final : public llm::EmbeddingModel, public std::enable_shared_from_this<OnnxEmbedModel> {
 public:
  // Resolves the name, fetches the graph, tokenizer.json and the row's extra files, reads the tokenizer and
  // prepares the graph. Blocks the calling thread.
  static OnnxResult<std::shared_ptr<OnnxEmbedModel>> load(const OnnxEmbedOptions& options,
                                                           const ModelFileSource& source = cached_model_file);

  std::string model_id() const override { return model_id_; }
  std::size_t dimensions() const override { return dimensions_; }
  // Through the model layer: a failure is DrovikError::Provider "embed" with the engine error's display text.
  rt::Task<llm::LlmResult<llm::EmbeddingResponse>> embed(std::vector<std::string> texts) override;
  bool computes_on_blocking_pool() const override { return true; }

  // The engine's own embed: the vectors are computed on the blocking pool, and nothing else is done.
  rt::Task<OnnxResult<std::vector<std::vector<float>>>> embed_texts(std::vector<std::string> texts);
  // Stops a running embed_blocking from another thread: once `give_up()` has been called, its session run ends at
  // the runtime's next check and no further batch starts (the call then fails).
  class Stopper {
   public:
    void give_up();
    bool given_up() const;

   private:
    friend class OnnxEmbedModel;
    mutable std::mutex mu_;
    bool given_up_ = false;
    void* run_ = nullptr;  // the OrtRunOptions of the run under way
  };
  // The blocking work of embed_texts, on the calling thread; `stop` (may be null) may give it up.
  OnnxResult<std::vector<std::vector<float>>> embed_blocking(const std::vector<std::string>& texts,
                                                             Stopper* stop = nullptr) const;

  std::size_t input_count() const noexcept;
  Pooling pooling() const noexcept { return pooling_; }

  OnnxEmbedModel(std::string model_id, std::size_t dimensions, Pooling pooling, std::optional<std::uint64_t> batch,
                 tok::Tokenizer tokenizer, std::unique_ptr<OnnxSession> session);
  ~OnnxEmbedModel() override;

 private:
  std::string model_id_;
  std::size_t dimensions_;
  Pooling pooling_;
  std::optional<std::uint64_t> max_batch_size_;
  std::size_t max_length_ = 512;
  tok::Tokenizer tokenizer_;
  std::unique_ptr<OnnxSession> session_;
  mutable rt::RwLock gate_;  // held by the call whose job the pool runs (see run_gated_on_blocking_pool)
};

}  // namespace drovik::local::onnx
