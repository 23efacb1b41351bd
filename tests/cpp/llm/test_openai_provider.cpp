/*
 * Runs the OpenAI provider end to end against a mock HTTP server: whole replies, streamed replies,
 * failures, and creation from options. The network tests give the server a handler, build a
 * provider on its URL, run the coroutine to its end and check the result, in places together with
 * the requests the server recorded. Handlers that serve several cases choose the reply from the
 * request path. Opened streams are drained by one collector into a plain struct. Registered prices
 * outlive the test that sets them, so the priced tests use model names of their own.
 */
#include <gtest/gtest.h>

#include "llm/http/curl_client.hpp"
#include "llm/openai/provider.hpp"
#include "llm/pricing.hpp"
#include "mock_http_server.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rt_test_util.hpp"

using namespace drovik::llm;
using drovik::test::MockHttpServer;
using drovik::test::MockReply;
using drovik::test::MockRequest;

namespace {

// The word SECRET inside the key lets a test notice a key that was masked only in part.
constexpr const char* kOpenAiKey = "sk-test-SECRET-4242";

using drovik::rt::testutil::run;

// The client is taken out with value() and no check, so cfg must be one that with_config accepts.
std::shared_ptr<OpenAiProvider> openai_provider(const MockHttpServer& s, HttpClientConfig cfg = {}) {
  return OpenAiProvider::create(kOpenAiKey, s.url("/v1"), "gpt-4.1", std::move(DefaultHttpClient::with_config(cfg)).value());
}

CompletionRequest openai_ask(std::string text) {
  CompletionRequest r;
  r.messages = {ChatMessage::user(std::move(text))};
  return r;
}

// What one stream produced. Errors are kept as text in order of arrival, next to the data, so a
// test can check that reading went on after a failure. usage and cost stay empty when the stream
// has none to report.
struct Collected {
  std::string text;
  std::vector<std::string> finish;
  std::vector<ToolCall> calls;
  std::vector<std::string> errors;
  std::optional<TokenUsage> usage;
  std::optional<double> cost;
};

// Takes the stream by value, so the coroutine owns it until it returns. The loop stops when next()
// gives an empty optional; an item that holds an error is noted and skipped, because a bad line
// does not end the stream.
drovik::rt::Task<Collected> openai_collect(ChunkStreamPtr s) {
  Collected c;
  while (auto item = co_await s->next()) {
    if (!*item) {
      c.errors.push_back(item->error().to_string());
      continue;
    }
    const StreamChunk& ch = item->value();
    if (ch.delta) c.text += *ch.delta;
    if (ch.finish_reason) c.finish.push_back(*ch.finish_reason);
    for (const auto& t : ch.tool_calls) c.calls.push_back(t);
  }
  // Read only after the loop, because the usage chunk can come after the finish reason, near the
  // end of the stream.
  c.usage = s->usage();
  c.cost = s->cost();
  co_return c;
}

// The blank line after the data ends the event in the server-sent events format.
std::string openai_data(const drovik::Json& j) { return "data: " + j.dump() + "\n\n"; }

}  // namespace

