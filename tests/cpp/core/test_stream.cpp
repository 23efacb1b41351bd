// A run's event stream: lifecycle, progress and custom events in order, the
// end-of-stream marker, and nothing lost before the first subscriber reads.
#include "core/engine_test_util.hpp"

#include "core/progress_event.hpp"

namespace drovik::core {
namespace {

using namespace testing;

// A compact text per streamed event, for comparing whole sequences.
std::string describe(const AnyEvent& ev) {
  if (is_stream_end(ev)) return "end:" + ev.to_json().dump();
  if (const auto* p = ev.as<ProgressEvent>()) {
    return "progress:" + std::to_string(p->current) + ":" + p->label + ":" + progress_kind_name(p->kind).data();
  }
  Json d = ev.to_json();
  // The optional fields are appended in this fixed order. A duration changes from run to run, so
  // it is reduced to ":ms" and the text stays comparable; a failure reads
  // "step_failed:bad:ms:context error: nope".
  if (ev.event_type() == "drovik::lifecycle") {
    std::string s = d["kind"].get<std::string>();
    if (d.contains("step_name")) s += ":" + d["step_name"].get<std::string>();
    if (d.contains("event_type")) s += ":" + d["event_type"].get<std::string>();
    if (d.contains("duration_ms")) s += ":ms";
    if (d.contains("error")) s += ":" + d["error"].get<std::string>();
    return s;
  }
  return std::string(ev.event_type()) + ":" + d.dump();
}

// The stream is opened before result() consumes the handle and is read after the run has ended, so
// the whole run has to fit into RUN_STREAM_CAPACITY entries or the oldest would be lost. The
// result itself is dropped, which lets a failing workflow be described as well.
std::vector<std::string> stream_of(const Workflow& wf, Json input = nullptr) {
  return block([&]() -> rt::Task<std::vector<std::string>> {
    auto h = co_await wf.run(std::move(input));
    auto s = h->stream();
    (void)co_await std::move(*h).result();
    std::vector<std::string> out;
    for (auto& ev : co_await s.collect_until_end()) out.push_back(describe(*ev));
    co_return out;
  }());
}

TEST(Stream, CarriesEveryEventOfTheRunInOrderFromTheFirst) {
  WorkflowBuilder b("streamed");
  b.step(step("a", {START_EVENT_TYPE}, [](BoxedEvent, Context ctx) -> rt::Task<StepResult> {
    co_await ctx.publish_event(dyn("Note", 1));
    co_return one(dyn("A"));
  }));
  b.step(stopper("b", "A", "done"));
  // "Note:1" stands between step_started and step_completed because the step publishes it while
  // still running. The progress number counts completed steps, 1 after a and 2 after b. No step
  // accepts the StopEvent, so the marker follows its routing directly.
  const std::vector<std::string> expected = {
      "event_routed:drovik::StartEvent",
      "step_started:a:drovik::StartEvent",
      "Note:1",
      "step_completed:a:ms",
      "progress:1:a:Workflow",
      "event_routed:A",
      "step_started:b:A",
      "step_completed:b:ms",
      "progress:2:b:Workflow",
      "event_routed:drovik::StopEvent",
      "end:null",
  };
  // Repeated: the very first events of a run are published while the loop
  // starts, and must never be missed.
  auto wf = build(b);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(stream_of(*wf), expected) << "run " << i;
}

// A failed step gives neither step_completed nor a progress event, yet the marker still arrives,
// which is what ends collect_until_end().
TEST(Stream, FailedStepReportsOnTheStream) {
  WorkflowBuilder b("failing");
  b.step(step("bad", {START_EVENT_TYPE}, [](BoxedEvent, Context) -> rt::Task<StepResult> {
    co_return unexpected(WorkflowError::context("nope"));
  }));
  EXPECT_EQ(stream_of(*build(b)), (std::vector<std::string>{"event_routed:drovik::StartEvent",
                                                            "step_started:bad:drovik::StartEvent",
                                                            "step_failed:bad:ms:context error: nope", "end:null"}));
}

TEST(Stream, WithoutAutoPublishOnlyStepEventsAndTheMarker) {
  WorkflowBuilder b("quiet");
  // Switches off the lifecycle and progress events; what a step publishes itself and the end
  // marker still go out.
  b.auto_publish_events(false);
  b.step(step("a", {START_EVENT_TYPE}, [](BoxedEvent, Context ctx) -> rt::Task<StepResult> {
    Json note = Json::object();
    note["k"] = std::string("v");
    co_await ctx.publish_event(dyn("Note", std::move(note)));
    co_return one(stop(1));
  }));
  EXPECT_EQ(stream_of(*build(b)), (std::vector<std::string>{"Note:{\"k\":\"v\"}", "end:null"}));
}

TEST(Stream, SlowReaderIsToldHowManyEventsItMissed) {
  WorkflowBuilder b("flood");
  b.auto_publish_events(false);
  b.step(step("a", {START_EVENT_TYPE}, [](BoxedEvent, Context ctx) -> rt::Task<StepResult> {
    // The count has to exceed RUN_STREAM_CAPACITY, otherwise nothing is pushed out and the first
    // item read is no lag.
    for (int i = 1; i <= 300; ++i) co_await ctx.publish_event(dyn("N", i));
    co_return one(stop(1));
  }));
  auto wf = build(b);
  block([&]() -> rt::Task<void> {
    auto h = co_await wf->run(nullptr);
    auto s = h->stream();
    (void)co_await std::move(*h).result();  // everything is published, nothing read yet
    auto first = co_await s.next();
    EXPECT_TRUE(first && first->is_lag());
    // The ASSERT macros contain a plain return, which a coroutine may not have, so an EXPECT is
    // followed by a co_return before the item is dereferenced.
    if (!first || !first->is_lag()) co_return;
    EXPECT_EQ(first->lagged, 301u - RUN_STREAM_CAPACITY);  // 300 events and the marker
    auto next = co_await s.next();
    EXPECT_TRUE(next && !next->is_lag());
    if (!next || next->is_lag()) co_return;
    // The newest entries are the ones kept, so the first readable payload is the number missed
    // plus one. With a capacity of 256, for instance, 45 are missed and the next event carries 46.
    EXPECT_EQ((*next->event).to_json(), 301 - static_cast<int>(RUN_STREAM_CAPACITY) + 1);
    // Then the rest, the marker, and the close once the run's context is gone.
    std::size_t rest = 0;
    bool saw_end = false;
    while (auto item = co_await s.next()) {
      ++rest;
      if (!item->is_lag() && is_stream_end(*item->event)) saw_end = true;
    }
    EXPECT_TRUE(saw_end);
    // One of the kept entries was already taken as `next`; the marker is among those counted here.
    EXPECT_EQ(rest, RUN_STREAM_CAPACITY - 1);
  }());
}

TEST(Stream, LaterSubscriberSeesOnlyLaterEvents) {
  WorkflowBuilder b("late");
  b.auto_publish_events(false);
  b.step(step("a", {START_EVENT_TYPE}, [](BoxedEvent, Context ctx) -> rt::Task<StepResult> {
    co_await ctx.publish_event(dyn("Early"));
    co_return one(dyn("Go"));
  }));
  // Holds the second step back until the later subscriber exists. Without it "Late" could be
  // published before the subscription and the expected list would depend on timing.
  auto subscribed = std::make_shared<std::atomic<bool>>(false);
  b.step(step("go", {"Go"}, [subscribed](BoxedEvent, Context ctx) -> rt::Task<StepResult> {
    while (!subscribed->load()) co_await rt::sleep_for(1ms);
    co_await ctx.publish_event(dyn("Late"));
    co_return one(stop(1));
  }));
  auto wf = build(b);
  auto got = block([&]() -> rt::Task<std::vector<std::string>> {
    auto h = co_await wf->run(nullptr);
    auto first = h->stream();
    auto items = co_await first.next();  // "Early" has been published now
    EXPECT_TRUE(items && !items->is_lag() && items->event->event_type() == "Early");
    EventStream later(h->subscribe());
    // Set after subscribe(), so "Late" is sure to reach the new stream, while "Early" was already
    // read from the first one and lies before the subscription.
    subscribed->store(true);
    (void)co_await std::move(*h).result();
    std::vector<std::string> out;
    for (auto& ev : co_await later.collect_until_end()) out.push_back(describe(*ev));
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"Late:null", "end:null"}));
}

}  // namespace
}  // namespace drovik::core
