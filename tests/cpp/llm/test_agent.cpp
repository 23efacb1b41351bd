// The agent loop and batch completion against a scripted model: tools over several turns, two tools in one turn,
// the built-in finish and exit tools, failures, ordering under bounded concurrency and the usage totals.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <mutex>

#include "llm/agent.hpp"
#include "llm/batch.hpp"
#include "llm/middleware/cache.hpp"
#include "runtime/json.hpp"
#include "runtime/semaphore.hpp"
#include "middleware_fakes.hpp"

namespace drovik::llm {
namespace {

using json = drovik::Json;
using testing::run_local;

// Drives the agent loop and complete_batch with in-memory models and checks results, messages,
// events and totals. For the agent tests, call(), calls() and answer() build the replies that
// ScriptedModel plays back, RecordingTool writes its start and end into a log owned by the test,
// and run() turns observer events into short strings. The batch tests use CountingModel, which
// tracks start order and how many calls overlap. Each run goes through run_local to completion on
// one thread, so the fakes keep plain, unlocked state that the test reads afterwards.
ToolCall call(std::string id, std::string name, json args = json::object()) { return ToolCall{std::move(id), std::move(name), std::move(args)}; }

// The content is always "thinking", so a test can tell whether a run that ends through a finish or
// exit call replaced it.
CompletionResponse calls(std::vector<ToolCall> cs, std::optional<TokenUsage> usage = std::nullopt,
                         std::optional<double> cost = std::nullopt) {
  CompletionResponse r;
  r.model = "scripted";
  r.content = "thinking";
  r.tool_calls = std::move(cs);
  r.usage = usage;
  r.cost = cost;
  return r;
}

// Has no tool calls, which is what ends the agent loop, and no usage, so it adds nothing to the
// token totals.
CompletionResponse answer(std::string text, std::optional<double> cost = std::nullopt) {
  CompletionResponse r;
  r.model = "scripted";
  r.content = std::move(text);
  r.cost = cost;
  return r;
}

// Plays back its script; once it is used up, every call answers "done".
class ScriptedModel final : public CompletionModel {
 public:
  explicit ScriptedModel(std::vector<LlmResult<CompletionResponse>> script) : script_(script.begin(), script.end()) {}
  std::string model_id() const override { return "scripted"; }
  rt::Task<LlmResult<CompletionResponse>> complete(CompletionRequest request) override {
    requests.push_back(request);
    // The fallback has no tool calls, so a script that holds only tool turns still lets the run
    // end, with one extra model call.
    if (script_.empty()) co_return answer("done");
    // An error in the script is returned the same way as a reply.
    auto r = std::move(script_.front());
    script_.pop_front();
    co_return r;
  }
  rt::Task<LlmResult<ChunkStreamPtr>> stream(CompletionRequest) override {
    co_return unexpected(DrovikError::unsupported("no streams"));
  }
  std::vector<CompletionRequest> requests;

