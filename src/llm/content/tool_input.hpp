// JSON-Schema fragments for tool inputs that take a content reference: a string property marked
// with "x-drovik-content-ref" and the expected content kind.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/media.hpp"

namespace drovik::llm {

// {"description", "type": "string", "x-drovik-content-ref": {"kind"}}
nlohmann::json content_ref_property(ContentKind kind, std::string_view description);
// {"properties": extra with `name` set to the content-reference property, "required": [name], "type": "object"}.
// `extra_properties` must be an object (anything else counts as empty).
nlohmann::json content_ref_required_object(std::string_view name, ContentKind kind, std::string_view description,
                                           const nlohmann::json& extra_properties);

}  // namespace drovik::llm
