/*
 * Turns a completion request into the JSON body that one fal.ai endpoint expects. fal_request_body
 * asks fal_dialect for the format and hands over to the chat, Responses or prompt builder. The
 * first two map the conversation message by message, while the third flattens it into a transcript
 * with media URLs beside it. All three share one rule for the model and one routine for the
 * sampling settings. Nothing is kept between calls, and output order follows message order.
 */
#include "llm/fal/bodies.hpp"

#include <cmath>
#include <vector>

#include "llm/content_warnings.hpp"
#include "llm/generated.hpp"
#include "llm/openai/chat_body.hpp"
#include "llm/openai/responses_format.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

namespace {

using json = drovik::Json;

std::string body_model(std::string_view default_model, const CompletionRequest& r) {
  return r.model ? *r.model : std::string(default_model);
}

// fal.ai reads sampling settings as 64-bit numbers: a 32-bit value goes out widened, a value that is not
// finite as null.

void put_settings(json& body, const CompletionRequest& r, std::string_view max_tokens_key, bool with_top_p) {
  // A setting the request leaves out adds no key at all, rather than a null.
  if (r.max_tokens) body[std::string(max_tokens_key)] = *r.max_tokens;
  if (r.response_format) body["response_format"] = *r.response_format;
  if (r.temperature) body["temperature"] = widened_number(*r.temperature);
  if (with_top_p && r.top_p) body["top_p"] = widened_number(*r.top_p);
}

// Arguments travel as JSON text inside a string, not as a nested object, hence the dump(): the
// object {"n":1} goes out as a seven-character string.
json chat_tool_calls(const std::vector<ToolCall>& calls) {
  json arr = json::array();
  for (const auto& c : calls)
    arr.push_back({{"function", {{"arguments", c.arguments.dump()}, {"name", c.name}}}, {"id", c.id}, {"type", "function"}});
  return arr;
}

// Appends one message, or two for a tool result with media: the tool message holds only the text,
// so the remaining parts follow it as a user message.
void chat_message(const ChatMessage& m, json& out) {
  json obj = json::object();
  obj["role"] = std::string(wire_name(m.role));
  std::vector<ContentPart> extra;
  if (m.role == Role::Tool) {
    auto r = tool_result_text(m, ProviderId::Fal);
    obj["content"] = std::move(r.text);
    extra = std::move(r.parts);
  } else {
    obj["content"] = openai_message_content(m.content);
  }
  if (m.tool_call_id) obj["tool_call_id"] = *m.tool_call_id;
  if (!m.tool_calls.empty()) obj["tool_calls"] = chat_tool_calls(m.tool_calls);
  out.push_back(std::move(obj));
  json parts = json::array();
  for (const auto& p : extra) {
    json j = openai_format_user_parts(p);
    // Null stands for a part this format cannot express. Skipping it keeps nulls out of the array,
    // and if nothing is left no user message is added.
    if (!j.is_null()) parts.push_back(std::move(j));
  }
  if (!parts.empty()) out.push_back({{"content", std::move(parts)}, {"role", "user"}});
}

// One message can become several items, because tool calls and tool results are entries of the
// input list itself here, not fields of a message.
void responses_items(const ChatMessage& m, json& out) {
  if (m.role == Role::Tool) {
    auto r = tool_result_text(m, ProviderId::Responses);
    out.push_back({{"call_id", m.tool_call_id.value_or("")}, {"output", std::move(r.text)},
                   {"type", "function_call_output"}});
    json parts = json::array();
    for (const auto& p : r.parts)
      if (auto j = responses_input_parts(p, "input_text")) parts.push_back(std::move(*j));
    if (!parts.empty()) out.push_back({{"content", std::move(parts)}, {"role", "user"}});
    return;
  }
  // The text type depends on who spoke: earlier assistant turns are output_text, everything else
  // is input_text.
  const std::string_view text_type = m.role == Role::Assistant ? "output_text" : "input_text";
  json content = json::array();
  if (const auto* t = std::get_if<std::string>(&m.content.v)) {
    content.push_back({{"text", *t}, {"type", std::string(text_type)}});
  } else if (const auto* img = std::get_if<ImageContent>(&m.content.v)) {
    json part = responses_input_image(img->source, img->media_type);
    if (!part.is_null()) content.push_back(std::move(part));
  } else {
    for (const auto& p : std::get<std::vector<ContentPart>>(m.content.v))
      if (auto j = responses_input_parts(p, text_type)) content.push_back(std::move(*j));
  }
  out.push_back({{"content", std::move(content)}, {"role", std::string(wire_name(m.role))}});
  // Each call follows its message as a separate item; call_id is what ties it to the
  // function_call_output item of the later tool result.
  for (const auto& c : m.tool_calls)
    out.push_back({{"arguments", c.arguments.dump()}, {"call_id", c.id}, {"name", c.name}, {"type", "function_call"}});
}

// The separator is written only between pieces: "a" then "b" with "\n" gives "a\nb", with nothing
// before the first.
void join_into(std::string& acc, std::string_view piece, std::string_view sep) {
  if (!acc.empty()) acc += sep;
  acc += piece;
}

}  // namespace

