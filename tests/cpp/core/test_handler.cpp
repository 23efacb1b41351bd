// The run handle: outcomes, control after the end, and usage totals.
#include "core/engine_test_util.hpp"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>

#include "runtime/notify.hpp"

#include "core/usage.hpp"

namespace drovik::core {
namespace {

using namespace testing;

UsageEvent usage(std::uint32_t prompt, std::uint32_t completion, std::optional<double> cost) {
  UsageEvent u;
  u.provider = "test";
  u.model = "m";
  u.prompt_tokens = prompt;
  u.completion_tokens = completion;
  u.total_tokens = prompt + completion;
  u.cost_usd = cost;
  return u;
}

TEST(Handler, UsageTotalsSumEveryUsageEventOfTheRun) {
  // Published just before the stop event; the totals read by result() must
  // hold all of them (no event is lost to a cut-off while the aggregator drains).
  constexpr int kMany = 200;
  WorkflowBuilder b("usage");
  b.auto_publish_events(false);
  b.step(step("spend", {START_EVENT_TYPE}, [](BoxedEvent, Context ctx) -> rt::Task<StepResult> {
    co_await ctx.publish_event(usage(std::numeric_limits<std::uint32_t>::max(), 0, 0.25));
    co_await ctx.publish_event(usage(1, 0, 0.5));       // saturates the prompt total
    co_await ctx.publish_event(usage(0, 3, std::nullopt));  // no cost: adds nothing to the cost
    // Same name and data as a usage record, but not the record type: ignored.
    co_await ctx.publish_event(DynamicEvent(std::string(USAGE_EVENT_TYPE), usage(0, 1000, 9.0).to_json()));
    for (int i = 0; i < kMany; ++i) co_await ctx.publish_event(usage(0, 1, std::nullopt));
    co_return one(stop("spent"));
  }));
  auto r = run_wf(*build(b));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->usage_total.prompt_tokens, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(r->usage_total.completion_tokens, 3u + kMany);
  EXPECT_DOUBLE_EQ(r->cost_total_usd, 0.75);
}

TEST(Handler, UsageTotalsCanBeReadDuringTheRun) {
  WorkflowBuilder b("usage-live");
  b.step(step("spend", {START_EVENT_TYPE}, [](BoxedEvent, Context ctx) -> rt::Task<StepResult> {
    co_await ctx.publish_event(usage(5, 0, 1.0));
    co_return one(dyn("Wait"));
  }));
  b.step(sleeper("wait", "Wait", 1h));
  auto wf = build(b);
  auto reading = block([&]() -> rt::Task<UsageTotals::Reading> {
    auto h = co_await wf->run(nullptr);
    auto s = h->stream();
    EXPECT_TRUE(co_await wait_for_lifecycle(s, "step_started", "wait"));
    // The aggregator reads the same stream; poll until it has caught up.
    UsageTotals::Reading now = h->usage();
    for (int i = 0; i < 2000 && now.usage_total.prompt_tokens == 0; ++i) {
      co_await rt::sleep_for(1ms);
      now = h->usage();
    }
    EXPECT_TRUE(h->abort());
    (void)co_await std::move(*h).result();
    co_return now;
  }());
  EXPECT_EQ(reading.usage_total.prompt_tokens, 5u);
  EXPECT_DOUBLE_EQ(reading.cost_total_usd, 1.0);
}

TEST(Handler, CommandsAfterTheEndFailWithChannelClosed) {
  WorkflowBuilder b("ended");
  b.step(stopper("s", START_EVENT_TYPE, 1));
  auto wf = build(b);
  block([&]() -> rt::Task<void> {
    auto h = co_await wf->run(nullptr);
    auto s = h->stream();
    auto events = co_await s.collect_until_end();  // the loop is done once the marker is out
    EXPECT_FALSE(events.empty());
    auto p = h->pause();
    EXPECT_EQ(error_text(p), "internal channel closed");
    auto snap = co_await h->snapshot();
    EXPECT_EQ(error_text(snap), "internal channel closed");
    auto r = co_await std::move(*h).result();
    EXPECT_TRUE(r) << error_text(r);
  }());
}

TEST(Handler, ResultOfAFinishedRunCarriesTheStopEventAndTheRegistry) {
  WorkflowBuilder b("refs");
  b.step(step("s", {START_EVENT_TYPE}, [](BoxedEvent, Context ctx) -> rt::Task<StepResult> {
    auto reg = co_await ctx.session_refs();
    auto key = co_await reg->insert(AnyObject::make<int>(42));
    co_return one(stop(key ? key->to_string() : "?"));
  }));
  auto r = run_wf(*build(b));
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_TRUE(r->event->is<StopEvent>());
  auto key = uuid_from_text(stop_result(r).get<std::string>());
  ASSERT_TRUE(key);
  auto obj = block(r->session_refs->get(*key));
  ASSERT_TRUE(obj);
  EXPECT_EQ(*obj->get<int>(), 42);
}

// What a run's end hands a taken result to, and from which thread.
struct ResultRecorder final : ResultHook {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<WfResult<WorkflowResult>> got;
  int calls = 0;
  bool on_runtime = false;

