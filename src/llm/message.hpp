// One conversation turn and its content.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "llm/content.hpp"
#include "llm/tool.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

enum class Role : std::uint8_t { System, User, Assistant, Tool };
std::string_view wire_name(Role r);

struct MessageContent {
  std::variant<std::string, ImageContent, std::vector<ContentPart>> v;

  bool operator==(const MessageContent&) const = default;

  static MessageContent text(std::string t) { return {std::move(t)}; }
  static MessageContent image(ImageContent i) { return {std::move(i)}; }
  static MessageContent parts(std::vector<ContentPart> p) { return {std::move(p)}; }

  // Text: the text (even empty). Image: none. Parts: the text parts joined by "\n", none if none.
  std::optional<std::string> text_content() const;
  std::vector<ContentPart> as_parts() const;
  std::vector<std::reference_wrapper<const ImageContent>> image_contents() const;
  std::vector<std::reference_wrapper<const AudioContent>> audio_contents() const;
  std::vector<std::reference_wrapper<const VideoContent>> video_contents() const;
  std::vector<std::reference_wrapper<const FileContent>> file_contents() const;
  bool has_images() const { return !image_contents().empty(); }
  bool has_audio() const { return !audio_contents().empty(); }
  bool has_video() const { return !video_contents().empty(); }
  bool has_files() const { return !file_contents().empty(); }

  // Text as a string, Image as its object (no "type"), Parts as an array.
  LlmResult<nlohmann::ordered_json> to_json() const;
};

struct ChatMessage {
  Role role = Role::User;
  MessageContent content;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
  std::vector<ToolCall> tool_calls;
  std::optional<ToolOutput> tool_result;

  bool operator==(const ChatMessage&) const = default;

  static ChatMessage system(std::string text) { return of(Role::System, std::move(text)); }
  static ChatMessage user(std::string text) { return of(Role::User, std::move(text)); }
  static ChatMessage assistant(std::string text) { return of(Role::Assistant, std::move(text)); }
  static ChatMessage tool(std::string text) { return of(Role::Tool, std::move(text)); }
  static ChatMessage of(Role role, std::string text) {
    ChatMessage m;
    m.role = role;
    m.content = MessageContent::text(std::move(text));
    return m;
  }

  // The tool-role message answering call `call_id` of tool `name` with `output`.
  static ChatMessage tool_result_message(std::string call_id, std::string name, ToolOutput output);

  // For a tool-role message: (data, override). Nothing for other roles.
  struct ToolResultView {
    drovik::Json data;
    const LlmPayload* override_payload = nullptr;  // points into the message
  };
  std::optional<ToolResultView> tool_result_view() const;

  // Compact members in declaration order; absent optionals and an empty tool_calls left out.
  LlmResult<nlohmann::ordered_json> to_json() const;
};

LlmResult<nlohmann::ordered_json> messages_to_json(const std::vector<ChatMessage>& messages);

// Every media source of the conversation must be sendable to `target` as it stands
// (see check_media_sendable).
LlmResult<void> check_messages_sendable(const std::vector<ChatMessage>& messages, ProviderId target);

}  // namespace drovik::llm
