/*
 * Turns a speech request into one HTTP POST and the reply's bytes into a single audio clip, and a
 * transcription reply's chunk list into typed segments. The two halves share no state. For speech,
 * the URL and JSON body come first, the key header goes onto the built request, and only a 2xx
 * reply is encoded. For transcription, a builder with a cursor walks JSON that it does not own,
 * and the vector function drains it.
 */
#include "llm/openai/audio.hpp"
#include "llm/http/http.hpp"
#include "runtime/json.hpp"

#include <chrono>

#include "llm/http/provider_errors.hpp"
#include "llm/media_type.hpp"
#include "llm/openai/chat_body.hpp"
#include "llm/openai/provider.hpp"
#include "llm/redact.hpp"
#include "runtime/util.hpp"

namespace drovik::llm {

std::string openai_speech_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return join_url(base_url, "/audio/speech");
}

drovik::Json openai_speech_body(const SpeechRequest& request) {
  drovik::Json body = drovik::Json::object();
  body["model"] = request.model.value_or("tts-1");
  body["input"] = request.text;
  body["voice"] = request.voice.value_or("alloy");
  body["response_format"] = "mp3";
  if (request.speed) body["speed"] = f32_wire(*request.speed);
  if (request.voice_url) body["voice_url"] = *request.voice_url;
  // Merged last so that the fields set above win: a "voice" among the parameters is ignored, while
  // a "speed" there gets through if the request itself gave none.
  merge_absent_json_keys(body, request.parameters);
  return body;
}

rt::Task<LlmResult<AudioResult>> openai_text_to_speech(HttpClientHandle client, std::string api_key,
                                                       std::string base_url, SpeechRequest request) {
  const auto start = std::chrono::steady_clock::now();
  const std::string url = openai_speech_url(base_url);
  auto built = HttpRequest::post(url).json(openai_speech_body(request));
  if (!built) co_return drovik::unexpected(std::move(built).error());
  HttpRequest req = std::move(built).value();
  remember_secret(api_key);
  if (!api_key.empty()) req.headers.emplace_back("Authorization", "Bearer " + api_key);
  auto reply = co_await client->send(std::move(req));
  if (!reply) co_return drovik::unexpected(std::move(reply).error());
  const auto status = reply->status;
  if (status < 200 || status > 299) {
    if (status == 401) co_return drovik::unexpected(DrovikError::auth("authentication failed"));
    if (status == 429) co_return drovik::unexpected(DrovikError::rate_limit(parse_retry_after_ms(reply->headers)));
    co_return drovik::unexpected(provider_http_error("openai", url, *reply));
  }
  const std::string* content_type = find_header(reply->headers, "content-type");
  GeneratedAudio clip;
  clip.media.base64 = rt::base64_encode(reply->body);
  // Without a content-type header the clip is taken for audio/mpeg, which matches the mp3 format
  // that the body asked for.
  clip.media.media_type = MediaType::from_mime(content_type ? *content_type : std::string_view("audio/mpeg"));
  // The size of the audio itself, not of its Base64 text: 3000 bytes are stored as 4000 characters
  // but reported as 3000.
  clip.media.file_size = reply->body.size();
  clip.media.metadata = drovik::Json::object();
  AudioResult result;
  result.audio.push_back(std::move(clip));
  result.timing.total_ms = rt::millis_saturating(std::chrono::steady_clock::now() - start);
  result.metadata = drovik::Json::object();
  co_return result;
}

rt::Task<LlmResult<AudioResult>> OpenAiProvider::text_to_speech(SpeechRequest request) const {
  return openai_text_to_speech(client_, api_key_, base_url_, std::move(request));
}

// ---- transcription segments ------------------------------------------------------------------------

std::optional<TranscriptionSegment> TranscriptionSegmentBuilder::next() {
  if (!chunks_->is_array()) return std::nullopt;
  while (pos_ < chunks_->size()) {
    // The cursor moves before the checks, so a skipped chunk is passed for good and each continue
    // makes progress. With timestamps [0, 1.5] and [1.5, null], the first chunk gives a segment
    // from 0 to 1.5 and the second is skipped, as null is no number.
    const drovik::Json& chunk = (*chunks_)[pos_++];
    if (!chunk.is_object()) continue;
    auto text = chunk.find("text");
    auto stamp = chunk.find("timestamp");
    if (text == chunk.end() || !text->is_string()) continue;
    if (stamp == chunk.end() || !stamp->is_array() || stamp->size() < 2) continue;
    const drovik::Json& a = (*stamp)[0];
    const drovik::Json& b = (*stamp)[1];
    if (!a.is_number() || !b.is_number()) continue;
    TranscriptionSegment s;
    s.text = text->get<std::string>();
    s.start = a.get<double>();
    s.end = b.get<double>();
    if (auto sp = chunk.find("speaker"); sp != chunk.end() && sp->is_string()) s.speaker = sp->get<std::string>();
    return s;
  }
  return std::nullopt;
}

std::vector<TranscriptionSegment> build_transcription_segments(const drovik::Json& chunks) {
  std::vector<TranscriptionSegment> out;
  TranscriptionSegmentBuilder b(chunks);
  while (auto s = b.next()) out.push_back(std::move(*s));
  return out;
}

}  // namespace drovik::llm
