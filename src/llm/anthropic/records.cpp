/*
 * Maps the type tags of Messages replies and stream events to enum values, and reads the small
 * payload records found inside stream events. Each tag reader finds the tag's index in a table,
 * and as_enum casts that index to the enum, so tables and enums must share one order. Tags of
 * events and reply blocks go through the shared read_tag, while the tags nested in block start and
 * delta events go through read_payload_tag, which also takes numbers. Failures come back as
 * Decoded errors, and the caller decides what becomes of the stream.
 */
#include "llm/anthropic/records.hpp"

#include <array>

namespace drovik::llm {

namespace {

constexpr std::array<std::string_view, 8> kEventTags = {"message_start", "content_block_start", "content_block_delta",
                                                        "content_block_stop", "message_delta", "message_stop",
                                                        "ping", "error"};
constexpr std::array<std::string_view, 4> kRecordBlockTags = {"text", "tool_use", "thinking", "redacted_thinking"};
constexpr std::array<std::string_view, 4> kDeltaTags = {"text_delta", "input_json_delta", "thinking_delta",
                                                        "signature_delta"};

const RecordOptions kObjectOnly{false, {}, 0};

// A second-step tag: the `type` member of an object, a variant name or its number.
Decoded<std::size_t> read_payload_tag(ValueRef v, std::string_view enum_text, std::span<const std::string_view> tags) {
  if (v.kind() != ValueKind::Object) return drovik::unexpected(invalid_type(v, enum_text));
  std::optional<ValueRef> tag;
  // The loop does not stop at the first type member, because a second one must be reported as a
  // duplicate: {"type":"text","type":"tool_use"} fails and does not pick either value.
  for (const auto& m : v.members()) {
    if (m.key != "type") continue;
    if (tag) return drovik::unexpected(duplicate_field("type", m.key_end));
    tag = m.value;
  }
  if (!tag) return drovik::unexpected(missing_field("type", v.end_pos()));
  // A number selects by position. With the four block tags, 1 means tool_use and 4 fails, as the
  // accepted range is 0 to 3.
  if (tag->kind() == ValueKind::UInt) {
    const std::uint64_t i = tag->as_u64();
    if (i < tags.size()) return static_cast<std::size_t>(i);
    return drovik::unexpected(invalid_value("integer `" + std::to_string(i) + "`",
                                            "variant index 0 <= i < " + std::to_string(tags.size()),
                                            tag->end_pos()));
  }
  if (tag->kind() != ValueKind::String) return drovik::unexpected(invalid_type(*tag, "variant identifier"));
  for (std::size_t k = 0; k < tags.size(); ++k)
    if (tags[k] == tag->as_string()) return k;
  return drovik::unexpected(unknown_variant(tag->as_string(), tags, tag->end_pos()));
}

// Passes an error through and casts an index otherwise. The cast is unchecked, so the index must
// come from a table that is no longer than the enum E.
template <class E>
Decoded<E> as_enum(Decoded<std::size_t> r) {
  if (!r) return drovik::unexpected(std::move(r).error());
  return static_cast<E>(*r);
}

}  // namespace

// The reverse of the tag readers, using the same tables. The argument must be a declared
// enumerator, since the array access is not bounds-checked.
std::string_view wire_name(AnthropicStreamEventType t) { return kEventTags[static_cast<std::size_t>(t)]; }
std::string_view wire_name(AnthropicBlockType t) { return kRecordBlockTags[static_cast<std::size_t>(t)]; }
std::string_view wire_name(AnthropicDeltaType t) { return kDeltaTags[static_cast<std::size_t>(t)]; }

Decoded<AnthropicStreamEventType> read_stream_event_tag(ValueRef event) {
  if (event.kind() != ValueKind::Object)
    return drovik::unexpected(invalid_type(event, "internally tagged enum StreamEvent"));
  return as_enum<AnthropicStreamEventType>(read_tag(event, "type", "internally tagged enum StreamEvent", kEventTags));
}

Decoded<AnthropicStreamEventType> read_stream_event_tag(std::string_view event_text) {
  // The lambda selects the ValueRef overload, so text and parsed input follow the same path from
  // here on.
  return read_json_text<AnthropicStreamEventType>(event_text,
                                                  [](ValueRef v) { return read_stream_event_tag(v); });
}

Decoded<AnthropicBlockType> read_content_block_tag(ValueRef block) {
  if (block.kind() != ValueKind::Object)
    return drovik::unexpected(invalid_type(block, "internally tagged enum ContentBlock"));
  return as_enum<AnthropicBlockType>(read_tag(block, "type", "internally tagged enum ContentBlock", kRecordBlockTags));
}

Decoded<AnthropicBlockType> read_content_block_start_tag(ValueRef content_block) {
  return as_enum<AnthropicBlockType>(
      read_payload_tag(content_block, "internally tagged enum ContentBlockStartPayload", kRecordBlockTags));
}

Decoded<AnthropicDeltaType> read_content_block_delta_tag(ValueRef delta) {
  return as_enum<AnthropicDeltaType>(
      read_payload_tag(delta, "internally tagged enum ContentBlockDeltaPayload", kDeltaTags));
}

// More lenient than read_usage in provider.cpp, which requires both counts: here a missing count
// becomes 0, so a caller cannot tell a missing count from a real zero.
Decoded<AnthropicUsage> read_anthropic_usage(ValueRef v) {
  static constexpr FieldSpec kFields[] = {{"input_tokens", Presence::Defaulted},
                                          {"output_tokens", Presence::Defaulted}};
  AnthropicUsage u;
  auto st = read_record(
      v, RecordName::structure("AnthropicUsage"), kFields,
      [&](std::size_t i, ValueRef x) { return read_into(x, i == 0 ? u.input_tokens : u.output_tokens); }, kObjectOnly);
  if (!st) return drovik::unexpected(std::move(st).error());
  return u;
}

Decoded<MessageStartPayload> MessageStartPayload::deserialize(ValueRef v) {
  static constexpr FieldSpec kFields[] = {{"model", Presence::Optional}, {"usage", Presence::Optional}};
  MessageStartPayload p;
  auto st = read_record(
      v, RecordName::structure("MessageStartPayload"), kFields,
      [&](std::size_t i, ValueRef x) -> DecodeStatus {
        if (i == 0) return read_into(x, p.model);
        // A null usage leaves the optional empty, so it is not mistaken for a usage of zero
        // tokens.
        if (x.is_null()) return {};
        auto u = read_anthropic_usage(x);
        if (!u) return drovik::unexpected(std::move(u).error());
        p.usage = *u;
        return {};
      },
      kObjectOnly);
  if (!st) return drovik::unexpected(std::move(st).error());
  return p;
}

Decoded<MessageDeltaPayload> MessageDeltaPayload::deserialize(ValueRef v) {
  // Without a stop reason the optional stays empty, which the stream code takes to mean that the
  // reply has not finished yet.
  static constexpr FieldSpec kFields[] = {{"stop_reason", Presence::Optional}};
  MessageDeltaPayload p;
  auto st = read_record(
      v, RecordName::structure("MessageDeltaPayload"), kFields,
      [&](std::size_t, ValueRef x) { return read_into(x, p.stop_reason); }, kObjectOnly);
  if (!st) return drovik::unexpected(std::move(st).error());
  return p;
}

}  // namespace drovik::llm
