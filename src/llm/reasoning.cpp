/*
 * Writes reasoning traces and citations as insertion-ordered JSON objects, so the assignment order
 * below is the order in the output; an unset optional leaves its key out.
 */
#include "llm/reasoning.hpp"

#include "llm/record_reader.hpp"

namespace drovik::llm {

nlohmann::ordered_json ReasoningTrace::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["text"] = text;
  if (signature) o["signature"] = *signature;
  o["redacted"] = redacted;
  if (effort) o["effort"] = *effort;
  return o;
}

nlohmann::ordered_json Citation::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["url"] = url;
  if (title) o["title"] = *title;
  if (snippet) o["snippet"] = *snippet;
  if (start) o["start"] = *start;
  if (end) o["end"] = *end;
  if (document_id) o["document_id"] = *document_id;
  // Metadata is held in the engine's own JSON type, so dynamic_json converts it; null metadata
  // still gives an explicit null member.
  o["metadata"] = dynamic_json(metadata);
  return o;
}

nlohmann::ordered_json citations_to_json(const std::vector<Citation>& v) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& c : v) a.push_back(c.to_json());
  return a;
}

}  // namespace drovik::llm
