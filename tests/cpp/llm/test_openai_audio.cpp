/*
 * Tests OpenAI text-to-speech, first the request body and URL as plain functions, then whole calls
 * through the HTTP client to a local mock server. The mock picks its reply from the request path,
 * so a test selects a case by changing the path of the provider's base URL. Two pieces of media
 * handling are tested without a server: mapping MIME text to a media type, and building
 * transcription segments from JSON chunks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "llm/http/curl_client.hpp"
#include "llm/media_type.hpp"
#include "llm/openai/audio.hpp"
#include "llm/openai/provider.hpp"
#include "mock_http_server.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"
#include "runtime/util.hpp"
#include "runtime/rt_test_util.hpp"

using namespace drovik::llm;
using drovik::test::MockHttpServer;
using drovik::test::MockReply;
using drovik::test::MockRequest;

namespace {

// Distinctive text, so that the failure test can search error messages for it and show that it
// does not appear there.
constexpr const char* kAudioKey = "sk-speech-SECRET-77";

using drovik::rt::testutil::run;

// The path becomes part of the base URL and so reaches the mock's handler. The model given here
// does not show up in speech requests, which use tts-1 unless the request names a model.
std::shared_ptr<OpenAiProvider> provider(const MockHttpServer& s, std::string key, std::string path = "/v1") {
  return OpenAiProvider::create(std::move(key), s.url(path), "gpt-4.1", DefaultHttpClient::with_default_config());
}

// Replaces the reply's header list as a whole, so an empty list gives a reply that sets no content
// type.
MockReply audio(std::string bytes, std::vector<std::pair<std::string, std::string>> headers) {
  MockReply r;
  r.headers = std::move(headers);
  r.pieces = {std::move(bytes)};
  return r;
}

}  // namespace

TEST(OpenAiSpeech, BodyDefaultsSpeedAndParameters) {
  SpeechRequest r;
  r.text = "hello";
  r.language = "de";
  // Only instructions is taken from the parameters: the voice stays alloy and the format mp3
  // despite the values given here. The language is not sent either.
  r.parameters = {{"voice", "nova"}, {"instructions", "calm"}, {"response_format", "wav"}};
  EXPECT_EQ(openai_speech_body(r).dump(),
            R"({"input":"hello","instructions":"calm","model":"tts-1","response_format":"mp3","voice":"alloy"})");
  r.model = "gpt-4o-mini-tts";
  r.voice = "echo";
  r.voice_url = "https://v/1";
  // 1.25 is exact in binary, so the float prints as 1.25; a value such as 1.1f could show extra
  // digits once widened to double.
  r.speed = 1.25f;
  // Parameters that are not an object are ignored without an error, so instructions disappears
  // from the body.
  r.parameters = "not an object";
  EXPECT_EQ(openai_speech_body(r).dump(),
            R"({"input":"hello","model":"gpt-4o-mini-tts","response_format":"mp3","speed":1.25,"voice":"echo",)"
            R"("voice_url":"https://v/1"})");
  // JSON has no way to write infinity, so a speed that is not finite becomes null.
  r.speed = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(openai_speech_body(r)["speed"].is_null());

  EXPECT_EQ(openai_speech_url("http://h/v1//"), "http://h/v1/audio/speech");
  EXPECT_EQ(openai_speech_url("http://h/v1"), "http://h/v1/audio/speech");
}

TEST(OpenAiSpeech, SendsTheRequestAndWrapsTheAudioBytes) {
  // The length is given because the fourth byte is zero; built from the literal alone, the string
  // would stop after "ID3".
  const std::string bytes("ID3\x00\x01\xFF\xFE", 7);
  // The handler refers to bytes by reference, so bytes is declared before the server and outlives
  // it.
  MockHttpServer server([&](const MockRequest& r) {
    if (r.target.find("/wav/") != std::string::npos) return audio("RIFF", {{"Content-Type", "audio/wav"}});
    if (r.target.find("/charset/") != std::string::npos)
      return audio("x", {{"Content-Type", "audio/mpeg; charset=binary"}});
    if (r.target.find("/empty/") != std::string::npos) return audio("", {{"Content-Type", "audio/ogg"}});
    return audio(bytes, {});  // no content type at all
  });
  SpeechRequest req;
  req.text = "say this";
  auto r = run(provider(server, kAudioKey, "/v1//")->text_to_speech(req));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->audio.size(), 1u);
  const MediaOutput& m = r->audio[0].media;
  EXPECT_EQ(m.base64, drovik::rt::base64_encode(bytes));
  // The size counts the raw bytes, not the base64 text, which is 12 characters long for 7 bytes.
  EXPECT_EQ(m.file_size, 7u);
  // Without a content type the audio is taken to be mp3, the format that the request asked for.
  EXPECT_EQ(m.media_type, MediaType::of(MediaType::Kind::Mp3));
  EXPECT_FALSE(m.url);
  EXPECT_FALSE(m.raw_content);
  EXPECT_EQ(m.metadata, drovik::Json::object());
  EXPECT_FALSE(r->audio[0].duration_seconds);
  EXPECT_TRUE(r->timing.total_ms);
  EXPECT_FALSE(r->timing.queue_ms);
  EXPECT_FALSE(r->timing.execution_ms);
  EXPECT_FALSE(r->cost);
  EXPECT_FALSE(r->usage);
  EXPECT_EQ(r->metadata, drovik::Json::object());

  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/v1/audio/speech");
  EXPECT_EQ(sent[0].body, R"({"input":"say this","model":"tts-1","response_format":"mp3","voice":"alloy"})");
  // Content-Type first, then the key.
  std::vector<std::string> names;
  // Header names are compared here exactly as sent and in order of arrival, while the lookup by
  // name below ignores case.
  for (const auto& [n, v] : sent[0].headers)
    if (n == "Content-Type" || n == "Authorization") names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Authorization"}));
  EXPECT_EQ(*sent[0].header("authorization"), std::string("Bearer ") + kAudioKey);

  struct Case {
    std::string path;
    MediaType type;
    std::uint64_t size;
  };
  // The content type is matched as a whole, so a parameter after audio/mpeg makes it an "other"
  // type that keeps the full text. An empty body still counts as success, with size 0 and empty
  // base64.
  const Case cases[] = {{"/wav", MediaType::of(MediaType::Kind::Wav), 4},
                        {"/charset", MediaType::other("audio/mpeg; charset=binary"), 1},
                        {"/empty", MediaType::of(MediaType::Kind::Ogg), 0}};
  for (const auto& c : cases) {
    auto out = run(provider(server, "", c.path)->text_to_speech(req));
    ASSERT_TRUE(out) << c.path << ": " << out.error();
    EXPECT_EQ(out->audio[0].media.media_type, c.type) << c.path;
    EXPECT_EQ(out->audio[0].media.file_size, c.size) << c.path;
    if (c.size == 0) {
      EXPECT_EQ(out->audio[0].media.base64, "");
    }
  }
  // A provider without a key sends no Authorization header.
  for (const auto& s : server.requests())
    if (s.target != "/v1/audio/speech") {
      EXPECT_EQ(s.header("authorization"), nullptr) << s.target;
    }
}

TEST(OpenAiSpeech, FailedStatuses) {
  MockHttpServer server([](const MockRequest& r) {
    // The status is read from the three characters after the first slash: "/404/audio/speech"
    // gives 404. Base paths in this test must therefore start with three digits, or stoi throws.
    const auto status = std::stoi(r.target.substr(1, 3));
    auto m = MockReply::json(status, R"({"error":{"message":"nope"}})");
    // Retry-After is given in seconds and the error holds milliseconds, so 3 has to arrive as
    // 3000.
    m.headers.emplace_back("Retry-After", "3");
    m.headers.emplace_back("x-request-id", "req-9");
    return m;
  });
  SpeechRequest req;
  req.text = "x";
  struct Case {
    std::string status;
    DrovikError::Kind kind;
    std::string text;
  };
  const std::string base = server.url("");
  const Case cases[] = {
      {"401", DrovikError::Kind::Auth, "authentication failed"},
      {"429", DrovikError::Kind::RateLimit, ""},
      // No model-not-found mapping on this endpoint: a 404 is a ProviderHttp error.
      {"404", DrovikError::Kind::ProviderHttp, "openai HTTP 404 at " + base + "/404/audio/speech: nope (request-id=req-9)"},
      {"500", DrovikError::Kind::ProviderHttp, "openai HTTP 500 at " + base + "/500/audio/speech: nope (request-id=req-9)"},
  };
  for (const auto& c : cases) {
    auto r = run(provider(server, kAudioKey, "/" + c.status)->text_to_speech(req));
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().kind(), c.kind) << c.status;
    // The rate limit row has an empty text, which find would match in any message, so its retry
    // hint is checked instead.
    if (c.kind == DrovikError::Kind::RateLimit) {
      EXPECT_EQ(r.error().get_if<DrovikError::RateLimit>()->retry_after_ms, 3000u);
    } else {
      EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
    }
    EXPECT_EQ(r.error().to_string().find(kAudioKey), std::string::npos);
  }
  // A transport failure (nothing listening) is a Request error.
  const std::string closed = server.url("");
  // The address is copied before the server stops, so the call below goes to a port where the
  // server no longer listens.
  server.stop();
  auto dead = run(OpenAiProvider::create(kAudioKey, closed, "m", DefaultHttpClient::with_default_config())->text_to_speech(req));
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().kind(), DrovikError::Kind::Request);
}

TEST(MediaTypeFromMime, TableCaseAndOther) {
  using K = MediaType::Kind;
  // Matching ignores case, and an unknown type keeps its text in lower case: "Image/HEIC" becomes
  // "image/heic". Spaces are not trimmed, so " image/png" is not recognised as PNG.
  const std::pair<const char*, MediaType> cases[] = {
      {"IMAGE/PNG", MediaType::of(K::Png)},          {"image/jpg", MediaType::of(K::Jpeg)},
      {"image/x-bmp", MediaType::of(K::Bmp)},        {"image/vnd.microsoft.icon", MediaType::of(K::Ico)},
      {"video/quicktime", MediaType::of(K::Mov)},    {"audio/mp3", MediaType::of(K::Mp3)},
      {"audio/wave", MediaType::of(K::Wav)},         {"audio/x-m4a", MediaType::of(K::M4a)},
      {"audio/webm", MediaType::of(K::WebmAudio)},   {"video/webm", MediaType::of(K::WebM)},
      {"model/vnd.usdz+zip", MediaType::of(K::Usdz)}, {"application/x-ply", MediaType::of(K::Ply)},
      {"application/pdf", MediaType::of(K::Pdf)},
      {"image/heic", MediaType::other("image/heic")}, {"Image/HEIC", MediaType::other("image/heic")},
      {" image/png", MediaType::other(" image/png")}, {"", MediaType::other("")},
      // No MIME text names the FBX format.
      {"application/octet-stream", MediaType::other("application/octet-stream")},
  };
  for (const auto& [mime, type] : cases) EXPECT_EQ(MediaType::from_mime(mime), type) << mime;
}

// A chunk forms a segment only if its text is a string and its timestamp starts with two numbers;
// others are skipped without an error. Of the nine chunks, three qualify: a, c and d. A third
// timestamp entry is ignored, a speaker that is not a string is dropped while its segment stays,
// and spaces in the text are kept.
TEST(TranscriptionSegments, ChunksThatFormSegments) {
  const auto chunks = drovik::Json::parse(R"([
    {"text":"a","timestamp":[0,1.5]},
    {"text":"b","timestamp":[1.5,null]},
    {"text":"c","timestamp":[2,3,99],"speaker":"S1"},
    "not an object",
    {"text":" d ","timestamp":[3.25,4],"speaker":7},
    {"text":5,"timestamp":[4,5]},
    {"text":"e","timestamp":[5]},
    {"text":"f","timestamp":[true,6]},
    {"timestamp":[6,7]}
  ])");
  auto segs = build_transcription_segments(chunks);
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0], (TranscriptionSegment{"a", 0.0, 1.5, std::nullopt}));
  EXPECT_EQ(segs[1], (TranscriptionSegment{"c", 2.0, 3.0, "S1"}));
  EXPECT_EQ(segs[2], (TranscriptionSegment{" d ", 3.25, 4.0, std::nullopt}));

  // The builder yields the same segments one at a time, passing over unusable chunks within a
  // single call. Once it has run out, further calls keep returning nothing.
  TranscriptionSegmentBuilder it(chunks);
  EXPECT_EQ(it.next()->text, "a");
  EXPECT_EQ(it.next()->text, "c");
  EXPECT_EQ(it.next()->text, " d ");
  EXPECT_FALSE(it.next());
  EXPECT_FALSE(it.next());
  // Input that is not an array gives no segments rather than an error.
  EXPECT_TRUE(build_transcription_segments(drovik::Json::object()).empty());
}
