// Small pieces shared by the request builders of the non-OpenAI providers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
namespace drovik::llm {

// The texts with `sep` between neighbours.
std::string join_texts(const std::vector<std::string>& texts, std::string_view sep);

// The schema a response format asks for: the "schema" inside {"type": "json_schema",
// "json_schema": {"schema": S}}, otherwise the whole value.
const drovik::Json& response_format_schema(const drovik::Json& response_format);

}  // namespace drovik::llm
