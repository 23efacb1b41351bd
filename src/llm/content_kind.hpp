// The content kind of a MIME type or of a file extension. Pure functions, no state: the same maps serve the
// content stores' detection and the Python class methods.
#pragma once

#include <string_view>

#include "llm/media.hpp"

namespace drovik::llm {

// `ext` without its leading dot, ASCII letters compared case-insensitively; anything unknown (the empty text,
// a text that still has its dot) gives Other.
ContentKind content_kind_from_extension(std::string_view ext);

// The top-level type decides for image/audio/video/model/font; text and application look at the subtype
// (compared exactly, parameters after ';' included); anything unknown gives Other.
ContentKind content_kind_from_mime(std::string_view mime);

}  // namespace drovik::llm
