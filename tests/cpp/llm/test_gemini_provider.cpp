/*
 * Checks how a completion request becomes Gemini JSON and how Gemini replies, errors and streams
 * come back as the library's own results. The body tests call the builder directly and compare
 * dumped text; the provider tests run a real HTTP client against a local mock server, whose
 * recorded requests are inspected afterwards. Small helpers build the provider, the requests and
 * the SSE events, so a test states just what differs. Pricing entries and environment variables
 * are process-wide state, which is why the pricing tests register model names of their own and the
 * last test unsets its variable.
 */
#include <gtest/gtest.h>

#include "llm/gemini/provider.hpp"
#include "llm/http/curl_client.hpp"
#include "llm/pricing.hpp"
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

// One recognisable value serves two checks: it must arrive in the request header, and it must not
// turn up in the text of a failed completion.
constexpr const char* kGeminiKey = "AIza-SECRET-4242";

// The path goes into the base URL, so a test can put a marker segment in front of /v1beta and let
// the mock server choose its reply from the request target.
std::shared_ptr<GeminiProvider> gemini_provider(const MockHttpServer& s, std::string path = "/v1beta",
                                         std::string model = "gemini-test") {
  return GeminiProvider::create({kGeminiKey, s.url(path), std::move(model), DefaultHttpClient::with_default_config()});
}

CompletionRequest gemini_with(std::vector<ChatMessage> messages) {
  CompletionRequest r;
  r.messages = std::move(messages);
  return r;
}

// The message text stays empty, so whatever the body shows as the function response must have come
// from the tool result and not from the content.
ChatMessage gemini_tool_message(std::optional<std::string> name, ToolOutput out) {
  ChatMessage m = ChatMessage::tool("");
  m.tool_call_id = "c";
  m.name = std::move(name);
  m.tool_result = std::move(out);
  return m;
}

// Builds one SSE event. The blank line made by the second CRLF ends the event; without it a reader
// would go on waiting for more lines.
std::string data(const drovik::Json& j) { return "data: " + j.dump() + "\r\n\r\n"; }

}  // namespace

TEST(GeminiBody, ContentsSystemAndSettings) {
  // A system message with an image and no text. It must leave no trace in systemInstruction, where
  // the expected text is "A", a blank line, then "B".
  ChatMessage image_system{Role::System, MessageContent::image(ImageContent{ImageSource::url("u"), {}})};
  ChatMessage calls = ChatMessage::assistant("");
  // Null arguments are sent on as "args":null and not turned into an empty object. The ids "a" and
  // "b" have no place in the Gemini body, which carries function names alone.
  calls.tool_calls = {ToolCall{"a", "f", {{"x", 1}}}, ToolCall{"b", "g", nullptr}};
  // With a call id but no name, this message becomes a functionResponse named "unknown", its text
  // wrapped as {"result":"42"}. The last message has neither id nor name and falls back to an
  // ordinary user text part.
  ChatMessage text_tool = ChatMessage::tool("42");
  text_tool.tool_call_id = "c";
  CompletionRequest r = gemini_with({ChatMessage::system("A"), image_system, ChatMessage::user("hi"), ChatMessage::system("B"),
                              ChatMessage::assistant(""), calls, text_tool, ChatMessage::tool("plain")});
  r.temperature = 1.0f;
  r.max_tokens = 256;
  r.tools = {ToolDefinition{"f", "d", {{"type", "object"}}}, ToolDefinition{"g", "", drovik::Json::object()}};
  // Just the inner "schema" object reaches responseSchema; the wrapper with its "name" is dropped,
  // and the MIME type is set to application/json.
  r.response_format = {{"type", "json_schema"}, {"json_schema", {{"name", "n"}, {"schema", {{"type", "object"}}}}}};
  drovik::Json b = build_gemini_body(r);
  // Comparing the dump works because keys come out in sorted order, whatever order the builder set
  // them in. System text from both ends of the conversation is gathered into one instruction and
  // leaves the contents list.
  EXPECT_EQ(b.dump(),
            R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"},{"parts":[{"text":""}],"role":"model"},)"
            R"({"parts":[{"functionCall":{"args":{"x":1},"name":"f"}},{"functionCall":{"args":null,"name":"g"}}],"role":"model"},)"
            R"({"parts":[{"functionResponse":{"name":"unknown","response":{"result":"42"}}}],"role":"user"},)"
            R"({"parts":[{"text":"plain"}],"role":"user"}],)"
            R"("generationConfig":{"maxOutputTokens":256,"responseMimeType":"application/json","responseSchema":{"type":"object"},"temperature":1.0},)"
            R"("systemInstruction":{"parts":[{"text":"A\n\nB"}]},)"
            R"("tools":[{"functionDeclarations":[{"description":"d","name":"f","parameters":{"type":"object"}},{"description":"","name":"g","parameters":{}}]}]})");
  // With no temperature, token limit or format set, the whole generationConfig key is left out
  // instead of being sent empty.
  EXPECT_FALSE(build_gemini_body(gemini_with({ChatMessage::user("x")})).contains("generationConfig"));
  r = gemini_with({});
  // A format without an inner schema is passed on whole as the responseSchema.
  r.response_format = {{"type", "json_schema"}};
  EXPECT_EQ(build_gemini_body(r)["generationConfig"]["responseSchema"], *r.response_format);
}

