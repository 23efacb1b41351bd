// The file format of a piece of media, with its MIME type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "llm/record_reader.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

struct MediaType {
  enum class Kind : std::uint8_t {
    Png, Jpeg, WebP, Gif, Svg, Bmp, Tiff, Avif, Ico,
    Mp4, WebM, Mov, Avi, Mkv,
    Mp3, Wav, Ogg, Flac, Aac, M4a, WebmAudio,
    Glb, Gltf, Obj, Fbx, Usdz, Stl, Ply,
    Pdf,
    Other,
  };
  Kind kind = Kind::Png;
  std::string other_mime;  // only for Other

  bool operator==(const MediaType&) const = default;

  static MediaType of(Kind k) { return {k, {}}; }
  static MediaType other(std::string mime) { return {Kind::Other, std::move(mime)}; }

  std::string_view wire_name() const;
  std::string_view mime() const;
  // The value a MIME text names after ASCII lower-casing (exact match, parameters such as a
  // charset not removed: "audio/mpeg; charset=x" is Other); any other text is Other holding the
  // lower-cased copy.
  static MediaType from_mime(std::string_view mime);

  // {"type": wire name} plus "mime" for Other, "type" first.
  nlohmann::ordered_json to_json() const;
  // The same members in the dynamic value (sorted keys).
  drovik::Json to_value() const;
  // Internally tagged by "type"; names matched exactly.
  static Decoded<MediaType> read(ValueRef v);
};

}  // namespace drovik::llm
