// A model decorator that runs every call of the wrapped chat model inside an "llm.complete" or
// "llm.stream" span (target drovik_telemetry::spans) carrying the provider label, the model id, the
// duration and, for completions, token usage and the finish reason.
#pragma once

#include <memory>
#include <string>

#include "llm/model.hpp"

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

}  // namespace drovik::telemetry
