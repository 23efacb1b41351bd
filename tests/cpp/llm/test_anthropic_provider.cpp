#include <gtest/gtest.h>

#include "llm/anthropic/provider.hpp"
#include "llm/http/curl_client.hpp"
#include "llm/pricing.hpp"
#include "llm/retry_config.hpp"
#include "middleware_fakes.hpp"
#include "mock_http_server.hpp"
#include "runtime/json.hpp"
#include "stream_collect.hpp"

using namespace drovik::llm;
using drovik::test::collect;
using drovik::test::MockHttpServer;
using drovik::test::MockReply;
using drovik::test::MockRequest;
using drovik::test::run;

namespace {

constexpr const char* kKey = "sk-ant-SECRET-4242";

std::shared_ptr<AnthropicProvider> provider(const MockHttpServer& s, std::string path = "/v1") {
  return AnthropicProvider::create({kKey, s.url(path), "claude-default", DefaultHttpClient::with_default_config()});
}

std::string ev(const drovik::Json& j) { return "event: " + j["type"].get<std::string>() + "\ndata: " + j.dump() + "\n\n"; }

CompletionRequest with(std::vector<ChatMessage> messages) {
  CompletionRequest r;
  r.messages = std::move(messages);
  return r;
}

ChatMessage tool_message(std::string id, ToolOutput out) {
  ChatMessage m = ChatMessage::tool("");
  m.tool_call_id = std::move(id);
  m.tool_result = std::move(out);
  return m;
}

ChatMessage parts_message(Role role, std::vector<ContentPart> parts) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent::parts(std::move(parts));
  return m;
}

}  // namespace

TEST(AnthropicBody, SystemTextSettingsAndTools) {
  CompletionRequest r = with({ChatMessage::user("hi"), ChatMessage::system("A"), ChatMessage::system("B")});
  drovik::Json b = build_anthropic_messages_body("dflt", r, false);
  EXPECT_EQ(b.dump(),
            R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],"model":"dflt","stream":false,"system":"A\n\nB"})");

  r = with({ChatMessage::system("")});
  r.model = "asked";
  r.max_tokens = 0;
  r.temperature = 1.0f;
  r.top_p = std::numeric_limits<float>::quiet_NaN();
  r.tools = {ToolDefinition{"f", "", {{"type", "object"}}}};
  b = build_anthropic_messages_body("dflt", r, true);
  EXPECT_EQ(b["messages"], drovik::Json::array());
  EXPECT_EQ(b["system"], "");
  EXPECT_EQ(b["model"], "asked");
  EXPECT_EQ(b["max_tokens"], 0);
  EXPECT_EQ(b["stream"], true);
  EXPECT_EQ(b["temperature"].dump(), "1.0");
  EXPECT_TRUE(b["top_p"].is_null());
  EXPECT_EQ(b["tools"].dump(), R"([{"description":"","input_schema":{"type":"object"},"name":"f"}])");

  // A response format goes in front of the system text; only the inner schema is rendered.
  r = with({ChatMessage::system("be brief"), ChatMessage::user("x")});
  r.response_format = {{"type", "json_schema"}, {"json_schema", {{"name", "x"}, {"schema", {{"type", "object"}, {"required", drovik::Json::array()}}}}}};
  const std::string sys = build_anthropic_messages_body("m", r, false)["system"];
  EXPECT_EQ(sys,
            "You must respond with a JSON object that matches this exact JSON Schema:\n\n{\n  \"required\": [],\n  "
            "\"type\": \"object\"\n}\n\nRespond with ONLY the JSON object \u2014 no other text, no markdown, no code "
            "fences.\n\nbe brief");
  for (const drovik::Json& whole : {drovik::Json{{"type", "json_object"}},
                                      drovik::Json{{"type", "json_schema"}, {"json_schema", {{"name", "x"}}}}})
    EXPECT_NE(anthropic_structured_output_instruction(whole).find(whole.dump(2)), std::string::npos) << whole;
}