TEST(GeminiBody, ToolResultsAndMedia) {
  // The capture is set up before the first body is built, as the dropped-media messages are logged
  // during building and read at the end of the test.
  drovik::llm::testing::LogCapture logs;
  struct Case {
    ToolOutput out;
    std::string response;
    std::string second;  // the media content after it, or ""
  };
  // Without a payload, an object is used as the response itself, and other data is wrapped: [1,2]
  // becomes {"result":[1,2]}. A payload takes the place of the data, except a raw one meant for
  // another provider, where the data {"d":1} is used again. Text parts go into "result", while an
  // image moves to a second user content. An image from a local file is dropped, which leaves an
  // empty response object.
  const Case cases[] = {
      {{{1, 2}, {}}, R"({"result":[1,2]})", ""},
      {{{{"a", 1}}, {}}, R"({"a":1})", ""},
      {{{1}, LlmPayload{LlmPayload::Text{"t"}}}, R"({"result":"t"})", ""},
      {{{1}, LlmPayload{LlmPayload::Json{"s"}}}, R"({"result":"s"})", ""},
      {{{1}, LlmPayload{LlmPayload::ProviderRaw{ProviderId::Gemini, "raw"}}}, R"("raw")", ""},
      {{{{"d", 1}}, LlmPayload{LlmPayload::ProviderRaw{ProviderId::Anthropic, "raw"}}}, R"({"d":1})", ""},
      {{{1}, LlmPayload{LlmPayload::Parts{{ContentPart::text("seen"), ContentPart{ImageContent{ImageSource::url("http://i"), {}}}}}}},
       R"({"result":"seen"})", R"({"parts":[{"fileData":{"fileUri":"http://i","mimeType":"image/png"}}],"role":"user"})"},
      {{{1}, LlmPayload{LlmPayload::Parts{{ContentPart{ImageContent{ImageSource::file("/x"), {}}}}}}}, R"({})", ""},
  };
  for (const auto& c : cases) {
    auto b = build_gemini_body(gemini_with({gemini_tool_message("fn", c.out)}));
    EXPECT_EQ(b["contents"][0]["parts"][0]["functionResponse"]["response"].dump(), c.response);
    EXPECT_EQ(b["contents"][0]["parts"][0]["functionResponse"]["name"], "fn");
    // A body with no second content is compared as an empty string, so the cases without media
    // also prove that nothing extra was added.
    EXPECT_EQ(b["contents"].size() == 2 ? b["contents"][1].dump() : std::string(), c.second);
  }
  ChatMessage user;
  // Five parts go in and three come out: the file held by OpenAi and the local path are dropped. A
  // missing MIME type is filled in by kind, audio/mp3 for the audio and video/mp4 for the video.
  // URLs and Gemini file ids become fileData, base64 becomes inlineData.
  user.content = MessageContent::parts(
      {ContentPart{AudioContent{ImageSource::url("http://a"), std::nullopt, std::nullopt}},
       ContentPart{VideoContent{ImageSource::base64("VklE"), std::nullopt, std::nullopt}},
       ContentPart{FileContent{ImageSource::provider_file(ProviderId::Gemini, "files/abc"), "application/pdf", {}}},
       ContentPart{FileContent{ImageSource::provider_file(ProviderId::OpenAi, "file-1"), "application/pdf", {}}},
       ContentPart{ImageContent{ImageSource::file("/tmp/x.png"), std::nullopt}}});
  auto b = build_gemini_body(gemini_with({user}));
  EXPECT_EQ(b["contents"][0]["parts"].dump(),
            R"([{"fileData":{"fileUri":"http://a","mimeType":"audio/mp3"}},{"inlineData":{"data":"VklE","mimeType":"video/mp4"}},)"
            R"({"fileData":{"fileUri":"files/abc","mimeType":"application/pdf"}}])");
  bool local = false;
  // The loop accumulates with |= because the wanted message may sit anywhere among the captured
  // events.
  for (const auto& e : logs.events("drovik_llm::providers::gemini"))
    local |= e.message ==
             "gemini: local file source is not supported \u2014 use a URL or base64 source instead; image content dropped.";
  EXPECT_TRUE(local);
  auto content = logs.events("drovik::content");
  ASSERT_FALSE(content.empty());
  // The newest entry belongs to the body built last, so it names OpenAi, the owner of the dropped
  // file, and not the Anthropic payload from the cases above.
  EXPECT_EQ(content.back().field("target_provider"), "Gemini");
  EXPECT_EQ(content.back().field("source_provider"), "OpenAi");
}

TEST(GeminiProvider, CompleteAddressesTheModelAndMapsTheReply) {
  // The registered name matches the modelVersion in the reply and not the "gemini-test" that was
  // requested. The cost below can therefore be found only through the reply's model name.
  register_pricing("drovik-mock-gemini", PricingEntry{1.0, 2.0, std::nullopt, std::nullopt});
  MockHttpServer server([](const MockRequest&) {
    return MockReply::json(200, R"({"candidates":[{"content":{"role":"model","parts":[
        {"text":"plan","thought":true,"thoughtSignature":"S1"},{"text":"check","thought":true},{"text":"Hel"},
        {"text":"lo","extra":{"x":1}},{"functionCall":{"name":"f"},"thoughtSignature":"S2"},{"functionCall":{"name":"g","args":{"q":1}}}]},
        "finishReason":"STOP","groundingMetadata":{"webSearchQueries":["q1","q2"],
        "groundingChunks":[{"web":{"uri":"https://a","title":"A"}},{"other":{}},{"web":{"uri":"https://b"}}]}},
        {"content":{"parts":[{"text":"second candidate"}]}}],
      "usageMetadata":{"promptTokenCount":1000000,"candidatesTokenCount":1000000,"totalTokenCount":2000001},
      "modelVersion":"drovik-mock-gemini"})");
  });
  auto p = gemini_provider(server);
  auto r = run(p->complete(gemini_with({ChatMessage::user("hello")})));
  ASSERT_TRUE(r) << r.error();
  // Text parts are joined with nothing between them, "Hel" + "lo", while thoughts are joined with
  // a newline. The second candidate's text does not appear, since the first candidate alone is
  // read.
  EXPECT_EQ(r->content, "Hello");
  ASSERT_TRUE(r->reasoning);
  EXPECT_EQ(r->reasoning->text, "plan\ncheck");
  // The later signature wins: "S2" replaces "S1" although it sits on a function call and not on a
  // thought.
  EXPECT_EQ(r->reasoning->signature, "S2");
  ASSERT_EQ(r->tool_calls.size(), 2u);
  // Gemini sends no call id here, so one is made from the part's index. The calls are parts 4 and
  // 5 of the list, counted from zero with thoughts and text included. A call without args gets
  // null arguments.
  EXPECT_EQ(r->tool_calls[0], (ToolCall{"gemini_call_4", "f", nullptr}));
  EXPECT_EQ(r->tool_calls[1], (ToolCall{"gemini_call_5", "g", {{"q", 1}}}));
  // Three grounding chunks give two citations, because the one without "web" is skipped. The
  // search queries are kept in the citation's metadata.
  ASSERT_EQ(r->citations.size(), 2u);
  EXPECT_EQ(r->citations[0].url, "https://a");
  EXPECT_EQ(r->citations[0].title, "A");
  EXPECT_EQ(r->citations[1].metadata, (drovik::Json{{"web_search_queries", {"q1", "q2"}}}));
  // The total is one more than the sum of the two counts, which shows that it is taken from the
  // reply and not added up.
  EXPECT_EQ(r->usage, (TokenUsage{1000000, 1000000, 2000001}));
  // Prices are per million tokens: 1,000,000 prompt tokens at 1.0 plus 1,000,000 completion tokens
  // at 2.0 give 3.0.
  EXPECT_DOUBLE_EQ(*r->cost, 3.0);
  EXPECT_EQ(r->finish_reason, "STOP");
  EXPECT_EQ(r->model, "drovik-mock-gemini");

  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1beta/models/gemini-test:generateContent");
  EXPECT_EQ(*sent[0].header("x-goog-api-key"), kGeminiKey);
  // The key travels in its own header, so no authorization header may be sent beside it. The exact
  // body check that follows also shows that the model name belongs to the path and is absent from
  // the JSON.
  EXPECT_EQ(sent[0].header_count("authorization"), 0u);
  EXPECT_EQ(sent[0].body, R"({"contents":[{"parts":[{"text":"hello"}],"role":"user"}]})");
}

