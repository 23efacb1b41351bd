/*
 * Tests the caching wrapper around a completion model: which parts of a request make up its key,
 * how long an entry is served, what is never stored and what is evicted. The wrapped model is a
 * fake that counts its calls and puts the count into its answer, so "ok #1" seen twice means the
 * second answer came from memory. Time comes from a clock moved by hand, which makes expiry exact
 * without sleeping. The last test drops that control and runs one cache from several threads.
 */
#include <gtest/gtest.h>

#include <set>

#include "llm/middleware/cache.hpp"
#include "middleware_fakes.hpp"
#include "runtime/json.hpp"

using namespace drovik::llm;
using namespace drovik::llm::testing;
using namespace std::chrono_literals;

namespace {

// A clock the test moves by hand.
struct ManualClock {
  // The time sits behind a shared pointer so that the function handed to the model and this object
  // see the same value; a plain copy would freeze the model's time at construction.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1000s);
  CachedCompletionModel::Clock fn() const {
    auto n = now;
    return [n] { return *n; };
  }
  void advance(std::chrono::nanoseconds d) const { *now += d; }
};

// The time to live is in seconds. The defaults are large enough that tests which don't pass their
// own limits see neither expiry nor eviction.
CacheConfig config(std::uint64_t ttl = 300, std::uint64_t max_entries = 1000,
                   CacheStrategy s = CacheStrategy::ContentHash) {
  return CacheConfig{s, ttl, max_entries};
}

TEST(CacheKey, EveryRequestPartCounts) {
  FakeCompletionModel inner("m");
  const CompletionRequest base = ask("hello");
  // Dereferences the result directly, so it suits requests that can be written out; the test after
  // this one covers a request that cannot.
  const auto key = [&](const CompletionRequest& r) { return *cache_key_for_request(r, inner); };
  EXPECT_EQ(key(base), key(ask("hello")));

  std::vector<std::pair<const char*, std::function<void(CompletionRequest&)>>> changes = {
      {"message", [](CompletionRequest& r) { r.messages = {ChatMessage::user("hello!")}; }},
      {"temperature", [](CompletionRequest& r) { r.temperature = 0.2f; }},
      {"max_tokens", [](CompletionRequest& r) { r.max_tokens = 10; }},
      {"top_p", [](CompletionRequest& r) { r.top_p = 0.9f; }},
      {"response_format", [](CompletionRequest& r) { r.response_format = drovik::Json{{"type", "json_object"}}; }},
      {"modalities", [](CompletionRequest& r) { r.modalities = std::vector<std::string>{"text"}; }},
      {"tools", [](CompletionRequest& r) { r.tools = {ToolDefinition{"f", "d", drovik::Json::object()}}; }},
      {"model", [](CompletionRequest& r) { r.model = "other"; }},
      {"empty response format", [](CompletionRequest& r) { r.response_format = drovik::Json::array(); }},
  };
  // Each change starts from a fresh copy of the base, so a differing key is due to that one field.
  // The empty array case shows that a response format which is set but empty differs from one that
  // is unset.
  for (auto& [name, change] : changes) {
    CompletionRequest r = base;
    change(r);
    EXPECT_NE(key(r), key(base)) << name;
  }
  // The same value in different fields: each field is tagged, so these never meet.
  const std::vector<std::function<void(CompletionRequest&)>> same_value = {
      [](CompletionRequest& r) { r.temperature = 0.5f; },
      [](CompletionRequest& r) { r.top_p = 0.5f; },
      [](CompletionRequest& r) { r.max_tokens = 0x3f000000; },  // the bit pattern of 0.5f
      [](CompletionRequest& r) { r.response_format = drovik::Json{{"a", 1}}; },
  };
  std::set<std::string> seen;
  for (const auto& change : same_value) {
    CompletionRequest r = base;
    change(r);
    // Compares the bytes that feed the key rather than the key itself, so a chance hash collision
    // cannot blur the result. Two requests with equal bytes would leave the set smaller than the
    // list.
    seen.insert(*cache_request_bytes(r, inner));
  }
  EXPECT_EQ(seen.size(), same_value.size());
  // The image and audio output settings stay out of the key: requests differing only in them share one entry.
  CompletionRequest media = base;
  media.image_config = drovik::Json{{"size", "1k"}};
  media.audio = drovik::Json{{"voice", "x"}};
  EXPECT_EQ(*cache_request_bytes(media, inner), *cache_request_bytes(base, inner));
  // The request's model name stands in for the wrapped model's id.
  CompletionRequest named = base;
  named.model = "m";
  // The base request names no model and the wrapped model's id is "m", so naming "m" explicitly
  // must give the same key.
  EXPECT_EQ(key(named), key(base));
}

TEST(CacheKey, UnwritableRequestBypassesTheCache) {
  auto inner = std::make_shared<FakeCompletionModel>("m");
  CachedCompletionModel model(inner, config());
  // Two different requests whose response formats cannot be written out (invalid UTF-8) must not
  // be answered from one shared entry.
  CompletionRequest a = ask("a");
  // The bytes 0xFF and 0xFE never occur in UTF-8, so this string cannot be written as JSON and the
  // request gets no key.
  a.response_format = drovik::Json(std::string("\xff\xfe"));
  CompletionRequest b = ask("b");
  b.response_format = drovik::Json(std::string("\xfe\xff"));
  EXPECT_FALSE(cache_key_for_request(a, *inner));
  auto ra = run_local(model.complete(a));
  auto rb = run_local(model.complete(b));
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra->content, "ok #1");
  // The second call reached the wrapped model, so a request without a key goes straight through
  // and still gets its answer.
  EXPECT_EQ(*rb->content, "ok #2");
  EXPECT_EQ(model.entry_count(), 0u);
}

