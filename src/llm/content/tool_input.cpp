/*
 * Builds the JSON Schema pieces for tool inputs that refer to stored content; the object builder
 * embeds the property builder's result under the given name.
 */
#include "llm/content/tool_input.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

drovik::Json content_ref_property(ContentKind kind, std::string_view description) {
  drovik::Json o = drovik::Json::object();
  o["description"] = std::string(description);
  o["type"] = "string";
  o["x-drovik-content-ref"] = drovik::Json{{"kind", std::string(wire_name(kind))}};
  return o;
}

drovik::Json content_ref_required_object(std::string_view name, ContentKind kind, std::string_view description,
                                           const drovik::Json& extra_properties) {
  drovik::Json props = extra_properties.is_object() ? extra_properties : drovik::Json::object();
  // Assigned after the extras are copied, so an extra property of the same name is replaced. Only
  // this name is listed as required.
  props[std::string(name)] = content_ref_property(kind, description);
  drovik::Json o = drovik::Json::object();
  o["properties"] = std::move(props);
  o["required"] = drovik::Json::array({std::string(name)});
  o["type"] = "object";
  return o;
}

}  // namespace drovik::llm
