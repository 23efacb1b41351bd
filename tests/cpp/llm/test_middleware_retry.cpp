/*
 * Tests the retry layer from its plain functions up to the models it wraps: which failures are
 * repeated, how long each wait lasts, which configuration applies, and a hash function. The
 * wrapper tests share one arrangement: a fake model fails with the errors it was given, one per
 * call, and answers once they are used up, while a recording sleeper replaces real waiting. Each
 * test then compares the result with the fake's call count, and most also check the recorded
 * delays or the captured warnings.
 */
#include <gtest/gtest.h>

#include <limits>

#include "llm/middleware/retry.hpp"
#include "middleware_fakes.hpp"

using namespace drovik::llm;
using namespace drovik::llm::testing;
using std::chrono::milliseconds;

namespace {

// Collects the requested waits in milliseconds, in order, so backoff can be checked without time
// passing. The sleeper keeps a pointer to this object, so the log has to stay in place for as long
// as a model may call it.
struct SleepLog {
  std::vector<std::int64_t> delays;
  RetrySleeper sleeper() {
    // The lambda is itself a coroutine and reaches `this` through the closure object, so the
    // closure must stay alive until the returned task has finished.
    return [this](milliseconds d) -> drovik::rt::Task<void> {
      delays.push_back(d.count());
      // Without a co_return the body would be an ordinary function that returns no task.
      co_return;
    };
  }
};

// Turning jitter off makes delays exact. The base delay and the cap stay at the RetryConfig
// defaults, so the figures expected below (1000, 2000, 4000, at most 30000) change if those
// defaults do.
RetryConfig no_jitter(std::uint32_t max_retries = 3) {
  RetryConfig c;
  c.max_retries = max_retries;
  c.jitter = false;
  return c;
}

// One row per kind of failure: which of them a retry repeats (and a fallback moves past).
TEST(RetryClassification, TransientAndPermanentFailures) {
  struct Case {
    const char* name;
    DrovikError error;
    bool retryable;
  };
  // The rows sit on the edges of the rule: a provider failure repeats without a status or from 500
  // up, so 499 and 500 differ. Status 429 depends on the kind of error: it repeats when built by
  // http_error but not as a plain provider failure.
  const Case cases[] = {
      {"rate limit", DrovikError::rate_limit(), true},
      {"rate limit with hint", DrovikError::rate_limit(1500), true},
      {"timeout", DrovikError::timeout(10), true},
      {"transport", DrovikError::request("connection reset"), true},
      {"provider without status", DrovikError::provider("openai", "boom"), true},
      {"provider 500", DrovikError::provider("openai", "boom", 500), true},
      {"provider 503", DrovikError::provider("openai", "busy", 503), true},
      {"provider 499", DrovikError::provider("openai", "gone", 499), false},
      {"provider 400", DrovikError::provider("openai", "bad", 400), false},
      {"provider 429", DrovikError::provider("openai", "slow", 429), false},
      {"http 429", http_error(429), true},
      {"http 500", http_error(500), true},
      {"http 502", http_error(502), true},
      {"http 400", http_error(400), false},
      {"http 401", http_error(401), false},
      {"http 404", http_error(404), false},
      {"http 408", http_error(408), false},
      {"http 499", http_error(499), false},
      {"job failed", DrovikError::job_failed("gpu lost"), false},
      {"job failed, marked retryable", DrovikError::job_failed("gpu lost", "job-1", true), true},
      // The mark only counts on a failed job.
      {"cancelled, marked", DrovikError::Compute{{ComputeErrorKind::Tag::Cancelled, {}, {}, true}}, false},
      {"quota, marked", DrovikError::Compute{{ComputeErrorKind::Tag::QuotaExceeded, "out", {}, true}}, false},
      {"job cancelled", DrovikError::job_cancelled(), false},
      {"quota", DrovikError::quota_exceeded("out"), false},
      {"auth", DrovikError::auth("bad key"), false},
      {"validation", DrovikError::validation("bad"), false},
      {"content policy", DrovikError::content_policy("no"), false},
      {"unsupported", DrovikError::unsupported("no"), false},
      {"serialization", DrovikError::serialization("bad json"), false},
      {"completion: no content", DrovikError::no_content(), false},
      {"completion: invalid response", DrovikError::invalid_response("garbled"), false},
      {"completion: stream", DrovikError::stream("cut"), false},
      {"media", DrovikError::media_invalid("not an image"), false},
      {"media too large", DrovikError::media_too_large(10, 5), false},
      {"tool", DrovikError::tool("no such tool"), false},
      // Python code called from the engine reports its failures as provider failures without a status.
      {"middleware code", DrovikError::provider("middleware", "Middleware.apply() raised: ValueError: x"), true},
      {"subclass code", DrovikError::provider("subclass", "subclass complete() raised: KeyError: 'a'"), true},
      {"custom host code", DrovikError::provider("custom", "host method `x` raised: E: y"), true},
  };
  // The row's name is printed on a mismatch, since the loop goes on and several rows can fail in
  // one run.
  for (const auto& c : cases) EXPECT_EQ(is_retryable(c.error), c.retryable) << c.name;
}

// The index counts from zero and the delay is 1000 * 2^index: index 2 gives 4000, while index 5
// would give 32000 and is cut to the 30000 cap.
TEST(RetryBackoff, DoublesCapsAndHonoursRetryAfter) {
  RetryConfig c = no_jitter();
  EXPECT_EQ(backoff_delay(c, 0, std::nullopt), milliseconds(1000));
  EXPECT_EQ(backoff_delay(c, 1, std::nullopt), milliseconds(2000));
  EXPECT_EQ(backoff_delay(c, 2, std::nullopt), milliseconds(4000));
  EXPECT_EQ(backoff_delay(c, 5, std::nullopt), milliseconds(30000));
  // Indices past the width of the multiplier saturate instead of overflowing.
  EXPECT_EQ(backoff_delay(c, 64, std::nullopt), milliseconds(30000));
  EXPECT_EQ(backoff_delay(c, std::numeric_limits<std::uint32_t>::max(), std::nullopt), milliseconds(30000));
  // The server's hint replaces the computed delay and is capped too.
  EXPECT_EQ(backoff_delay(c, 0, 5000), milliseconds(5000));
  EXPECT_EQ(backoff_delay(c, 0, 90000), milliseconds(30000));
  // With the hint switched off, the 5000 passed in is ignored and index 1 gives its computed 2000.
  c.honor_retry_after = false;
  EXPECT_EQ(backoff_delay(c, 1, 5000), milliseconds(2000));

  // Both limits are at the top of the unsigned range, so the cap cannot hide an overflow.
  // Converted directly to a signed 64-bit count, this value would become -1, hence the check that
  // the delay stays positive.
  RetryConfig huge = no_jitter();
  huge.initial_delay_ms = std::numeric_limits<std::uint64_t>::max();
  huge.max_delay_ms = std::numeric_limits<std::uint64_t>::max();
  EXPECT_GT(backoff_delay(huge, 3, std::nullopt).count(), 0);
}

// Jitter only adds: index 1 has a base of 2000 and a quarter of that is 500, so each draw must
// fall between 2000 and 2500, both included.
TEST(RetryBackoff, JitterStaysWithinAQuarter) {
  RetryConfig c;  // jitter on
  bool varied = false;
  for (int i = 0; i < 500; ++i) {
    const auto d = backoff_delay(c, 1, std::nullopt).count();
    EXPECT_GE(d, 2000);
    EXPECT_LE(d, 2500);
    if (d != 2000) varied = true;
  }
  // The range checks alone would also pass if jitter added nothing, so at least one of the 500
  // draws has to differ from the base.
  EXPECT_TRUE(varied);
  EXPECT_EQ(apply_jitter(milliseconds(0)), milliseconds(0));
}

// Three retries mean four calls and three waits, so four errors are queued to exhaust them. Each
// timeout carries a different number, which shows which attempt an error came from.
TEST(RetryCompletion, RetriesTransientFailuresWithLoggedBackoff) {
  LogCapture logs;
  SleepLog sleeps;
  auto inner = std::make_shared<FakeCompletionModel>(
      "m", std::vector<DrovikError>{DrovikError::timeout(1), DrovikError::timeout(2), DrovikError::timeout(3),
                                    DrovikError::timeout(4)});
  RetryCompletionModel model(inner, no_jitter(), sleeps.sleeper());
  auto r = run_local(model.complete(ask("hi")));
  ASSERT_FALSE(r);
  // The last attempt's failure is returned unchanged.
  EXPECT_EQ(r.error().kind(), DrovikError::Kind::Timeout);
  EXPECT_EQ(r.error().get_if<DrovikError::Timeout>()->elapsed_ms, 4u);
  EXPECT_EQ(inner->calls(), 4);
  EXPECT_EQ(sleeps.delays, (std::vector<std::int64_t>{1000, 2000, 4000}));
  auto warns = logs.events("drovik_llm::retry");
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[0].level, drovik::log::Level::Warn);
  EXPECT_EQ(warns[0].message, "retrying after 1000ms, attempt 1/3");
  EXPECT_EQ(warns[2].message, "retrying after 4000ms, attempt 3/3");
  // The logged attempt is the number of the retry about to start, counted from one, and the logged
  // error is the failure that led to it: the second warning names attempt 2 and timeout(2).
  EXPECT_EQ(warns[1].field("attempt"), "2");
  EXPECT_EQ(warns[1].field("max_retries"), "3");
  EXPECT_EQ(warns[1].field("delay_ms"), "2000");
  EXPECT_EQ(warns[1].field("error"), DrovikError::timeout(2).to_string());
}

