#include <gtest/gtest.h>

#include <cstdlib>

#include "llm/http/curl_client.hpp"
#include "llm/openai/compat.hpp"
#include "mock_http_server.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rt_test_util.hpp"

using namespace drovik::llm;
using drovik::test::MockHttpServer;
using drovik::test::MockReply;
using drovik::test::MockRequest;

namespace {

constexpr const char* kCompatKey = "ck-test-SECRET-7171";

using drovik::rt::testutil::run;

OpenAiCompatConfig config_for(const MockHttpServer& s, std::string path = "/v1") {
  OpenAiCompatConfig c;
  c.provider_name = "acme";
  c.base_url = s.url(path);
  c.api_key = kCompatKey;
  c.default_model = "acme-default";
  return c;
}

CompletionRequest compat_ask(std::string text) {
  CompletionRequest r;
  r.messages = {ChatMessage::user(std::move(text))};
  return r;
}

std::string compat_data(const drovik::Json& j) { return "data: " + j.dump() + "\n\n"; }

const char* kOkReply = R"({"model":"served","choices":[{"message":{"content":"hi"},"finish_reason":"stop"}]})";

std::vector<std::string> ok_stream() {
  return {compat_data({{"model", "served"}, {"choices", {{{"index", 0}, {"delta", {{"content", "h"}}}, {"finish_reason", nullptr}}}}}),
          compat_data({{"model", "served"}, {"choices", {{{"index", 0}, {"delta", {{"content", "i"}}}, {"finish_reason", "stop"}}}}}),
          "data: [DONE]\n\n"};
}

// The header names as sent, lower-cased, in order.
std::vector<std::string> header_names(const MockRequest& r) {
  std::vector<std::string> out;
  for (auto [n, v] : r.headers) {
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(n);
  }
  return out;
}

std::size_t index_of(const std::vector<std::string>& v, std::string_view s) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] == s) return i;
  return v.size();
}

}  // namespace

// Every way of sending the key, with extra headers and query pairs, over both the buffered and the
// streamed path: header placement and order, the URL, and nothing else carrying the key.
TEST(OpenAiCompat, AuthHeadersExtrasAndQueryOnBothPaths) {
  struct Case {
    const char* name;
    AuthMethod auth;
    std::string key;
    const char* header;    // lower-cased
    std::string expected;  // header value
  };
  const Case cases[] = {
      {"bearer", AuthMethod::bearer(), kCompatKey, "authorization", std::string("Bearer ") + kCompatKey},
      {"api-key-header", AuthMethod::api_key_header("x-api-key"), "k", "x-api-key", "k"},
      {"azure", AuthMethod::azure_api_key(), kCompatKey, "api-key", kCompatKey},
      {"key-prefix", AuthMethod::key_prefix(), kCompatKey, "authorization", std::string("Key ") + kCompatKey},
      {"empty-key", AuthMethod::bearer(), "", "authorization", "Bearer "},
  };
  MockHttpServer server([](const MockRequest& r) {
    return r.body.find("\"stream\":true") != std::string::npos ? MockReply::sse(ok_stream()) : MockReply::json(200, kOkReply);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config_for(server);
    cfg.auth_method = c.auth;
    cfg.api_key = c.key;
    cfg.extra_headers = {{"X-Dup", "1"}, {"X-Dup", "2"}, {"HTTP-Referer", "https://app.example"}};
    cfg.query_params = {{"b", "2"}, {"a", "x y"}};
    auto p = OpenAiCompatProvider::create(cfg, DefaultHttpClient::with_default_config());
    const std::size_t before = server.request_count();
    ASSERT_TRUE(run(p->complete(compat_ask("q"))));
    auto s = run(p->stream(compat_ask("q")));
    ASSERT_TRUE(s) << s.error();
    while (auto item = run((*s)->next())) ASSERT_TRUE(*item) << item->error();

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 2);
    for (std::size_t i = before; i < reqs.size(); ++i) {
      const auto& r = reqs[i];
      EXPECT_EQ(r.target, "/v1/chat/completions?b=2&a=x+y");
      const auto names = header_names(r);
      ASSERT_NE(r.header(c.header), nullptr);
      EXPECT_EQ(*r.header(c.header), c.expected);
      if (std::string_view(c.header) != "authorization") {
        EXPECT_EQ(r.header("authorization"), nullptr);
      }
      EXPECT_EQ(r.header_count(c.header), 1u);
      // Content-Type, then the key header, then the extras in list order.
      const std::size_t ct = index_of(names, "content-type"), key = index_of(names, c.header);
      ASSERT_LT(ct, names.size());
      EXPECT_LT(ct, key);
      std::vector<std::string> dups;
      for (const auto& [n, v] : r.headers)
        if (n == "X-Dup") dups.push_back(v);
      EXPECT_EQ(dups, (std::vector<std::string>{"1", "2"}));
      EXPECT_LT(key, index_of(names, "x-dup"));
      EXPECT_LT(index_of(names, "x-dup"), index_of(names, "http-referer"));
    }
  }
}

