#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "llm/middleware/cache.hpp"
#include "llm/middleware/usage_recording.hpp"
#include "middleware_fakes.hpp"

using namespace drovik::llm;
using namespace drovik::llm::testing;

namespace {

class CollectingEmitter : public UsageEmitter {
 public:
  std::string debug() const override { return "CollectingEmitter"; }
  void emit(drovik::rt::UsageRecord e) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::mutex mu;
  std::vector<drovik::rt::UsageRecord> events;
};

// The seven token counters of a record.
TokenUsage counters(const drovik::rt::UsageRecord& e) {
  return TokenUsage{e.prompt_tokens,       e.completion_tokens,  e.total_tokens,       e.reasoning_tokens,
                    e.cached_input_tokens, e.audio_input_tokens, e.audio_output_tokens};
}

const drovik::rt::Uuid kRun = *drovik::rt::parse_uuid("6f1c2a8e-2b9d-4c55-9a61-0d2f3e4b5c6d");

TEST(UsageRecording, CompleteEmitsOneEventWithTheResponseCounters) {
  auto inner = std::make_shared<FakeCompletionModel>("inner-model");
  inner->response_template.model = "model-named-in-response";
  inner->response_template.usage = TokenUsage{10, 5, 15, 2, 3, 4, 6};
  inner->response_template.cost = 0.002;
  auto emitter = std::make_shared<CollectingEmitter>();
  UsageRecordingCompletionModel model("openai", inner, emitter, kRun);
  CompletionRequest req = ask("hi");
  req.model = "model-named-in-request";
  auto r = run_local(model.complete(req));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->model, "model-named-in-response");  // the result is handed back unchanged
  ASSERT_EQ(emitter->events.size(), 1u);
  const auto& e = emitter->events[0];
  EXPECT_EQ(e.provider, "openai");
  EXPECT_EQ(e.model, "inner-model");
  EXPECT_EQ(e.modality, "Llm");
  EXPECT_EQ((std::vector<std::uint32_t>{e.prompt_tokens, e.completion_tokens, e.total_tokens, e.reasoning_tokens,
                                        e.cached_input_tokens, e.audio_input_tokens, e.audio_output_tokens}),
            (std::vector<std::uint32_t>{10, 5, 15, 2, 3, 4, 6}));
  EXPECT_EQ(e.cost_usd, 0.002);
  EXPECT_EQ(e.image_count, 0u);
  EXPECT_EQ(e.audio_seconds, 0.0);
  EXPECT_EQ(e.video_seconds, 0.0);
  EXPECT_TRUE(e.latency_ms.has_value());
  EXPECT_EQ(e.run_id, kRun.to_string());
}

TEST(UsageRecording, NoUsageGivesZeroCountersAndFailuresEmitNothing) {
  auto inner = std::make_shared<FakeCompletionModel>("m", std::vector<DrovikError>{DrovikError::timeout(1)});
  auto emitter = std::make_shared<CollectingEmitter>();
  UsageRecordingCompletionModel model("p", inner, emitter, kRun);
  auto failed = run_local(model.complete(ask("hi")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), DrovikError::Kind::Timeout);
  EXPECT_TRUE(emitter->events.empty());
  ASSERT_TRUE(run_local(model.complete(ask("hi"))));
  ASSERT_EQ(emitter->events.size(), 1u);
  EXPECT_EQ(counters(emitter->events[0]), TokenUsage{});
  EXPECT_FALSE(emitter->events[0].cost_usd.has_value());
}