std::optional<std::string> fal_media_url(const ImageSource& source, ContentKind kind) {
  // Used only to name the kind of media in the warnings.
  const std::string_view word = wire_name(kind);
  if (const auto* u = std::get_if<ImageSource::Url>(&source.v)) return u->url;
  if (const auto* f = std::get_if<ImageSource::ProviderFile>(&source.v)) {
    if (f->provider == ProviderId::Fal) return f->id;
    warn_provider_file_needs_rehost(ProviderId::Fal, *f, word);
    return std::nullopt;
  }
  if (const auto* h = std::get_if<ImageSource::Handle>(&source.v)) warn_handle_needs_store(ProviderId::Fal, *h, word);
  return std::nullopt;
}

// FalChatModel::stream also calls this directly and then adds its own key, so the result has to
// stay a JSON object.
json fal_chat_body(std::string_view default_model, const CompletionRequest& r) {
  json messages = json::array();
  for (const auto& m : r.messages) chat_message(m, messages);
  json body = {{"messages", std::move(messages)}, {"model", body_model(default_model, r)}};
  put_settings(body, r, "max_tokens", true);
  if (!r.tools.empty()) {
    json tools = json::array();
    for (const auto& t : r.tools)
      tools.push_back({{"function", {{"description", t.description}, {"name", t.name}, {"parameters", t.parameters}}},
                       {"type", "function"}});
    body["tools"] = std::move(tools);
  }
  return body;
}

json fal_responses_body(std::string_view default_model, const CompletionRequest& r) {
  json input = json::array();
  for (const auto& m : r.messages) responses_items(m, input);
  json body = {{"input", std::move(input)}, {"model", body_model(default_model, r)}};
  // The token limit has a different key in this format, and top_p is not sent.
  put_settings(body, r, "max_output_tokens", false);
  // Tools are flat here, with name and parameters beside the type; the chat format nests them
  // under "function".
  if (!r.tools.empty()) {
    json tools = json::array();
    for (const auto& t : r.tools)
      tools.push_back({{"description", t.description}, {"name", t.name}, {"parameters", t.parameters}, {"type", "function"}});
    body["tools"] = std::move(tools);
  }
  return body;
}

