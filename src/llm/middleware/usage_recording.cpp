#include "llm/middleware/usage_recording.hpp"

#include <chrono>

#include "core/run_streams.hpp"

namespace drovik::llm {

namespace {

core::UsageEvent base_event(const std::string& label, std::string model, const char* modality, const rt::Uuid& run_id,
                            std::chrono::steady_clock::time_point start) {
  core::UsageEvent ev;
  ev.provider = label;
  ev.model = std::move(model);
  ev.modality = modality;
  ev.image_count = 0;
  ev.audio_seconds = 0.0;
  ev.video_seconds = 0.0;
  ev.latency_ms = rt::millis_saturating(std::chrono::steady_clock::now() - start);
  ev.run_id = run_id.to_string();
  return ev;
}

// The record goes to the emitter and, when the run id names a live run of this process, onto that run's
// stream, where the run's usage totals count it.
void deliver(UsageEmitter& emitter, core::UsageEvent ev, const rt::Uuid& run_id) {
  core::publish_run_usage(run_id, ev);
  emitter.emit(std::move(ev));
}

void add_tokens(core::UsageEvent& ev, const TokenUsage& u) {
  ev.prompt_tokens = u.prompt_tokens;
  ev.completion_tokens = u.completion_tokens;
  ev.total_tokens = u.total_tokens;
  ev.reasoning_tokens = u.reasoning_tokens;
  ev.cached_input_tokens = u.cached_input_tokens;
  ev.audio_input_tokens = u.audio_input_tokens;
  ev.audio_output_tokens = u.audio_output_tokens;
}

// A stream that records one usage event when it has been read to its end (with the usage and cost the
// stream reported by then), or when it is dropped before that.
class RecordingStream final : public ChunkStream {
 public:
  RecordingStream(ChunkStreamPtr inner, UsageEmitterHandle emitter, core::UsageEvent event, rt::Uuid run_id)
      : inner_(std::move(inner)), emitter_(std::move(emitter)), event_(std::move(event)), run_id_(run_id) {}
  ~RecordingStream() override { record(); }

  rt::Task<std::optional<LlmResult<StreamChunk>>> next() override {
    auto t = inner_->next();
    auto item = co_await std::move(t);
    if (!item) record();
    co_return item;
  }
  std::optional<TokenUsage> usage() const override { return inner_->usage(); }
  std::optional<double> cost() const override { return inner_->cost(); }
  std::string served_by() const override { return inner_->served_by(); }

 private:
  void record() {
    if (recorded_) return;
    recorded_ = true;
    if (auto served = inner_->served_by(); !served.empty()) event_.model = std::move(served);
    if (auto u = inner_->usage()) add_tokens(event_, *u);
    event_.cost_usd = inner_->cost();
    deliver(*emitter_, std::move(event_), run_id_);
  }

  ChunkStreamPtr inner_;
  UsageEmitterHandle emitter_;
  core::UsageEvent event_;
  rt::Uuid run_id_;
  bool recorded_ = false;
};

UsageEmitterHandle or_noop(UsageEmitterHandle e) {
  return e ? std::move(e) : std::make_shared<NoopUsageEmitter>();
}

}  // namespace

UsageRecordingCompletionModel::UsageRecordingCompletionModel(std::string provider_label, CompletionModelHandle inner,
                                                             UsageEmitterHandle emitter, rt::Uuid run_id)
    : label_(std::move(provider_label)), inner_(std::move(inner)), emitter_(or_noop(std::move(emitter))), run_id_(run_id) {}

rt::Task<LlmResult<CompletionResponse>> UsageRecordingCompletionModel::complete(CompletionRequest request) {
  CompletionModelHandle inner = inner_;
  UsageEmitterHandle emitter = emitter_;
  const auto start = std::chrono::steady_clock::now();
  auto t = inner->complete(std::move(request));
  LlmResult<CompletionResponse> r = co_await std::move(t);
  if (!r) co_return std::move(r);
  // The model that answered, whose price the cost is reckoned at: a fallback's backup when it stood in.
  core::UsageEvent ev =
      base_event(label_, r->served_by.empty() ? inner->model_id() : r->served_by, kModalityLlm, run_id_, start);
  if (r->usage) add_tokens(ev, *r->usage);
  ev.cost_usd = r->cost;
  deliver(*emitter, std::move(ev), run_id_);
  co_return std::move(r);
}

rt::Task<LlmResult<ChunkStreamPtr>> UsageRecordingCompletionModel::stream(CompletionRequest request) {
  CompletionModelHandle inner = inner_;
  UsageEmitterHandle emitter = emitter_;
  const auto start = std::chrono::steady_clock::now();
  auto t = inner->stream(std::move(request));
  LlmResult<ChunkStreamPtr> r = co_await std::move(t);
  if (!r) co_return std::move(r);
  co_return ChunkStreamPtr(std::make_unique<RecordingStream>(
      std::move(r).value(), std::move(emitter), base_event(label_, inner->model_id(), kModalityLlm, run_id_, start),
      run_id_));
}

UsageRecordingEmbeddingModel::UsageRecordingEmbeddingModel(std::string provider_label, EmbeddingModelHandle inner,
                                                           UsageEmitterHandle emitter, rt::Uuid run_id)
    : label_(std::move(provider_label)), inner_(std::move(inner)), emitter_(or_noop(std::move(emitter))), run_id_(run_id) {}

rt::Task<LlmResult<EmbeddingResponse>> UsageRecordingEmbeddingModel::embed(std::vector<std::string> texts) {
  EmbeddingModelHandle inner = inner_;
  UsageEmitterHandle emitter = emitter_;
  const auto start = std::chrono::steady_clock::now();
  auto t = inner->embed(std::move(texts));
  LlmResult<EmbeddingResponse> r = co_await std::move(t);
  if (!r) co_return std::move(r);
  core::UsageEvent ev = base_event(label_, inner->model_id(), kModalityEmbedding, run_id_, start);
  if (r->usage) {
    ev.prompt_tokens = r->usage->prompt_tokens;
    ev.total_tokens = r->usage->total_tokens;
    ev.cached_input_tokens = r->usage->cached_input_tokens;
  }
  ev.cost_usd = r->cost;
  deliver(*emitter, std::move(ev), run_id_);
  co_return std::move(r);
}

}  // namespace drovik::llm
