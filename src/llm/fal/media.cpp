// The media operations of the fal.ai provider: each builds one job body from its request (the request's model
// as endpoint, else the operation's default; `parameters` merged last), runs the job through the queue and
// reads the job output into its result record.
#include <cmath>
#include <limits>

#include "llm/fal/provider.hpp"
#include "llm/media_type.hpp"
#include "llm/record_reader.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

namespace {

using json = drovik::Json;

// Gives none both for an absent key and for a value that is not a string, so a malformed optional
// member reads as missing. read_fal_image is the strict counterpart that reports a wrong type.
std::optional<std::string> str_member(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts whole numbers from zero up; a negative, fractional or textual size gives none. The
// unsigned case is read first because values above the signed 64-bit maximum do not fit int64_t.
std::optional<std::uint64_t> size_member(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// One fal image entry: url, width, height, content_type, each optional.
struct FalImage {
  std::optional<std::string> url;
  std::optional<std::uint32_t> width, height;
  std::optional<std::string> content_type;
};

// Read as a record: a member of the wrong type or a size beyond 32 bits is an error, never a size quietly
// dropped; null counts as absent. The array form holds the four members by position.
Decoded<FalImage> read_fal_image(ValueRef v) {
  static constexpr FieldSpec kFields[] = {{"url", Presence::Optional},
                                          {"width", Presence::Optional},
                                          {"height", Presence::Optional},
                                          {"content_type", Presence::Optional}};
  FalImage img;
  // The callback receives the member's index in kFields, so the cases must keep the table's order.
  // A member added to the table needs its own case, or the default would read it into
  // content_type.
  auto st = read_record(v, RecordName::structure("FalImage"), kFields, [&](std::size_t i, ValueRef f) -> DecodeStatus {
    switch (i) {
      case 0: return read_into(f, img.url);
      case 1: return read_into(f, img.width);
      case 2: return read_into(f, img.height);
      default: return read_into(f, img.content_type);
    }
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return img;
}

// The output of text to image: its images list (none when the member is missing; an array holds at most that
// one list), each entry read as above; the first entry that fails fails the output.
Decoded<std::vector<FalImage>> read_image_output(const json& output) {
  static constexpr FieldSpec kFields[] = {{"images", Presence::Defaulted}};
  std::vector<FalImage> images;
  std::optional<DecodeError> entry_error;
  auto st = read_record(output, RecordName::structure("FalImageOutput"), kFields, [&](std::size_t, ValueRef f) -> DecodeStatus {
    if (f.kind() != ValueKind::Array) return drovik::unexpected(invalid_type(f, "a sequence"));
    for (std::size_t i = 0; i < f.size(); ++i) {
      auto img = read_fal_image(f.element(i));
      if (!img) {
        // The failure is parked outside the callback, which then reports success, so the caller
        // gets the error just as read_fal_image made it. Returning here also stops the reading of
        // later entries.
        entry_error = std::move(img).error();
        return DecodeStatus{};
      }
      images.push_back(std::move(img).value());
    }
    return DecodeStatus{};
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  // Checked after the record's own status, so a failure of the enclosing record wins over a failed
  // entry. Images read before the bad entry are dropped with the local vector.
  if (entry_error) return drovik::unexpected(std::move(*entry_error));
  return images;
}

// Builds the public record from a decoded entry. default_mime applies only when the entry names no
// content type, and url_always decides whether a missing URL stays unset or becomes an empty
// string.
GeneratedImage image_of(const FalImage& e, std::string_view default_mime, bool url_always, json media_metadata) {
  GeneratedImage g;
  g.media.url = e.url ? e.url : (url_always ? std::optional<std::string>(std::string()) : std::nullopt);
  g.media.media_type = MediaType::from_mime(e.content_type ? *e.content_type : std::string(default_mime));
  g.media.metadata = std::move(media_metadata);
  g.width = e.width;
  g.height = e.height;
  return g;
}

// The output of a single-image job: one required member, image (or an array of exactly that one element).
Decoded<FalImage> read_single_image(const json& output) {
  static constexpr FieldSpec kFields[] = {{"image", Presence::Required}};
  std::optional<Decoded<FalImage>> image;
  auto st = read_record(output, RecordName::structure("FalUpscaleOutput"), kFields, [&](std::size_t, ValueRef f) {
    image = read_fal_image(f);
    return DecodeStatus{};
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  // The dereference relies on the member being Required: a record read without error has run the
  // callback, which set image. What it holds may still be the entry's decode error, and that
  // passes to the caller unchanged.
  return std::move(*image);
}

std::string endpoint_of(const std::optional<std::string>& model, std::string_view fallback) {
  return model ? *model : std::string(fallback);
}

// Whole seconds as decimal text, cut toward zero: 5.9 gives "5" and 0.5 gives "0". NaN must be
// caught explicitly, since every ordered comparison with it is false and it would otherwise reach
// the cast.
std::string duration_text(float seconds) {
  if (std::isnan(seconds) || seconds <= 0) return "0";
  // The bound is 2^32, the first value past the 32-bit range. Casting it, or infinity, to uint32_t
  // would be undefined behaviour, so such durations are held at 4294967295.
  if (seconds >= 4294967296.0f) return std::to_string(std::numeric_limits<std::uint32_t>::max());
  return std::to_string(static_cast<std::uint32_t>(seconds));
}

// The common tail of both video operations. The provider is held by reference across the
// suspension and must outlive the task, while endpoint and body are taken by value and live in the
// coroutine's own frame.
rt::Task<LlmResult<VideoResult>> video_job(const FalProvider& p, std::string endpoint, json body) {
  // The last argument is the poll count that audio_job takes as a parameter; video jobs get 1200,
  // four times the 300 of the image jobs.
  auto w = p.submit_and_wait(std::move(endpoint), std::move(body), std::nullopt, 1200);
  auto done = co_await std::move(w);
  if (!done) co_return drovik::unexpected(std::move(done).error());
  auto video = parse_fal_video_output(done->output);
  if (!video) co_return drovik::unexpected(std::move(video).error());
  VideoResult r;
  // Has to be read before the clip is moved into the list. An unset duration is reported as 0.0,
  // so zero can mean that the length is unknown.
  r.video_seconds = video->duration_seconds ? static_cast<double>(*video->duration_seconds) : 0.0;
  r.videos.push_back(std::move(video).value());
  r.timing = done->timing;
  r.cost = done->cost;
  r.metadata = std::move(done->metadata);
  co_return r;
}

// Follows the same course as video_job, with the poll count left to the caller: speech passes 240,
// music and sound effects 300. A job error returns before the output is parsed, so a parse error
// here means the job itself succeeded.
rt::Task<LlmResult<AudioResult>> audio_job(const FalProvider& p, std::string endpoint, json body, std::uint32_t polls) {
  auto w = p.submit_and_wait(std::move(endpoint), std::move(body), std::nullopt, polls);
  auto done = co_await std::move(w);
  if (!done) co_return drovik::unexpected(std::move(done).error());
  auto clip = parse_fal_audio_output(done->output);
  if (!clip) co_return drovik::unexpected(std::move(clip).error());
  AudioResult r;
  r.audio_seconds = clip->duration_seconds ? static_cast<double>(*clip->duration_seconds) : 0.0;
  r.audio.push_back(std::move(clip).value());
  r.timing = done->timing;
  r.cost = done->cost;
  r.metadata = std::move(done->metadata);
  co_return r;
}

// Serves both music and sound effects. The duration goes out as a number here, whereas the video
// operations send theirs as text, and an unset one is left out rather than sent as null.
json music_body(const MusicRequest& r) {
  json body = json::object();
  body["prompt"] = r.prompt;
  if (r.duration_seconds) body["duration"] = widened_f32(*r.duration_seconds);
  merge_json_object(body, r.parameters);
  return body;
}

}  // namespace

LlmResult<GeneratedAudio> parse_fal_audio_output(const json& output) {
  if (output.is_object()) {
    // The keys are tried in this order and the first string or object wins. With {"audio_url":
    // null, "audio": {"url": "x"}} the null matches neither form, so the loop moves on and the
    // clip comes from audio.
    for (const char* key : {"audio_url", "audio", "audio_file"}) {
      auto it = output.find(key);
      if (it == output.end()) continue;
      GeneratedAudio a;
      if (it->is_string()) {
        // A bare string says nothing about its format, so the clip is labelled WAV and its
        // metadata is null.
        a.media.url = it->get<std::string>();
        a.media.media_type = MediaType::of(MediaType::Kind::Wav);
        a.media.metadata = nullptr;
        return a;
      }
      if (it->is_object()) {
        // The url is optional here: an object without one still ends the search and gives a clip
        // with no URL, with the whole object kept as metadata.
        a.media.url = str_member(*it, "url");
        auto ct = str_member(*it, "content_type");
        a.media.media_type = MediaType::from_mime(ct ? *ct : std::string("audio/wav"));
        a.media.file_size = size_member(*it, "file_size");
        a.media.metadata = *it;
        return a;
      }
    }
  }
  return drovik::unexpected(
      DrovikError::serialization("missing 'audio_url', 'audio', or 'audio_file' field in response"));
}

LlmResult<GeneratedVideo> parse_fal_video_output(const json& output) {
  // The object test must come first, and together the two tests guarantee that the at call below
  // finds its member.
  if (!output.is_object() || !output.contains("video"))
    return drovik::unexpected(DrovikError::serialization("missing 'video' field in response"));
  const json& v = output.at("video");
  GeneratedVideo g;
  std::string content_type = "video/mp4";
  // For null or an empty object the URL and size stay unset and the type stays video/mp4; the
  // value itself is still kept as metadata.
  if (v.is_object() && !v.empty()) {
    g.media.url = str_member(v, "url");
    if (auto ct = str_member(v, "content_type")) content_type = *ct;
    g.media.file_size = size_member(v, "file_size");
  }
  g.media.media_type = MediaType::from_mime(content_type);
  g.media.metadata = v;
  return g;
}

rt::Task<LlmResult<ImageResult>> FalProvider::generate_image(ImageRequest request) const {
  std::string endpoint = endpoint_of(request.model, "fal-ai/flux/schnell");
  json body = json::object();
  body["prompt"] = request.prompt;
  // The size goes out only as a pair: a width of 1024 without a height sends no image_size at all.
  if (request.width && request.height) body["image_size"] = json{{"width", *request.width}, {"height", *request.height}};
  if (request.num_images) body["num_images"] = *request.num_images;
  if (request.negative_prompt) body["negative_prompt"] = *request.negative_prompt;
  merge_json_object(body, request.parameters);
  auto w = submit_and_wait(std::move(endpoint), std::move(body), std::nullopt, 300);
  auto done = co_await std::move(w);
  if (!done) co_return drovik::unexpected(std::move(done).error());
  auto images = read_image_output(done->output);
  // A decode failure is reissued as a serialization error with a prefix naming the step. An error
  // of the job itself has already returned above with its own kind intact.
  if (!images) co_return drovik::unexpected(DrovikError::serialization("failed to parse image output: " + images.error().message));
  ImageResult r;
  // A missing images member leaves the list empty, which gives a successful result with a count of
  // 0. Entries without a content type are labelled image/jpeg, while the single-image operations
  // assume image/png.
  for (const FalImage& img : *images) r.images.push_back(image_of(img, "image/jpeg", false, nullptr));
  // Holds the count at the 32-bit maximum, where the bare cast would wrap around.
  r.image_count = static_cast<std::uint32_t>(std::min<std::size_t>(r.images.size(), std::numeric_limits<std::uint32_t>::max()));
  r.timing = done->timing;
  r.cost = done->cost;
  r.metadata = nullptr;
  co_return r;
}

// The aura, clarity and creative variants all end here, so a change to this body or to the reading
// of its output reaches them too.
rt::Task<LlmResult<ImageResult>> FalProvider::upscale_image(UpscaleRequest request) const {
  std::string endpoint = endpoint_of(request.model, "fal-ai/esrgan");
  json body = json::object();
  body["image_url"] = request.image_url;
  body["scale"] = widened_f32(request.scale);
  merge_json_object(body, request.parameters);
  auto w = submit_and_wait(std::move(endpoint), std::move(body), std::nullopt, 300);
  auto done = co_await std::move(w);
  if (!done) co_return drovik::unexpected(std::move(done).error());
  auto img = read_single_image(done->output);
  if (!img) co_return drovik::unexpected(DrovikError::serialization("failed to parse upscale output: " + img.error().message));
  ImageResult r;
  r.images.push_back(image_of(*img, "image/png", false, nullptr));
  r.image_count = 1;
  r.timing = done->timing;
  r.cost = done->cost;
  r.metadata = nullptr;
  co_return r;
}

// Fills in an endpoint only when the request names none, so an explicit model still wins.
// upscale_image then finds a model set and does not apply its own default. The clarity and
// creative variants work the same way.
rt::Task<LlmResult<ImageResult>> FalProvider::upscale_image_aura(UpscaleRequest request) const {
  if (!request.model) request.model = "fal-ai/aura-sr";
  auto w = upscale_image(std::move(request));
  co_return co_await std::move(w);
}
rt::Task<LlmResult<ImageResult>> FalProvider::upscale_image_clarity(UpscaleRequest request) const {
  if (!request.model) request.model = "fal-ai/clarity-upscaler";
  auto w = upscale_image(std::move(request));
  co_return co_await std::move(w);
}
rt::Task<LlmResult<ImageResult>> FalProvider::upscale_image_creative(UpscaleRequest request) const {
  if (!request.model) request.model = "fal-ai/creative-upscaler";
  auto w = upscale_image(std::move(request));
  co_return co_await std::move(w);
}

rt::Task<LlmResult<ImageResult>> FalProvider::remove_background(BackgroundRemovalRequest request) const {
  std::string endpoint = endpoint_of(request.model, "fal-ai/birefnet");
  json body = json::object();
  body["image_url"] = request.image_url;
  merge_json_object(body, request.parameters);
  auto w = submit_and_wait(std::move(endpoint), std::move(body), std::nullopt, 300);
  auto done = co_await std::move(w);
  if (!done) co_return drovik::unexpected(std::move(done).error());
  auto img = read_single_image(done->output);
  if (!img) co_return drovik::unexpected(DrovikError::serialization("fal bg removal: " + img.error().message));
  ImageResult r;
  // A missing URL becomes an empty string and the image carries an empty metadata object, whereas
  // image generation and upscaling leave the URL unset and pass null. Code handling results of
  // several operations has to allow for both forms.
  r.images.push_back(image_of(*img, "image/png", true, json::object()));
  r.image_count = 1;
  r.timing = done->timing;
  r.cost = done->cost;
  r.metadata = std::move(done->metadata);
  co_return r;
}

// An image_url in the request is not read here; only image_to_video sends it.
rt::Task<LlmResult<VideoResult>> FalProvider::text_to_video(VideoRequest request) const {
  std::string endpoint = endpoint_of(request.model, "fal-ai/minimax/video-01");
  json body = json::object();
  body["prompt"] = request.prompt;
  // Sent as text in whole seconds, so a request for 6.7 seconds goes out as "6".
  if (request.duration_seconds) body["duration"] = duration_text(*request.duration_seconds);
  if (request.negative_prompt) body["negative_prompt"] = *request.negative_prompt;
  merge_json_object(body, request.parameters);
  auto w = video_job(*this, std::move(endpoint), std::move(body));
  co_return co_await std::move(w);
}

rt::Task<LlmResult<VideoResult>> FalProvider::image_to_video(VideoRequest request) const {
  std::string endpoint = endpoint_of(request.model, "fal-ai/kling-video/v2.1/pro/image-to-video");
  // Checked before anything is submitted, so a request without a source image fails without
  // starting a job.
  if (!request.image_url)
    co_return drovik::unexpected(DrovikError::validation("image_url is required for image-to-video", "image_url"));
  json body = json::object();
  body["prompt"] = request.prompt;
  body["image_url"] = *request.image_url;
  if (request.duration_seconds) body["duration"] = duration_text(*request.duration_seconds);
  if (request.negative_prompt) body["negative_prompt"] = *request.negative_prompt;
  merge_json_object(body, request.parameters);
  auto w = video_job(*this, std::move(endpoint), std::move(body));
  co_return co_await std::move(w);
}

// The input travels under "text", not under the "prompt" key of the music and video bodies. voice
// and voice_url are independent: when both are set, both are sent.
rt::Task<LlmResult<AudioResult>> FalProvider::text_to_speech(SpeechRequest request) const {
  std::string endpoint = endpoint_of(request.model, "fal-ai/kokoro");
  json body = json::object();
  body["text"] = request.text;
  if (request.voice) body["voice"] = *request.voice;
  if (request.voice_url) body["voice_url"] = *request.voice_url;
  if (request.language) body["language"] = *request.language;
  if (request.speed) body["speed"] = widened_f32(*request.speed);
  merge_json_object(body, request.parameters);
  auto w = audio_job(*this, std::move(endpoint), std::move(body), 240);
  co_return co_await std::move(w);
}

rt::Task<LlmResult<AudioResult>> FalProvider::generate_music(MusicRequest request) const {
  std::string endpoint = endpoint_of(request.model, "fal-ai/stable-audio");
  // The body is complete before audio_job is called and is handed over by value, so that task
  // holds no reference into request.
  auto w = audio_job(*this, std::move(endpoint), music_body(request), 300);
  co_return co_await std::move(w);
}

// Takes the same path as generate_music, down to the default endpoint and poll count. A change
// meant for effects alone belongs here, since music_body serves both.
rt::Task<LlmResult<AudioResult>> FalProvider::generate_sfx(MusicRequest request) const {
  std::string endpoint = endpoint_of(request.model, "fal-ai/stable-audio");
  auto w = audio_job(*this, std::move(endpoint), music_body(request), 300);
  co_return co_await std::move(w);
}

rt::Task<LlmResult<TranscriptionResult>> FalProvider::transcribe(TranscriptionRequest request) const {
  // The service fetches the audio by URL: a local file that was never uploaded would go out as an empty URL.
  if (request.audio_url.empty())
    co_return drovik::unexpected(DrovikError::validation("audio_url is empty; upload the file first", "audio_url"));
  std::string endpoint = endpoint_of(request.model, "fal-ai/whisper");
  json body = json::object();
  body["audio_url"] = request.audio_url;
  if (request.language) body["language"] = *request.language;
  // Sent only when requested; false is left out of the body instead of being sent.
  if (request.diarize) body["diarize"] = true;
  merge_json_object(body, request.parameters);
  auto w = submit_and_wait(std::move(endpoint), std::move(body), std::nullopt, 300);
  auto done = co_await std::move(w);
  if (!done) co_return drovik::unexpected(std::move(done).error());
  TranscriptionResult r;
  const json& out = done->output;
  // An output that is not an object does not fail the call: the text, language and segments are
  // simply left unfilled, and the raw output is still returned as metadata.
  if (out.is_object()) {
    if (auto t = str_member(out, "text")) r.text = *t;
    // Only the first inferred language is kept. The tests run in this order because at(0) needs an
    // array with at least one element.
    if (auto it = out.find("inferred_languages"); it != out.end() && it->is_array() && !it->empty() &&
                                                  it->at(0).is_string())
      r.language = it->at(0).get<std::string>();
    if (auto it = out.find("chunks"); it != out.end() && it->is_array()) {
      for (const json& c : *it) {
        if (!c.is_object()) continue;
        auto text = str_member(c, "text");
        auto ts = c.find("timestamp");
        // A segment needs its text and two numeric times. An open-ended chunk such as [12.5, null]
        // is skipped, without affecting the chunks around it or the full text read above.
        if (!text || ts == c.end() || !ts->is_array() || ts->size() < 2 || !ts->at(0).is_number() ||
            !ts->at(1).is_number())
          continue;
        TranscriptionSegment s;
        s.text = *text;
        s.start = ts->at(0).get<double>();
        s.end = ts->at(1).get<double>();
        s.speaker = str_member(c, "speaker");
        const double d = s.end - s.start;
        // The audio length is the sum of the segment lengths, not the end of the last one: [0,
        // 2.5] and [3, 4] give 3.5, leaving out the pause. A segment whose end precedes its start
        // adds nothing but is still listed.
        if (!std::isnan(d) && d > 0) r.audio_seconds += d;
        r.segments.push_back(std::move(s));
      }
    }
  }
  r.timing = done->timing;
  r.cost = done->cost;
  // out refers to done->output, so this move must stay after the last read through out. The raw
  // output is kept here in place of the job's own metadata.
  r.metadata = std::move(done->output);
  co_return r;
}

rt::Task<LlmResult<ThreeDResult>> FalProvider::generate_3d(ThreeDRequest request) const {
  std::string endpoint = endpoint_of(request.model, "fal-ai/triposr");
  json body = json::object();
  body["prompt"] = request.prompt;
  if (request.image_url) body["image_url"] = *request.image_url;
  if (request.format) body["output_format"] = *request.format;
  merge_json_object(body, request.parameters);
  auto w = submit_and_wait(std::move(endpoint), std::move(body), std::nullopt, 300);
  auto done = co_await std::move(w);
  if (!done) co_return drovik::unexpected(std::move(done).error());
  struct Key {
    const char* name;
    MediaType::Kind kind;
  };
  // The order is the precedence: an output holding both "obj" and "glb" yields only the GLB model,
  // because the search returns at the first usable entry.
  static constexpr Key keys[] = {{"model_mesh", MediaType::Kind::Glb}, {"model_glb", MediaType::Kind::Glb},
                                 {"glb", MediaType::Kind::Glb},        {"model_gltf", MediaType::Kind::Gltf},
                                 {"gltf", MediaType::Kind::Gltf},      {"usdz", MediaType::Kind::Usdz},
                                 {"obj", MediaType::Kind::Obj}};
  const json& out = done->output;
  if (out.is_object()) {
    for (const Key& k : keys) {
      auto it = out.find(k.name);
      if (it == out.end()) continue;
      Generated3DModel m;
      if (it->is_string()) {
        m.media.url = it->get<std::string>();
      } else if (it->is_object() && str_member(*it, "url")) {
        m.media.url = str_member(*it, "url");
        m.media.file_size = size_member(*it, "file_size");
      } else {
        // An object without a string url, or a value of another type, does not end the search; a
        // later key may still supply the model.
        continue;
      }
      // The media type follows from the key that matched; a content_type inside the entry is not
      // consulted, though it remains visible in the metadata.
      m.media.media_type = MediaType::of(k.kind);
      m.media.metadata = *it;
      ThreeDResult r;
      r.models.push_back(std::move(m));
      r.timing = done->timing;
      r.cost = done->cost;
      r.metadata = std::move(done->metadata);
      co_return r;
    }
  }
  // Also reached when some of these keys are present but none holds a string or an object with a
  // URL.
  co_return drovik::unexpected(DrovikError::serialization(
      "fal 3D output: missing model_mesh/model_glb/glb/model_gltf/gltf/usdz/obj field"));
}

}  // namespace drovik::llm