TEST(UsageRecording, StreamEmitsOnceWhenOpenedWithZeroCounters) {
  auto inner = std::make_shared<FakeCompletionModel>("m");
  inner->stream_items = [] { return std::vector<LlmResult<StreamChunk>>{chunk("a"), chunk("b"), chunk("c")}; };
  inner->stream_usage = TokenUsage{4, 6, 10};
  inner->stream_cost = 0.25;
  auto emitter = std::make_shared<CollectingEmitter>();
  UsageRecordingCompletionModel model("p", inner, emitter, kRun);
  auto drain = [](ChunkStreamPtr st) -> drovik::rt::Task<int> {
    int n = 0;
    while (co_await st->next()) ++n;
    EXPECT_EQ(st->usage(), (TokenUsage{4, 6, 10}));
    co_return n;
  };
  auto s = run_local(model.stream(ask("hi")));
  ASSERT_TRUE(s);
  ASSERT_EQ(emitter->events.size(), 1u);  // at the opening, before any chunk is read
  EXPECT_EQ(emitter->events[0].model, "m");
  EXPECT_EQ(emitter->events[0].modality, "Llm");
  EXPECT_EQ(counters(emitter->events[0]), TokenUsage{});
  EXPECT_FALSE(emitter->events[0].cost_usd.has_value());
  EXPECT_EQ(run_local(drain(std::move(*s))), 3);
  EXPECT_EQ(emitter->events.size(), 1u);  // the chunks and the stream's own usage are not looked at

  // A stream dropped unread was still recorded once, at its opening.
  auto dropped = run_local(model.stream(ask("hi")));
  ASSERT_TRUE(dropped);
  dropped->reset();
  EXPECT_EQ(emitter->events.size(), 2u);
}

TEST(UsageRecording, EmbedKeepsOnlyInputCounters) {
  auto inner = std::make_shared<FakeEmbeddingModel>();
  inner->response_template.usage = TokenUsage{7, 9, 16, 4, 2, 1, 1};
  inner->response_template.cost = 0.5;
  auto emitter = std::make_shared<CollectingEmitter>();
  UsageRecordingEmbeddingModel model("emb", inner, emitter, kRun);
  EXPECT_EQ(model.dimensions(), 3u);
  ASSERT_TRUE(run_local(model.embed({"x"})));
  ASSERT_EQ(emitter->events.size(), 1u);
  const auto& e = emitter->events[0];
  EXPECT_EQ(e.modality, "Embedding");
  EXPECT_EQ(e.model, "fake-embed");
  EXPECT_EQ(counters(e), (TokenUsage{7, 0, 16, 0, 2, 0, 0}));
  EXPECT_EQ(e.cost_usd, 0.5);
}

TEST(UsageRecording, NullEmitterDiscards) {
  auto inner = std::make_shared<FakeCompletionModel>("m");
  UsageRecordingCompletionModel model("p", inner, nullptr, kRun);
  EXPECT_TRUE(run_local(model.complete(ask("hi"))));
}

class CountingSink : public UsageSink {
 public:
  void count(drovik::rt::UsageRecord e) override {
    std::lock_guard lock(mu);
    records.push_back(std::move(e));
  }
  std::mutex mu;
  std::vector<drovik::rt::UsageRecord> records;
};

