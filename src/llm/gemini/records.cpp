/*
 * Decodes the JSON of Gemini replies and file uploads into typed records. Two entry points parse
 * the text and descend through one reader per record, from reply to candidate, content, part and
 * function call, or into the grounding data. Each reader pairs a field table with a callback that
 * gets the position of a field in that table, so the order of the table and the branches of the
 * callback must change together. Decoding errors are handed upwards as results, and a null that
 * stands for "absent" is turned into none before the record's own reader runs.
 */
#include "llm/gemini/records.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

namespace {

// Records are objects; the array form that other records of the system accept is refused here.
const RecordOptions kGeminiObjectOnly{false, {}, 0};

// Null becomes none without calling `read_one`. Anything else must decode: a value of the wrong
// shape stays an error and is not turned into none. T is named by the caller because it cannot be
// deduced from the arguments.
template <class T, class F>
Decoded<std::optional<T>> optional_of(ValueRef v, F&& read_one) {
  if (v.is_null()) return std::optional<T>{};
  auto r = read_one(v);
  if (!r) return drovik::unexpected(std::move(r).error());
  return std::optional<T>{std::move(r).value()};
}

// A call without a name is an error, as nothing could be invoked with it; a call without arguments
// is accepted.
Decoded<GeminiFunctionCall> read_function_call(ValueRef v) {
  static constexpr FieldSpec kFields[] = {{"name", Presence::Required}, {"args", Presence::Optional}};
  GeminiFunctionCall c;
  auto st = read_record(
      v, RecordName::structure("GeminiFunctionCall"), kFields,
      [&](std::size_t i, ValueRef x) -> DecodeStatus {
        // Position 0 is "name" and the other one is "args", as in kFields.
        return i == 0 ? read_into(x, c.name) : take(read_gemini_function_args(x), c.args);
      },
      kGeminiObjectOnly);
  if (!st) return drovik::unexpected(std::move(st).error());
  return c;
}

// No field is required and none excludes another, so {} is a valid part and one part may hold both
// text and a function call. The consumer has to test each field.
Decoded<GeminiPart> read_part(ValueRef v) {
  static constexpr FieldSpec kFields[] = {{"text", Presence::Optional},
                                          {"thought", Presence::Defaulted},
                                          {"thoughtSignature", Presence::Optional},
                                          {"functionCall", Presence::Optional}};
  GeminiPart p;
  auto st = read_record(
      v, RecordName::structure("GeminiPart"), kFields,
      [&](std::size_t i, ValueRef x) -> DecodeStatus {
        // The cases are positions in kFields. `default` takes the last field, so a field added to
        // the table needs a case of its own or it would be read as a function call.
        switch (i) {
          case 0: return read_into(x, p.text);
          case 1: return take(read_gemini_bool(x), p.thought);
          case 2: return read_into(x, p.thought_signature);
          default: return take(read_gemini_function_call(x), p.function_call);
        }
      },
      kGeminiObjectOnly);
  if (!st) return drovik::unexpected(std::move(st).error());
  return p;
}

// Content may come without parts. The field then stays unset, and users have to check it before
// walking the parts.
Decoded<GeminiContent> read_content(ValueRef v) {
  static constexpr FieldSpec kFields[] = {{"parts", Presence::Optional}, {"role", Presence::Optional}};
  GeminiContent c;
  auto st = read_record(
      v, RecordName::structure("GeminiContent"), kFields,
      [&](std::size_t i, ValueRef x) -> DecodeStatus {
        return i == 0 ? take(read_gemini_parts(x), c.parts) : read_into(x, c.role);
      },
      kGeminiObjectOnly);
  if (!st) return drovik::unexpected(std::move(st).error());
  return c;
}

// The address is the one thing a web source must have: {"title": "x"} alone is an error, while
// {"uri": "u"} alone is accepted.
Decoded<GroundingWeb> read_web(ValueRef v) {
  static constexpr FieldSpec kFields[] = {{"uri", Presence::Required}, {"title", Presence::Optional}};
  GroundingWeb w;
  auto st = read_record(
      v, RecordName::structure("GroundingWeb"), kFields,
      [&](std::size_t i, ValueRef x) -> DecodeStatus { return i == 0 ? read_into(x, w.uri) : read_into(x, w.title); },
      kGeminiObjectOnly);
  if (!st) return drovik::unexpected(std::move(st).error());
  return w;
}

// With a single field the position carries no information and is ignored. A chunk of another kind,
// with no "web", decodes with that field unset, and the completion reader passes over it.
Decoded<GroundingChunk> read_chunk(ValueRef v) {
  static constexpr FieldSpec kFields[] = {{"web", Presence::Optional}};
  GroundingChunk c;
  auto st = read_record(
      v, RecordName::structure("GroundingChunk"), kFields,
      [&](std::size_t, ValueRef x) -> DecodeStatus { return take(read_grounding_web(x), c.web); }, kGeminiObjectOnly);
  if (!st) return drovik::unexpected(std::move(st).error());
  return c;
}

// Both lists may be missing and then keep their defaults, so users can loop over them without a
// check. Unlike the parts of a content, they are plain lists and not optional ones.
Decoded<GroundingMetadata> read_metadata(ValueRef v) {
  static constexpr FieldSpec kFields[] = {{"webSearchQueries", Presence::Defaulted},
                                          {"groundingChunks", Presence::Defaulted}};
  GroundingMetadata g;
  auto st = read_record(
      v, RecordName::structure("GroundingMetadata"), kFields,
      [&](std::size_t i, ValueRef x) -> DecodeStatus {
        return i == 0 ? take(read_grounding_queries(x), g.web_search_queries)
                      : take(read_grounding_chunks(x), g.grounding_chunks);
      },
      kGeminiObjectOnly);
  if (!st) return drovik::unexpected(std::move(st).error());
  return g;
}

// Everything is optional, so a candidate that ended without producing content still decodes and
// can report its finish reason.
Decoded<GeminiCandidate> read_candidate(ValueRef v) {
  static constexpr FieldSpec kFields[] = {{"content", Presence::Optional},
                                          {"finishReason", Presence::Optional},
                                          {"groundingMetadata", Presence::Optional}};
  GeminiCandidate c;
  auto st = read_record(
      v, RecordName::structure("GeminiCandidate"), kFields,
      [&](std::size_t i, ValueRef x) -> DecodeStatus {
        switch (i) {
          // Content and grounding data are records with a null case of their own; the finish
          // reason is read directly into its field.
          case 0: return take(read_optional_gemini_content(x), c.content);
          case 1: return read_into(x, c.finish_reason);
          default: return take(read_grounding_metadata(x), c.grounding_metadata);
        }
      },
      kGeminiObjectOnly);
  if (!st) return drovik::unexpected(std::move(st).error());
  return c;
}

}  // namespace

