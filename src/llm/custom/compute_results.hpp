// Result records of the video, 3D and transcription operations, and the voice handle of voice cloning.
// (Audio and image results live with the other readers, llm/readers.hpp.)
//
// Each is read from the JSON answer of a provider written in another language: an object whose required keys
// must be there (timing an object, metadata any value), with the standard decoder texts on failure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "llm/error.hpp"
#include "llm/generated.hpp"
#include "llm/readers.hpp"
#include "llm/record_reader.hpp"
#include "llm/usage.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

struct VideoResult {
  std::vector<GeneratedVideo> videos{};
  RequestTiming timing{};
  std::optional<double> cost{};
  std::optional<TokenUsage> usage{};
  double video_seconds = 0.0;
  drovik::Json metadata{};
  bool operator==(const VideoResult&) const = default;
};

struct ThreeDResult {
  std::vector<Generated3DModel> models{};
  RequestTiming timing{};
  std::optional<double> cost{};
  std::optional<TokenUsage> usage{};
  drovik::Json metadata{};
  bool operator==(const ThreeDResult&) const = default;
};

struct TranscriptionResult {
  std::string text{};
  std::vector<TranscriptionSegment> segments{};
  std::optional<std::string> language{};
  RequestTiming timing{};
  std::optional<double> cost{};
  std::optional<TokenUsage> usage{};
  double audio_seconds = 0.0;
  drovik::Json metadata{};
  bool operator==(const TranscriptionResult&) const = default;
};

// A persisted voice of a voice-cloning provider.
struct VoiceHandle {
  std::string id{};
  std::string name{};
  std::string provider{};
  std::optional<std::string> language{};
  std::optional<std::string> description{};
  drovik::Json metadata = drovik::Json::object();
  bool operator==(const VoiceHandle&) const = default;

  // id, name, provider, language?, description?, metadata (always).
  drovik::Json to_json() const;
  // id, name, provider and metadata required; language and description string or null; other keys ignored.
  static Decoded<VoiceHandle> deserialize(ValueRef v);
};

Decoded<VideoResult> read_video_result(ValueRef v);
Decoded<ThreeDResult> read_three_d_result(ValueRef v);
Decoded<TranscriptionResult> read_transcription_result(ValueRef v);

}  // namespace drovik::llm
