// Sub-workflow steps (retries, timeouts) and parallel sub-workflows (joins).
#include "core/engine_test_util.hpp"

#include "core/subworkflow.hpp"

namespace drovik::core {
namespace {

using namespace testing;

// Delays of 1 to 2 ms without jitter keep the retrying tests short. max_retries counts the runs
// after the first, so 2 allows three runs in all.
RetryConfig quick_retries(std::uint32_t max_retries) {
  RetryConfig c;
  c.max_retries = max_retries;
  c.initial_delay_ms = 1;
  c.max_delay_ms = 2;
  c.jitter = false;
  return c;
}

// A child whose step fails on its first `failures` runs, then stops with {"x": n}.
std::shared_ptr<const Workflow> flaky_child(std::shared_ptr<std::atomic<int>> runs, int failures,
                                            std::string name = "child") {
  WorkflowBuilder b(std::move(name));
  b.step(step("work", {START_EVENT_TYPE}, [runs, failures](BoxedEvent, Context) -> rt::Task<StepResult> {
    // The counter is shared by all runs of the child and the increment yields the new value, so n
    // is 1 on the first run. With failures = 1, run 1 fails and run 2 stops with {"x": 2}.
    int n = ++*runs;
    if (n <= failures) co_return unexpected(WorkflowError::context("attempt " + std::to_string(n)));
    co_return one(stop(json{{"x", n}}));
  }));
  return build(b);
}

// Parent: Start -> sub step -> "<sub>::output" -> stop with its data.
std::shared_ptr<const Workflow> parent_of(SubWorkflowStep sub) {
  WorkflowBuilder b("parent");
  // The output type is built before the next line moves `sub` away, since its name is needed for
  // the collecting step.
  std::string out = sub.name + "::output";
  b.add_subworkflow_step(std::move(sub));
  b.step(step("end", {out}, [](BoxedEvent ev, Context) -> rt::Task<StepResult> {
    co_return one(stop(json{{"type", std::string(ev->event_type())}, {"data", ev->to_json()}}));
  }));
  return build(b);
}

TEST(SubWorkflow, ChildResultBecomesTheStepsOutputEvent) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto r = run_wf(*parent_of(SubWorkflowStep::create("sub", {START_EVENT_TYPE}, flaky_child(runs, 0))));
  ASSERT_TRUE(r) << error_text(r);
  // The child's stop result arrives unchanged as the payload of "sub::output"; x is 1 because the
  // child succeeded on its first run.
  EXPECT_EQ(stop_result(r), (json{{"type", "sub::output"}, {"data", {{"x", 1}}}}));
}

TEST(SubWorkflow, FailedChildRunsAreRetriedAsAWhole) {
  struct Case {
    std::uint32_t max_retries;
    int failures;
    int expected_runs;
    std::string expected;  // "" for success
  };
  // The runs made are the smaller of failures and max_retries, plus one: 1, 3 and 2 here. When the
  // retries are used up, the error is that of the last attempt, hence "attempt 3" in the second
  // row.
  const std::vector<Case> cases = {
      {0, 1, 1, "sub-workflow 'sub' failed: step 'work' failed: context error: attempt 1"},
      {2, 99, 3, "sub-workflow 'sub' failed: step 'work' failed: context error: attempt 3"},
      {3, 1, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_retries);
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto sub = SubWorkflowStep::create("sub", {START_EVENT_TYPE}, flaky_child(runs, c.failures));
    sub.retry_config = std::make_shared<const RetryConfig>(quick_retries(c.max_retries));
    auto r = run_wf(*parent_of(std::move(sub)));
    EXPECT_EQ(runs->load(), c.expected_runs);
    if (c.expected.empty()) {
      ASSERT_TRUE(r) << error_text(r);
      // x is 2 since the first child run failed and the retry, a fresh run of the whole child,
      // found the counter at 1.
      EXPECT_EQ(stop_result(r)["data"], (json{{"x", 2}}));
    } else {
      EXPECT_EQ(error_text(r), c.expected);
    }
  }
}

TEST(SubWorkflow, ParentWorkflowRetrySettingsApplyToChildRuns) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  WorkflowBuilder b("parent-retry");
  b.add_subworkflow_step(SubWorkflowStep::create("sub", {START_EVENT_TYPE}, flaky_child(runs, 99)));
  // The sub-workflow step is given no retry settings of its own here, so the parent's apply: one
  // retry, two child runs, both failing.
  b.retry_config(quick_retries(1));
  auto r = run_wf(*build(b));
  EXPECT_FALSE(r);
  EXPECT_EQ(runs->load(), 2);
}

TEST(SubWorkflow, SlowChildTimesOutPerAttempt) {
  WorkflowBuilder child("slow-child");
  child.step(sleeper("nap", START_EVENT_TYPE, 1h));
  auto sub = SubWorkflowStep::create("sub", {START_EVENT_TYPE}, build(child));
  // The limit holds for each attempt and not for their sum: with one retry two attempts are made,
  // and the error still names 50ms. The child naps for an hour, so it can't finish before the
  // limit.
  sub.timeout = 50ms;
  sub.retry_config = std::make_shared<const RetryConfig>(quick_retries(1));
  auto r = run_wf(*parent_of(std::move(sub)));
  EXPECT_EQ(error_text(r), "sub-workflow 'sub' failed: step 'sub' timed out after 50ms");
}

