// Typed inputs of the media-generation operations: one plain record per operation.
//
// Every record but ComputeRequest has a JSON form keyed by field name: required fields always present, absent
// optional fields left out (never null), `parameters` always present (null when not given), 32-bit floats as
// the equal 64-bit number (1.1f gives 1.100000023841858), a non-finite float as null. The form is a dynamic
// value, so its keys come out in ascending order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "llm/error.hpp"
#include "llm/media.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

struct ImageRequest {
  std::string prompt{};
  std::optional<std::string> negative_prompt{};
  std::optional<std::uint32_t> width{};
  std::optional<std::uint32_t> height{};
  std::optional<std::uint32_t> num_images{};
  std::optional<std::string> model{};
  drovik::Json parameters{};

  bool operator==(const ImageRequest&) const = default;
  drovik::Json to_json() const;
};

struct UpscaleRequest {
  std::string image_url{};
  float scale = 0.0f;
  std::optional<std::string> model{};
  drovik::Json parameters{};

  bool operator==(const UpscaleRequest&) const = default;
  drovik::Json to_json() const;
};

struct BackgroundRemovalRequest {
  std::string image_url{};
  std::optional<std::string> model{};
  drovik::Json parameters{};

  bool operator==(const BackgroundRemovalRequest&) const = default;
  drovik::Json to_json() const;
};

struct VideoRequest {
  std::string prompt{};
  std::optional<std::string> image_url{};
  std::optional<float> duration_seconds{};
  std::optional<std::string> negative_prompt{};
  std::optional<std::uint32_t> width{};
  std::optional<std::uint32_t> height{};
  std::optional<std::string> model{};
  drovik::Json parameters{};

  bool operator==(const VideoRequest&) const = default;
  drovik::Json to_json() const;
};

struct ThreeDRequest {
  std::string prompt{};
  std::optional<std::string> image_url{};
  std::optional<std::string> format{};
  std::optional<std::string> model{};
  drovik::Json parameters{};

  bool operator==(const ThreeDRequest&) const = default;
  drovik::Json to_json() const;
};

struct SpeechRequest {
  std::string text{};
  std::optional<std::string> voice{};
  std::optional<std::string> voice_url{};
  std::optional<std::string> language{};
  std::optional<float> speed{};
  std::optional<std::string> model{};
  drovik::Json parameters{};

  bool operator==(const SpeechRequest&) const = default;
  drovik::Json to_json() const;
};

struct MusicRequest {
  std::string prompt{};
  std::optional<float> duration_seconds{};
  std::optional<std::string> model{};
  drovik::Json parameters{};

  bool operator==(const MusicRequest&) const = default;
  drovik::Json to_json() const;
};

struct TranscriptionRequest {
  std::string audio_url{};
  std::optional<ImageSource> audio_source{};
  std::optional<std::string> language{};
  bool diarize = false;
  std::optional<std::string> model{};
  drovik::Json parameters{};

  bool operator==(const TranscriptionRequest&) const = default;
  // Fails (Serialization) only for a file source whose path is not valid UTF-8.
  LlmResult<drovik::Json> to_json() const;
  // Audio in a local file: empty URL, the file source holding `path` as given, parameters an empty object.
  static TranscriptionRequest from_file(std::string path);
};

struct VoiceCloneRequest {
  std::string name{};
  std::vector<std::string> reference_urls{};
  std::optional<std::string> language{};
  std::optional<std::string> description{};
  drovik::Json parameters{};

  bool operator==(const VoiceCloneRequest&) const = default;
  drovik::Json to_json() const;
};

// A raw job: an endpoint id and its input, passed to the provider as given.
struct ComputeRequest {
  std::string model{};
  drovik::Json input{};
  std::optional<std::string> webhook{};

  bool operator==(const ComputeRequest&) const = default;
};

// A 32-bit float as the equal 64-bit JSON number; null when not finite.
drovik::Json widened_f32(float f);

}  // namespace drovik::llm
