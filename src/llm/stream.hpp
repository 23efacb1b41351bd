// Streamed increments of a completion and the normalised finish reasons.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/artifact.hpp"
#include "llm/reasoning.hpp"
#include "llm/tool.hpp"

namespace drovik::llm {

struct FinishReason {
  enum class Kind : std::uint8_t {
    Stop, Length, ToolCalls, ContentFilter, Safety, EndTurn, StopSequence, MaxTokens, Error, Other
  };
  Kind kind = Kind::Stop;
  std::string other;  // only for Other: the provider's text, ASCII-folded to lower case

  bool operator==(const FinishReason&) const = default;

  // Never fails: texts outside the fixed table give Other.
  static FinishReason from_provider_string(std::string_view text);
  // "stop", "length", ..., "other".
  std::string_view canonical_name() const;
};

struct StreamChunk {
  std::optional<std::string> delta;  // absent: no text arrived; empty: an empty piece
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> finish_reason;
  std::optional<std::string> reasoning_delta;
  std::vector<Citation> citations;
  std::vector<Artifact> artifacts;

  bool operator==(const StreamChunk&) const = default;

  // The dictionary handed to a streaming callback, keys in their fixed order: "delta" (when
  // present), "tool_calls", "finish_reason" (when present), "reasoning_delta" (when present),
  // "citations", "artifacts". Nested JSON values keep ascending key order. The binding turns it
  // into a dict key by key.
  nlohmann::ordered_json to_dict() const;
};

}  // namespace drovik::llm
