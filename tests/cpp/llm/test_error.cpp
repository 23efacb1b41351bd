#include <gtest/gtest.h>

#include "llm/error.hpp"
#include "llm/redact.hpp"

using namespace drovik::llm;

namespace {

ProviderHttpDetails http(std::string body, std::optional<std::string> detail = std::nullopt,
                         std::optional<std::string> request_id = std::nullopt) {
  ProviderHttpDetails d;
  d.provider = "openai";
  d.status = 429;
  d.endpoint = "/v1/chat/completions";
  d.raw_body = std::move(body);
  d.detail = std::move(detail);
  d.request_id = std::move(request_id);
  return d;
}

}  // namespace

TEST(LlmError, DisplayTexts) {
  struct Case {
    DrovikError error;
    std::string text;
  };
  const Case cases[] = {
      {DrovikError::auth("bad key"), "authentication failed: bad key"},
      {DrovikError::rate_limit(), "rate limited"},
      {DrovikError::rate_limit(1500), "rate limited: retry after 1500ms"},
      {DrovikError::timeout(0), "timed out after 0ms"},
      {DrovikError::provider("anthropic", "overloaded", 529), "anthropic error: overloaded"},
      {DrovikError::provider("anthropic", "overloaded"), "anthropic error: overloaded"},
      {DrovikError::validation("empty messages", "messages"), "invalid input: empty messages"},
      {DrovikError::content_policy("blocked"), "content policy violation: blocked"},
      {DrovikError::unsupported("audio"), "unsupported: audio"},
      {DrovikError::serialization("missing field `model`"), "serialization error: missing field `model`"},
      {DrovikError::request("connection reset"), "request failed: connection reset"},
      {DrovikError::no_content(), "completion error: model returned no content"},
      {DrovikError::model_not_found("gpt-9"), "completion error: model not found: gpt-9"},
      {DrovikError::invalid_response("no choices"), "completion error: invalid response: no choices"},
      {DrovikError::stream("eof"), "completion error: stream error: eof"},
      {DrovikError::job_failed("nsfw", "job-17"), "compute error: job failed: nsfw"},
      {DrovikError::job_cancelled(), "compute error: job cancelled"},
      {DrovikError::quota_exceeded("monthly"), "compute error: quota exceeded: monthly"},
      {DrovikError::media_invalid("bad png", "image"), "media error: invalid media: bad png"},
      {DrovikError::media_too_large(10, 5), "media error: media too large: 10 bytes (max 5)"},
      {DrovikError::tool("boom", "search"), "tool error: boom"},
      {DrovikError::provider_http(http("slow down", std::nullopt, "r1")),
       "openai HTTP 429 at /v1/chat/completions: slow down (request-id=r1)"},
      {DrovikError::provider_http(http("{\"long body\"}", "quota", std::nullopt)),
       "openai HTTP 429 at /v1/chat/completions: quota"},
      {DrovikError::provider_http(http("")), "openai HTTP 429 at /v1/chat/completions: "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(LlmError, KindIndexAndBareMessage) {
  EXPECT_EQ(DrovikError::auth("x").kind(), DrovikError::Kind::Auth);
  EXPECT_EQ(DrovikError::tool("x").kind(), DrovikError::Kind::Tool);
  EXPECT_EQ(static_cast<int>(DrovikError::media_too_large(1, 0).kind()), 12);
  EXPECT_EQ(DrovikError::auth("bad key").bare_message(), "bad key");
  EXPECT_EQ(DrovikError::unsupported("x").bare_message(), "x");
  EXPECT_EQ(DrovikError::timeout(5).bare_message(), "timed out after 5ms");
}

TEST(LlmError, TailCutsByCharactersNotBytes) {
  const std::string ascii(201, 'a');
  EXPECT_EQ(provider_http_tail(std::nullopt, ascii, std::nullopt), std::string(200, 'a'));
  std::string multi;
  for (int i = 0; i < 250; ++i) multi += "\xC3\xA9";  // é
  const std::string tail = provider_http_tail(std::nullopt, multi, std::nullopt);
  EXPECT_EQ(tail.size(), 400u);
  EXPECT_EQ(tail, multi.substr(0, 400));
  // A detail wins even over a shorter body.
  EXPECT_EQ(provider_http_tail(std::string("d"), "b", std::string("id")), "d (request-id=id)");
}

TEST(LlmError, CredentialsNeverReachTheText) {
  ProviderHttpDetails d = http("{\"error\":\"see https://u:pw@api.example.com/x?key=SECRET1\"}");
  d.endpoint = "https://generativelanguage.googleapis.com/v1beta/models/g:generateContent?key=SECRET2&alt=sse";
  const DrovikError e = DrovikError::provider_http(d);
  const std::string text = e.to_string();
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw@"), std::string::npos) << text;
  // The stored endpoint (shown to Python as an attribute) is redacted too.
  const auto* h = e.get_if<DrovikError::ProviderHttp>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->details->endpoint,
            "https://generativelanguage.googleapis.com/v1beta/models/g:generateContent?key=REDACTED&alt=sse");
  EXPECT_EQ(DrovikError::request("GET https://x.io/a?api_key=abc failed").to_string(),
            "request failed: GET https://x.io/a?api_key=REDACTED failed");
}

TEST(LlmRedact, Urls) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"https://api.openai.com/v1/chat/completions", "https://api.openai.com/v1/chat/completions"},
      {"https://user:pass@host.io:8443/p?q=1", "https://host.io:8443/p?q=1"},
      {"https://host/p?key=abc&alt=sse#frag", "https://host/p?key=REDACTED&alt=sse#frag"},
      {"https://h/p?API-KEY=1&Access_Token=2&X-Amz-Signature=3&X-Amz-Credential=4&page=5",
       "https://h/p?API-KEY=REDACTED&Access_Token=REDACTED&X-Amz-Signature=REDACTED&X-Amz-Credential=REDACTED&page=5"},
      {"/v1beta/models?key=abc", "/v1beta/models?key=REDACTED"},
      {"https://h/p?flag&sig=x", "https://h/p?flag&sig=REDACTED"},
      // Names as the server decodes them, and parameters handed over in a fragment.
      {"https://h/p?k%65y=abc&api%5Fkey=d&x%2Dapi%2Dkey=e&n%6Fpe=f", "https://h/p?k%65y=REDACTED&api%5Fkey=REDACTED&x%2Dapi%2Dkey=REDACTED&n%6Fpe=f"},
      {"https://h/cb#access_token=abc&state=s", "https://h/cb#access_token=REDACTED&state=s"},
      {"https://h/p?q=1#/route?token=abc", "https://h/p?q=1#/route?token=REDACTED"},
      {"https://h/p#", "https://h/p#"},
      {"redis://:password@127.0.0.1:6379/0", "redis://127.0.0.1:6379/0"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
  EXPECT_EQ(redact_urls_in_text("a https://u:p@h/x?token=t b http://ok/ c"), "a https://h/x?token=REDACTED b http://ok/ c");
}
