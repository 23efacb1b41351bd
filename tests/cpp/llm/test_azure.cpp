/*
 * Checks the Azure OpenAI provider from options to wire: how the URL is built and escaped, which
 * headers and body are sent, how replies and streams are read, and that the key stays out of logs,
 * errors and debug texts. Most calls go to a local MockHttpServer whose URL replaces the Azure
 * host, and the recorded requests are then inspected. URL checks without a server split the
 * endpoint with libcurl. Log checks share one process-wide sink, which has to be cleared before
 * the call under test.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "llm/http/curl_client.hpp"
#include "llm/http/provider_errors.hpp"
#include "llm/openai/azure.hpp"
#include "llm/openai/compat.hpp"
#include "llm/openai/provider.hpp"
#include "mock_http_server.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rt_test_util.hpp"

using namespace drovik::llm;
using drovik::test::MockHttpServer;
using drovik::test::MockReply;
using drovik::test::MockRequest;
namespace lg = drovik::log;

namespace {

// Long and distinctive, so that a plain substring search for it in logs, errors and debug texts is
// meaningful.
constexpr const char* kAzureKey = "azure-SECRET-key-5150";

using drovik::rt::testutil::run;

// Leaves `model` unset, so a test that needs a model in the request has to set it.
CompletionRequest ask(std::string text) {
  CompletionRequest r;
  r.messages = {ChatMessage::user(std::move(text))};
  return r;
}

// Overloads the library function that takes AzureOptions; the argument type decides which one
// runs. Passing the server's URL as base keeps the request local.
std::shared_ptr<AzureOpenAiProvider> azure_provider(const MockHttpServer& s, std::string deployment = "dep-1",
                                              std::string version = std::string(kAzureDefaultApiVersion)) {
  auto p = AzureOpenAiProvider::create(kAzureKey, "myres", std::move(deployment), std::move(version),
                                       DefaultHttpClient::with_default_config(), s.url());
  // EXPECT is used because ASSERT needs a function returning void. On failure the test is marked
  // failed before value() is called.
  EXPECT_TRUE(p) << p.error();
  return std::move(p).value();
}

// The parts of a URL as libcurl (the transport) reads them.
struct UrlParts {
  std::string host, path, query;
  // These record whether the URL contains the part at all, since the tests expect none of them.
  bool has_fragment = false, has_user = false, has_port = false;
};
// Flags of 0 leave percent escapes as they are but let libcurl resolve dot segments. An escaped
// value can thus be compared literally, and an unescaped `../` would show up as a changed path.
UrlParts parse(const std::string& url) {
  UrlParts out;
  CURLU* u = curl_url();
  EXPECT_EQ(curl_url_set(u, CURLUPART_URL, url.c_str(), 0), CURLUE_OK) << url;
  // Returns whether the part is present. The string is copied into `into` before curl_free
  // releases libcurl's buffer, and an absent part leaves `into` untouched.
  auto get = [&](CURLUPart part, std::string& into) {
    char* s = nullptr;
    const bool ok = curl_url_get(u, part, &s, 0) == CURLUE_OK;
    if (ok) into = s;
    curl_free(s);
    return ok;
  };
  std::string ignored;
  get(CURLUPART_HOST, out.host);
  get(CURLUPART_PATH, out.path);
  get(CURLUPART_QUERY, out.query);
  out.has_fragment = get(CURLUPART_FRAGMENT, ignored);
  out.has_user = get(CURLUPART_USER, ignored);
  out.has_port = get(CURLUPART_PORT, ignored);
  curl_url_cleanup(u);
  return out;
}

// Every formatted log line of the Azure provider, from any thread (the calls run on the run time's
// workers). Added once to the process's subscriber.
struct AzureLog {
  static AzureLog& get() {
    // The static initializer runs once even with several threads calling, so the layer is added a
    // single time. The object is never deleted and stays valid for log lines written late in the
    // process.
    static AzureLog* log = [] {
      auto* l = new AzureLog;
      auto filter = lg::Filter::parse("drovik_llm::providers::azure=trace").value();
      auto layer = std::make_shared<lg::FmtLayer>(false, l->sink.writer());
      auto sub = lg::Subscriber::create(filter);
      sub->add_layer(layer);
      // Installing fails if the process already has a global subscriber. The layer then joins that
      // one, with its own filter so that it still receives the trace lines of this provider.
      if (!lg::install_global_subscriber(sub)) lg::global_subscriber()->add_layer(layer, filter);
      return l;
    }();
    return *log;
  }
  // Shared by all users of get(), so lines of an earlier test stay in it until clear() is called.
  lg::CaptureSink sink;
};

}  // namespace

// Follows one completion from request to reply, then looks at what was sent and what was logged.
// The log layer has to be in place before the call, or its lines would be missed.
TEST(AzureProvider, RequestAddressesTheDeploymentWithTheApiKeyHeader) {
  AzureLog& log = AzureLog::get();
  log.sink.clear();
  MockHttpServer server([](const MockRequest&) {
    return MockReply::json(200, R"({"model":"gpt-4o-2024","choices":[{"message":{"content":"hi"},"finish_reason":"stop"}],
                                   "usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})");
  });
  auto p = azure_provider(server);
  EXPECT_EQ(p->model_id(), "dep-1");
  CompletionRequest req = ask("hello");
  // Differs from both the deployment name and the model in the reply, so the checks below can tell
  // which of the three is used where.
  req.model = "gpt-4o";
  req.max_tokens = 32;
  auto r = run(p->complete(req));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->content, "hi");
  // The model of the result comes from the reply, not from the request or the deployment.
  EXPECT_EQ(r->model, "gpt-4o-2024");
  EXPECT_EQ(r->usage->total_tokens, 4u);

  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/openai/deployments/dep-1/chat/completions?api-version=2025-04-01-preview");
  EXPECT_EQ(*sent[0].header("api-key"), kAzureKey);
  // A null pointer means the header was not sent: the key travels in `api-key` alone, not as a
  // bearer token as well.
  EXPECT_EQ(sent[0].header("authorization"), nullptr);
  EXPECT_EQ(*sent[0].header("content-type"), "application/json");
  // The deployment decides the model: the body names none, the token limit is the new key.
  EXPECT_EQ(sent[0].body,
            R"({"max_completion_tokens":32,"messages":[{"content":"hello","role":"user"}],"stream":false})");

  // The span shows the request's model; nothing logged carries the key.
  const std::string lines = log.sink.contents();
  EXPECT_NE(lines.find("Azure OpenAI completion request"), std::string::npos) << lines;
  EXPECT_NE(lines.find("provider=azure model=gpt-4o"), std::string::npos) << lines;
  EXPECT_NE(lines.find("deployment=dep-1"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(kAzureKey), std::string::npos) << lines;
  EXPECT_EQ(p->debug().find(kAzureKey), std::string::npos);
  EXPECT_EQ(p->debug(),
            "AzureOpenAiProvider { resource_name: \"myres\", deployment_name: \"dep-1\", api_version: "
            "\"2025-04-01-preview\", api_key: <redacted> }");
}

TEST(AzureProvider, BuiltUrlUsesTheAzureHost) {
  // Without a base URL the host is formed from the resource name. Nothing is sent here; only the
  // endpoint and the prepared request are examined.
  auto p = AzureOpenAiProvider::create(kAzureKey, "myres", "gpt4o-prod", "2024-10-21", DefaultHttpClient::with_default_config());
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)->endpoint(),
            "https://myres.openai.azure.com/openai/deployments/gpt4o-prod/chat/completions?api-version=2024-10-21");
  auto req = (*p)->request(drovik::Json{{"a", 1}});
  ASSERT_TRUE(req);
  EXPECT_EQ(req->url, (*p)->endpoint());
  // The api-version is already part of the URL, so repeating it in `query` would send it twice.
  EXPECT_TRUE(req->query.empty());
  ASSERT_EQ(req->headers.size(), 2u);
  EXPECT_EQ(req->headers[0], (std::pair<std::string, std::string>{"api-key", kAzureKey}));
  EXPECT_EQ(req->headers[1], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(req->body, R"({"a":1})");
}

// No resource, deployment or API version can move the request (and its key) to another host,
// another path or add query parameters.
TEST(AzureProvider, HostileUrlValuesNeverLeaveTheAzureHost) {
  // Each value has a character or sequence with a meaning in URLs or headers: slash, question
  // mark, hash, at sign, colon, ampersand, dots, a space, a ready-made escape or a line break.
  // Every one is tried as resource, deployment and version.
  const std::string hostile[] = {"evil.com/", "a.b", "x?y", "../", "evil.com#", "u@evil.com", "evil.com:443",
                                 "a b", "a/../../x", "%2e%2e", "\r\nHost: evil.com", "a&api-key=x"};
  auto client = DefaultHttpClient::with_default_config();
  for (const auto& v : hostile) {
    // The resource name becomes part of the host, where a slash would end the host early, so a bad
    // name is refused. The deployment and version are escaped and accepted instead.
    auto as_resource = AzureOpenAiProvider::create(kAzureKey, v, "dep", "v1", client);
    ASSERT_FALSE(as_resource) << v;
    EXPECT_EQ(as_resource.error().kind(), DrovikError::Kind::Validation) << v;
    EXPECT_EQ(as_resource.error().to_string().find(kAzureKey), std::string::npos);

    auto as_deployment = AzureOpenAiProvider::create(kAzureKey, "res", v, "v1", client);
    ASSERT_TRUE(as_deployment) << v;
    UrlParts d = parse((*as_deployment)->endpoint());
    EXPECT_EQ(d.host, "res.openai.azure.com") << v;
    EXPECT_EQ(d.path, "/openai/deployments/" + azure_path_segment(v) + "/chat/completions") << v;
    EXPECT_EQ(d.path.find("/openai/deployments/"), 0u) << v;
    // The fixed path has five slashes: before openai, deployments, the deployment, chat and
    // completions. An unescaped slash in the value would add a sixth, and a resolved `..` would
    // remove some.
    EXPECT_EQ(std::count(d.path.begin(), d.path.end(), '/'), 5) << d.path;
    EXPECT_EQ(d.query, "api-version=v1") << v;
    EXPECT_FALSE(d.has_fragment || d.has_user || d.has_port) << v;

    auto as_version = AzureOpenAiProvider::create(kAzureKey, "res", "dep", v, client);
    ASSERT_TRUE(as_version) << v;
    UrlParts q = parse((*as_version)->endpoint());
    EXPECT_EQ(q.host, "res.openai.azure.com") << v;
    EXPECT_EQ(q.path, "/openai/deployments/dep/chat/completions") << v;
    EXPECT_EQ(q.query, "api-version=" + form_urlencode(v)) << v;
    // An ampersand in the version must be sent as %26, otherwise `a&api-key=x` would become two
    // parameters.
    EXPECT_EQ(q.query.find('&'), std::string::npos) << v;
    EXPECT_FALSE(q.has_fragment || q.has_user || q.has_port) << v;
  }
  EXPECT_EQ(azure_path_segment("evil.com/"), "evil.com%2F");
  EXPECT_EQ(azure_path_segment("x?y"), "x%3Fy");
  EXPECT_EQ(azure_path_segment("a.b_c-d~e"), "a.b_c-d~e");
  // Escaping leaves dots alone, so `.` and `..` would remain dot segments and an empty name would
  // leave an empty segment. These are refused rather than escaped.
  for (const char* bad : {"", ".", ".."}) {
    auto r = AzureOpenAiProvider::create(kAzureKey, "res", bad, "v1", client);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), DrovikError::Kind::Validation);
  }
  for (const char* name : {"a", "my-res-01", "ABC"}) EXPECT_TRUE(check_azure_resource_name(name)) << name;
  // A hyphen may stand inside a name but not at either end, and 64 characters is one too many; 63,
  // the limit of a DNS label, still passes below.
  for (std::string name : {std::string("-a"), std::string("a-"), std::string(64, 'a')})
    EXPECT_FALSE(check_azure_resource_name(name)) << name;
  EXPECT_TRUE(check_azure_resource_name(std::string(63, 'a')));
}

TEST(AzureProvider, HostileDeploymentReachesTheServerEscaped) {
  MockHttpServer server([](const MockRequest&) {
    return MockReply::json(200, R"({"model":"m","choices":[{"message":{"content":"ok"}}]})");
  });
  // The value contains `/../`, but with its slashes sent as %2F it stays a single segment, and the
  // dots inside it have no effect on the path. The target is read from the server, so this covers
  // the transport as well as the URL builder.
  auto r = run(azure_provider(server, "x?y/../z", "v&k=1")->complete(ask("q")));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/openai/deployments/x%3Fy%2F..%2Fz/chat/completions?api-version=v%26k%3D1");
}

TEST(AzureProvider, FailedRepliesAndStreams) {
  // The deployment name in the path selects the reply, so each case chooses its failure by name. A
  // name without a match, such as `empty`, gets status 200 with no choices.
  MockHttpServer server([](const MockRequest& r) {
    const std::string& t = r.target;
    if (t.find("/d401/") != std::string::npos) return MockReply::json(401, R"({"error":{"message":"bad key"}})");
    if (t.find("/d404/") != std::string::npos) return MockReply::json(404, "DeploymentNotFound");
    if (t.find("/d429/") != std::string::npos) {
      auto m = MockReply::json(429, "{}");
      m.headers.emplace_back("retry-after", "2");
      return m;
    }
    if (t.find("/d500/") != std::string::npos) {
      auto m = MockReply::json(500, R"({"error":{"message":"overloaded"}})");
      m.headers.emplace_back("x-request-id", "rq-3");
      return m;
    }
    return MockReply::json(200, R"({"model":"m","choices":[]})");
  });
  const std::string base = server.url();
  // Runs one call in either mode and returns its error. If the call succeeds by mistake, the
  // EXPECT records that and a placeholder error keeps the loop going.
  auto err = [&](std::string dep, bool stream) {
    auto p = azure_provider(server, std::move(dep));
    if (stream) {
      auto s = run(p->stream(ask("q")));
      EXPECT_FALSE(s);
      return s ? DrovikError::auth("<none>") : s.error();
    }
    auto c = run(p->complete(ask("q")));
    EXPECT_FALSE(c);
    return c ? DrovikError::auth("<none>") : c.error();
  };
  struct Case {
    std::string deployment;
    bool stream;
    DrovikError::Kind kind;
    std::string text;
  };
  const std::string endpoint_tail = "/chat/completions?api-version=2025-04-01-preview";
  // The two modes differ in detail: a 404 gives the server's text when completing but `model not
  // found` when streaming. The empty text for d429 matches any message, because its check is the
  // retry delay further down. For d500 the completion also has to show the server's message and
  // request id.
  const Case cases[] = {
      {"d401", false, DrovikError::Kind::Auth, "authentication failed"},
      {"d401", true, DrovikError::Kind::Auth, "authentication failed"},
      {"d404", false, DrovikError::Kind::Completion, "DeploymentNotFound"},
      {"d404", true, DrovikError::Kind::Completion, "model not found"},
      {"d429", false, DrovikError::Kind::RateLimit, ""},
      {"d500", false, DrovikError::Kind::ProviderHttp,
       "azure HTTP 500 at " + base + "/openai/deployments/d500" + endpoint_tail + ": overloaded (request-id=rq-3)"},
      {"d500", true, DrovikError::Kind::ProviderHttp,
       "azure HTTP 500 at " + base + "/openai/deployments/d500" + endpoint_tail},
      {"empty", false, DrovikError::Kind::Completion, "empty choices array"},
  };
  for (const auto& c : cases) {
    DrovikError e = err(c.deployment, c.stream);
    EXPECT_EQ(e.kind(), c.kind) << c.deployment << (c.stream ? " stream" : "");
    EXPECT_NE(e.to_string().find(c.text), std::string::npos) << e.to_string();
    EXPECT_EQ(e.to_string().find(kAzureKey), std::string::npos);
    // The header gives seconds, the error holds milliseconds: `2` becomes 2000.
    if (c.kind == DrovikError::Kind::RateLimit) {
      EXPECT_EQ(e.get_if<DrovikError::RateLimit>()->retry_after_ms, 2000u);
    }
    if (const auto* h = e.get_if<DrovikError::ProviderHttp>()) {
      EXPECT_EQ(h->details->endpoint, base + "/openai/deployments/d500" + endpoint_tail);
    }
  }

  // A key that cannot be a header value fails before anything is sent, without showing the key.
  const std::size_t before = server.request_count();
  // Creation accepts the key with its line break; the failure comes from complete(), as a Request
  // error.
  auto bad = AzureOpenAiProvider::create(std::string(kAzureKey) + "\n", "myres", "dep", "v", DefaultHttpClient::with_default_config(),
                                         server.url());
  ASSERT_TRUE(bad);
  auto r = run((*bad)->complete(ask("q")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DrovikError::Kind::Request);
  EXPECT_EQ(r.error().to_string().find(kAzureKey), std::string::npos) << r.error();
  EXPECT_EQ(server.request_count(), before);
}

TEST(AzureProvider, StreamsChunks) {
  AzureLog::get().sink.clear();
  MockHttpServer server([](const MockRequest&) {
    // The last data chunk carries text and finish reason together, and the [DONE] marker must not
    // yield an item of its own.
    return MockReply::sse({R"(data: {"model":"gpt-4o","choices":[{"delta":{"content":"Hel"}}]})" "\n\n",
                           R"(data: {"choices":[{"delta":{"content":"lo"},"finish_reason":"stop"}]})" "\n\n",
                           "data: [DONE]\n\n"});
  });
  // The temporary provider pointer is dropped at the end of this statement, so the stream has to
  // remain usable without the caller holding the provider.
  auto s = run(azure_provider(server)->stream(ask("hi")));
  ASSERT_TRUE(s) << s.error();
  // The stream is passed by value and so lives in the coroutine's frame until the loop ends.
  auto collect = [](ChunkStreamPtr st) -> drovik::rt::Task<std::pair<std::string, std::vector<std::string>>> {
    std::string text;
    std::vector<std::string> finish;
    // Two levels of result: an empty `item` ends the stream, while an item without a value is an
    // error inside it. Errors go into `finish`, where the comparison with a single `stop` exposes
    // them.
    while (auto item = co_await st->next()) {
      if (!*item) {
        finish.push_back("error: " + item->error().to_string());
        continue;
      }
      if ((*item)->delta) text += *(*item)->delta;
      if ((*item)->finish_reason) finish.push_back(*(*item)->finish_reason);
    }
    co_return std::make_pair(text, finish);
  };
  auto [text, finish] = run(collect(std::move(s).value()));
  EXPECT_EQ(text, "Hello");
  EXPECT_EQ(finish, (std::vector<std::string>{"stop"}));
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  auto body = drovik::Json::parse(sent[0].body);
  EXPECT_EQ(body["stream"], true);
  EXPECT_FALSE(body.contains("model"));
  const std::string lines = AzureLog::get().sink.contents();
  EXPECT_NE(lines.find("Azure OpenAI streaming request"), std::string::npos) << lines;
  // The request names no model, so the span shows the deployment in its place.
  EXPECT_NE(lines.find("model=dep-1"), std::string::npos) << lines;
}

TEST(AzureProvider, FromOptions) {
  const char* saved = std::getenv("AZURE_OPENAI_API_KEY");
  // Copied into a string because the pointer from getenv may no longer be valid once the
  // environment is changed.
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("AZURE_OPENAI_API_KEY");

  AzureOptions o{"myres", "dep", std::nullopt, "ignored-model", std::nullopt, std::nullopt};
  auto missing = azure_provider(o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().bare_message(),
            "no API key for azure: set the AZURE_OPENAI_API_KEY environment variable or pass api_key in options");
  // The key is looked up first: a bad resource name without a key is still an Auth error.
  AzureOptions bad_and_keyless = o;
  bad_and_keyless.resource_name = "evil.com/";
  EXPECT_EQ(azure_provider(bad_and_keyless).error().kind(), DrovikError::Kind::Auth);

  ::setenv("AZURE_OPENAI_API_KEY", "from-env", 1);
  auto p = azure_provider(o);
  ASSERT_TRUE(p) << p.error();
  // The `model` option has no influence here: the deployment remains the model id.
  EXPECT_EQ((*p)->model_id(), "dep");
  EXPECT_EQ((*p)->api_version(), kAzureDefaultApiVersion);
  EXPECT_TRUE((*p)->endpoint().ends_with("/openai/deployments/dep/chat/completions?api-version=2025-04-01-preview"))
      << (*p)->endpoint();
  EXPECT_EQ((*p)->http_client()->config(), HttpClientConfig{});
  EXPECT_FALSE((*p)->retry_config());

  o.api_key = kAzureKey;
  o.api_version = "2024-06-01";
  auto q = azure_provider(o);
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)->api_version(), "2024-06-01");
  EXPECT_EQ(o.debug().find(kAzureKey), std::string::npos);
  // With a key present, the same bad name now gets past the key lookup and fails as Validation.
  o.resource_name = "evil.com/";
  EXPECT_EQ(azure_provider(o).error().kind(), DrovikError::Kind::Validation);

  if (restore) ::setenv("AZURE_OPENAI_API_KEY", restore->c_str(), 1);
  else ::unsetenv("AZURE_OPENAI_API_KEY");
}

// The debug forms of the OpenAI-family options and providers show their texts quoted and escaped, as every other
// debug form does (a quote, a line break or an invisible character cannot fake or hide a field), and no key.
TEST(OpenAiFamilyDebugForms, QuoteTheirTextsEscapedAndShowNoKey) {
  const std::string odd = "q\"\\\n\u200b";  // q " \ LF ZWSP
  // Expected form of `odd`: quote, backslash and line feed get a backslash escape, and the
  // zero-width space is written as its code point.
  const std::string shown = R"("q\"\\\n\u{200b}")";
  const std::string shown_url = R"("http://h/q\"\\\n\u{200b}")";
  ProviderOptions po{kAzureKey, odd, "http://h/" + odd};
  AzureOptions ao{odd, odd, kAzureKey, odd, "http://h/" + odd, odd};
  OpenAiCompatConfig cc;
  cc.provider_name = odd;
  cc.base_url = "http://h/" + odd;
  cc.api_key = kAzureKey;
  cc.default_model = odd;
  cc.auth_method = AuthMethod::api_key_header(odd);
  // The key is placed in a header value as well, since extra headers may carry credentials; the
  // name is shown and the value redacted.
  cc.extra_headers = {{odd, kAzureKey}};
  auto client = DefaultHttpClient::with_default_config();
  auto azure = AzureOpenAiProvider::create(kAzureKey, "myres", odd, odd, client, "http://h");
  ASSERT_TRUE(azure) << azure.error();
  // In the expected texts {q} stands for the quoted odd text and {u} for the quoted URL, which
  // keeps the rest of each form readable.
  const struct {
    std::string debug, expected;
  } cases[] = {
      {po.debug(), "ProviderOptions(api_key=Some(<redacted>), model=Some({q}), base_url=Some({u}))"},
      {ao.debug(), "AzureOptions { resource_name: {q}, deployment_name: {q}, api_key: <set>, model: Some({q}), "
                   "base_url: Some({u}), api_version: Some({q}) }"},
      {cc.debug(), "OpenAiCompatConfig { provider_name: {q}, base_url: {u}, "
                   "api_key: <redacted>, default_model: {q}, auth_method: ApiKeyHeader({q}), "
                   "extra_headers: [({q}, <redacted>)], query_params: [], supports_model_listing: false }"},
      {(*azure)->debug(), "AzureOpenAiProvider { resource_name: \"myres\", deployment_name: {q}, api_version: {q}, "
                          "api_key: <redacted> }"},
      {OpenAiProvider::create(kAzureKey, "http://h", odd, client)->debug(),
       "OpenAiProvider { base_url: \"http://h\", default_model: {q}, api_key: <redacted> }"},
  };
  for (const auto& c : cases) {
    std::string expected = c.expected;
    // Replaces until no placeholder is left. This ends because neither replacement contains a
    // placeholder itself: the braces in them enclose 200b.
    for (std::size_t at; (at = expected.find("{q}")) != std::string::npos;) expected.replace(at, 3, shown);
    for (std::size_t at; (at = expected.find("{u}")) != std::string::npos;) expected.replace(at, 3, shown_url);
    EXPECT_EQ(c.debug, expected);
    EXPECT_EQ(c.debug.find(kAzureKey), std::string::npos) << c.debug;
  }
}
