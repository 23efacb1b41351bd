/*
 * Sends a conversation to a chat model, runs the tools it asks for and feeds their results back
 * until something ends the run. The tool set is gathered once, built-in tools last; each pass then
 * sends the whole conversation, adds the reply to the totals, and either returns or appends an
 * assistant turn followed by its tool results. A failed model call, an unknown tool name or a
 * failed tool ends the run with that error.
 */
#include "llm/agent.hpp"

#include <utility>

#include "llm/middleware/cache.hpp"
#include "runtime/join.hpp"

namespace drovik::llm {

namespace {

void add_totals(AgentTotals& totals, const CompletionResponse& r) {
  // A reply served from the response cache spent nothing (its cost reads 0): its tokens are not spent again.
  if (!is_cache_hit(r)) TokenUsage::accumulate(totals.usage, r.usage);
  // Cost stays absent until some reply reports one: absent, 0.02, 0.03 adds up to 0.05.
  if (r.cost) totals.cost = totals.cost.value_or(0.0) + *r.cost;
}

CompletionRequest request_of(const std::vector<ChatMessage>& conversation, std::vector<ToolDefinition> tools,
                             const AgentConfig& config) {
  CompletionRequest req;
  req.messages = conversation;
  req.tools = std::move(tools);
  req.temperature = config.temperature;
  req.max_tokens = config.max_tokens;
  return req;
}

}  // namespace

// The cases follow the order of the variant's alternatives, so reordering those would change the
// names returned here.
const char* AgentEvent::kind() const {
  switch (v.index()) {
    case 0: return "tool_called";
    case 1: return "tool_result";
    default: return "iteration_complete";
  }
}

std::uint32_t AgentEvent::iteration() const {
  return std::visit([](const auto& e) { return e.iteration; }, v);
}

// Null entries are skipped. As the first match wins, a configured tool shadows a built-in one of
// the same name, which is appended later.
ToolHandle find_tool_by_name(const std::vector<ToolHandle>& tools, const std::string& name) {
  for (const auto& t : tools) {
    if (t && t->definition().name == name) return t;
  }
  return nullptr;
}

rt::Task<LlmResult<AgentResult>> run_agent_with_callback(CompletionModelHandle model, std::vector<ChatMessage> messages,
                                                         AgentConfig config, AgentObserver on_event) {
  AgentTotals totals;
  totals.start = std::chrono::steady_clock::now();
  // Calling an empty std::function throws, and run_agent passes one, hence the check.
  auto emit = [&](AgentEvent ev) {
    if (on_event) on_event(std::move(ev));
  };

  std::vector<ChatMessage> conversation = std::move(messages);
  if (config.system_prompt) conversation.insert(conversation.begin(), ChatMessage::system(*config.system_prompt));

  std::vector<ToolDefinition> definitions;
  std::vector<ToolHandle> tools;
  for (const auto& t : config.tools) {
    if (!t) continue;
    definitions.push_back(t->definition());
    tools.push_back(t);
  }
  if (config.add_finish_tool) {
    ToolHandle finish = make_finish_tool();
    definitions.push_back(finish->definition());
    tools.push_back(std::move(finish));
  }
  if (!config.no_finish_tool) {
    const std::string exit_name = config.finish_tool_name.value_or(kFinishWorkflowToolName);
    // A tool already holding the exit name keeps it, and its own is_exit() then decides whether
    // calling it ends the run.
    if (!find_tool_by_name(tools, exit_name)) {
      ToolHandle exit_tool = make_exit_tool(exit_name);
      definitions.push_back(exit_tool->definition());
      tools.push_back(std::move(exit_tool));
    }
  }

  // With max_iterations 10 the model is called at most 11 times, counting the call after the loop;
  // with 0 only that last call is made.
  for (std::uint32_t i = 0; i < config.max_iterations; ++i) {
    auto call = model->complete(request_of(conversation, definitions, config));
    LlmResult<CompletionResponse> answered = co_await std::move(call);
    if (!answered) co_return unexpected(std::move(answered).error());
    CompletionResponse response = std::move(answered).value();
    add_totals(totals, response);

    if (response.tool_calls.empty()) {
      emit(AgentEvent{AgentEvent::IterationComplete{i, false}});
      co_return make_agent_result(std::move(response), std::move(conversation), i, totals);
    }
    // Runs before the assistant turn is appended, so the returned messages lack that turn. A
    // finish call wins over the other calls in the reply, and none of them run.
    if (config.add_finish_tool) {
      if (auto done = take_finish_tool_answer(response, conversation, i, totals)) co_return std::move(*done);
    }

    ChatMessage turn = ChatMessage::assistant(response.content.value_or(""));
    turn.tool_calls = response.tool_calls;
    conversation.push_back(std::move(turn));

    // Exit calls are sought before tools execute or unknown names are rejected: for the calls
    // [search, finish_workflow], search never runs.
    for (const auto& c : response.tool_calls) {
      ToolHandle t = find_tool_by_name(tools, c.name);
      if (!t || !t->is_exit()) continue;
      emit(AgentEvent{AgentEvent::ToolCalled{i, c}});
      emit(AgentEvent{AgentEvent::ToolResult{i, c.name, c.arguments}});
      emit(AgentEvent{AgentEvent::IterationComplete{i, true}});
      co_return take_exit_tool_result(c, response, conversation, i, totals);
    }

    std::vector<ToolHandle> resolved;
    resolved.reserve(response.tool_calls.size());
    // Names are all resolved before any tool starts, so an unknown one fails the run before this
    // iteration has side effects. resolved[k] stays paired with tool_calls[k].
    for (const auto& c : response.tool_calls) {
      ToolHandle t = find_tool_by_name(tools, c.name);
      if (!t) co_return unexpected(DrovikError::tool("unknown tool: " + c.name, c.name));
      resolved.push_back(std::move(t));
    }
    for (const auto& c : response.tool_calls) emit(AgentEvent{AgentEvent::ToolCalled{i, c}});

    std::shared_ptr<rt::Semaphore> sem;
    if (config.tool_concurrency > 0) {
      // Bounds beyond what the semaphore can count are no bound at all.
      if (config.tool_concurrency <= rt::Semaphore::kMaxPermits)
        sem = std::make_shared<rt::Semaphore>(static_cast<std::size_t>(config.tool_concurrency));
    }
    std::vector<rt::Task<LlmResult<ToolOutput>>> ops;
    ops.reserve(resolved.size());
    // Each task holds its own tool handle and a copy of the arguments; response.tool_calls is read
    // again below for names and ids.
    for (std::size_t k = 0; k < resolved.size(); ++k)
      ops.push_back(rt::with_permit(sem, [tool = resolved[k], args = response.tool_calls[k].arguments]() mutable {
        return tool->execute(std::move(args));
      }));
    auto joined = rt::join_all(std::move(ops));
    std::vector<LlmResult<ToolOutput>> outcomes = co_await std::move(joined);

    // Outcomes are taken in call order: if call 0 succeeds and call 1 fails, the result of 0 is
    // still emitted before the error is returned.
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
      if (!outcomes[k]) co_return unexpected(std::move(outcomes[k]).error());
      const ToolCall& c = response.tool_calls[k];
      ToolOutput out = std::move(outcomes[k]).value();
      emit(AgentEvent{AgentEvent::ToolResult{i, c.name, out.data}});
      conversation.push_back(ChatMessage::tool_result_message(c.id, c.name, std::move(out)));
    }
    emit(AgentEvent{AgentEvent::IterationComplete{i, true}});
  }

  auto last = model->complete(request_of(conversation, {}, config));
  LlmResult<CompletionResponse> answered = co_await std::move(last);
  if (!answered) co_return unexpected(std::move(answered).error());
  add_totals(totals, *answered);
  co_return make_agent_result(std::move(answered).value(), std::move(conversation), config.max_iterations, totals);
}

rt::Task<LlmResult<AgentResult>> run_agent(CompletionModelHandle model, std::vector<ChatMessage> messages,
                                           AgentConfig config) {
  auto t = run_agent_with_callback(std::move(model), std::move(messages), std::move(config), AgentObserver{});
  co_return co_await std::move(t);
}

}  // namespace drovik::llm