// What a call spent is counted into the sink once, whatever it passes through; a response served from the cache
// spent nothing, and a recording wrapper inside still sees every call.
TEST(UsageCounting, CountsWhatEachCallSpentOnce) {
  auto inner = std::make_shared<FakeCompletionModel>("inner-model");
  inner->response_template.usage = TokenUsage{10, 5, 15};
  inner->response_template.cost = 0.002;
  auto emitter = std::make_shared<CollectingEmitter>();
  auto recorded = std::make_shared<UsageRecordingCompletionModel>("openai", inner, emitter, kRun);
  auto cached = std::make_shared<CachedCompletionModel>(recorded, CacheConfig{});
  auto sink = std::make_shared<CountingSink>();
  UsageCountingCompletionModel model(cached, sink);
  for (int i = 0; i < 3; ++i) {
    auto r = run_local(model.complete(ask("hi")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->usage, (TokenUsage{10, 5, 15}));  // a hit still shows the usage it was cached with
  }
  EXPECT_EQ(inner->calls(), 1);
  EXPECT_EQ(emitter->events.size(), 1u);
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(counters(sink->records[0]), (TokenUsage{10, 5, 15, 0, 0, 0, 0}));
  EXPECT_EQ(sink->records[0].cost_usd, 0.002);
  EXPECT_EQ(sink->records[0].provider, "workflow");
  EXPECT_EQ(sink->records[0].modality, "Llm");

  // A stream counts what it reported by its end; an embedding its input counters.
  inner->stream_usage = TokenUsage{4, 6, 10};
  auto st = run_local(model.stream(ask("hi")));
  ASSERT_TRUE(st);
  while (run_local((*st)->next())) {
  }
  ASSERT_EQ(sink->records.size(), 2u);
  EXPECT_EQ(counters(sink->records[1]), (TokenUsage{4, 6, 10, 0, 0, 0, 0}));
  auto emb = std::make_shared<FakeEmbeddingModel>();
  emb->response_template.usage = TokenUsage{7, 9, 16};
  UsageCountingEmbeddingModel embedder(emb, sink);
  ASSERT_TRUE(run_local(embedder.embed({"x"})));
  ASSERT_EQ(sink->records.size(), 3u);
  EXPECT_EQ(counters(sink->records[2]), (TokenUsage{7, 0, 16, 0, 0, 0, 0}));
  EXPECT_EQ(sink->records[2].modality, "Embedding");
}

// A stream of code of its own that reads a stream of a counted inner call (as a Python model relaying an inner
// model's stream does), holding it until it is let go.
class RelayStream : public ChunkStream {
 public:
  explicit RelayStream(ChunkStreamPtr inner) : inner_(std::move(inner)) {}
  drovik::rt::Task<std::optional<LlmResult<StreamChunk>>> next() override { return inner_->next(); }
  void let_go() override { inner_.reset(); }

 private:
  ChunkStreamPtr inner_;
};

class RelayModel : public CompletionModel {
 public:
  RelayModel(CompletionModelHandle inner, UsageSinkHandle sink) : inner_(std::move(inner)), sink_(std::move(sink)) {}
  std::string model_id() const override { return "relay"; }
  drovik::rt::Task<LlmResult<CompletionResponse>> complete(CompletionRequest) override {
    co_return drovik::unexpected(DrovikError::validation("streams only"));
  }
  drovik::rt::Task<LlmResult<ChunkStreamPtr>> stream(CompletionRequest request) override {
    // The inner call is counted by a counting wrapper made inside the outer call, as the binding makes it, and
    // opened by work of the relay's own, which carries none of the outer caller's given-up hooks (as Python code's
    // does not).
    auto counted = std::make_shared<UsageCountingCompletionModel>(inner_, sink_, current_usage_count_scope());
    GivenUpHooks* callers = std::exchange(current_given_up_hooks(), nullptr);
    auto s = co_await counted->stream(std::move(request));
    current_given_up_hooks() = callers;
    if (!s) co_return drovik::unexpected(s.error());
    co_return ChunkStreamPtr(std::make_unique<RelayStream>(std::move(*s)));
  }

 private:
  CompletionModelHandle inner_;
  UsageSinkHandle sink_;
};

// Left before its end, an outer counted stream lets its inner stream go first: the inner call counts once, under
// the inner model, and the outer one counts nothing again.
TEST(UsageCounting, AStreamLeftEarlyLetsItsInnerStreamCountFirst) {
  auto inner = std::make_shared<FakeCompletionModel>("inner-model");
  inner->stream_usage = TokenUsage{4, 6, 10};
  auto sink = std::make_shared<CountingSink>();
  UsageCountingCompletionModel model(std::make_shared<RelayModel>(inner, sink), sink);
  auto st = run_local(model.stream(ask("hi")));
  ASSERT_TRUE(st);
  ASSERT_TRUE(run_local((*st)->next()));
  st->reset();
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(sink->records[0].model, "inner-model");
  EXPECT_EQ(counters(sink->records[0]), (TokenUsage{4, 6, 10, 0, 0, 0, 0}));
}

TEST(UsageCounting, FailuresCountNothing) {
  auto inner = std::make_shared<FakeCompletionModel>("m", std::vector<DrovikError>{DrovikError::timeout(1)});
  auto sink = std::make_shared<CountingSink>();
  UsageCountingCompletionModel model(inner, sink);
  ASSERT_FALSE(run_local(model.complete(ask("hi"))));
  EXPECT_TRUE(sink->records.empty());
}

// A sink that keeps the calls it is asked to watch, and cuts them off when told (as a run's sink does at the run's
// end).
class CuttingSink : public CountingSink {
 public:
  void watch(std::weak_ptr<CutOffCall> call) override {
    std::lock_guard lock(mu);
    watched.push_back(std::move(call));
  }
  void cut_all() {
    std::vector<std::weak_ptr<CutOffCall>> calls;
    {
      std::lock_guard lock(mu);
      calls = watched;
    }
    for (const auto& w : calls) {
      if (auto call = w.lock()) call->cut_off();
    }
  }
  std::vector<std::weak_ptr<CutOffCall>> watched;
};

// A stream still open when the work it counts for ends counts then what its service had reported by the last chunk
// read, and counts no more when it is read on to its end or dropped; a call that ended first is not counted again.
TEST(UsageCounting, AStreamCutOffCountsWhatItHadReportedOnce) {
  auto inner = std::make_shared<FakeCompletionModel>("inner-model");
  inner->stream_items = [] { return std::vector<LlmResult<StreamChunk>>{chunk("a"), chunk("b"), chunk("c")}; };
  inner->stream_usage = TokenUsage{4, 6, 10};
  inner->stream_cost = 0.25;
  inner->response_template.usage = TokenUsage{10, 5, 15};
  auto sink = std::make_shared<CuttingSink>();
  UsageCountingCompletionModel model(inner, sink);
  auto st = run_local(model.stream(ask("hi")));
  ASSERT_TRUE(st);
  ASSERT_TRUE(run_local((*st)->next()));
  sink->cut_all();
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(counters(sink->records[0]), (TokenUsage{4, 6, 10, 0, 0, 0, 0}));
  EXPECT_EQ(sink->records[0].cost_usd, 0.25);
  EXPECT_EQ(sink->records[0].model, "inner-model");
  while (run_local((*st)->next())) {
  }
  st->reset();
  sink->cut_all();
  EXPECT_EQ(sink->records.size(), 1u);

  // Cut off before its first chunk was read, it had been told nothing: it counts its call with no usage.
  auto unread = run_local(model.stream(ask("hi")));
  ASSERT_TRUE(unread);
  sink->cut_all();
  ASSERT_EQ(sink->records.size(), 2u);
  EXPECT_EQ(counters(sink->records[1]), TokenUsage{});
  unread->reset();

  ASSERT_TRUE(run_local(model.complete(ask("hi"))));
  sink->cut_all();
  ASSERT_EQ(sink->records.size(), 3u);
  EXPECT_EQ(counters(sink->records[2]), (TokenUsage{10, 5, 15, 0, 0, 0, 0}));
}

// Hooks fired by hand, as the binding fires those of an awaitable that its caller cancelled.
class HandHooks final : public GivenUpHooks {
 public:
  void when_given_up(std::function<void()> hook) override { hooks.push_back(std::move(hook)); }
  void fire() {
    for (auto& h : std::exchange(hooks, {})) h();
  }
  std::vector<std::function<void()>> hooks;
};

// A stream given up by the work that reads it, or cut off by the end of the work its sink counts for, counts then
// what its service had reported by the last chunk read, and no more when it is dropped. A stream that relays one of
// a counted inner call (which its own code, dropped only later, still holds open) has that inner call count first,
// under the inner model, and counts nothing again itself.
TEST(UsageCounting, AStreamGivenUpOrCutOffCountsOnceAtThatMoment) {
  for (bool relayed : {false, true}) {
    for (bool given_up : {true, false}) {
      SCOPED_TRACE(std::string(relayed ? "relayed, " : "") + (given_up ? "given up" : "cut off"));
      auto inner = std::make_shared<FakeCompletionModel>("inner-model");
      inner->stream_items = [] { return std::vector<LlmResult<StreamChunk>>{chunk("a"), chunk("b"), chunk("c")}; };
      inner->stream_usage = TokenUsage{4, 6, 10};
      inner->stream_cost = 0.25;
      auto sink = std::make_shared<CuttingSink>();
      CompletionModelHandle served = inner;
      if (relayed) served = std::make_shared<RelayModel>(inner, sink);
      UsageCountingCompletionModel model(served, sink);
      HandHooks hooks;
      GivenUpHooks* before = std::exchange(current_given_up_hooks(), &hooks);
      auto st = run_local(model.stream(ask("hi")));
      current_given_up_hooks() = before;
      ASSERT_TRUE(st);
      ASSERT_TRUE(run_local((*st)->next()));
      if (given_up) {
        hooks.fire();
      } else {
        sink->cut_all();  // oldest first: the outer stream before the one it relays
      }
      ASSERT_EQ(sink->records.size(), 1u);
      EXPECT_EQ(counters(sink->records[0]), (TokenUsage{4, 6, 10, 0, 0, 0, 0}));
      EXPECT_EQ(sink->records[0].cost_usd, 0.25);
      EXPECT_EQ(sink->records[0].model, "inner-model");
      hooks.fire();
      sink->cut_all();
      st->reset();
      EXPECT_EQ(sink->records.size(), 1u);
    }
  }
}

}  // namespace
