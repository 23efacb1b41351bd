// Which input requests a run's handler may answer, and answers to requests that child runs raise.
#include "core/engine_test_util.hpp"

#include "core/input_ledger.hpp"
#include "core/subworkflow.hpp"

namespace drovik::core {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(InputLedger, RequestsAreAnsweredOnceAndFailedAnswersComeBack) {
  InputLedger l;
  DynamicEvent shown(std::string(INPUT_REQUEST_EVENT_TYPE), json{{"request_id", "s"}});
  InputRequestEvent returned("s", "");

  // a pause makes a request answerable, once
  l.loop_waits("a");
  EXPECT_TRUE(l.take("a"));
  EXPECT_FALSE(l.take("a"));
  // an answer that could not be delivered leaves the request pending again
  l.give_back("a");
  EXPECT_TRUE(l.take("a"));

  // taken from a step's output, then the loop pauses for it before it has taken the answer: still answered
  l.note(InputRequestEvent("b", ""), InputLedger::Source::StepOutput);
  EXPECT_TRUE(l.take("b"));
  l.loop_waits("b");
  EXPECT_FALSE(l.pending("b"));
  l.loop_took_answer("b");
  EXPECT_FALSE(l.pending("b"));
  // the same id asked again later is a new request
  l.loop_waits("b");
  EXPECT_TRUE(l.take("b"));

  // shown on the stream, answered, then returned by its step: one request
  l.note(shown, InputLedger::Source::Stream);
  EXPECT_TRUE(l.take("s"));
  l.loop_took_answer("s");
  l.note(returned, InputLedger::Source::StepOutput);
  EXPECT_FALSE(l.pending("s"));

