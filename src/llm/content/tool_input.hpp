// JSON-Schema fragments for tool inputs that take a content reference: a string property marked
// with "x-drovik-content-ref" and the expected content kind.
#pragma once

#include <string>
#include <string_view>

#include "llm/media.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

// {"description", "type": "string", "x-drovik-content-ref": {"kind"}}
drovik::Json content_ref_property(ContentKind kind, std::string_view description);
// {"properties": extra with `name` set to the content-reference property, "required": [name], "type": "object"}.
// `extra_properties` must be an object (anything else counts as empty).
drovik::Json content_ref_required_object(std::string_view name, ContentKind kind, std::string_view description,
                                           const drovik::Json& extra_properties);

}  // namespace drovik::llm
