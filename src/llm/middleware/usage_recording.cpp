#include "llm/middleware/usage_recording.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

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
// reported by then), or when it is dropped before that; or, when the work that reads it is given up (its reader's
// awaitable cancelled, its CompletionStream let go while a read of it is still under way), at that moment
// (watch_given_up), so that the count lands before the reader's caller goes on; or, when the run it counts in ends
// while it is still open (its reader cut off with its step, or left it unfinished), at the run's end (cut_off); or,
// when it is read inside another counted stream's call (a Python model's stream relaying it) and that stream is
// given up, let go or cut off first, at that moment (watch_inside). Given up or cut off, it counts what its engine
// told its call's scope it had spent (a local engine), else what its service had reported by the last chunk read.
class RecordingStream final : public ChunkStream {
 public:
  RecordingStream(ChunkStreamPtr inner, UsageTarget target, rt::UsageRecord event, UsageCountScopeHandle scope)
      : inner_(std::move(inner)),
        state_(std::make_shared<State>(std::move(target), std::move(event), std::move(scope), inner_->served_by(),
                                       inner_->usage_counted())) {}
  ~RecordingStream() override { let_go(); }

  rt::Task<std::optional<LlmResult<StreamChunk>>> next() override {
    auto t = inner_->next();
    auto item = co_await std::move(t);
    if (!item) {
      ended_ = true;
      record();
    } else if (state_->counting) {
      state_->saw(inner_->usage(), inner_->cost());
    }
    co_return item;
  }
  std::optional<TokenUsage> usage() const override { return inner_->usage(); }
  std::optional<double> cost() const override { return inner_->cost(); }
  std::string served_by() const override { return inner_->served_by(); }
  bool usage_counted() const override { return state_->counting || inner_->usage_counted(); }
  // Dropped before its end: the inner stream is let go first, so that a count it makes of its own (a Python
  // model's stream over a counted inner one) lands before this one, which then counts nothing again. A stream
  // that was given up has counted already, but what it reads is let go all the same (a Python model's stream is
  // closed as any stream left before its end is).
  void let_go() override {
    if (!ended_ && (!state_->recorded.load(std::memory_order_acquire) ||
                    state_->given_up.load(std::memory_order_acquire)))
      inner_->let_go();
    record();
  }

  // Counts when the reading work is given up (`hooks` null, or no counting wrapper: nothing).
  void watch_given_up(GivenUpHooks* hooks) const {
    if (!hooks || !state_->counting) return;
    hooks->when_given_up([state = state_] { state->give_up(); });
  }
  // Has the sink cut the stream off when its work ends first, and the call that the stream is read inside of
  // when that call goes first (a counting wrapper's stream only).
  void watch_cut_off() const {
    if (!state_->counting) return;
    state_->target.sink->watch(state_);
    if (state_->target.enclosing) state_->target.enclosing->watch_inside(state_);
  }

 private:
  struct State final : CutOffCall {
    State(UsageTarget t, rt::UsageRecord e, UsageCountScopeHandle s, std::string served, bool inner_counted)
        : counting(t.sink != nullptr),
          target(std::move(t)),
          event(std::move(e)),
          scope(std::move(s)),
          served(std::move(served)),
          inner_counted(inner_counted) {}
    const bool counting;
    std::atomic<bool> recorded{false};
    std::atomic<bool> given_up{false};  // counted as its reading work was given up
    // Touched only by whoever sets `recorded`.
    UsageTarget target;
    rt::UsageRecord event;
    UsageCountScopeHandle scope;  // the stream's call, for a counting wrapper
    // What the stream was as it was opened (it stays so): the model that serves it, and whether a counting wrapper
    // further in counts it.
    const std::string served;
    const bool inner_counted;
    // The usage and cost the stream had reported when its reader last took a chunk (a counting wrapper's): read
    // by a cut-off on another thread, while the stream itself may be in the middle of its next read.
    std::mutex seen_mu;
    std::optional<TokenUsage> usage_seen;
    std::optional<double> cost_seen;

    bool claim() noexcept { return !recorded.exchange(true, std::memory_order_acq_rel); }
    void saw(std::optional<TokenUsage> u, std::optional<double> c) {
      std::lock_guard lk(seen_mu);
      usage_seen = u;
      cost_seen = c;
    }
    // The reading work was given up: the stream counts now what it knows it has spent, as when it is cut off.
    void give_up() noexcept {
      if (recorded.load(std::memory_order_acquire)) return;
      given_up.store(true, std::memory_order_release);
      cut_off();
    }
    void cut_off() noexcept override {
      if (!claim()) return;
      try {
        target.note_counted();
        // The streams read inside this one's call (a Python model's stream relaying them) count first.
        scope->cut_off_inside();
        if (inner_counted || scope->counted()) return;
        // What the engine told the call is the latest (it tells every token drawn, also while the reader waits
        // for a chunk); else what the service had reported by the last chunk read.
        std::optional<TokenUsage> spent = scope->spent();
        std::optional<double> cost;
        if (!spent) {
          std::lock_guard lk(seen_mu);
          spent = usage_seen;
          cost = cost_seen;
        }
        if (!served.empty()) event.model = served;
        if (spent) add_tokens(event, *spent);
        event.cost_usd = cost;
        target.deliver(std::move(event));
      } catch (...) {
      }
    }
  };