// The hint of 5000 replaces the 1000 that index 0 would otherwise give. The fake numbers its
// answers by call, so "ok #2" can only come from the second attempt.
TEST(RetryCompletion, SucceedsAfterTransientFailureAndSendsTheSameRequest) {
  SleepLog sleeps;
  auto inner = std::make_shared<FakeCompletionModel>("m", std::vector<DrovikError>{http_error(429, 5000)});
  RetryCompletionModel model(inner, no_jitter(), sleeps.sleeper());
  CompletionRequest req = ask("hi");
  req.temperature = 0.5f;
  auto r = run_local(model.complete(req));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->content, "ok #2");
  EXPECT_EQ(sleeps.delays, (std::vector<std::int64_t>{5000}));
  auto reqs = inner->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Models take the request by value, so an attempt that moved it away would leave the next one an
  // emptied request. The second request is compared with the original to rule that out.
  EXPECT_EQ(reqs[1].messages, req.messages);
  EXPECT_EQ(reqs[1].temperature, req.temperature);
}

TEST(RetryCompletion, RetriesAFailedJobMarkedRetryable) {
  SleepLog sleeps;
  // Marked and unmarked errors read the same, so the decision to retry has to come from the mark
  // and not from the text.
  const DrovikError lost = DrovikError::job_failed("gpu lost", "job-1", true);
  // The mark is not part of the display text.
  EXPECT_EQ(lost.to_string(), DrovikError::job_failed("gpu lost").to_string());
  auto inner = std::make_shared<FakeCompletionModel>("m", std::vector<DrovikError>{lost});
  RetryCompletionModel model(inner, no_jitter(), sleeps.sleeper());
  auto r = run_local(model.complete(ask("hi")));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->content, "ok #2");
  EXPECT_EQ(inner->calls(), 2);
  EXPECT_EQ(sleeps.delays, (std::vector<std::int64_t>{1000}));
}

