// Media that a model call or a media-generation job produced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "llm/media_type.hpp"
#include "llm/record_reader.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

struct MediaOutput {
  std::optional<std::string> url;
  std::optional<std::string> base64;
  std::optional<std::string> raw_content;  // text formats (SVG, OBJ, GLTF JSON)
  MediaType media_type;
  std::optional<std::uint64_t> file_size;
  drovik::Json metadata;  // required; may be null

  bool operator==(const MediaOutput&) const = default;
  static Decoded<MediaOutput> read(ValueRef v);
  drovik::Json to_value() const;
};

struct GeneratedImage {
  MediaOutput media;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;

  bool operator==(const GeneratedImage&) const = default;
  static Decoded<GeneratedImage> read(ValueRef v);
  // The record as a dynamic value, the form `read` takes back (present fields only, see below).
  drovik::Json to_value() const;
};

struct GeneratedVideo {
  MediaOutput media;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<float> duration_seconds;
  std::optional<float> fps;

  bool operator==(const GeneratedVideo&) const = default;
  static Decoded<GeneratedVideo> read(ValueRef v);
  drovik::Json to_value() const;
};

struct GeneratedAudio {
  MediaOutput media;
  std::optional<float> duration_seconds;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint8_t> channels;

  bool operator==(const GeneratedAudio&) const = default;
  static Decoded<GeneratedAudio> read(ValueRef v);
  drovik::Json to_value() const;
};

struct Generated3DModel {
  MediaOutput media;
  std::optional<std::uint64_t> vertex_count;
  std::optional<std::uint64_t> face_count;
  bool has_textures = false;
  bool has_animations = false;

  bool operator==(const Generated3DModel&) const = default;
  static Decoded<Generated3DModel> read(ValueRef v);
  drovik::Json to_value() const;
};

struct TranscriptionSegment {
  std::string text;
  double start = 0.0;
  double end = 0.0;
  std::optional<std::string> speaker;

  bool operator==(const TranscriptionSegment&) const = default;
  static Decoded<TranscriptionSegment> read(ValueRef v);
};

// Lists from a JSON array; the first failing element ends the read.
Decoded<std::vector<GeneratedImage>> read_generated_images(ValueRef v);
Decoded<std::vector<GeneratedVideo>> read_generated_videos(ValueRef v);
Decoded<std::vector<GeneratedAudio>> read_generated_audio(ValueRef v);
Decoded<std::vector<Generated3DModel>> read_generated_models(ValueRef v);
Decoded<std::vector<TranscriptionSegment>> read_transcription_segments(ValueRef v);

// A 32-bit float as a 64-bit JSON number (0.7 as 0.699999988079071); a value that is not finite as null.
drovik::Json widened_number(float f);

// Views as dynamic values: "media" nested, present fields only, 32-bit floats widened to 64 bits,
// non-finite floats null.
drovik::Json generated_images_to_json(const std::vector<GeneratedImage>& v);
drovik::Json generated_videos_to_json(const std::vector<GeneratedVideo>& v);
drovik::Json generated_audio_to_json(const std::vector<GeneratedAudio>& v);

}  // namespace drovik::llm
