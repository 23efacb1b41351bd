/*
 * Decodes the JSON answers for video, 3D and transcription jobs, and converts voice handles both
 * ways. Each reader pairs a table of field specs with a callback: read_record checks the object
 * against the table and passes the callback a field's index and value, and the callback stores the
 * value in the record. Table order and switch cases must therefore agree. The record is returned
 * only if the whole read succeeds; otherwise the decoder's error is passed on and the partly
 * filled record is dropped.
 */
#include "llm/custom/compute_results.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

Decoded<VideoResult> read_video_result(ValueRef v) {
  // The position in this table is the index the callback receives: "videos" is 0, "cost" is 2,
  // "metadata" is 5. Inserting or moving an entry means renumbering the cases below, or a value is
  // read into the wrong field.
  static constexpr FieldSpec f[] = {{"videos", Presence::Required},        {"timing", Presence::Required},
                                    {"cost", Presence::Optional},          {"usage", Presence::Optional},
                                    {"video_seconds", Presence::Defaulted}, {"metadata", Presence::Required}};
  // Starts with the member defaults, so a field the callback is not called for keeps them: `cost`
  // and `usage` stay empty and `video_seconds` stays 0.0.
  VideoResult r;
  auto st = read_record(v, RecordName::structure("VideoResult"), f, [&](std::size_t i, ValueRef x) -> DecodeStatus {
    switch (i) {
      // take is used where a reader returns a decoded object or list of its own; read_into fills
      // plain fields directly. Both give a status, so a failure inside a nested value becomes the
      // failure of this field.
      case 0: return take(read_generated_videos(x), r.videos);
      case 1: return take(RequestTiming::deserialize(x), r.timing);
      case 2: return read_into(x, r.cost);
      case 3: return take(TokenUsage::deserialize(x), r.usage);
      case 4: return read_into(x, r.video_seconds);
      // The last table entry falls to default, which also gives the lambda a return on every path.
      // A new field placed after "metadata" would land here unless it gets its own case.
      default: return read_into(x, r.metadata);
    }
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return r;
}

Decoded<ThreeDResult> read_three_d_result(ValueRef v) {
  // Unlike the video and transcription tables, this one has no Defaulted entry, so "metadata" is
  // index 4.
  static constexpr FieldSpec f[] = {{"models", Presence::Required}, {"timing", Presence::Required},
                                    {"cost", Presence::Optional},   {"usage", Presence::Optional},
                                    {"metadata", Presence::Required}};
  ThreeDResult r;
  auto st = read_record(v, RecordName::structure("ThreeDResult"), f, [&](std::size_t i, ValueRef x) -> DecodeStatus {
    switch (i) {
      case 0: return take(read_generated_models(x), r.models);
      case 1: return take(RequestTiming::deserialize(x), r.timing);
      case 2: return read_into(x, r.cost);
      case 3: return take(TokenUsage::deserialize(x), r.usage);
      default: return read_into(x, r.metadata);
    }
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return r;
}

Decoded<TranscriptionResult> read_transcription_result(ValueRef v) {
  // "language" sits between "segments" and "timing", which shifts the later indexes: timing is 3
  // here, not 1 as in the other two results.
  static constexpr FieldSpec f[] = {{"text", Presence::Required},     {"segments", Presence::Required},
                                    {"language", Presence::Optional}, {"timing", Presence::Required},
                                    {"cost", Presence::Optional},     {"usage", Presence::Optional},
                                    {"audio_seconds", Presence::Defaulted}, {"metadata", Presence::Required}};
  TranscriptionResult r;
  auto st = read_record(v, RecordName::structure("TranscriptionResult"), f,
                        [&](std::size_t i, ValueRef x) -> DecodeStatus {
                          switch (i) {
                            case 0: return read_into(x, r.text);
                            case 1: return take(read_transcription_segments(x), r.segments);
                            case 2: return read_into(x, r.language);
                            case 3: return take(RequestTiming::deserialize(x), r.timing);
                            case 4: return read_into(x, r.cost);
                            case 5: return take(TokenUsage::deserialize(x), r.usage);
                            case 6: return read_into(x, r.audio_seconds);
                            default: return read_into(x, r.metadata);
                          }
                        });
  if (!st) return drovik::unexpected(std::move(st).error());
  return r;
}

// Writes the same keys that deserialize reads, so a handle can go out to the host and be read
// back. `metadata` must be written even when it is an empty object, because deserialize requires
// the key.
drovik::Json VoiceHandle::to_json() const {
  drovik::Json j = drovik::Json::object();
  j["id"] = id;
  j["name"] = name;
  j["provider"] = provider;
  // An absent language or description leaves its key out, which deserialize accepts because both
  // are Optional there.
  if (language) j["language"] = *language;
  if (description) j["description"] = *description;
  j["metadata"] = metadata;
  return j;
}

// Used for a single cloned voice and for each element of a voice list.
Decoded<VoiceHandle> VoiceHandle::deserialize(ValueRef v) {
  static constexpr FieldSpec f[] = {{"id", Presence::Required},       {"name", Presence::Required},
                                    {"provider", Presence::Required}, {"language", Presence::Optional},
                                    {"description", Presence::Optional}, {"metadata", Presence::Required}};
  VoiceHandle h;
  auto st = read_record(v, RecordName::structure("VoiceHandle"), f, [&](std::size_t i, ValueRef x) -> DecodeStatus {
    switch (i) {
      case 0: return read_into(x, h.id);
      case 1: return read_into(x, h.name);
      case 2: return read_into(x, h.provider);
      case 3: return read_into(x, h.language);
      case 4: return read_into(x, h.description);
      default: return read_into(x, h.metadata);
    }
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return h;
}

}  // namespace drovik::llm