TEST(CacheComplete, HitWithinTtlInclusiveMissAfter) {
  LogCapture logs;
  ManualClock clock;
  auto inner = std::make_shared<FakeCompletionModel>("m");
  inner->response_template.cost = 0.002;
  inner->response_template.usage = TokenUsage{3, 4, 7};
  // The entry lives for 10 seconds on the manual clock, which starts at 1000 s.
  CachedCompletionModel model(inner, config(10), clock.fn());
  auto first = run_local(model.complete(ask("q")));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->cost, 0.002);
  EXPECT_TRUE(first->metadata.is_null());
  clock.advance(10s);  // exactly the time to live: still served
  auto second = run_local(model.complete(ask("q")));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->content, "ok #1");
  // Marked as served from memory; its cost was charged with the call that filled the entry.
  EXPECT_EQ(second->metadata, (drovik::Json{{kCacheHitKey, true}}));
  EXPECT_EQ(second->cost, 0.0);
  // The token counts are kept on a hit, unlike the cost, so they still describe the answer that
  // was served.
  EXPECT_EQ(second->usage, first->usage);
  EXPECT_EQ(inner->calls(), 1);
  auto hits = logs.events("drovik_llm::cache");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].message, "cache hit");
  // The log field holds the numeric key in decimal, so a logged hit can be matched to a key
  // computed elsewhere.
  EXPECT_EQ(hits[0].field("key"), std::to_string(*cache_key_for_request(ask("q"), *inner)));

  clock.advance(1ns);  // one tick past: a miss that refreshes the entry
  auto third = run_local(model.complete(ask("q")));
  EXPECT_EQ(*third->content, "ok #2");
  auto fourth = run_local(model.complete(ask("q")));
  EXPECT_EQ(*fourth->content, "ok #2");
  EXPECT_EQ(inner->calls(), 2);
  // The refreshed answer replaced the old one under the same key, so there is still one entry.
  EXPECT_EQ(model.entry_count(), 1u);
}

TEST(CacheComplete, OffStrategyFailuresAndStreamsAreNeverStored) {
  // The queued timeout is used up by the first call. Failed calls count too, which is why the next
  // answer reads "ok #2".
  auto inner = std::make_shared<FakeCompletionModel>("m", std::vector<DrovikError>{DrovikError::timeout(1)});
  CachedCompletionModel model(inner, config());
  EXPECT_FALSE(run_local(model.complete(ask("q"))));
  EXPECT_EQ(model.entry_count(), 0u);
  EXPECT_EQ(*run_local(model.complete(ask("q")))->content, "ok #2");
  // An answer for "q" is stored by now, yet both streams reach the wrapped model: a stream is not
  // served from the cache either. One failure, one answer and two streams make four calls.
  EXPECT_TRUE(run_local(model.stream(ask("q"))));
  EXPECT_TRUE(run_local(model.stream(ask("q"))));
  EXPECT_EQ(inner->calls(), 4);

  auto off_inner = std::make_shared<FakeCompletionModel>("m");
  CachedCompletionModel off(off_inner, config(300, 1000, CacheStrategy::Off));
  EXPECT_TRUE(run_local(off.complete(ask("q"))));
  EXPECT_TRUE(run_local(off.complete(ask("q"))));
  EXPECT_EQ(off_inner->calls(), 2);
  EXPECT_EQ(off.entry_count(), 0u);
}

