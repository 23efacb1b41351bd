#include "llm/content/tool_input.hpp"

namespace drovik::llm {

nlohmann::json content_ref_property(ContentKind kind, std::string_view description) {
  nlohmann::json o = nlohmann::json::object();
  o["description"] = std::string(description);
  o["type"] = "string";
  o["x-drovik-content-ref"] = nlohmann::json{{"kind", std::string(wire_name(kind))}};
  return o;
}

nlohmann::json content_ref_required_object(std::string_view name, ContentKind kind, std::string_view description,
                                           const nlohmann::json& extra_properties) {
  nlohmann::json props = extra_properties.is_object() ? extra_properties : nlohmann::json::object();
  props[std::string(name)] = content_ref_property(kind, description);
  nlohmann::json o = nlohmann::json::object();
  o["properties"] = std::move(props);
  o["required"] = nlohmann::json::array({std::string(name)});
  o["type"] = "object";
  return o;
}

}  // namespace drovik::llm
