// Reasoning traces and citations that travel with a completion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json.hpp"
namespace drovik::llm {

struct ReasoningTrace {
  std::string text;
  std::optional<std::string> signature;  // provider's signature or redaction handle
  bool redacted = false;
  std::optional<std::string> effort;  // "low", "medium", "high", ...

  bool operator==(const ReasoningTrace&) const = default;
  // "text", "signature" (when present), "redacted", "effort" (when present).
  nlohmann::ordered_json to_json() const;
};

struct Citation {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> snippet;
  std::optional<std::uint64_t> start;  // byte offsets in the response text
  std::optional<std::uint64_t> end;
  std::optional<std::string> document_id;
  drovik::Json metadata;  // null when there is none

  bool operator==(const Citation&) const = default;
  // "url"; "title", "snippet", "start", "end", "document_id" when present; "metadata" always.
  nlohmann::ordered_json to_json() const;
};

nlohmann::ordered_json citations_to_json(const std::vector<Citation>& v);

}  // namespace drovik::llm
