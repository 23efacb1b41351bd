/*
 * Turns a CompletionRequest into the JSON body of a chat-completions call. The three public
 * builders differ in the flavor they hand to build_body, which converts the messages in order and
 * then adds the settings the request carries. Ordinary content goes through openai_message_content
 * and tool results through tool_result_text; both rely on converters that visit the variant
 * holding a part or its source. A converter that cannot express a part warns and returns null, and
 * the callers skip nulls, so a content array never holds one. No state is kept between calls.
 */
#include "llm/openai/chat_body.hpp"

#include <charconv>
#include <cmath>

#include "llm/content_warnings.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/util.hpp"

namespace drovik::llm {

namespace {

constexpr std::string_view kChatBodyTarget = "drovik_llm::providers::openai_format";
// Indexed directly by the `kind` argument of the two wrappers below, which must therefore stay
// within 0 to 4. The converters pass literals (0 for images, 1 for audio, 3 for files), so
// reordering the words changes what the warnings say.
constexpr std::string_view kKindWords[] = {"image", "audio", "video", "file", "document"};

void warn_dropped(std::string_view message) { DROVIK_WARN(kChatBodyTarget, message); }

// The provider handed on is OpenAi for every flavor: the part converters that call this are not
// told which flavor they are building for.
void warn_handle_needs_store(const ImageSource::Handle& h, int kind) {
  llm::warn_handle_needs_store(ProviderId::OpenAi, h, kKindWords[kind]);
}

void warn_provider_file_needs_rehost(const ImageSource::ProviderFile& f, int kind) {
  llm::warn_provider_file_needs_rehost(ProviderId::OpenAi, f, kKindWords[kind]);
}

drovik::Json image_url_part(std::string url) {
  return {{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}};
}

// substr clamps to the length of `s`, so a text shorter than the prefix compares unequal instead
// of being read past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 0x7F can be in a signed char.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A file name for an inline document: the given one, else "document" with the subtype as the
// extension ("application/pdf" gives "document.pdf").
std::string document_filename(const FileContent& f) {
  // An empty name counts as no name.
  if (f.filename && !f.filename->empty()) return *f.filename;
  std::string mt = lower_ascii(f.media_type);
  auto slash = mt.find('/');
  std::string sub = slash == std::string::npos ? std::string() : mt.substr(slash + 1);
  // Parameters are cut before the filter below runs; otherwise "text/plain; charset=utf-8" would
  // give the extension "plaincharsetutf8" instead of "plain".
  if (auto semi = sub.find(';'); semi != std::string::npos) sub.resize(semi);
  std::string ext;
  // Punctuation inside the subtype is dropped, not replaced: "application/vnd.ms-excel" gives
  // "document.vndmsexcel".
  for (char c : sub)
    if (std::isalnum(static_cast<unsigned char>(c))) ext += c;
  // Reached with an empty extension when the media type has no slash or nothing alphanumeric after
  // it.
  return ext.empty() ? "document" : "document." + ext;
}

// Compares in lower case, so "Image/PNG" counts as an image too.
bool is_image_type(std::string_view media_type) { return starts_with(lower_ascii(media_type), "image/"); }

// The media type decides before the source does: a file that is really an image becomes an
// image_url part, for which both a URL and inline data work. Other documents survive only as
// base64. The remaining sources are dropped whatever the media type.
drovik::Json file_part(const FileContent& f) {
  return std::visit(
      [&](const auto& src) -> drovik::Json {
        using S = std::decay_t<decltype(src)>;
        if constexpr (std::is_same_v<S, ImageSource::Url>) {
          if (is_image_type(f.media_type)) return image_url_part(src.url);
          warn_dropped(
              "openai-compat: document URL inputs are not supported; pass base64 data instead. file content "
              "dropped.");
          return nullptr;
        } else if constexpr (std::is_same_v<S, ImageSource::Base64>) {
          // Uses the media type as given; the lower-cased copy serves only the comparison.
          std::string data_url = "data:" + f.media_type + ";base64," + src.data;
          if (is_image_type(f.media_type)) return image_url_part(std::move(data_url));
          // Documents (PDF and the like) go as file parts carrying the data inline.
          return {{"type", "file"}, {"file", {{"file_data", std::move(data_url)}, {"filename", document_filename(f)}}}};
        } else if constexpr (std::is_same_v<S, ImageSource::File>) {
          warn_dropped(
              "openai-compat: local file source is not supported — use a URL or base64 source instead; file "
              "content dropped.");
          return nullptr;
        } else if constexpr (std::is_same_v<S, ImageSource::ProviderFile>) {
          warn_provider_file_needs_rehost(src, 3);
          return nullptr;
        } else {
          warn_handle_needs_store(src, 3);
          return nullptr;
        }
      },
      f.source.v);
}

// Only base64 audio can be expressed, as an input_audio part with the raw data and a format word;
// every other source is dropped with a warning.
drovik::Json audio_part(const AudioContent& a) {
  return std::visit(
      [&](const auto& src) -> drovik::Json {
        using S = std::decay_t<decltype(src)>;
        if constexpr (std::is_same_v<S, ImageSource::Base64>) {
          // The format is what follows "audio/", so "audio/wav" gives "wav". Without a media type,
          // or with one that lacks this prefix, "mp3" stays.
          std::string format = "mp3";
          if (a.media_type && a.media_type->size() >= 6 && starts_with(*a.media_type, "audio/"))
            format = a.media_type->substr(6);
          return {{"type", "input_audio"}, {"input_audio", {{"data", src.data}, {"format", format}}}};
        } else if constexpr (std::is_same_v<S, ImageSource::Url>) {
          warn_dropped(
              "openai-compat: audio URL inputs are not supported; pass base64 data via AudioContent::from_base64 "
              "instead. Audio content dropped.");
          return nullptr;
        } else if constexpr (std::is_same_v<S, ImageSource::File>) {
          warn_dropped(
              "openai-compat: local file source is not supported — use a URL or base64 source instead; audio "
              "content dropped.");
          return nullptr;
        } else if constexpr (std::is_same_v<S, ImageSource::ProviderFile>) {
          warn_provider_file_needs_rehost(src, 1);
          return nullptr;
        } else {
          warn_handle_needs_store(src, 1);
          return nullptr;
        }
      },
      a.source.v);
}

drovik::Json tool_calls_json(const std::vector<ToolCall>& calls) {
  drovik::Json arr = drovik::Json::array();
  for (const auto& c : calls) {
    // The arguments go out as a string holding JSON text, not as a nested object: {"a":1} is sent
    // as "{\"a\":1}".
    arr.push_back({{"id", c.id},
                   {"type", "function"},
                   {"function", {{"name", c.name}, {"arguments", c.arguments.dump()}}}});
  }
  return arr;
}

// Appends one message to `out`, or two when a tool result holds media: the tool message with the
// text, then a user message with the media. `out` must already be an array.
void convert_message(const ChatMessage& m, ProviderId provider, drovik::Json& out) {
  drovik::Json obj = drovik::Json::object();
  obj["role"] = std::string(wire_name(m.role));
  std::vector<ContentPart> extra;
  if (m.role == Role::Tool) {
    auto r = tool_result_text(m, provider);
    obj["content"] = std::move(r.text);
    extra = std::move(r.parts);
  } else {
    obj["content"] = openai_message_content(m.content);
  }
  if (m.tool_call_id) obj["tool_call_id"] = *m.tool_call_id;
  if (!m.tool_calls.empty()) {
    obj["tool_calls"] = tool_calls_json(m.tool_calls);
    const auto* text = std::get_if<std::string>(&m.content.v);
    // Beside tool calls only a non-empty string stays as content. An empty string, or content of
    // another form, is replaced by null, overriding what was set above.
    if (!(text && !text->empty())) obj["content"] = nullptr;
  }
  out.push_back(std::move(obj));
  if (!extra.empty()) {
    drovik::Json parts = drovik::Json::array();
    for (const auto& p : extra) {
      auto j = openai_format_user_parts(p);
      if (!j.is_null()) parts.push_back(std::move(j));
    }
    // If every media part was dropped, no user message is added, which avoids one with an empty
    // content array.
    if (!parts.empty()) out.push_back({{"role", "user"}, {"content", std::move(parts)}});
  }
}

// Shared by the three builders. `model` is only the fallback for a request that names none, and
// the Azure flavor ignores both. Optional settings that are not set leave no key in the body,
// while "messages" and "stream" are always present.
drovik::Json build_body(std::optional<std::string_view> model, const CompletionRequest& req, bool stream,
                          ChatBodyFlavor flavor) {
  // Needed by tool_result_text, which applies a provider-specific override only when its provider
  // equals this one.
  const ProviderId provider = flavor == ChatBodyFlavor::OpenAi   ? ProviderId::OpenAi
                              : flavor == ChatBodyFlavor::Compat ? ProviderId::OpenAiCompat
                                                                 : ProviderId::Azure;
  drovik::Json messages = drovik::Json::array();
  for (const auto& m : req.messages) convert_message(m, provider, messages);
  drovik::Json body = {{"messages", std::move(messages)}, {"stream", stream}};
  if (flavor != ChatBodyFlavor::Azure) body["model"] = req.model ? *req.model : std::string(model.value_or(""));
  if (req.temperature) body["temperature"] = f32_wire(*req.temperature);
  // The limit has two names on the wire: "max_tokens" for the Compat flavor,
  // "max_completion_tokens" for OpenAi and Azure.
  if (req.max_tokens) body[flavor == ChatBodyFlavor::Compat ? "max_tokens" : "max_completion_tokens"] = *req.max_tokens;
  if (req.top_p) body["top_p"] = f32_wire(*req.top_p);
  if (req.response_format) body["response_format"] = openai_response_format(*req.response_format);
  if (!req.tools.empty()) {
    drovik::Json tools = drovik::Json::array();
    for (const auto& t : req.tools)
      tools.push_back({{"type", "function"},
                       {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
    body["tools"] = std::move(tools);
  }
  // For Azure these three settings are left out without a warning.
  if (flavor != ChatBodyFlavor::Azure) {
    if (req.modalities) body["modalities"] = *req.modalities;
    if (req.image_config) body["image_config"] = *req.image_config;
    if (req.audio) body["audio"] = *req.audio;
  }
  // The OpenAI service reports the usage of a streamed call only when asked to.
  if (stream && flavor == ChatBodyFlavor::OpenAi) body["stream_options"] = {{"include_usage", true}};
  return body;
}

}  // namespace

// Plain widening to double would print 0.7f as 0.699999988079071. JSON has no form for NaN or
// infinity, hence the null.
drovik::Json f32_wire(float f) {
  if (!std::isfinite(f)) return nullptr;
  return rt::f32_shortest(f);
}

// Tells a ready format from a bare schema by the "type" value. A JSON schema usually has a "type"
// of its own, such as "object", which matches none of the format names and so falls through to the
// wrapping at the end.
drovik::Json openai_response_format(const drovik::Json& value) {
  if (value.is_object()) {
    auto it = value.find("type");
    if (it != value.end() && it->is_string()) {
      const auto& t = it->get_ref<const std::string&>();
      // The flat schema form ({"type": "json_schema", "name", "schema", "strict"}, what ResponseFormat.to_dict
      // gives) is nested under "json_schema" as the service requires.
      if (t == "json_schema" && !value.contains("json_schema") && value.contains("schema")) {
        // A missing name becomes "structured_output" and a missing "strict" becomes true; values
        // that are present are kept, so an explicit false survives.
        drovik::Json inner = {{"name", value.value("name", drovik::Json("structured_output"))},
                                {"schema", value["schema"]},
                                {"strict", value.value("strict", drovik::Json(true))}};
        return {{"type", "json_schema"}, {"json_schema", std::move(inner)}};
      }
      // An already nested json_schema also ends here, because the test above excludes it; nesting
      // it again would bury the schema one level too deep.
      if (t == "json_schema" || t == "json_object" || t == "text") return value;
    }
  }
  return {{"type", "json_schema"},
          {"json_schema", {{"name", "structured_output"}, {"schema", value}, {"strict", true}}}};
}

drovik::Json build_openai_chat_body(std::string_view model, const CompletionRequest& request, bool stream) {
  return build_body(model, request, stream, ChatBodyFlavor::OpenAi);
}
drovik::Json build_openai_compat_chat_body(std::string_view model, const CompletionRequest& request, bool stream) {
  return build_body(model, request, stream, ChatBodyFlavor::Compat);
}
// A model set on the request has no effect here, since this flavor writes no "model" key.
drovik::Json build_azure_chat_body(const CompletionRequest& request, bool stream) {
  return build_body(std::nullopt, request, stream, ChatBodyFlavor::Azure);
}

// A URL is passed on as it is, without being fetched. Inline data becomes a data URL, labelled
// image/png when no media type is given.
drovik::Json openai_image_part(const ImageContent& image) {
  return std::visit(
      [&](const auto& src) -> drovik::Json {
        using S = std::decay_t<decltype(src)>;
        if constexpr (std::is_same_v<S, ImageSource::Url>) {
          return image_url_part(src.url);
        } else if constexpr (std::is_same_v<S, ImageSource::Base64>) {
          return image_url_part("data:" + image.media_type.value_or("image/png") + ";base64," + src.data);
        } else if constexpr (std::is_same_v<S, ImageSource::File>) {
          warn_dropped(
              "openai-compat: local file source is not supported — use a URL or base64 source instead; image "
              "content dropped.");
          return nullptr;
        } else if constexpr (std::is_same_v<S, ImageSource::ProviderFile>) {
          warn_provider_file_needs_rehost(src, 0);
          return nullptr;
        } else {
          warn_handle_needs_store(src, 0);
          return nullptr;
        }
      },
      image.source.v);
}

// The final branch takes whatever the tests before it do not match. A new kind of part would land
// there and be reported as video until it gets its own branch.
drovik::Json openai_format_user_parts(const ContentPart& part) {
  return std::visit(
      [&](const auto& p) -> drovik::Json {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ContentPart::Text>) {
          return {{"type", "text"}, {"text", p.text}};
        } else if constexpr (std::is_same_v<P, ImageContent>) {
          return openai_image_part(p);
        } else if constexpr (std::is_same_v<P, FileContent>) {
          return file_part(p);
        } else if constexpr (std::is_same_v<P, AudioContent>) {
          return audio_part(p);
        } else {
          warn_dropped("openai-compat: video chat input is not supported by this provider; video content dropped.");
          return nullptr;
        }
      },
      part.v);
}

// Text stays a plain JSON string, while a single image or a part list becomes an array. The array
// is empty when every part was dropped.
drovik::Json openai_message_content(const MessageContent& content) {
  if (const auto* t = std::get_if<std::string>(&content.v)) return *t;
  drovik::Json arr = drovik::Json::array();
  if (const auto* img = std::get_if<ImageContent>(&content.v)) {
    auto j = openai_image_part(*img);
    if (!j.is_null()) arr.push_back(std::move(j));
    return arr;
  }
  for (const auto& p : std::get<std::vector<ContentPart>>(content.v)) {
    auto j = openai_format_user_parts(p);
    if (!j.is_null()) arr.push_back(std::move(j));
  }
  return arr;
}

// dump can throw, for instance on a string that is not valid UTF-8. The catch turns that into
// empty text so that a tool result cannot abort the whole body.
std::string json_value_text(const drovik::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  try {
    return value.dump();
  } catch (...) {
    return {};
  }
}

// Separates text from media, keeping the order within each: "a", an image, "b" gives the text
// "a\nb" and one part.
ToolResultText split_content_parts(const std::vector<ContentPart>& parts) {
  ToolResultText r;
  // A flag is used instead of testing for empty text because a leading empty part still counts: ""
  // and "b" give "\nb".
  bool first = true;
  for (const auto& p : parts) {
    if (const auto* t = std::get_if<ContentPart::Text>(&p.v)) {
      if (!first) r.text += '\n';
      r.text += t->text;
      first = false;
    } else {
      r.parts.push_back(p);
    }
  }
  return r;
}

// Picks the first source that applies: the override of the tool result, then its data, then the
// content of the message itself. Other roles get an empty result.
ToolResultText tool_result_text(const ChatMessage& m, ProviderId provider) {
  if (m.role != Role::Tool) return {};
  if (m.tool_result) {
    const auto& tr = *m.tool_result;
    if (tr.llm_override) {
      return std::visit(
          [&](const auto& o) -> ToolResultText {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, LlmPayload::Text>) {
              return {o.text, {}};
            } else if constexpr (std::is_same_v<O, LlmPayload::Json>) {
              return {json_value_text(o.value), {}};
            } else if constexpr (std::is_same_v<O, LlmPayload::Parts>) {
              return split_content_parts(o.parts);
            } else {
              // The last kind of override is meant for one provider. When another is being served,
              // the ordinary data is used as if there were no override.
              return {json_value_text(o.provider == provider ? o.value : tr.data), {}};
            }
          },
          tr.llm_override->v);
    }
    return {json_value_text(tr.data), {}};
  }
  if (const auto* t = std::get_if<std::string>(&m.content.v)) return {*t, {}};
  if (const auto* parts = std::get_if<std::vector<ContentPart>>(&m.content.v)) return split_content_parts(*parts);
  const auto& img = std::get<ImageContent>(m.content.v);
  // A lone image has no text, so the tool message gets an empty string and the image travels in
  // the user message that convert_message adds.
  return {"", {ContentPart{img}}};
}

}  // namespace drovik::llm
