// Usage-recording decorators: measure every successful call of the wrapped model and hand one usage
// record per call to an emitter, before the caller sees the result. The run id is only copied into the
// records: what a run counts comes from the usage-counting decorators below, which the workflow engine
// puts around the models its steps call.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "llm/middleware/usage_emitter.hpp"
#include "llm/middleware/usage_scope.hpp"
#include "llm/middleware/usage_sink.hpp"
#include "llm/model.hpp"
#include "runtime/util.hpp"

namespace drovik::llm {

class UsageRecordingCompletionModel final : public CompletionModel {
 public:
  // A null emitter discards the events.
  UsageRecordingCompletionModel(std::string provider_label, CompletionModelHandle inner, UsageEmitterHandle emitter,
                                rt::Uuid run_id);

  std::string model_id() const override { return inner_->model_id(); }
  // One event with the response's usage and cost, under the wrapped model's id; for a response served from the
  // response cache, zero counters and a cost of 0 (the call that filled the entry was recorded already).
  rt::Task<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  // One event when the stream has been opened, with zero counters and no cost; the chunks are not looked at.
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

// Count what each successful call spent into a sink: the usage and cost of the response, or, for a stream, what
// the stream reported by its end. A response served from the response cache (its metadata marks the hit) spent
// nothing and counts nothing, though it still shows the usage it was cached with; a response (or stream) that a
// counting wrapper further in has counted already counts no more: one that it marked (a Python middleware layer
// handed its reply on), or any reply of a call inside which such a wrapper counted a call of the same kind into
// the same sink (a Python layer or model that called an inner model and made a new reply of its own, with that
// reply's usage; see usage_scope.hpp). A wrapper made inside a call of another (`enclosing`, kept when it is of
// the same kind and counts into the same sink) notes in that call's scope each call it counted or found to have
// spent nothing.
// Records carry the provider label "workflow" and the served model.
class UsageCountingCompletionModel final : public CompletionModel {
 public:
  UsageCountingCompletionModel(CompletionModelHandle inner, UsageSinkHandle sink,
                               UsageCountScopeHandle enclosing = nullptr);

  std::string model_id() const override { return inner_->model_id(); }
  rt::Task<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  rt::Task<LlmResult<ChunkStreamPtr>> stream(CompletionRequest request) override;

  const CompletionModelHandle& inner() const { return inner_; }

 private:
  CompletionModelHandle inner_;
  UsageSinkHandle sink_;
  UsageCountScopeHandle enclosing_;
};

class UsageCountingEmbeddingModel final : public EmbeddingModel {
 public:
  UsageCountingEmbeddingModel(EmbeddingModelHandle inner, UsageSinkHandle sink,
                              UsageCountScopeHandle enclosing = nullptr);

  std::string model_id() const override { return inner_->model_id(); }
  std::size_t dimensions() const override { return inner_->dimensions(); }
  rt::Task<LlmResult<EmbeddingResponse>> embed(std::vector<std::string> texts) override;

  const EmbeddingModelHandle& inner() const { return inner_; }

 private:
  EmbeddingModelHandle inner_;
  UsageSinkHandle sink_;
  UsageCountScopeHandle enclosing_;
};

// Counts into `sink`, as the counting decorators count a call, one completion of `model` that started at `start` and
// spent `usage`: for the calls that an engine serves past the model interface (its own chunk streams). A call made
// inside a counting wrapper's completion call notes it in that call's scope (`enclosing`, see enclosing_scope_for).
void count_completion(const UsageSinkHandle& sink, std::string model, const TokenUsage& usage,
                      std::chrono::steady_clock::time_point start, const UsageCountScopeHandle& enclosing = nullptr);

}  // namespace drovik::llm
