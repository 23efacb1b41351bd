#include <gtest/gtest.h>

#include <cstdlib>

#include "llm/http/provider_errors.hpp"
#include "llm/redact.hpp"
#include "runtime/log.hpp"

using namespace drovik::llm;

TEST(HttpErrors, ErrorDetailFromBodies) {
  struct Case {
    std::string body;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {R"({"detail":"d","message":"m","error":"e"})", "d"},
      {R"({"message":null,"error":{"message":"inner"}})", "inner"},
      {R"({"error":{"code":5}})", std::nullopt},
      {R"({"error":"plain"})", "plain"},
      {"not json", std::nullopt},
      {R"({"detail":5,"error":"e"})", std::nullopt},
      {R"({"message":"a","message":"b"})", std::nullopt},
      {R"(  {"message":""}  )", ""},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error_detail(c.body), c.detail) << c.body;
}

TEST(HttpErrors, RetryAfterAndRequestId) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> ms;
  };
  const Case cases[] = {{"2", 2000}, {"1.5", 1500}, {"0", 0}, {"-0", 0}, {"-1", std::nullopt},
                        {" 2", std::nullopt}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
                        {"1e300", 18446744073709551615ull}, {"1e400", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after_ms({{"Retry-After", c.value}}), c.ms) << c.value;
  EXPECT_EQ(parse_retry_after_ms({{"retry-after", "x"}, {"retry-after", "3"}}), std::nullopt);
  EXPECT_EQ(extract_request_id({{"X-Request-Id", "r1"}, {"x-fal-request-id", "f1"}}), "f1");
  EXPECT_EQ(extract_request_id({{"request-id", ""}}), "");
  EXPECT_EQ(extract_request_id({}), std::nullopt);
}

TEST(HttpErrors, BufferedErrorKeepsACutBody) {
  HttpResponse r{503, {{"x-request-id", "req-9"}, {"retry-after", "4"}}, std::string(5000, 'a')};
  auto e = provider_http_error("openai", "https://u:pw@api.example/v1/chat?api_key=sk-live", r);
  const auto* d = e.get_if<DrovikError::ProviderHttp>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->details->status, 503);
  EXPECT_EQ(d->details->raw_body, std::string(4096, 'a') + " ... [truncated 904 bytes]");
  EXPECT_EQ(d->details->retry_after_ms, 4000u);
  EXPECT_EQ(d->details->request_id, "req-9");
  const std::string text = e.to_string();
  EXPECT_EQ(text.find("sk-live"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw@"), std::string::npos) << text;
  EXPECT_NE(text.find(" (request-id=req-9)"), std::string::npos);

  // A cut in the middle of a two-byte character falls back to the character's start.
  std::string body = std::string(4095, 'b') + "\xC3\xA9" + std::string(10, 'c');
  EXPECT_EQ(truncate_error_body(body), std::string(4095, 'b') + " ... [truncated " + std::to_string(body.size() - 4095) + " bytes]");
  EXPECT_EQ(truncate_error_body(std::string(4096, 'x')), std::string(4096, 'x'));

  auto s = provider_http_error_streaming("openai", "http://h/v1", 500, {{"x-request-id", "q"}, {"retry-after", "1"}});
  const auto* sd = s.get_if<DrovikError::ProviderHttp>();
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->details->raw_body, "");
  EXPECT_EQ(sd->details->detail, std::nullopt);
  EXPECT_EQ(sd->details->retry_after_ms, 1000u);
}

TEST(HttpErrors, ApiKeyResolution) {
  ::unsetenv("OPENAI_API_KEY");
  auto missing = resolve_provider_api_key("openai", std::string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "authentication failed: no API key for openai: set the OPENAI_API_KEY environment variable or pass "
            "api_key in options");
  auto unknown = resolve_provider_api_key("OpenAI", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(),
            "authentication failed: no API key for OpenAI: pass api_key in options (no known environment variable "
            "for this provider)");
  ::setenv("OPENAI_API_KEY", " sk-env ", 1);
  EXPECT_EQ(*resolve_provider_api_key("openai", std::nullopt), " sk-env ");
  EXPECT_EQ(*resolve_provider_api_key("openai", std::string("sk-explicit")), "sk-explicit");
  ::unsetenv("OPENAI_API_KEY");
  EXPECT_EQ(provider_env_vars().size(), 15u);
  EXPECT_EQ(provider_env_var("bedrock"), "AWS_BEARER_TOKEN_BEDROCK");
  ProviderOptions o{std::string("sk-hidden"), std::string("m"), std::nullopt};
  EXPECT_EQ(o.debug().find("sk-hidden"), std::string::npos);
}