TEST(AnthropicBody, ToolCallsAndToolResults) {
  ChatMessage call = ChatMessage::assistant("");
  call.tool_calls = {ToolCall{"t1", "f", {{"a", 1}}}, ToolCall{"t2", "g", nullptr}};
  ChatMessage call_with_text = call;
  call_with_text.content = MessageContent::text("thinking aloud");
  ChatMessage plain_tool = ChatMessage::tool("plain");  // no call id: a user message
  ChatMessage text_tool = ChatMessage::tool("42");
  text_tool.tool_call_id = "t9";
  auto b = build_anthropic_messages_body(
      "m", with({call, call_with_text, plain_tool, text_tool, tool_message("t1", ToolOutput{{{"k", "v"}, {"n", 1}}, {}}),
                 tool_message("t2", ToolOutput{"just text", {}})}),
      false);
  const auto& ms = b["messages"];
  EXPECT_EQ(ms[0].dump(),
            R"({"content":[{"id":"t1","input":{"a":1},"name":"f","type":"tool_use"},{"id":"t2","input":null,"name":"g","type":"tool_use"}],"role":"assistant"})");
  EXPECT_EQ(ms[1]["content"][0].dump(), R"({"text":"thinking aloud","type":"text"})");
  EXPECT_EQ(ms[2].dump(), R"({"content":"plain","role":"user"})");
  EXPECT_EQ(ms[3].dump(), R"({"content":[{"content":"42","tool_use_id":"t9","type":"tool_result"}],"role":"user"})");
  EXPECT_EQ(ms[4]["content"][0]["content"].dump(), R"([{"text":"{\"k\":\"v\",\"n\":1}","type":"text"}])");
  EXPECT_EQ(ms[5]["content"][0]["content"], "just text");

  struct Case {
    LlmPayload override_payload;
    std::string content;
  };
  const Case cases[] = {
      {{LlmPayload::Text{"shown"}}, R"("shown")"},
      {{LlmPayload::Json{"a string"}}, R"("a string")"},
      {{LlmPayload::Json{{{"x", 1}}}}, R"([{"text":"{\"x\":1}","type":"text"}])"},
      {{LlmPayload::ProviderRaw{ProviderId::Anthropic, {{"raw", true}}}}, R"({"raw":true})"},
      {{LlmPayload::ProviderRaw{ProviderId::Gemini, {{"raw", true}}}}, R"([{"text":"[1,2]","type":"text"}])"},
      {{LlmPayload::Parts{{ContentPart::text("t"), ContentPart{ImageContent{ImageSource::url("u"), "image/gif"}}}}},
       R"([{"text":"t","type":"text"},{"media_type":"image/gif","source":{"type":"url","url":"u"},"type":"image"}])"},
  };
  for (const auto& c : cases) {
    auto body = build_anthropic_messages_body("m", with({tool_message("id", ToolOutput{{1, 2}, c.override_payload})}), false);
    EXPECT_EQ(body["messages"][0]["content"][0]["content"].dump(), c.content);
  }
}

TEST(AnthropicBody, MediaBlocksAndDroppedContent) {
  drovik::llm::testing::LogCapture logs;
  ContentHandle h;
  h.id = "h-1";
  h.kind = ContentKind::Image;
  auto b = build_anthropic_messages_body(
      "m",
      with({parts_message(Role::User, {ContentPart{AudioContent{ImageSource::url("a"), std::nullopt, std::nullopt}},
                                       ContentPart::text("listen"),
                                       ContentPart{ImageContent{ImageSource::base64("QUJD"), std::nullopt}},
                                       ContentPart{FileContent{ImageSource::base64("UERG"), "application/pdf", "x.pdf"}},
                                       ContentPart{FileContent{ImageSource::provider_file(ProviderId::Anthropic, "file_1"), "application/pdf", {}}},
                                       ContentPart{FileContent{ImageSource::provider_file(ProviderId::OpenAi, "file_2"), "application/pdf", {}}},
                                       ContentPart{ImageContent{ImageSource::handle(h), std::nullopt}},
                                       ContentPart{VideoContent{ImageSource::url("v"), std::nullopt, std::nullopt}},
                                       ContentPart{ImageContent{ImageSource::file("/tmp/x.png"), std::nullopt}}}),
            {ChatMessage{Role::User, MessageContent::image(ImageContent{ImageSource::file("/tmp/y.png"), {}})}}}),
      false);
  EXPECT_EQ(b["messages"][0]["content"].dump(),
            R"([{"text":"listen","type":"text"},)"
            R"({"source":{"data":"QUJD","media_type":"image/png","type":"base64"},"type":"image"},)"
            R"({"source":{"data":"UERG","media_type":"application/pdf","type":"base64"},"type":"document"},)"
            R"({"source":{"file_id":"file_1","type":"file"},"type":"document"}])");
  EXPECT_EQ(b["messages"][1]["content"], drovik::Json::array());
  std::vector<std::string> warned;
  for (const auto& e : logs.events("drovik_llm::providers::anthropic"))
    if (e.level == drovik::log::Level::Warn) warned.push_back(e.message);
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "anthropic: audio chat input is not supported; audio content dropped.",
                        "anthropic: video chat input is not supported; video content dropped.",
                        "anthropic: local file source is not supported \u2014 use a URL or base64 source instead; image content dropped.",
                        "anthropic: local file source is not supported \u2014 use a URL or base64 source instead; image content dropped."}));
  auto content = logs.events("drovik::content");
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0].field("target_provider"), "Anthropic");
  EXPECT_EQ(content[0].field("kind"), "document");
  EXPECT_EQ(content[1].field("kind"), "image");
}

