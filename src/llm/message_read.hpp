// Readers of the JSON forms that the message, content and tool records write (their `to_json`), so that a
// record written out can be read back as the same record.
#pragma once

#include "llm/message.hpp"
#include "llm/record_reader.hpp"

namespace drovik::llm {

Decoded<ContentPart> read_content_part(ValueRef v);
// A string (Text), an object (one image) or an array of parts.
Decoded<MessageContent> read_message_content(ValueRef v);
Decoded<ToolDefinition> read_tool_definition(ValueRef v);
Decoded<ToolCall> read_tool_call(ValueRef v);
Decoded<LlmPayload> read_llm_payload(ValueRef v);
Decoded<ToolOutput> read_tool_output(ValueRef v);
Decoded<ChatMessage> read_chat_message(ValueRef v);

}  // namespace drovik::llm
