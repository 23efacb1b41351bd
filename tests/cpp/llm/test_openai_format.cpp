/*
 * Pins the OpenAI wire format in both directions without any network. Requests go through the body
 * builders and are compared as JSON or as exact text; whole replies go through a strict decoder
 * whose errors carry a position. Streamed replies are read from a text buffer that the parser
 * shortens call by call, so the order of the calls in that test matters.
 */
#include <gtest/gtest.h>

#include "llm/openai/chat_body.hpp"
#include "llm/openai/sse.hpp"
#include "llm/openai/wire.hpp"
#include "runtime/json.hpp"

using namespace drovik::llm;

namespace {
CompletionRequest simple(std::vector<ChatMessage> msgs) {
  CompletionRequest r;
  r.messages = std::move(msgs);
  return r;
}
}  // namespace

TEST(OpenAiBody, KeysNumbersAndFlavours) {
  CompletionRequest r = simple({ChatMessage::user("hi")});
  r.temperature = 0.7f;
  r.top_p = 0.2f;
  r.max_tokens = 64;
  r.tools = {ToolDefinition{"get", "", {{"type", "object"}}}};
  // The exact text also fixes the number form: 0.7f and 0.2f must appear as 0.7 and 0.2, although
  // widening 0.7f to double would print as 0.699999988079071. The empty description is still sent.
  EXPECT_EQ(build_openai_chat_body("gpt-4.1", r, false).dump(),
            R"({"max_completion_tokens":64,"messages":[{"content":"hi","role":"user"}],"model":"gpt-4.1","stream":false,)"
            R"("temperature":0.7,"tools":[{"function":{"description":"","name":"get","parameters":{"type":"object"}},"type":"function"}],"top_p":0.2})");
  // A model set on the request wins over the name passed to the builder.
  r.model = "other";
  auto compat = build_openai_compat_chat_body("m", r, true);
  EXPECT_EQ(compat["model"], "other");
  EXPECT_EQ(compat["max_tokens"], 64);
  EXPECT_FALSE(compat.contains("stream_options"));
  // The Azure body carries no model even though r.model is still "other" here.
  auto azure = build_azure_chat_body(r, false);
  EXPECT_FALSE(azure.contains("model"));
  EXPECT_TRUE(azure.contains("max_completion_tokens"));
  auto streamed = build_openai_chat_body("m", r, true);
  EXPECT_EQ(streamed["stream_options"], (drovik::Json{{"include_usage", true}}));
  // JSON has no infinity, so a temperature that is not finite is written as null.
  r.temperature = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(build_openai_chat_body("m", r, false)["temperature"].is_null());
  // A whole number keeps its ".0", so it stays a floating-point value on the wire.
  EXPECT_EQ(f32_wire(1.0f).dump(), "1.0");
}

TEST(OpenAiBody, ResponseFormats) {
  const drovik::Json schema = {{"type", "object"}, {"properties", drovik::Json::object()}};
  const drovik::Json named = {{"type", "json_schema"}, {"json_schema", {{"name", "x"}}}};
  const drovik::Json object = {{"type", "json_object"}};
  // A value that already is a response format passes through unchanged. A bare schema, whose type
  // is "object", is wrapped under a fixed name with strict set.
  EXPECT_EQ(openai_response_format(named), named);
  EXPECT_EQ(openai_response_format(object), object);
  EXPECT_EQ(openai_response_format(schema),
            (drovik::Json{{"type", "json_schema"},
                            {"json_schema", {{"name", "structured_output"}, {"schema", schema}, {"strict", true}}}}));
}