TEST(AnthropicProvider, CompleteSendsHeadersAndMapsTheReply) {
  register_pricing("drovik-mock-claude", PricingEntry{3.0, 15.0, std::nullopt, std::nullopt});
  MockHttpServer server([](const MockRequest&) {
    return MockReply::json(200, R"({"id":"msg_1","type":"message","role":"assistant","model":"drovik-mock-claude",
      "content":[{"type":"thinking","thinking":"let me ","signature":"s1"},{"type":"text","text":"Hel"},
                 {"signature":"s2","type":"thinking","thinking":"see"},{"type":"redacted_thinking","data":"xx"},
                 {"type":"text","text":"lo"},{"type":"tool_use","id":"tu1","name":"f","input":{"q":1}}],
      "stop_reason":"tool_use","usage":{"input_tokens":1000,"output_tokens":2000,"cache_read_input_tokens":5}})");
  });
  auto p = provider(server);
  CompletionRequest req = with({ChatMessage::user("hello")});
  req.temperature = 0.5f;
  auto r = run(p->complete(req));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->content, "Hello");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0], (ToolCall{"tu1", "f", {{"q", 1}}}));
  ASSERT_TRUE(r->reasoning);
  EXPECT_EQ(r->reasoning->text, "let me see");
  EXPECT_EQ(r->reasoning->signature, "s2");
  EXPECT_TRUE(r->reasoning->redacted);
  EXPECT_EQ(r->usage, (TokenUsage{1000, 2000, 3000}));
  ASSERT_TRUE(r->cost);
  EXPECT_NEAR(*r->cost, 0.033, 1e-12);
  EXPECT_EQ(r->finish_reason, "tool_use");
  EXPECT_EQ(r->model, "drovik-mock-claude");
  EXPECT_EQ(p->model_id(), "claude-default");

  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/v1/messages");
  EXPECT_EQ(*sent[0].header("x-api-key"), kKey);
  EXPECT_EQ(*sent[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(*sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].body,
            R"({"max_tokens":4096,"messages":[{"content":"hello","role":"user"}],"model":"claude-default","stream":false,"temperature":0.5})");
}