TEST(GeminiProvider, ModelNameStaysOneEncodedPathSegment) {
  MockHttpServer server([](const MockRequest&) { return MockReply::json(200, R"({"candidates":[{}]})"); });
  struct Case {
    std::string model, target;
  };
  // The name must not be able to change the path, query or host. Slashes, "?", "#", "@" and spaces
  // are percent-encoded. A bare ".." needs its dots encoded as well, since URL handling would
  // otherwise take it as a step up; in "../../evil" the encoded slashes already prevent that, so
  // its dots stay.
  const Case cases[] = {
      {"gemini-2.5-flash", "/v1beta/models/gemini-2.5-flash:generateContent"},
      {"../../evil?x=1#y", "/v1beta/models/..%2F..%2Fevil%3Fx%3D1%23y:generateContent"},
      {"..", "/v1beta/models/%2E%2E:generateContent"},
      {"a b@other.host/", "/v1beta/models/a%20b%40other.host%2F:generateContent"},
  };
  auto p = gemini_provider(server);
  for (const auto& c : cases) {
    CompletionRequest req = gemini_with({ChatMessage::user("x")});
    // The model in the request overrides the "gemini-test" given to the provider, which lets one
    // provider serve all four cases.
    req.model = c.model;
    auto r = run(p->complete(req));
    ASSERT_TRUE(r) << r.error();
    // With no modelVersion in the reply, the result reports the plain name "gemini" and not the
    // requested model.
    EXPECT_EQ(r->model, "gemini");
    EXPECT_EQ(server.requests().back().target, c.target);
  }
}

