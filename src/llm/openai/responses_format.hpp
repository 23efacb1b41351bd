// Content parts of the OpenAI Responses input format ("input_text", "input_image", "input_file",
// "input_audio"), built from the model layer's content parts. What the format cannot carry (local
// files, audio URLs, video, unresolved content handles, files held by another provider) is dropped
// with a warning; a dropped part is not an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "llm/content.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

// {"type": "input_image", "image_url": <URL or data URL>} or {"type": "input_image", "file_id"};
// null when the image is dropped. A Base64 image without a media type is taken as image/png.
drovik::Json responses_input_image(const ImageSource& source, const std::optional<std::string>& media_type);

// One part; none when it is dropped. `text_type` is the type given to text parts ("input_text",
// or "output_text" for an assistant's message).
std::optional<drovik::Json> responses_input_parts(const ContentPart& part, std::string_view text_type);

}  // namespace drovik::llm
