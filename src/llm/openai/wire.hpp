// The OpenAI chat-completions reply and stream-chunk records, read with the strict reader: unknown
// keys skipped, a repeated key fails, optional fields absent when missing or null, list fields
// empty when missing (null fails); errors of a text read end in " at line L column C".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/error.hpp"
#include "llm/reasoning.hpp"
#include "llm/record_reader.hpp"
#include "llm/usage.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

struct OaiFunction {
  std::string name;
  std::string arguments;  // JSON text
};
struct OaiToolCall {
  std::string id;
  OaiFunction function;
};
struct OaiMessage {
  std::optional<std::string> content;
  std::vector<OaiToolCall> tool_calls;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
  std::vector<drovik::Json> citations;
};
struct OaiChoice {
  OaiMessage message;
  std::optional<std::string> finish_reason;
};
struct OaiUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t reasoning_tokens = 0;  // completion_tokens_details.reasoning_tokens
  std::uint32_t cached_tokens = 0;     // prompt_tokens_details.cached_tokens
};
struct OaiResponse {
  std::vector<OaiChoice> choices;
  std::string model;
  std::optional<OaiUsage> usage;
};

Decoded<OaiFunction> read_oai_function(ValueRef v);
Decoded<std::vector<OaiToolCall>> read_oai_tool_calls(ValueRef v);
Decoded<OaiMessage> read_oai_message(ValueRef v);
Decoded<std::optional<OaiUsage>> read_oai_usage(ValueRef v);
// The reply body; a failure is DrovikError::Serialization with the decoding error's text.
LlmResult<OaiResponse> parse_oai_response(std::string_view body);

struct OaiStreamFunction {
  std::optional<std::string> name;
  std::optional<std::string> arguments;  // a JSON text or a fragment of one
};
struct OaiStreamToolCall {
  std::optional<std::uint32_t> index;
  std::optional<std::string> id;
  std::optional<OaiStreamFunction> function;
};
struct OaiStreamDelta {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
  std::vector<OaiStreamToolCall> tool_calls;
  std::vector<drovik::Json> citations;
};
struct OaiStreamChoice {
  OaiStreamDelta delta;
  std::optional<std::string> finish_reason;
};
struct OaiStreamChunk {
  std::vector<OaiStreamChoice> choices;
  std::optional<std::string> model;
  std::optional<OaiUsage> usage;
};

Decoded<OaiStreamChunk> parse_oai_stream_chunk(std::string_view payload);

// One citation entry as sent (a URL text, an object with url/title/snippet, anything else).
Citation citation_from_json(const drovik::Json& entry);

}  // namespace drovik::llm