TEST(OpenAiCompat, CompleteKeepsReasoningCitationsAndReasoningTokens) {
  MockHttpServer server([](const MockRequest&) {
    return MockReply::json(200, R"({"model":"served","choices":[{"message":{"content":"answer",
      "reasoning_content":"thought A","reasoning":"thought B",
      "citations":["https://a.example",{"url":"https://b.example","title":"B","snippet":"s"},7,{"url":3,"title":1}]},
      "finish_reason":"stop"}],
      "usage":{"prompt_tokens":5,"completion_tokens":9,"total_tokens":14,
               "completion_tokens_details":{"reasoning_tokens":4},"prompt_tokens_details":{"cached_tokens":2}}})");
  });
  auto p = OpenAiCompatProvider::create(config_for(server), DefaultHttpClient::with_default_config());
  CompletionRequest req = compat_ask("q");
  req.max_tokens = 32;
  req.model = "asked";
  auto r = run(p->complete(req));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->content, "answer");
  ASSERT_TRUE(r->reasoning);
  EXPECT_EQ(r->reasoning->text, "thought A");
  ASSERT_EQ(r->citations.size(), 4u);
  EXPECT_EQ(r->citations[0].url, "https://a.example");
  EXPECT_EQ(r->citations[1].url, "https://b.example");
  EXPECT_EQ(r->citations[1].title, "B");
  EXPECT_EQ(r->citations[1].snippet, "s");
  EXPECT_EQ(r->citations[2].url, "7");
  EXPECT_FALSE(r->citations[2].title);
  EXPECT_EQ(r->citations[2].metadata, drovik::Json(7));
  EXPECT_EQ(r->citations[3].url, "");
  EXPECT_FALSE(r->citations[3].title);
  EXPECT_EQ(r->citations[3].metadata, (drovik::Json{{"url", 3}, {"title", 1}}));
  ASSERT_TRUE(r->usage);
  EXPECT_EQ(*r->usage, (TokenUsage{5, 9, 14, 4, 0, 0, 0}));
  EXPECT_EQ(p->model_id(), "acme-default");

  const auto body = drovik::Json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["model"], "asked");
  EXPECT_EQ(body["max_tokens"], 32);
  EXPECT_FALSE(body.contains("max_completion_tokens"));
}

