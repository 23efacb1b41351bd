/*
 * Pins how chat messages, their content and their media sources behave in memory, as JSON and just
 * before sending. Content built from text, one image or a list of parts is queried through its
 * views, and tool outputs are folded into messages and read back through tool_result_view.
 * Messages are then written with to_json and compared as exact strings, so key order and left-out
 * fields count. Media sources also go the other way through ImageSource::read, where the exact
 * error text is compared. The last test checks which sources a provider can be sent, first singly
 * and then over a list of messages.
 */
#include <gtest/gtest.h>

#include "llm/media.hpp"
#include "llm/message.hpp"
#include "runtime/json.hpp"

using namespace drovik::llm;

namespace {

ImageContent img(std::string url) { return ImageContent{ImageSource::url(std::move(url)), std::nullopt}; }

// Turns a failed write into a readable string, so a comparison with expected JSON prints the error
// instead of dereferencing a result that holds no value. The ordered JSON type keeps insertion
// order, which lets the expected strings pin the order of the keys.
std::string dump(const LlmResult<nlohmann::ordered_json>& j) {
  return j ? j->dump() : "<error: " + j.error().to_string() + ">";
}

}  // namespace

TEST(MessageContent, TextAndMediaViews) {
  const MessageContent mixed = MessageContent::parts({ContentPart::text("first"), ContentPart::text(""),
                                                      ContentPart{img("https://a/1.png")}, ContentPart::text("last"),
                                                      ContentPart{AudioContent{ImageSource::base64("AA=="), "audio/wav", 1.5f}}});
  // The empty text part still takes its place in the join: "first", "" and "last" with one newline
  // between neighbours give two newlines in a row. The image and the audio add nothing, not even a
  // separator.
  EXPECT_EQ(mixed.text_content(), "first\n\nlast");
  EXPECT_EQ(mixed.image_contents().size(), 1u);
  EXPECT_EQ(mixed.audio_contents().size(), 1u);
  EXPECT_FALSE(mixed.has_video());
  const MessageContent single = MessageContent::image(img("https://a/2.png"));
  // Having no text differs from having empty text: an image alone gives no value, while text("")
  // further down gives a present, empty string.
  EXPECT_FALSE(single.text_content());
  EXPECT_EQ(single.image_contents().size(), 1u);
  EXPECT_TRUE(single.audio_contents().empty());
  EXPECT_FALSE(MessageContent::parts({ContentPart{img("u")}}).text_content());
  EXPECT_EQ(MessageContent::text("").text_content(), "");
  EXPECT_FALSE(MessageContent::text("x").has_images());
  // Empty text still becomes one part rather than an empty list. The size is asserted first
  // because the next check indexes into the list.
  const auto parts = MessageContent::text("").as_parts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], ContentPart::text(""));
}

TEST(ChatMessage, ToolResultMessages) {
  // String data without override: content is the text, no structured result.
  auto m1 = ChatMessage::tool_result_message("c1", "search", ToolOutput{"found", std::nullopt});
  EXPECT_EQ(m1.role, Role::Tool);
  EXPECT_EQ(m1.tool_call_id, "c1");
  EXPECT_EQ(m1.name, "search");
  EXPECT_EQ(m1.content, MessageContent::text("found"));
  // The string is already in content, so tool_result stays unset and the view builds its data from
  // content.
  EXPECT_FALSE(m1.tool_result);
  EXPECT_EQ(m1.tool_result_view()->data, drovik::Json("found"));
  // Null data: empty text; the view gives the empty string, not null.
  auto m2 = ChatMessage::tool_result_message("c2", "t", ToolOutput{nullptr, std::nullopt});
  EXPECT_EQ(m2.content, MessageContent::text(""));
  EXPECT_FALSE(m2.tool_result);
  EXPECT_EQ(m2.tool_result_view()->data, drovik::Json(""));
  // Structured data or an override: the whole output is kept.
  ToolOutput structured{{{"n", 1}}, LlmPayload{LlmPayload::Text{"one"}}};
  auto m3 = ChatMessage::tool_result_message("c3", "t", structured);
  // Content stays empty for structured data, so code that reads content alone would see no output
  // here; the data has to come from tool_result.
  EXPECT_EQ(m3.content, MessageContent::text(""));
  ASSERT_TRUE(m3.tool_result);
  auto view = m3.tool_result_view();
  EXPECT_EQ(view->data, (drovik::Json{{"n", 1}}));
  // The view exposes the override as a pointer, so it is checked before the dereference below,
  // which compares the payloads by value.
  ASSERT_NE(view->override_payload, nullptr);
  EXPECT_EQ(*view->override_payload, *structured.llm_override);
  // A bare string would go into content, as with m1, but the presence of an override is enough to
  // keep the whole output.
  auto m4 = ChatMessage::tool_result_message("c4", "t", ToolOutput{"str", LlmPayload{LlmPayload::Text{"x"}}});
  EXPECT_TRUE(m4.tool_result);
  // Only tool-role messages have a view.
  ChatMessage user = ChatMessage::user("hi");
  // The result is set by hand on a user message to show that the role decides whether there is a
  // view, not the field.
  user.tool_result = structured;
  EXPECT_FALSE(user.tool_result_view());
}

