// The event loop: routing, outcomes, commands, input requests, timeouts and
// snapshots of running runs.
#include "core/engine_test_util.hpp"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <set>

#include "runtime/notify.hpp"

namespace drovik::core {
namespace {

using namespace testing;

// A step that emits a DynamicEvent named "drovik::StopEvent" with `data`.
TEST(EventLoop, StopEventResultTable) {
  struct Case {
    const char* name;
    std::function<BoxedEvent()> make;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"StopEvent record", [] { return stop(json{{"a", 1}}); }, json{{"a", 1}}},
      {"dynamic object with result", [] { return dyn("drovik::StopEvent", json{{"result", 5}, {"note", 1}}); }, 5},
      {"dynamic one-element array", [] { return dyn("drovik::StopEvent", json::array({5})); }, 5},
      {"dynamic scalar", [] { return dyn("drovik::StopEvent", 5); }, 5},
      {"dynamic object without result", [] { return dyn("drovik::StopEvent", json{{"value", 5}}); },
       json{{"value", 5}}},
      {"dynamic null result", [] { return dyn("drovik::StopEvent", json{{"result", nullptr}}); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowBuilder b("stop");
    auto make = c.make;
    b.step(step("s", {START_EVENT_TYPE}, [make](BoxedEvent, Context) -> rt::Task<StepResult> {
      co_return one(make());
    }));
    auto r = run_wf(*build(b));
    ASSERT_TRUE(r) << error_text(r);
    ASSERT_TRUE(r->event->is<StopEvent>());
    EXPECT_EQ(stop_result(r), c.expected);
  }
}

// A run on the run time tears its context down after its result has been handed on (in a later handler): what the
// context holds is let go of once the run has ended, all the same.
// A step function in its starting form (the step runs with no task of its own): its result, its failure and
// the run's end while it waits go as they go for a handler's task. The starter holds its completion until it is
// told to finish, and counts the calls that a cancellation ended.
struct HeldCall {
  std::mutex mu;
  std::unique_ptr<StepCompletion> done;
  asio::any_io_executor ex;
};

struct Starter {
  std::function<void(std::shared_ptr<HeldCall>)> act;  // what the call does once started (on the step's executor)
  std::shared_ptr<std::atomic<int>> cancelled = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<rt::Notify> started = std::make_shared<rt::Notify>();  // notified once the call has started
  // Calls whose context lacked the step's own retry settings, which the task form hands its handler.
  std::shared_ptr<std::atomic<int>> foreign_context = std::make_shared<std::atomic<int>>(0);

  StepRegistration with(StepRegistration reg) const {
    reg.starter = std::make_shared<const StepStartFn>(
        [act = act, cancelled = cancelled, started = started, foreign = foreign_context, retry = reg.retry_config](
            BoxedEvent, Context ctx, const asio::any_io_executor& ex, asio::cancellation_slot slot,
            std::unique_ptr<StepCompletion> done) {
          if (!retry || ctx.retry.step != retry) ++*foreign;
          EXPECT_TRUE(done->executor() == ex);  // the completion names the executor it reports on
          auto call = std::make_shared<HeldCall>();
          call->done = std::move(done);
          call->ex = ex;
          slot.assign([call, cancelled](asio::cancellation_type_t) {
            asio::post(call->ex, [call, cancelled] {
              std::unique_ptr<StepCompletion> d;
              {
                std::lock_guard lk(call->mu);
                d = std::move(call->done);
              }
              if (!d) return;
              ++*cancelled;
              d->complete(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)),
                          StepResult(StepOutput::none()));
            });
          });
          act(call);
          started->notify();
        });
    return reg;
  }
};

void complete_held(const std::shared_ptr<HeldCall>& call, std::exception_ptr e, StepResult r) {
  std::unique_ptr<StepCompletion> d;
  {
    std::lock_guard lk(call->mu);
    d = std::move(call->done);
  }
  if (d) d->complete(std::move(e), std::move(r));
}

TEST(EventLoop, StepsInTheirStartingFormEndAsTasksDo) {
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<HeldCall>)> act;
    bool abort;               // the run is aborted while the call waits
    std::string error;        // the run's failure, or empty for its result 5
  };
  const std::vector<Case> cases = {
      {"result at once",
       [](std::shared_ptr<HeldCall> c) { complete_held(c, nullptr, StepResult(one(stop(5)))); }, false, ""},
      {"result later, on the step's executor",
       [](std::shared_ptr<HeldCall> c) {
         asio::post(c->ex, [c] { complete_held(c, nullptr, StepResult(one(stop(5)))); });
       },
       false, ""},
      {"the step's failure",
       [](std::shared_ptr<HeldCall> c) {
         complete_held(c, nullptr, StepResult(unexpected(WorkflowError::other(GeneralError::make("bad input")))));
       },
       false, "step 's' failed: bad input"},
      {"the exception its task would have thrown",
       [](std::shared_ptr<HeldCall> c) {
         complete_held(c, std::make_exception_ptr(std::runtime_error("kaboom")), StepResult(StepOutput::none()));
       },
       false, "step 's' failed: kaboom"},
      {"run aborted while the call waits", [](std::shared_ptr<HeldCall>) {}, true, "workflow aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Starter starter{c.act};
    WorkflowBuilder b("started");
    // The handler is the same step's task form: a run that used it would end another way.
    b.step(starter.with(step("s", {START_EVENT_TYPE}, [](BoxedEvent, Context) -> rt::Task<StepResult> {
                          co_return one(stop(-1));
                        }).with_retry(rt::RetryConfig{.max_retries = 1})));
    auto wf = build(b);
    auto r = block([&]() -> rt::Task<WfResult<WorkflowResult>> {
      auto h = co_await wf->run(nullptr);
      if (c.abort) {
        co_await starter.started->wait();
        EXPECT_TRUE(h->send_control(ControlCommand(ControlCommand::Abort{})));
      }
      co_return co_await std::move(*h).result();
    }());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << error_text(r);
      EXPECT_EQ(stop_result(r), 5);
    } else {
      EXPECT_EQ(error_text(r), c.error);
    }
    // Nothing is left waiting: an aborted run's call is cancelled as the run winds down, the others never are.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (c.abort && *starter.cancelled == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(*starter.cancelled, c.abort ? 1 : 0);
    EXPECT_EQ(*starter.foreign_context, 0);
  }
}