TEST(GeminiProvider, RepliesAndServerErrors) {
  struct Reply {
    std::string body;
    std::string text;
  };
  // An absent candidate list and an empty one give different messages. A call without a name and a
  // negative token count both fail the whole reply.
  const Reply replies[] = {
      {"{}", "completion error: invalid response: no candidates in response"},
      {R"({"candidates":[]})", "completion error: invalid response: empty candidates array"},
      {"not json", "completion error: invalid response: serialization error: "},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":{"q":1}}}]}}]})",
       "completion error: invalid response: serialization error: missing field `name`"},
      {R"({"candidates":[{}],"usageMetadata":{"promptTokenCount":-1}})", "completion error: invalid response: serialization error: "},
  };
  for (const auto& c : replies) {
    auto r = read_gemini_completion(c.body);
    ASSERT_FALSE(r) << c.body;
    // rfind with position 0 tests for a prefix, so parser wording after the fixed part may vary.
    EXPECT_EQ(r.error().to_string().rfind(c.text, 0), 0u) << r.error();
  }
  // A reply cut off by the token limit may have no content at all, and that still counts as
  // success. Missing and null counts read as 0; the total stays 0 and is not worked out from the
  // 10 prompt tokens.
  auto partial = read_gemini_completion(R"({"candidates":[{"finishReason":"MAX_TOKENS"}],"usageMetadata":{"promptTokenCount":10,"totalTokenCount":null}})");
  ASSERT_TRUE(partial) << partial.error();
  EXPECT_FALSE(partial->content);
  EXPECT_EQ(partial->usage, (TokenUsage{10, 0, 0}));
  EXPECT_EQ(partial->finish_reason, "MAX_TOKENS");

  // The status comes from the path segment that each case puts before /v1beta, as in
  // /401/v1beta/models/... A target that matches none of the branches gets the 500 reply.
  MockHttpServer server([](const MockRequest& r) {
    const std::string& t = r.target;
    if (t.find("/401/") != std::string::npos) return MockReply::json(401, "{}");
    if (t.find("/403/") != std::string::npos) return MockReply::json(403, "{}");
    if (t.find("/404/") != std::string::npos) return MockReply::json(404, "model gone");
    if (t.find("/429/") != std::string::npos) {
      auto m = MockReply::json(429, "{}");
      // Retry-After counts in seconds, so the 2 here must appear as 2000ms in the error.
      m.headers.emplace_back("Retry-After", "2");
      return m;
    }
    return MockReply::json(500, R"({"error":{"code":500,"message":"internal","status":"INTERNAL"}})");
  });
  struct Case {
    std::string path;
    DrovikError::Kind kind;
    std::string complete_text, stream_text;
  };
  // The two ways of calling differ for 404: complete quotes the body "model gone", while stream
  // gives the fixed text "model not found".
  const Case cases[] = {
      {"/401", DrovikError::Kind::Auth, "authentication failed: authentication failed", "authentication failed: authentication failed"},
      {"/403", DrovikError::Kind::Auth, "authentication failed: authentication failed", "authentication failed: authentication failed"},
      {"/404", DrovikError::Kind::Completion, "completion error: model not found: model gone", "completion error: model not found: model not found"},
      {"/429", DrovikError::Kind::RateLimit, "rate limited: retry after 2000ms", "rate limited: retry after 2000ms"},
      {"/500", DrovikError::Kind::ProviderHttp, "gemini HTTP 500 at ", "gemini HTTP 500 at "},
  };
  for (const auto& c : cases) {
    auto p = gemini_provider(server, c.path + "/v1beta");
    auto r = run(p->complete(gemini_with({ChatMessage::user("x")})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error();
    EXPECT_EQ(r.error().to_string().rfind(c.complete_text, 0), 0u) << r.error();
    EXPECT_EQ(r.error().to_string().find(kGeminiKey), std::string::npos);
    // An HTTP error makes the opening of the stream fail, so the caller gets no stream to read
    // from.
    auto s = run(p->stream(gemini_with({ChatMessage::user("x")})));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), c.kind) << s.error();
    EXPECT_EQ(s.error().to_string().rfind(c.stream_text, 0), 0u) << s.error();
  }
}