// Covers two separate reasons to stop after the first call: a permanent failure with retries left,
// and a transient one with none allowed.
TEST(RetryCompletion, PermanentFailureAndZeroRetriesReturnAtOnce) {
  struct Case {
    std::uint32_t max_retries;
    DrovikError error;
  };
  const Case cases[] = {{3, DrovikError::auth("bad key")}, {3, http_error(404)}, {0, DrovikError::timeout(1)}};
  for (const auto& c : cases) {
    LogCapture logs;
    SleepLog sleeps;
    // The error is queued twice, so an unwanted second call would fail with the same text; the
    // call count is what would reveal it.
    auto inner = std::make_shared<FakeCompletionModel>("m", std::vector<DrovikError>{c.error, c.error});
    RetryCompletionModel model(inner, no_jitter(c.max_retries), sleeps.sleeper());
    auto r = run_local(model.complete(ask("hi")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error.to_string());
    EXPECT_EQ(inner->calls(), 1);
    EXPECT_TRUE(sleeps.delays.empty());
    EXPECT_TRUE(logs.events("drovik_llm::retry").empty());
  }
}

// Reads a stream to its end and turns each item into text. An empty optional ends the loop,
// whereas an error is an item like the others and reading goes on after it. The stream is taken by
// value so that the coroutine owns it while suspended. Chunks must carry a delta, which is
// dereferenced unchecked.
drovik::rt::Task<std::vector<std::string>> retry_drain(ChunkStreamPtr s) {
  std::vector<std::string> out;
  while (auto item = co_await s->next()) out.push_back(*item ? *item->value().delta : "error: " + item->error().to_string());
  co_return out;
}

TEST(RetryCompletion, StreamRetriesOnlyTheOpening) {
  LogCapture logs;
  SleepLog sleeps;
  auto inner = std::make_shared<FakeCompletionModel>("m", std::vector<DrovikError>{DrovikError::rate_limit()});
  inner->stream_items = [] {
    return std::vector<LlmResult<StreamChunk>>{chunk("a"), failed_chunk(DrovikError::timeout(7)), chunk("b")};
  };
  RetryCompletionModel model(inner, no_jitter(), sleeps.sleeper());
  auto s = run_local(model.stream(ask("hi")));
  ASSERT_TRUE(s);
  auto items = run_local(retry_drain(std::move(*s)));
  // The error inside the opened stream reaches the caller; nothing reopens the stream.
  EXPECT_EQ(items, (std::vector<std::string>{"a", "error: " + DrovikError::timeout(7).to_string(), "b"}));
  // One refused opening plus one that succeeded; a third call would mean that the error between
  // the chunks had reopened the stream.
  EXPECT_EQ(inner->calls(), 2);
  auto warns = logs.events("drovik_llm::retry");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "stream: retrying after 1000ms, attempt 1/3");
}