// Failed replies carry the configured provider name; the key never shows in an error, even when a
// query pair carries it, nor in the debug text; neither does a credential of an extra header when the
// service quotes the request's headers back.
TEST(OpenAiCompat, ErrorsNameTheProviderAndHideTheKey) {
  MockHttpServer server([](const MockRequest& r) {
    if (r.target.find("/echo/") != std::string::npos) {
      std::string quoted;
      for (const auto& [n, v] : r.headers) quoted += n + ": " + v + "; ";
      return MockReply::json(400, drovik::Json{{"error", {{"message", quoted}}}}.dump());
    }
    if (r.target.find("/401/") != std::string::npos) return MockReply::json(401, R"({"error":{"message":"bad"}})");
    if (r.target.find("/404/") != std::string::npos) return MockReply::json(404, "no such model");
    if (r.target.find("/empty/") != std::string::npos) return MockReply::json(200, R"({"model":"m","choices":[]})");
    return MockReply::json(503, R"({"error":{"message":"down"}})");
  });
  auto at = [&](std::string path) {
    auto cfg = config_for(server, path);
    cfg.query_params = {{"api_key", kCompatKey}};
    cfg.extra_headers = {{"X-Secret", kCompatKey}, {"X-Tenant-Token", "tenant-SECRET-4242"},
                         {"Proxy-Authorization", "Basic cHJveHk6U0VDUkVULTk5"}};
    return OpenAiCompatProvider::create(cfg, DefaultHttpClient::with_default_config());
  };
  struct Case {
    std::string path;
    std::string prefix;  // of the error text
  };
  const Case cases[] = {
      {"/401", "authentication failed"},
      {"/404", "completion error: model not found"},
      {"/empty", "completion error: invalid response: empty choices array"},
      {"/503", ""},
      {"/echo", "X-Tenant-Token: [REDACTED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = at(c.path);
    auto r = run(p->complete(compat_ask("q")));
    ASSERT_FALSE(r);
    const std::string text = r.error().to_string();
    EXPECT_EQ(text.find(kCompatKey), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET-4242"), std::string::npos) << text;
    EXPECT_EQ(text.find("cHJveHk6U0VDUkVULTk5"), std::string::npos) << text;
    if (!c.prefix.empty()) {
      EXPECT_NE(text.find(c.prefix), std::string::npos) << text;
    }
    auto s = run(p->stream(compat_ask("q")));
    if (!s) {
      EXPECT_EQ(s.error().to_string().find(kCompatKey), std::string::npos) << s.error();
    }
    EXPECT_EQ(p->debug().find(kCompatKey), std::string::npos) << p->debug();
  }
  auto r = run(at("/503")->complete(compat_ask("q")));
  ASSERT_FALSE(r);
  const auto* http = r.error().get_if<DrovikError::ProviderHttp>();
  ASSERT_NE(http, nullptr) << r.error();
  EXPECT_EQ(http->details->provider, "acme");
  EXPECT_EQ(http->details->status, 503);
  EXPECT_NE(http->details->endpoint.find("/503/chat/completions"), std::string::npos);
  auto s = run(at("/503")->stream(compat_ask("q")));
  ASSERT_FALSE(s);
  const auto* shttp = s.error().get_if<DrovikError::ProviderHttp>();
  ASSERT_NE(shttp, nullptr) << s.error();
  EXPECT_EQ(shttp->details->provider, "acme");
}

// The table of preconfigured services: provider id, key, URL (https, the service host, the path),
// default model, listing flag, Bearer, no extras.
TEST(OpenAiCompat, NamedServicesTable) {
  struct Case {
    const char* id;
    std::function<LlmResult<OpenAiCompatConfig>(ProviderOptions)> build;
    const char* url;
    const char* model;
    bool listing;
  };
  auto via = [](auto ctor) {
    return [ctor](ProviderOptions o) -> LlmResult<OpenAiCompatConfig> {
      auto p = ctor(std::move(o));
      if (!p) return drovik::unexpected(p.error());
      EXPECT_EQ((*p)->retry_config(), nullptr);
      EXPECT_NE((*p)->http_client(), nullptr);
      return (*p)->inner().config();
    };
  };
  const Case cases[] = {
      {"openrouter", via(openrouter_provider), "https://openrouter.ai/api/v1", "openai/gpt-4.1", true},
      {"perplexity", via(perplexity_provider), "https://api.perplexity.ai", "sonar-pro", false},
      {"xai", via(xai_provider), "https://api.x.ai/v1", "grok-3", true},
      {"groq", via(groq_provider), "https://api.groq.com/openai/v1", "llama-3.3-70b-versatile", true},
      {"cohere", via(cohere_provider), "https://api.cohere.ai/compatibility/v1", "command-a-08-2025", false},
      {"mistral", via(mistral_provider), "https://api.mistral.ai/v1", "mistral-large-latest", true},
      {"deepseek", via(deepseek_provider), "https://api.deepseek.com", "deepseek-chat", false},
      {"together", via(together_provider), "https://api.together.xyz/v1", "meta-llama/Llama-3.3-70B-Instruct-Turbo", true},
      {"fireworks", via(fireworks_provider), "https://api.fireworks.ai/inference/v1",
       "accounts/fireworks/models/llama-v3p3-70b-instruct", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto gateway = c.build(ProviderOptions{kCompatKey, std::nullopt, "https://gateway.example/v1"});
    ASSERT_TRUE(gateway) << gateway.error();
    EXPECT_EQ(gateway->base_url, "https://gateway.example/v1");  // the options' base URL replaces the endpoint
    auto cfg = c.build(ProviderOptions{kCompatKey, std::nullopt, std::nullopt});
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->provider_name, c.id);
    EXPECT_EQ(cfg->base_url, c.url);
    EXPECT_EQ(cfg->api_key, kCompatKey);
    EXPECT_EQ(cfg->default_model, c.model);
    EXPECT_EQ(cfg->supports_model_listing, c.listing);
    EXPECT_EQ(cfg->auth_method, AuthMethod::bearer());
    EXPECT_TRUE(cfg->extra_headers.empty());
    EXPECT_TRUE(cfg->query_params.empty());
    auto named = c.build(ProviderOptions{kCompatKey, "my-model", std::nullopt});
    ASSERT_TRUE(named);
    EXPECT_EQ(named->default_model, "my-model");
    EXPECT_EQ(cfg->debug().find(kCompatKey), std::string::npos);
  }
}

TEST(OpenAiCompat, NamedProviderKeysComeFromTheEnvironmentOrFail) {
  ::setenv("GROQ_API_KEY", "gsk-env", 1);
  auto g = groq_provider({});
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ((*g)->inner().config().api_key, "gsk-env");
  EXPECT_EQ((*g)->model_id(), "llama-3.3-70b-versatile");
  ::unsetenv("GROQ_API_KEY");
  auto missing = groq_provider({});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().get_if<DrovikError::Auth>() != nullptr) << missing.error();
  EXPECT_NE(missing.error().to_string().find("GROQ_API_KEY"), std::string::npos);
}

// A named provider forwards its calls: the request reaches the inner configuration, and model_id
// stays the configured default after a call with another model.
TEST(OpenAiCompat, NamedProviderForwardsAndCopiesWithRetry) {
  MockHttpServer server([](const MockRequest&) { return MockReply::json(200, kOkReply); });
  auto cfg = config_for(server);
  cfg.provider_name = "groq";
  auto g = std::make_shared<GroqProvider>(OpenAiCompatProvider::create(cfg, DefaultHttpClient::with_default_config()));
  CompletionRequest req = compat_ask("q");
  req.model = "other";
  ASSERT_TRUE(run(g->complete(req)));
  EXPECT_EQ(g->model_id(), "acme-default");
  auto retry = std::make_shared<const RetryConfig>();
  auto copy = g->with_retry_config(retry);
  EXPECT_EQ(copy->retry_config(), retry);
  EXPECT_EQ(g->retry_config(), nullptr);
  EXPECT_EQ(copy->http_client(), g->http_client());
  EXPECT_NE(&copy->inner().config(), &g->inner().config());
  EXPECT_EQ(copy->inner().config().base_url, cfg.base_url);
}

// The region becomes a host label; a region that would move the request elsewhere is refused.
TEST(OpenAiCompat, BedrockRegionIsOneHostLabel) {
  auto ok = bedrock_provider(BedrockOptions{"eu-west-1", kCompatKey, std::nullopt, std::nullopt});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)->base_url(), "https://bedrock-runtime.eu-west-1.amazonaws.com/v1");
  EXPECT_EQ((*ok)->inner().config().base_url, (*ok)->base_url());
  EXPECT_EQ((*ok)->inner().config().provider_name, "bedrock");
  EXPECT_EQ((*ok)->model_id(), "anthropic.claude-sonnet-4-5-20250929-v1:0");
  auto gateway = bedrock_provider(BedrockOptions{"eu-west-1", kCompatKey, std::nullopt, "http://127.0.0.1:1/v1"});
  ASSERT_TRUE(gateway) << gateway.error();
  EXPECT_EQ((*gateway)->inner().config().base_url, "http://127.0.0.1:1/v1");
  EXPECT_FALSE(bedrock_provider(BedrockOptions{"evil.example/", kCompatKey, std::nullopt, "http://127.0.0.1:1/v1"}));
  for (const std::string& bad : std::vector<std::string>{"", "evil.example/", "a.b", "x@evil.example#", "eu-west-1.evil.example?", "us east",
                          "-us", "eu-west-1/../", std::string(64, 'a'), std::string("us\0x", 4)}) {
    auto r = bedrock_provider(BedrockOptions{bad, kCompatKey, std::nullopt, std::nullopt});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string().find(kCompatKey), std::string::npos);
  }
}

