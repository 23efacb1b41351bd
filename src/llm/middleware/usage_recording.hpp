// Usage-recording decorators: measure every successful call of the wrapped model and hand one
// UsageEvent per call to an emitter, before the caller sees the result. When the decorator's run id
// names a run that is live in this process, the event also goes onto that run's stream, so that the
// run's usage totals include the call.
#pragma once

#include <string>
#include <vector>

#include "llm/middleware/usage_emitter.hpp"
#include "llm/model.hpp"
#include "runtime/util.hpp"

namespace drovik::llm {

class UsageRecordingCompletionModel final : public CompletionModel {
 public:
  // A null emitter discards the events.
  UsageRecordingCompletionModel(std::string provider_label, CompletionModelHandle inner, UsageEmitterHandle emitter,
                                rt::Uuid run_id);

  std::string model_id() const override { return inner_->model_id(); }
  // One event with the response's usage and cost.
  rt::Task<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  // One event as soon as the stream is open, with zero counters and no cost.
  rt::Task<LlmResult<ChunkStreamPtr>> stream(CompletionRequest request) override;

  const std::string& provider_label() const { return label_; }
  const rt::Uuid& run_id() const { return run_id_; }
  const CompletionModelHandle& inner() const { return inner_; }

 private:
  std::string label_;
  CompletionModelHandle inner_;
  UsageEmitterHandle emitter_;
  rt::Uuid run_id_;
};

class UsageRecordingEmbeddingModel final : public EmbeddingModel {
 public:
  UsageRecordingEmbeddingModel(std::string provider_label, EmbeddingModelHandle inner, UsageEmitterHandle emitter,
                               rt::Uuid run_id);

  std::string model_id() const override { return inner_->model_id(); }
  std::size_t dimensions() const override { return inner_->dimensions(); }
  // One event with prompt, total and cached-input tokens (the other counters 0) and the cost.
  rt::Task<LlmResult<EmbeddingResponse>> embed(std::vector<std::string> texts) override;

  const std::string& provider_label() const { return label_; }
  const rt::Uuid& run_id() const { return run_id_; }
  const EmbeddingModelHandle& inner() const { return inner_; }

 private:
  std::string label_;
  EmbeddingModelHandle inner_;
  UsageEmitterHandle emitter_;
  rt::Uuid run_id_;
};

}  // namespace drovik::llm
