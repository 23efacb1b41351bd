// The request body of the Gemini generate-content interface.
#include <string>
#include <vector>

#include "llm/content_warnings.hpp"
#include "llm/gemini/provider.hpp"
#include "llm/openai/chat_body.hpp"
#include "llm/request_text.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace drovik::llm {

namespace {

constexpr std::string_view kGeminiBodyTarget = "drovik_llm::providers::gemini";

drovik::Json text_part(std::string text) { return {{"text", std::move(text)}}; }

// A media part from its source, MIME type and kind word ("image", "audio", "video", "file").
drovik::Json media_part(const ImageSource& source, const std::string& mime, std::string_view kind) {
  // A null result means the source cannot be sent. Callers test for it before they push the part,
  // so a dropped medium leaves no null entry in "parts".
  return std::visit(
      [&](const auto& src) -> drovik::Json {
        using S = std::decay_t<decltype(src)>;
        if constexpr (std::is_same_v<S, ImageSource::Url>) {
          return {{"fileData", {{"fileUri", src.url}, {"mimeType", mime}}}};
        } else if constexpr (std::is_same_v<S, ImageSource::Base64>) {
          return {{"inlineData", {{"data", src.data}, {"mimeType", mime}}}};
        } else if constexpr (std::is_same_v<S, ImageSource::File>) {
          DROVIK_WARN(kGeminiBodyTarget, "gemini: local file source is not supported — use a URL or base64 source instead; " +
                                   std::string(kind) + " content dropped.");
          return nullptr;
        } else if constexpr (std::is_same_v<S, ImageSource::ProviderFile>) {
          // An uploaded file is referenced by its id, and that id goes out only when Gemini itself
          // issued it. An id from another provider gets a warning and null.
          if (src.provider == ProviderId::Gemini) return {{"fileData", {{"fileUri", src.id}, {"mimeType", mime}}}};
          warn_provider_file_needs_rehost(ProviderId::Gemini, src, kind);
          return nullptr;
        } else {
          warn_handle_needs_store(ProviderId::Gemini, src, kind);
          return nullptr;
        }
      },
      source.v);
}

// The role here is "user" or "model"; tool results also travel as "user".
drovik::Json content(std::string_view role, drovik::Json parts) {
  return {{"role", role}, {"parts", std::move(parts)}};
}

// A tool result split in two: the JSON that goes inside "functionResponse", and the media that
// convert_message sends afterwards in a content of their own.
struct ToolResponse {
  drovik::Json response;
  std::vector<ContentPart> media;
};

// The response object of a tool result given as parts: the texts joined, the rest as media.
ToolResponse from_parts(const std::vector<ContentPart>& parts) {
  // Texts keep their order and are joined by newlines, wherever media stand between them: text
  // "a", an image, text "b" gives {"result": "a\nb"} and one media part.
  ToolResponse out;
  std::string text;
  // Tells "no text part" from "an empty text part", which the string alone cannot: one empty text
  // gives {"result": ""}, while media alone give {}.
  bool any_text = false;
  for (const auto& p : parts) {
    if (const auto* t = std::get_if<ContentPart::Text>(&p.v)) {
      if (any_text) text += '\n';
      text += t->text;
      any_text = true;
    } else {
      out.media.push_back(p);
    }
  }
  out.response = any_text ? drovik::Json{{"result", std::move(text)}} : drovik::Json::object();
  return out;
}

// Picks the source of the answer in order of precedence: the structured tool result before the
// message content, and within that result the override meant for the model before the plain data.
ToolResponse tool_response(const ChatMessage& m) {
  if (m.tool_result) {
    const auto& data = m.tool_result->data;
    if (!m.tool_result->llm_override) return {gemini_function_response_object(data), {}};
    return std::visit(
        [&](const auto& o) -> ToolResponse {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, LlmPayload::Text>) {
            return {{{"result", o.text}}, {}};
          } else if constexpr (std::is_same_v<O, LlmPayload::Json>) {
            return {gemini_function_response_object(o.value), {}};
          } else if constexpr (std::is_same_v<O, LlmPayload::Parts>) {
            return from_parts(o.parts);
          } else {
            // A payload written for one provider is used only by that provider. Gemini's own goes
            // out exactly as given, without the "result" wrapping; one for another provider is
            // ignored and the plain data is sent instead.
            if (o.provider == ProviderId::Gemini) return {o.value, {}};
            return {gemini_function_response_object(data), {}};
          }
        },
        m.tool_result->llm_override->v);
  }
  if (const auto* text = std::get_if<std::string>(&m.content.v)) return {{{"result", *text}}, {}};
  // An image has no text to put in the response, so the object stays empty and the image follows
  // as media.
  if (const auto* image = std::get_if<ImageContent>(&m.content.v)) return {drovik::Json::object(), {ContentPart{*image}}};
  return from_parts(std::get<std::vector<ContentPart>>(m.content.v));
}