  void record() {
    if (!state_->claim()) return;
    State& st = *state_;
    // A counting wrapper counts a stream that one further in has counted already no more; the streams read inside
    // its call that are still open (their reader not yet dropped) count first.
    if (st.target.sink) {
      st.target.note_counted();
      st.scope->cut_off_inside();
      if (inner_->usage_counted() || st.scope->counted()) return;
    }
    if (auto served = inner_->served_by(); !served.empty()) st.event.model = std::move(served);
    if (auto u = inner_->usage()) add_tokens(st.event, *u);
    st.event.cost_usd = inner_->cost();
    st.target.deliver(std::move(st.event));
  }

  ChunkStreamPtr inner_;
  std::shared_ptr<State> state_;
  bool ended_ = false;  // read to its end
};

constexpr const char* kCountingLabel = "workflow";

UsageEmitterHandle or_noop(UsageEmitterHandle e) {
  return e ? std::move(e) : std::make_shared<NoopUsageEmitter>();
}

// A counting wrapper's completion call given up before its reply (its caller stopped waiting: the call's work is
// dropped at its next suspension) counts what the engine serving it told it had spent by then (a local engine's
// prompt and tokens drawn); a call whose engine told nothing, or inside which a counting wrapper counted already,
// counts nothing (a stream that Python code below read inside the call and still holds open counts first, what
// its service reported). It counts at the moment its caller gives it up when the caller's work carries hooks for that
// (current_given_up_hooks: the count lands before the caller goes on), at the end of the run it counts in when that
// comes first (cut_off: the step that made it was cancelled with the run), else when its work is dropped; once
// either way, and not once its reply came.
class GivenUpCount final : public CutOffCall {
 public:
  GivenUpCount(UsageTarget target, UsageCountScopeHandle scope, std::string model,
               std::chrono::steady_clock::time_point start)
      : target_(std::move(target)), scope_(std::move(scope)), model_(std::move(model)), start_(start) {}

  // The call's reply came (or its failure): false when the call was counted as given up first. A hook that stays
  // registered for the rest of its caller's work keeps nothing of the call.
  bool replied() noexcept {
    int pending = 0;
    if (!state_.compare_exchange_strong(pending, 1, std::memory_order_acq_rel)) return false;
    target_ = UsageTarget{};
    scope_.reset();
    return true;
  }
  void given_up() noexcept {
    int pending = 0;
    if (!state_.compare_exchange_strong(pending, 2, std::memory_order_acq_rel)) return;
    try {
      // The streams that Python code below read inside the call and holds open still count first.
      scope_->cut_off_inside();
      std::optional<TokenUsage> spent = scope_->spent();
      const bool counted_inside = scope_->counted();
      if (!spent && !counted_inside) return;  // nothing spent that the call knows of (a remote service's call)
      target_.note_counted();
      if (counted_inside) return;
      rt::UsageRecord ev = base_record(kCountingLabel, model_, kModalityLlm, std::nullopt, start_);
      add_tokens(ev, *spent);
      target_.deliver(std::move(ev));
    } catch (...) {
      // Nothing to count with: the call is gone either way.
    }
  }
  void cut_off() noexcept override { given_up(); }

 private:
  UsageTarget target_;
  UsageCountScopeHandle scope_;  // the call's (a counting wrapper's: a recording one counts replies only)
  std::string model_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<int> state_{0};  // 0 pending, 1 replied, 2 given up
};

// The measured calls, shared by the recording wrappers (every call goes to the emitter) and the counting ones
// (into the sink, what was spent: a response served from the cache spent nothing, and one that a counting
// wrapper further in counted already, or a reply of a call inside which one counted, is not counted again; either
// is marked as counted).
rt::Task<LlmResult<CompletionResponse>> measured_complete(CompletionModelHandle inner, CompletionRequest request,
                                                          UsageTarget target, std::string label,
                                                          std::optional<std::string> run_id) {
  const auto start = std::chrono::steady_clock::now();
  UsageCountScopeHandle scope = target.call_scope(UsageKind::Completion);
  std::shared_ptr<GivenUpCount> given_up;
  if (scope) {
    given_up = std::make_shared<GivenUpCount>(target, scope, inner->model_id(), start);
    target.sink->watch(given_up);
    if (GivenUpHooks* hooks = current_given_up_hooks()) hooks->when_given_up([given_up] { given_up->given_up(); });
  }
  struct CountIfDropped {
    const std::shared_ptr<GivenUpCount>& count;
    ~CountIfDropped() {
      if (count) count->given_up();
    }
  } dropped{given_up};
  auto t = scoped(scope, inner->complete(std::move(request)));
  LlmResult<CompletionResponse> r = co_await std::move(t);
  if (given_up) {
    // A failure that the caller's cancellation made (an engine that answers a wait it was given up in with an
    // error) is the call given up; so is a reply that came after the call was counted as given up.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (!r && cs.cancelled() != asio::cancellation_type::none) co_return std::move(r);
    if (!given_up->replied()) {
      if (r) r->usage_counted.value = true;
      co_return std::move(r);
    }
  }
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
  if (is_cache_hit(*r)) {
    // A recording wrapper still tells of a call served from the cache, but as one that spent nothing: zero
    // counters and no cost, so that an emitter summing its events does not count the cached call twice.
    ev.cost_usd = 0.0;
  } else {
    if (r->usage) add_tokens(ev, *r->usage);
    ev.cost_usd = r->cost;
  }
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
  auto stream = std::make_unique<RecordingStream>(
      std::move(r).value(), std::move(target),
      base_record(label, inner->model_id(), kModalityLlm, std::move(run_id), start), std::move(scope));
  stream->watch_given_up(current_given_up_hooks());
  stream->watch_cut_off();
  co_return ChunkStreamPtr(std::move(stream));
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
