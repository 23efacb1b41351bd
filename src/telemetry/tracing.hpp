// A model decorator that runs every call of the wrapped chat model inside an "llm.complete" or
// "llm.stream" span (target drovik_telemetry::spans) carrying the provider label, the model id, the
// duration and, for completions, token usage and the finish reason.
#pragma once

#include <memory>
#include <string>

#include "llm/model.hpp"
#include "runtime/log.hpp"

namespace drovik::telemetry {

inline constexpr std::string_view kSpanTarget = "drovik_telemetry::spans";

class TracingCompletionModel final : public llm::CompletionModel,
                                     public std::enable_shared_from_this<TracingCompletionModel> {
 public:
  TracingCompletionModel(llm::CompletionModelHandle inner, std::string provider_name);

  std::string model_id() const override { return inner_->model_id(); }
  rt::Task<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest request) override;
  rt::Task<llm::LlmResult<llm::ChunkStreamPtr>> stream(llm::CompletionRequest request) override;

 private:
  llm::CompletionModelHandle inner_;
  std::string provider_;
};

// Decorators that run every call of the wrapped model with `parent` as the current span, so that the spans the
// call opens (its "llm.complete" or "llm.stream" and whatever nests below) are children of `parent`: a model
// call started by a step belongs to that step's span, wherever the call's work runs. A none parent adds nothing.
// The decorator does not hold `parent` open (a stream object made in a step may outlive it): a call that starts
// after the span has closed runs without it.
class ParentedCompletionModel final : public llm::CompletionModel {
 public:
  ParentedCompletionModel(llm::CompletionModelHandle inner, log::Span parent);

  std::string model_id() const override { return inner_->model_id(); }
  rt::Task<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest request) override;
  rt::Task<llm::LlmResult<llm::ChunkStreamPtr>> stream(llm::CompletionRequest request) override;
  std::shared_ptr<const llm::RetryConfig> retry_config() const override { return inner_->retry_config(); }
  std::shared_ptr<llm::HttpClient> http_client() const override { return inner_->http_client(); }
  const llm::CompletionModelHandle& inner() const { return inner_; }

 private:
  llm::CompletionModelHandle inner_;
  log::WeakSpan parent_;
};

class ParentedEmbeddingModel final : public llm::EmbeddingModel {
 public:
  ParentedEmbeddingModel(llm::EmbeddingModelHandle inner, log::Span parent);

  std::string model_id() const override { return inner_->model_id(); }
  std::size_t dimensions() const override { return inner_->dimensions(); }
  rt::Task<llm::LlmResult<llm::EmbeddingResponse>> embed(std::vector<std::string> texts) override;
  std::shared_ptr<const llm::RetryConfig> retry_config() const override { return inner_->retry_config(); }
  std::shared_ptr<llm::HttpClient> http_client() const override { return inner_->http_client(); }
  const llm::EmbeddingModelHandle& inner() const { return inner_; }

 private:
  llm::EmbeddingModelHandle inner_;
  log::WeakSpan parent_;
};

}  // namespace drovik::telemetry
