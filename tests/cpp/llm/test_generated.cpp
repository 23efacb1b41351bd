/*
 * Checks the JSON form of media types, generated media and result objects in both directions. Most
 * records can be read from an object with named keys or from an array with values in fixed
 * positions, and the tests compare the two forms and their error texts. Number ranges, required
 * keys and the difference between null and missing are tested at their edges. Writing is covered
 * by comparing dumped views, some of which are read back again.
 */
#include <gtest/gtest.h>

#include "llm/generated.hpp"
#include "llm/media_type.hpp"
#include "llm/readers.hpp"
#include "runtime/json.hpp"

using namespace drovik::llm;

namespace {

// The smallest media value that can be read: "metadata" has to be present, though null will do,
// and the other fields besides the media type may be left out.
const drovik::Json kMedia = {{"media_type", {{"type", "png"}}}, {"metadata", nullptr}};

// Returns a marker for success, so a value that was wrongly accepted shows up as a plain text
// mismatch and no missing error is accessed.
template <class T>
std::string err(const Decoded<T>& r) {
  return r ? std::string("<ok>") : r.error().message;
}

}  // namespace

TEST(MediaType, WireNamesAndMimes) {
  // Walks the enum by number, which depends on its values running from 0 without gaps and on Other
  // being the last. Other carries its own MIME text and so has to be built separately.
  for (int k = 0; k <= static_cast<int>(MediaType::Kind::Other); ++k) {
    const MediaType t = k == static_cast<int>(MediaType::Kind::Other) ? MediaType::other("x/y")
                                                                       : MediaType::of(static_cast<MediaType::Kind>(k));
    // Going through dumped text, and not just the JSON value, proves that the written form itself
    // can be read back.
    auto back = MediaType::read(drovik::Json::parse(t.to_json().dump()));
    ASSERT_TRUE(back) << t.wire_name();
    EXPECT_EQ(*back, t);
  }
  // The wire name splits at the inner capital, giving "web_p". The more obvious "webp" is
  // therefore refused below, as is "PNG", since case matters.
  EXPECT_EQ(MediaType::of(MediaType::Kind::WebP).wire_name(), "web_p");
  EXPECT_EQ(MediaType::of(MediaType::Kind::WebmAudio).wire_name(), "webm_audio");
  EXPECT_EQ(MediaType::of(MediaType::Kind::M4a).mime(), "audio/mp4");
  EXPECT_EQ(MediaType::of(MediaType::Kind::Mkv).mime(), "video/x-matroska");
  EXPECT_EQ(MediaType::of(MediaType::Kind::Ico).mime(), "image/x-icon");
  EXPECT_EQ(MediaType::of(MediaType::Kind::Fbx).mime(), "application/octet-stream");
  EXPECT_EQ(MediaType::other("").mime(), "");
  EXPECT_NE(err(MediaType::read(drovik::Json{{"type", "webp"}})).find("unknown variant `webp`"), std::string::npos);
  EXPECT_NE(err(MediaType::read(drovik::Json{{"type", "PNG"}})).find("unknown variant `PNG`"), std::string::npos);
  EXPECT_EQ(err(MediaType::read(drovik::Json("png"))),
            "invalid type: string \"png\", expected internally tagged enum MediaType");
  // A "mime" key beside a known type is ignored; "other" is the type that requires it.
  EXPECT_EQ(MediaType::read(drovik::Json{{"type", "jpeg"}, {"mime", "x"}})->kind, MediaType::Kind::Jpeg);
  EXPECT_EQ(err(MediaType::read(drovik::Json{{"type", "other"}})), "missing field `mime`");
  // In array form the tag comes first and its fields follow. The length in the message counts what
  // is left after the tag, so ["other"] is reported as 0 and not 1.
  EXPECT_EQ(err(MediaType::read(drovik::Json::array({"other"}))),
            "invalid length 0, expected struct variant MediaType::Other with 1 element");
  EXPECT_EQ(MediaType::read(drovik::Json::array({"other", "a/b"}))->mime(), "a/b");
}

