// A BERT encoder on ggml's graph API (CPU backend): the embeddings, the self-attention and feed-forward layers
// with their layer norms, weights read from a safetensors file. One forward pass per padded batch of texts.
#pragma once

#include <cstdint>
#include <memory>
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
  std::string hidden_act = "gelu";
  std::int64_t max_position_embeddings = 512;
  std::int64_t type_vocab_size = 2;
  double layer_norm_eps = 1e-12;

  // The keys of config.json; the five sizes are required and must be positive, the head count divide the width.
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

class BertModel {
 public:
  // Every weight must be present as F32 with the shape the configuration implies (names with or without the
  // "bert." prefix).
  static Result<std::unique_ptr<BertModel>, std::string> build(const BertConfig& config, const SafeTensorsFile& weights);
  ~BertModel();

  // The last hidden states of a padded batch: count × length rows of hidden_size values, sequence by sequence.
  // Padding positions (mask 0) are left out of every attention; their own rows hold values that mean nothing.
  // Token ids and type ids are checked against the vocabulary sizes, positions against max_position_embeddings.
  Result<std::vector<float>, std::string> forward(const BertBatch& batch) const;

  const BertConfig& config() const { return config_; }

  struct Impl;

 private:
  explicit BertModel(BertConfig c);
  BertConfig config_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace drovik::local::tensor
