/*
 * Tests the wrapper that tries a list of models in order and moves on when one fails in a way that
 * may pass. Each fake model takes a queue of failures and counts its calls, so a test can tell how
 * far the chain went, and captured log events show each move. Permanent failures end the chain at
 * once and come back unchanged. For streams, moving on is possible while the stream is being
 * opened; once it is open, failures reach the reader as items.
 */
#include <gtest/gtest.h>

#include "llm/middleware/fallback.hpp"
#include "middleware_fakes.hpp"

using namespace drovik::llm;
using namespace drovik::llm::testing;

namespace {

using Fake = std::shared_ptr<FakeCompletionModel>;

// The failures are handed out one per call; with an empty list the model answers from the first
// call.
Fake fake(const char* id, std::vector<DrovikError> failures = {}) {
  return std::make_shared<FakeCompletionModel>(id, std::move(failures));
}

// A table of chains through three models. The third one has no failures, so it answers whenever it
// is reached.
TEST(Fallback, MovesOnOnlyAfterTransientFailures) {
  struct Case {
    const char* name;
    std::vector<DrovikError> a, b;
    std::string expect;  // served content, or the display text of the returned failure
    // Expected calls to model-a, model-b and model-c in that order; a zero proves the chain
    // stopped before that model.
    std::vector<int> calls;
    std::vector<std::string> events;
  };
  const std::string ab = "fallback: provider model-a failed, trying model-b";
  const std::string bc = "fallback: provider model-b failed, trying model-c";
  const DrovikError auth = DrovikError::auth("bad key");
  const DrovikError bad = DrovikError::validation("bad");
  const DrovikError refused = DrovikError::content_policy("refused");
  const DrovikError python = DrovikError::provider("subclass", "subclass complete() raised: ValueError: x");
  const DrovikError layer = DrovikError::provider("middleware", "Middleware.apply() raised: KeyError: 'k'");
  // In the second row model-a returns a 503, which is transient, so one event names the move to
  // model-b, and model-b answers "ok #1" because each fake counts its own calls. In the third row
  // the rate limit moves the chain on, but the auth failure ends it, so model-c is never called
  // and the auth error is what the caller gets.
  const Case cases[] = {
      {"first serves", {}, {}, "ok #1", {1, 0, 0}, {}},
      {"503 then success", {http_error(503)}, {}, "ok #1", {1, 1, 0}, {ab}},
      {"rate limit then auth stops", {DrovikError::rate_limit()}, {auth}, auth.to_string(), {1, 1, 0}, {ab}},
      {"validation stops at once", {bad}, {}, bad.to_string(), {1, 0, 0}, {}},
      {"content policy stops at once", {refused}, {}, refused.to_string(), {1, 0, 0}, {}},
      {"http 400 stops at once", {http_error(400)}, {}, http_error(400).to_string(), {1, 0, 0}, {}},
      {"provider 404 stops at once", {DrovikError::provider("openai", "gone", 404)}, {},
       DrovikError::provider("openai", "gone", 404).to_string(), {1, 0, 0}, {}},
      {"transport then timeout then success", {DrovikError::request("reset")}, {DrovikError::timeout(5)}, "ok #1",
       {1, 1, 1}, {ab, bc}},
      // A Python-coded model's or layer's failure is a provider failure without a status: transient.
      {"python model failure moves on", {python}, {}, "ok #1", {1, 1, 0}, {ab}},
      {"python layer failure moves on", {layer}, {}, "ok #1", {1, 1, 0}, {ab}},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // Models are built anew for each row, since both the call counts and the queued failures
    // change with use.
    auto a = fake("model-a", c.a), b = fake("model-b", c.b), cc = fake("model-c");
    FallbackModel model({a, b, cc});
    auto r = run_local(model.complete(ask("hi")));
    EXPECT_EQ(r ? *r->content : r.error().to_string(), c.expect) << c.name;
    EXPECT_EQ((std::vector<int>{a->calls(), b->calls(), cc->calls()}), c.calls) << c.name;
    std::vector<std::string> msgs;
    for (const auto& e : logs.events("drovik_llm::fallback")) {
      EXPECT_EQ(e.level, drovik::log::Level::Info);
      msgs.push_back(e.message);
    }
    EXPECT_EQ(msgs, c.events) << c.name;
  }
}

TEST(Fallback, AllTransientReturnsTheLastFailure) {
  LogCapture logs;
  auto a = fake("model-a", {DrovikError::timeout(1)}), b = fake("model-b", {DrovikError::timeout(2)}),
       c = fake("model-c", {DrovikError::timeout(3)});
  FallbackModel model({a, b, c});
  auto r = run_local(model.complete(ask("hi")));
  ASSERT_FALSE(r);
  // The elapsed times 1, 2 and 3 tell the failures apart, so 3 shows that the last model's error
  // is returned, not the first.
  EXPECT_EQ(r.error().get_if<DrovikError::Timeout>()->elapsed_ms, 3u);
  // Three models allow two moves. The last failure has no next model to name and logs no event.
  EXPECT_EQ(logs.events("drovik_llm::fallback").size(), 2u);
  // The wrapper reports the first model's id, even after a call that went on to the others.
  EXPECT_EQ(model.model_id(), "model-a");
}

TEST(Fallback, OneModelBehavesLikeThatModel) {
  LogCapture logs;
  auto a = fake("model-a", {DrovikError::rate_limit(1500)});
  FallbackModel model({a});
  auto r = run_local(model.complete(ask("hi")));
  ASSERT_FALSE(r);
  // Although a rate limit is transient, there is nothing to move on to, so the error comes back
  // with its own text and no event.
  EXPECT_EQ(r.error().to_string(), DrovikError::rate_limit(1500).to_string());
  EXPECT_TRUE(logs.events("drovik_llm::fallback").empty());
}

TEST(Fallback, EmptyListFailsEveryCallCleanly) {
  FallbackModel model({});
  EXPECT_EQ(model.model_id(), "");
  auto r = run_local(model.complete(ask("hi")));
  ASSERT_FALSE(r);
  // With no model there is no failure to pass on, so the wrapper makes a validation error of its
  // own, at call time rather than on construction.
  EXPECT_EQ(r.error().kind(), DrovikError::Kind::Validation);
  EXPECT_NE(r.error().to_string().find("at least one provider must be present"), std::string::npos);
  EXPECT_FALSE(run_local(model.stream(ask("hi"))));
}

// Reads a stream to its end. Each item has two layers: an empty outer value means the stream is
// over, while an inner failure is recorded as "error" and reading goes on.
drovik::rt::Task<std::vector<std::string>> fallback_drain(ChunkStreamPtr s) {
  std::vector<std::string> out;
  while (auto item = co_await s->next()) out.push_back(*item ? *item->value().delta : "error");
  co_return out;
}

TEST(Fallback, StreamStopsAtAPermanentOpeningFailure) {
  LogCapture logs;
  auto a = fake("model-a", {DrovikError::rate_limit()}), b = fake("model-b", {DrovikError::auth("bad key")}),
       c = fake("model-c");
  FallbackModel model({a, b, c});
  auto s = run_local(model.stream(ask("hi")));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), DrovikError::Kind::Auth);
  // The rate limit leads from model-a to model-b, but the auth failure there is permanent, so
  // model-c is not tried and one move is logged.
  EXPECT_EQ(c->calls(), 0);
  EXPECT_EQ(logs.events("drovik_llm::fallback").size(), 1u);
}

TEST(Fallback, StreamFallsBackOnOpeningOnly) {
  auto a = fake("model-a", {DrovikError::request("refused")});
  auto b = fake("model-b");
  // This stream opens without trouble, gives one chunk and then a timeout.
  b->stream_items = [] { return std::vector<LlmResult<StreamChunk>>{chunk("x"), failed_chunk(DrovikError::timeout(1))}; };
  auto c = fake("model-c");
  FallbackModel model({a, b, c});
  auto s = run_local(model.stream(ask("hi")));
  ASSERT_TRUE(s);
  EXPECT_EQ(run_local(fallback_drain(std::move(*s))), (std::vector<std::string>{"x", "error"}));
  // A timeout on opening would have led to model-c, but here "x" has already been delivered, so
  // the failure stays in the stream and model-c is left alone.
  EXPECT_EQ(c->calls(), 0);
}

}  // namespace