 private:
  std::deque<LlmResult<CompletionResponse>> script_;
};

// A tool that records its runs; it sleeps `delay_ms` (on the caller's executor) before answering, and fails when
// told to.
class RecordingTool final : public Tool {
 public:
  // The log is borrowed and must outlive the tool. Tools of one test share it, so it shows how
  // their runs interleave.
  RecordingTool(std::string name, std::vector<std::string>* log, int delay_ms = 0, bool fail = false, bool exit = false)
      : name_(std::move(name)), log_(log), delay_ms_(delay_ms), fail_(fail), exit_(exit) {}
  ToolDefinition definition() const override { return ToolDefinition{name_, "the " + name_ + " tool", json{{"type", "object"}}}; }
  rt::Task<LlmResult<ToolOutput>> execute(json arguments) override {
    log_->push_back("start " + name_);
    // Without a delay the tool never suspends, so its start and end entries are adjacent.
    if (delay_ms_ > 0) co_await rt::sleep_for(std::chrono::milliseconds(delay_ms_));
    log_->push_back("end " + name_);
    // Fails only after logging its end, so the log shows that a failing tool did run.
    if (fail_) co_return unexpected(DrovikError::tool(name_ + " broke"));
    // Echoes the arguments, which lets a test check what the loop passed on.
    co_return ToolOutput{json{{"tool", name_}, {"args", arguments}}, {}};
  }
  bool is_exit() const override { return exit_; }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  int delay_ms_;
  bool fail_;
  bool exit_;
};

struct AgentRun {
  LlmResult<AgentResult> result;
  std::vector<std::string> events;  // "kind@iteration[:detail]"
};

// Runs the agent and renders each event as a string: a call of "weather" in the first iteration
// becomes "tool_called@0:weather". The observer holds a reference to the local vector, which works
// because run_local finishes the task before the vector is moved out.
AgentRun run(std::shared_ptr<ScriptedModel> model, std::vector<ChatMessage> msgs, AgentConfig cfg) {
  std::vector<std::string> events;
  auto observer = [&events](AgentEvent ev) {
    std::string s = std::string(ev.kind()) + "@" + std::to_string(ev.iteration());
    if (auto* c = std::get_if<AgentEvent::ToolCalled>(&ev.v)) s += ":" + c->tool_call.name;
    if (auto* r = std::get_if<AgentEvent::ToolResult>(&ev.v)) s += ":" + r->tool_name;
    if (auto* d = std::get_if<AgentEvent::IterationComplete>(&ev.v)) s += d->had_tool_calls ? ":tools" : ":none";
    events.push_back(s);
  };
  auto r = run_local(run_agent_with_callback(model, std::move(msgs), std::move(cfg), observer));
  return AgentRun{std::move(r), std::move(events)};
}

std::vector<std::string> names_offered(const CompletionRequest& r) {
  std::vector<std::string> out;
  for (const auto& t : r.tools) out.push_back(t.name);
  return out;
}

TEST(AgentLoop, ToolsOverSeveralTurnsThenAnAnswer) {
  std::vector<std::string> log;
  auto model = std::make_shared<ScriptedModel>(std::vector<LlmResult<CompletionResponse>>{
      calls({call("c1", "weather", {{"city", "Oslo"}}), call("c2", "clock")}, TokenUsage{10, 5, 15}, 0.25),
      calls({call("c3", "weather", {{"city", "Rome"}})}, TokenUsage{20, 1, 21}),
      answer("sunny in both", 0.5),
  });
  AgentConfig cfg;
  cfg.tools = {std::make_shared<RecordingTool>("weather", &log), std::make_shared<RecordingTool>("clock", &log)};
  cfg.system_prompt = "be brief";
  cfg.temperature = 0.5f;
  cfg.max_tokens = 64;
  AgentRun r = run(model, {ChatMessage::system("caller system"), ChatMessage::user("weather?")}, cfg);
  ASSERT_TRUE(r.result) << r.result.error();
  const AgentResult& res = *r.result;
  EXPECT_EQ(res.response.content, "sunny in both");
  // The model was called three times, but only turns that ran tools count as iterations; the
  // answering call does not.
  EXPECT_EQ(res.iterations, 2u);
  ASSERT_EQ(model->requests.size(), 3u);
  // The exit tool is offered by default, after the caller's own tools.
  EXPECT_EQ(names_offered(model->requests[0]), (std::vector<std::string>{"weather", "clock", "finish_workflow"}));
  EXPECT_EQ(model->requests[0].temperature, 0.5f);
  EXPECT_EQ(model->requests[0].max_tokens, 64u);

  // system prompt, caller's system message, user, turn 0 + its two results, turn 1 + its result.
  ASSERT_EQ(res.messages.size(), 8u);
  // The configured system prompt goes in front of the caller's system message and does not replace
  // it.
  EXPECT_EQ(res.messages[0].content.text_content(), "be brief");
  EXPECT_EQ(res.messages[1].content.text_content(), "caller system");
  EXPECT_EQ(res.messages[3].role, Role::Assistant);
  EXPECT_EQ(res.messages[3].tool_calls.size(), 2u);
  EXPECT_EQ(res.messages[4].tool_call_id, "c1");
  EXPECT_EQ(res.messages[4].name, "weather");
  EXPECT_EQ(res.messages[5].tool_call_id, "c2");
  EXPECT_EQ(res.messages[7].tool_call_id, "c3");
  ASSERT_TRUE(res.messages[7].tool_result);
  EXPECT_EQ(res.messages[7].tool_result->data, (json{{"tool", "weather"}, {"args", {{"city", "Rome"}}}}));
  // Each request carries the whole conversation so far.
  EXPECT_EQ(model->requests[2].messages, res.messages);

  ASSERT_TRUE(res.total_usage);
  // Sums the two turns that report usage: 10 + 20, 5 + 1 and 15 + 21. The cost is 0.25 + 0.5, and
  // the second turn, which has none, is skipped without making the total absent.
  EXPECT_EQ(*res.total_usage, (TokenUsage{30, 6, 36}));
  EXPECT_DOUBLE_EQ(res.total_cost.value_or(-1), 0.75);
  EXPECT_TRUE(res.timing.total_ms.has_value());
  EXPECT_FALSE(res.timing.queue_ms || res.timing.execution_ms);

  // Within an iteration all calls are announced before the first result. The answering turn still
  // gets its own event, numbered 2 although the iteration count is also 2.
  EXPECT_EQ(r.events, (std::vector<std::string>{
                          "tool_called@0:weather", "tool_called@0:clock", "tool_result@0:weather", "tool_result@0:clock",
                          "iteration_complete@0:tools", "tool_called@1:weather", "tool_result@1:weather",
                          "iteration_complete@1:tools", "iteration_complete@2:none"}));
}

TEST(AgentLoop, IterationLimitEndsWithOneCallWithoutTools) {
  // A limit of 0 skips the loop entirely, leaving just the closing call without tools.
  for (std::uint32_t limit : {0u, 3u}) {
    std::vector<std::string> log;
    std::vector<LlmResult<CompletionResponse>> script;
    for (std::uint32_t i = 0; i < limit; ++i) script.push_back(calls({call("c" + std::to_string(i), "t")}));
    script.push_back(calls({call("late", "t")}));  // the last call's tool calls are not looked at
    auto model = std::make_shared<ScriptedModel>(script);
    AgentConfig cfg;
    cfg.tools = {std::make_shared<RecordingTool>("t", &log)};
    cfg.max_iterations = limit;
    AgentRun r = run(model, {ChatMessage::user("go")}, cfg);
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.result->iterations, limit);
    ASSERT_EQ(model->requests.size(), limit + 1);
    EXPECT_TRUE(model->requests.back().tools.empty());
    // The late call stays visible in the response, but the log size below shows that it never ran.
    EXPECT_EQ(r.result->response.tool_calls.size(), 1u);
    // The user message plus an assistant turn and one result per iteration: 7 messages for a limit
    // of 3. The log likewise has a start and an end per run, 6 in all.
    EXPECT_EQ(r.result->messages.size(), 1 + 2 * limit);
    EXPECT_EQ(log.size(), 2 * limit);
  }
}

TEST(AgentLoop, FinishToolEndsTheRunWithItsAnswer) {
  struct Case {
    json args;
    std::string content;
  };
  // Three shapes of arguments: a string answer is used as it is, while a number or arguments that
  // are not an object give empty content, not an error.
  for (const Case& c : {Case{{{"answer", "42"}}, "42"}, Case{{{"answer", 42}}, ""}, Case{"bare", ""}}) {
    std::vector<std::string> log;
    // The second turn mixes three ending calls. The finish call wins over the exit call listed
    // before it, and the first finish call wins over the later one that answers "second".
    auto model = std::make_shared<ScriptedModel>(std::vector<LlmResult<CompletionResponse>>{
        calls({call("c1", "t")}, TokenUsage{1, 1, 2}, 0.1),
        calls({call("c2", "finish_workflow", {{"result", 1}}), call("c3", "finish", c.args),
               call("c4", "finish", {{"answer", "second"}})},
              TokenUsage{1, 1, 2}, 0.2),
    });
    AgentConfig cfg;
    cfg.tools = {std::make_shared<RecordingTool>("t", &log)};
    cfg.add_finish_tool = true;
    AgentRun r = run(model, {ChatMessage::user("go")}, cfg);
    ASSERT_TRUE(r.result) << r.result.error();
    const AgentResult& res = *r.result;
    EXPECT_EQ(names_offered(model->requests[0]), (std::vector<std::string>{"t", "finish", "finish_workflow"}));
    EXPECT_EQ(res.response.content, c.content);
    EXPECT_EQ(res.response.finish_reason, "finish_tool");
    EXPECT_TRUE(res.response.tool_calls.empty());
    // The response carries the usage of the last model call only; the total below covers both
    // calls.
    EXPECT_EQ(res.response.usage, (TokenUsage{1, 1, 2}));
    EXPECT_EQ(res.iterations, 1u);
    // The user message, the first assistant turn and its tool result.
    EXPECT_EQ(res.messages.size(), 3u);  // the finishing iteration's assistant turn is not kept
    EXPECT_EQ(*res.total_usage, (TokenUsage{2, 2, 4}));
    // 0.1 + 0.2 is not exactly 0.3 in binary floating point, hence the tolerance.
    EXPECT_NEAR(*res.total_cost, 0.3, 1e-12);
    // No event for the finishing iteration.
    EXPECT_EQ(r.events.back(), "iteration_complete@0:tools");
  }
}

// The exit call is looked for before names are resolved: the unknown tool "missing" in the same
// turn raises no error, and "t" does not run although it comes first.
TEST(AgentLoop, ExitCallEndsTheRunWithoutRunningAnyCall) {
  std::vector<std::string> log;
  json args = {{"result", json::array({1, 2})}, {"summary", "all done"}};
  auto model = std::make_shared<ScriptedModel>(std::vector<LlmResult<CompletionResponse>>{
      calls({call("c1", "t"), call("c2", "missing"), call("c3", "wrap_up", args)}),
  });
  AgentConfig cfg;
  cfg.tools = {std::make_shared<RecordingTool>("t", &log)};
  cfg.finish_tool_name = "wrap_up";
  AgentRun r = run(model, {ChatMessage::user("go")}, cfg);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(r.result->response.content, "all done");
  // The summary becomes the content, and the complete arguments, summary included, become the
  // metadata.
  EXPECT_EQ(r.result->response.metadata, args);
  EXPECT_EQ(r.result->response.finish_reason, "exit_tool");
  // The user message and the assistant turn. Unlike the finish tool, an exit keeps its turn with
  // all three calls, yet adds no tool results.
  ASSERT_EQ(r.result->messages.size(), 2u);
  EXPECT_EQ(r.result->messages[1].tool_calls.size(), 3u);
  // Only the exit call is reported. The two calls beside it leave no events.
  EXPECT_EQ(r.events, (std::vector<std::string>{"tool_called@0:wrap_up", "tool_result@0:wrap_up",
                                                 "iteration_complete@0:tools"}));
  EXPECT_EQ(model->requests[0].tools.back(), finish_workflow_tool_definition("wrap_up"));

  // Bare arguments: no summary, the arguments whole in the metadata.
  auto bare = std::make_shared<ScriptedModel>(std::vector<LlmResult<CompletionResponse>>{
      calls({call("c1", "finish_workflow", "just text")})});
  AgentRun b = run(bare, {ChatMessage::user("go")}, AgentConfig{});
  ASSERT_TRUE(b.result);
  // The "thinking" of the scripted reply is cleared, not passed off as the result.
  EXPECT_FALSE(b.result->response.content);
  EXPECT_EQ(b.result->response.metadata, json("just text"));
}

// RecordingTool reports is_exit() as false by default, so the caller's tool runs like any other
// and the loop goes on to the next model call in spite of the name.
TEST(AgentLoop, CallersToolNamedLikeTheExitToolIsNotOfferedTwiceAndDecidesItself) {
  std::vector<std::string> log;
  auto model = std::make_shared<ScriptedModel>(std::vector<LlmResult<CompletionResponse>>{
      calls({call("c1", "finish_workflow")}), answer("fine")});
  AgentConfig cfg;
  cfg.tools = {std::make_shared<RecordingTool>("finish_workflow", &log)};
  AgentRun r = run(model, {ChatMessage::user("go")}, cfg);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(names_offered(model->requests[0]), (std::vector<std::string>{"finish_workflow"}));
  EXPECT_EQ(log, (std::vector<std::string>{"start finish_workflow", "end finish_workflow"}));
  EXPECT_EQ(r.result->response.content, "fine");

  AgentConfig none;
  // With the exit tool switched off and no tools from the caller, the request offers none at all.
  none.no_finish_tool = true;
  auto bare = std::make_shared<ScriptedModel>(std::vector<LlmResult<CompletionResponse>>{answer("x")});
  ASSERT_TRUE(run(bare, {ChatMessage::user("go")}, none).result);
  EXPECT_TRUE(bare->requests[0].tools.empty());
}

// All names are checked before anything starts. The first unknown one in call order is reported,
// so "nope" and not "finish", which is unknown here as well because add_finish_tool is not set.
TEST(AgentLoop, UnknownToolFailsBeforeAnyToolRuns) {
  std::vector<std::string> log;
  auto model = std::make_shared<ScriptedModel>(std::vector<LlmResult<CompletionResponse>>{
      calls({call("c1", "t"), call("c2", "nope"), call("c3", "finish"), call("c4", "other")})});
  AgentConfig cfg;
  cfg.tools = {std::make_shared<RecordingTool>("t", &log)};
  AgentRun r = run(model, {ChatMessage::user("go")}, cfg);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().to_string(), "tool error: unknown tool: nope");
  EXPECT_TRUE(log.empty());
  // Not even the valid call to "t" was announced.
  EXPECT_TRUE(r.events.empty());
}