TEST(HttpErrors, MaskSecretsHidesKeysAndBearerTokens) {
  remember_secret("key-remembered-0001");
  remember_secret("abc");  // too short to be told from ordinary text: not remembered
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Authorization: Bearer sk-live_12.ab/c+d==, next", "Authorization: Bearer [REDACTED], next"},
      {"authorization: bearer\tTOKEN-123", "authorization: bearer\t[REDACTED]"},
      {R"({"h":"BEARER xyz12345"})", R"({"h":"BEARER [REDACTED]"})"},
      {"api-key: key-remembered-0001 and again key-remembered-0001", "api-key: [REDACTED] and again [REDACTED]"},
      {"invalid bearer token", "invalid bearer token"},
      {"Bearer", "Bearer"},
      {"unbearer token", "unbearer token"},
      {"abc abc", "abc abc"},
      {"see https://u:pw@h.example/?token=t1", "see https://h.example/?token=REDACTED"},
      // The URL ends before the punctuation that follows it; the text after it is kept.
      {"HTTP 400 at https://h/v1?api_key=S: boom", "HTTP 400 at https://h/v1?api_key=REDACTED: boom"},
      {"(https://h/v1?sig=S), then.", "(https://h/v1?sig=REDACTED), then."},
      // Without a scheme around it too: a request line a server quotes.
      {"echo: POST /v1/chat?region=eu&api_key=QS9 rest", "echo: POST /v1/chat?region=eu&api_key=REDACTED rest"},
      {R"({"path":"/v1?key=abcdef"})", R"({"path":"/v1?key=REDACTED"})"},
      {"a?region=eu&b=2: boom", "a?region=eu&b=2: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.in), c.out) << c.in;
  // A key read for a provider is remembered, so that error texts built later hide it.
  auto key = resolve_provider_api_key("openai", std::string("explicit-key-0002"));
  ASSERT_TRUE(key);
  EXPECT_EQ(mask_secrets("x explicit-key-0002 y"), "x [REDACTED] y");
  EXPECT_EQ(DrovikError::validation("bad explicit-key-0002").to_string().find("explicit-key-0002"), std::string::npos);
  // The credentials a request URL carries are remembered as sent (and percent-decoded), wherever they show up.
  remember_url_secrets("https://alice:pw%2Dsecret3@h/v1?region=eu&api_key=query-secret-0003");
  EXPECT_EQ(mask_secrets("echo query-secret-0003 pw-secret3 pw%2Dsecret3 eu"), "echo [REDACTED] [REDACTED] [REDACTED] eu");
  remember_url_secrets("https://h/v1?auth=true&code=1234");  // flags and short values are no credentials
  EXPECT_EQ(mask_secrets("true 1234"), "true 1234");
}

// Signed URLs carry a new signature on every request; remembering them must not crowd out a key the process
// is configured with later, nor grow without bound.
TEST(HttpErrors, SignedUrlsNeverCrowdOutConfiguredKeys) {
  for (int i = 0; i < 2000; ++i)
    remember_url_secrets("https://bucket.example/o?X-Amz-Signature=signature-" + std::to_string(100000 + i));
  remember_secret("configured-after-urls-0005");
  auto key = resolve_provider_api_key("anthropic", std::string("provider-after-urls-0006"));
  ASSERT_TRUE(key);
  EXPECT_EQ(mask_secrets("a configured-after-urls-0005 b provider-after-urls-0006"), "a [REDACTED] b [REDACTED]");
  // The most recent signatures are still hidden; the oldest were given up.
  EXPECT_EQ(mask_secrets("sig signature-101999"), "sig [REDACTED]");
  EXPECT_EQ(mask_secrets("sig signature-100000"), "sig signature-100000");
  // A value that contains a configured key is masked whole, whichever set holds it.
  remember_url_secrets("https://h/v1?token=xx-configured-after-urls-0005-yy");
  EXPECT_EQ(mask_secrets("t xx-configured-after-urls-0005-yy"), "t [REDACTED]");
}

TEST(HttpErrors, LogLinesAreMasked) {
  namespace lg = drovik::log;
  remember_secret("log-line-secret-0004");
  drovik::log::CaptureSink sink;
  auto sub = lg::Subscriber::create(lg::Filter::parse("trace").value());
  sub->add_layer(std::make_shared<lg::FmtLayer>(false, sink.writer()));
  {
    lg::ScopedSubscriber scope(sub);
    DROVIK_WARN("drovik_llm::test", "sent log-line-secret-0004", {"url", "https://h/v1?region=eu&api_key=abcdefgh"},
                {"echo", "POST /v1?token=ijklmnop: refused"});
  }
  const std::string line = sink.contents();
  EXPECT_EQ(line.find("log-line-secret-0004"), std::string::npos) << line;
  EXPECT_EQ(line.find("abcdefgh"), std::string::npos) << line;
  EXPECT_EQ(line.find("ijklmnop"), std::string::npos) << line;
  EXPECT_NE(line.find("sent [REDACTED] url=https://h/v1?region=eu&api_key=REDACTED echo=POST /v1?token=REDACTED: refused"),
            std::string::npos)
      << line;
}
