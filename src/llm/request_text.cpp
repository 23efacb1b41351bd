/*
 * Joins lists of texts, and unwraps the schema from a response format without copying it.
 */
#include "llm/request_text.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

std::string join_texts(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += sep;
    out += texts[i];
  }
  return out;
}

// The result refers to `rf` or a value inside it, so `rf` must outlive it; a temporary argument
// would dangle.
const drovik::Json& response_format_schema(const drovik::Json& rf) {
  if (!rf.is_object()) return rf;
  auto type = rf.find("type");
  auto js = rf.find("json_schema");
  if (type == rf.end() || *type != "json_schema" || js == rf.end() || !js->is_object()) return rf;
  auto inner = js->find("schema");
  return inner != js->end() ? *inner : rf;
}

}  // namespace drovik::llm
