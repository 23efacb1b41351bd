#include "llm/middleware/fallback.hpp"

#include "runtime/log.hpp"

namespace drovik::llm {

namespace {

constexpr std::string_view kFallbackTarget = "drovik_llm::fallback";

DrovikError no_models() { return DrovikError::validation("at least one provider must be present"); }

template <class T, class Call>
rt::Task<LlmResult<T>> fallback_walk(std::vector<CompletionModelHandle> models, Call call) {
  if (models.empty()) co_return unexpected(no_models());
  for (std::size_t i = 0;; ++i) {
    auto t = call(*models[i]);
    LlmResult<T> r = co_await std::move(t);
    if (r || i + 1 == models.size()) co_return std::move(r);
    DROVIK_INFO(kFallbackTarget,
                "fallback: provider " + models[i]->model_id() + " failed, trying " + models[i + 1]->model_id());
  }
}

}  // namespace

FallbackModel::FallbackModel(std::vector<CompletionModelHandle> models) {
  models_.reserve(models.size());
  for (auto& m : models) {
    if (m) models_.push_back(std::move(m));
  }
}

std::string FallbackModel::model_id() const { return models_.empty() ? std::string() : models_.front()->model_id(); }

rt::Task<LlmResult<CompletionResponse>> FallbackModel::complete(CompletionRequest request) {
  auto call = [&request](CompletionModel& m) { return m.complete(request); };
  auto t = fallback_walk<CompletionResponse>(models_, call);
  co_return co_await std::move(t);
}

rt::Task<LlmResult<ChunkStreamPtr>> FallbackModel::stream(CompletionRequest request) {
  auto call = [&request](CompletionModel& m) { return m.stream(request); };
  auto t = fallback_walk<ChunkStreamPtr>(models_, call);
  co_return co_await std::move(t);
}

}  // namespace drovik::llm
