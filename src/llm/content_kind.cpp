/*
 * Sorts content into kinds from a file extension or a MIME type, by comparing the lower-cased text
 * with fixed lists. The two functions are independent, and both answer Other for what they do not
 * recognise.
 */
#include "llm/content_kind.hpp"

#include <initializer_list>
#include <string>

namespace drovik::llm {
namespace {

// Changes only A to Z, so the result does not depend on the locale and other bytes pass through.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view x : set) {
    if (x == s) return true;
  }
  return false;
}

}  // namespace

// Expects the extension without its dot: "PNG" gives Image, while ".png" matches nothing and gives
// Other. The lists share no entry, so their order has no effect; an extension added to two of them
// would take the first.
ContentKind content_kind_from_extension(std::string_view ext) {
  const std::string e = ascii_lower(ext);
  using enum ContentKind;
  if (one_of(e, {"png", "jpg", "jpeg", "gif", "tif", "tiff", "bmp", "svg", "ico", "webp", "avif", "heic", "heif"}))
    return Image;
  if (one_of(e, {"mp3", "wav", "ogg", "aac", "m4a", "wma", "flac", "opus"})) return Audio;
  if (one_of(e, {"mp4", "mov", "mkv", "avi", "wmv", "flv", "m4v", "webm"})) return Video;
  if (one_of(e, {"md", "markdown", "pdf", "doc", "docx", "ppt", "pptx", "xls", "xlsx", "odt", "ods", "odp", "rtf",
                 "txt", "htm", "html", "epub"}))
    return Document;
  if (one_of(e, {"glb", "gltf", "obj", "fbx", "usd", "usdz", "stl", "ply", "dae", "3ds", "abc", "blend"}))
    return ThreeDModel;
  if (one_of(e, {"stp", "step", "igs", "iges", "dwg", "dxf", "sat", "x_t", "x_b", "ipt", "iam", "prt", "asm",
                 "sldprt", "sldasm"}))
    return Cad;
  if (one_of(e, {"zip", "tar", "tgz", "gz", "xz", "7z", "bz2", "rar", "zst"})) return Archive;
  if (one_of(e, {"ttf", "otf", "eot", "woff", "woff2"})) return Font;
  if (one_of(e, {"c",   "h",   "rs",  "py",   "js",   "ts",    "go",    "cc",    "hh",    "cs",    "rb",
                 "kt",  "sh",  "tsx", "jsx",  "cpp",  "cxx",   "hpp",   "php",   "lua",   "zsh",   "ps1",
                 "sql", "vue", "java", "bash", "fish", "swift", "scala", "astro", "svelte"}))
    return Code;
  if (one_of(e, {"json", "jsonl", "ndjson", "yaml", "yml", "toml", "csv", "tsv", "xml", "ipc", "arrow", "parquet",
                 "feather"}))
    return Data;
  return Other;
}

ContentKind content_kind_from_mime(std::string_view mime) {
  const std::string m = ascii_lower(mime);
  const std::size_t slash = m.find('/');
  // Without a slash, find returns npos and substr takes the whole text, so "image" alone still
  // gives Image. Both views point into m, which must outlive them.
  const std::string_view top = std::string_view(m).substr(0, slash);
  const std::string_view sub = slash == std::string::npos ? std::string_view() : std::string_view(m).substr(slash + 1);
  using enum ContentKind;
  if (top == "image") return Image;
  if (top == "audio") return Audio;
  if (top == "video") return Video;
  if (top == "model") return ThreeDModel;
  if (top == "font") return Font;
  if (top == "text") {
    if (one_of(sub, {"rtf", "html", "markdown", "richtext"})) return Document;
    if (one_of(sub, {"csv", "tab-separated-values"})) return Data;
    // The fallback for text types: "text/plain" ends up here as Code.
    return Code;
  }
  if (top != "application") return Other;
  // From here on, exact names are tested before the substring search at the end, and that order
  // matters: "vnd.ms-pki.stl" contains "stl" and "vnd.ms-fontobject" contains "obj", so searching
  // first would make both ThreeDModel.
  if (one_of(sub, {"pdf", "rtf", "msword", "epub+zip", "vnd.oasis.opendocument.text",
                   "vnd.oasis.opendocument.spreadsheet", "vnd.oasis.opendocument.presentation",
                   "vnd.openxmlformats-officedocument.wordprocessingml.document",
                   "vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                   "vnd.openxmlformats-officedocument.presentationml.presentation"}))
    return Document;
  if (one_of(sub, {"json", "ld+json", "yaml", "x-yaml", "toml", "x-toml", "x-parquet", "vnd.apache.arrow.file",
                   "vnd.apache.arrow.stream"}))
    return Data;
  if (one_of(sub, {"zip", "gzip", "x-tar", "x-bzip", "x-bzip2", "vnd.rar", "x-7z-compressed", "x-zip-compressed"}))
    return Archive;
  if (one_of(sub, {"step", "x-step", "iges", "x-iges", "acad", "x-acad", "x-dwg", "vnd.dwg", "x-dxf", "vnd.dxf",
                   "vnd.ms-pki.stl"}))
    return Cad;
  if (sub == "vnd.ms-fontobject") return Font;
  if (sub == "octet-stream") return Other;
  // Catches vendor spellings by substring: "vnd.usdz+zip" matches "usdz" and gives ThreeDModel,
  // since the archive list above holds only the exact "zip". A new needle must not occur inside
  // unrelated subtypes.
  for (std::string_view needle : {"gltf", "ply", "usdz", "fbx", "obj", "stl"}) {
    if (sub.find(needle) != std::string_view::npos) return ThreeDModel;
  }
  return Other;
}

}  // namespace drovik::llm
