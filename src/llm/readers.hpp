// Readers for records of other components that reach the model layer as JSON values: the payload
// of a stop event and the results of audio and image jobs.
#pragma once

#include <optional>
#include <vector>

#include "llm/error.hpp"
#include "llm/generated.hpp"
#include "llm/record_reader.hpp"
#include "llm/usage.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

struct StopEventPayload {
  drovik::Json result;
  bool operator==(const StopEventPayload&) const = default;
};

struct AudioResult {
  std::vector<GeneratedAudio> audio;
  RequestTiming timing;
  std::optional<double> cost;
  std::optional<TokenUsage> usage;
  double audio_seconds = 0.0;
  drovik::Json metadata;
  bool operator==(const AudioResult&) const = default;
};

struct ImageResult {
  std::vector<GeneratedImage> images;
  RequestTiming timing;
  std::optional<double> cost;
  std::optional<TokenUsage> usage;
  std::uint32_t image_count = 0;
  drovik::Json metadata;
  bool operator==(const ImageResult&) const = default;
};

Decoded<StopEventPayload> read_stop_event(ValueRef v);
Decoded<AudioResult> read_audio_result(ValueRef v);
Decoded<ImageResult> read_image_result(ValueRef v);

// The same reads with a failure as DrovikError::Serialization carrying the decode message (what a
// custom provider returns for a reply it cannot read).
LlmResult<AudioResult> audio_result_from_json(const drovik::Json& v);
LlmResult<ImageResult> image_result_from_json(const drovik::Json& v);

}  // namespace drovik::llm