TEST(OpenAiProvider, CompleteSendsTheBodyAndMapsTheReply) {
  // The price is registered under the name the reply gives, not the one asked for, so the cost
  // below also shows which of the two is looked up.
  register_pricing("drovik-mock-priced", PricingEntry{2.0, 4.0, std::nullopt, std::nullopt});
  MockHttpServer server([](const MockRequest&) {
    return MockReply::json(200, R"({"model":"drovik-mock-priced","choices":[
      {"message":{"content":"first","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{"}},
                                                  {"id":"c2","type":"function","function":{"name":"g","arguments":"{\"x\":1}"}}]},
       "finish_reason":"stop"},
      {"message":{"content":"second"}}],
      "usage":{"prompt_tokens":1000000,"completion_tokens":500000,"total_tokens":1500000}})");
  });
  auto p = openai_provider(server);
  CompletionRequest req = openai_ask("hello");
  req.temperature = 0.7f;
  req.model = "asked-model";
  auto r = run(p->complete(req));
  ASSERT_TRUE(r) << r.error();
  // The server sends two choices; the content, tool calls and finish reason come from the first.
  EXPECT_EQ(r->content, "first");
  EXPECT_EQ(r->model, "drovik-mock-priced");
  ASSERT_EQ(r->tool_calls.size(), 2u);
  // The arguments "{" are not valid JSON and become null, without failing the reply or the second
  // call.
  EXPECT_TRUE(r->tool_calls[0].arguments.is_null());
  EXPECT_EQ(r->tool_calls[1].arguments, (drovik::Json{{"x", 1}}));
  EXPECT_EQ(r->usage->total_tokens, 1500000u);
  ASSERT_TRUE(r->cost);
  // 1,000,000 prompt tokens at 2.0 per million and 500,000 completion tokens at 4.0 per million
  // give 2.0 + 2.0.
  EXPECT_DOUBLE_EQ(*r->cost, 4.0);
  EXPECT_EQ(r->finish_reason, "stop");
  // The model named in the request applies to that call; the provider keeps its own.
  EXPECT_EQ(p->model_id(), "gpt-4.1");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(*reqs[0].header("authorization"), std::string("Bearer ") + kOpenAiKey);
  EXPECT_EQ(*reqs[0].header("content-type"), "application/json");
  // Comparing the whole text also shows that options left unset, such as max_tokens, are not sent.
  EXPECT_EQ(reqs[0].body,
            R"({"messages":[{"content":"hello","role":"user"}],"model":"asked-model","stream":false,"temperature":0.7})");
  EXPECT_EQ(p->debug().find(kOpenAiKey), std::string::npos);
}

TEST(OpenAiProvider, FailedRepliesGiveTheDocumentedErrors) {
  MockHttpServer server([](const MockRequest& r) {
    // One server plays all the failures. The base URL puts "/v1" behind the name of the case, so
    // the closing slash in each search is present.
    const std::string& t = r.target;
    if (t.find("/401/") != std::string::npos) return MockReply::json(401, R"({"error":{"message":"bad key"}})");
    if (t.find("/404/") != std::string::npos) return MockReply::json(404, "no such model");
    if (t.find("/429/") != std::string::npos) {
      auto m = MockReply::json(429, "{}");
      // The header counts seconds while the error reports milliseconds: "2" becomes 2000 here, and
      // "1.5" becomes 1500 in the 500 case.
      m.headers.emplace_back("Retry-After", "2");
      return m;
    }
    if (t.find("/403/") != std::string::npos) return MockReply::json(403, R"({"error":{"message":"forbidden"}})");
    if (t.find("/500/") != std::string::npos) {
      auto m = MockReply::json(500, R"({"error":{"message":"overloaded"}})");
      m.headers.emplace_back("x-request-id", "req-1");
      m.headers.emplace_back("retry-after", "1.5");
      return m;
    }
    if (t.find("/empty/") != std::string::npos) return MockReply::json(200, R"({"model":"m","choices":[]})");
    // The "/html" case has no branch of its own and ends up here: a success status with a body
    // that is not JSON.
    return MockReply::json(200, "<html>not json</html>");
  });
  auto client = DefaultHttpClient::with_default_config();
  struct Case {
    std::string path;
    DrovikError::Kind kind;
    std::string text;  // prefix of the display text
  };
  const Case cases[] = {
      {"/401", DrovikError::Kind::Auth, "authentication failed: authentication failed"},
      {"/404", DrovikError::Kind::Completion, "completion error: model not found: no such model"},
      {"/429", DrovikError::Kind::RateLimit, "rate limited: retry after 2000ms"},
      {"/403", DrovikError::Kind::ProviderHttp, "openai HTTP 403 at "},
      {"/500", DrovikError::Kind::ProviderHttp, "openai HTTP 500 at "},
      {"/empty", DrovikError::Kind::Completion, "completion error: invalid response: empty choices array"},
      {"/html", DrovikError::Kind::Completion, "completion error: invalid response: serialization error: "},
  };
  for (const auto& c : cases) {
    // The key also rides in the base URL's query: it must never reach an error text.
    auto p = OpenAiProvider::create(kOpenAiKey, server.url(c.path + "/v1?api_key=" + kOpenAiKey + "&x="), "gpt-4.1", client);
    auto r = run(p->complete(openai_ask("x")));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), c.kind) << c.path << ": " << r.error();
    const std::string text = r.error().to_string();
    // rfind with position 0 can match only at the start, which makes this a prefix test. The HTTP
    // errors go on with the endpoint, which depends on the server's address.
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    EXPECT_EQ(text.find(kOpenAiKey), std::string::npos) << text;
    if (c.path == "/500") {
      // The 500 case carries the full set of details: the message taken out of the JSON body, the
      // wait in milliseconds, the request id, and an endpoint that keeps its path but not the key
      // from the query.
      const auto& d = *r.error().get_if<DrovikError::ProviderHttp>()->details;
      EXPECT_EQ(d.status, 500);
      EXPECT_EQ(d.detail, "overloaded");
      EXPECT_EQ(d.retry_after_ms, 1500u);
      EXPECT_EQ(d.request_id, "req-1");
      EXPECT_NE(d.endpoint.find("/500/v1"), std::string::npos);
      EXPECT_EQ(d.endpoint.find(kOpenAiKey), std::string::npos);
      EXPECT_NE(text.find("overloaded (request-id=req-1)"), std::string::npos) << text;
    }
  }
}

