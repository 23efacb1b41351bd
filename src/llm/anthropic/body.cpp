// The request body of the Anthropic Messages interface.
#include <string>
#include <vector>

#include "llm/anthropic/provider.hpp"
#include "llm/content_warnings.hpp"
#include "llm/openai/chat_body.hpp"
#include "llm/request_text.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace drovik::llm {

namespace {

constexpr std::string_view kTarget = "drovik_llm::providers::anthropic";

// The library turns a list whose items are all two-element lists starting with a string into an
// object, so this yields an object and not an array. Any member added here must keep that shape.
drovik::Json text_block(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

// Picks the block by the type of the file's source. A null result tells message_blocks to leave
// the part out, and each branch returning null reports the loss first, so content is not dropped
// silently.
drovik::Json document_block(const FileContent& f) {
  return std::visit(
      [&](const auto& src) -> drovik::Json {
        using S = std::decay_t<decltype(src)>;
        if constexpr (std::is_same_v<S, ImageSource::Url>) {
          return {{"type", "document"}, {"source", {{"type", "url"}, {"url", src.url}}}};
        } else if constexpr (std::is_same_v<S, ImageSource::Base64>) {
          return {{"type", "document"},
                  {"source", {{"type", "base64"}, {"media_type", f.media_type}, {"data", src.data}}}};
        } else if constexpr (std::is_same_v<S, ImageSource::File>) {
          DROVIK_WARN(kTarget,
                      "anthropic: local file source is not supported — use a URL or base64 source instead; file "
                      "content dropped.");
          return nullptr;
        } else if constexpr (std::is_same_v<S, ImageSource::ProviderFile>) {
          // A file id has meaning only at the provider that issued it, so an id from elsewhere is
          // dropped here instead of being sent.
          if (src.provider == ProviderId::Anthropic)
            return {{"type", "document"}, {"source", {{"type", "file"}, {"file_id", src.id}}}};
          warn_provider_file_needs_rehost(ProviderId::Anthropic, src, "document");
          return nullptr;
        } else {
          warn_handle_needs_store(ProviderId::Anthropic, src, "document");
          return nullptr;
        }
      },
      f.source.v);
}

drovik::Json message_blocks(const std::vector<ContentPart>& parts) {
  // Starting from an array and not from a null value makes the result [] when there are no parts
  // or all were dropped. The order of the parts is kept: text, audio, image gives a text block
  // followed by an image block.
  drovik::Json out = drovik::Json::array();
  for (const auto& part : parts) {
    drovik::Json block = std::visit(
        [](const auto& p) -> drovik::Json {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, ContentPart::Text>) {
            return text_block(p.text);
          } else if constexpr (std::is_same_v<P, ImageContent>) {
            return anthropic_image_block(p);
          } else if constexpr (std::is_same_v<P, FileContent>) {
            return document_block(p);
          } else if constexpr (std::is_same_v<P, AudioContent>) {
            DROVIK_WARN(kTarget, "anthropic: audio chat input is not supported; audio content dropped.");
            return nullptr;
          } else {
            DROVIK_WARN(kTarget, "anthropic: video chat input is not supported; video content dropped.");
            return nullptr;
          }
        },
        part.v);
    if (!block.is_null()) out.push_back(std::move(block));
  }
  return out;
}

drovik::Json one_text_block_of_json(const drovik::Json& value) {
  return drovik::Json::array({text_block(value.dump())});
}

// The content of the tool_result block answering a tool call.
drovik::Json tool_result_content(const ChatMessage& m) {
  auto view = m.tool_result_view();
  // The tool_result block still goes out when there is no result to show, with an empty string as
  // content, because the service expects an answer to each tool_use block it issued.
  if (!view) return std::string();
  if (!view->override_payload) return anthropic_tool_result_content(view->data);
  return std::visit(
      [&](const auto& o) -> drovik::Json {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, LlmPayload::Text>) {
          return o.text;
        } else if constexpr (std::is_same_v<O, LlmPayload::Json>) {
          // A string goes out as it is, since dumping it would put JSON quotes into the text the
          // model reads. Any other value is dumped: {"n":1} becomes one text block whose text is
          // {"n":1}.
          if (o.value.is_string()) return o.value;
          return one_text_block_of_json(o.value);
        } else if constexpr (std::is_same_v<O, LlmPayload::Parts>) {
          auto parts = content_parts_to_json(o.parts);
          if (!parts) return std::string();
          return drovik::Json(*parts);  // the dynamic value keeps keys sorted
        } else {
          // An override made for another provider is passed over, and the tool's plain data is
          // used as if no override were set.
          if (o.provider == ProviderId::Anthropic) return o.value;
          return anthropic_tool_result_content(view->data);
        }
      },
      view->override_payload->v);
}

