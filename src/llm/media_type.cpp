/*
 * Maps media formats between an enum, wire names, MIME types and JSON. Two constant tables indexed
 * by the enum value serve the outgoing direction, and a separate row table with aliases serves
 * MIME lookup. Formats without a row are kept as Other together with their MIME text, so an
 * unfamiliar type is carried along instead of failing.
 */
#include "llm/media_type.hpp"

#include <array>

#include "runtime/json.hpp"

namespace drovik::llm {
namespace {

// Must match the order of MediaType::Kind, since wire_name indexes it and read casts the matched
// position back to a Kind.
constexpr std::array<std::string_view, 30> kNames = {
    "png",  "jpeg", "web_p", "gif",  "svg",  "bmp",  "tiff", "avif", "ico",        "mp4",
    "web_m", "mov", "avi",   "mkv",  "mp3",  "wav",  "ogg",  "flac", "aac",        "m4a",
    "webm_audio", "glb", "gltf", "obj", "fbx", "usdz", "stl", "ply", "pdf", "other"};

// One entry shorter than kNames: Other is the last enumerator, at index 29, and has no fixed MIME
// type. mime() has to handle it before indexing, or it would read past the end.
constexpr std::array<std::string_view, 29> kMimes = {
    "image/png",       "image/jpeg",        "image/webp",        "image/gif",
    "image/svg+xml",   "image/bmp",         "image/tiff",        "image/avif",
    "image/x-icon",    "video/mp4",         "video/webm",        "video/quicktime",
    "video/x-msvideo", "video/x-matroska",  "audio/mpeg",        "audio/wav",
    "audio/ogg",       "audio/flac",        "audio/aac",         "audio/mp4",
    "audio/webm",      "model/gltf-binary", "model/gltf+json",   "model/obj",
    "application/octet-stream", "model/vnd.usdz+zip", "model/stl", "application/x-ply",
    "application/pdf"};

}  // namespace

MediaType MediaType::from_mime(std::string_view mime) {
  std::string m(mime);
  // Lower-cases ASCII letters by hand, so the result does not depend on the locale and other bytes
  // stay as they are.
  for (auto& c : m)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  struct Row {
    std::string_view mime;
    Kind kind;
  };
  // Several spellings can lead to one kind, and mime() then gives the standard one: "image/jpg"
  // becomes Jpeg, which reports "image/jpeg". Fbx has no row because its MIME type is the generic
  // "application/octet-stream", so that text comes back as Other.
  static constexpr Row kRows[] = {
      {"image/png", Kind::Png},          {"image/jpeg", Kind::Jpeg},
      {"image/jpg", Kind::Jpeg},         {"image/webp", Kind::WebP},
      {"image/gif", Kind::Gif},          {"image/svg+xml", Kind::Svg},
      {"image/bmp", Kind::Bmp},          {"image/x-bmp", Kind::Bmp},
      {"image/tiff", Kind::Tiff},        {"image/avif", Kind::Avif},
      {"image/x-icon", Kind::Ico},       {"image/vnd.microsoft.icon", Kind::Ico},
      {"video/mp4", Kind::Mp4},          {"video/webm", Kind::WebM},
      {"video/quicktime", Kind::Mov},    {"video/x-msvideo", Kind::Avi},
      {"video/x-matroska", Kind::Mkv},   {"audio/mpeg", Kind::Mp3},
      {"audio/mp3", Kind::Mp3},          {"audio/wav", Kind::Wav},
      {"audio/wave", Kind::Wav},         {"audio/x-wav", Kind::Wav},
      {"audio/ogg", Kind::Ogg},          {"audio/flac", Kind::Flac},
      {"audio/aac", Kind::Aac},          {"audio/mp4", Kind::M4a},
      {"audio/m4a", Kind::M4a},          {"audio/x-m4a", Kind::M4a},
      {"audio/webm", Kind::WebmAudio},   {"model/gltf-binary", Kind::Glb},
      {"model/gltf+json", Kind::Gltf},   {"model/obj", Kind::Obj},
      {"model/vnd.usdz+zip", Kind::Usdz}, {"model/stl", Kind::Stl},
      {"application/x-ply", Kind::Ply},  {"application/pdf", Kind::Pdf},
  };
  for (const auto& r : kRows)
    if (r.mime == m) return of(r.kind);
  return other(std::move(m));
}

std::string_view MediaType::wire_name() const { return kNames[static_cast<std::size_t>(kind)]; }

std::string_view MediaType::mime() const {
  // For Other the view points into this object, so it must not outlive the object or a change to
  // other_mime. For the remaining kinds it points at constant data.
  if (kind == Kind::Other) return other_mime;
  return kMimes[static_cast<std::size_t>(kind)];
}

nlohmann::ordered_json MediaType::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["type"] = std::string(wire_name());
  if (kind == Kind::Other) o["mime"] = other_mime;
  return o;
}

drovik::Json MediaType::to_value() const {
  drovik::Json o = drovik::Json::object();
  o["type"] = std::string(wire_name());
  if (kind == Kind::Other) o["mime"] = other_mime;
  return o;
}

Decoded<MediaType> MediaType::read(ValueRef v) {
  auto tag = read_tag(v, "type", "internally tagged enum MediaType", kNames);
  if (!tag) return drovik::unexpected(std::move(tag).error());
  MediaType out{static_cast<Kind>(*tag), {}};
  // The named kinds are complete once the tag is known; Other alone needs a second read for its
  // "mime" field.
  if (out.kind != Kind::Other) return out;
  static constexpr FieldSpec f[] = {{"mime", Presence::Required}};
  // The text is stored as given, without from_mime's lower-casing or lookup. An "other" value with
  // "image/png" stays Other and does not compare equal to Png.
  auto st = read_record(v, RecordName::variant("MediaType", "Other"), f,
                        [&](std::size_t, ValueRef x) { return read_into(x, out.other_mime); },
                        variant_fields_options(v, "type"));
  if (!st) return drovik::unexpected(std::move(st).error());
  return out;
}

}  // namespace drovik::llm
