// The OpenAI chat-completions request body, shared by the OpenAI, OpenAI-compatible and Azure
// providers. Bodies are dynamic JSON values (keys in ascending byte order). Content this format
// cannot carry is left out with a warning; the builders never fail.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/message.hpp"
#include "llm/model.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

enum class ChatBodyFlavor : std::uint8_t { OpenAi, Compat, Azure };

drovik::Json build_openai_chat_body(std::string_view model, const CompletionRequest& request, bool stream);
drovik::Json build_openai_compat_chat_body(std::string_view model, const CompletionRequest& request, bool stream);
drovik::Json build_azure_chat_body(const CompletionRequest& request, bool stream);

drovik::Json openai_message_content(const MessageContent& content);
// One part; null when the part is dropped.
drovik::Json openai_format_user_parts(const ContentPart& part);
drovik::Json openai_image_part(const ImageContent& image);

struct ToolResultText {
  std::string text;
  std::vector<ContentPart> parts;  // media the tool message cannot carry
};
ToolResultText tool_result_text(const ChatMessage& message, ProviderId provider);
ToolResultText split_content_parts(const std::vector<ContentPart>& parts);
// A string's own text; any other value as compact JSON.
std::string json_value_text(const drovik::Json& value);
// A 32-bit float as the double whose shortest decimal is the float's (0.7f goes out as 0.7);
// null when not finite.
drovik::Json f32_wire(float f);
// The "response_format" value: json_schema, json_object and text formats as given; any other
// value is taken as a JSON schema and wrapped as a strict json_schema format.
drovik::Json openai_response_format(const drovik::Json& value);

}  // namespace drovik::llm