// Fits a message into the two roles used here, user and assistant. build_anthropic_messages_body
// takes system messages out beforehand; one that reached this point would be sent as user.
drovik::Json convert_message(const ChatMessage& m) {
  if (m.role == Role::Assistant && !m.tool_calls.empty()) {
    drovik::Json blocks = drovik::Json::array();
    // Text comes before the tool calls, and empty text adds no block because the service refuses
    // empty text blocks.
    if (auto text = m.content.text_content(); text && !text->empty()) blocks.push_back(text_block(*text));
    for (const auto& c : m.tool_calls)
      blocks.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", c.arguments}});
    return {{"role", "assistant"}, {"content", std::move(blocks)}};
  }
  // Tool results travel in a user message and are tied to their call by id. A tool message without
  // an id cannot be tied to a call, so it falls through to the last return and goes out as
  // ordinary user content.
  if (m.role == Role::Tool && m.tool_call_id) {
    drovik::Json block = {{"type", "tool_result"}, {"tool_use_id", *m.tool_call_id}, {"content", tool_result_content(m)}};
    return {{"role", "user"}, {"content", drovik::Json::array({std::move(block)})}};
  }
  return {{"role", m.role == Role::Assistant ? "assistant" : "user"}, {"content", anthropic_content_value(m.content)}};
}

}  // namespace

drovik::Json anthropic_image_block(const ImageContent& image) {
  return std::visit(
      [&](const auto& src) -> drovik::Json {
        using S = std::decay_t<decltype(src)>;
        if constexpr (std::is_same_v<S, ImageSource::Url>) {
          return {{"type", "image"}, {"source", {{"type", "url"}, {"url", src.url}}}};
        } else if constexpr (std::is_same_v<S, ImageSource::Base64>) {
          // Base64 data needs a media type beside it, so an image that names none is declared as
          // PNG.
          return {{"type", "image"},
                  {"source",
                   {{"type", "base64"}, {"media_type", image.media_type.value_or("image/png")}, {"data", src.data}}}};
        } else if constexpr (std::is_same_v<S, ImageSource::File>) {
          DROVIK_WARN(kTarget,
                      "anthropic: local file source is not supported — use a URL or base64 source instead; image "
                      "content dropped.");
          return nullptr;
        } else if constexpr (std::is_same_v<S, ImageSource::ProviderFile>) {
          if (src.provider == ProviderId::Anthropic)
            return {{"type", "image"}, {"source", {{"type", "file"}, {"file_id", src.id}}}};
          warn_provider_file_needs_rehost(ProviderId::Anthropic, src, "image");
          return nullptr;
        } else {
          warn_handle_needs_store(ProviderId::Anthropic, src, "image");
          return nullptr;
        }
      },
      image.source.v);
}

drovik::Json anthropic_content_value(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content.v)) return *text;
  if (const auto* image = std::get_if<ImageContent>(&content.v)) {
    drovik::Json out = drovik::Json::array();
    // A lone image that cannot be sent leaves an empty array, not a null content value.
    if (auto block = anthropic_image_block(*image); !block.is_null()) out.push_back(std::move(block));
    return out;
  }
  return message_blocks(std::get<std::vector<ContentPart>>(content.v));
}

drovik::Json anthropic_tool_result_content(const drovik::Json& data) {
  if (data.is_string()) return data;
  return one_text_block_of_json(data);
}

std::string anthropic_structured_output_instruction(const drovik::Json& response_format) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw. The schema is indented by two spaces.
  const drovik::Json& schema = response_format_schema(response_format);
  return "You must respond with a JSON object that matches this exact JSON Schema:\n\n" + schema.dump(2, ' ', false, drovik::Json::error_handler_t::replace) +
         "\n\nRespond with ONLY the JSON object — no other text, no markdown, no code fences.";
}

drovik::Json build_anthropic_messages_body(std::string_view default_model, const CompletionRequest& request,
                                             bool stream) {
  drovik::Json messages = drovik::Json::array();
  std::vector<std::string> system;
  for (const auto& m : request.messages) {
    // System text belongs in the top-level system field, so it is collected from any position in
    // the conversation and never enters the messages array.
    if (m.role == Role::System) {
      if (auto text = m.content.text_content()) system.push_back(std::move(*text));
      continue;
    }
    messages.push_back(convert_message(m));
  }
  // The service requires max_tokens, hence a default when the request sets none. The optional
  // fields further down are added only when set, which leaves their defaults to the service.
  drovik::Json body = {{"model", request.model ? *request.model : std::string(default_model)},
                         {"messages", std::move(messages)},
                         {"max_tokens", request.max_tokens.value_or(kAnthropicDefaultMaxTokens)},
                         {"stream", stream}};
  const std::string joined = join_texts(system, "\n\n");
  if (request.response_format) {
    std::string instruction = anthropic_structured_output_instruction(*request.response_format);
    // The format instruction comes first and the caller's system texts follow. With texts A and B
    // the field reads instruction, blank line, A, blank line, B; without a response format it is
    // just A, blank line, B. With neither, the field is absent.
    body["system"] = system.empty() ? instruction : instruction + "\n\n" + joined;
  } else if (!system.empty()) {
    body["system"] = std::move(joined);
  }
  if (request.temperature) body["temperature"] = f32_wire(*request.temperature);
  if (request.top_p) body["top_p"] = f32_wire(*request.top_p);
  if (!request.tools.empty()) {
    drovik::Json tools = drovik::Json::array();
    for (const auto& t : request.tools)
      tools.push_back({{"name", t.name}, {"description", t.description}, {"input_schema", t.parameters}});
    body["tools"] = std::move(tools);
  }
  return body;
}

}  // namespace drovik::llm
