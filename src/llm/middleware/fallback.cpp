#include "llm/middleware/fallback.hpp"

#include "llm/middleware/retry.hpp"
#include "runtime/log.hpp"

namespace drovik::llm {

namespace {

constexpr std::string_view kFallbackTarget = "drovik_llm::fallback";

DrovikError no_models() { return DrovikError::validation("at least one provider must be present"); }

// Tries the models in order; `served` marks a success with the id of the model that gave it. A permanent
// failure ends the walk; after a transient one the next model is tried, and the last model's failure is the
// call's.
template <class T, class Call, class Mark>
rt::Task<LlmResult<T>> fallback_walk(std::vector<CompletionModelHandle> models, Call call, Mark served) {
  if (models.empty()) co_return unexpected(no_models());
  for (std::size_t i = 0;; ++i) {
    auto t = call(*models[i]);
    LlmResult<T> r = co_await std::move(t);
    if (r) {
      served(*r, models[i]->model_id());
      co_return std::move(r);
    }
    if (!is_retryable(r.error()) || i + 1 == models.size()) co_return std::move(r);
    DROVIK_INFO(kFallbackTarget,
                "fallback: provider " + models[i]->model_id() + " failed, trying " + models[i + 1]->model_id());
  }
}

// An opened stream that reports which of the models opened it.
class ServedStream final : public ChunkStream {
 public:
  ServedStream(ChunkStreamPtr inner, std::string model) : inner_(std::move(inner)), model_(std::move(model)) {}
  rt::Task<std::optional<LlmResult<StreamChunk>>> next() override { return inner_->next(); }
  std::optional<TokenUsage> usage() const override { return inner_->usage(); }
  std::optional<double> cost() const override { return inner_->cost(); }
  std::string served_by() const override { return model_; }
  bool usage_counted() const override { return inner_->usage_counted(); }
  void let_go() override { inner_->let_go(); }

 private:
  ChunkStreamPtr inner_;
  std::string model_;
};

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
  // A fallback nested inside the chosen model has already named the model that answered.
  auto served = [](CompletionResponse& r, std::string id) {
    if (r.served_by.empty()) r.served_by = std::move(id);
  };
  auto t = fallback_walk<CompletionResponse>(models_, call, served);
  co_return co_await std::move(t);
}

rt::Task<LlmResult<ChunkStreamPtr>> FallbackModel::stream(CompletionRequest request) {
  auto call = [&request](CompletionModel& m) { return m.stream(request); };
  auto served = [](ChunkStreamPtr& s, std::string id) {
    if (s && s->served_by().empty()) s = std::make_unique<ServedStream>(std::move(s), std::move(id));
  };
  auto t = fallback_walk<ChunkStreamPtr>(models_, call, served);
  co_return co_await std::move(t);
}

}  // namespace drovik::llm