TEST(ChatMessage, SerialisedForm) {
  EXPECT_EQ(dump(ChatMessage::user("hi").to_json()), R"({"role":"user","content":"hi"})");
  ChatMessage a = ChatMessage::assistant("");
  // The arguments are given as z then a and written as a then z: keys inside the arguments come
  // out sorted, while the message's own keys keep their fixed order.
  a.tool_calls.push_back(ToolCall{"c1", "f", {{"z", 1}, {"a", 2}}});
  EXPECT_EQ(dump(a.to_json()),
            R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"f","arguments":{"a":2,"z":1}}]})");
  // The braces {1, 2} make a JSON array because their elements are not key and value pairs,
  // whereas {{"x", 1}} makes an object with one key.
  auto t = ChatMessage::tool_result_message("c1", "f", ToolOutput{{1, 2}, LlmPayload{LlmPayload::ProviderRaw{ProviderId::Anthropic, {{"x", 1}}}}});
  EXPECT_EQ(dump(t.to_json()),
            R"({"role":"tool","content":"","tool_call_id":"c1","name":"f","tool_result":{"data":[1,2],)"
            R"("llm_override":{"kind":"provider_raw","provider":"anthropic","value":{"x":1}}}})");
  ChatMessage p;
  // JSON has no NaN, so the NaN duration is written as null, while the absent media type beside it
  // leaves no key at all. The 0.7f duration must appear as 0.7, not as the longer digits the same
  // float shows once widened to double.
  p.content = MessageContent::parts({
      ContentPart{AudioContent{ImageSource::url("u"), std::nullopt, std::numeric_limits<float>::quiet_NaN()}},
      ContentPart{VideoContent{ImageSource::url("v"), "video/mp4", 0.7f}},
      ContentPart{FileContent{ImageSource::provider_file(ProviderId::OpenAiCompat, "f-1"), "application/pdf", std::nullopt}},
      ContentPart{ImageContent{ImageSource::base64("AA"), "image/png"}},
  });
  EXPECT_EQ(dump(p.to_json()),
            R"({"role":"user","content":[{"type":"audio","source":{"type":"url","url":"u"},"duration_seconds":null},)"
            R"({"type":"video","source":{"type":"url","url":"v"},"media_type":"video/mp4","duration_seconds":0.7},)"
            R"({"type":"file","source":{"type":"provider_file","provider":"openai_compat","id":"f-1"},"media_type":"application/pdf"},)"
            R"({"type":"image","source":{"type":"base64","data":"AA"},"media_type":"image/png"}]})");
  ChatMessage single;
  // An image held as the whole content is written as a bare object without the "type" tag that the
  // parts in a list carry.
  single.content = MessageContent::image(img("https://x"));
  EXPECT_EQ(dump(single.to_json()), R"({"role":"user","content":{"source":{"type":"url","url":"https://x"}}})");
  EXPECT_EQ(dump(ToolOutput{"d", std::nullopt}.to_json()), R"({"data":"d"})");
  EXPECT_EQ(ToolDefinition({"f", "does f", {{"type", "object"}}}).to_json().dump(),
            R"({"name":"f","description":"does f","parameters":{"type":"object"}})");
}

TEST(ChatMessage, InvalidPathFailsTheWholeWrite) {
  ChatMessage m;
  // The byte 0xFF cannot occur in UTF-8, so this path cannot become a JSON string. The other
  // message and the text part are fine, yet the caller gets an error and no partial array.
  m.content = MessageContent::parts({ContentPart::text("a"),
                                     ContentPart{ImageContent{ImageSource::file(std::string("/tmp/\xFF.png")), std::nullopt}}});
  auto j = messages_to_json({ChatMessage::user("x"), m});
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().kind(), DrovikError::Kind::Serialization);
}

TEST(MediaSource, RoundTripsEveryForm) {
  const ImageSource sources[] = {
      ImageSource::url("https://a/b.png"),
      ImageSource::base64("QUJD"),
      ImageSource::file("/tmp/x.png"),
      ImageSource::provider_file(ProviderId::Gemini, "files/abc"),
      ImageSource::handle(ContentHandle{"h1", ContentKind::ThreeDModel, "model/gltf-binary", 12, "m.glb"}),
      ImageSource::handle(ContentHandle{"h2", ContentKind::Image, std::nullopt, std::nullopt, std::nullopt}),
  };
  for (const auto& s : sources) {
    auto j = s.to_json();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->begin().key(), "type");
    // Going through text turns the ordered JSON into the drovik::Json that read takes, so reading
    // cannot depend on "type" coming first, even though the writer puts it there.
    const drovik::Json value = drovik::Json::parse(j->dump());
    auto back = ImageSource::read(value);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s);
  }
  // Index 5 is the handle with just an id and a kind; its three unset fields must leave no keys,
  // rather than nulls.
  EXPECT_EQ(sources[5].to_json()->dump(), R"({"type":"handle","handle":{"id":"h2","kind":"image"}})");
}