// Model id and dimensions must come through the wrapper from the inner model. The limit of 2 shows
// in the message as 1/2, so the figure follows the configuration.
TEST(RetryEmbedding, RetriesWithEmbedPrefixAndForwardsShape) {
  LogCapture logs;
  SleepLog sleeps;
  auto inner = std::make_shared<FakeEmbeddingModel>(std::vector<DrovikError>{DrovikError::request("reset")});
  RetryEmbeddingModel model(inner, no_jitter(2), sleeps.sleeper());
  EXPECT_EQ(model.model_id(), "fake-embed");
  EXPECT_EQ(model.dimensions(), 3u);
  auto r = run_local(model.embed({"a", "b"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->embeddings.size(), 2u);
  EXPECT_EQ(inner->calls, 2);
  auto warns = logs.events("drovik_llm::retry");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "embed retrying after 1000ms, attempt 1/2");
}

// The order is call, step, pipeline, provider, and the first one that is set supplies the whole
// configuration. With none set, the result is a default RetryConfig.
TEST(RetryStackResolve, NearestScopeWinsWhole) {
  auto cfg = [](std::uint32_t n) {
    RetryConfig c;
    c.max_retries = n;
    return std::make_shared<const RetryConfig>(c);
  };
  RetryStack empty;
  EXPECT_EQ(empty.resolve(), RetryConfig{});
  RetryStack s;
  s.provider = cfg(5);
  EXPECT_EQ(s.resolve().max_retries, 5u);
  s.pipeline = cfg(4);
  s.step = cfg(0);
  // Zero retries is a real setting, not an absent one: the step's 0 beats the pipeline's 4 and the
  // provider's 5.
  EXPECT_EQ(s.resolve().max_retries, 0u);
  RetryConfig call;
  call.max_retries = 9;
  EXPECT_EQ(s.resolve(std::make_shared<const RetryConfig>(call)).max_retries, 9u);
}

TEST(RetryHash, SipHash13KnownVector) {
  // Reference value of SipHash-1-3 for the empty input under the zero key.
  EXPECT_EQ(siphash13(0, 0, ""), 0xd1fba762150c532cULL);
  // Key 00..0f, input 00..0e: one full block and a seven-byte tail.
  std::string input;
  for (int i = 0; i < 15; ++i) input.push_back(static_cast<char>(i));
  // The key is passed as two words read low byte first, so bytes 00 to 07 become
  // 0x0706050403020100.
  EXPECT_EQ(siphash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, input), 0xd320d86d2a519956ULL);
}

}  // namespace
