// Text embeddings through fal.ai's OpenAI-compatible router, run as a queued job.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "llm/fal/provider.hpp"
#include "llm/model.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

class FalEmbeddingModel final : public EmbeddingModel {
 public:
  // The provider's connection values; model "openai/text-embedding-3-small" and 1536 dimensions unless given.
  FalEmbeddingModel(std::shared_ptr<const FalProvider> provider, std::optional<std::string> model = std::nullopt,
                    std::optional<std::size_t> dimensions = std::nullopt);

  std::string model_id() const override { return model_; }
  std::size_t dimensions() const override { return dimensions_; }
  rt::Task<LlmResult<EmbeddingResponse>> embed(std::vector<std::string> texts) override;
  std::shared_ptr<HttpClient> http_client() const override { return provider_->client(); }
  std::shared_ptr<const RetryConfig> retry_config() const override { return retry_; }
  std::shared_ptr<FalEmbeddingModel> with_retry_config(std::shared_ptr<const RetryConfig> retry) const {
    auto copy = std::make_shared<FalEmbeddingModel>(*this);
    copy->retry_ = std::move(retry);
    return copy;
  }

 private:
  std::shared_ptr<const FalProvider> provider_;
  std::string model_;
  std::size_t dimensions_;
  std::shared_ptr<const RetryConfig> retry_;
};

// The queued job's reply as an embedding response of `model`.
LlmResult<EmbeddingResponse> read_fal_embeddings(const drovik::Json& reply, const std::string& model);

}  // namespace drovik::llm