// A failing server that echoes the request's headers in its body (some proxies do) must not put the key
// into the error: neither the configured key nor any other bearer token, in the text, the kept body or
// the detail, whatever the status.
TEST(OpenAiProvider, ErrorRepliesEchoingTheKeyAreMasked) {
  MockHttpServer server([](const MockRequest& r) {
    std::string echo;
    // The provider sends its key in the authorization header, so the echo contains it as a bearer
    // token.
    for (const auto& [n, v] : r.headers) echo += n + ": " + v + "\n";
    const int status = r.target.find("/404/") != std::string::npos ? 404 : r.target.find("/400/") != std::string::npos ? 400 : 502;
    drovik::Json body = {{"error", {{"message", "upstream said: " + echo + " and Bearer other.token-77 too"}}}};
    // The echo goes out twice: inside the JSON string, where dump() writes each line break as a
    // backslash and an n, and as plain text behind the JSON. The key is therefore followed by
    // different characters in the two places, and both must be masked.
    return MockReply::json(status, body.dump() + " " + echo);
  });
  auto client = DefaultHttpClient::with_default_config();
  for (const char* path : {"/502", "/404", "/400"}) {
    auto p = OpenAiProvider::create(kOpenAiKey, server.url(std::string(path) + "/v1"), "gpt-4.1", client);
    auto r = run(p->complete(openai_ask("x")));
    ASSERT_FALSE(r) << path;
    std::vector<std::string> texts = {r.error().to_string(), r.error().bare_message()};
    // The kept body and the detail exist only on a ProviderHttp error. A 404 becomes a completion
    // error, so there the two texts are all there is to check.
    if (const auto* h = r.error().get_if<DrovikError::ProviderHttp>()) {
      texts.push_back(h->details->raw_body);
      texts.push_back(h->details->detail.value_or(""));
    }
    for (const auto& t : texts) {
      EXPECT_EQ(t.find(kOpenAiKey), std::string::npos) << path << ": " << t;
      EXPECT_EQ(t.find("SECRET"), std::string::npos) << path << ": " << t;
      EXPECT_EQ(t.find("other.token-77"), std::string::npos) << path << ": " << t;
    }
    // Without this check the test would also pass if the server's text were dropped and nothing
    // had been masked.
    EXPECT_NE(texts[0].find("[REDACTED]"), std::string::npos) << texts[0];
  }
}