// Tool b fails at once while c still has 5 ms to sleep, so finding "end c" in the log proves that
// the loop waited for the remaining tools before returning the error.
TEST(AgentLoop, FailingToolEndsTheRunAfterTheOthersFinish) {
  std::vector<std::string> log;
  auto model = std::make_shared<ScriptedModel>(std::vector<LlmResult<CompletionResponse>>{
      calls({call("c1", "a"), call("c2", "b"), call("c3", "c")})});
  AgentConfig cfg;
  cfg.tools = {std::make_shared<RecordingTool>("a", &log), std::make_shared<RecordingTool>("b", &log, 0, true),
               std::make_shared<RecordingTool>("c", &log, 5)};
  AgentRun r = run(model, {ChatMessage::user("go")}, cfg);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().to_string(), "tool error: b broke");
  EXPECT_EQ(std::count(log.begin(), log.end(), "end c"), 1);
  // Results are reported in call order up to the first failure, so c has no result event although
  // it completed.
  EXPECT_EQ(r.events, (std::vector<std::string>{"tool_called@0:a", "tool_called@0:b", "tool_called@0:c",
                                                 "tool_result@0:a"}));

  // A failing model call ends the run with its error unchanged.
  auto failing = std::make_shared<ScriptedModel>(
      std::vector<LlmResult<CompletionResponse>>{unexpected(DrovikError::rate_limit(std::uint64_t{5}))});
  AgentRun f = run(failing, {ChatMessage::user("go")}, AgentConfig{});
  ASSERT_FALSE(f.result);
  EXPECT_EQ(f.result.error().kind(), DrovikError::Kind::RateLimit);
}

