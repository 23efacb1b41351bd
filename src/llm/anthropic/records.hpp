// Tags and stream payloads of Anthropic Messages replies and stream events.
//
// Replies and events are objects tagged by their `type` key. A stream event is read in two steps:
// its `type` from the event, then the fields of the variant. The tags of the second step (the
// `content_block` of a content_block_start event, the `delta` of a content_block_delta event) also
// accept the variant number as an unsigned integer. Any tag outside a set fails the decode of the
// whole event or reply, naming the tag and the accepted ones; no default tag is ever substituted.
//
// The readers take a ValueRef, so an event parsed once from its text (parse_json_text) is read in
// both steps with positions: errors then end in " at line L column C".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/record_reader.hpp"

namespace drovik::llm {

enum class AnthropicStreamEventType : std::uint8_t {
  MessageStart, ContentBlockStart, ContentBlockDelta, ContentBlockStop, MessageDelta, MessageStop, Ping, Error
};
enum class AnthropicBlockType : std::uint8_t { Text, ToolUse, Thinking, RedactedThinking };
enum class AnthropicDeltaType : std::uint8_t { TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta };

std::string_view wire_name(AnthropicStreamEventType t);
std::string_view wire_name(AnthropicBlockType t);
std::string_view wire_name(AnthropicDeltaType t);

// The `type` of a stream event (an object).
Decoded<AnthropicStreamEventType> read_stream_event_tag(ValueRef event);
// The same from the event's text (the data of one server-sent event).
Decoded<AnthropicStreamEventType> read_stream_event_tag(std::string_view event_text);
// The `type` of a content block of a non-streamed reply.
Decoded<AnthropicBlockType> read_content_block_tag(ValueRef block);
// The `type` of the `content_block` of a content_block_start event: a name or the number 0..3.
Decoded<AnthropicBlockType> read_content_block_start_tag(ValueRef content_block);
// The `type` of the `delta` of a content_block_delta event: a name or the number 0..3.
Decoded<AnthropicDeltaType> read_content_block_delta_tag(ValueRef delta);

struct AnthropicUsage {
  std::uint32_t input_tokens = 0;   // 0 when missing (a message_delta usage carries output only)
  std::uint32_t output_tokens = 0;  // 0 when missing
  bool operator==(const AnthropicUsage&) const = default;
};
// The `usage` object of a message or message_delta event.
Decoded<AnthropicUsage> read_anthropic_usage(ValueRef v);

// The `message` of a message_start event.
struct MessageStartPayload {
  std::optional<std::string> model;
  std::optional<AnthropicUsage> usage;
  bool operator==(const MessageStartPayload&) const = default;
  static Decoded<MessageStartPayload> deserialize(ValueRef v);
};

// The `delta` of a message_delta event.
struct MessageDeltaPayload {
  std::optional<std::string> stop_reason;
  bool operator==(const MessageDeltaPayload&) const = default;
  static Decoded<MessageDeltaPayload> deserialize(ValueRef v);
};

}  // namespace drovik::llm