// System text is collected apart from the transcript. System "Be brief.", user "Hi" and assistant
// "Hello" give the system_prompt "Be brief." and the prompt "User: Hi\n\nAssistant: Hello". The
// request's tools are not read here.
json fal_prompt_body(std::string_view default_model, const CompletionRequest& r, PromptMedia media) {
  std::string system_prompt, prompt;
  std::vector<std::string> images;
  std::optional<std::string> audio, video;
  for (const auto& m : r.messages) {
    std::string text;
    std::optional<std::string> msg_audio, msg_video;
    if (const auto* t = std::get_if<std::string>(&m.content.v)) {
      text = *t;
    } else if (const auto* img = std::get_if<ImageContent>(&m.content.v)) {
      if (auto u = fal_media_url(img->source, ContentKind::Image)) images.push_back(std::move(*u));
    } else {
      for (const auto& p : std::get<std::vector<ContentPart>>(m.content.v)) {
        if (const auto* t = std::get_if<ContentPart::Text>(&p.v)) {
          join_into(text, t->text, "\n");
        } else if (const auto* i = std::get_if<ImageContent>(&p.v)) {
          if (auto u = fal_media_url(i->source, ContentKind::Image)) images.push_back(std::move(*u));
        } else if (const auto* a = std::get_if<AudioContent>(&p.v)) {
          // A source without a usable URL leaves this empty, so the next audio part gets its turn:
          // the first usable one wins, not simply the first.
          if (!msg_audio) msg_audio = fal_media_url(a->source, ContentKind::Audio);
        } else if (const auto* v = std::get_if<VideoContent>(&p.v)) {
          if (!msg_video) msg_video = fal_media_url(v->source, ContentKind::Video);
        }
      }
    }
    // Across messages the earliest usable audio or video is kept, whereas images from all messages
    // accumulate.
    if (!audio) audio = std::move(msg_audio);
    if (!video) video = std::move(msg_video);
    // This check must come after the media is collected: a message with only an image still
    // contributes its URL, but no bare "User: " line.
    if (text.empty()) continue;
    switch (m.role) {
      case Role::System: join_into(system_prompt, text, "\n\n"); break;
      case Role::User: join_into(prompt, "User: " + text, "\n\n"); break;
      case Role::Assistant: join_into(prompt, "Assistant: " + text, "\n\n"); break;
      case Role::Tool: join_into(prompt, "Tool result: " + text, "\n\n"); break;
    }
  }
  json body = {{"model", body_model(default_model, r)}, {"prompt", std::move(prompt)}};
  put_settings(body, r, "max_tokens", true);
  if (!system_prompt.empty()) body["system_prompt"] = std::move(system_prompt);
  // Only the kind of media the endpoint takes is sent; with TextOnly, all collected URLs are
  // dropped.
  if (media == PromptMedia::ImageUrls && !images.empty()) body["image_urls"] = std::move(images);
  if (media == PromptMedia::AudioUrl && audio) body["audio_url"] = std::move(*audio);
  if (media == PromptMedia::VideoUrl && video) body["video_url"] = std::move(*video);
  return body;
}

int fal_dialect(const FalLlmEndpoint& ep) {
  using E = FalLlmEndpoint::Kind;
  // For custom endpoints, formats 0 and 1 stand for themselves and anything above is a prompt
  // string: format 4 gives 2. The finer distinction is left to fal_request_body, which reads
  // ep.format again.
  switch (ep.kind) {
    case E::OpenAiChat:
    case E::OpenAiEmbeddings: return 0;
    case E::OpenAiResponses: return 1;
    case E::Custom: return ep.format <= 1 ? ep.format : 2;
    default: return 2;
  }
}

json fal_request_body(std::string_view default_model, const CompletionRequest& r, const FalLlmEndpoint& ep) {
  using E = FalLlmEndpoint::Kind;
  switch (fal_dialect(ep)) {
    case 0: return fal_chat_body(default_model, r);
    case 1: return fal_responses_body(default_model, r);
    default: break;
  }
  // Kinds not matched below, and custom format 2, stay text only. Custom format 4, for example,
  // reaches this point as dialect 2 and selects AudioUrl, so audio_url is the only media key it
  // can get.
  PromptMedia media = PromptMedia::TextOnly;
  if (ep.kind == E::Vision || (ep.kind == E::Custom && ep.format == 3)) media = PromptMedia::ImageUrls;
  else if (ep.kind == E::Audio || (ep.kind == E::Custom && ep.format == 4)) media = PromptMedia::AudioUrl;
  else if (ep.kind == E::Video || (ep.kind == E::Custom && ep.format >= 5)) media = PromptMedia::VideoUrl;
  return fal_prompt_body(default_model, r, media);
}

}  // namespace drovik::llm