// The delays of 30, 20 and 10 ms make the unbounded run complete in reverse call order. A loop
// that stored results as they arrive would therefore fail the checks on message order.
TEST(AgentLoop, ConcurrencyBoundKeepsCallOrderAndResultsFollowCallOrder) {
  struct Case {
    // Zero means no limit, not that nothing may run.
    std::uint64_t bound;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {1, {"start a", "end a", "start b", "end b", "start c", "end c"}},
      // Unbounded: all start at once; c finishes first, yet results stay in call order.
      {0, {"start a", "start b", "start c", "end c", "end b", "end a"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> log;
    auto model = std::make_shared<ScriptedModel>(std::vector<LlmResult<CompletionResponse>>{
        calls({call("c1", "a"), call("c2", "b"), call("c3", "c")})});
    AgentConfig cfg;
    cfg.tools = {std::make_shared<RecordingTool>("a", &log, 30), std::make_shared<RecordingTool>("b", &log, 20),
                 std::make_shared<RecordingTool>("c", &log, 10)};
    cfg.tool_concurrency = c.bound;
    AgentRun r = run(model, {ChatMessage::user("go")}, cfg);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(log, c.log) << "bound " << c.bound;
    // Index 0 is the user message and 1 the assistant turn, so the three results sit at 2 to 4.
    EXPECT_EQ(r.result->messages[2].tool_call_id, "c1");
    EXPECT_EQ(r.result->messages[4].tool_call_id, "c3");
    // The first three events announce the calls, which makes index 3 the first result: a, the
    // slowest tool.
    EXPECT_EQ(r.events[3], "tool_result@0:a");
  }
}

// Each counter is clamped on its own: kMax - 1 + 5 and kMax + 5 both stop at kMax instead of
// wrapping, while 1 + 5 gives a plain 6. The closing "done" reply has no usage.
TEST(AgentLoop, UsageTotalsSaturateAndCostStaysAbsentWithoutCosts) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::string> log;
  auto model = std::make_shared<ScriptedModel>(std::vector<LlmResult<CompletionResponse>>{
      calls({call("c1", "t")}, TokenUsage{kMax - 1, 1, kMax}), calls({call("c2", "t")}, TokenUsage{5, 5, 5})});
  AgentConfig cfg;
  cfg.tools = {std::make_shared<RecordingTool>("t", &log)};
  AgentRun r = run(model, {ChatMessage::user("go")}, cfg);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->total_usage, (TokenUsage{kMax, 6, kMax}));
  // No reply had a cost, so the total is absent and not zero.
  EXPECT_FALSE(r.result->total_cost);
}