TEST(GeminiProvider, StreamInSeveralChunksWithUsage) {
  register_pricing("drovik-mock-gemini-stream", PricingEntry{1.0, 1.0, std::nullopt, std::nullopt});
  const std::string smile = "h\xC3\xA9llo";
  std::string text_line = data({{"candidates", {{{"content", {{"parts", {{{"text", smile}}, {{"text", "!"}}}}}}}}}});
  // The accented letter takes two bytes, C3 A9. Adding 1 puts the cut between them, so the first
  // piece ends in half a character and the reader must join bytes before it decodes text.
  const auto split = text_line.find("\xC3\xA9") + 1;
  // The pieces mix what a stream may hold: a comment line, an "event:" field, both LF and CRLF
  // line ends, several events in one piece, one broken event and the closing [DONE] mark.
  std::vector<std::string> pieces = {
      ": keep-alive\n\n" + text_line.substr(0, split),
      text_line.substr(split),
      "event: x\n" + data({{"candidates", {{{"content", {{"parts", {{{"text", "t"}}, {{"functionCall", {{"name", "f"}, {"args", {{"a", 1}}}}}}}}}}}}}}) +
          "data: {broken\n\n" +
          data({{"candidates", {{{"content", {{"parts", {{{"functionCall", {{"name", "g"}}}}}}}}}}}}),
      data({{"usageMetadata", {{"promptTokenCount", 1}}}}),  // no candidates: nothing to yield
      data({{"candidates", {{{"finishReason", "STOP"}}}},
            {"usageMetadata", {{"promptTokenCount", 500000}, {"candidatesTokenCount", 500000}, {"totalTokenCount", 1000000}}},
            {"modelVersion", "drovik-mock-gemini-stream"}}),
      "data: [DONE]\n\n",
  };
  // The handler holds a reference to the pieces, so they are declared before the server and
  // outlive it.
  MockHttpServer server([&](const MockRequest&) { return MockReply::sse(pieces, std::chrono::milliseconds(2)); });
  auto opened = run(gemini_provider(server)->stream(gemini_with({ChatMessage::user("x")})));
  ASSERT_TRUE(opened) << opened.error();
  auto c = run(collect(std::move(opened).value()));
  EXPECT_EQ(c.text, smile + "!t");
  ASSERT_EQ(c.calls.size(), 2u);
  // Call ids use the part index within one event, and counting starts over with the next. "f"
  // follows a text part and gets 1; "g" is alone in its event and gets 0.
  EXPECT_EQ(c.calls[0], (ToolCall{"gemini_call_1", "f", {{"a", 1}}}));
  EXPECT_EQ(c.calls[1], (ToolCall{"gemini_call_0", "g", nullptr}));
  // The broken event yields a single error and does not end the stream: "g", the finish reason and
  // the usage all arrive after it.
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_EQ(c.errors[0].rfind("completion error: stream error: failed to parse Gemini SSE chunk: ", 0), 0u) << c.errors[0];
  // "STOP" is the finishReason sent by the server. No piece contains the lower-case "stop"; the
  // provider adds it itself.
  EXPECT_EQ(c.finish, (std::vector<std::string>{"STOP", "stop"}));
  EXPECT_EQ(c.usage, (TokenUsage{500000, 500000, 1000000}));
  ASSERT_TRUE(c.cost);
  // Half a million tokens each way at 1.0 per million give 0.5 + 0.5 = 1.0. As in the plain call,
  // the price is found under the modelVersion of the stream.
  EXPECT_DOUBLE_EQ(*c.cost, 1.0);
  EXPECT_EQ(server.requests().at(0).target, "/v1beta/models/gemini-test:streamGenerateContent?alt=sse");
}