TEST(SubWorkflow, RetryDelayDoublesUpToTheCap) {
  RetryConfig c;
  c.jitter = false;
  // Apart from jitter the config keeps its defaults, so attempt n waits 2^n seconds up to 30.
  // Attempt 5 would be 32 and is capped; attempt 70 shows that a power too large for 64 bits ends
  // at the cap as well and does not wrap round.
  const std::vector<std::pair<std::uint32_t, std::int64_t>> cases = {{0, 1}, {1, 2}, {2, 4}, {4, 16}, {5, 30}, {70, 30}};
  for (auto [attempt, secs] : cases) EXPECT_EQ(step_retry_delay(c, attempt), std::chrono::seconds(secs)) << attempt;
  // A zero start delay stays zero however often it is doubled, and jitter, being a share of the
  // delay, adds nothing to it.
  c.initial_delay_ms = 0;
  EXPECT_EQ(step_retry_delay(c, 3), Duration(0));
  c.jitter = true;
  EXPECT_EQ(step_retry_delay(c, 3), Duration(0));

  // Jitter stays within -25 % .. +24 % in steps of 1 %.
  RetryConfig j;
  using u128 = unsigned __int128;
  // The value that drives the jitter is passed in, which makes the outcome repeatable. The base
  // delay for attempt 0 is one second, so -25 % gives 750ms and +24 % gives 1240ms.
  for (u128 n : {u128(0), u128(1), u128(123456789), u128(1700000000000000000ull)}) {
    auto d = step_retry_delay_at(j, 0, n);
    EXPECT_GE(d, 750ms);
    EXPECT_LE(d, 1240ms);
    // One percent of a second is 10ms, that is 10,000,000 ticks of a nanosecond count, so whole
    // percent steps leave no remainder.
    EXPECT_EQ(d.count() % 10'000'000, 0);
  }
  EXPECT_EQ(step_retry_delay_at(j, 0, std::nullopt), 750ms);  // before the epoch
}

// ---------------------------------------------------------------------------
// Parallel sub-workflows

// A child that naps for `d` and then stops with {"branch": tag}, or fails.
std::shared_ptr<const Workflow> branch_child(std::string tag, std::chrono::milliseconds d, bool fail = false) {
  WorkflowBuilder b("branch-" + tag);
  b.step(step("work", {START_EVENT_TYPE}, [tag, d, fail](BoxedEvent, Context) -> rt::Task<StepResult> {
    co_await rt::sleep_for(d);
    // The failure comes after the nap, so `d` sets the order in which branches finish whether they
    // succeed or fail.
    if (fail) co_return unexpected(WorkflowError::context(tag + " broke"));
    co_return one(stop(json{{"branch", tag}}));
  }));
  return build(b);
}

SubWorkflowStep branch(std::string name, std::shared_ptr<const Workflow> wf) {
  auto s = SubWorkflowStep::create(std::move(name), {START_EVENT_TYPE}, std::move(wf));
  // No retries: a failing branch fails once and at its set delay, so the finish order the tests
  // rely on is not shifted by further attempts.
  s.retry_config = std::make_shared<const RetryConfig>(quick_retries(0));
  return s;
}

// Parent with one parallel step; every output type ends in "collect", which
// stops once `expected` outputs have arrived. The order in which the loop
// routed the outputs is read from the run's lifecycle events.
struct ParallelRun {
  WfResult<WorkflowResult> result;
  std::vector<std::string> routed;  // event types of routed "::output" events
};

ParallelRun run_parallel(ParallelSubWorkflowsStep par, std::size_t expected) {
  WorkflowBuilder b("par-parent");
  std::vector<std::string_view> outs;
  // `outs` holds views, so each temporary name is interned; a view of the temporary itself would
  // dangle. This also has to happen before `par` is moved into the builder.
  for (const auto& br : par.branches) outs.push_back(intern_event_type(br.name + "::output"));
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  b.add_parallel_subworkflows(std::move(par));
  b.step(step("collect", outs, [count, expected](BoxedEvent ev, Context) -> rt::Task<StepResult> {
    // The count is shared by all invocations of the step, and the atomic increment lets exactly
    // one of them see `expected`, so a single stop is produced.
    if (++*count == expected) co_return one(stop(ev->to_json()));
    co_return StepOutput::none();
  }));
  auto wf = build(b);
  ParallelRun out{unexpected(WorkflowError::channel_closed()), {}};
  out.result = block([&]() -> rt::Task<WfResult<WorkflowResult>> {
    auto h = co_await wf->run(nullptr);
    auto s = h->stream();
    auto r = co_await std::move(*h).result();
    for (auto& ev : co_await s.collect_until_end()) {
      if (ev->event_type() != "drovik::lifecycle") continue;
      Json d = ev->to_json();
      std::string t = d.value("event_type", "");
      // step_started events carry an event type too, so without the check on the kind an output
      // could be listed twice.
      if (d["kind"] == "event_routed" && t.find("::output") != std::string::npos) out.routed.push_back(t);
    }
    co_return r;
  }());
  return out;
}

