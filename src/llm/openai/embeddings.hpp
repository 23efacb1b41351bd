// The OpenAI embeddings endpoint.
#pragma once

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
  // `check_width`: the caller chose `dimensions` itself, so a reply with vectors of another length
  // is an invalid response (with the model's default size, the service's own width is taken as is).
  OpenAiEmbeddingModel(std::string api_key, std::string base_url, std::string model, HttpClientHandle client,
                       std::size_t dimensions, bool check_width = false);

  std::string model_id() const override { return model_; }
  // The configured size; never changed by a reply.
  std::size_t dimensions() const override { return dimensions_; }
  // One vector per text, in input order. A reply whose rows do not match the inputs one to one
  // (count, indices), whose vectors differ in length, or (with check_width) whose vectors are not
  // `dimensions` long is an invalid response.
  rt::Task<LlmResult<EmbeddingResponse>> embed(std::vector<std::string> texts) override;
  std::shared_ptr<HttpClient> http_client() const override { return client_; }
  std::shared_ptr<const RetryConfig> retry_config() const override { return retry_; }
  // A copy sharing the transport, carrying `retry` (reported through retry_config(); the calls do not read it).
  std::shared_ptr<OpenAiEmbeddingModel> with_retry_config(std::shared_ptr<const RetryConfig> retry) const;

 private:
  std::string api_key_;
  std::string base_url_;
  std::string model_;
  HttpClientHandle client_;
  std::size_t dimensions_;
  bool check_width_;
  std::shared_ptr<const RetryConfig> retry_;
};

// Rows of an embeddings reply ordered by index and checked against the number of inputs.
LlmResult<EmbeddingResponse> read_embedding_reply(std::string_view body, std::size_t input_count);

}  // namespace drovik::llm