TEST(AnthropicProvider, RepliesThatDoNotDecode) {
  struct Case {
    std::string body;
    std::string needle;
  };
  const Case cases[] = {
      {R"({"model":"m","content":[{"type":"server_tool_use","id":"x"}]})", "unknown variant `server_tool_use`"},
      {R"({"model":"m","content":[{"type":"text"}]})", "missing field `text`"},
      {R"({"content":[]})", "missing field `model`"},
      {R"({"model":null,"content":[]})", "invalid type: null"},
      {R"({"model":"m","content":[],"usage":{"input_tokens":1}})", "missing field `output_tokens`"},
      {R"({"model":"m","content":[],"model":"n"})", "duplicate field `model`"},
      {R"({"model":"m","content":[]} x)", "trailing characters"},
      {"<html>", "serialization error: "},
  };
  for (const auto& c : cases) {
    auto r = read_anthropic_completion(c.body);
    ASSERT_FALSE(r) << c.body;
    const std::string text = r.error().to_string();
    EXPECT_EQ(text.rfind("completion error: invalid response: serialization error: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.needle), std::string::npos) << text;
  }
  // Empty content, null usage, positional form and a null signature are all fine.
  auto ok = read_anthropic_completion(R"({"model":"m","content":[],"usage":null,"stop_reason":null})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->content);
  EXPECT_FALSE(ok->usage);
  EXPECT_FALSE(ok->finish_reason);
  auto arr = read_anthropic_completion(R"([[{"type":"thinking","thinking":"","signature":null},{"type":"text","text":""}],"m",null,[10,5]])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->content, "");
  EXPECT_FALSE(arr->reasoning);
  EXPECT_EQ(arr->usage->total_tokens, 15u);
}

TEST(AnthropicProvider, ServerErrorsOfBothCalls) {
  MockHttpServer server([](const MockRequest& r) {
    const std::string& t = r.target;
    if (t.find("/401/") != std::string::npos) return MockReply::json(401, R"({"error":{"message":"bad key"}})");
    if (t.find("/404/") != std::string::npos) return MockReply::json(404, "no such model");
    if (t.find("/429/") != std::string::npos) {
      auto m = MockReply::json(429, "{}");
      m.headers.emplace_back("retry-after", "2");
      return m;
    }
    return MockReply::json(503, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
  });
  struct Case {
    std::string path;
    DrovikError::Kind kind;
    std::string complete_text, stream_text;
  };
  const Case cases[] = {
      {"/401", DrovikError::Kind::Auth, "authentication failed: authentication failed", "authentication failed: authentication failed"},
      {"/404", DrovikError::Kind::Completion, "completion error: model not found: no such model",
       "completion error: model not found: streaming error"},
      {"/429", DrovikError::Kind::RateLimit, "rate limited: retry after 2000ms", "rate limited: retry after 2000ms"},
      {"/503", DrovikError::Kind::ProviderHttp, "anthropic HTTP 503 at ", "anthropic HTTP 503 at "},
  };
  for (const auto& c : cases) {
    auto p = provider(server, c.path + "/v1");
    auto r = run(p->complete(with({ChatMessage::user("x")})));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error();
    EXPECT_EQ(r.error().to_string().rfind(c.complete_text, 0), 0u) << r.error();
    auto s = run(p->stream(with({ChatMessage::user("x")})));
    ASSERT_FALSE(s) << c.path;
    EXPECT_EQ(s.error().kind(), c.kind) << s.error();
    EXPECT_EQ(s.error().to_string().rfind(c.stream_text, 0), 0u) << s.error();
    EXPECT_EQ(r.error().to_string().find(kKey), std::string::npos);
    if (c.path == "/503") {
      EXPECT_NE(r.error().to_string().find("Overloaded"), std::string::npos) << r.error();
      EXPECT_EQ(s.error().get_if<DrovikError::ProviderHttp>()->details->status, 503);
    }
  }
}

TEST(AnthropicProvider, StreamInSeveralChunks) {
  register_pricing("drovik-mock-claude-stream", PricingEntry{1.0, 2.0, std::nullopt, std::nullopt});
  const std::string smile = "h\xC3\xA9llo \xF0\x9F\x98\x80";
  std::string text_line = ev({{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "text_delta"}, {"text", smile}}}});
  const auto split = text_line.find("\xF0\x9F") + 2;  // inside the emoji
  std::vector<std::string> pieces = {
      ev({{"type", "message_start"}, {"message", {{"id", "m1"}, {"model", "drovik-mock-claude-stream"}, {"usage", {{"input_tokens", 1000000}, {"output_tokens", 1}}}}}}),
      ev({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}) +
          ev({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "hmm"}}}}) +
          ev({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "signature_delta"}, {"signature", "sig"}}}}) +
          ev({{"type", "content_block_stop"}, {"index", 0}}),
      ev({{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "text"}, {"text", "ignored"}}}}) +
          text_line.substr(0, split),
      text_line.substr(split) + ev({{"type", "content_block_stop"}, {"index", 1}}) + ": comment\n\n" +
          ev({{"type", "ping"}}),
      ev({{"type", "content_block_start"}, {"index", 2}, {"content_block", {{"type", "tool_use"}, {"id", "tu1"}, {"name", "weather"}, {"input", drovik::Json::object()}}}}),
      ev({{"type", "content_block_delta"}, {"index", 2}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"city\":"}}}}),
      ev({{"type", "content_block_delta"}, {"index", 2}, {"delta", {{"type", "input_json_delta"}, {"partial_json", " \"Paris\"}"}}}}) +
          ev({{"type", "content_block_stop"}, {"index", 2}}),
      ev({{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}, {"stop_sequence", nullptr}}}, {"usage", {{"output_tokens", 500000}}}}),
      ev({{"type", "message_stop"}}),
  };
  MockHttpServer server([&](const MockRequest&) { return MockReply::sse(pieces, std::chrono::milliseconds(2)); });
  auto p = provider(server);
  auto opened = run(p->stream(with({ChatMessage::user("weather?")})));
  ASSERT_TRUE(opened) << opened.error();
  auto c = run(collect(std::move(opened).value()));
  EXPECT_TRUE(c.errors.empty()) << c.errors.front();
  EXPECT_EQ(c.text, smile);
  EXPECT_EQ(c.reasoning, "hmm");
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(c.calls[0], (ToolCall{"tu1", "weather", {{"city", "Paris"}}}));
  // The service's stop reason, once: message_stop does not turn it into "end_turn".
  EXPECT_EQ(c.finish, (std::vector<std::string>{"tool_use"}));
  EXPECT_EQ(c.usage, (TokenUsage{1000000, 500000, 1500000}));
  ASSERT_TRUE(c.cost);
  EXPECT_DOUBLE_EQ(*c.cost, 2.0);
  const auto body = drovik::Json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["stream"], true);
}

