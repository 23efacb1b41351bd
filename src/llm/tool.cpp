/*
 * Renders tool definitions, tool calls and tool outputs as ordered JSON objects, whose keys come
 * out in the order they are assigned here. Definitions and calls are returned directly, while a
 * payload gives a result, because converting its content parts can fail. That error travels up
 * through ToolOutput::to_json, and the partly filled object is dropped.
 */
#include "llm/tool.hpp"

namespace drovik::llm {

nlohmann::ordered_json ToolDefinition::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["name"] = name;
  o["description"] = description;
  o["parameters"] = dynamic_json(parameters);
  return o;
}

nlohmann::ordered_json ToolCall::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = id;
  o["name"] = name;
  o["arguments"] = dynamic_json(arguments);
  return o;
}

LlmResult<nlohmann::ordered_json> LlmPayload::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // The case numbers are positions in the variant's list Text, Json, Parts, ProviderRaw, so
  // reordering or inserting an alternative means renumbering here. Index 3 lands in the default
  // branch, where std::get throws if the variant holds anything else.
  switch (v.index()) {
    case 0:
      o["kind"] = "text";
      o["text"] = std::get<Text>(v).text;
      break;
    case 1:
      o["kind"] = "json";
      o["value"] = dynamic_json(std::get<Json>(v).value);
      break;
    case 2: {
      o["kind"] = "parts";
      auto parts = content_parts_to_json(std::get<Parts>(v).parts);
      if (!parts) return drovik::unexpected(std::move(parts).error());
      o["parts"] = std::move(parts).value();
      break;
    }
    default: {
      const auto& raw = std::get<ProviderRaw>(v);
      o["kind"] = "provider_raw";
      o["provider"] = std::string(wire_name(raw.provider));
      o["value"] = dynamic_json(raw.value);
      break;
    }
  }
  return o;
}

LlmResult<nlohmann::ordered_json> ToolOutput::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["data"] = dynamic_json(data);
  // Without an override the key is left out, not written as null.
  if (llm_override) {
    auto j = llm_override->to_json();
    if (!j) return drovik::unexpected(std::move(j).error());
    o["llm_override"] = std::move(j).value();
  }
  return o;
}

nlohmann::ordered_json tool_definitions_to_json(const std::vector<ToolDefinition>& defs) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& d : defs) a.push_back(d.to_json());
  return a;
}

nlohmann::ordered_json tool_calls_to_json(const std::vector<ToolCall>& calls) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& c : calls) a.push_back(c.to_json());
  return a;
}

}  // namespace drovik::llm
