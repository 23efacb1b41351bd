// Media that a request format cannot carry as it stands (an unresolved content handle, a file held by another
// provider's file service) is left out of the request with one structured warning, and the rest of the message
// is still sent. One table over every request format.
#include <gtest/gtest.h>

#include <functional>

#include "llm/anthropic/provider.hpp"
#include "llm/gemini/provider.hpp"
#include "llm/openai/chat_body.hpp"
#include "llm/openai/responses_format.hpp"
#include "middleware_fakes.hpp"
#include "runtime/json.hpp"

using namespace drovik::llm;
using drovik::llm::testing::LogCapture;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
// The content parts of the one user message, as the format writes them.
using Format = std::function<drovik::Json(const CompletionRequest&)>;

drovik::Json responses_parts(const CompletionRequest& req) {
  drovik::Json out = drovik::Json::array();
  for (const auto& p : req.messages[0].content.as_parts())
    if (auto j = responses_input_parts(p, "input_text")) out.push_back(std::move(*j));
  return out;
}

const std::vector<std::pair<std::string, Format>>& formats() {
  static const std::vector<std::pair<std::string, Format>> all = {
      {"chat", [](const CompletionRequest& r) { return build_openai_chat_body("m", r, false)["messages"][0]["content"]; }},
      {"compat",
       [](const CompletionRequest& r) { return build_openai_compat_chat_body("m", r, false)["messages"][0]["content"]; }},
      {"azure", [](const CompletionRequest& r) { return build_azure_chat_body(r, false)["messages"][0]["content"]; }},
      {"responses", responses_parts},
      {"anthropic",
       [](const CompletionRequest& r) { return build_anthropic_messages_body("m", r, false)["messages"][0]["content"]; }},
      {"gemini", [](const CompletionRequest& r) { return build_gemini_body(r)["contents"][0]["parts"]; }},
  };
  return all;
}

const Format& format(std::string_view name) {
  for (const auto& [n, f] : formats())
    if (n == name) return f;
  throw std::logic_error("no format " + std::string(name));
}

// The handle's own kind differs from the part label on purpose: the warning names the part.
ImageSource handle() {
  ContentHandle h;
  h.id = "ch-7";
  h.kind = ContentKind::Document;
  return ImageSource::handle(h);
}
ImageSource file_of(ProviderId p) { return ImageSource::provider_file(p, "f-9"); }

ContentPart image(ImageSource s) { return ContentPart{ImageContent{std::move(s), "image/png"}}; }
ContentPart audio(ImageSource s) { return ContentPart{AudioContent{std::move(s), "audio/wav", std::nullopt}}; }
ContentPart video(ImageSource s) { return ContentPart{VideoContent{std::move(s), "video/mp4", std::nullopt}}; }
ContentPart file(ImageSource s) { return ContentPart{FileContent{std::move(s), "application/pdf", std::nullopt}}; }

const std::string kHandleText = "ContentHandle requires a wired ContentStore to resolve; ";
const std::string kRehostText = "ProviderFile from a different provider requires a wired ContentStore to rehost; ";

Fields handle_fields(std::string target, std::string kind) {
  return {{"target_provider", std::move(target)}, {"handle_id", "ch-7"}, {"handle_kind", "document"}, {"kind", kind}};
}
Fields rehost_fields(std::string target, std::string source, std::string kind) {
  return {{"target_provider", std::move(target)}, {"source_provider", std::move(source)}, {"file_id", "f-9"},
          {"kind", std::move(kind)}};
}

}  // namespace

TEST(ContentWarnings, UnrenderableMediaIsDroppedWithOneWarningAndTheTextIsKept) {
  struct Case {
    std::string format;
    ContentPart media;
    std::string message;  // empty: the part is sent, nothing is logged
    Fields fields;
  };
  const std::vector<Case> cases = {
      // OpenAI chat format, for OpenAI, OpenAI-compatible and Azure alike: target OpenAi, no file references.
      {"chat", image(handle()), kHandleText + "image content dropped.", handle_fields("OpenAi", "image")},
      {"compat", image(handle()), kHandleText + "image content dropped.", handle_fields("OpenAi", "image")},
      {"azure", audio(handle()), kHandleText + "audio content dropped.", handle_fields("OpenAi", "audio")},
      {"chat", file(handle()), kHandleText + "file content dropped.", handle_fields("OpenAi", "file")},
      {"chat", image(file_of(ProviderId::OpenAi)), kRehostText + "image content dropped.",
       rehost_fields("OpenAi", "OpenAi", "image")},
      {"azure", file(file_of(ProviderId::OpenAi)), kRehostText + "file content dropped.",
       rehost_fields("OpenAi", "OpenAi", "file")},
      {"compat", audio(file_of(ProviderId::Gemini)), kRehostText + "audio content dropped.",
       rehost_fields("OpenAi", "Gemini", "audio")},
      // Responses format: OpenAI and Responses files by id for images and files, never for audio.
      {"responses", image(file_of(ProviderId::OpenAi)), "", {}},
      {"responses", file(file_of(ProviderId::Responses)), "", {}},
      {"responses", image(file_of(ProviderId::Anthropic)), kRehostText + "image content dropped.",
       rehost_fields("Responses", "Anthropic", "image")},
      {"responses", audio(file_of(ProviderId::OpenAi)), kRehostText + "audio content dropped.",
       rehost_fields("Responses", "OpenAi", "audio")},
      {"responses", file(handle()), kHandleText + "file content dropped.", handle_fields("Responses", "file")},
      // Anthropic messages: Anthropic files by reference; documents are labelled "document".
      {"anthropic", image(file_of(ProviderId::Anthropic)), "", {}},
      {"anthropic", file(file_of(ProviderId::Anthropic)), "", {}},
      {"anthropic", image(file_of(ProviderId::Gemini)), kRehostText + "image content dropped.",
       rehost_fields("Anthropic", "Gemini", "image")},
      {"anthropic", file(handle()), kHandleText + "document content dropped.", handle_fields("Anthropic", "document")},
      // Gemini generate-content: Gemini files by reference, every media label.
      {"gemini", video(file_of(ProviderId::Gemini)), "", {}},
      {"gemini", video(handle()), kHandleText + "video content dropped.", handle_fields("Gemini", "video")},
      {"gemini", audio(file_of(ProviderId::Fal)), kRehostText + "audio content dropped.",
       rehost_fields("Gemini", "Fal", "audio")},
      {"gemini", file(file_of(ProviderId::OpenAi)), kRehostText + "file content dropped.",
       rehost_fields("Gemini", "OpenAi", "file")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " / " + (c.message.empty() ? "sent" : c.message));
    LogCapture logs;
    ChatMessage user;
    user.role = Role::User;
    user.content = MessageContent::parts({ContentPart::text("look at this"), c.media, ContentPart::text("and this")});
    CompletionRequest req;
    req.messages = {user};
    drovik::Json parts = format(c.format)(req);
    ASSERT_TRUE(parts.is_array());
    // Both texts survive, in order, around the media part when it is kept.
    ASSERT_EQ(parts.size(), c.message.empty() ? 3u : 2u) << parts.dump();
    EXPECT_NE(parts.front().dump().find("look at this"), std::string::npos);
    EXPECT_NE(parts.back().dump().find("and this"), std::string::npos);

    auto events = logs.events("drovik::content");
    if (c.message.empty()) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, drovik::log::Level::Warn);
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[0].fields, c.fields);
  }
}