  void run_ended(WfResult<WorkflowResult> r) override {
    std::lock_guard lk(mu);
    ++calls;
    on_runtime = rt::on_runtime_thread();
    got.emplace(std::move(r));
    cv.notify_all();
  }
  bool arrived() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return got.has_value(); });
  }
};

// A result taken out of the handler reaches its hook from the run's end, without a task waiting for it: from the
// thread that ends the run, or at once when the run has ended already. The handler goes on serving commands.
TEST(Handler, ATakenResultReachesItsHookWhenTheRunEnds) {
  enum class Then { Open, Abort, EndFirst };
  struct Case {
    Then then;
    std::string error;  // "<ok>": the stop event's result is "opened"
    bool on_runtime;
  };
  for (const Case& c : {Case{Then::Open, "<ok>", true}, Case{Then::Abort, "workflow aborted", true},
                        Case{Then::EndFirst, "<ok>", false}}) {
    auto gate = std::make_shared<rt::Notify>();
    WorkflowBuilder b("hooked");
    b.step(step("gated", {START_EVENT_TYPE}, [gate](BoxedEvent, Context) -> rt::Task<StepResult> {
      co_await gate->wait();
      co_return one(stop("opened"));
    }));
    auto wf = build(b);
    auto h = block(wf->run(nullptr));
    ASSERT_TRUE(h) << error_text(h);
    if (c.then == Then::EndFirst) {
      gate->notify();
      auto loop = h->loop_task();
      ASSERT_TRUE(block([](std::shared_ptr<JoinHandle> j) -> rt::Task<bool> {
        co_await j->join();
        co_return true;
      }(loop)));
    }
    auto rec = std::make_shared<ResultRecorder>();
    h->take_result().hand_to(rec);
    if (c.then == Then::EndFirst) {
      std::lock_guard lk(rec->mu);
      EXPECT_EQ(rec->calls, 1) << "handed over in place";
    } else {
      {
        std::lock_guard lk(rec->mu);
        EXPECT_EQ(rec->calls, 0);
      }
      if (c.then == Then::Open) {
        gate->notify();
      } else {
        EXPECT_TRUE(h->abort());
      }
    }
    ASSERT_TRUE(rec->arrived());
    std::lock_guard lk(rec->mu);
    EXPECT_EQ(rec->calls, 1);
    EXPECT_EQ(rec->on_runtime, c.on_runtime);
    EXPECT_EQ(error_text(*rec->got), c.error);
    if (*rec->got) {
      EXPECT_EQ(stop_result(*rec->got), "opened");
      EXPECT_TRUE((*rec->got)->session_refs);
    }
    // Taken once: a second take, and result(), say so.
    auto again = std::make_shared<ResultRecorder>();
    h->take_result().hand_to(again);
    EXPECT_EQ(error_text(*again->got), "result() called after result was already consumed");
    EXPECT_EQ(error_text(block(std::move(*h).result())), "result() called after result was already consumed");
  }
}

}  // namespace
}  // namespace drovik::core