// Reads the whole list, not one candidate. Null gives none and [] gives a present but empty list;
// read_gemini_completion relies on this to report the two cases with different messages.
Decoded<std::optional<std::vector<GeminiCandidate>>> GeminiCandidate::deserialize(ValueRef v) {
  return optional_of<std::vector<GeminiCandidate>>(v, [](ValueRef x) { return read_list<GeminiCandidate>(x, read_candidate); });
}

// {"content": null} therefore means the same to callers as no content at all.
Decoded<std::optional<GeminiContent>> read_optional_gemini_content(ValueRef v) {
  return optional_of<GeminiContent>(v, read_content);
}

// Null parts give none, while [] gives an empty list; walking that list simply adds nothing.
Decoded<std::optional<std::vector<GeminiPart>>> read_gemini_parts(ValueRef v) {
  return optional_of<std::vector<GeminiPart>>(v, [](ValueRef x) { return read_list<GeminiPart>(x, read_part); });
}

// Null counts as no call, so a part with "functionCall": null produces no tool call later on.
Decoded<std::optional<GeminiFunctionCall>> read_gemini_function_call(ValueRef v) {
  return optional_of<GeminiFunctionCall>(v, read_function_call);
}

// Keeps the value as raw JSON and checks nothing about its shape, since arguments depend on the
// function called. {"city": "x"} is kept as that object, and null becomes none. The usage metadata
// of a reply passes through here as well.
Decoded<std::optional<drovik::Json>> read_gemini_function_args(ValueRef v) {
  if (v.is_null()) return std::optional<drovik::Json>{};
  return std::optional<drovik::Json>{v.to_json()};
}

