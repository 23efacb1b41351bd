/*
 * Turns parsed JSON values into content, tool and chat records, returning an error rather than a
 * half-filled record. A reader lists its fields in a table and gives read_record a callback that
 * receives a position in that table, so the table's order and the callback's index tests must
 * change together. Data flows from read_chat_message down to the content, tool call and tool
 * output readers, and through payloads to single parts. The readers share no state but constant
 * name lists, whose order decides which variant or role is chosen.
 */
#include "llm/message_read.hpp"

#include <array>
#include <string_view>

namespace drovik::llm {

namespace {

// The position of a name is its case number in read_content_part: "file" is 2 and gives a
// FileContent, "video" is 4 and lands in the default branch. A sixth name without a case of its
// own would be read as video.
constexpr std::array<std::string_view, 5> kPartTags = {"text", "image", "file", "audio", "video"};
constexpr std::array<std::string_view, 4> kPayloadKinds = {"text", "json", "parts", "provider_raw"};
// Must keep the order of the Role enumerators, because read_chat_message casts the position
// straight to Role: "assistant" is at 2, the value of Role::Assistant.
constexpr std::array<std::string_view, 4> kRoles = {"system", "user", "assistant", "tool"};

DecodeStatus read_source(ValueRef x, ImageSource& out) { return take(ImageSource::read(x), out); }

template <class C>
DecodeStatus read_timed(ValueRef v, std::string_view variant, const RecordOptions& opts, C& c) {
  static constexpr FieldSpec f[] = {{"source", Presence::Required},
                                    {"media_type", Presence::Defaulted},
                                    {"duration_seconds", Presence::Defaulted}};
  return read_record(
      v, RecordName::variant("ContentPart", variant), f,
      [&](std::size_t i, ValueRef x) -> DecodeStatus {
        if (i == 0) return read_source(x, c.source);
        if (i == 1) return read_into(x, c.media_type);
        return read_into(x, c.duration_seconds);
      },
      opts);
}

// Serves both image forms, the tagged part and the bare image object of a message. They have the
// same two fields and differ in record name and options, so the callers pass those in.
DecodeStatus read_image_fields(ValueRef v, const RecordName& name, const RecordOptions& opts, ImageContent& c) {
  static constexpr FieldSpec f[] = {{"source", Presence::Required}, {"media_type", Presence::Defaulted}};
  return read_record(
      v, name, f,
      [&](std::size_t i, ValueRef x) -> DecodeStatus {
        return i == 0 ? read_source(x, c.source) : read_into(x, c.media_type);
      },
      opts);
}

Decoded<std::vector<ContentPart>> read_parts(ValueRef v) { return read_list<ContentPart>(v, read_content_part); }

}  // namespace

// Goes over the same value twice: the tag picks the variant, then the whole object is read as that
// variant's record. The tag sits among the fields but is in none of the field tables, so options
// built from its key go along with each variant's read.
Decoded<ContentPart> read_content_part(ValueRef v) {
  auto tag = read_tag(v, "type", "internally tagged enum ContentPart", kPartTags);
  if (!tag) return drovik::unexpected(std::move(tag).error());
  const RecordOptions opts = variant_fields_options(v, "type");
  ContentPart out;
  DecodeStatus st;
  switch (*tag) {
    case 0: {
      static constexpr FieldSpec f[] = {{"text", Presence::Required}};
      ContentPart::Text t;
      st = read_record(v, RecordName::variant("ContentPart", "Text"), f,
                       [&](std::size_t, ValueRef x) { return read_into(x, t.text); }, opts);
      // Stored before st is checked. A failed read can leave a partial value here, but the check
      // after the switch then returns the error and out is dropped.
      out.v = std::move(t);
      break;
    }
    case 1: {
      ImageContent c;
      st = read_image_fields(v, RecordName::variant("ContentPart", "Image"), opts, c);
      out.v = std::move(c);
      break;
    }
    case 2: {
      // A file must state its media type, while images, audio and video may leave it out.
      static constexpr FieldSpec f[] = {{"source", Presence::Required},
                                        {"media_type", Presence::Required},
                                        {"filename", Presence::Defaulted}};
      FileContent c;
      st = read_record(
          v, RecordName::variant("ContentPart", "File"), f,
          [&](std::size_t i, ValueRef x) -> DecodeStatus {
            if (i == 0) return read_source(x, c.source);
            if (i == 1) return read_into(x, c.media_type);
            return read_into(x, c.filename);
          },
          opts);
      out.v = std::move(c);
      break;
    }
    case 3: {
      AudioContent c;
      st = read_timed(v, "Audio", opts, c);
      out.v = std::move(c);
      break;
    }
    default: {
      VideoContent c;
      st = read_timed(v, "Video", opts, c);
      out.v = std::move(c);
      break;
    }
  }
  if (!st) return drovik::unexpected(std::move(st).error());
  return out;
}

// With no tag to go by, the JSON kind alone selects the alternative: "hi" becomes text, an array
// parts, an object an image. Null, numbers and booleans end in the default error.
Decoded<MessageContent> read_message_content(ValueRef v) {
  switch (v.kind()) {
    case ValueKind::String: return MessageContent::text(std::string(v.as_string()));
    case ValueKind::Array: {
      auto parts = read_parts(v);
      if (!parts) return drovik::unexpected(std::move(parts).error());
      return MessageContent::parts(std::move(parts).value());
    }
    case ValueKind::Object: {
      // An object is taken as a bare image without looking for a "type" tag, so a single tagged
      // part is read as a part only inside an array.
      ImageContent c;
      if (auto st = read_image_fields(v, RecordName::structure("ImageContent"), RecordOptions{.allow_array = false, .skip_key = {}, .array_offset = 0}, c);
          !st)
        return drovik::unexpected(std::move(st).error());
      return MessageContent::image(std::move(c));
    }
    default: return drovik::unexpected(invalid_type(v, "a string, an image object or a sequence of parts"));
  }
}

Decoded<ToolDefinition> read_tool_definition(ValueRef v) {
  static constexpr FieldSpec f[] = {
      {"name", Presence::Required}, {"description", Presence::Required}, {"parameters", Presence::Required}};
  ToolDefinition d;
  auto st = read_record(v, RecordName::structure("ToolDefinition"), f, [&](std::size_t i, ValueRef x) {
    return i == 0 ? read_into(x, d.name) : i == 1 ? read_into(x, d.description) : read_into(x, d.parameters);
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return d;
}

Decoded<ToolCall> read_tool_call(ValueRef v) {
  static constexpr FieldSpec f[] = {
      {"id", Presence::Required}, {"name", Presence::Required}, {"arguments", Presence::Required}};
  ToolCall c;
  auto st = read_record(v, RecordName::structure("ToolCall"), f, [&](std::size_t i, ValueRef x) {
    return i == 0 ? read_into(x, c.id) : i == 1 ? read_into(x, c.name) : read_into(x, c.arguments);
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return c;
}

// Reads in two passes like read_content_part, with "kind" as the tag: "json" is at position 1 of
// kPayloadKinds, and "provider_raw" at 3 takes the default branch.
Decoded<LlmPayload> read_llm_payload(ValueRef v) {
  auto tag = read_tag(v, "kind", "internally tagged enum LlmPayload", kPayloadKinds);
  if (!tag) return drovik::unexpected(std::move(tag).error());
  const RecordOptions opts = variant_fields_options(v, "kind");
  LlmPayload out;
  DecodeStatus st;
  switch (*tag) {
    case 0: {
      static constexpr FieldSpec f[] = {{"text", Presence::Required}};
      LlmPayload::Text t;
      st = read_record(v, RecordName::variant("LlmPayload", "Text"), f,
                       [&](std::size_t, ValueRef x) { return read_into(x, t.text); }, opts);
      out.v = std::move(t);
      break;
    }
    case 1: {
      static constexpr FieldSpec f[] = {{"value", Presence::Required}};
      LlmPayload::Json j;
      st = read_record(v, RecordName::variant("LlmPayload", "Json"), f,
                       [&](std::size_t, ValueRef x) { return read_into(x, j.value); }, opts);
      out.v = std::move(j);
      break;
    }
    case 2: {
      static constexpr FieldSpec f[] = {{"parts", Presence::Required}};
      LlmPayload::Parts p;
      st = read_record(v, RecordName::variant("LlmPayload", "Parts"), f,
                       [&](std::size_t, ValueRef x) { return take(read_parts(x), p.parts); }, opts);
      out.v = std::move(p);
      break;
    }
    default: {
      static constexpr FieldSpec f[] = {{"provider", Presence::Required}, {"value", Presence::Required}};
      LlmPayload::ProviderRaw r;
      st = read_record(
          v, RecordName::variant("LlmPayload", "ProviderRaw"), f,
          [&](std::size_t i, ValueRef x) -> DecodeStatus {
            return i == 0 ? take(read_provider_id(x), r.provider) : read_into(x, r.value);
          },
          opts);
      out.v = std::move(r);
      break;
    }
  }
  if (!st) return drovik::unexpected(std::move(st).error());
  return out;
}

// llm_override stays empty both when its key is absent and when it is null. The data field has no
// such rule: a null there is handed to read_into like other values.
Decoded<ToolOutput> read_tool_output(ValueRef v) {
  static constexpr FieldSpec f[] = {{"data", Presence::Required}, {"llm_override", Presence::Defaulted}};
  ToolOutput o;
  auto st = read_record(v, RecordName::structure("ToolOutput"), f, [&](std::size_t i, ValueRef x) -> DecodeStatus {
    if (i == 0) return read_into(x, o.data);
    if (x.is_null()) return {};
    auto p = read_llm_payload(x);
    if (!p) return drovik::unexpected(std::move(p).error());
    o.llm_override = std::move(p).value();
    return {};
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return o;
}

// Only role and content are required: {"role":"tool","content":"ok"} gives Role::Tool, the text
// "ok" and member defaults for the rest. Fields are read one by one and not checked against each
// other, so the role does not limit which of them may appear.
Decoded<ChatMessage> read_chat_message(ValueRef v) {
  static constexpr FieldSpec f[] = {{"role", Presence::Required},         {"content", Presence::Required},
                                    {"tool_call_id", Presence::Defaulted}, {"name", Presence::Defaulted},
                                    {"tool_calls", Presence::Defaulted},   {"tool_result", Presence::Defaulted}};
  ChatMessage m;
  auto st = read_record(v, RecordName::structure("ChatMessage"), f, [&](std::size_t i, ValueRef x) -> DecodeStatus {
    switch (i) {
      case 0: {
        auto r = read_unit_enum(x, kRoles);
        if (!r) return drovik::unexpected(std::move(r).error());
        m.role = static_cast<Role>(*r);
        return {};
      }
      case 1: return take(read_message_content(x), m.content);
      case 2: return read_into(x, m.tool_call_id);
      case 3: return read_into(x, m.name);
      case 4: return take(read_list<ToolCall>(x, read_tool_call), m.tool_calls);
      default: {
        // Null means no result, the same as leaving the key out.
        if (x.is_null()) return {};
        auto o = read_tool_output(x);
        if (!o) return drovik::unexpected(std::move(o).error());
        m.tool_result = std::move(o).value();
        return {};
      }
    }
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return m;
}

}  // namespace drovik::llm
