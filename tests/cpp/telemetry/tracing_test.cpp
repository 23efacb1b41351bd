/*
 * Wraps fake completion models in TracingCompletionModel and inspects the spans that close while
 * calls run. Spans makes a filtered subscriber current, SpanLayer copies each span as it closes,
 * and the tests read those copies in closing order, where an inner decorator comes before the
 * outer one. Beyond the recorded fields, the cases check that parent links stay right when
 * coroutines suspend and unrelated work runs on the same executor in between.
 */
#include "telemetry/tracing.hpp"

#include <gtest/gtest.h>

#include <map>

#include "llm/middleware_fakes.hpp"
#include "runtime/runtime.hpp"

namespace drovik::telemetry {
namespace {

namespace lg = drovik::log;
using llm::testing::ask;
using llm::testing::FakeCompletionModel;
using llm::testing::run_local;

struct ClosedSpan {
  std::string name;
  std::map<std::string, std::string> fields;  // recorded values only
  // A parent of 0 means the span is a root.
  std::uint64_t parent = 0, id = 0;
};

class SpanLayer : public lg::Layer {
 public:
  // Takes a copy because the layer is read after the spans are gone. There is no lock around the
  // vector, so spans must close on one thread at a time.
  void on_span_close(const lg::SpanInfo& s, std::chrono::nanoseconds) override {
    ClosedSpan c{std::string(s.name()), {}, s.parent_id(), s.id()};
    for (const auto& f : s.fields()) {
      // A field that was declared but never recorded holds monostate. Leaving it out lets the
      // tests use count() to ask whether a value was recorded.
      if (std::holds_alternative<std::monostate>(f.value)) continue;
      std::string v;
      // Values are stored as text, which is why token counts are compared with "3" and not 3.
      lg::append_value(v, f.value);
      c.fields[f.name] = v;
    }
    closed.push_back(std::move(c));
  }
  std::vector<ClosedSpan> closed;
};

struct Spans {
  // The comma expression attaches the layer before the subscriber becomes current, so no span can
  // slip past it. It relies on the member order: layer and sub must be initialised before scope,
  // and scope must be destroyed first.
  explicit Spans(const char* filter)
      : layer(std::make_shared<SpanLayer>()), sub(lg::Subscriber::create(*lg::Filter::parse(filter))),
        scope((sub->add_layer(layer), sub)) {}
  std::shared_ptr<SpanLayer> layer;
  std::shared_ptr<lg::Subscriber> sub;
  lg::ScopedSubscriber scope;
};

TEST(Tracing, CompleteSpanCarriesUsageFinishReasonAndDuration) {
  Spans spans("info");
  auto inner = std::make_shared<FakeCompletionModel>("m-1");
  inner->response_template.usage = llm::TokenUsage{3, 4, 7};
  inner->response_template.finish_reason = "stop";
  auto model = std::make_shared<TracingCompletionModel>(inner, "prov");
  auto r = run_local(model->complete(ask("hi")));
  ASSERT_TRUE(r);
  // The decorator hands the fake's reply through unchanged.
  EXPECT_EQ(r->content, "ok #1");
  ASSERT_EQ(spans.layer->closed.size(), 1u);
  const auto& s = spans.layer->closed[0];
  EXPECT_EQ(s.name, "llm.complete");
  EXPECT_EQ(s.fields.at("provider"), "prov");
  EXPECT_EQ(s.fields.at("model"), "m-1");
  EXPECT_EQ(s.fields.at("prompt_tokens"), "3");
  EXPECT_EQ(s.fields.at("completion_tokens"), "4");
  EXPECT_EQ(s.fields.at("total_tokens"), "7");
  EXPECT_EQ(s.fields.at("finish_reason"), "stop");
  EXPECT_TRUE(s.fields.count("duration_ms"));
}

TEST(Tracing, FailuresStreamsNestingAndDisabledSpans) {
  {
    Spans spans("info");
    // The listed error makes the fake's call fail; both decorators must pass it on unaltered.
    auto inner = std::make_shared<FakeCompletionModel>("m", std::vector<llm::DrovikError>{llm::DrovikError::auth("no")});
    auto outer = std::make_shared<TracingCompletionModel>(std::make_shared<TracingCompletionModel>(inner, "in"), "out");
    auto r = run_local(outer->complete(ask("x")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), llm::DrovikError::auth("no").to_string());
    ASSERT_EQ(spans.layer->closed.size(), 2u);
    // A failed call still records how long it took, but has no finish reason or usage to report.
    for (const auto& s : spans.layer->closed) {
      EXPECT_TRUE(s.fields.count("duration_ms"));
      EXPECT_FALSE(s.fields.count("finish_reason"));
      EXPECT_FALSE(s.fields.count("total_tokens"));
    }
    EXPECT_EQ(spans.layer->closed[0].fields.at("provider"), "in");
    EXPECT_EQ(spans.layer->closed[1].fields.at("provider"), "out");

    auto st = run_local(std::make_shared<TracingCompletionModel>(std::make_shared<FakeCompletionModel>("m"), "")
                            ->stream(ask("x")));
    ASSERT_TRUE(st);
    ASSERT_EQ(spans.layer->closed.size(), 3u);  // closed once the stream is open
    const auto& s = spans.layer->closed[2];
    EXPECT_EQ(s.name, "llm.stream");
    // An empty provider is recorded as an empty string, not left out.
    EXPECT_EQ(s.fields.at("provider"), "");
    EXPECT_TRUE(s.fields.count("duration_ms"));
    auto c = run_local((*st)->next());
    ASSERT_TRUE(c.has_value() && c->has_value());
    // Reading a chunk neither reopens the span nor closes another.
    EXPECT_EQ(spans.layer->closed.size(), 3u);
  }
  // The earlier subscriber went out of scope with the block above. At warn the decorator's info
  // span is disabled, and the call itself must still succeed.
  Spans off("drovik_telemetry::spans=warn");
  auto r = run_local(std::make_shared<TracingCompletionModel>(std::make_shared<FakeCompletionModel>("m"), "p")
                         ->complete(ask("x")));
  ASSERT_TRUE(r);
  EXPECT_TRUE(off.layer->closed.empty());
}

// A provider that opens its own span after suspending, and suspends again inside it.
class SpanningModel : public FakeCompletionModel {
 public:
  using FakeCompletionModel::FakeCompletionModel;
  rt::Task<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest request) override {
    // Suspending first matters: the span below is opened after a resume, so it finds the right
    // parent only if the decorator's span is made current again each time the call continues.
    co_await rt::yield_now();
    auto own = DROVIK_SPAN(lg::Level::Info, "test", "provider.call");
    co_await rt::yield_now();
    auto second = DROVIK_SPAN_IN(own, lg::Level::Info, "test", "provider.parse");
    co_return co_await FakeCompletionModel::complete(std::move(request));
  }
  // The stream is fed by work that outlives the opening call (it holds the call's executor).
  rt::Task<llm::LlmResult<llm::ChunkStreamPtr>> stream(llm::CompletionRequest request) override {
    // Detached, so nothing waits for the feeder, and it is still yielding when the opening call
    // has returned.
    asio::co_spawn(co_await asio::this_coro::executor, feeder(), asio::detached);
    co_return co_await FakeCompletionModel::stream(std::move(request));
  }
  static rt::Task<void> feeder() {
    for (int i = 0; i < 4; ++i) co_await rt::yield_now();
  }
};

// Opens a span at every turn while the model call is suspended: none of them may see the
// decorator's span as its parent.
rt::Task<void> bystander(int turns) {
  for (int i = 0; i < turns; ++i) {
    { auto s = DROVIK_SPAN(lg::Level::Info, "test", "bystander"); }
    co_await rt::yield_now();
  }
}

TEST(Tracing, WrappedModelSpansNestUnderTheDecoratorsSpanAndNowhereElse) {
  Spans spans("info");
  auto outer = std::make_shared<TracingCompletionModel>(
      std::make_shared<TracingCompletionModel>(std::make_shared<SpanningModel>("m"), "in"), "out");
  auto driver = [&]() -> rt::Task<bool> {
    // Shares the executor with the call below, so its turns fall into the gaps where the model is
    // suspended.
    asio::co_spawn(co_await asio::this_coro::executor, bystander(6), asio::detached);
    // The after.call span opened next must be a root, which shows that the decorator's span is no
    // longer current once the call has returned.
    auto r = co_await outer->complete(ask("x"));
    { auto after = DROVIK_SPAN(lg::Level::Info, "test", "after.call"); }
    co_return r.has_value();
  };
  ASSERT_TRUE(run_local(driver()));

  // Grouping keeps the closing order within a name, so index 0 is the inner decorator and index 1
  // the outer.
  std::map<std::string, std::vector<ClosedSpan>> by_name;
  for (const auto& s : spans.layer->closed) by_name[s.name].push_back(s);
  ASSERT_EQ(by_name["llm.complete"].size(), 2u);
  const ClosedSpan& in = by_name["llm.complete"][0];
  const ClosedSpan& out = by_name["llm.complete"][1];
  EXPECT_EQ(in.fields.at("provider"), "in");
  EXPECT_EQ(out.fields.at("provider"), "out");
  EXPECT_EQ(out.parent, 0u);
  // The expected chain runs from out to in to provider.call to provider.parse.
  EXPECT_EQ(in.parent, out.id);
  ASSERT_EQ(by_name["provider.call"].size(), 1u);
  EXPECT_EQ(by_name["provider.call"][0].parent, in.id);
  ASSERT_EQ(by_name["provider.parse"].size(), 1u);
  EXPECT_EQ(by_name["provider.parse"][0].parent, by_name["provider.call"][0].id);
  ASSERT_EQ(by_name["after.call"].size(), 1u);
  EXPECT_EQ(by_name["after.call"][0].parent, 0u);
  ASSERT_EQ(by_name["bystander"].size(), 6u);
  for (const auto& s : by_name["bystander"]) EXPECT_EQ(s.parent, 0u);
}

TEST(Tracing, StreamSpanClosesOnceTheStreamIsOpenEvenWithWorkLeftRunning) {
  Spans spans("info");
  auto model = std::make_shared<TracingCompletionModel>(std::make_shared<SpanningModel>("m"), "p");
  auto driver = [&]() -> rt::Task<std::size_t> {
    auto st = co_await model->stream(ask("x"));
    // The count is taken inside the coroutine, right after the stream opens. Reading it after
    // run_local alone would not show whether the span had waited for the feeder. A failed open
    // returns 0 and so fails the check.
    co_return st ? spans.layer->closed.size() : 0;
  };
  EXPECT_EQ(run_local(driver()), 1u);
  ASSERT_EQ(spans.layer->closed.size(), 1u);
  EXPECT_EQ(spans.layer->closed[0].name, "llm.stream");
}

}  // namespace
}  // namespace drovik::telemetry
