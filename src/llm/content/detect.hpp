// Working out the kind and MIME type of content: from a declared MIME type, from the leading bytes
// (magic signatures), or from a file name's extension, in that order; plus the naming defaults
// that the stores share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "llm/media.hpp"

namespace drovik::llm {

struct DetectedContent {
  ContentKind kind = ContentKind::Other;
  std::optional<std::string> mime_type;
  bool operator==(const DetectedContent&) const = default;
};

// Detection from a path reads at most this many bytes.
inline constexpr std::size_t kSniffWindow = 8192;

// The extension without its dot; ASCII letters in any case. Anything unknown gives Other.
ContentKind content_kind_from_extension(std::string_view ext);
ContentKind content_kind_from_mime(std::string_view mime);

// The MIME type of the first signature that matches the leading bytes, or none.
std::optional<std::string_view> sniff_mime(std::string_view bytes);

DetectedContent detect_content_kind_from_path(const std::filesystem::path& path);
DetectedContent detect_content_kind_from_bytes(std::optional<std::string_view> bytes,
                                               std::optional<std::string_view> declared_mime,
                                               std::optional<std::string_view> file_name);

// The extension of a path's final component ("a.tar.gz" gives "gz"); none for "..", a name without
// a dot, a dot-file such as ".bashrc", or an extension that is not valid UTF-8.
std::optional<std::string> path_extension(const std::filesystem::path& path);

std::string file_name_or_default(std::optional<std::string> name);       // "upload.bin"
std::string mime_type_or_default(std::optional<std::string> mime);       // "application/octet-stream"
std::optional<std::string> display_name_or_path_name(std::optional<std::string> name,
                                                     const std::filesystem::path& path);
std::optional<std::string> display_name_or_path_name_lossy(std::optional<std::string> name,
                                                           const std::filesystem::path& path);
std::optional<std::string> extension_for_mime(std::optional<std::string_view> mime);

}  // namespace drovik::llm