TEST(AnthropicProvider, StreamStepFunction) {
  drovik::llm::testing::LogCapture logs;
  AnthropicStreamState st;
  std::string buf = "event: ping\ndata: {\"type\":\"ping\",\"extra\":[1]}\n\n";
  EXPECT_FALSE(parse_anthropic_sse_event(buf, st));
  EXPECT_TRUE(buf.empty());
  buf = "data:{\"type\":\"message_stop\"}\n";  // no space after the colon: not a data line
  EXPECT_FALSE(parse_anthropic_sse_event(buf, st));
  buf = "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\r\n\r\n"
        "data: {\"index\":0,\"delta\":{\"text\":\"\",\"type\":\"text_delta\"},\"type\":\"content_block_delta\"}\n";
  auto first = parse_anthropic_sse_event(buf, st);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->delta, "a");
  auto second = parse_anthropic_sse_event(buf, st);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->delta, "");
  EXPECT_TRUE(buf.empty());

  struct Case {
    std::string payload;
    std::string expected;  // "" for nothing, "!" prefix for an error item's text
  };
  const Case cases[] = {
      {R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking","data":"x"}})", "reasoning:[redacted]"},
      {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking"}})", ""},
      {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":null}})", "!failed to parse SSE event: "},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{"}})", ""},
      {R"({"type":"content_block_stop","index":0})", ""},
      {R"({"type":"content_block_stop","index":-1})", "!failed to parse SSE event: "},
      {R"({"type":"content_block_stop","index":1.5})", "!failed to parse SSE event: "},
      {R"({"type":"message_delta","delta":{"stop_reason":null}})", ""},
      {R"({"type":"message_delta","delta":{},"usage":{}})", "!failed to parse SSE event: "},
      {R"({"type":"message_delta"})", "!failed to parse SSE event: "},
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", "!completion error: stream error: Overloaded"},
      {R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use"}})", "!failed to parse SSE event: "},
      {R"({"type":"mystery"})", "!failed to parse SSE event: unknown variant `mystery`"},
      {R"(not json)", "!failed to parse SSE event: "},
      {R"({"type":"message_stop"})", "finish:end_turn"},  // no stop reason came before
      {R"({"type":"message_stop"})", ""},
  };
  for (const auto& c : cases) {
    auto item = apply_anthropic_sse_payload(c.payload, st);
    std::string got;
    if (item && !*item) got = "!" + item->error().to_string();
    if (item && *item) {
      if ((*item)->reasoning_delta) got = "reasoning:" + *(*item)->reasoning_delta;
      if ((*item)->finish_reason) got = "finish:" + *(*item)->finish_reason;
    }
    if (c.expected.starts_with("!")) {
      const std::string prefix = c.expected.substr(1);
      EXPECT_EQ(got.substr(0, 1), "!") << c.payload;
      if (prefix.starts_with("failed")) {
        EXPECT_NE(got.find("completion error: stream error: " + prefix), std::string::npos) << got;
      } else {
        EXPECT_EQ(got, "!" + prefix);
      }
    } else {
      EXPECT_EQ(got, c.expected) << c.payload;
    }
  }
  // A malformed event is logged with its length and a short prefix; the full text only at debug.
  const std::string big = "{\"type\":\"mystery\",\"pad\":\"" + std::string(1000, 'z') + "\"}";
  (void)apply_anthropic_sse_payload(big, st);
  bool warned = false, debugged = false;
  for (const auto& e : logs.events("drovik_llm::providers::anthropic")) {
    if (e.message != "failed to parse Anthropic SSE event" || e.field("length") != std::to_string(big.size())) continue;
    if (e.level == drovik::log::Level::Warn) {
      warned = true;
      EXPECT_LT(e.field("prefix").size(), 200u);
      EXPECT_EQ(e.field("data"), "<missing>");
    }
    if (e.level == drovik::log::Level::Debug) debugged = true;
  }
  EXPECT_TRUE(warned);
  // Debug events carry the payload in full.
  for (const auto& e : logs.events("drovik_llm::providers::anthropic"))
    if (e.level == drovik::log::Level::Debug && e.field("data") == big) debugged = true;
  EXPECT_TRUE(debugged);
}