// Both replies have the same usage and cost, but the second is marked as a cache hit. The totals
// equal one reply's figures, where counting both would give 20, 10, 30 and 0.2.
TEST(AgentLoop, AReplyFromTheResponseCacheAddsNoTokensToTheTotals) {
  std::vector<std::string> log;
  CompletionResponse hit = calls({call("c2", "t")}, TokenUsage{10, 5, 15}, 0.1);
  mark_cache_hit(hit);
  auto model = std::make_shared<ScriptedModel>(std::vector<LlmResult<CompletionResponse>>{
      calls({call("c1", "t")}, TokenUsage{10, 5, 15}, 0.1), hit});
  AgentConfig cfg;
  cfg.tools = {std::make_shared<RecordingTool>("t", &log)};
  AgentRun r = run(model, {ChatMessage::user("go")}, cfg);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->total_usage, (TokenUsage{10, 5, 15}));
  ASSERT_TRUE(r.result->total_cost);
  EXPECT_DOUBLE_EQ(*r.result->total_cost, 0.1);
}

TEST(AgentBuiltins, DefinitionsAreFixed) {
  // Pins the description by its length, so a rewording that changes the length fails here and the
  // number must be updated with it.
  EXPECT_EQ(finish_tool_definition().description.size(), 123u);
  EXPECT_EQ(finish_workflow_tool_definition("x").description.size(), 241u);
  // Compares the serialised schema as text, so key order and wording matter as well as structure.
  EXPECT_EQ(finish_tool_definition().parameters.dump(),
            R"({"properties":{"answer":{"description":"The final answer to return to the user.","type":"string"}},)"
            R"("required":["answer"],"type":"object"})");
  EXPECT_EQ(finish_workflow_tool_definition("x").parameters.dump(),
            R"({"properties":{"result":{"description":"The final structured result of the workflow."},)"
            R"("summary":{"description":"Optional human-readable summary of the result.","type":"string"}},)"
            R"("required":["result"],"type":"object"})");
  // The exit tool hands its arguments back as its output data.
  auto out = run_local(make_exit_tool("x")->execute(json{{"a", 1}}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, (json{{"a", 1}}));
  EXPECT_TRUE(make_exit_tool("x")->is_exit());
  EXPECT_FALSE(make_finish_tool()->is_exit());
}

// ---- batch ------------------------------------------------------------------------------------------------------

// Answers after a delay, at most recording how many calls were in flight at once; the request "fail" fails.
class CountingModel final : public CompletionModel {
 public:
  std::string model_id() const override { return "counting"; }
  rt::Task<LlmResult<CompletionResponse>> complete(CompletionRequest request) override {
    // Needs at least one message, and the first one must have text content.
    const std::string text = *request.messages.at(0).content.text_content();
    started.push_back(text);
    // Counts this call before comparing, so the peak includes it. The sleep below suspends the
    // call and gives others the chance to start, without which the peak would stay at 1.
    peak = std::max(peak, ++in_flight);
    co_await rt::sleep_for(std::chrono::milliseconds(5));
    // Comes before the failure branch, so a failing request also leaves the in-flight count.
    --in_flight;
    if (text == "fail") co_return unexpected(DrovikError::timeout(5));
    CompletionResponse r = answer("re: " + text);
    // This request succeeds but reports neither cost nor usage, to show how totals treat a success
    // without figures.
    if (text != "nocost") {
      r.cost = 0.001;
      r.usage = TokenUsage{1, 2, 3};
    }
    co_return r;
  }
  rt::Task<LlmResult<ChunkStreamPtr>> stream(CompletionRequest) override {
    co_return unexpected(DrovikError::unsupported("no"));
  }
  int in_flight = 0;
  int peak = 0;
  std::vector<std::string> started;
};

TEST(Batch, OutcomesStayInTheirSlotsAndTotalsCountSuccesses) {
  auto model = std::make_shared<CountingModel>();
  std::vector<CompletionRequest> reqs = {testing::ask("a"), testing::ask("fail"), testing::ask("nocost"),
                                         testing::ask("b")};
  BatchResult r = run_local(complete_batch(model, reqs, BatchConfig{}));
  ASSERT_EQ(r.outcomes.size(), 4u);
  // Slots follow the input order, with the failure kept in its own slot between the successes.
  EXPECT_EQ(r.outcomes[0]->content, "re: a");
  EXPECT_EQ(r.outcomes[1].error().kind(), DrovikError::Kind::Timeout);
  EXPECT_EQ(r.outcomes[3]->content, "re: b");
  EXPECT_EQ(r.success_count(), 3u);
  EXPECT_EQ(r.failure_count(), 1u);
  // Only "a" and "b" report figures: 2 × 0.001, and twice the usage of 1, 2, 3. "nocost" still
  // counts among the three successes.
  EXPECT_DOUBLE_EQ(*r.total_cost, 0.002);
  EXPECT_EQ(r.total_usage, (TokenUsage{2, 4, 6}));
  // The default configuration let all four requests overlap.
  EXPECT_EQ(model->peak, 4);

  // An empty batch gives no outcomes, and its totals are absent, not zero.
  BatchResult empty = run_local(complete_batch(model, {}, BatchConfig{}));
  EXPECT_TRUE(empty.outcomes.empty());
  EXPECT_FALSE(empty.total_cost || empty.total_usage);

  // One success without figures and one failure also leave both totals absent.
  BatchResult nocost = run_local(complete_batch(model, {testing::ask("nocost"), testing::ask("fail")}, BatchConfig{}));
  EXPECT_FALSE(nocost.total_cost || nocost.total_usage);
}

TEST(Batch, ConcurrencyBoundsCallsInFlightAndStartsInInputOrder) {
  // The last bound is above the most permits a semaphore accepts, so it checks that such a value
  // still completes the batch instead of failing.
  for (std::size_t bound : {std::size_t{1}, std::size_t{2}, rt::Semaphore::kMaxPermits + 1}) {
    auto model = std::make_shared<CountingModel>();
    std::vector<CompletionRequest> reqs;
    for (int i = 0; i < 5; ++i) reqs.push_back(testing::ask(std::to_string(i)));
    BatchResult r = run_local(complete_batch(model, reqs, BatchConfig{bound}));
    EXPECT_EQ(r.success_count(), 5u);
    // The peak is the smaller of the bound and the five requests. Checking for equality also shows
    // that the allowed concurrency is really used.
    EXPECT_EQ(model->peak, bound > 5 ? 5 : static_cast<int>(bound));
    // Starts follow the input order under every bound, including when all five overlap.
    EXPECT_EQ(model->started, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  }
}

}  // namespace
}  // namespace drovik::llm
