#include "llm/middleware/usage_recording.hpp"

#include <chrono>

#include "llm/middleware/cache.hpp"

namespace drovik::llm {

namespace {

rt::UsageRecord base_record(const std::string& label, std::string model, const char* modality,
                            std::optional<std::string> run_id, std::chrono::steady_clock::time_point start) {
  rt::UsageRecord ev;
  ev.provider = label;
  ev.model = std::move(model);
  ev.modality = modality;
  ev.image_count = 0;
  ev.audio_seconds = 0.0;
  ev.video_seconds = 0.0;
  ev.latency_ms = rt::millis_saturating(std::chrono::steady_clock::now() - start);
  ev.run_id = std::move(run_id);
  return ev;
}

void add_tokens(rt::UsageRecord& ev, const TokenUsage& u) {
  ev.prompt_tokens = u.prompt_tokens;
  ev.completion_tokens = u.completion_tokens;
  ev.total_tokens = u.total_tokens;
  ev.reasoning_tokens = u.reasoning_tokens;
  ev.cached_input_tokens = u.cached_input_tokens;
  ev.audio_input_tokens = u.audio_input_tokens;
  ev.audio_output_tokens = u.audio_output_tokens;
}

// Where a wrapper's records go: the recording wrappers' emitter, or the counting wrappers' sink (with the scope of
// the call of a counting wrapper further out, counting into the same sink, that the wrapper's calls are made in).
struct UsageTarget {
  UsageEmitterHandle emitter;
  UsageSinkHandle sink;
  UsageCountScopeHandle enclosing = nullptr;

  void deliver(rt::UsageRecord record) const {
    if (sink) {
      sink->count(std::move(record));
    } else if (emitter) {
      emitter->emit(std::move(record));
    }
  }
  // A counting wrapper's call is done with: the call it is made inside of counts it no more.
  void note_counted() const {
    if (enclosing) enclosing->note_counted();
  }
  // The scope of one call: what the counting wrappers that the call reaches inside count notes in it.
  UsageCountScopeHandle call_scope(UsageKind kind) const {
    return sink ? std::make_shared<UsageCountScope>(sink, kind) : nullptr;
  }
};

// The call's work, with its scope current while it runs (none: as it is).
template <class T>
rt::Task<T> scoped(const UsageCountScopeHandle& scope, rt::Task<T> task) {
  if (!scope) return task;
  return in_count_scope(scope, std::move(task));
}

// A stream that a counting wrapper counts when it has been read to its end (with the usage and cost the stream
// reported by then), or when it is dropped before that.
class RecordingStream final : public ChunkStream {
 public:
  RecordingStream(ChunkStreamPtr inner, UsageTarget target, rt::UsageRecord event, UsageCountScopeHandle scope)
      : inner_(std::move(inner)), target_(std::move(target)), event_(std::move(event)), scope_(std::move(scope)) {}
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
  bool usage_counted() const override { return target_.sink || inner_->usage_counted(); }

 private:
  void record() {
    if (recorded_) return;
    recorded_ = true;
    // A counting wrapper counts a stream that one further in has counted already no more.
    if (target_.sink) {
      target_.note_counted();
      if (inner_->usage_counted() || scope_->counted()) return;
    }
    if (auto served = inner_->served_by(); !served.empty()) event_.model = std::move(served);
    if (auto u = inner_->usage()) add_tokens(event_, *u);
    event_.cost_usd = inner_->cost();
    target_.deliver(std::move(event_));
  }