// No null case is added here, in contrast to the optional readers around it.
Decoded<bool> read_gemini_bool(ValueRef v) { return read_bool(v); }

// None means that the candidate has no grounding data, and then no citations are made from it.
Decoded<std::optional<GroundingMetadata>> read_grounding_metadata(ValueRef v) {
  return optional_of<GroundingMetadata>(v, read_metadata);
}

// The list is read without a null case, because its field is a plain vector that cannot express
// "absent". The same holds for the chunks below.
Decoded<std::vector<std::string>> read_grounding_queries(ValueRef v) {
  return read_list<std::string>(v, read_string);
}

Decoded<std::vector<GroundingChunk>> read_grounding_chunks(ValueRef v) { return read_list<GroundingChunk>(v, read_chunk); }

// None marks a chunk that has no web source.
Decoded<std::optional<GroundingWeb>> read_grounding_web(ValueRef v) { return optional_of<GroundingWeb>(v, read_web); }

// All fields are optional, so even {} decodes. Whoever needs the name or the address of the file
// has to check that it is there.
Decoded<GeminiFile> GeminiFile::deserialize(ValueRef v) {
  static constexpr FieldSpec kFields[] = {{"name", Presence::Optional},
                                          {"uri", Presence::Optional},
                                          {"mimeType", Presence::Optional},
                                          {"sizeBytes", Presence::Optional},
                                          {"displayName", Presence::Optional}};
  GeminiFile f;
  auto st = read_record(
      v, RecordName::structure("GeminiFile"), kFields,
      [&](std::size_t i, ValueRef x) -> DecodeStatus {
        // Positions follow kFields; `default` is the display name, so a new field has to get its
        // own case.
        switch (i) {
          case 0: return read_into(x, f.name);
          case 1: return read_into(x, f.uri);
          case 2: return read_into(x, f.mime_type);
          case 3: return read_into(x, f.size_bytes);
          default: return read_into(x, f.display_name);
        }
      },
      kGeminiObjectOnly);
  if (!st) return drovik::unexpected(std::move(st).error());
  return f;
}

// The entry point for both whole replies and single stream events. As no member is required, an
// object without candidates decodes successfully, and the caller decides what that means: an error
// for a whole reply, possibly just a usage update in a stream.
Decoded<GeminiReply> parse_gemini_reply(std::string_view text) {
  return read_json_text<GeminiReply>(text, [](ValueRef v) -> Decoded<GeminiReply> {
    static constexpr FieldSpec kFields[] = {{"candidates", Presence::Optional},
                                            {"usageMetadata", Presence::Optional},
                                            {"modelVersion", Presence::Optional}};
    GeminiReply r;
    auto st = read_record(
        v, RecordName::structure("GeminiReply"), kFields,
        [&](std::size_t i, ValueRef x) -> DecodeStatus {
          switch (i) {
            case 0: return take(GeminiCandidate::deserialize(x), r.candidates);
            // Usage is kept as raw JSON at this stage; read_gemini_usage decodes the counts later,
            // so a wrong count is reported there and not by this function.
            case 1: return take(read_gemini_function_args(x), r.usage_metadata);
            default: return read_into(x, r.model_version);
          }
        },
        kGeminiObjectOnly);
    if (!st) return drovik::unexpected(std::move(st).error());
    return r;
  });
}

// An upload reply wraps the file in an outer object: {"file": {"uri": "u"}} gives a file whose uri
// is "u". The wrapper is required, so {} is an error although an empty file object inside it is
// not.
Decoded<GeminiFile> parse_gemini_upload_reply(std::string_view text) {
  return read_json_text<GeminiFile>(text, [](ValueRef v) -> Decoded<GeminiFile> {
    static constexpr FieldSpec kFields[] = {{"file", Presence::Required}};
    GeminiFile f;
    auto st = read_record(
        v, RecordName::structure("GeminiUploadReply"), kFields,
        [&](std::size_t, ValueRef x) -> DecodeStatus { return take(GeminiFile::deserialize(x), f); }, kGeminiObjectOnly);
    if (!st) return drovik::unexpected(std::move(st).error());
    return f;
  });
}

}  // namespace drovik::llm
