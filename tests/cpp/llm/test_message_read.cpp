/*
 * Checks that messages, completion responses and embedding responses survive being written as JSON
 * and read again. Each value is built in memory, written to text, parsed by its reader and
 * compared with the original as a whole, so a field lost or swapped on either side shows up as
 * inequality. A table of malformed messages covers the refusals, matching a fragment of each error
 * message.
 */
#include <gtest/gtest.h>

#include "llm/message_read.hpp"
#include "llm/response_read.hpp"
#include "runtime/json.hpp"

using namespace drovik::llm;

namespace {

// Sends a message through text and back. When the read fails it returns a default message, so the
// caller's comparison can still run; for a default input that comparison would pass, which is why
// the read is also checked here.
ChatMessage read_back(const ChatMessage& m) {
  auto j = m.to_json();
  EXPECT_TRUE(j);
  auto r = read_json_text<ChatMessage>(j->dump(), read_chat_message);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : ChatMessage{};
}

}  // namespace

// Every shape the message writer produces reads back as the same record.
TEST(MessageRead, WrittenFormsReadBackUnchanged) {
  ChatMessage assistant = ChatMessage::assistant("");
  // The nested and null arguments must keep their shape: a call whose arguments are null has to
  // come back as null, not as an empty object.
  assistant.tool_calls = {ToolCall{"c1", "f", {{"b", 1}, {"a", {1.5, nullptr}}}}, ToolCall{"c2", "g", nullptr}};

  ChatMessage parts;
  parts.content = MessageContent::parts(
      {ContentPart::text("t"), ContentPart{ImageContent{ImageSource::url("u"), "image/png"}},
       ContentPart{AudioContent{ImageSource::base64("QQ=="), "audio/wav", 1.5f}},
       ContentPart{VideoContent{ImageSource::file("/tmp/v.mp4"), std::nullopt, std::nullopt}},
       ContentPart{FileContent{ImageSource::provider_file(ProviderId::Anthropic, "file_1"), "application/pdf", "a.pdf"}}});

  ChatMessage image;
  image.content = MessageContent::image(ImageContent{ImageSource::base64("AA=="), std::nullopt});

  ChatMessage tool = ChatMessage::tool_result_message(
      "c1", "f", ToolOutput{{{"rows", 3}}, LlmPayload{LlmPayload::Parts{{ContentPart::text("shown")}}}});
  ChatMessage raw = ChatMessage::tool_result_message(
      "c2", "g", ToolOutput{{1, 2}, LlmPayload{LlmPayload::ProviderRaw{ProviderId::Gemini, {{"x", true}}}}});

  // The default message covers unset fields, and the system text has a newline and quotes that
  // must be escaped on writing and restored on reading.
  for (const ChatMessage& m : {ChatMessage{}, ChatMessage::system("s\n\"q\""), assistant, parts, image, tool, raw})
    EXPECT_EQ(read_back(m), m);
}

TEST(MessageRead, RefusalsNameTheFault) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"content":"x"})", "missing field `role`"},
      {R"({"role":"robot","content":"x"})", "unknown variant `robot`"},
      {R"({"role":"user","content":[{"type":"text"}]})", "missing field `text`"},
      {R"({"role":"user","content":true})", "invalid type: boolean `true`"},
      {R"({"role":"tool","content":"","tool_result":{"data":1,"llm_override":{"kind":"html"}}})",
       "unknown variant `html`"},
  };
  for (const auto& c : cases) {
    auto r = read_json_text<ChatMessage>(c.text, read_chat_message);
    ASSERT_FALSE(r) << c.text;
    // A fragment is enough here, because the full text may go on with the expected variants or the
    // position in the input.
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
  }
}

TEST(ResponseRead, WrittenResponseReadsBackUnchanged) {
  CompletionResponse r;
  r.model = "m";
  // With just the model set, this covers the unset fields: they must read back as unset, or
  // equality fails.
  EXPECT_EQ(*read_completion_response(drovik::Json::parse(completion_response_to_json(r).dump())), r);

  r.content = "answer";
  r.tool_calls = {ToolCall{"c", "f", {{"k", 1}}}};
  r.reasoning = ReasoningTrace{"why", "sig", true, "high"};
  r.citations = {Citation{"https://a", "t", std::nullopt, 1, 5, "d", {{"m", 1}}}};
  r.artifacts = {Artifact{Artifact::Markdown{"# h"}}};
  // Seven different numbers, so two counters swapped between writer and reader would break the
  // equality.
  r.usage = TokenUsage{1, 2, 3, 4, 5, 6, 7};
  r.finish_reason = "tool_calls";
  r.cost = 0.25;
  // The middle timing is left out between two set ones, so a missing value cannot shift its
  // neighbours.
  r.timing = RequestTiming{1, std::nullopt, 3};
  MediaOutput media;
  media.url = "https://img";
  media.media_type = MediaType::from_mime("image/png");
  r.images = {GeneratedImage{media, 64, 32}};
  GeneratedAudio clip;
  clip.media = media;
  clip.duration_seconds = 1.5f;
  clip.sample_rate = 16000;
  r.audio = {clip};
  GeneratedVideo vid;
  vid.media = media;
  vid.fps = 24.0f;
  r.videos = {vid};
  r.metadata = {{"x", {1, 2}}};
  auto back = read_json_text<CompletionResponse>(completion_response_to_json(r).dump(), read_completion_response);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, r);
}

TEST(ResponseRead, EmbeddingResponseReadsBackUnchanged) {
  EmbeddingResponse r;
  // The values cover a fraction with no exact binary form, a negative number and the largest
  // finite float, which must not overflow on the way back. The second, empty vector must stay in
  // the list.
  r.embeddings = {{0.7f, -1.5f, 3.4028235e38f}, {}};
  r.model = "emb";
  r.usage = TokenUsage{3, 0, 3, 0, 0, 0, 0};
  r.cost = 0.001;
  r.metadata = {{"a", 1}};
  const std::string text = embedding_response_to_json(r).dump();
  // 0.7f has to be written in its short form and not as a widened double. The match ends after
  // -1.5, leaving open how the large value is spelled.
  EXPECT_NE(text.find("[0.7,-1.5,"), std::string::npos) << text;
  auto back = read_json_text<EmbeddingResponse>(text, read_embedding_response);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, r);
}