TEST(OpenAiBody, MessagesToolsAndMedia) {
  ChatMessage assistant = ChatMessage::assistant("");
  assistant.tool_calls = {ToolCall{"c1", "get", {{"b", 1}, {"a", "x"}}}};
  ChatMessage tool = ChatMessage::tool("");
  tool.tool_call_id = "c1";
  // The tool output has both a JSON value and parts for the model. The parts win: the message
  // below reads "A\nB" and not the JSON object.
  tool.tool_result = ToolOutput{{{"b", 2}, {"a", 1}},
                                LlmPayload{LlmPayload::Parts{{ContentPart::text("A"),
                                                              ContentPart{ImageContent{ImageSource::url("http://i/x.png"), std::nullopt}},
                                                              ContentPart::text("B")}}}};
  ChatMessage raw = ChatMessage::tool("");
  // The raw payload belongs to another provider, so the builder falls back to the plain output
  // string.
  raw.tool_result = ToolOutput{"plain", LlmPayload{LlmPayload::ProviderRaw{ProviderId::Gemini, {{"g", 1}}}}};
  auto body = build_openai_chat_body("m", simple({assistant, tool, raw}), false);
  const auto& m = body["messages"];
  // Three messages become four, because the image in the first tool result moves to a user message
  // of its own right after the tool message that holds the text.
  ASSERT_EQ(m.size(), 4u);
  // An assistant message with tool calls and empty text gets a null content, not an empty string.
  EXPECT_TRUE(m[0]["content"].is_null());
  // Arguments travel as a JSON string inside the JSON body. The keys come out sorted, so "a"
  // precedes "b" although "b" was given first.
  EXPECT_EQ(m[0]["tool_calls"][0]["function"]["arguments"], R"({"a":"x","b":1})");
  EXPECT_EQ(m[1]["content"], "A\nB");
  EXPECT_EQ(m[1]["tool_call_id"], "c1");
  EXPECT_EQ(m[2]["role"], "user");
  EXPECT_EQ(m[2]["content"][0]["image_url"]["url"], "http://i/x.png");
  EXPECT_EQ(m[3]["content"], "plain");

  // A null want means the part has no form in this format and gives nothing to send, as with a PDF
  // by URL, audio by URL, video or a local file. Missing details get defaults: image/png for an
  // image and document.pdf for a file name.
  struct Case {
    ContentPart part;
    drovik::Json want;
  };
  const Case cases[] = {
      {ContentPart{ImageContent{ImageSource::base64("QQ=="), std::nullopt}},
       {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,QQ=="}}}}},
      {ContentPart{FileContent{ImageSource::base64("JVBE"), "application/pdf", std::nullopt}},
       {{"type", "file"}, {"file", {{"file_data", "data:application/pdf;base64,JVBE"}, {"filename", "document.pdf"}}}}},
      {ContentPart{FileContent{ImageSource::base64("JVBE"), "application/pdf", "report.pdf"}},
       {{"type", "file"}, {"file", {{"file_data", "data:application/pdf;base64,JVBE"}, {"filename", "report.pdf"}}}}},
      {ContentPart{FileContent{ImageSource::url("http://d/a.pdf"), "application/pdf", std::nullopt}}, nullptr},
      {ContentPart{FileContent{ImageSource::url("http://d/a.jpg"), "image/jpeg", std::nullopt}},
       {{"type", "image_url"}, {"image_url", {{"url", "http://d/a.jpg"}}}}},
      {ContentPart{AudioContent{ImageSource::base64("UklG"), "audio/wav", std::nullopt}},
       {{"type", "input_audio"}, {"input_audio", {{"data", "UklG"}, {"format", "wav"}}}}},
      {ContentPart{AudioContent{ImageSource::base64("UklG"), "AUDIO/WAV", std::nullopt}},
       {{"type", "input_audio"}, {"input_audio", {{"data", "UklG"}, {"format", "mp3"}}}}},
      {ContentPart{AudioContent{ImageSource::url("http://a"), std::nullopt, std::nullopt}}, nullptr},
      {ContentPart{VideoContent{ImageSource::url("http://v"), std::nullopt, std::nullopt}}, nullptr},
      {ContentPart{ImageContent{ImageSource::file("/tmp/x.png"), std::nullopt}}, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(openai_format_user_parts(c.part), c.want) << c.want.dump();
  // A part that cannot be sent is dropped from the content, which leaves an empty array here and
  // not a null element.
  EXPECT_EQ(openai_message_content(MessageContent::image({ImageSource::file("/x"), std::nullopt})), drovik::Json::array());
}

TEST(OpenAiReply, DecodesAndRefuses) {
  auto ok = parse_oai_response(R"({"id":"x","model":"gpt","choices":[{"index":0,"message":{"role":"assistant","content":null,
    "tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{"}}]},"finish_reason":"tool_calls"}],
    "usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,"completion_tokens_details":{}}}  )");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->model, "gpt");
  EXPECT_FALSE(ok->choices[0].message.content);
  // Arguments stay as undecoded text at this stage, so the unfinished "{" does not fail the reply.
  EXPECT_EQ(ok->choices[0].message.tool_calls[0].function.arguments, "{");
  EXPECT_EQ(ok->usage->reasoning_tokens, 0u);
  struct Case {
    std::string body;
    std::string error;
  };
  // An empty error text means that only the failure and its position are checked. Columns count
  // from 1: {"model":"m"} is 13 characters long, and the missing field is reported at its closing
  // brace. 4294967296 is 2^32, one more than an unsigned 32-bit count can hold.
  const Case cases[] = {
      {"", "serialization error: EOF while parsing a value at line 1 column 0"},
      {R"({"model":"m"})", "serialization error: missing field `choices` at line 1 column 13"},
      {R"({"choices":[],"model":"m"} {})", "serialization error: trailing characters at line 1 column 28"},
      {R"({"choices":[{"message":{"tool_calls":null}}],"model":"m"})", ""},
      {R"({"choices":[{"message":{"content":[]}}],"model":"m"})", ""},
      {R"({"choices":[],"model":"m","usage":{"prompt_tokens":4294967296,"completion_tokens":0,"total_tokens":0}})", ""},
      {R"({"choices":[],"model":"m","usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":0,"completion_tokens_details":{"reasoning_tokens":null}}})", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_oai_response(c.body);
    ASSERT_FALSE(r) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_NE(r.error().to_string().find(" at line "), std::string::npos) << r.error();
  }
}

