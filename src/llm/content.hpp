// Content parts of a chat message: text and the four media records.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/media.hpp"

namespace drovik::llm {

struct ImageContent {
  ImageSource source;
  std::optional<std::string> media_type;
  bool operator==(const ImageContent&) const = default;
};

struct AudioContent {
  ImageSource source;
  std::optional<std::string> media_type;
  std::optional<float> duration_seconds;
  bool operator==(const AudioContent&) const = default;
};

struct VideoContent {
  ImageSource source;
  std::optional<std::string> media_type;
  std::optional<float> duration_seconds;
  bool operator==(const VideoContent&) const = default;
};

struct FileContent {
  ImageSource source;
  std::string media_type;  // MIME type of the document, always given
  std::optional<std::string> filename;
  bool operator==(const FileContent&) const = default;
};

struct ContentPart {
  struct Text { std::string text; bool operator==(const Text&) const = default; };
  std::variant<Text, ImageContent, FileContent, AudioContent, VideoContent> v;

  bool operator==(const ContentPart&) const = default;

  static ContentPart text(std::string t) { return {Text{std::move(t)}}; }

  // One object, "type" first, the payload's members after it.
  LlmResult<nlohmann::ordered_json> to_json() const;
};

LlmResult<nlohmann::ordered_json> content_parts_to_json(const std::vector<ContentPart>& parts);
// The single-image content object: "source", then "media_type" when present.
LlmResult<nlohmann::ordered_json> image_content_to_json(const ImageContent& c);

}  // namespace drovik::llm