TEST(OpenAiCompatEmbeddings, SendsConfiguredRequestAndReadsTheReply) {
  MockHttpServer server([](const MockRequest&) {
    return MockReply::json(200, R"({"model":"served","data":[{"index":1,"embedding":[1,0]},{"index":0,"embedding":[0.5,2]}],
      "usage":{"prompt_tokens":2,"total_tokens":2}})");
  });
  auto cfg = config_for(server);
  cfg.auth_method = AuthMethod::api_key_header("x-api-key");
  cfg.extra_headers = {{"X-Extra", "e"}};
  cfg.query_params = {{"v", "1"}};
  auto m = std::make_shared<OpenAiCompatEmbeddingModel>(cfg, "emb-model", DefaultHttpClient::with_default_config(), 768);
  auto r = run(m->embed({"a", "b"}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->embeddings, (std::vector<std::vector<float>>{{0.5f, 2}, {1, 0}}));
  EXPECT_EQ(r->model, "served");
  EXPECT_EQ(r->usage, (TokenUsage{2, 0, 2, 0, 0, 0, 0}));
  EXPECT_FALSE(r->cost);
  EXPECT_EQ(m->dimensions(), 768u);
  EXPECT_EQ(m->model_id(), "emb-model");
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.target, "/v1/embeddings?v=1");
  EXPECT_EQ(req.body, R"({"input":["a","b"],"model":"emb-model"})");
  const auto names = header_names(req);
  EXPECT_LT(index_of(names, "content-type"), index_of(names, "x-api-key"));
  EXPECT_LT(index_of(names, "x-api-key"), index_of(names, "x-extra"));
  EXPECT_EQ(*req.header("x-api-key"), kCompatKey);
  EXPECT_EQ(req.header("authorization"), nullptr);
}

