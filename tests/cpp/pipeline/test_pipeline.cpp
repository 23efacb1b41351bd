// Pipeline runs on the shared run time: stage order, inputs, skips, parallel joins, timeouts,
// failures, control commands, persistence and the event stream.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "../core/engine_test_util.hpp"
#include "core/usage.hpp"
#include "pipeline/pipeline.hpp"

namespace drovik::pipeline {
namespace {

using namespace std::chrono_literals;
using core::testing::block;

// A workflow whose one step waits `delay`, optionally reports usage, and stops with input + add.
std::shared_ptr<const core::Workflow> adder(std::int64_t add, std::chrono::milliseconds delay = 0ms,
                                            std::uint32_t tokens = 0, double cost = 0.0) {
  // The finished workflow's result is its input plus add, so a chain of these stages shows in its
  // final number which stages ran and what input reached them.
  core::WorkflowBuilder b("adder");
  b.step(core::testing::step("add", {core::START_EVENT_TYPE},
                             [=](core::BoxedEvent ev, core::Context ctx) -> rt::Task<core::StepResult> {
                               // A zero delay skips the sleep, so the step ends without waiting on
                               // a timer.
                               if (delay.count()) co_await rt::sleep_for(delay);
                               // With tokens left at 0 no usage event is published, and the stage
                               // result is then expected to have neither usage nor cost.
                               if (tokens) {
                                 core::UsageEvent u;
                                 u.prompt_tokens = tokens;
                                 u.total_tokens = tokens;
                                 // The cost stays unset rather than 0 when none was given.
                                 if (cost != 0.0) u.cost_usd = cost;
                                 co_await ctx.publish_event(std::move(u));
                               }
                               // The cast gives null when the event is not a start event. The
                               // input then becomes JSON null and is handled like a missing
                               // number.
                               const auto* start = ev->as<core::StartEvent>();
                               const Json in = start ? start->data : Json(nullptr);
                               // Input that is not a number counts as zero. Input 1 with add 10
                               // gives 11, while null or an object gives 10.
                               co_return core::testing::one(
                                   core::testing::stop(in.is_number() ? Json(in.get<std::int64_t>() + add) : Json(add)));
                             }));
  return core::testing::build(b);
}

// The step returns its error as a value and throws nothing, so the failure travels through the
// ordinary result path of the workflow into the stage.
std::shared_ptr<const core::Workflow> failing() {
  core::WorkflowBuilder b("failing");
  b.step(core::testing::step("boom", {core::START_EVENT_TYPE}, [](core::BoxedEvent, core::Context) -> rt::Task<core::StepResult> {
    co_return unexpected(core::WorkflowError::context("boom"));
  }));
  return core::testing::build(b);
}

// A null cond makes the stage unconditional. The name and workflow are moved in, so one call
// builds one stage.
Stage seq(std::string name, std::shared_ptr<const core::Workflow> wf, ConditionFn cond = nullptr) {
  return Stage{std::move(name), std::move(wf), nullptr, std::move(cond)};
}

// A condition that is false whatever the pipeline state, used to force a skip. The wrapped adder
// must then leave no trace in the output.
ConditionFn never() { return std::make_shared<const std::function<bool(const PipelineState&)>>([](const PipelineState&) { return false; }); }

// Validation consumes the builder, so callers move theirs in and cannot add stages afterwards. The
// expectation prints the validation error before the value is taken.
Pipeline make(PipelineBuilder b) {
  auto p = PipelineBuilder::validate(std::move(b));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().display());
  return std::move(p).value();
}

// Waits until every workflow the run started has ended (each holds the run's registry while it lives), so no
// abandoned stage workflow is still winding down when the test ends.
void settle(const core::SharedRegistry& registry) {
  // A count of 1 means that only the caller's own reference is left. The loop polls every 5 ms for
  // at most 2000 rounds, roughly 10 seconds, and then returns whatever the count is.
  block([&]() -> rt::Task<void> {
    for (int i = 0; i < 2000 && registry.use_count() > 1; ++i) co_await rt::sleep_for(5ms);
  }());
}

// Runs the pipeline to its end on a fresh registry. The registry is made here instead of being
// left to the run, so that its reference count can be watched afterwards.
RunOutcome run(const Pipeline& p, Json input = 1) {
  RunStart s;
  s.input = std::move(input);
  s.registry = core::SessionRefRegistry::create();
  // This copy has to be taken before s is moved into the run, because settle needs it later.
  auto registry = s.registry;
  // The handle lives only inside this lambda, so it is destroyed before settle starts counting
  // references to the registry.
  RunOutcome out = [&] {
    auto h = p.spawn_run(std::move(s));
    return block(h.result());
  }();
  settle(registry);
  return out;
}

// Text for assertion messages. The check for success comes first because a successful outcome has
// no error to display.
std::string err(const RunOutcome& r) { return r ? "<ok>" : r.error().display(); }

TEST(PipelineError, DisplayTexts) {
  // Where a workflow error is wrapped, the expected text is built from that error's own display,
  // so this table fixes only the prefix the pipeline adds. A timeout of 0 still prints its number.
  const std::pair<PipelineError, std::string> cases[] = {
      {PipelineError::validation_failed("pipeline must have at least one stage"),
       "pipeline validation failed: pipeline must have at least one stage"},
      {PipelineError::stage_failed("fetch", core::WorkflowError::timeout(1500ms)), "stage 'fetch' failed: " +
                                                                                       core::WorkflowError::timeout(1500ms).display()},
      {PipelineError::workflow(core::WorkflowError::context("x")), "workflow error: " + core::WorkflowError::context("x").display()},
      {PipelineError::paused(), "pipeline was paused"},
      {PipelineError::aborted(), "pipeline was aborted"},
      {PipelineError::timeout(500), "pipeline timed out after 500ms"},
      {PipelineError::timeout(0), "pipeline timed out after 0ms"},
      {PipelineError::channel_closed(), "channel closed"},
      {PipelineError::serialization("trailing characters at line 1 column 3"),
       "serialization error: trailing characters at line 1 column 3"},
      {PipelineError::persist_failed("RuntimeError: disk full"), "persist callback failed: RuntimeError: disk full"}};
  for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
}

TEST(PipelineValidate, EmptyAndDuplicateNames) {
  // A builder with a name but no stages is the smallest invalid pipeline.
  auto empty = PipelineBuilder::validate(PipelineBuilder("p"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "pipeline validation failed: pipeline must have at least one stage");
  PipelineBuilder b("p");
  b.stage(seq("a", adder(1)));
  // The parallel stage takes the name of the sequential stage before it. Its two branches also
  // share the name x, yet the expected message names a, so the clash between top-level stages is
  // the one reported.
  b.parallel(ParallelStage{"a", {seq("x", adder(1)), seq("x", adder(2))}, JoinStrategy::WaitAll});
  auto dup = PipelineBuilder::validate(std::move(b));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "pipeline validation failed: duplicate stage name: 'a'");
}

TEST(PipelineRun, SequentialStagesChainOutputsAndSkipPassesInputOn) {
  PipelineBuilder b("chain");
  b.stage(seq("one", adder(10)));
  b.stage(seq("skipped", adder(1000), never()));
  b.stage(seq("two", adder(5)));
  // The trace is 1 + 10 = 11, then the skipped stage hands 11 on, then 11 + 5 = 16. Had the middle
  // stage run, the result would be 1016.
  auto r = run(make(std::move(b)), 1);
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(r->final_output, 16);
  // A skipped stage keeps its place in the results with a null output. That null is only its
  // record: the next stage receives the last real output.
  ASSERT_EQ(r->stage_results.size(), 3u);
  EXPECT_EQ(r->stage_results[0].output, 11);
  EXPECT_TRUE(r->stage_results[1].skipped);
  EXPECT_TRUE(r->stage_results[1].output.is_null());
  EXPECT_FALSE(r->stage_results[1].usage.has_value());
  EXPECT_FALSE(r->stage_results[0].usage.has_value());  // no usage reported
  EXPECT_FALSE(r->stage_results[0].cost_usd.has_value());
}

TEST(PipelineRun, EveryStageSkippedGivesTheInput) {
  PipelineBuilder b("skips");
  b.stage(seq("a", adder(1), never()));
  // The input is an object because the adder would turn it into the number 1. Getting the same
  // object back proves that the stage did not run.
  auto r = run(make(std::move(b)), Json{{"k", 1}});
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(r->final_output, (Json{{"k", 1}}));
}

TEST(PipelineRun, UsageIsSummedPerStageAndSaturates) {
  PipelineBuilder b("usage");
  // The sum 4294967000 + 1000 is 4294968000, above the 32-bit maximum of 4294967295. The total
  // must stop at that maximum, since wrapping round would leave 704. The per-stage figures keep
  // their exact values.
  b.stage(seq("a", adder(1, 0ms, 4294967000u, 0.25)));
  b.stage(seq("b", adder(1, 0ms, 1000u, 0.5)));
  auto r = run(make(std::move(b)));
  ASSERT_TRUE(r) << err(r);
  ASSERT_TRUE(r->stage_results[0].usage);
  EXPECT_EQ(r->stage_results[0].usage->prompt_tokens, 4294967000u);
  EXPECT_EQ(r->stage_results[0].cost_usd, 0.25);
  EXPECT_EQ(r->usage_total.prompt_tokens, 4294967295u);
  // The costs 0.25 and 0.5 are exact in binary, so their sum carries no rounding error.
  EXPECT_DOUBLE_EQ(r->cost_total_usd, 0.75);
}

TEST(PipelineRun, ParallelJoins) {
  {
    PipelineBuilder b("wait_all");
    // Both running branches receive the same input 10, and the joined output is an object keyed by
    // branch name. Branch z is declared first and ends last, yet a comes first in the text. The
    // skipped branch has no key at all, not even a null one.
    b.parallel(ParallelStage{"fan", {seq("z", adder(1, 30ms)), seq("a", adder(2)), seq("off", adder(3), never())},
                             JoinStrategy::WaitAll});
    auto r = run(make(std::move(b)), 10);
    ASSERT_TRUE(r) << err(r);
    EXPECT_EQ(r->final_output.dump(), R"({"a":12,"z":11})");
  }
  {
    PipelineBuilder b("first");
    // Only the first branch to complete appears in the output, 10 + 2 = 12, still wrapped in an
    // object under its name. The slow branch is given up, and settle inside run waits for its
    // workflow to wind down.
    b.parallel(ParallelStage{"fan", {seq("slow", adder(1, 2000ms)), seq("fast", adder(2))}, JoinStrategy::FirstCompletes});
    auto r = run(make(std::move(b)), 10);
    ASSERT_TRUE(r) << err(r);
    EXPECT_EQ(r->final_output.dump(), R"({"fast":12})");
  }
  {
    PipelineBuilder b("none");
    // With no branch left to run, the two strategies differ: waiting for all gives an empty
    // object, while waiting for the first gives null. Neither case is an error.
    b.parallel(ParallelStage{"w", {seq("x", adder(1), never())}, JoinStrategy::WaitAll});
    b.parallel(ParallelStage{"f", {seq("x", adder(1), never())}, JoinStrategy::FirstCompletes});
    auto r = run(make(std::move(b)), 10);
    ASSERT_TRUE(r) << err(r);
    EXPECT_EQ(r->stage_results[0].output, Json::object());
    EXPECT_TRUE(r->stage_results[1].output.is_null());
  }
}

TEST(PipelineRun, FailuresNameTheStage) {
  {
    PipelineBuilder b("fail");
    b.stage(seq("ok", adder(1)));
    // The failure ends the run, so the third stage does not turn it into a success. The error
    // detail holds the bare stage name for a sequential stage.
    b.stage(seq("bad", failing()));
    b.stage(seq("never", adder(1)));
    auto r = run(make(std::move(b)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PipelineErrorKind::StageFailed);
    EXPECT_EQ(r.error().detail(), "bad");
  }
  {
    PipelineBuilder b("branch");
    // One failing branch fails the whole parallel stage even though the other succeeds. The detail
    // joins stage and branch with two colons, so the branch can be told apart from a top-level
    // stage of the same name.
    b.parallel(ParallelStage{"fan", {seq("ok", adder(1)), seq("bad", failing())}, JoinStrategy::WaitAll});
    auto r = run(make(std::move(b)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "fan::bad");
  }
}

TEST(PipelineRun, StageAndTotalTimeouts) {
  {
    PipelineBuilder b("stage_timeout");
    b.stage(seq("slow", adder(1, 5000ms)));
    // The step would need 5000 ms, far beyond this limit, so the timeout decides the outcome even
    // on a slow machine. It arrives as a failure of the named stage, with the configured limit
    // inside the workflow error.
    b.timeout_per_stage = 100ms;
    auto r = run(make(std::move(b)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "stage 'slow' failed: " + core::WorkflowError::timeout(100ms).display());
  }
  {
    PipelineBuilder b("total_timeout");
    b.stage(seq("slow", adder(1, 5000ms)));
    // The limit on the whole run gives a different error: it names no stage and reports the
    // configured 200 ms.
    b.total_timeout = 200ms;
    auto r = run(make(std::move(b)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "pipeline timed out after 200ms");
  }
}

// Collects what the persist callbacks receive. They run as tasks of the run, so the mutex guards
// both vectors while they append, and the test reads the vectors after run has returned.
struct Recorder {
  std::mutex mu;
  std::vector<std::uint64_t> indexes;
  std::vector<std::string> texts;
};

TEST(PipelineRun, PersistsAfterEveryStageAndAFailureDoesNotStopTheRun) {
  auto rec = std::make_shared<Recorder>();
  PipelineBuilder b("persist");
  b.stage(seq("a", adder(1)));
  b.stage(seq("b", adder(1), never()));
  // The typed callback gets the snapshot itself. It holds the lock up to its co_return, which
  // works because nothing is awaited in between.
  b.on_persist = std::make_shared<const std::function<rt::Task<PResult<void>>(PipelineSnapshot)>>(
      [rec](PipelineSnapshot s) -> rt::Task<PResult<void>> {
        std::lock_guard lk(rec->mu);
        rec->indexes.push_back(s.current_stage_index);
        // Index 1 is the snapshot taken after the first stage. The error is returned only after
        // the index was recorded, so the call stays visible in the list.
        if (s.current_stage_index == 1) co_return unexpected(PipelineError::persist_failed("x: y"));
        co_return PResult<void>{};
      });
  b.on_persist_json = std::make_shared<const std::function<rt::Task<PResult<void>>(std::string)>>(
      [rec](std::string t) -> rt::Task<PResult<void>> {
        std::lock_guard lk(rec->mu);
        rec->texts.push_back(std::move(t));
        co_return PResult<void>{};
      });
  auto r = run(make(std::move(b)));
  ASSERT_TRUE(r) << err(r);
  // The index counts the stages already passed, so it is 1 after a and 2 after b. The skipped
  // stage is persisted too, and the second call shows that the earlier error did not stop the run.
  EXPECT_EQ(rec->indexes, (std::vector<std::uint64_t>{1, 2}));
  ASSERT_EQ(rec->texts.size(), 1u);  // the failed typed callback skips the JSON one for that stage
  auto back = PipelineSnapshot::from_json(rec->texts[0]);
  ASSERT_TRUE(back) << back.error().display();
  // The one text kept belongs to the second stage. Its completed list holds the skipped stage as
  // well, which keeps the list as long as the index.
  EXPECT_EQ(back->current_stage_index, 2u);
  EXPECT_EQ(back->completed_stages.size(), 2u);
}

TEST(PipelineRun, ProgressEventsAndForwardedEventsReachTheStream) {
  PipelineBuilder b("events");
  b.stage(seq("a", adder(1)));
  b.parallel(ParallelStage{"p", {seq("x", adder(1))}, JoinStrategy::WaitAll});
  auto p = make(std::move(b));
  auto h = p.spawn_run(RunStart{});
  auto stream = h.stream_events();
  // The stream is passed as a parameter, not captured, so the coroutine frame owns it while it
  // waits. Reading continues until next returns nothing, which has to happen once the run is over
  // or the test would hang.
  auto events = block([](PipelineEventStream s) -> rt::Task<std::vector<PipelineEvent>> {
    std::vector<PipelineEvent> out;
    while (auto e = co_await s.next()) out.push_back(std::move(*e));
    co_return out;
  }(std::move(stream)));
  ASSERT_TRUE(block(h.result()));
  std::vector<float> percents;
  bool seq_marker = false, branch_marker = false;
  for (const auto& e : events) {
    EXPECT_TRUE(e.workflow_run_id.is_nil());
    // Forwarded workflow events share this stream, so the kind is checked before the percentage is
    // read. The parallel stage counts as one of two stages, which gives 1/2 = 50 and 2/2 = 100.
    if (const auto* pe = e.event->as<core::ProgressEvent>(); pe && pe->kind == core::ProgressKind::Pipeline) {
      EXPECT_FALSE(e.branch_name);
      percents.push_back(*pe->percent);
    }
    // The end marker of a workflow's own stream is forwarded for a branch but held back for a
    // sequential stage. A reader therefore cannot take such a marker as the end of the pipeline.
    if (core::is_stream_end(*e.event)) (e.branch_name ? branch_marker : seq_marker) = true;
  }
  EXPECT_EQ(percents, (std::vector<float>{50.0f, 100.0f}));
  EXPECT_FALSE(seq_marker);
  EXPECT_TRUE(branch_marker);
}

TEST(PipelineRun, PauseInTheSecondStageAndResumeGivesTheSameResult) {
  PipelineBuilder b("three");
  b.stage(seq("a", adder(1)));
  b.stage(seq("b", adder(10, 400ms)));
  b.stage(seq("c", adder(100)));
  auto p = make(std::move(b));
  // An uninterrupted run gives the reference result: 0 + 1 + 10 + 100 = 111.
  auto whole = run(p, 0);
  ASSERT_TRUE(whole) << err(whole);

  RunStart s;
  s.input = 0;
  auto h = p.spawn_run(std::move(s));
  block([&]() -> rt::Task<void> {  // wait until stage b is running
    while (h.progress_index() < 2) co_await rt::sleep_for(5ms);
    // The progress index reaches 2 when the second stage starts. The extra 50 ms lets its step get
    // going and still leaves most of its 400 ms delay, so the pause lands inside stage b.
    co_await rt::sleep_for(50ms);
  }());
  auto snap = block(h.pause());
  ASSERT_TRUE(snap) << snap.error().display();
  // Stage b had not finished, so the snapshot still points at it and lists only a as completed. No
  // partial state of b is kept, and the resumed run starts b afresh from the output of a.
  EXPECT_EQ(snap->current_stage_index, 1u);
  EXPECT_EQ(snap->completed_stages.size(), 1u);
  EXPECT_TRUE(snap->active_snapshots.empty());
  // The paused run itself ends with an error; its progress is available only through the snapshot
  // that pause returned.
  auto paused = block(h.result());
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().display(), "pipeline was paused");
  settle(h.session_registry());

  // The snapshot goes through its text form, so the resumed run can rely only on what the JSON
  // carries.
  auto text = snap->to_json();
  ASSERT_TRUE(text);
  auto back = PipelineSnapshot::from_json(*text);
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_TRUE(p.check_snapshot(*back));
  // The resumed run keeps the run id of the snapshot and reports three stage results, with the one
  // for a taken over from the first run.
  auto h2 = p.spawn_run(Pipeline::start_of(std::move(*back)));
  auto resumed = block(h2.result());
  ASSERT_TRUE(resumed) << err(resumed);
  EXPECT_EQ(resumed->final_output, whole->final_output);
  EXPECT_EQ(resumed->run_id, snap->run_id);
  EXPECT_EQ(resumed->stage_results.size(), 3u);
}

TEST(PipelineRun, AbortAndReleaseEndTheRun) {
  PipelineBuilder b("abort");
  b.stage(seq("slow", adder(1, 5000ms)));
  auto p = make(std::move(b));
  auto h = p.spawn_run(RunStart{});
  // The abort comes right after the start, and the stage needs 5000 ms, so the run cannot complete
  // first.
  ASSERT_TRUE(h.abort());
  auto r = block(h.result());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "pipeline was aborted");
  settle(h.session_registry());
  EXPECT_FALSE(h.abort());  // the run is over
  // Once the run has ended, a command is refused with an error value instead of being ignored.
  EXPECT_EQ(h.abort().error().display(), "channel closed");
}

TEST(PipelineResume, SnapshotChecks) {
  PipelineBuilder b("p");
  b.stage(seq("a", adder(1)));
  auto p = make(std::move(b));
  PipelineSnapshot s;
  s.pipeline_name = "p";
  // The index may equal the stage count, which means that all stages are done, but may not exceed
  // it. With one stage, 2 is refused and 1 passes.
  s.current_stage_index = 2;
  EXPECT_EQ(p.check_snapshot(s).error().display(),
            "pipeline validation failed: snapshot stage index 2 exceeds pipeline stage count 1");
  s.current_stage_index = 1;
  s.pipeline_name = "q";
  EXPECT_EQ(p.check_snapshot(s).error().display(),
            "pipeline validation failed: snapshot pipeline name 'q' does not match this pipeline 'p'");
  s.pipeline_name = "p";
  s.completed_stages = {StageResult{"b"}};
  EXPECT_EQ(p.check_snapshot(s).error().display(),
            "pipeline validation failed: completed stage 0 name 'b' does not match pipeline stage 'a'");
  // The recorded output 7 must come back as the final output, so a completed stage is not run
  // again.
  s.completed_stages = {StageResult{"a", 7}};
  ASSERT_TRUE(p.check_snapshot(s));
  // Resuming at the end completes at once with the recorded results.
  auto r = block(p.spawn_run(Pipeline::start_of(s)).result());
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(r->final_output, 7);
  // Two completed entries no longer fit an index of 1 or a pipeline with one stage, so the
  // snapshot is refused.
  s.completed_stages.push_back(StageResult{"a"});
  EXPECT_FALSE(p.check_snapshot(s));
}

TEST(PipelineRun, ResumeCommandLeavesTheRunningStageWithoutAResult) {
  PipelineBuilder b("resume");
  b.stage(seq("slow", adder(1, 5000ms)));
  b.stage(seq("next", adder(5)));
  auto p = make(std::move(b));
  RunStart s;
  s.input = 1;
  auto h = p.spawn_run(std::move(s));
  block([&]() -> rt::Task<void> {
    while (h.progress_index() < 1) co_await rt::sleep_for(5ms);
    // The index is 1 as soon as the first stage starts. The short wait makes sure that the command
    // meets a running stage with most of its 5000 ms left.
    co_await rt::sleep_for(30ms);
  }());
  ASSERT_TRUE(h.resume_in_place());
  auto r = block(h.result());
  settle(h.session_registry());
  ASSERT_TRUE(r) << err(r);
  // The abandoned stage leaves no entry, not even a skipped one, so positions in the results no
  // longer match positions in the pipeline. Had it finished, the next stage would have received 2
  // and returned 7.
  ASSERT_EQ(r->stage_results.size(), 1u);
  EXPECT_EQ(r->stage_results[0].name, "next");
  EXPECT_EQ(r->final_output, 6);  // "next" got the pipeline input
}

TEST(PipelineRun, BranchFailuresAndTimeoutsNameTheBranch) {
  {
    PipelineBuilder b("first_fails");
    // The first branch to end decides the stage even when it ends in failure. The run reports that
    // error and does not wait for the slow branch to succeed.
    b.parallel(ParallelStage{"fan", {seq("slow", adder(1, 2000ms)), seq("bad", failing())}, JoinStrategy::FirstCompletes});
    auto r = run(make(std::move(b)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "fan::bad");
  }
  {
    PipelineBuilder b("branch_timeout");
    b.parallel(ParallelStage{"fan", {seq("quick", adder(1)), seq("slow", adder(1, 5000ms))}, JoinStrategy::WaitAll});
    // The limit per stage also covers the branches of a parallel stage. The quick branch is done
    // in time, and the error names only the branch that ran over.
    b.timeout_per_stage = 100ms;
    auto r = run(make(std::move(b)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "stage 'fan::slow' failed: " + core::WorkflowError::timeout(100ms).display());
  }
}

// Stage workflows share the run's registry; snapshots taken after a stage (for persistence) and on pause never
// purge or serialise references made by another stage, whatever their lifetime.
TEST(PipelineRun, SnapshotsLeaveEveryStagesSessionReferencesAlone) {
  // The keys are shared between the step coroutines and the test, so the steps hold them and the
  // mutex through shared pointers copied into their closures. Branches may touch them at the same
  // time.
  auto keys = std::make_shared<std::vector<core::RegistryKey>>();
  auto mu = std::make_shared<std::mutex>();
  auto maker = [&](core::RefLifetime life) {
    core::WorkflowBuilder b("maker");
    b.step(core::testing::step("make", {core::START_EVENT_TYPE}, [=](core::BoxedEvent, core::Context ctx) -> rt::Task<core::StepResult> {
      auto reg = co_await ctx.session_refs();
      auto k = co_await reg->insert_with_lifetime(core::AnyObject::make<int>(7), life);
      // The lock is taken after the last await, so it is not held while the coroutine is
      // suspended.
      std::lock_guard lk(*mu);
      keys->push_back(*k);
      co_return core::testing::one(core::testing::stop(1));
    }));
    return core::testing::build(b);
  };
  auto checker = [&](std::chrono::milliseconds delay) {
    core::WorkflowBuilder b("checker");
    b.step(core::testing::step("check", {core::START_EVENT_TYPE}, [=](core::BoxedEvent, core::Context ctx) -> rt::Task<core::StepResult> {
      co_await rt::sleep_for(delay);
      auto reg = co_await ctx.session_refs();
      std::vector<core::RegistryKey> want;
      {
        // The keys are copied under the lock and the lock is dropped before the registry is asked,
        // because those lookups are awaited.
        std::lock_guard lk(*mu);
        want = *keys;
      }
      std::size_t present = 0;
      // The output is the number of recorded references that can still be found. A purge by
      // another stage's snapshot would lower it.
      for (const auto& k : want) present += (co_await reg->get(k)).has_value() ? 1 : 0;
      co_return core::testing::one(core::testing::stop(Json(present)));
    }));
    return core::testing::build(b);
  };
  auto persisted = std::make_shared<std::atomic<int>>(0);
  PipelineBuilder b("refs");
  b.stage(seq("a", maker(core::RefLifetime::UntilSnapshot)));
  // The late branch waits 100 ms so that the other branch has added its reference by then. It
  // should find two: one from stage a, already persisted once, and one from its sibling.
  b.parallel(ParallelStage{"p", {seq("snap", maker(core::RefLifetime::UntilSnapshot)), seq("late", checker(100ms))},
                           JoinStrategy::WaitAll});
  b.stage(seq("c", checker(0ms)));
  b.on_persist = std::make_shared<const std::function<rt::Task<PResult<void>>(PipelineSnapshot)>>(
      [persisted](PipelineSnapshot) -> rt::Task<PResult<void>> {
        ++*persisted;
        co_return PResult<void>{};
      });
  auto r = run(make(std::move(b)));
  ASSERT_TRUE(r) << err(r);
  // One call per top-level stage: the two branches of the parallel stage do not persist on their
  // own.
  EXPECT_EQ(*persisted, 3);
  EXPECT_EQ(r->stage_results[1].output, (Json{{"late", 2}, {"snap", 1}}));  // the branch saw both references
  EXPECT_EQ(r->final_output, 2);
}

}  // namespace
}  // namespace drovik::pipeline
