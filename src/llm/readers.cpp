/*
 * Rebuilds stop-event payloads and audio and image results from JSON. Each reader lists its fields
 * in a table and gives read_record a callback that stores one value at a time into a local result,
 * which is returned only if the whole record was read. The two from_json functions at the end wrap
 * these readers for callers that work with LlmResult.
 */
#include "llm/readers.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {
namespace {

// Carries over only the message of a decoding error, as a serialization error.
template <class T>
LlmResult<T> read_as_llm(Decoded<T> r) {
  if (!r) return drovik::unexpected(DrovikError::serialization(std::move(r).error().message));
  return std::move(r).value();
}

}  // namespace

Decoded<StopEventPayload> read_stop_event(ValueRef v) {
  static constexpr FieldSpec f[] = {{"result", Presence::Required}};
  StopEventPayload p;
  auto st = read_record(v, RecordName::structure("StopEvent"), f,
                        [&](std::size_t, ValueRef x) { return read_into(x, p.result); });
  if (!st) return drovik::unexpected(std::move(st).error());
  return p;
}

// The callback's index is the position in f, so the cases must follow the table's order: 0 is
// "audio", 4 is "audio_seconds", and default takes the last, "metadata". Inserting a field means
// renumbering the cases after it.
Decoded<AudioResult> read_audio_result(ValueRef v) {
  static constexpr FieldSpec f[] = {{"audio", Presence::Required},         {"timing", Presence::Required},
                                    {"cost", Presence::Optional},          {"usage", Presence::Optional},
                                    {"audio_seconds", Presence::Defaulted}, {"metadata", Presence::Required}};
  AudioResult r;
  auto st = read_record(v, RecordName::structure("AudioResult"), f, [&](std::size_t i, ValueRef x) -> DecodeStatus {
    switch (i) {
      case 0: return take(read_generated_audio(x), r.audio);
      case 1: return take(RequestTiming::deserialize(x), r.timing);
      case 2: return read_into(x, r.cost);
      case 3: return take(TokenUsage::deserialize(x), r.usage);
      case 4: return read_into(x, r.audio_seconds);
      default: return read_into(x, r.metadata);
    }
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return r;
}

// The same pairing of table position and case number holds here, with "images" at 0 and
// "image_count" at 4.
Decoded<ImageResult> read_image_result(ValueRef v) {
  static constexpr FieldSpec f[] = {{"images", Presence::Required},       {"timing", Presence::Required},
                                    {"cost", Presence::Optional},         {"usage", Presence::Optional},
                                    {"image_count", Presence::Defaulted}, {"metadata", Presence::Required}};
  ImageResult r;
  auto st = read_record(v, RecordName::structure("ImageResult"), f, [&](std::size_t i, ValueRef x) -> DecodeStatus {
    switch (i) {
      case 0: return take(read_generated_images(x), r.images);
      case 1: return take(RequestTiming::deserialize(x), r.timing);
      case 2: return read_into(x, r.cost);
      case 3: return take(TokenUsage::deserialize(x), r.usage);
      case 4: return read_into(x, r.image_count);
      default: return read_into(x, r.metadata);
    }
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return r;
}

LlmResult<AudioResult> audio_result_from_json(const drovik::Json& v) { return read_as_llm(read_audio_result(v)); }
LlmResult<ImageResult> image_result_from_json(const drovik::Json& v) { return read_as_llm(read_image_result(v)); }

}  // namespace drovik::llm