TEST(AnthropicProvider, StreamCutInTheMiddleGivesAnErrorItem) {
  std::vector<std::string> pieces = {
      ev({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "part"}}}}),
      ev({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "never whole"}}}}),
  };
  auto c = drovik::test::collect_cut_stream(
      pieces, [](const MockHttpServer& s) -> CompletionModelHandle { return provider(s); });
  EXPECT_EQ(c.text, "part");
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_EQ(c.errors[0].rfind("completion error: stream error: ", 0), 0u) << c.errors[0];
  EXPECT_TRUE(c.finish.empty());
}

TEST(AnthropicProvider, ToolCallRoundTrip) {
  MockHttpServer server([](const MockRequest& r) {
    auto body = drovik::Json::parse(r.body);
    const auto& last = body["messages"].back();
    if (last["content"].is_array() && last["content"][0]["type"] == "tool_result") {
      const bool ok = last["content"][0]["tool_use_id"] == "tu_7" && last["content"][0]["content"] == "18C" &&
                      body["messages"][1]["content"][0]["type"] == "tool_use";
      return MockReply::json(200, std::string(R"({"model":"m","content":[{"type":"text","text":")") +
                                      (ok ? "It is 18C." : "bad history") + R"("}],"stop_reason":"end_turn"})");
    }
    return MockReply::json(200, R"({"model":"m","stop_reason":"tool_use","content":[
        {"type":"tool_use","id":"tu_7","name":"weather","input":{"city":"Paris"}}]})");
  });
  auto p = provider(server);
  CompletionRequest req = with({ChatMessage::user("weather in Paris?")});
  req.tools = {ToolDefinition{"weather", "look up", {{"type", "object"}}}};
  auto first = run(p->complete(req));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->tool_calls.size(), 1u);
  ChatMessage call = ChatMessage::assistant("");
  call.tool_calls = first->tool_calls;
  req.messages.push_back(call);
  req.messages.push_back(ChatMessage::tool_result_message("tu_7", "weather", ToolOutput{"18C", {}}));
  auto second = run(p->complete(req));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->content, "It is 18C.");
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(AnthropicProvider, FromOptions) {
  ::setenv("ANTHROPIC_API_KEY", "env-key", 1);
  auto p = AnthropicProvider::from_options(ProviderOptions{std::string(""), std::nullopt, std::nullopt});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)->model_id(), "claude-sonnet-4-5-20250929");
  EXPECT_EQ((*p)->base_url(), "https://api.anthropic.com/v1");
  auto q = AnthropicProvider::from_options(ProviderOptions{"k", std::string(""), std::string("http://gw")});
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)->model_id(), "");
  EXPECT_EQ((*q)->base_url(), "http://gw");
  EXPECT_NE((*p)->http_client(), (*q)->http_client());
  auto copy = (*q)->with_retry_config(std::make_shared<RetryConfig>());
  EXPECT_EQ(copy->http_client(), (*q)->http_client());
  EXPECT_TRUE(copy->retry_config());
  ::unsetenv("ANTHROPIC_API_KEY");
  auto none = AnthropicProvider::from_options(ProviderOptions{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), DrovikError::Kind::Auth);
  EXPECT_NE(none.error().to_string().find("ANTHROPIC_API_KEY"), std::string::npos);
}
