/*
 * Turns media records into JSON values and back. Each reader gives read_record a fixed field table
 * and a callback that receives a field's position in that table and fills the matching member of a
 * local record, so a caller gets either a filled record or the error. Image, video, audio and 3D
 * model records nest a MediaOutput and use its reader and writer for their "media" key. The
 * to_value methods leave absent optionals out, and the list functions apply the single-record
 * functions element by element.
 */
#include "llm/generated.hpp"

#include <cmath>

#include "runtime/json.hpp"

namespace drovik::llm {

drovik::Json widened_number(float f) {
  // JSON has no spelling for NaN or infinity, so these become null before they can reach a
  // serializer.
  if (!std::isfinite(f)) return nullptr;
  // Widening is exact, as a double can hold each float value: 0.5f stays 0.5, while 0.1f shows the
  // digits it really held, 0.10000000149011612.
  return static_cast<double>(f);
}

namespace {

}  // namespace

Decoded<MediaOutput> MediaOutput::read(ValueRef v) {
  // The order of this table is tied to the switch below, which knows fields only by position:
  // "file_size" is the fifth entry and so arrives as 4. Adding or moving an entry means
  // renumbering the cases.
  static constexpr FieldSpec f[] = {{"url", Presence::Optional},        {"base64", Presence::Optional},
                                    {"raw_content", Presence::Optional}, {"media_type", Presence::Required},
                                    {"file_size", Presence::Optional},   {"metadata", Presence::Required}};
  MediaOutput m;
  auto st = read_record(v, RecordName::structure("MediaOutput"), f, [&](std::size_t i, ValueRef x) -> DecodeStatus {
    switch (i) {
      case 0: return read_into(x, m.url);
      case 1: return read_into(x, m.base64);
      case 2: return read_into(x, m.raw_content);
      // MediaType brings its own reader, so its Decoded result goes through take; plain members
      // are filled by read_into.
      case 3: return take(MediaType::read(x), m.media_type);
      case 4: return read_into(x, m.file_size);
      // The default stands for index 5. A seventh table entry without its own case would also land
      // here and overwrite metadata.
      default: return read_into(x, m.metadata);
    }
  });
  // Members filled before the failure are dropped with the local record; only the error leaves.
  if (!st) return drovik::unexpected(std::move(st).error());
  return m;
}

drovik::Json MediaOutput::to_value() const {
  drovik::Json o = drovik::Json::object();
  if (url) o["url"] = *url;
  if (base64) o["base64"] = *base64;
  if (raw_content) o["raw_content"] = *raw_content;
  // Written without a condition, like metadata below, because read requires both keys. A null
  // metadata still yields its key.
  o["media_type"] = media_type.to_value();
  if (file_size) o["file_size"] = *file_size;
  o["metadata"] = metadata;
  return o;
}

Decoded<GeneratedImage> GeneratedImage::read(ValueRef v) {
  static constexpr FieldSpec f[] = {
      {"media", Presence::Required}, {"width", Presence::Optional}, {"height", Presence::Optional}};
  GeneratedImage g;
  auto st = read_record(v, RecordName::structure("GeneratedImage"), f, [&](std::size_t i, ValueRef x) -> DecodeStatus {
    switch (i) {
      // The nested object is decoded by the same reader in each media record, so a change to
      // MediaOutput's fields reaches all of them.
      case 0: return take(MediaOutput::read(x), g.media);
      case 1: return read_into(x, g.width);
      default: return read_into(x, g.height);
    }
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return g;
}

Decoded<GeneratedVideo> GeneratedVideo::read(ValueRef v) {
  static constexpr FieldSpec f[] = {{"media", Presence::Required},
                                    {"width", Presence::Optional},
                                    {"height", Presence::Optional},
                                    {"duration_seconds", Presence::Optional},
                                    {"fps", Presence::Optional}};
  GeneratedVideo g;
  auto st = read_record(v, RecordName::structure("GeneratedVideo"), f, [&](std::size_t i, ValueRef x) -> DecodeStatus {
    switch (i) {
      case 0: return take(MediaOutput::read(x), g.media);
      case 1: return read_into(x, g.width);
      case 2: return read_into(x, g.height);
      case 3: return read_into(x, g.duration_seconds);
      default: return read_into(x, g.fps);
    }
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return g;
}

Decoded<GeneratedAudio> GeneratedAudio::read(ValueRef v) {
  static constexpr FieldSpec f[] = {{"media", Presence::Required},
                                    {"duration_seconds", Presence::Optional},
                                    {"sample_rate", Presence::Optional},
                                    {"channels", Presence::Optional}};
  GeneratedAudio g;
  auto st = read_record(v, RecordName::structure("GeneratedAudio"), f, [&](std::size_t i, ValueRef x) -> DecodeStatus {
    switch (i) {
      case 0: return take(MediaOutput::read(x), g.media);
      case 1: return read_into(x, g.duration_seconds);
      case 2: return read_into(x, g.sample_rate);
      default: return read_into(x, g.channels);
    }
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return g;
}

Decoded<Generated3DModel> Generated3DModel::read(ValueRef v) {
  // The two flags default to false in the struct, but that only serves records built in code: the
  // reader requires both keys.
  static constexpr FieldSpec f[] = {{"media", Presence::Required},
                                    {"vertex_count", Presence::Optional},
                                    {"face_count", Presence::Optional},
                                    {"has_textures", Presence::Required},
                                    {"has_animations", Presence::Required}};
  Generated3DModel g;
  auto st =
      read_record(v, RecordName::structure("Generated3DModel"), f, [&](std::size_t i, ValueRef x) -> DecodeStatus {
        switch (i) {
          case 0: return take(MediaOutput::read(x), g.media);
          case 1: return read_into(x, g.vertex_count);
          case 2: return read_into(x, g.face_count);
          case 3: return read_into(x, g.has_textures);
          default: return read_into(x, g.has_animations);
        }
      });
  if (!st) return drovik::unexpected(std::move(st).error());
  return g;
}

Decoded<TranscriptionSegment> TranscriptionSegment::read(ValueRef v) {
  // Unlike the media records this one nests no MediaOutput, and its times are doubles, so they
  // need no widening.
  static constexpr FieldSpec f[] = {{"text", Presence::Required},
                                    {"start", Presence::Required},
                                    {"end", Presence::Required},
                                    {"speaker", Presence::Optional}};
  TranscriptionSegment s;
  auto st =
      read_record(v, RecordName::structure("TranscriptionSegment"), f, [&](std::size_t i, ValueRef x) -> DecodeStatus {
        switch (i) {
          case 0: return read_into(x, s.text);
          case 1: return read_into(x, s.start);
          case 2: return read_into(x, s.end);
          default: return read_into(x, s.speaker);
        }
      });
  if (!st) return drovik::unexpected(std::move(st).error());
  return s;
}

Decoded<std::vector<GeneratedImage>> read_generated_images(ValueRef v) {
  // The element rules stay in the record's own reader, which is passed as a function; the list
  // readers below work the same way.
  return read_list<GeneratedImage>(v, GeneratedImage::read);
}
Decoded<std::vector<GeneratedVideo>> read_generated_videos(ValueRef v) {
  return read_list<GeneratedVideo>(v, GeneratedVideo::read);
}
Decoded<std::vector<GeneratedAudio>> read_generated_audio(ValueRef v) {
  return read_list<GeneratedAudio>(v, GeneratedAudio::read);
}
Decoded<std::vector<Generated3DModel>> read_generated_models(ValueRef v) {
  return read_list<Generated3DModel>(v, Generated3DModel::read);
}
Decoded<std::vector<TranscriptionSegment>> read_transcription_segments(ValueRef v) {
  return read_list<TranscriptionSegment>(v, TranscriptionSegment::read);
}

drovik::Json GeneratedImage::to_value() const {
  drovik::Json o = drovik::Json::object();
  o["media"] = media.to_value();
  if (width) o["width"] = *width;
  if (height) o["height"] = *height;
  return o;
}

drovik::Json GeneratedVideo::to_value() const {
  drovik::Json o = drovik::Json::object();
  o["media"] = media.to_value();
  if (width) o["width"] = *width;
  if (height) o["height"] = *height;
  // A present duration that is NaN keeps its key with a null value, whereas an absent one leaves
  // the key out.
  if (duration_seconds) o["duration_seconds"] = widened_number(*duration_seconds);
  if (fps) o["fps"] = widened_number(*fps);
  return o;
}

drovik::Json GeneratedAudio::to_value() const {
  drovik::Json o = drovik::Json::object();
  o["media"] = media.to_value();
  if (duration_seconds) o["duration_seconds"] = widened_number(*duration_seconds);
  if (sample_rate) o["sample_rate"] = *sample_rate;
  if (channels) o["channels"] = *channels;
  return o;
}

drovik::Json Generated3DModel::to_value() const {
  drovik::Json o = drovik::Json::object();
  o["media"] = media.to_value();
  if (vertex_count) o["vertex_count"] = *vertex_count;
  if (face_count) o["face_count"] = *face_count;
  // Both flags are written even when false, since read refuses a record that lacks either key.
  o["has_textures"] = has_textures;
  o["has_animations"] = has_animations;
  return o;
}

namespace {

// Works for a record type with a const to_value. Starting from array() makes an empty vector come
// out as [] and not as null.
template <class T>
drovik::Json list_value(const std::vector<T>& v) {
  drovik::Json a = drovik::Json::array();
  for (const auto& g : v) a.push_back(g.to_value());
  return a;
}

}  // namespace

drovik::Json generated_images_to_json(const std::vector<GeneratedImage>& v) { return list_value(v); }
drovik::Json generated_videos_to_json(const std::vector<GeneratedVideo>& v) { return list_value(v); }
drovik::Json generated_audio_to_json(const std::vector<GeneratedAudio>& v) { return list_value(v); }

}  // namespace drovik::llm
