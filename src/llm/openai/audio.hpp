// Audio on the OpenAI side: speech synthesis through the audio/speech endpoint (or any service
// that imitates it), and the segments of a transcription reply's chunk list.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/custom/compute_requests.hpp"  // SpeechRequest
#include "llm/http/http.hpp"
#include "llm/generated.hpp"
#include "llm/readers.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

// base_url without its trailing "/" characters, then "/audio/speech".
std::string openai_speech_url(std::string_view base_url);
// {"input", "model" (default "tts-1"), "response_format": "mp3", "speed" when given (null when not
// finite), "voice" (default "alloy"), "voice_url" when given}, then the absent keys of parameters.
drovik::Json openai_speech_body(const SpeechRequest& request);

// POSTs the body (Content-Type first, then "Authorization: Bearer <key>" unless the key is empty)
// and gives one clip holding the reply body in Base64. 401 is Auth, 429 RateLimit, any other
// non-2xx status (404 included) ProviderHttp for "openai".
rt::Task<LlmResult<AudioResult>> openai_text_to_speech(HttpClientHandle client, std::string api_key,
                                                       std::string base_url, SpeechRequest request);

// Walks the chunk list of a transcription reply ({"text", "timestamp": [start, end, ...],
// "speaker"?} objects) and yields a segment for each chunk that forms one; the others are skipped.
// A value that is not an array yields nothing.
class TranscriptionSegmentBuilder {
 public:
  explicit TranscriptionSegmentBuilder(const drovik::Json& chunks) : chunks_(&chunks) {}
  std::optional<TranscriptionSegment> next();

 private:
  const drovik::Json* chunks_;
  std::size_t pos_ = 0;
};

// Every segment of the chunk list, in order.
std::vector<TranscriptionSegment> build_transcription_segments(const drovik::Json& chunks);

}  // namespace drovik::llm