// Appends the entries of one message to `contents`, in conversation order. A message can add none
// (system), one, or two (a tool result with media).
void convert_message(const ChatMessage& m, drovik::Json& contents) {
  switch (m.role) {
    // build_gemini_body collects system texts itself, since they go into "systemInstruction" and
    // not into the conversation.
    case Role::System: return;
    case Role::User: contents.push_back(content("user", gemini_content_parts(m.content))); return;
    case Role::Assistant: {
      drovik::Json parts = gemini_content_parts(m.content);
      // A message that only calls tools often has "" as its content, which gemini_content_parts
      // turns into {"text": ""}. Such empty texts are removed when calls follow: "" with one call
      // leaves just the "functionCall" part. Without calls the empty text stays, so the turn keeps
      // a part.
      if (!m.tool_calls.empty()) {
        drovik::Json kept = drovik::Json::array();
        // Parts are moved out one by one; `parts` is replaced by `kept` below and must not be read
        // in between.
        for (auto& p : parts) {
          auto t = p.find("text");
          if (t != p.end() && t->is_string() && t->get_ref<const std::string&>().empty()) continue;
          kept.push_back(std::move(p));
        }
        // Calls come after the texts. Only the name and arguments are sent, so a later result is
        // tied to its call by name.
        for (const auto& c : m.tool_calls) kept.push_back({{"functionCall", {{"name", c.name}, {"args", c.arguments}}}});
        parts = std::move(kept);
      }
      contents.push_back(content("model", std::move(parts)));
      return;
    }
    case Role::Tool: {
      // With no call id there is no call to answer, so the message goes out as ordinary user
      // content and its structured result is not looked at.
      if (!m.tool_call_id) {
        contents.push_back(content("user", gemini_content_parts(m.content)));
        return;
      }
      ToolResponse r = tool_response(m);
      // The response is moved out of `r` here; only `r.media` may be used after this.
      drovik::Json call = {{"functionResponse", {{"name", m.name.value_or("unknown")}, {"response", std::move(r.response)}}}};
      contents.push_back(content("user", drovik::Json::array({std::move(call)})));
      // Media form a second user content right behind the response. If there are none, or none of
      // them can be sent, that content is left out.
      drovik::Json media = drovik::Json::array();
      for (const auto& p : r.media)
        if (auto j = gemini_part(p); !j.is_null()) media.push_back(std::move(j));
      if (!media.empty()) contents.push_back(content("user", std::move(media)));
      return;
    }
  }
}

}  // namespace

// Arrays, scalars and null are wrapped too: [1, 2] becomes {"result": [1, 2]} and null becomes
// {"result": null}.
drovik::Json gemini_function_response_object(const drovik::Json& data) {
  if (data.is_object()) return data;
  return {{"result", data}};
}

drovik::Json gemini_image_part(const ImageContent& image) {
  return media_part(image.source, image.media_type.value_or("image/png"), "image");
}

// Images, audio and video fall back to a default MIME type when they carry none; the last branch
// passes its own type on as it is.
drovik::Json gemini_part(const ContentPart& part) {
  return std::visit(
      [](const auto& p) -> drovik::Json {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ContentPart::Text>) {
          return text_part(p.text);
        } else if constexpr (std::is_same_v<P, ImageContent>) {
          return gemini_image_part(p);
        } else if constexpr (std::is_same_v<P, AudioContent>) {
          return media_part(p.source, p.media_type.value_or("audio/mp3"), "audio");
        } else if constexpr (std::is_same_v<P, VideoContent>) {
          return media_part(p.source, p.media_type.value_or("video/mp4"), "video");
        } else {
          return media_part(p.source, p.media_type, "file");
        }
      },
      part.v);
}

// The result is an array even when every part was dropped, in which case it is empty.
drovik::Json gemini_content_parts(const MessageContent& c) {
  drovik::Json out = drovik::Json::array();
  if (const auto* text = std::get_if<std::string>(&c.v)) {
    out.push_back(text_part(*text));
  } else if (const auto* image = std::get_if<ImageContent>(&c.v)) {
    if (auto j = gemini_image_part(*image); !j.is_null()) out.push_back(std::move(j));
  } else {
    for (const auto& p : std::get<std::vector<ContentPart>>(c.v))
      if (auto j = gemini_part(p); !j.is_null()) out.push_back(std::move(j));
  }
  return out;
}

// System messages are gathered from anywhere in the conversation and joined by a blank line, so
// their position is lost; the others keep their order. Optional sections are added only when they
// have something to say.
drovik::Json build_gemini_body(const CompletionRequest& request) {
  drovik::Json contents = drovik::Json::array();
  std::vector<std::string> system;
  for (const auto& m : request.messages) {
    if (m.role == Role::System) {
      // A system message without text content adds nothing, not even an empty paragraph.
      if (auto text = m.content.text_content()) system.push_back(std::move(*text));
      continue;
    }
    convert_message(m, contents);
  }
  drovik::Json body = {{"contents", std::move(contents)}};
  if (!system.empty()) {
    body["systemInstruction"] = {{"parts", drovik::Json::array({text_part(join_texts(system, "\n\n"))})}};
  }
  // Only options the request sets are written, and an empty object is never attached, so unset
  // options are left to the service.
  drovik::Json config = drovik::Json::object();
  if (request.temperature) config["temperature"] = f32_wire(*request.temperature);
  if (request.max_tokens) config["maxOutputTokens"] = *request.max_tokens;
  if (request.top_p) config["topP"] = f32_wire(*request.top_p);
  if (request.response_format) {
    config["responseMimeType"] = "application/json";
    config["responseSchema"] = response_format_schema(*request.response_format);
  }
  if (!config.empty()) body["generationConfig"] = std::move(config);
  // All functions share one entry of "tools": functions a and b give [{"functionDeclarations": [a,
  // b]}].
  if (!request.tools.empty()) {
    drovik::Json decls = drovik::Json::array();
    for (const auto& t : request.tools)
      decls.push_back({{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}});
    body["tools"] = drovik::Json::array({{{"functionDeclarations", std::move(decls)}}});
  }
  return body;
}

}  // namespace drovik::llm
