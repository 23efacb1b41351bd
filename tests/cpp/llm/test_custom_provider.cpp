/*
 * Checks the JSON form of the compute requests and the way `CustomProvider` turns each call into a
 * named method on a host. The provider looks the method up, calls it with the request as JSON and
 * decodes the answer into a typed result. `FakeHost` stands at the far end with stored answers and
 * records the payloads, so tests can see what was sent or that nothing was. Failures fall into
 * three groups: a missing method is Unsupported, an error from the host is passed on, and an
 * answer of the wrong shape is a Serialization error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "llm/custom/provider.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rt_test_util.hpp"

using namespace drovik::llm;
using json = drovik::Json;

namespace {

using drovik::rt::testutil::run;

// A host that has the methods in `answers` and gives back the stored answer (or error) for each.
class FakeHost : public HostDispatch {
 public:
  // Having a key here is what makes a method exist for `lookup_method`; the value may itself be an
  // error, which `call` then returns as its result.
  std::map<std::string, LlmResult<json>> answers;
  std::vector<std::pair<std::string, json>> calls;
  std::vector<std::string> lookups;

  bool lookup_method(std::string_view name) override {
    lookups.emplace_back(name);
    return answers.count(std::string(name)) != 0;
  }
  // Name and payload are taken by value so that the coroutine frame owns them. `at` throws for a
  // method without an answer, and the answer is copied out, so the same method can be called
  // again.
  drovik::rt::Task<LlmResult<json>> call(std::string name, json payload) override {
    calls.emplace_back(name, payload);
    co_return answers.at(name);
  }
};

// An audio answer that decodes: `timing` may be empty but must be there, as the decoding test
// shows by erasing it.
json audio_answer() {
  return json{{"audio", json::array({{{"media", {{"url", "https://x/a.wav"}, {"media_type", {{"type", "wav"}}},
                                                  {"metadata", nullptr}}}}})},
              {"timing", json::object()},
              {"metadata", {{"k", 1}}}};
}

std::shared_ptr<FakeHost> host_with(std::initializer_list<std::pair<const std::string, LlmResult<json>>> a) {
  auto h = std::make_shared<FakeHost>();
  // The elements of an initializer list are const, so they are copied into the map; if a key is
  // repeated, `emplace` keeps the first.
  for (auto& [k, v] : a) h->answers.emplace(k, v);
  return h;
}

}  // namespace

TEST(ComputeRequestJson, PresentFieldsOnlyWithParametersAlways) {
  // An unset field such as `width` leaves no key behind, while `parameters` is written as null
  // when nothing was set.
  ImageRequest img{.prompt = "cat"};
  EXPECT_EQ(img.to_json(), (json{{"prompt", "cat"}, {"parameters", nullptr}}));
  img.width = 512;
  EXPECT_EQ(img.to_json()["width"], 512);

  UpscaleRequest up{.image_url = "u", .scale = 1.1f};
  // The float is widened to double without rounding back to 1.1, so the digits of the nearest
  // float to 1.1 show up in the JSON.
  EXPECT_EQ(up.to_json()["scale"].get<double>(), 1.100000023841858);
  // JSON has no infinity or NaN; the key stays and its value becomes null, so the field still
  // counts as present.
  up.scale = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(up.to_json().contains("scale"));
  EXPECT_TRUE(up.to_json()["scale"].is_null());

  ThreeDRequest three;
  EXPECT_EQ(three.to_json(), (json{{"prompt", ""}, {"parameters", nullptr}}));

  SpeechRequest sp{.text = "hi"};
  EXPECT_EQ(sp.to_json().dump(), R"({"parameters":null,"text":"hi"})");

  VideoRequest v{.prompt = "p", .duration_seconds = std::numeric_limits<float>::quiet_NaN()};
  EXPECT_TRUE(v.to_json()["duration_seconds"].is_null());

  VoiceCloneRequest vc{.name = "n"};
  // An empty list is written as `[]` and not left out like an unset optional.
  EXPECT_EQ(vc.to_json()["reference_urls"], json::array());
}

TEST(ComputeRequestJson, TranscriptionFromFileCarriesTheFileSource) {
  // Unlike the requests above, this `to_json` returns a result that can hold an error. A file
  // request keeps an empty `audio_url` beside its `audio_source`, and its `parameters` are `{}`
  // where a plainly built request has null.
  auto r = TranscriptionRequest::from_file("a.wav").to_json();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (json{{"audio_url", ""},
                      {"audio_source", {{"type", "file"}, {"path", "a.wav"}}},
                      {"diarize", false},
                      {"parameters", json::object()}}));
  TranscriptionRequest plain{.audio_url = "u"};
  EXPECT_EQ(*plain.to_json(), (json{{"audio_url", "u"}, {"diarize", false}, {"parameters", nullptr}}));
}

TEST(CustomProvider, MissingMethodIsUnsupportedAndNothingIsSent) {
  // Both methods take a `MusicRequest`, yet having `generate_music` must not serve as a fallback
  // for `generate_sfx`.
  auto host = host_with({{"generate_music", audio_answer()}});
  CustomProvider p(std::nullopt, host);
  EXPECT_EQ(p.provider_id(), "custom");
  auto r = run(p.generate_sfx(MusicRequest{.prompt = "boom"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DrovikError::Kind::Unsupported);
  EXPECT_EQ(r.error().bare_message(), "custom provider does not implement method `generate_sfx`");
  EXPECT_TRUE(host->calls.empty());
}

TEST(CustomProvider, CallsTheMethodOfItsOwnNameWithTheRequestForm) {
  // With both methods on offer, a call sent to the wrong one would succeed and be caught only by
  // the recorded name.
  auto host = host_with({{"generate_music", audio_answer()}, {"generate_sfx", audio_answer()}});
  CustomProvider p("mine", host);
  auto r = run(p.generate_sfx(MusicRequest{.prompt = "boom", .duration_seconds = 2.5f}));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(host->calls.size(), 1u);
  EXPECT_EQ(host->calls[0].first, "generate_sfx");
  // 2.5 is exact in binary, so the widened float compares equal to the double here.
  EXPECT_EQ(host->calls[0].second, (json{{"prompt", "boom"}, {"duration_seconds", 2.5}, {"parameters", nullptr}}));
  ASSERT_EQ(r->audio.size(), 1u);
  EXPECT_EQ(r->audio[0].media.url, "https://x/a.wav");
  EXPECT_EQ(r->metadata, (json{{"k", 1}}));
  EXPECT_FALSE(r->timing.total_ms.has_value());
}

TEST(CustomProvider, AnswersThatDoNotDecodeAreSerializationErrors) {
  json no_timing = audio_answer();
  no_timing.erase("timing");
  // Complete except for `video_seconds`, which is null: a field with a default may be missing but
  // may not be null.
  json null_seconds = json{{"videos", json::array()}, {"timing", json::object()}, {"metadata", nullptr},
                           {"video_seconds", nullptr}};
  struct Case {
    const char* name;
    json answer;
    const char* needle;  // part of the decoder text
  };
  const Case cases[] = {
      {"missing timing", no_timing, "missing field `timing`"},
      {"null answer", json(nullptr), ""},
  };
  for (const auto& c : cases) {
    auto host = host_with({{"text_to_speech", c.answer}});
    auto r = run(CustomProvider(std::nullopt, host).text_to_speech(SpeechRequest{.text = "x"}));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), DrovikError::Kind::Serialization) << c.name;
    EXPECT_NE(r.error().to_string().find(c.needle), std::string::npos) << c.name << ": " << r.error().to_string();
  }
  auto host = host_with({{"text_to_video", null_seconds}});
  auto v = run(CustomProvider(std::nullopt, host).text_to_video(VideoRequest{.prompt = "p"}));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind(), DrovikError::Kind::Serialization);
  // Without the key, `video_seconds` decodes to 0.0. `cost` is optional, so its null is accepted
  // and read as no value.
  null_seconds.erase("video_seconds");
  null_seconds["cost"] = nullptr;
  // A new host is needed because the first one holds its own copy of the answer, taken before
  // these edits.
  host = host_with({{"text_to_video", null_seconds}});
  v = run(CustomProvider(std::nullopt, host).text_to_video(VideoRequest{.prompt = "p"}));
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ(v->video_seconds, 0.0);
  EXPECT_FALSE(v->cost.has_value());
}

TEST(CustomProvider, VoicesAndDispatchErrors) {
  // The `extra` key is unknown to the decoder and must be ignored, while the absent `language`
  // becomes an empty optional.
  json voice = {{"id", "v1"}, {"name", "Ann"}, {"provider", "p"}, {"metadata", json::object()}, {"extra", 1}};
  auto host = host_with({{"list_voices", json::array({voice})},
                         {"clone_voice", voice},
                         {"delete_voice", json(true)},
                         {"transcribe", LlmResult<json>(drovik::unexpected(DrovikError::provider("custom", "boom")))}});
  CustomProvider p(std::nullopt, host);
  auto listed = run(p.list_voices());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "Ann");
  // Listing takes no request, so the host receives null as payload.
  EXPECT_TRUE(host->calls.back().second.is_null());

  auto cloned = run(p.clone_voice(VoiceCloneRequest{.name = "Ann", .reference_urls = {"u1"}}));
  ASSERT_TRUE(cloned.has_value());
  EXPECT_FALSE(cloned->language.has_value());

  VoiceHandle h{.id = "v1", .name = "Ann", .provider = "p", .language = "en"};
  ASSERT_TRUE(run(p.delete_voice(h)).has_value());
  // The whole handle is sent, not just its id, and the metadata that was never set goes out as an
  // empty object.
  EXPECT_EQ(host->calls.back().second,
            (json{{"id", "v1"}, {"name", "Ann"}, {"provider", "p"}, {"language", "en"}, {"metadata", json::object()}}));

  auto t = run(p.transcribe(TranscriptionRequest{.audio_url = "u"}));
  ASSERT_FALSE(t.has_value());
  // The host's error text arrives unchanged, with nothing wrapped around it.
  EXPECT_EQ(t.error().to_string(), DrovikError::provider("custom", "boom").to_string());

  // The provider shares this host, so a swapped answer takes effect on its next call. Null is not
  // read as an empty list of voices.
  host->answers.at("list_voices") = json(nullptr);
  auto bad = run(p.list_voices());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), DrovikError::Kind::Serialization);
  EXPECT_NE(bad.error().to_string().find("sequence"), std::string::npos) << bad.error().to_string();
}
