// Fallback decorator: sends each call to the first model of an ordered list and moves on to the
// next only after a transient failure of the current one (is_retryable), so an outage or a rate
// limit at one provider is absorbed by the next, while a request that is wrong in itself (bad
// credentials, invalid input, a policy refusal, a 4xx answer) fails at once without reaching the
// later models.
#pragma once

#include <string>
#include <vector>

#include "llm/model.hpp"

namespace drovik::llm {

class FallbackModel final : public CompletionModel {
 public:
  // Models in the order they are tried, duplicates included; null handles are left out. A list
  // without models makes every call fail with a validation error and reports an empty model id.
  explicit FallbackModel(std::vector<CompletionModelHandle> models);

  std::string model_id() const override;  // the first model's
  rt::Task<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  // Falls back on the opening only; an error read from an opened stream reaches the caller.
  rt::Task<LlmResult<ChunkStreamPtr>> stream(CompletionRequest request) override;

  const std::vector<CompletionModelHandle>& models() const { return models_; }

 private:
  std::vector<CompletionModelHandle> models_;
};

}  // namespace drovik::llm