TEST(GeneratedMedia, ReadsObjectAndArrayForms) {
  auto m = MediaOutput::read(kMedia);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->url || m->base64 || m->raw_content || m->file_size);
  // Leaving "metadata" out is an error even though null is accepted for it.
  EXPECT_EQ(err(MediaOutput::read(drovik::Json{{"media_type", {{"type", "png"}}}})), "missing field `metadata`");
  auto img = GeneratedImage::read(drovik::Json{{"media", kMedia}, {"width", 1024}, {"height", nullptr}, {"x", 1}});
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 1024u);
  EXPECT_FALSE(img->height);
  // The nested array is the media value: base64 is its second entry, the type its fourth and the
  // metadata its sixth. Unset fields must be held open with null, or later values would move to
  // the wrong place.
  auto arr = GeneratedImage::read(drovik::Json::parse(
      R"([[null, "QUJD", null, {"type": "png"}, null, {}], 640, 480])"));
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->width, 640u);
  EXPECT_EQ(arr->media.base64, "QUJD");
  struct Case {
    drovik::Json in;
    std::string message;
  };
  // The width must fit in 32 bits without a sign: 4294967296 is one too many, while 4294967295 is
  // accepted after the loop. A float is refused even when it is whole, as with 3.0, and an array
  // with the height missing is too short.
  const Case image_errors[] = {
      {{{"media", kMedia}, {"width", 4294967296ull}}, "invalid value: integer `4294967296`, expected u32"},
      {{{"media", kMedia}, {"width", -1}}, "invalid value: integer `-1`, expected u32"},
      {{{"media", kMedia}, {"width", 3.0}}, "invalid type: floating point `3.0`, expected u32"},
      {drovik::Json::array({kMedia, 1}), "invalid length 2, expected struct GeneratedImage with 3 elements"},
      {"img", "invalid type: string \"img\", expected struct GeneratedImage"},
  };
  for (const auto& c : image_errors) EXPECT_EQ(err(GeneratedImage::read(c.in)), c.message) << c.in.dump();
  EXPECT_TRUE(GeneratedImage::read(drovik::Json{{"media", kMedia}, {"width", 4294967295u}}));
  EXPECT_EQ(err(GeneratedAudio::read(drovik::Json{{"media", kMedia}, {"channels", 256}})),
            "invalid value: integer `256`, expected u8");
  // Unlike the integer fields, which refuse floats, a float field accepts an integer: 30 is read
  // as 30.0.
  EXPECT_EQ(GeneratedVideo::read(drovik::Json{{"media", kMedia}, {"fps", 30}})->fps, 30.0f);
  EXPECT_EQ(err(Generated3DModel::read(drovik::Json{{"media", kMedia}, {"has_animations", false}})),
            "missing field `has_textures`");
  EXPECT_EQ(err(Generated3DModel::read(drovik::Json{{"media", kMedia}, {"has_textures", 1}, {"has_animations", false}})),
            "invalid type: integer `1`, expected a boolean");
  // In array form the last entry must be there even when it is null. Three entries are refused,
  // and so are five, or four with a number where the text belongs.
  auto seg = TranscriptionSegment::read(drovik::Json::array({"hi", 0.0, 1.5, nullptr}));
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->end, 1.5);
  EXPECT_EQ(err(TranscriptionSegment::read(drovik::Json::array({"hi", 0.0, 1.5}))),
            "invalid length 3, expected struct TranscriptionSegment with 4 elements");
  EXPECT_FALSE(TranscriptionSegment::read(drovik::Json::array({"hi", 0.0, 1.5, nullptr, 1})));
  EXPECT_FALSE(TranscriptionSegment::read(drovik::Json::array({0.0, 0.0, 1.5, nullptr})));
  // Lists.
  EXPECT_EQ(err(read_generated_images(drovik::Json::object())), "invalid type: map, expected a sequence");
  EXPECT_TRUE(read_generated_images(drovik::Json::array())->empty());
  // One bad element fails the whole list, and the error is that of the element: the second entry
  // has a width but no media.
  EXPECT_EQ(err(read_generated_images(drovik::Json::array({{{"media", kMedia}}, {{"width", 1}}}))),
            "missing field `media`");
}