TEST(MediaSource, ReadRules) {
  // Unknown keys are ignored, so the extra "x" does not stop the read.
  auto extra = ImageSource::read(drovik::Json{{"type", "url"}, {"url", "u"}, {"x", 1}});
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, ImageSource::url("u"));
  // A source may also come as an array: the variant name first, then its fields by position.
  auto arr = ImageSource::read(drovik::Json::array({"base64", "QQ=="}));
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, ImageSource::base64("QQ=="));
  // The provider may be a plain string or, as here, an object with the variant name as its one key
  // and null as its value.
  auto enum_obj = ImageSource::read(drovik::Json{{"type", "provider_file"}, {"provider", {{"fal", nullptr}}}, {"id", "i"}});
  ASSERT_TRUE(enum_obj) << enum_obj.error().message;
  struct Case {
    drovik::Json in;
    std::string message;
  };
  // The wording is compared in full. In the array case the count leaves out the variant name:
  // "provider_file" is followed by one field where two are needed, hence "invalid length 1".
  const Case cases[] = {
      {{{"url", "u"}}, "missing field `type`"},
      {{{"type", 1}, {"url", "u"}}, "invalid type: integer `1`, expected variant identifier"},
      {{{"type", "link"}}, "unknown variant `link`, expected one of `url`, `base64`, `file`, `provider_file`, `handle`"},
      {{{"type", "url"}}, "missing field `url`"},
      {{{"type", "provider_file"}, {"provider", "OpenAiCompat"}, {"id", "x"}},
       "unknown variant `OpenAiCompat`, expected one of `openai`, `openai_compat`, `azure`, `anthropic`, `gemini`, `responses`, `fal`"},
      {{{"type", "handle"}, {"handle", {{"id", "x"}}}}, "missing field `kind`"},
      {drovik::Json::array({"provider_file", "openai"}),
       "invalid length 1, expected struct variant ImageSource::ProviderFile with 2 elements"},
      {"u", "invalid type: string \"u\", expected internally tagged enum ImageSource"},
  };
  for (const auto& c : cases) {
    auto r = ImageSource::read(c.in);
    ASSERT_FALSE(r) << c.in.dump();
    EXPECT_EQ(r.error().message, c.message) << c.in.dump();
  }
  // A parsed object holds one value per key, so a repeated key has to be caught while the text is
  // read. Column 30 is the closing quote of the second "type": the first two pairs and their
  // commas fill columns 2 to 24, and the key fills 25 to 30.
  auto dup = read_json_text<ImageSource>(R"({"type":"url","url":"a","type":"url"})", ImageSource::read);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `type` at line 1 column 30");
  // Provider names are matched case-sensitively.
  EXPECT_FALSE(read_provider_id(drovik::Json("OpenAI")));
  EXPECT_EQ(*read_provider_id(drovik::Json("openai")), ProviderId::OpenAi);
}

TEST(MediaSource, UnsendableMediaIsAnErrorNotDropped) {
  const ImageSource handle = ImageSource::handle(ContentHandle{"h", ContentKind::Image, {}, {}, {}});
  const ImageSource foreign = ImageSource::provider_file(ProviderId::Anthropic, "file_1");
  // A URL passes without regard to who issued it, while a provider's file id passes for that same
  // provider and fails for another one below.
  EXPECT_TRUE(check_media_sendable(ImageSource::url("u"), ProviderId::OpenAi, "image"));
  EXPECT_TRUE(check_media_sendable(foreign, ProviderId::Anthropic, "document"));
  auto h = check_media_sendable(handle, ProviderId::OpenAi, "image");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), DrovikError::Kind::Media);
  EXPECT_NE(h.error().to_string().find("ContentHandle requires a wired ContentStore to resolve; image"), std::string::npos);
  auto f = check_media_sendable(foreign, ProviderId::Gemini, "document");
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().to_string().find("rehost"), std::string::npos);
  // Checked across a whole conversation, including media inside a tool result's override.
  ChatMessage m = ChatMessage::tool_result_message(
      "c", "t", ToolOutput{nullptr, LlmPayload{LlmPayload::Parts{{ContentPart{ImageContent{handle, std::nullopt}}}}}});
  // The user message is fine and the tool output's data is null, so the handle inside the
  // override's parts is what makes this fail.
  EXPECT_FALSE(check_messages_sendable({ChatMessage::user("x"), m}, ProviderId::OpenAi));
  EXPECT_TRUE(check_messages_sendable({ChatMessage::user("x")}, ProviderId::OpenAi));
}
