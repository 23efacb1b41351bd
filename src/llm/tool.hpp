// Tool definitions offered to a model, the calls it asks for, and the outputs of tools.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "llm/content.hpp"
#include "llm/media.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

struct ToolDefinition {
  std::string name;
  std::string description;
  drovik::Json parameters;  // JSON Schema of the arguments

  bool operator==(const ToolDefinition&) const = default;
  nlohmann::ordered_json to_json() const;
};

struct ToolCall {
  std::string id;
  std::string name;
  drovik::Json arguments;  // parsed value, never JSON text

  bool operator==(const ToolCall&) const = default;
  nlohmann::ordered_json to_json() const;
};

// What the model is shown of a tool's output instead of the default rendering of its data.
struct LlmPayload {
  struct Text { std::string text; bool operator==(const Text&) const = default; };
  struct Json { drovik::Json value; bool operator==(const Json&) const = default; };
  struct Parts { std::vector<ContentPart> parts; bool operator==(const Parts&) const = default; };
  struct ProviderRaw {
    ProviderId provider = ProviderId::OpenAi;
    drovik::Json value;
    bool operator==(const ProviderRaw&) const = default;
  };
  std::variant<Text, Json, Parts, ProviderRaw> v;

  bool operator==(const LlmPayload&) const = default;
  // "kind" first.
  LlmResult<nlohmann::ordered_json> to_json() const;
};

struct ToolOutput {
  drovik::Json data;
  std::optional<LlmPayload> llm_override;

  bool operator==(const ToolOutput&) const = default;
  LlmResult<nlohmann::ordered_json> to_json() const;
};

nlohmann::ordered_json tool_definitions_to_json(const std::vector<ToolDefinition>& defs);
nlohmann::ordered_json tool_calls_to_json(const std::vector<ToolCall>& calls);

}  // namespace drovik::llm