// The branches finish in another order than they were added, so a routed list of b0, b1, b2 shows
// that the outputs are held back until all are done and then queued by position.
TEST(ParallelSubWorkflows, WaitAllQueuesOutputsInBranchOrder) {
  ParallelSubWorkflowsStep par{"par", {intern_event_type(START_EVENT_TYPE)}, {}, {}, JoinStrategy::WaitAll};
  // Finish order 2, 0, 1.
  par.branches.push_back(branch("b0", branch_child("b0", 30ms)));
  par.branches.push_back(branch("b1", branch_child("b1", 60ms)));
  par.branches.push_back(branch("b2", branch_child("b2", 0ms)));
  auto run = run_parallel(std::move(par), 3);
  ASSERT_TRUE(run.result) << error_text(run.result);
  EXPECT_EQ(run.routed, (std::vector<std::string>{"b0::output", "b1::output", "b2::output"}));
}

TEST(ParallelSubWorkflows, JoinFailures) {
  struct Case {
    const char* name;
    JoinStrategy strategy;
    std::vector<std::pair<std::chrono::milliseconds, bool>> branches;  // delay, fails
    std::string expected_error;                                        // "" for success
    std::vector<std::string> expected_routed;
  };
  // In the first row b0 has succeeded by the time b1 fails at 10ms, yet nothing is routed: WaitAll
  // queues all outputs or none. In the third row b1 fails at 0ms and b0 at 40ms, so the error is
  // b0's, the last in time and not in position. Without branches there is no name to give, hence
  // the bare "par::".
  const std::vector<Case> cases = {
      {"WaitAll with a failing branch", JoinStrategy::WaitAll, {{0ms, false}, {10ms, true}, {2000ms, false}},
       "sub-workflow 'par' failed: sub-workflow 'par::b1' failed: step 'work' failed: context error: b1 broke",
       {}},
      {"FirstCompletes ignores an early failure", JoinStrategy::FirstCompletes, {{0ms, true}, {30ms, false}}, "",
       {"b1::output"}},
      {"FirstCompletes reports the last failure", JoinStrategy::FirstCompletes, {{40ms, true}, {0ms, true}},
       "sub-workflow 'par' failed: sub-workflow 'par::b0' failed: step 'work' failed: context error: b0 broke",
       {}},
      {"FirstCompletes without branches", JoinStrategy::FirstCompletes, {},
       "sub-workflow 'par' failed: sub-workflow 'par::' failed: context error: parallel sub-workflow had no "
       "branches",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParallelSubWorkflowsStep par{"par", {intern_event_type(START_EVENT_TYPE)}, {}, {}, c.strategy};
    for (std::size_t i = 0; i < c.branches.size(); ++i) {
      // The names follow the position in the case's list, which is what ties "b1" in the expected
      // texts to the second branch.
      std::string n = "b" + std::to_string(i);
      par.branches.push_back(branch(n, branch_child(n, c.branches[i].first, c.branches[i].second)));
    }
    // One output is enough to stop the parent, since the successful case lets a single branch win.
    auto run = run_parallel(std::move(par), 1);
    if (c.expected_error.empty()) {
      ASSERT_TRUE(run.result) << error_text(run.result);
    } else {
      EXPECT_EQ(error_text(run.result), c.expected_error);
    }
    EXPECT_EQ(run.routed, c.expected_routed);
  }
}

TEST(ParallelSubWorkflows, WaitAllWithoutBranchesSucceedsAndQueuesNothing) {
  WorkflowBuilder b("par-empty");
  b.add_parallel_subworkflows(
      ParallelSubWorkflowsStep{"par", {intern_event_type(START_EVENT_TYPE)}, {}, {}, JoinStrategy::WaitAll});
  auto wf = build(b);
  auto r = block([&]() -> rt::Task<WfResult<WorkflowResult>> {
    auto h = co_await wf->run(nullptr);
    auto s = h->stream();
    EXPECT_TRUE(co_await wait_for_lifecycle(s, "step_completed", "par"));
    auto progress = co_await s.next();  // the step's progress event follows
    EXPECT_TRUE(progress && !progress->is_lag() && progress->event->is<ProgressEvent>());
    // abort() returning true shows the run had not ended by itself. It is also needed for the test
    // to finish soon, as no event is left that could lead to a stop.
    EXPECT_TRUE(h->abort());
    co_return co_await std::move(*h).result();
  }());
  // Nothing was queued, so the run was still waiting (no NoHandler) when aborted.
  EXPECT_EQ(error_text(r), "workflow aborted");
}

}  // namespace
}  // namespace drovik::core