TEST(EventLoop, ARunLetsGoOfItsContextAfterItsEnd) {
  auto slot = std::make_shared<std::shared_ptr<int>>(std::make_shared<int>(7));
  std::weak_ptr<int> watch = *slot;
  WorkflowBuilder b("keeps");
  b.step(step("s", {START_EVENT_TYPE}, [slot](BoxedEvent, Context ctx) -> rt::Task<StepResult> {
    co_await ctx.set_object("held", AnyObject(std::move(*slot)));
    co_return one(stop(1));
  }));
  auto r = run_wf(*build(b));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(stop_result(r), 1);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!watch.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
}

// How bad input ends a run: each case is a workflow and the error text it ends with.
TEST(EventLoop, FailuresEndTheRunWithTheirOwnText) {
  struct Case {
    const char* name;
    std::function<void(WorkflowBuilder&)> setup;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no handler",
       [](WorkflowBuilder& b) { b.step(forward("a", START_EVENT_TYPE, "Nobody")); },
       "no handler for event type: Nobody"},
      {"handler error",
       [](WorkflowBuilder& b) {
         b.step(step("bad", {START_EVENT_TYPE}, [](BoxedEvent, Context) -> rt::Task<StepResult> {
           co_return unexpected(WorkflowError::context("bad input"));
         }));
       },
       "step 'bad' failed: context error: bad input"},
      {"handler throws",
       [](WorkflowBuilder& b) {
         b.step(step("boom", {START_EVENT_TYPE}, [](BoxedEvent, Context) -> rt::Task<StepResult> {
           co_await rt::yield_now();
           throw std::runtime_error("kaboom");
         }));
       },
       "step 'boom' failed: kaboom"},
      // A handler that throws before it has a task to hand back, with and without a concurrency limit.
      {"handler throws when called",
       [](WorkflowBuilder& b) {
         b.step(step("early", {START_EVENT_TYPE},
                     [](BoxedEvent, Context) -> rt::Task<StepResult> { throw std::runtime_error("too soon"); }));
       },
       "step 'early' failed: too soon"},
      {"handler throws when called, concurrency limit",
       [](WorkflowBuilder& b) {
         b.step(step(
             "early", {START_EVENT_TYPE},
             [](BoxedEvent, Context) -> rt::Task<StepResult> { throw std::runtime_error("too soon"); }, 1));
       },
       "step 'early' failed: too soon"},
      {"handler throws without suspending",
       [](WorkflowBuilder& b) {
         b.step(step("eager", {START_EVENT_TYPE}, [](BoxedEvent, Context) -> rt::Task<StepResult> {
           throw std::runtime_error("at once");
           co_return StepOutput::none();
         }));
       },
       "step 'eager' failed: at once"},
      {"step timeout",
       [](WorkflowBuilder& b) { b.step(sleeper("slow", START_EVENT_TYPE, 1h).with_timeout(50ms)); },
       "step 'slow' timed out after 50ms"},
      {"step never returns, run limit",
       [](WorkflowBuilder& b) { b.step(sleeper("stuck", START_EVENT_TYPE, 1h)).timeout(100ms); },
       "workflow timed out after "},
      {"zero run limit",
       [](WorkflowBuilder& b) { b.step(stopper("s", START_EVENT_TYPE, 1)).timeout(0s); },
       "workflow timed out after "},
      {"input request carried by an unreadable dynamic event",
       [](WorkflowBuilder& b) { b.step(forward("a", START_EVENT_TYPE, "drovik::InputRequestEvent")); },
       "context error: failed to deserialize InputRequestEvent from DynamicEvent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowBuilder b(c.name);
    c.setup(b);
    auto r = run_wf(*build(b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().substr(0, c.expected.size()), c.expected);
  }
}

// Steps that fail at once, on threads of their own, next to one that stops the run: the run ends with the stop or
// with one of the failures, whole, however their reports interleave; a failure reported while the run winds down
// changes nothing. Repeated for the interleavings.
TEST(EventLoop, FailuresReportedTogetherEndTheRunWithOneOfThemWhole) {
  constexpr int kFailing = 6;
  std::set<std::string> expected;
  for (int i = 0; i < kFailing; ++i) {
    expected.insert("step 'f" + std::to_string(i) + "' failed: context error: f" + std::to_string(i) + " gave up");
  }
  int stopped = 0;
  for (int round = 0; round < 300; ++round) {
    WorkflowBuilder b("together");
    for (int i = 0; i < kFailing; ++i) {
      const std::string name = "f" + std::to_string(i);
      b.step(step(name, {START_EVENT_TYPE}, [name, i](BoxedEvent, Context) -> rt::Task<StepResult> {
        for (int k = 0; k < i % 3; ++k) co_await rt::yield_now();
        co_return unexpected(WorkflowError::context(name + " gave up"));
      }));
    }
    b.step(stopper("s", START_EVENT_TYPE, round));
    auto r = run_wf(*build(b));
    if (r) {
      EXPECT_EQ(stop_result(r), round);
      ++stopped;
      continue;
    }
    EXPECT_TRUE(expected.contains(r.error().display())) << "round " << round << ": " << r.error().display();
  }
  EXPECT_LT(stopped, 300);  // most rounds end with a failure: the failing steps start before the stop does
}

// ---------------------------------------------------------------------------
// A run that waits for input or for a command

// Start -> "ask" emits an input request (and, optionally, more events behind it).
StepRegistration asker(std::vector<std::string> after = {}) {
  return step("ask", {START_EVENT_TYPE}, [after](BoxedEvent, Context) -> rt::Task<StepResult> {
    std::vector<BoxedEvent> evs;
    evs.push_back(std::make_unique<InputRequestEvent>("r1", "name?", json{{"k", 1}}));
    for (const auto& t : after) evs.push_back(dyn(t, json{{"from", "ask"}}));
    co_return many(std::move(evs));
  });
}

// Ends the run with the answer and the unanswered-request record.
StepRegistration answer_step() {
  return step("answer", {INPUT_RESPONSE_EVENT_TYPE}, [](BoxedEvent ev, Context ctx) -> rt::Task<StepResult> {
    const auto* resp = ev->as<InputResponseEvent>();
    auto meta = co_await ctx.snapshot_metadata();
    co_return one(stop(json{{"response", resp ? resp->response : json("not typed")},
                            {"request", meta.count("__input_request") ? meta["__input_request"] : json()}}));
  });
}

// An observer may answer a request it saw on the stream before the loop has taken that request from the
// queue; the run must take the queued answer instead of pausing for ever.
TEST(EventLoop, AnswerArrivingBeforeItsRequestIsNotLost) {
  WorkflowBuilder b("ask-early");
  b.timeout(std::chrono::seconds(30)).step(asker()).step(answer_step());
  auto wf = build(b);
  auto r = block([&]() -> rt::Task<WfResult<WorkflowResult>> {
    auto h = co_await wf->run(nullptr);
    if (!h) co_return unexpected(h.error());
    EXPECT_TRUE(h->respond(InputResponseEvent("r1", "Ada")));  // before the request exists
    co_return co_await std::move(*h).result();
  }());
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(stop_result(r)["response"], "Ada");
}

// An answer to no pending request ends a pause made with Pause, as every answer does: it is routed (and, with no
// step for it, ends the run with NoHandler).
TEST(EventLoop, StrayAnswerEndsAPause) {
  WorkflowBuilder b("paused");
  b.timeout(std::chrono::seconds(30)).step(sleeper("slow", START_EVENT_TYPE, std::chrono::milliseconds(1)));
  auto wf = build(b);
  auto r = block([&]() -> rt::Task<WfResult<WorkflowResult>> {
    auto h = co_await wf->run(nullptr);
    if (!h) co_return unexpected(h.error());
    EXPECT_TRUE(h->pause());
    auto snap = co_await h->snapshot();  // served while paused
    EXPECT_TRUE(snap);
    EXPECT_TRUE(h->respond(InputResponseEvent("nobody-asked", "x")));
    co_return co_await std::move(*h).result();
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "no handler for event type: drovik::InputResponseEvent");
}

// An event that reaches the queue while the run is paused is held there; a stray input answer (queued behind it)
// ends the pause, and both are routed in order without Resume.
TEST(EventLoop, StrayAnswerLetsTheQueueHeldDuringAPauseFlow) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto routed = std::make_shared<std::atomic<bool>>(false);
  WorkflowBuilder b("held");
  b.timeout(std::chrono::seconds(30))
      .step(step("emitter", {START_EVENT_TYPE},
                 [release](BoxedEvent, Context) -> rt::Task<StepResult> {
                   while (!release->load()) co_await rt::sleep_for(1ms);
                   co_return one(dyn("next"));
                 }))
      .step(step("finisher", {"next"}, [routed](BoxedEvent, Context) -> rt::Task<StepResult> {
        routed->store(true);
        co_return one(stop("done"));
      }))
      .step(step("answers", {INPUT_RESPONSE_EVENT_TYPE}, [](BoxedEvent, Context) -> rt::Task<StepResult> {
        co_return StepOutput::none();
      }));
  auto wf = build(b);
  auto r = block([&]() -> rt::Task<WfResult<WorkflowResult>> {
    auto h = co_await wf->run(nullptr);
    if (!h) co_return unexpected(h.error());
    auto s = h->stream();
    EXPECT_TRUE(co_await wait_for_lifecycle(s, "event_routed", std::string(START_EVENT_TYPE)));
    EXPECT_TRUE(h->pause());
    auto first = co_await h->snapshot();  // commands are served in order: the pause is in effect
    EXPECT_TRUE(first);
    release->store(true);
    // Wait until the emitter's output sits in the held queue.
    std::size_t pending = 0;
    for (int i = 0; i < 5000 && pending == 0; ++i) {
      auto snap = co_await h->snapshot();
      if (!snap) break;
      pending = snap->pending_events.size();
      if (pending == 0) co_await rt::sleep_for(1ms);
    }
    EXPECT_EQ(pending, 1u);
    EXPECT_FALSE(routed->load()) << "the held event was routed during the pause";
    EXPECT_TRUE(h->respond(InputResponseEvent("nobody-asked", "x")));
    co_return co_await std::move(*h).result();
  }());
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_TRUE(routed->load());
  EXPECT_EQ(stop_result(r), "done");
}

TEST(EventLoop, InputRequestPausesUntilAnswered) {
  WorkflowBuilder b("ask");
  b.step(asker()).step(answer_step());
  auto wf = build(b);
  auto r = block([&]() -> rt::Task<WfResult<WorkflowResult>> {
    auto h = co_await wf->run(nullptr);
    if (!h) co_return unexpected(h.error());
    auto s = h->stream();
    EXPECT_TRUE(co_await wait_for_lifecycle(s, "event_routed", std::string(INPUT_REQUEST_EVENT_TYPE)));
    EXPECT_TRUE(h->respond(InputResponseEvent("r1", "Ada")));
    co_return co_await std::move(*h).result();
  }());
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(stop_result(r)["response"], "Ada");
  EXPECT_EQ(stop_result(r)["request"], (json{{"metadata", {{"k", 1}}}, {"prompt", "name?"}, {"request_id", "r1"}}));
}

// An answer ends a pause made with Pause, whether the loop had taken its request before the pause (the run
// waited for the answer) or not yet (the request waits in the queue behind the pause and, answered already, does
// not pause the run again). Repeated: the answer races the pause's effect.
TEST(EventLoop, AnswerEndsAPauseWhereverItsRequestIs) {
  for (const bool request_taken : {true, false}) {
    for (int i = 0; i < 50; ++i) {
      SCOPED_TRACE(std::string(request_taken ? "request taken" : "request queued") + " #" + std::to_string(i));
      auto release = std::make_shared<std::atomic<bool>>(request_taken);
      WorkflowBuilder b("ask-paused");
      b.timeout(std::chrono::seconds(30))
          .step(step("ask", {START_EVENT_TYPE},
                     [release](BoxedEvent, Context) -> rt::Task<StepResult> {
                       while (!release->load()) co_await rt::sleep_for(1ms);
                       co_return one(std::make_unique<InputRequestEvent>("r1", "name?", json{{"k", 1}}));
                     }))
          .step(answer_step());
      auto wf = build(b);
      auto r = block([&]() -> rt::Task<WfResult<WorkflowResult>> {
        auto h = co_await wf->run(nullptr);
        if (!h) co_return unexpected(h.error());
        auto s = h->stream();
        if (request_taken) {
          EXPECT_TRUE(co_await wait_for_lifecycle(s, "event_routed", std::string(INPUT_REQUEST_EVENT_TYPE)));
          EXPECT_TRUE(h->pause());
        } else {
          EXPECT_TRUE(co_await wait_for_lifecycle(s, "event_routed", std::string(START_EVENT_TYPE)));
          EXPECT_TRUE(h->pause());
          EXPECT_TRUE(co_await h->snapshot());  // the pause is in effect
          release->store(true);
          std::size_t pending = 0;
          for (int t = 0; t < 5000 && pending == 0; ++t) {
            auto snap = co_await h->snapshot();
            if (!snap) break;
            pending = snap->pending_events.size();
            if (pending == 0) co_await rt::sleep_for(1ms);
          }
          EXPECT_EQ(pending, 1u);
        }
        EXPECT_TRUE(h->respond(InputResponseEvent("r1", "Ada")));
        co_return co_await std::move(*h).result();
      }());
      ASSERT_TRUE(r) << error_text(r);
      EXPECT_EQ(stop_result(r)["response"], "Ada");
    }
  }
}

TEST(EventLoop, InputHandlerAnswersInPlaceOfAHuman) {
  WorkflowBuilder b("ask-handler");
  b.step(asker()).step(answer_step());
  b.input_handler([](InputRequestEvent req) -> rt::Task<WfResult<InputResponseEvent>> {
    co_return InputResponseEvent(req.request_id, req.prompt + " Bob");
  });
  auto r = run_wf(*build(b));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(stop_result(r)["response"], "name? Bob");
  EXPECT_EQ(stop_result(r)["request"], json());  // the handler answered: nothing recorded
}

// While an input handler is busy the run's limit and its commands still apply.
TEST(EventLoop, InputHandlerDoesNotBlockTimeoutOrCommands) {
  auto never = [](InputRequestEvent) -> rt::Task<WfResult<InputResponseEvent>> {
    co_await rt::sleep_for(1h);
    co_return InputResponseEvent("x", nullptr);
  };
  {
    WorkflowBuilder b("handler-timeout");
    b.step(asker()).step(answer_step()).input_handler(never).timeout(100ms);
    auto r = run_wf(*build(b));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<WorkflowError::Timeout>()) << r.error().display();
  }
  {
    WorkflowBuilder b("handler-abort");
    b.step(asker()).step(answer_step()).input_handler(never).no_timeout();
    auto wf = build(b);
    auto r = block([&]() -> rt::Task<WfResult<WorkflowResult>> {
      auto h = co_await wf->run(nullptr);
      auto s = h->stream();
      EXPECT_TRUE(co_await wait_for_lifecycle(s, "event_routed", std::string(INPUT_REQUEST_EVENT_TYPE)));
      auto snap = co_await h->snapshot();  // served while the handler runs
      EXPECT_TRUE(snap) << error_text(snap);
      EXPECT_TRUE(h->abort());
      co_return co_await std::move(*h).result();
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "workflow aborted");
  }
  {
    WorkflowBuilder b("handler-error");
    b.step(asker()).step(answer_step());
    b.input_handler([](InputRequestEvent) -> rt::Task<WfResult<InputResponseEvent>> {
      co_return unexpected(WorkflowError::context("no operator"));
    });
    auto r = run_wf(*build(b));
    EXPECT_EQ(error_text(r), "context error: no operator");
  }
}

// Stop and Abort end a waiting run, each with its own error.
TEST(EventLoop, StopAndAbortEndAPausedRun) {
  const std::vector<std::pair<ControlCommand (*)(), std::string>> cases = {
      {[] { return ControlCommand(ControlCommand::Stop{}); }, "workflow paused"},
      {[] { return ControlCommand(ControlCommand::Abort{}); }, "workflow aborted"},
  };
  for (const auto& [make, text] : cases) {
    SCOPED_TRACE(text);
    WorkflowBuilder b("stop-paused");
    b.step(asker({"Later"})).step(stopper("later", "Later", "too early"));
    auto wf = build(b);
    auto r = block([&]() -> rt::Task<WfResult<WorkflowResult>> {
      auto h = co_await wf->run(nullptr);
      auto s = h->stream();
      EXPECT_TRUE(co_await wait_for_lifecycle(s, "event_routed", std::string(INPUT_REQUEST_EVENT_TYPE)));
      EXPECT_TRUE(h->send_control(make()));
      co_return co_await std::move(*h).result();
    }());
    EXPECT_EQ(error_text(r), text);
  }
}

TEST(EventLoop, PausedRunStillTimesOut) {
  WorkflowBuilder b("paused-timeout");
  b.step(asker()).step(answer_step()).timeout(150ms);
  auto r = run_wf(*build(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<WorkflowError::Timeout>()) << r.error().display();
}

// ---------------------------------------------------------------------------
// A workflow that feeds itself forever: the queue never empties.

WorkflowBuilder spinner(const char* name) {
  WorkflowBuilder b(name);
  b.step(forward("kick", START_EVENT_TYPE, "Tick"));
  b.step(step("spin", {"Tick"}, [](BoxedEvent, Context) -> rt::Task<StepResult> {
    co_return many_of(dyn("Tick"), dyn("Tick"));
  }));
  b.auto_publish_events(false);
  return b;
}

TEST(EventLoop, BusyQueueStillTimesOut) {
  auto b = spinner("spin-timeout");
  b.timeout(200ms);
  auto r = run_wf(*build(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<WorkflowError::Timeout>()) << r.error().display();
}

TEST(EventLoop, BusyQueueStillServesPauseSnapshotAndAbort) {
  auto b = spinner("spin-control");
  b.no_timeout();
  auto wf = build(b);
  auto r = block([&]() -> rt::Task<WfResult<WorkflowResult>> {
    auto h = co_await wf->run(nullptr);
    co_await rt::sleep_for(20ms);
    EXPECT_TRUE(h->pause());
    // Commands are served in order: both snapshots are taken after the pause,
    // so no event is routed between them.
    auto first = co_await h->snapshot();
    co_await rt::sleep_for(20ms);
    auto second = co_await h->snapshot();
    EXPECT_TRUE(first && second);
    if (first && second) {
      EXPECT_EQ(first->collected_events["Tick"].size(), second->collected_events["Tick"].size());
      EXPECT_GE(second->pending_events.size(), first->pending_events.size());
    }
    EXPECT_TRUE(h->resume());
    co_await rt::sleep_for(10ms);
    EXPECT_TRUE(h->abort());
    co_return co_await std::move(*h).result();
  }());
  EXPECT_EQ(error_text(r), "workflow aborted");
}

// ---------------------------------------------------------------------------
// Snapshots carry the queued events; a resumed run ends like an uninterrupted one.

struct ResumableFlow {
  // Start -> "split" stores x=20 and emits [input request, A{v: 1}, A{v: 2}];
  // each A adds x + v to a sum; the second one to finish emits B; B stops
  // with the sum.
  static std::vector<StepRegistration> later_steps() {
    std::vector<StepRegistration> v;
    v.push_back(step("add", {"A"}, [](BoxedEvent ev, Context ctx) -> rt::Task<StepResult> {
      auto x = co_await ctx.get_state("x");
      int add = x->as_json()->get<int>() + ev->to_json()["v"].get<int>();
      int count = co_await ctx.with_write([&](ContextInner& in) {
        auto& sum = in.state["sum"];
        int now = (sum.as_json() && sum.as_json()->is_number() ? sum.as_json()->get<int>() : 0) + add;
        sum = StateValue::json(now);
        auto& n = in.state["n"];
        int c = (n.as_json() && n.as_json()->is_number() ? n.as_json()->get<int>() : 0) + 1;
        n = StateValue::json(c);
        return c;
      });
      if (count == 2) co_return one(dyn("B"));
      co_return StepOutput::none();
    }));
    v.push_back(step("finish", {"B"}, [](BoxedEvent, Context ctx) -> rt::Task<StepResult> {
      auto sum = co_await ctx.get_state("sum");
      co_return one(stop(*sum->as_json()));
    }));
    v.push_back(step("ack", {INPUT_RESPONSE_EVENT_TYPE}, [](BoxedEvent, Context) -> rt::Task<StepResult> {
      co_return StepOutput::none();
    }));
    return v;
  }
  static std::shared_ptr<const Workflow> workflow() {
    WorkflowBuilder b("resumable");
    b.step(step("split", {START_EVENT_TYPE}, [](BoxedEvent, Context ctx) -> rt::Task<StepResult> {
      co_await ctx.set_state_value("x", StateValue::json(20));
      co_return many_of(BoxedEvent(std::make_unique<InputRequestEvent>("q", "go?", nullptr)),
                        dyn("A", json{{"v", 1}}), dyn("A", json{{"v", 2}}));
    }));
    for (auto& s : later_steps()) b.step(std::move(s));
    return build(b);
  }
};

TEST(EventLoop, SnapshotHoldsQueuedEventsAndResumeFinishesTheRun) {
  auto wf = ResumableFlow::workflow();

  // Uninterrupted: answer the request and let it run.
  auto whole = block([&]() -> rt::Task<WfResult<WorkflowResult>> {
    auto h = co_await wf->run(nullptr);
    auto s = h->stream();
    EXPECT_TRUE(co_await wait_for_lifecycle(s, "event_routed", std::string(INPUT_REQUEST_EVENT_TYPE)));
    EXPECT_TRUE(h->respond(InputResponseEvent("q", true)));
    co_return co_await std::move(*h).result();
  }());
  ASSERT_TRUE(whole) << error_text(whole);
  EXPECT_EQ(stop_result(whole), 43);

  // Interrupted: paused by the request with A, A queued; snapshot; stop.
  auto snap = block([&]() -> rt::Task<WfResult<WorkflowSnapshot>> {
    auto h = co_await wf->run(nullptr);
    auto s = h->stream();
    EXPECT_TRUE(co_await wait_for_lifecycle(s, "event_routed", std::string(INPUT_REQUEST_EVENT_TYPE)));
    // The request and the two A events are queued by one step in one go; wait
    // until the step has finished queueing them.
    auto taken = co_await h->snapshot();
    for (int i = 0; i < 1000 && taken && taken->pending_events.size() < 2; ++i) {
      co_await rt::sleep_for(1ms);
      taken = co_await h->snapshot();
    }
    auto again = co_await h->snapshot();  // capture leaves the queue as it was
    EXPECT_TRUE(again);
    if (taken && again) EXPECT_EQ(taken->pending_events, again->pending_events);
    EXPECT_TRUE(h->stop());
    auto r = co_await std::move(*h).result();
    EXPECT_EQ(error_text(r), "workflow paused");
    co_return taken;
  }());
  ASSERT_TRUE(snap) << error_text(snap);
  ASSERT_EQ(snap->pending_events.size(), 2u);
  EXPECT_EQ(snap->pending_events[0], (SerializedEvent{"A", json{{"v", 1}}, std::string("split")}));
  EXPECT_EQ(snap->pending_events[1], (SerializedEvent{"A", json{{"v", 2}}, std::string("split")}));
  EXPECT_EQ(snap->workflow_name, "resumable");
  ASSERT_EQ(snap->collected_events.count(std::string(START_EVENT_TYPE)), 1u);
  EXPECT_EQ(snap->collected_events.count(std::string(INPUT_REQUEST_EVENT_TYPE)), 0u);
  EXPECT_TRUE(snap->metadata.count("__input_request"));

  auto resumed = block([&]() -> rt::Task<WfResult<WorkflowResult>> {
    auto h = co_await Workflow::resume(*snap, ResumableFlow::later_steps(), 10s);
    if (!h) co_return unexpected(h.error());
    co_return co_await std::move(*h).result();
  }());
  ASSERT_TRUE(resumed) << error_text(resumed);
  EXPECT_EQ(stop_result(resumed), stop_result(whole));
}

TEST(EventLoop, SnapshotOfAnEmptyQueueHasNoPendingEvents) {
  WorkflowBuilder b("idle");
  b.step(asker()).step(answer_step());
  auto wf = build(b);
  auto snap = block([&]() -> rt::Task<WfResult<WorkflowSnapshot>> {
    auto h = co_await wf->run(nullptr);
    auto s = h->stream();
    EXPECT_TRUE(co_await wait_for_lifecycle(s, "event_routed", std::string(INPUT_REQUEST_EVENT_TYPE)));
    auto taken = co_await h->snapshot();
    EXPECT_TRUE(h->abort());
    (void)co_await std::move(*h).result();
    co_return taken;
  }());
  ASSERT_TRUE(snap) << error_text(snap);
  EXPECT_TRUE(snap->pending_events.empty());
}

// Each routed event is in the collected events before its step starts, once,
// also while the steps keep the context's lock busy (the loop then has to wait
// for the lock instead of collecting in place).
TEST(EventLoop, RoutedEventsAreCollectedOnceBeforeTheirStepsUnderContention) {
  constexpr int kTicks = 200;
  WorkflowBuilder b("collected");
  b.step(step("fan", {START_EVENT_TYPE}, [](BoxedEvent, Context) -> rt::Task<StepResult> {
    std::vector<BoxedEvent> out;
    for (int i = 0; i < kTicks; ++i) out.push_back(dyn("Tick", i));
    co_return many(std::move(out));
  }));
  auto seen = std::make_shared<std::atomic<int>>(0);
  auto not_yet_collected = std::make_shared<std::atomic<int>>(0);
  b.step(step("tick", {"Tick"}, [seen, not_yet_collected](BoxedEvent ev, Context ctx) -> rt::Task<StepResult> {
    const Json mine = ev->to_json();
    co_await ctx.set_state_value("k" + mine.dump(), StateValue::json(mine));
    auto collected = co_await ctx.snapshot_collected_events();
    auto& ticks = collected["Tick"];
    if (std::find(ticks.begin(), ticks.end(), mine) == ticks.end()) ++*not_yet_collected;
    if (++*seen < kTicks) co_return StepOutput::none();
    // The last step: every Tick has been routed, so each is there exactly once.
    std::vector<int> values;
    for (const auto& t : ticks) values.push_back(t.get<int>());
    std::sort(values.begin(), values.end());
    co_return one(stop(Json(values)));
  }));
  auto r = block(run_to_end(*build(b), nullptr));
  ASSERT_TRUE(r) << error_text(r);
  std::vector<int> expected(kTicks);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(r->event->as<StopEvent>()->result, Json(expected));
  EXPECT_EQ(not_yet_collected->load(), 0);
}

}  // namespace
}  // namespace drovik::core
