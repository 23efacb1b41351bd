// Upload bodies of the provider file stores (multipart/form-data and multipart/related), and the
// checks that keep a caller's file name or MIME type from adding header lines or parts to them.
#pragma once

#include <string>
#include <string_view>

#include "llm/error.hpp"

namespace drovik::llm {

// A MIME type fit for a part header: type "/" subtype (token characters), then optional parameters
// of printable ASCII. Anything else is sent as "application/octet-stream".
bool valid_part_mime(std::string_view mime);
std::string part_mime_or_octet_stream(std::string_view mime);
// A file name holding CR, LF or NUL is refused (Validation, naming the store).
LlmResult<void> check_part_file_name(std::string_view store, std::string_view name);
// Backslashes doubled, then double quotes preceded by a backslash.
std::string escape_part_file_name(std::string_view name);

// purpose field, then the file part.
LlmResult<std::string> build_openai_multipart(std::string_view boundary, std::string_view data, std::string_view file_name,
                                              std::string_view mime, std::string_view purpose);
// One file part under `field`.
LlmResult<std::string> build_file_multipart(std::string_view boundary, std::string_view field, std::string_view file_name,
                                            std::string_view mime, std::string_view data);
// multipart/related: the JSON metadata part {"file":{"display_name":N}}, then the media part.
std::string build_gemini_multipart(std::string_view boundary, std::string_view display_name, std::string_view mime,
                                   std::string_view data);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~), for an id placed
// into one path segment.
std::string encode_path_segment(std::string_view id);

}  // namespace drovik::llm