TEST(GeneratedMedia, Views) {
  GeneratedVideo v;
  v.media.media_type = MediaType::of(MediaType::Kind::Mp4);
  v.media.url = "https://v";
  v.width = 10;
  v.duration_seconds = 0.1f;
  v.fps = 29.97f;
  // Floats are widened to double before printing, so 0.1f appears as 0.10000000149011612. Unset
  // fields such as the height are left out, while the metadata is written as null because reading
  // requires the key.
  EXPECT_EQ(generated_videos_to_json({v}).dump(),
            R"([{"duration_seconds":0.10000000149011612,"fps":29.969999313354492,)"
            R"("media":{"media_type":{"type":"mp4"},"metadata":null,"url":"https://v"},"width":10}])");
  // NaN has no JSON form. The key is kept with a null value, unlike an unset field, and reads back
  // as unset, so the round trip does not preserve it.
  v.duration_seconds = std::numeric_limits<float>::quiet_NaN();
  const drovik::Json view = generated_videos_to_json({v});
  ASSERT_TRUE(view[0].contains("duration_seconds"));
  EXPECT_TRUE(view[0]["duration_seconds"].is_null());
  EXPECT_FALSE(GeneratedVideo::read(view[0])->duration_seconds);
  GeneratedImage i;
  i.media = *MediaOutput::read(kMedia);
  EXPECT_EQ(generated_images_to_json({i}).dump(), R"([{"media":{"media_type":{"type":"png"},"metadata":null}}])");
  GeneratedAudio a;
  a.media.media_type = MediaType::other("audio/x-custom");
  a.channels = 2;
  EXPECT_EQ(generated_audio_to_json({a}).dump(),
            R"([{"channels":2,"media":{"media_type":{"mime":"audio/x-custom","type":"other"},"metadata":null}}])");
}

TEST(ResultReaders, StopEvent) {
  // The result may be any JSON value, and null counts as one. What fails is a missing key, or an
  // array with other than one entry.
  EXPECT_EQ(read_stop_event(drovik::Json{{"result", 42}, {"x", 1}})->result, 42);
  EXPECT_EQ(read_stop_event(drovik::Json::array({42}))->result, 42);
  EXPECT_TRUE(read_stop_event(drovik::Json{{"result", nullptr}})->result.is_null());
  EXPECT_EQ(err(read_stop_event(drovik::Json::object())), "missing field `result`");
  EXPECT_EQ(err(read_stop_event(drovik::Json::array())), "invalid length 0, expected struct StopEvent with 1 element");
  // Arrays that are too long get a different message from those that are too short, and the length
  // given is that of the whole array.
  EXPECT_EQ(err(read_stop_event(drovik::Json::array({1, 2}))), "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(err(read_stop_event(drovik::Json("s"))), "invalid type: string \"s\", expected struct StopEvent");
}

TEST(ResultReaders, AudioAndImage) {
  auto a = read_audio_result(drovik::Json{{"audio", drovik::Json::array()}, {"timing", drovik::Json::object()}, {"metadata", nullptr}});
  ASSERT_TRUE(a) << a.error().message;
  // Just three keys are required. Cost and usage stay unset when absent, while audio_seconds falls
  // back to 0.0.
  EXPECT_FALSE(a->cost || a->usage);
  EXPECT_EQ(a->audio_seconds, 0.0);
  EXPECT_EQ(err(read_audio_result(drovik::Json{{"audio", drovik::Json::array()}, {"metadata", nullptr}})),
            "missing field `timing`");
  EXPECT_EQ(err(read_audio_result(drovik::Json{{"metadata", nullptr}})), "missing field `audio`");
  const drovik::Json base = {{"audio", drovik::Json::array()}, {"timing", drovik::Json::object()}, {"metadata", nullptr}};
  // Copies the valid base and sets one key, so a failure can be blamed on that key alone.
  auto with = [&](const char* key, drovik::Json v) {
    drovik::Json j = base;
    j[key] = std::move(v);
    return read_audio_result(j);
  };
  EXPECT_EQ(with("cost", 1)->cost, 1.0);
  EXPECT_FALSE(with("cost", nullptr)->cost);
  EXPECT_EQ(err(with("cost", "1")), "invalid type: string \"1\", expected f64");
  // audio_seconds may be missing but not null, whereas a null cost simply counts as unset. Having
  // a default does not make a field nullable.
  EXPECT_EQ(err(with("audio_seconds", nullptr)), "invalid type: null, expected f64");
  EXPECT_EQ(err(with("timing", nullptr)), "invalid type: null, expected struct RequestTiming");
  EXPECT_EQ(with("usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}})->usage->total_tokens, 2u);
  // All six positions are needed in array form, defaults included. Dropping the last entry gives
  // "invalid length 5", and adding one gives the error for arrays that are too long.
  auto arr = read_audio_result(drovik::Json::parse(R"([[], {}, null, null, 1.5, {}])"));
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->audio_seconds, 1.5);
  EXPECT_EQ(err(read_audio_result(drovik::Json::parse(R"([[], {}, null, null, 1.5])"))),
            "invalid length 5, expected struct AudioResult with 6 elements");
  EXPECT_EQ(err(read_audio_result(drovik::Json::parse(R"([[], {}, null, null, 1.5, {}, 1])"))),
            "invalid length 7, expected fewer elements in array");
  const drovik::Json ibase = {{"images", drovik::Json::array()}, {"timing", drovik::Json::object()}, {"metadata", {{"k", 1}}}};
  // Sets the count on a base that lacks it; reading the base unchanged shows the default of 0.
  auto img = [&](drovik::Json count) {
    drovik::Json j = ibase;
    j["image_count"] = std::move(count);
    return read_image_result(j);
  };
  EXPECT_EQ(read_image_result(ibase)->image_count, 0u);
  // The largest 32-bit value is accepted and one more is refused below, as are a negative count
  // and the whole float 2.0.
  EXPECT_EQ(img(4294967295u)->image_count, 4294967295u);
  EXPECT_FALSE(img(2.0));
  EXPECT_FALSE(img(-1));
  EXPECT_FALSE(img(4294967296ull));
  // This entry point reports the library's general error type, so the reader's message appears
  // behind the prefix "serialization error: ".
  auto failed = image_result_from_json(drovik::Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "serialization error: missing field `images`");
}