TEST(CacheComplete, EvictsTheEarliestEntryWhenFull) {
  ManualClock clock;
  auto inner = std::make_shared<FakeCompletionModel>("m");
  // Entries live for one second and at most two are kept. A, B and C are stored one millisecond
  // apart, so when C arrives the cache is full and A, the earliest, has to go.
  CachedCompletionModel model(inner, config(1, 2), clock.fn());
  const auto key = [&](const char* t) { return *cache_key_for_request(ask(t), *inner); };
  for (const char* t : {"A", "B", "C"}) {
    clock.advance(1ms);
    ASSERT_TRUE(run_local(model.complete(ask(t))));
  }
  EXPECT_FALSE(model.holds(key("A")));
  EXPECT_TRUE(model.holds(key("B")));
  EXPECT_TRUE(model.holds(key("C")));
  // Refreshing a stale entry that is present evicts nothing.
  clock.advance(5s);
  // B is about five seconds old, so this is a miss that calls the model again. Its key is already
  // present, so no room is needed and C stays, although C has expired as well: an expired entry is
  // not dropped merely because time has passed.
  ASSERT_TRUE(run_local(model.complete(ask("B"))));
  EXPECT_TRUE(model.holds(key("B")));
  EXPECT_TRUE(model.holds(key("C")));
  // Three first calls and the refresh of B.
  EXPECT_EQ(inner->calls(), 4);

  // A limit of zero keeps at most one entry.
  CachedCompletionModel zero(inner, config(300, 0), clock.fn());
  // Storing "y" pushes out "x", so even with a limit of zero the newest answer is kept.
  ASSERT_TRUE(run_local(zero.complete(ask("x"))));
  ASSERT_TRUE(run_local(zero.complete(ask("y"))));
  EXPECT_EQ(zero.entry_count(), 1u);
  EXPECT_TRUE(zero.holds(key("y")));
}

TEST(CacheComplete, SeparateWrappersKeepSeparateCaches) {
  auto inner = std::make_shared<FakeCompletionModel>("m");
  CachedCompletionModel a(inner, config());
  CachedCompletionModel b(inner, config());
  ASSERT_TRUE(run_local(a.complete(ask("q"))));
  ASSERT_TRUE(run_local(b.complete(ask("q"))));
  ASSERT_TRUE(run_local(a.complete(ask("q"))));
  // The first call on each wrapper misses, and the third is a hit in the first wrapper's own
  // cache.
  EXPECT_EQ(inner->calls(), 2);
}

TEST(CacheComplete, ConcurrentCallsOnTheSharedRuntime) {
  auto inner = std::make_shared<FakeCompletionModel>("m");
  auto model = std::make_shared<CachedCompletionModel>(inner, config(300, 8));
  // The model comes in as a parameter, not a capture: a coroutine copies its parameters into its
  // frame, so the shared pointer keeps the model alive across every suspension, whatever happens
  // to the lambda.
  auto many = [](std::shared_ptr<CachedCompletionModel> m) -> drovik::rt::Task<int> {
    int ok = 0;
    for (int i = 0; i < 50; ++i) {
      // Twelve different questions compete for eight places, so hits, misses and evictions keep
      // mixing while the threads run.
      auto t = m->complete(ask("q" + std::to_string(i % 12)));
      if (co_await std::move(t)) ++ok;
    }
    co_return ok;
  };
  std::vector<std::thread> threads;
  std::atomic<int> total{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] { total += drovik::rt::Runtime::shared().block_on(many(model)); });
  }
  for (auto& t : threads) t.join();
  // Four threads with fifty calls each. How many reach the wrapped model depends on timing, so
  // just the successes and the size limit are checked.
  EXPECT_EQ(total.load(), 200);
  EXPECT_LE(model->entry_count(), 8u);
}

}  // namespace