TEST(GeminiProvider, StreamCutInTheMiddle) {
  std::vector<std::string> pieces = {data({{"candidates", {{{"content", {{"parts", {{{"text", "part"}}}}}}}}}}),
                                     data({{"candidates", {{{"content", {{"parts", {{{"text", "never whole"}}}}}}}}}})};
  auto c = drovik::test::collect_cut_stream(
      pieces, [](const MockHttpServer& s) -> CompletionModelHandle { return gemini_provider(s); });
  // Text from the finished first event is kept, while the incomplete second one yields no text and
  // shows up as an error.
  EXPECT_EQ(c.text, "part");
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_EQ(c.errors[0].rfind("completion error: stream error: ", 0), 0u) << c.errors[0];
}

TEST(GeminiProvider, ToolCallRoundTrip) {
  // The handler plays both turns of the exchange. If the newest content starts with a
  // functionResponse, it checks the history and puts its verdict in the answer text, where the
  // last expectation sees it; otherwise it asks for the tool.
  MockHttpServer server([](const MockRequest& r) {
    auto body = drovik::Json::parse(r.body);
    const auto& last = body["contents"].back()["parts"][0];
    if (last.contains("functionResponse")) {
      // The contents should be the question, the model's call and the tool result, so the call is
      // looked for at index 1. The object {"temp":18} must arrive as the response itself, without
      // a "result" wrapper.
      const bool ok = last["functionResponse"] == drovik::Json{{"name", "weather"}, {"response", {{"temp", 18}}}} &&
                      body["contents"][1]["parts"][0].contains("functionCall");
      return MockReply::json(200, std::string(R"({"candidates":[{"content":{"parts":[{"text":")") +
                                      (ok ? "It is 18C." : "bad history") + R"("}]},"finishReason":"STOP"}]})");
    }
    return MockReply::json(200, R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"weather","args":{"city":"Paris"}}}]}}]})");
  });
  auto p = gemini_provider(server);
  CompletionRequest req = gemini_with({ChatMessage::user("weather?")});
  req.tools = {ToolDefinition{"weather", "look up", {{"type", "object"}}}};
  auto first = run(p->complete(req));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->tool_calls.size(), 1u);
  ChatMessage call = ChatMessage::assistant("");
  call.tool_calls = first->tool_calls;
  // The assistant's call must be added before its result, because the mock expects them in that
  // order.
  req.messages.push_back(call);
  req.messages.push_back(ChatMessage::tool_result_message(first->tool_calls[0].id, "weather", ToolOutput{{{"temp", 18}}, {}}));
  auto second = run(p->complete(req));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->content, "It is 18C.");
}

TEST(GeminiProvider, FromOptions) {
  ::setenv("GEMINI_API_KEY", "env-key", 1);
  // This is the library's overload that takes options and may fail, not the test helper above;
  // hence the result is checked before it is dereferenced twice.
  auto p = gemini_provider(ProviderOptions{std::string(""), std::nullopt, std::nullopt});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)->model_id(), "gemini-2.5-flash");
  EXPECT_EQ((*p)->base_url(), "https://generativelanguage.googleapis.com/v1beta");
  ::setenv("GEMINI_API_KEY", "", 1);
  auto none = gemini_provider(ProviderOptions{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), DrovikError::Kind::Auth);
  // The error names the environment variable, so that a user can tell from the message what to
  // set.
  EXPECT_NE(none.error().to_string().find("GEMINI_API_KEY"), std::string::npos);
  ::unsetenv("GEMINI_API_KEY");
}
