/*
 * Maps provider finish texts to a fixed set of kinds and back to a canonical name, and turns a
 * streamed chunk into an ordered JSON object.
 */
#include "llm/stream.hpp"

#include <array>

namespace drovik::llm {

FinishReason FinishReason::from_provider_string(std::string_view text) {
  std::string f(text);
  for (char& c : f) {
    // Folds ASCII letters by hand, so the result does not depend on the locale: "STOP" becomes
    // "stop" and matches.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Entry {
    std::string_view text;
    Kind kind;
  };
  static constexpr std::array<Entry, 12> kTable = {{
      {"stop", Kind::Stop},
      {"length", Kind::Length},
      {"tool_calls", Kind::ToolCalls},
      {"tool_use", Kind::ToolCalls},
      {"function_call", Kind::ToolCalls},
      {"content_filter", Kind::ContentFilter},
      {"safety", Kind::Safety},
      {"recitation", Kind::Safety},
      {"end_turn", Kind::EndTurn},
      {"stop_sequence", Kind::StopSequence},
      {"max_tokens", Kind::MaxTokens},
      {"error", Kind::Error},
  }};
  for (const auto& e : kTable) {
    if (e.text == f) return {e.kind, {}};
  }
  return {Kind::Other, std::move(f)};
}

std::string_view FinishReason::canonical_name() const {
  // Indexed by the numeric value of Kind, so the order must follow the enum: ToolCalls is 2 and
  // gives "tool_calls".
  static constexpr std::array<std::string_view, 10> kNames = {
      "stop", "length", "tool_calls", "content_filter", "safety", "end_turn", "stop_sequence", "max_tokens",
      "error", "other"};
  return kNames[static_cast<std::size_t>(kind)];
}

nlohmann::ordered_json StreamChunk::to_dict() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (delta) o["delta"] = *delta;
  // Lists are written even when empty, while an absent optional leaves its key out.
  o["tool_calls"] = tool_calls_to_json(tool_calls);
  if (finish_reason) o["finish_reason"] = *finish_reason;
  if (reasoning_delta) o["reasoning_delta"] = *reasoning_delta;
  o["citations"] = citations_to_json(citations);
  o["artifacts"] = artifacts_to_json(artifacts);
  return o;
}

}  // namespace drovik::llm