  ChunkStreamPtr inner_;
  UsageTarget target_;
  rt::UsageRecord event_;
  UsageCountScopeHandle scope_;  // the stream's call, for a counting wrapper
  bool recorded_ = false;
};

UsageEmitterHandle or_noop(UsageEmitterHandle e) {
  return e ? std::move(e) : std::make_shared<NoopUsageEmitter>();
}

// The measured calls, shared by the recording wrappers (every call goes to the emitter) and the counting ones
// (into the sink, what was spent: a response served from the cache spent nothing, and one that a counting
// wrapper further in counted already, or a reply of a call inside which one counted, is not counted again; either
// is marked as counted).
rt::Task<LlmResult<CompletionResponse>> measured_complete(CompletionModelHandle inner, CompletionRequest request,
                                                          UsageTarget target, std::string label,
                                                          std::optional<std::string> run_id) {
  const auto start = std::chrono::steady_clock::now();
  UsageCountScopeHandle scope = target.call_scope(UsageKind::Completion);
  auto t = scoped(scope, inner->complete(std::move(request)));
  LlmResult<CompletionResponse> r = co_await std::move(t);
  if (!r) co_return std::move(r);
  if (target.sink) {
    const bool spent_nothing = r->usage_counted.value || is_cache_hit(*r) || scope->counted();
    r->usage_counted.value = true;
    target.note_counted();
    if (spent_nothing) co_return std::move(r);
  }
  // A recording wrapper names the model it wraps, whichever model behind it answered; a counting one names the
  // model that answered, whose price the cost is reckoned at (a fallback's backup when it stood in).
  std::string model = target.sink && !r->served_by.empty() ? r->served_by : inner->model_id();
  rt::UsageRecord ev = base_record(label, std::move(model), kModalityLlm, std::move(run_id), start);
  if (r->usage) add_tokens(ev, *r->usage);
  ev.cost_usd = r->cost;
  target.deliver(std::move(ev));
  co_return std::move(r);
}

rt::Task<LlmResult<ChunkStreamPtr>> measured_stream(CompletionModelHandle inner, CompletionRequest request,
                                                    UsageTarget target, std::string label,
                                                    std::optional<std::string> run_id) {
  const auto start = std::chrono::steady_clock::now();
  // The call lasts until the stream's end: code that the stream runs (a Python model's stream) is handed the scope
  // when the stream is opened, and keeps it.
  UsageCountScopeHandle scope = target.call_scope(UsageKind::Completion);
  auto t = scoped(scope, inner->stream(std::move(request)));
  LlmResult<ChunkStreamPtr> r = co_await std::move(t);
  if (!r) co_return std::move(r);
  if (!target.sink) {
    // A recording wrapper emits once, when the stream has been opened: zero counters and no cost, whatever the
    // stream goes on to read; the stream reaches the caller as it is.
    target.deliver(base_record(label, inner->model_id(), kModalityLlm, std::move(run_id), start));
    co_return std::move(r);
  }
  co_return ChunkStreamPtr(std::make_unique<RecordingStream>(
      std::move(r).value(), std::move(target),
      base_record(label, inner->model_id(), kModalityLlm, std::move(run_id), start), std::move(scope)));
}

rt::Task<LlmResult<EmbeddingResponse>> measured_embed(EmbeddingModelHandle inner, std::vector<std::string> texts,
                                                      UsageTarget target, std::string label,
                                                      std::optional<std::string> run_id) {
  const auto start = std::chrono::steady_clock::now();
  UsageCountScopeHandle scope = target.call_scope(UsageKind::Embedding);
  auto t = scoped(scope, inner->embed(std::move(texts)));
  LlmResult<EmbeddingResponse> r = co_await std::move(t);
  if (!r) co_return std::move(r);
  if (target.sink) {
    target.note_counted();
    if (scope->counted()) co_return std::move(r);
  }
  rt::UsageRecord ev = base_record(label, inner->model_id(), kModalityEmbedding, std::move(run_id), start);
  if (r->usage) {
    ev.prompt_tokens = r->usage->prompt_tokens;
    ev.total_tokens = r->usage->total_tokens;
    ev.cached_input_tokens = r->usage->cached_input_tokens;
  }
  ev.cost_usd = r->cost;
  target.deliver(std::move(ev));
  co_return std::move(r);
}

constexpr const char* kCountingLabel = "workflow";

}  // namespace

UsageRecordingCompletionModel::UsageRecordingCompletionModel(std::string provider_label, CompletionModelHandle inner,
                                                             UsageEmitterHandle emitter, rt::Uuid run_id)
    : label_(std::move(provider_label)), inner_(std::move(inner)), emitter_(or_noop(std::move(emitter))), run_id_(run_id) {}

rt::Task<LlmResult<CompletionResponse>> UsageRecordingCompletionModel::complete(CompletionRequest request) {
  return measured_complete(inner_, std::move(request), UsageTarget{emitter_, nullptr}, label_, run_id_.to_string());
}

rt::Task<LlmResult<ChunkStreamPtr>> UsageRecordingCompletionModel::stream(CompletionRequest request) {
  return measured_stream(inner_, std::move(request), UsageTarget{emitter_, nullptr}, label_, run_id_.to_string());
}

UsageRecordingEmbeddingModel::UsageRecordingEmbeddingModel(std::string provider_label, EmbeddingModelHandle inner,
                                                           UsageEmitterHandle emitter, rt::Uuid run_id)
    : label_(std::move(provider_label)), inner_(std::move(inner)), emitter_(or_noop(std::move(emitter))), run_id_(run_id) {}

rt::Task<LlmResult<EmbeddingResponse>> UsageRecordingEmbeddingModel::embed(std::vector<std::string> texts) {
  return measured_embed(inner_, std::move(texts), UsageTarget{emitter_, nullptr}, label_, run_id_.to_string());
}

void count_completion(const UsageSinkHandle& sink, std::string model, const TokenUsage& usage,
                      std::chrono::steady_clock::time_point start, const UsageCountScopeHandle& enclosing) {
  if (!sink) return;
  if (auto scope = enclosing_scope_for(enclosing, sink, UsageKind::Completion)) scope->note_counted();
  rt::UsageRecord ev = base_record(kCountingLabel, std::move(model), kModalityLlm, std::nullopt, start);
  add_tokens(ev, usage);
  sink->count(std::move(ev));
}

UsageCountingCompletionModel::UsageCountingCompletionModel(CompletionModelHandle inner, UsageSinkHandle sink,
                                                           UsageCountScopeHandle enclosing)
    : inner_(std::move(inner)),
      sink_(std::move(sink)),
      enclosing_(enclosing_scope_for(std::move(enclosing), sink_, UsageKind::Completion)) {}

rt::Task<LlmResult<CompletionResponse>> UsageCountingCompletionModel::complete(CompletionRequest request) {
  return measured_complete(inner_, std::move(request), UsageTarget{nullptr, sink_, enclosing_}, kCountingLabel,
                           std::nullopt);
}

rt::Task<LlmResult<ChunkStreamPtr>> UsageCountingCompletionModel::stream(CompletionRequest request) {
  return measured_stream(inner_, std::move(request), UsageTarget{nullptr, sink_, enclosing_}, kCountingLabel,
                         std::nullopt);
}

UsageCountingEmbeddingModel::UsageCountingEmbeddingModel(EmbeddingModelHandle inner, UsageSinkHandle sink,
                                                         UsageCountScopeHandle enclosing)
    : inner_(std::move(inner)),
      sink_(std::move(sink)),
      enclosing_(enclosing_scope_for(std::move(enclosing), sink_, UsageKind::Embedding)) {}

rt::Task<LlmResult<EmbeddingResponse>> UsageCountingEmbeddingModel::embed(std::vector<std::string> texts) {
  return measured_embed(inner_, std::move(texts), UsageTarget{nullptr, sink_, enclosing_}, kCountingLabel,
                        std::nullopt);
}

}  // namespace drovik::llm
