// The agent's built-in tools: "finish" (a final answer as text) and the exit tool (a structured result).
#include <utility>

#include "llm/agent.hpp"
#include "runtime/json.hpp"
#include "runtime/util.hpp"

namespace drovik::llm {

namespace {

using json = drovik::Json;

// Not an exit tool by its flag: when add_finish_tool is set, the loop recognises the call by name
// through take_finish_tool_answer and ends the run there. If it is only listed among the
// configured tools, it executes like any other and echoes its arguments back as the result.
class FinishTool final : public Tool {
 public:
  ToolDefinition definition() const override { return finish_tool_definition(); }
  rt::Task<LlmResult<ToolOutput>> execute(json arguments) override { co_return ToolOutput{std::move(arguments), {}}; }
  bool is_exit() const override { return false; }
};

// The is_exit() flag makes the loop end the run before execute() is reached. The name is kept per
// instance because the loop finds tools by the name in their definition, and this one is
// configurable.
class ExitTool final : public Tool {
 public:
  explicit ExitTool(std::string name) : name_(std::move(name)) {}
  ToolDefinition definition() const override { return finish_workflow_tool_definition(name_); }
  rt::Task<LlmResult<ToolOutput>> execute(json arguments) override { co_return ToolOutput{std::move(arguments), {}}; }
  bool is_exit() const override { return true; }

 private:
  std::string name_;
};

// Arguments that are not an object, a missing key and a value of another type all give none,
// leaving the fallback to the caller.
std::optional<std::string> string_member(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The response a built-in tool ends the run with: the iteration's response without its calls, reasoning,
// citations and artifacts.
CompletionResponse synthesised(const CompletionResponse& r) {
  // Works on a copy, so fields not cleared below, such as usage and cost, still describe this one
  // model call; the run's totals travel separately.
  CompletionResponse out = r;
  out.tool_calls.clear();
  out.reasoning.reset();
  out.citations.clear();
  out.artifacts.clear();
  return out;
}

}  // namespace

AgentResult make_agent_result(CompletionResponse response, std::vector<ChatMessage> conversation,
                              std::uint32_t iterations, const AgentTotals& totals) {
  AgentResult r;
  r.response = std::move(response);
  r.messages = std::move(conversation);
  r.iterations = iterations;
  r.total_usage = totals.usage;
  r.total_cost = totals.cost;
  // The elapsed time is read here, so the result should be built once all work of the run is done.
  r.timing.total_ms = agent_elapsed_ms(totals.start);
  return r;
}

std::uint64_t agent_elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Returns early because a negative difference has no place in the unsigned result.
  if (elapsed.count() <= 0) return 0;
  return rt::millis_saturating(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
}

ToolDefinition finish_tool_definition() {
  ToolDefinition d;
  d.name = kFinishToolName;
  d.description =
      "Call this tool when you have the final answer and want to stop using tools. Pass the final answer as the "
      "'answer' argument.";
  // The "answer" key must match the one take_finish_tool_answer reads.
  d.parameters = json{
      {"type", "object"},
      {"properties", {{"answer", {{"type", "string"}, {"description", "The final answer to return to the user."}}}}},
      {"required", json::array({"answer"})},
  };
  return d;
}

ToolDefinition finish_workflow_tool_definition(const std::string& name) {
  ToolDefinition d;
  d.name = name;
  d.description =
      "Call this tool to terminate the agent loop and return a final structured result. The `result` argument can "
      "be any JSON value (object, array, string, number, etc.); `summary` is an optional human-readable "
      "description of what was accomplished.";
  // "result" carries no type so that the model may pass any JSON value. take_exit_tool_result
  // reads "summary" by this key, while "result" reaches the caller inside the metadata.
  d.parameters = json{
      {"type", "object"},
      {"properties",
       {{"result", {{"description", "The final structured result of the workflow."}}},
        {"summary", {{"type", "string"}, {"description", "Optional human-readable summary of the result."}}}}},
      {"required", json::array({"result"})},
  };
  return d;
}

ToolHandle make_finish_tool() { return std::make_shared<FinishTool>(); }
ToolHandle make_exit_tool(std::string name) { return std::make_shared<ExitTool>(std::move(name)); }

std::optional<AgentResult> take_finish_tool_answer(const CompletionResponse& response,
                                                   const std::vector<ChatMessage>& conversation,
                                                   std::uint32_t iteration, const AgentTotals& totals) {
  // The first finish call decides. Arguments {"answer": "42"} give the content "42"; a missing
  // answer, or the number 42, gives an empty string, so the content is always set.
  for (const auto& call : response.tool_calls) {
    if (call.name != kFinishToolName) continue;
    CompletionResponse out = synthesised(response);
    out.content = string_member(call.arguments, "answer").value_or("");
    out.finish_reason = "finish_tool";
    return make_agent_result(std::move(out), conversation, iteration, totals);
  }
  return std::nullopt;
}

AgentResult take_exit_tool_result(const ToolCall& exit_call, const CompletionResponse& response,
                                  const std::vector<ChatMessage>& conversation, std::uint32_t iteration,
                                  const AgentTotals& totals) {
  CompletionResponse out = synthesised(response);
  // Unlike the finish answer, the content stays absent when there is no string summary. The
  // metadata takes the whole arguments, not just the result: {"result": 7, "summary": "done"}
  // gives the content "done" and metadata holding both keys.
  out.content = string_member(exit_call.arguments, "summary");
  out.metadata = exit_call.arguments;
  out.finish_reason = "exit_tool";
  return make_agent_result(std::move(out), conversation, iteration, totals);
}

}  // namespace drovik::llm
