// A llama-architecture decoder on ggml's graph API (CPU backend), its weights read from a GGUF file in their
// stored (possibly quantized) types: token embedding lookup, per layer RMS norm, Q/K/V projections, rotary
// positions, causal attention over a key/value cache kept between forward passes (grouped-query heads when the
// file has fewer key/value heads), output projection, SwiGLU feed-forward, final norm and the logits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace drovik::local::tensor_llm {

struct LlamaHyper {
  std::int64_t vocab = 0;
  std::int64_t embed = 0;
  std::int64_t layers = 0;
  std::int64_t heads = 0;
  std::int64_t heads_kv = 0;
  std::int64_t feed_forward = 0;
  std::int64_t rope_dims = 0;
  float rope_base = 10000.0F;
  float rms_eps = 1e-5F;
};

// Why a file did not load: it could not be opened, is no sound GGUF file, or is not a llama model this
// builder can run.
struct LlamaLoadError {
  enum class Stage : std::uint8_t { Open, Parse, Build };
  Stage stage = Stage::Build;
  std::string text;
};

class LlamaModel {
 public:
  // The file is checked first (header, metadata and every tensor's extent against the data section); then the
  // `llama.` metadata keys and the tensors of the llama layout are read. The key/value cache holds
  // `context_length` positions. `given_up` (may be empty) answers true once the caller no longer waits for the
  // load: it then stops before the next tensor it would read and fails.
  static Result<std::unique_ptr<LlamaModel>, LlamaLoadError> load(const std::filesystem::path& path,
                                                               std::size_t context_length,
                                                               const std::function<bool()>& given_up = {});
  ~LlamaModel();
  LlamaModel(const LlamaModel&) = delete;
  LlamaModel& operator=(const LlamaModel&) = delete;

  // Runs `ids` at positions pos … pos + ids.size() - 1 and answers the logits of the last one (one value per
  // vocabulary token). The cache keeps the keys and values of every position run so far; a pass at position 0
  // starts a new sequence. Ids outside the vocabulary and positions beyond the cache are refused.
  // `given_up` (may be empty) answers true once the caller no longer waits for the pass: the pass then stops at its
  // next operation and fails (as it does when the process exits meanwhile).
  Result<std::vector<float>, std::string> forward(const std::vector<std::int32_t>& ids, std::size_t pos,
                                                  const std::function<bool()>& given_up = {});

  const LlamaHyper& hyper() const { return hyper_; }
  std::size_t context_length() const { return context_; }

  struct Impl;

 private:
  LlamaModel();
  LlamaHyper hyper_;
  std::size_t context_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace drovik::local::tensor_llm
