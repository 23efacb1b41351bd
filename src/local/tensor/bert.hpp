// A BERT encoder on ggml's graph API (CPU backend): the embeddings, the self-attention and feed-forward layers
// with their layer norms, weights read from a safetensors file. One forward pass per padded batch of texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/tensor/safetensors.hpp"
#include "runtime/result.hpp"

namespace drovik::local::tensor {

struct BertConfig {
  std::int64_t vocab_size = 0;
  std::int64_t hidden_size = 0;
  std::int64_t num_hidden_layers = 0;
  std::int64_t num_attention_heads = 0;
  std::int64_t intermediate_size = 0;
  std::string hidden_act = "gelu";  // "gelu" (exact), "geluapproximate" (tanh form) or "relu"
  double hidden_dropout_prob = 0.0;
  std::int64_t max_position_embeddings = 0;
  std::int64_t type_vocab_size = 0;
  double initializer_range = 0.0;
  double layer_norm_eps = 0.0;
  std::int64_t pad_token_id = 0;
  std::string position_embedding_type = "absolute";
  bool use_cache = false;
  std::optional<double> classifier_dropout;
  std::optional<std::string> model_type;

  // config.json: the twelve keys from vocab_size to pad_token_id are required, a key given twice or a value of
  // another type fails, other keys are ignored; the error names the key or the value and its position. Only
  // absolute positions are supported. The sizes are checked when the model is built.
  static Result<BertConfig, std::string> parse(std::string_view json_text);
};

// Loads the CPU backend of the tensor library once per process (from the directory of the prebuilt libraries).
Result<void, std::string> ensure_tensor_backend();

// `count` sequences of `length` positions each, one after the other; mask 0 marks padding.
struct BertBatch {
  std::int64_t count = 0;
  std::int64_t length = 0;
  std::vector<std::int32_t> ids, types, positions;
  std::vector<std::uint8_t> mask;
};

struct BertGraph;

class BertModel {
 public:
  // Every weight must be present as F32 with the shape the configuration implies (names with or without the
  // "bert." prefix).
  static Result<std::unique_ptr<BertModel>, std::string> build(const BertConfig& config, const SafeTensorsFile& weights);
  ~BertModel();

  // The last hidden states of a padded batch: count × length rows of hidden_size values, sequence by sequence.
  // Padding positions (mask 0) are left out of every attention; their own rows hold values that mean nothing.
  // Token ids and type ids are checked against the vocabulary sizes, positions against max_position_embeddings.
  // `given_up` (may be empty) answers true once the caller no longer waits for the pass: the pass then stops at its
  // next operation and fails (as it does when the process exits meanwhile).
  Result<std::vector<float>, std::string> forward(const BertBatch& batch,
                                                  const std::function<bool()>& given_up = {}) const;

  const BertConfig& config() const { return config_; }

  struct Impl;

 private:
  explicit BertModel(BertConfig c);
  // Builds and places the graph of a batch shape (under the compute lock); it stays for later batches of it.
  Result<std::unique_ptr<BertGraph>, std::string> build_graph(std::int64_t count, std::int64_t length) const;
  BertConfig config_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace drovik::local::tensor