TEST(OpenAiProvider, SlowServerPastTheTimeout) {
  MockHttpServer server([](const MockRequest&) {
    auto m = MockReply::json(200, "{}");
    // The reply is held back for 1500 ms, beyond the client's 200 ms limit but well within the 5 s
    // one, so only the shorter limit can end the call.
    m.head_delay = std::chrono::milliseconds(1500);
    return m;
  });
  auto p = openai_provider(server, {std::chrono::milliseconds(200), std::chrono::seconds(5), std::nullopt});
  auto r = run(p->complete(openai_ask("x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DrovikError::Kind::Request);
  EXPECT_NE(r.error().to_string().find("timed out"), std::string::npos) << r.error();
}

TEST(OpenAiProvider, StreamJoinsToolCallsKeepsCharactersAndRecordsUsage) {
  register_pricing("drovik-mock-stream", PricingEntry{1.0, 1.0, std::nullopt, std::nullopt});
  // Builds one streamed chunk with a single choice. The finish reason is null unless given, as in
  // the chunks before the end.
  auto delta = [](drovik::Json d, drovik::Json finish = nullptr) {
    return openai_data({{"model", "drovik-mock-stream"}, {"choices", {{{"index", 0}, {"delta", d}, {"finish_reason", finish}}}}});
  };
  const std::string smile = "h\xC3\xA9llo \xF0\x9F\x98\x80";  // "héllo 😀"
  std::string text_line = delta({{"role", "assistant"}, {"content", smile}});
  // Split inside the two-byte é and inside the four-byte emoji.
  const auto e_at = text_line.find("\xC3\xA9") + 1, s_at = text_line.find("\xF0\x9F") + 2;
  // The pieces go out one by one. Call 0 arrives in three parts with call 1 in between, so
  // fragments must be joined by index and not by order of arrival: "{\"city\":" and "\"Paris\"}"
  // make one object. Only the first fragment of a call has its id and name. The usage follows the
  // finish reason in a chunk without choices, so reading must not stop at the finish reason.
  std::vector<std::string> pieces = {
      ": keep-alive\n\n",
      text_line.substr(0, e_at),
      text_line.substr(e_at, s_at - e_at),
      text_line.substr(s_at),
      delta({{"tool_calls", {{{"index", 0}, {"id", "call_1"}, {"type", "function"}, {"function", {{"name", "weather"}, {"arguments", ""}}}}}}}),
      delta({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "{\"city\":"}}}}}}}),
      delta({{"tool_calls", {{{"index", 1}, {"id", "call_2"}, {"function", {{"name", "time"}, {"arguments", "{}"}}}}}}}),
      delta({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "\"Paris\"}"}}}}}}}),
      delta(drovik::Json::object(), "tool_calls"),
      openai_data({{"model", "drovik-mock-stream"}, {"choices", drovik::Json::array()},
            {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 7}, {"total_tokens", 12}}}}),
      "data: [DONE]\n\n",
  };
  // The handler refers to pieces, which is declared before the server and so is destroyed after
  // it.
  MockHttpServer server([&](const MockRequest&) { return MockReply::sse(pieces); });
  auto p = openai_provider(server);
  auto opened = run(p->stream(openai_ask("weather?")));
  ASSERT_TRUE(opened) << opened.error();
  auto c = run(openai_collect(std::move(opened).value()));
  // The message after the macro is evaluated only on failure, so front() is not reached while the
  // list is empty.
  EXPECT_TRUE(c.errors.empty()) << c.errors.front();
  // The text matches only if bytes are held back until their line is complete; decoding each piece
  // alone would break both split characters.
  EXPECT_EQ(c.text, smile);
  EXPECT_EQ(c.finish, (std::vector<std::string>{"tool_calls"}));  // "[DONE]" adds none
  ASSERT_EQ(c.calls.size(), 2u);
  EXPECT_EQ(c.calls[0], (ToolCall{"call_1", "weather", {{"city", "Paris"}}}));
  EXPECT_EQ(c.calls[1], (ToolCall{"call_2", "time", drovik::Json::object()}));
  ASSERT_TRUE(c.usage);
  EXPECT_EQ(*c.usage, (TokenUsage{5, 7, 12, 0, 0, 0, 0}));
  ASSERT_TRUE(c.cost);
  // 5 prompt and 7 completion tokens at 1.0 per million each.
  EXPECT_DOUBLE_EQ(*c.cost, 12.0 / 1e6);
  auto body = drovik::Json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["stream"], true);
  // The provider asks for usage by itself; the request made here does not mention it.
  EXPECT_EQ(body["stream_options"]["include_usage"], true);
}

