// The OpenAI embeddings endpoint.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "llm/http/http.hpp"
#include "llm/http/provider_errors.hpp"
#include "llm/model.hpp"

namespace drovik::llm {

class OpenAiEmbeddingModel final : public EmbeddingModel, public std::enable_shared_from_this<OpenAiEmbeddingModel> {
 public:
  // Key from the options or OPENAI_API_KEY; model text-embedding-3-small; no network I/O.
  static LlmResult<std::shared_ptr<OpenAiEmbeddingModel>> from_options(ProviderOptions options);
  OpenAiEmbeddingModel(std::string api_key, std::string base_url, std::string model, HttpClientHandle client,
                       std::size_t dimensions);

  std::string model_id() const override { return model_; }
  // The length of the vectors the service returned last; before any reply, the model's known size.
  std::size_t dimensions() const override { return dimensions_.load(std::memory_order_relaxed); }
  // One vector per text, in input order. A reply whose rows do not match the inputs one to one
  // (count, indices) or whose vectors differ in length is an invalid response.
  rt::Task<LlmResult<EmbeddingResponse>> embed(std::vector<std::string> texts) override;
  std::shared_ptr<HttpClient> http_client() const override { return client_; }

 private:
  std::string api_key_;
  std::string base_url_;
  std::string model_;
  HttpClientHandle client_;
  std::atomic<std::size_t> dimensions_;
};

// Rows of an embeddings reply ordered by index and checked against the number of inputs.
LlmResult<EmbeddingResponse> read_embedding_reply(std::string_view body, std::size_t input_count);

}  // namespace drovik::llm