TEST(SseReader, LinesOfTheBuffer) {
  // The buffer ends in the middle of a line, as it would when a network read stops there. The
  // lines before that cover comments, other fields, empty data, both line endings and spaces
  // around the end marker.
  std::string buf =
      ": comment\n\nevent: x\ndata:{}\ndata: \r\n"
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}},{\"delta\":{\"content\":\"b\"}}]}\n"
      "data: {\"choices\":[]}\n"
      "data: {\"error\":{}} x\n"
      "data:   [DONE]  \r\n"
      "data: {\"choi";
  // Everything up to and including the role delta gives a single chunk without text, since the
  // next call already returns "a".
  auto first = parse_openai_sse_chunk(buf);
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE((*first)->delta);
  auto second = parse_openai_sse_chunk(buf);
  ASSERT_TRUE(second && *second);
  // With two choices in one chunk the first one counts, so "b" does not appear.
  EXPECT_EQ((*second)->delta, "a");
  // The chunk with no choices gives no item of its own. The next line fails on the "x" after its
  // JSON, and it is consumed as well, so the following call can go on behind it.
  auto bad = parse_openai_sse_chunk(buf);
  ASSERT_TRUE(bad && !*bad);
  EXPECT_EQ(bad->error().to_string().rfind("completion error: stream error: failed to parse SSE chunk: ", 0), 0u);
  auto done = parse_openai_sse_chunk(buf);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->finish_reason, "stop");
  // Without a line break the last line is not complete: the call returns nothing and leaves the
  // text in place, so that later bytes can be appended to it.
  EXPECT_FALSE(parse_openai_sse_chunk(buf));
  EXPECT_EQ(buf, "data: {\"choi");
}