  // events that are no requests, or carry no text id, add nothing
  l.note(DynamicEvent("other", json{{"request_id", "x"}}), InputLedger::Source::Stream);
  l.note(DynamicEvent(std::string(INPUT_REQUEST_EVENT_TYPE), json{{"request_id", 5}}), InputLedger::Source::Stream);
  EXPECT_FALSE(l.pending("x"));
}

// Waits until `ledger` holds `id` (the loop notes it before it records the request).
rt::Task<bool> until_pending(const InputLedger& ledger, std::string id) {
  for (int i = 0; i < 5000; ++i) {
    if (ledger.pending(id)) co_return true;
    co_await rt::sleep_for(1ms);
  }
  co_return false;
}

// Starts `wf` with a ledger, answers `id` once the run waits for it and returns the outcome.
WfResult<WorkflowResult> answer_when_pending(const Workflow& wf, std::string id, Json answer) {
  auto ledger = std::make_shared<InputLedger>();
  return block([&]() -> rt::Task<WfResult<WorkflowResult>> {
    // Named, not temporaries of the co_await expressions: GCC 12 destroys those twice.
    RunInputs inputs{ledger, nullptr};
    auto starting = wf.run(nullptr, nullptr, std::move(inputs));
    auto h = co_await std::move(starting);
    if (!h) co_return unexpected(h.error());
    auto waiting = until_pending(*ledger, id);
    EXPECT_TRUE(co_await std::move(waiting));
    EXPECT_TRUE(ledger->take(id));
    EXPECT_TRUE(h->respond(InputResponseEvent(id, answer)));
    co_return co_await std::move(*h).result();
  }());
}

StepRegistration ends_with_answer(std::string name = "answered") {
  return step(std::move(name), {INPUT_RESPONSE_EVENT_TYPE}, [](BoxedEvent ev, Context) -> rt::Task<StepResult> {
    const auto* r = ev->as<InputResponseEvent>();
    co_return one(stop(json{{"answer", r ? r->response : json("untyped")}}));
  });
}

TEST(InputLedger, TheLoopNotesRequestsSentThroughTheContext) {
  WorkflowBuilder b("sent");
  b.timeout(30s);
  b.step(step("ask", {START_EVENT_TYPE}, [](BoxedEvent, Context ctx) -> rt::Task<StepResult> {
    BoxedEvent request = std::make_unique<InputRequestEvent>("via-ctx", "?");
    co_await ctx.send_event(std::move(request));
    co_return StepOutput::none();
  }));
  b.step(ends_with_answer());
  auto r = answer_when_pending(*build(b), "via-ctx", "yes");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(stop_result(r), (json{{"answer", "yes"}}));
}

std::shared_ptr<const Workflow> asking_child() {
  WorkflowBuilder child("child");
  child.step(step("ask", {START_EVENT_TYPE}, [](BoxedEvent, Context) -> rt::Task<StepResult> {
    co_return one(std::make_unique<InputRequestEvent>("from-child", "?"));
  }));
  child.step(ends_with_answer("child_answered"));
  return build(child);
}

TEST(InputLedger, AChildRunsRequestIsAnsweredThroughTheParent) {
  auto child = asking_child();
  WorkflowBuilder parent("parent");
  parent.timeout(30s);
  parent.add_subworkflow_step(SubWorkflowStep::create("sub", {START_EVENT_TYPE}, child));
  // a parent step for answers must not see the child's answer
  parent.step(step("parent_answered", {INPUT_RESPONSE_EVENT_TYPE}, [](BoxedEvent, Context) -> rt::Task<StepResult> {
    co_return one(stop("the parent took the child's answer"));
  }));
  parent.step(step("end", {"sub::output"}, [](BoxedEvent ev, Context) -> rt::Task<StepResult> {
    co_return one(stop(ev->to_json()));
  }));
  auto r = answer_when_pending(*build(parent), "from-child", 42);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(stop_result(r), (json{{"answer", 42}}));
}

// A parent with an input handler of its own answers its child's request with it.
TEST(InputLedger, AParentsInputHandlerAnswersItsChild) {
  WorkflowBuilder parent("handled");
  parent.timeout(30s);
  parent.input_handler([](InputRequestEvent req) -> rt::Task<WfResult<InputResponseEvent>> {
    co_return InputResponseEvent(req.request_id, "handled " + req.request_id);
  });
  parent.add_subworkflow_step(SubWorkflowStep::create("sub", {START_EVENT_TYPE}, asking_child()));
  parent.step(step("end", {"sub::output"}, [](BoxedEvent ev, Context) -> rt::Task<StepResult> {
    co_return one(stop(ev->to_json()));
  }));
  auto r = run_wf(*build(parent));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(stop_result(r), (json{{"answer", "handled from-child"}}));
}

// A child that stops waiting withdraws its request, whatever the parent's loop has done with it so far.
TEST(InputRelay, AChildThatStopsWaitingWithdrawsItsRequest) {
  using Raised = InputRelay::Raised;
  enum class Then { LoopTakes, Withdraws, WithdrawsUnqueued, Answers };
  struct Case {
    const char* name;
    std::vector<Then> steps;
    Raised raised;                    // what the loop finds when it takes the request after the steps
    std::vector<std::string> served;  // what the loop's withdrawal serving finds
    bool woken;
  };
  const std::vector<Case> cases = {
      {"withdrawn while the parent waits", {Then::LoopTakes, Then::Withdraws}, Raised::Own, {"q"}, true},
      {"withdrawn while still queued", {Then::Withdraws}, Raised::Withdrawn, {}, false},
      {"withdrawn before it was queued", {Then::WithdrawsUnqueued}, Raised::Own, {}, false},
      {"answered, then the child stops", {Then::LoopTakes, Then::Answers, Then::Withdraws}, Raised::Own, {}, false},
      {"answer after the withdrawal", {Then::LoopTakes, Then::Withdraws, Then::Answers}, Raised::Own, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputRelay relay;
    auto wake = std::make_shared<rt::Notify>();
    auto reply = std::make_shared<InputRelay::Reply>(rt::oneshot_channel<InputResponseEvent>().tx);
    relay.add("q", reply);
    bool withdrawn = false;
    for (Then t : c.steps) {
      switch (t) {
        case Then::LoopTakes:
          EXPECT_EQ(relay.raised("q", wake), Raised::Waiting);
          break;
        case Then::Withdraws:
          relay.withdraw("q", reply, true);
          withdrawn = true;
          break;
        case Then::WithdrawsUnqueued:
          relay.withdraw("q", reply, false);
          break;
        case Then::Answers: {
          // the answer reaches the child only while it still waits
          auto taken = relay.take("q");
          EXPECT_EQ(taken.reply, reply);
          EXPECT_EQ(taken.withdrawn, withdrawn);
          break;
        }
      }
    }
    EXPECT_EQ(wake->has_permit(), c.woken);
    if (std::find(c.steps.begin(), c.steps.end(), Then::LoopTakes) == c.steps.end()) {
      EXPECT_EQ(relay.raised("q", wake), c.raised);
    }
    EXPECT_EQ(relay.take_withdrawn(), c.served);
    // nothing of the request is left: a later one with the same id is the parent's own
    EXPECT_EQ(relay.raised("q", wake), Raised::Own);
    EXPECT_EQ(relay.take("q").reply, nullptr);
  }
}

TEST(InputLedger, AWithdrawnRequestIsNoLongerAnswerable) {
  InputLedger l;
  l.loop_waits("q");
  EXPECT_FALSE(l.withdraw("q"));
  EXPECT_FALSE(l.take("q"));
  // an answer taken before the withdrawal is still on its way: the loop drops it when it comes
  l.loop_waits("q");
  EXPECT_TRUE(l.take("q"));
  EXPECT_TRUE(l.withdraw("q"));
  l.loop_took_answer("q");
  EXPECT_FALSE(l.withdraw("q"));
}

}  // namespace
}  // namespace drovik::core
