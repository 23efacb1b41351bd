// The agent loop: drives a chat model through iterations of tool use until it answers without calling a tool,
// calls a tool that ends the run, or the iteration limit is reached (then one last call without tools gives the
// answer). Usage and cost are totalled over every model call of the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "llm/model.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

// A tool the loop can offer and run. The name in the definition is the tool's name for every lookup.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual ToolDefinition definition() const = 0;
  virtual rt::Task<LlmResult<ToolOutput>> execute(drovik::Json arguments) = 0;
  // A tool whose call ends the run instead of being executed.
  virtual bool is_exit() const { return false; }
};
using ToolHandle = std::shared_ptr<Tool>;

inline constexpr const char* kFinishToolName = "finish";
inline constexpr const char* kFinishWorkflowToolName = "finish_workflow";

struct AgentConfig {
  std::vector<ToolHandle> tools;
  std::uint32_t max_iterations = 10;
  bool add_finish_tool = false;  // offer the built-in "finish" tool
  bool no_finish_tool = false;   // leave out the built-in exit tool
  std::optional<std::string> finish_tool_name;  // the exit tool's name; "finish_workflow" when absent
  std::optional<std::string> system_prompt;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::uint64_t tool_concurrency = 0;  // most tool executions in flight within an iteration; 0: no limit
};

struct AgentEvent {
  struct ToolCalled {
    std::uint32_t iteration = 0;
    ToolCall tool_call;
  };
  struct ToolResult {
    std::uint32_t iteration = 0;
    std::string tool_name;
    drovik::Json result;
  };
  struct IterationComplete {
    std::uint32_t iteration = 0;
    bool had_tool_calls = false;
  };
  std::variant<ToolCalled, ToolResult, IterationComplete> v;

  // "tool_called", "tool_result", "iteration_complete".
  const char* kind() const;
  std::uint32_t iteration() const;
};

struct AgentResult {
  CompletionResponse response;
  std::vector<ChatMessage> messages;
  std::uint32_t iterations = 0;
  std::optional<TokenUsage> total_usage;
  std::optional<double> total_cost;
  RequestTiming timing;
};

using AgentObserver = std::function<void(AgentEvent)>;

rt::Task<LlmResult<AgentResult>> run_agent_with_callback(CompletionModelHandle model, std::vector<ChatMessage> messages,
                                                         AgentConfig config, AgentObserver on_event);
rt::Task<LlmResult<AgentResult>> run_agent(CompletionModelHandle model, std::vector<ChatMessage> messages,
                                           AgentConfig config);

// The first tool whose definition name equals `name` exactly; null when none does.
ToolHandle find_tool_by_name(const std::vector<ToolHandle>& tools, const std::string& name);

// ---- built-in tools ---------------------------------------------------------------------------------------------

// The "finish" tool: the model hands over its final answer as text.
ToolDefinition finish_tool_definition();
// The exit tool under `name`: the model ends the run with a structured result and an optional summary.
ToolDefinition finish_workflow_tool_definition(const std::string& name);
ToolHandle make_finish_tool();
ToolHandle make_exit_tool(std::string name);

// The run's figures handed to the builders of a result that a built-in tool ends.
struct AgentTotals {
  std::optional<TokenUsage> usage;
  std::optional<double> cost;
  std::chrono::steady_clock::time_point start;
};

// The result of a run ended by a "finish" call of `response`, or none when it has no such call. `conversation`
// is the conversation before this iteration's assistant turn.
std::optional<AgentResult> take_finish_tool_answer(const CompletionResponse& response,
                                                   const std::vector<ChatMessage>& conversation,
                                                   std::uint32_t iteration, const AgentTotals& totals);
// The result of a run ended by `exit_call`; `conversation` ends with the iteration's assistant turn.
AgentResult take_exit_tool_result(const ToolCall& exit_call, const CompletionResponse& response,
                                  const std::vector<ChatMessage>& conversation, std::uint32_t iteration,
                                  const AgentTotals& totals);

// A result with the run's totals and its elapsed time.
AgentResult make_agent_result(CompletionResponse response, std::vector<ChatMessage> conversation,
                              std::uint32_t iterations, const AgentTotals& totals);

// Milliseconds since `start`, saturated; 0 when the clock reads earlier.
std::uint64_t agent_elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace drovik::llm
