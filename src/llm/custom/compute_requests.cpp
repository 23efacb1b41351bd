/*
 * Turns the request records into the JSON payloads that the custom provider hands to its host.
 * Each to_json starts from an empty object, writes the required fields directly, sends the
 * optional ones through put_opt or put_opt_f32 and ends with `parameters`. Only the transcription
 * request can fail to convert, because it embeds an audio source with a fallible conversion of its
 * own; it therefore returns an LlmResult where the others return plain JSON.
 */
#include "llm/custom/compute_requests.hpp"

#include <cmath>
#include <utility>

#include "runtime/json.hpp"

namespace drovik::llm {

namespace {

using json = drovik::Json;

// Writes the key only when the optional holds a value. An engaged but empty string still counts as
// a value and is written as "".
template <class T>
void put_opt(json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// Floats need their own helper so that they pass through widened_f32. An absent value leaves the
// key out, while a present NaN or infinity keeps the key with null.
void put_opt_f32(json& j, const char* key, const std::optional<float>& v) {
  if (v) j[key] = widened_f32(*v);
}

}  // namespace

// JSON has no number for NaN or infinity, hence the null. Widening float to double is exact, so
// 0.5f stays 0.5 and 0.1f shows its stored value, 0.10000000149011612.
json widened_f32(float f) {
  if (!std::isfinite(f)) return json(nullptr);
  return json(static_cast<double>(f));
}

json ImageRequest::to_json() const {
  json j = json::object();
  j["prompt"] = prompt;
  put_opt(j, "negative_prompt", negative_prompt);
  put_opt(j, "width", width);
  put_opt(j, "height", height);
  put_opt(j, "num_images", num_images);
  put_opt(j, "model", model);
  j["parameters"] = parameters;
  return j;
}

json UpscaleRequest::to_json() const {
  json j = json::object();
  j["image_url"] = image_url;
  // Not optional, so the key is written even for the default 0.0.
  j["scale"] = widened_f32(scale);
  put_opt(j, "model", model);
  j["parameters"] = parameters;
  return j;
}

json BackgroundRemovalRequest::to_json() const {
  json j = json::object();
  j["image_url"] = image_url;
  put_opt(j, "model", model);
  j["parameters"] = parameters;
  return j;
}

json VideoRequest::to_json() const {
  json j = json::object();
  j["prompt"] = prompt;
  put_opt(j, "image_url", image_url);
  put_opt_f32(j, "duration_seconds", duration_seconds);
  put_opt(j, "negative_prompt", negative_prompt);
  put_opt(j, "width", width);
  put_opt(j, "height", height);
  put_opt(j, "model", model);
  j["parameters"] = parameters;
  return j;
}

json ThreeDRequest::to_json() const {
  json j = json::object();
  j["prompt"] = prompt;
  put_opt(j, "image_url", image_url);
  put_opt(j, "format", format);
  put_opt(j, "model", model);
  j["parameters"] = parameters;
  return j;
}

json SpeechRequest::to_json() const {
  json j = json::object();
  j["text"] = text;
  put_opt(j, "voice", voice);
  put_opt(j, "voice_url", voice_url);
  put_opt(j, "language", language);
  put_opt_f32(j, "speed", speed);
  put_opt(j, "model", model);
  j["parameters"] = parameters;
  return j;
}

json MusicRequest::to_json() const {
  json j = json::object();
  j["prompt"] = prompt;
  put_opt_f32(j, "duration_seconds", duration_seconds);
  put_opt(j, "model", model);
  j["parameters"] = parameters;
  return j;
}

LlmResult<json> TranscriptionRequest::to_json() const {
  json j = json::object();
  // Written even when empty, as it is for a request made by from_file.
  j["audio_url"] = audio_url;
  if (audio_source) {
    // The source is converted first and its failure returned as it is, so the caller gets no
    // half-built payload. On success its JSON is dumped to text and parsed again into the value
    // stored here.
    auto src = audio_source->to_json();
    if (!src) return drovik::unexpected(std::move(src).error());
    j["audio_source"] = drovik::parse_json_text_library(src->dump());
  }
  put_opt(j, "language", language);
  j["diarize"] = diarize;
  put_opt(j, "model", model);
  j["parameters"] = parameters;
  return j;
}

TranscriptionRequest TranscriptionRequest::from_file(std::string path) {
  TranscriptionRequest r;
  r.audio_source = ImageSource{ImageSource::File{std::filesystem::path(std::move(path))}};
  // A default-constructed value would be written as null; this makes the payload carry {} instead.
  r.parameters = json::object();
  return r;
}

json VoiceCloneRequest::to_json() const {
  json j = json::object();
  j["name"] = name;
  j["reference_urls"] = reference_urls;
  put_opt(j, "language", language);
  put_opt(j, "description", description);
  j["parameters"] = parameters;
  return j;
}

}  // namespace drovik::llm