TEST(OpenAiCompatEmbeddings, ProviderTableAndErrors) {
  struct Case {
    const char* name;
    const char* url;
    const char* model;
    std::size_t dims;
  };
  const Case cases[] = {
      {"together", "https://api.together.xyz/v1", "togethercomputer/m2-bert-80M-8k-retrieval", 768},
      {"cohere", "https://api.cohere.ai/compatibility/v1", "embed-v4.0", 1024},
      {"fireworks", "https://api.fireworks.ai/inference/v1", "nomic-ai/nomic-embed-text-v1.5", 768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = embedding_model_for_provider(c.name, ProviderOptions{kCompatKey, std::nullopt, std::nullopt});
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ((*m)->config().provider_name, c.name);
    EXPECT_EQ((*m)->config().base_url, c.url);
    EXPECT_EQ((*m)->config().default_model, "");
    EXPECT_FALSE((*m)->config().supports_model_listing);
    EXPECT_EQ((*m)->model_id(), c.model);
    EXPECT_EQ((*m)->dimensions(), c.dims);
  }
  auto other = embedding_model_for_provider("cohere", ProviderOptions{kCompatKey, "embed-english-v3.0", std::nullopt});
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->model_id(), "embed-english-v3.0");
  EXPECT_EQ((*other)->dimensions(), 1024u);
  auto unknown = embedding_model_for_provider("Cohere", ProviderOptions{kCompatKey, std::nullopt, std::nullopt});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().get_if<DrovikError::Unsupported>() != nullptr);
  EXPECT_NE(unknown.error().to_string().find("unknown embedding provider: Cohere"), std::string::npos);

  MockHttpServer server([](const MockRequest&) { return MockReply::json(502, R"({"error":{"message":"bad gateway"}})"); });
  auto cfg = config_for(server);
  cfg.query_params = {{"key", kCompatKey}};
  auto m = std::make_shared<OpenAiCompatEmbeddingModel>(cfg, "e", DefaultHttpClient::with_default_config(), 8);
  auto r = run(m->embed({"a"}));
  ASSERT_FALSE(r);
  const auto* http = r.error().get_if<DrovikError::ProviderHttp>();
  ASSERT_NE(http, nullptr) << r.error();
  EXPECT_EQ(http->details->provider, "acme");
  EXPECT_EQ(r.error().to_string().find(kCompatKey), std::string::npos);
  EXPECT_EQ(http->details->endpoint.find(kCompatKey), std::string::npos);
}
