/*
 * Works on chat messages: gathers text and media from their content, packs and unpacks tool
 * results, writes messages as JSON and checks that their media can be sent to a provider. Content
 * is a plain string, a single image or a list of parts, and the accessors hide that difference
 * from callers. Before a request, check_messages_sendable passes each media source to
 * check_media_sendable, looking in tool results as well as in the content. Checks and
 * serialization stop at the first error.
 */
#include "llm/message.hpp"

#include <array>

#include "runtime/json.hpp"

namespace drovik::llm {
namespace {

// Indexed by the Role value in wire_name, so the order must follow the enum.
constexpr std::array<std::string_view, 4> kRoleNames = {"system", "user", "assistant", "tool"};

// Collects the parts of type T in list order, or nothing when the content is not a part list. The
// references point into c, so they are valid only while c lives and its parts are unchanged.
template <class T>
std::vector<std::reference_wrapper<const T>> parts_of(const MessageContent& c) {
  std::vector<std::reference_wrapper<const T>> out;
  if (const auto* parts = std::get_if<std::vector<ContentPart>>(&c.v)) {
    for (const auto& p : *parts) {
      if (const auto* x = std::get_if<T>(&p.v)) out.emplace_back(*x);
    }
  }
  return out;
}

// Goes kind by kind, not in message order: with an unsendable audio part ahead of an unsendable
// image, the image is the one reported.
LlmResult<void> check_content(const MessageContent& c, ProviderId target) {
  for (const ImageContent& i : c.image_contents()) {
    if (auto st = check_media_sendable(i.source, target, "image"); !st) return st;
  }
  for (const AudioContent& a : c.audio_contents()) {
    if (auto st = check_media_sendable(a.source, target, "audio"); !st) return st;
  }
  for (const VideoContent& v : c.video_contents()) {
    if (auto st = check_media_sendable(v.source, target, "video"); !st) return st;
  }
  for (const FileContent& f : c.file_contents()) {
    if (auto st = check_media_sendable(f.source, target, "document"); !st) return st;
  }
  return {};
}

}  // namespace

std::string_view wire_name(Role r) { return kRoleNames[static_cast<std::size_t>(r)]; }

std::optional<std::string> MessageContent::text_content() const {
  if (const auto* t = std::get_if<std::string>(&v)) return *t;
  const auto* parts = std::get_if<std::vector<ContentPart>>(&v);
  if (!parts) return std::nullopt;
  // Staying empty until a text part is found keeps "no text" apart from "empty text". A list of
  // images gives nullopt, one empty text part gives "", and the parts "" and "a" give "\na".
  std::optional<std::string> out;
  for (const auto& p : *parts) {
    const auto* t = std::get_if<ContentPart::Text>(&p.v);
    if (!t) continue;
    if (out) {
      out->push_back('\n');
      out->append(t->text);
    } else {
      out = t->text;
    }
  }
  return out;
}

std::vector<ContentPart> MessageContent::as_parts() const {
  if (const auto* t = std::get_if<std::string>(&v)) return {ContentPart::text(*t)};
  if (const auto* i = std::get_if<ImageContent>(&v)) return {ContentPart{*i}};
  return std::get<std::vector<ContentPart>>(v);
}

std::vector<std::reference_wrapper<const ImageContent>> MessageContent::image_contents() const {
  // A single image can be the whole content without a part list, which parts_of would miss. The
  // other media kinds are looked up in part lists alone.
  if (const auto* i = std::get_if<ImageContent>(&v)) return {std::cref(*i)};
  return parts_of<ImageContent>(*this);
}
std::vector<std::reference_wrapper<const AudioContent>> MessageContent::audio_contents() const {
  return parts_of<AudioContent>(*this);
}
std::vector<std::reference_wrapper<const VideoContent>> MessageContent::video_contents() const {
  return parts_of<VideoContent>(*this);
}
std::vector<std::reference_wrapper<const FileContent>> MessageContent::file_contents() const {
  return parts_of<FileContent>(*this);
}

LlmResult<nlohmann::ordered_json> MessageContent::to_json() const {
  if (const auto* t = std::get_if<std::string>(&v)) return nlohmann::ordered_json(*t);
  if (const auto* i = std::get_if<ImageContent>(&v)) return image_content_to_json(*i);
  return content_parts_to_json(std::get<std::vector<ContentPart>>(v));
}

// Stores simple outputs as plain content. A string without an override becomes the content text
// and null becomes empty text, both leaving tool_result unset. Anything else, such as the number 5
// or an output with an override, is kept whole in tool_result beside empty content.
ChatMessage ChatMessage::tool_result_message(std::string call_id, std::string name, ToolOutput output) {
  ChatMessage m;
  m.role = Role::Tool;
  m.tool_call_id = std::move(call_id);
  m.name = std::move(name);
  if (!output.llm_override && output.data.is_string()) {
    m.content = MessageContent::text(output.data.get<std::string>());
  } else if (!output.llm_override && output.data.is_null()) {
    m.content = MessageContent::text("");
  } else {
    m.content = MessageContent::text("");
    m.tool_result = std::move(output);
  }
  return m;
}

// Reverses tool_result_message, except that a null output comes back as the string "". The
// override pointer refers to this message's own tool_result, so the view must not outlive the
// message.
std::optional<ChatMessage::ToolResultView> ChatMessage::tool_result_view() const {
  if (role != Role::Tool) return std::nullopt;
  if (tool_result) {
    return ToolResultView{tool_result->data, tool_result->llm_override ? &*tool_result->llm_override : nullptr};
  }
  return ToolResultView{drovik::Json(content.text_content().value_or("")), nullptr};
}

LlmResult<nlohmann::ordered_json> ChatMessage::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["role"] = std::string(wire_name(role));
  // Content may fail to serialize, for instance over a file path that is not UTF-8, and the whole
  // message then fails. Optional members are written only when set, and an empty tool_calls list
  // is left out.
  auto c = content.to_json();
  if (!c) return drovik::unexpected(std::move(c).error());
  o["content"] = std::move(c).value();
  if (tool_call_id) o["tool_call_id"] = *tool_call_id;
  if (name) o["name"] = *name;
  if (!tool_calls.empty()) o["tool_calls"] = tool_calls_to_json(tool_calls);
  if (tool_result) {
    auto r = tool_result->to_json();
    if (!r) return drovik::unexpected(std::move(r).error());
    o["tool_result"] = std::move(r).value();
  }
  return o;
}

LlmResult<nlohmann::ordered_json> messages_to_json(const std::vector<ChatMessage>& messages) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& m : messages) {
    auto j = m.to_json();
    if (!j) return drovik::unexpected(std::move(j).error());
    a.push_back(std::move(j).value());
  }
  return a;
}

// Checks the content of each message first, then the override of its tool result.
LlmResult<void> check_messages_sendable(const std::vector<ChatMessage>& messages, ProviderId target) {
  for (const auto& m : messages) {
    if (auto st = check_content(m.content, target); !st) return st;
    if (m.tool_result && m.tool_result->llm_override) {
      // An override made of parts can carry media of its own, while tool_result_message leaves the
      // content beside it empty, so checking the content alone would miss it. The parts are copied
      // into a temporary MessageContent to reuse check_content.
      if (const auto* p = std::get_if<LlmPayload::Parts>(&m.tool_result->llm_override->v)) {
        if (auto st = check_content(MessageContent::parts(p->parts), target); !st) return st;
      }
    }
  }
  return {};
}

}  // namespace drovik::llm