TEST(OpenAiProvider, StreamFailures) {
  const std::string ok_line = openai_data({{"choices", {{{"delta", {{"content", "partial"}}}}}}});
  MockHttpServer server([&](const MockRequest& r) {
    if (r.target.find("/500/") != std::string::npos) {
      auto m = MockReply::json(500, R"({"error":"down"})");
      m.headers.emplace_back("x-request-id", "rq");
      return m;
    }
    if (r.target.find("/404/") != std::string::npos) return MockReply::json(404, "gone");
    // The shared script is good, bad, good, good, with neither a finish reason nor an end marker.
    // "/cut" breaks the connection, while "/nofinish" drops the last piece and then ends normally.
    auto m = MockReply::sse({ok_line, "data: {not json}\n\n", ok_line, ok_line});
    if (r.target.find("/cut/") != std::string::npos) m.cut = true;
    if (r.target.find("/nofinish/") != std::string::npos) m.pieces.pop_back();
    return m;
  });
  auto client = DefaultHttpClient::with_default_config();
  // Returns a temporary provider, which lives until the end of the full expression. In the nested
  // calls below that covers draining the stream as well as opening it.
  auto at = [&](std::string path) { return OpenAiProvider::create(kOpenAiKey, server.url(path + "/v1"), "m", client); };

  auto s500 = run(at("/500")->stream(openai_ask("x")));
  ASSERT_FALSE(s500);
  const auto* d = s500.error().get_if<DrovikError::ProviderHttp>();
  ASSERT_NE(d, nullptr);
  // When opening a stream fails, the server's body is not kept: {"error":"down"} is absent here,
  // and the 404 below shows a fixed text instead of "gone". Status and headers still count, hence
  // the request id.
  EXPECT_EQ(d->details->raw_body, "");
  EXPECT_EQ(d->details->request_id, "rq");
  auto s404 = run(at("/404")->stream(openai_ask("x")));
  ASSERT_FALSE(s404);
  EXPECT_EQ(s404.error().to_string(), "completion error: model not found: model not found");

  // A bad line is one error item; the stream goes on.
  auto cut = run(openai_collect(std::move(run(at("/cut")->stream(openai_ask("x")))).value()));
  // Three good lines were scripted but only two arrive, because the cut comes before the last one
  // is delivered whole.
  EXPECT_EQ(cut.text, "partialpartial");
  ASSERT_EQ(cut.errors.size(), 2u);
  EXPECT_NE(cut.errors[0].find("failed to parse SSE chunk"), std::string::npos);
  EXPECT_EQ(cut.errors[1].rfind("completion error: stream error: ", 0), 0u);  // the transport's text

  auto nofinish = run(openai_collect(std::move(run(at("/nofinish")->stream(openai_ask("x")))).value()));
  EXPECT_EQ(nofinish.text, "partialpartial");
  ASSERT_EQ(nofinish.errors.size(), 2u);
  // The connection closed normally, but no finish reason or end marker was seen, so the shortened
  // reply is reported as an error after the text that did arrive.
  EXPECT_EQ(nofinish.errors[1], "completion error: stream error: stream ended before the reply was complete");
}

TEST(OpenAiProvider, FromOptions) {
  ::unsetenv("OPENAI_API_KEY");
  // With the environment variable removed and no key in the options there is nothing to
  // authenticate with, so creation fails before any request is made.
  auto none = OpenAiProvider::from_options({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), DrovikError::Kind::Auth);
  auto p = OpenAiProvider::from_options({std::string(kOpenAiKey), std::nullopt, std::nullopt});
  ASSERT_TRUE(p);
  // Only the key was given, so the model, base URL and client settings checked here are the
  // defaults.
  EXPECT_EQ((*p)->model_id(), "gpt-4.1");
  EXPECT_EQ((*p)->base_url(), "https://api.openai.com/v1");
  EXPECT_EQ((*p)->http_client()->config(), HttpClientConfig{});
}
