/*
 * Decodes the JSON text of chat replies and stream chunks into the Oai structs, and citation
 * entries into Citation values. Each record reader passes a table of field names to read_record
 * with a callback that receives a field's position in that table, so the order of a table and the
 * branches of its callback must change together. Nested records are read by calling the next
 * reader down, and a failure at any depth is handed back up to the parse function.
 * parse_oai_response then converts it to a serialization error, while parse_oai_stream_chunk
 * returns it as it is.
 */
#include "llm/openai/wire.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

namespace {

// Keeps the elements as plain JSON without asking for a shape, because citations may be strings or
// objects. citation_from_json sorts that out later.
Decoded<std::vector<drovik::Json>> read_json_list(ValueRef v) {
  return read_list<drovik::Json>(v, [](ValueRef e) -> Decoded<drovik::Json> { return e.to_json(); });
}

// Reads a details record from which a single counter is wanted. `record` and `field` are
// parameters so that the prompt and completion details can share the code. The count starts at
// zero and stays there if the callback is not run for the field.
Decoded<std::uint32_t> read_details_count(ValueRef v, std::string_view record, std::string_view field) {
  std::uint32_t n = 0;
  const FieldSpec fields[] = {{field, Presence::Defaulted}};
  auto st = read_record(v, RecordName::structure(record), fields,
                        [&](std::size_t, ValueRef f) { return read_into(f, n); });
  if (!st) return drovik::unexpected(std::move(st).error());
  return n;
}

}  // namespace

// The arguments stay as text here; they are not parsed as JSON at this level, so malformed
// arguments do not make the reply undecodable.
Decoded<OaiFunction> read_oai_function(ValueRef v) {
  static constexpr FieldSpec kFields[] = {{"name", Presence::Required}, {"arguments", Presence::Required}};
  OaiFunction f;
  auto st = read_record(v, RecordName::structure("OaiFunction"), kFields, [&](std::size_t i, ValueRef x) {
    // The conditional yields a reference to the chosen member because both are strings. Giving one
    // of them another type would break this form, and the fields would then need separate
    // branches, as in the readers below.
    return read_into(x, i == 0 ? f.name : f.arguments);
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return f;
}

Decoded<std::vector<OaiToolCall>> read_oai_tool_calls(ValueRef v) {
  return read_list<OaiToolCall>(v, [](ValueRef e) -> Decoded<OaiToolCall> {
    static constexpr FieldSpec kFields[] = {{"id", Presence::Required}, {"function", Presence::Required}};
    OaiToolCall c;
    auto st = read_record(e, RecordName::structure("OaiToolCall"), kFields, [&](std::size_t i, ValueRef x) {
      return i == 0 ? read_into(x, c.id) : take(read_oai_function(x), c.function);
    });
    if (!st) return drovik::unexpected(std::move(st).error());
    return c;
  });
}

// Content is optional because a reply that calls tools may carry no text. The two reasoning
// members are alternative spellings used by different services and are stored apart, leaving the
// choice between them to the code that maps the message.
Decoded<OaiMessage> read_oai_message(ValueRef v) {
  static constexpr FieldSpec kFields[] = {{"content", Presence::Optional},
                                          {"tool_calls", Presence::Defaulted},
                                          {"reasoning_content", Presence::Optional},
                                          {"reasoning", Presence::Optional},
                                          {"citations", Presence::Defaulted}};
  OaiMessage m;
  auto st = read_record(v, RecordName::structure("OaiMessage"), kFields, [&](std::size_t i, ValueRef x) -> DecodeStatus {
    switch (i) {
      case 0: return read_into(x, m.content);
      case 1: return take(read_oai_tool_calls(x), m.tool_calls);
      case 2: return read_into(x, m.reasoning_content);
      case 3: return read_into(x, m.reasoning);
      default: return take(read_json_list(x), m.citations);
    }
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return m;
}

// A null usage is a success holding an empty optional, which lets callers tell "not reported" from
// a usage whose counts are zero.
Decoded<std::optional<OaiUsage>> read_oai_usage(ValueRef v) {
  if (v.is_null()) return std::optional<OaiUsage>{};
  // The array form holds the first four fields; the details may be left out there. The cached-token
  // breakdown is read from the keyed form only.
  static constexpr FieldSpec kFields[] = {{"prompt_tokens", Presence::Required},
                                          {"completion_tokens", Presence::Required},
                                          {"total_tokens", Presence::Required},
                                          {"completion_tokens_details", Presence::Defaulted},
                                          {"prompt_tokens_details", Presence::Optional}};
  constexpr std::size_t kArrayFields = 4;
  // Cutting the table to its first four entries means the callback never sees index 4 for an
  // array. [10, 5, 15] gives 10 prompt, 5 completion and 15 total tokens. "prompt_tokens_details"
  // must therefore stay last, and a new field that is read from the keyed form alone belongs after
  // the fourth entry.
  const std::span<const FieldSpec> fields =
      v.kind() == ValueKind::Array ? std::span<const FieldSpec>(kFields, kArrayFields) : std::span<const FieldSpec>(kFields);
  OaiUsage u;
  auto st = read_record(v, RecordName::structure("OaiUsage"), fields, [&](std::size_t i, ValueRef x) -> DecodeStatus {
    switch (i) {
      case 0: return read_into(x, u.prompt_tokens);
      case 1: return read_into(x, u.completion_tokens);
      case 2: return read_into(x, u.total_tokens);
      case 3:
        // Null details count as absent: the counter keeps its initial value and the rest of the
        // usage is still read, where passing the null on would ask for a record.
        if (x.is_null()) return {};
        return take(read_details_count(x, "OaiCompletionTokensDetails", "reasoning_tokens"), u.reasoning_tokens);
      default:
        if (x.is_null()) return {};
        return take(read_details_count(x, "OaiPromptTokensDetails", "cached_tokens"), u.cached_tokens);
    }
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return std::optional<OaiUsage>{u};
}

// Decodes a whole, unstreamed reply. The model is required here, unlike in a stream chunk, and the
// function itself does not check that the list of choices has an entry, so code that takes the
// first choice must check for that.
LlmResult<OaiResponse> parse_oai_response(std::string_view body) {
  auto r = read_json_text<OaiResponse>(body, [](ValueRef v) -> Decoded<OaiResponse> {
    static constexpr FieldSpec kFields[] = {
        {"choices", Presence::Required}, {"model", Presence::Required}, {"usage", Presence::Optional}};
    OaiResponse resp;
    auto st = read_record(v, RecordName::structure("OaiResponse"), kFields, [&](std::size_t i, ValueRef x) -> DecodeStatus {
      switch (i) {
        case 0:
          return take(read_list<OaiChoice>(x,
                                             [](ValueRef e) -> Decoded<OaiChoice> {
                                               static constexpr FieldSpec kChoice[] = {
                                                   {"message", Presence::Required},
                                                   {"finish_reason", Presence::Optional}};
                                               OaiChoice c;
                                               auto s = read_record(
                                                   e, RecordName::structure("OaiChoice"), kChoice,
                                                   [&](std::size_t j, ValueRef y) -> DecodeStatus {
                                                     return j == 0 ? take(read_oai_message(y), c.message)
                                                                   : read_into(y, c.finish_reason);
                                                   });
                                               if (!s) return drovik::unexpected(std::move(s).error());
                                               return c;
                                             }),
                        resp.choices);
        case 1: return read_into(x, resp.model);
        default: return take(read_oai_usage(x), resp.usage);
      }
    });
    if (!st) return drovik::unexpected(std::move(st).error());
    return resp;
  });
  // The decoder's error type ends here: its message is carried over into a DrovikError, the type
  // that LlmResult callers handle.
  if (!r) return drovik::unexpected(DrovikError::serialization(r.error().message));
  return std::move(r).value();
}

namespace {

// Every member is optional because a call arrives in pieces. The first fragment may bring the id
// and name, and a later one just an index and more argument text, such as {"index": 0, "function":
// {"arguments": "1}"}}. SseChunkStream::add_fragment joins them, so an absent member must stay
// empty and not become an empty string.
Decoded<OaiStreamToolCall> read_stream_tool_call(ValueRef e) {
  static constexpr FieldSpec kFields[] = {
      {"index", Presence::Optional}, {"id", Presence::Optional}, {"function", Presence::Optional}};
  OaiStreamToolCall c;
  auto st = read_record(e, RecordName::structure("OaiStreamToolCall"), kFields, [&](std::size_t i, ValueRef x) -> DecodeStatus {
    switch (i) {
      case 0: return read_into(x, c.index);
      case 1: return read_into(x, c.id);
      default: {
        if (x.is_null()) return {};
        static constexpr FieldSpec kFn[] = {{"name", Presence::Optional}, {"arguments", Presence::Optional}};
        OaiStreamFunction f;
        auto s = read_record(x, RecordName::structure("OaiStreamFunction"), kFn, [&](std::size_t j, ValueRef y) {
          return read_into(y, j == 0 ? f.name : f.arguments);
        });
        if (!s) return s;
        // Assigned only after the inner record has been read without error, so a set `function` is
        // a fully decoded one. A null function has already returned above and leaves it unset.
        c.function = std::move(f);
        return {};
      }
    }
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return c;
}

Decoded<OaiStreamChoice> read_stream_choice(ValueRef e) {
  static constexpr FieldSpec kFields[] = {{"delta", Presence::Required}, {"finish_reason", Presence::Optional}};
  OaiStreamChoice c;
  auto st = read_record(e, RecordName::structure("OaiStreamChoice"), kFields, [&](std::size_t i, ValueRef x) -> DecodeStatus {
    // The finish reason is handled first, so the rest of the callback deals with the delta alone,
    // whose members are written straight into the choice through `d`.
    if (i == 1) return read_into(x, c.finish_reason);
    static constexpr FieldSpec kDelta[] = {{"content", Presence::Optional},
                                           {"reasoning_content", Presence::Optional},
                                           {"reasoning", Presence::Optional},
                                           {"tool_calls", Presence::Defaulted},
                                           {"citations", Presence::Defaulted}};
    auto& d = c.delta;
    return read_record(x, RecordName::structure("OaiStreamDelta"), kDelta, [&](std::size_t j, ValueRef y) -> DecodeStatus {
      switch (j) {
        case 0: return read_into(y, d.content);
        case 1: return read_into(y, d.reasoning_content);
        case 2: return read_into(y, d.reasoning);
        case 3: return take(read_list<OaiStreamToolCall>(y, read_stream_tool_call), d.tool_calls);
        default: return take(read_json_list(y), d.citations);
      }
    });
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return c;
}

}  // namespace

// The payload is the text after "data: " with the end marker already taken out, since "[DONE]" is
// not a chunk. The model may be missing, in which case the stream reader prices the usage by its
// own pricing model. The choices member must be present but may be an empty list, which the stream
// reader accepts for a chunk that carries just usage.
Decoded<OaiStreamChunk> parse_oai_stream_chunk(std::string_view payload) {
  return read_json_text<OaiStreamChunk>(payload, [](ValueRef v) -> Decoded<OaiStreamChunk> {
    static constexpr FieldSpec kFields[] = {
        {"choices", Presence::Required}, {"model", Presence::Optional}, {"usage", Presence::Optional}};
    OaiStreamChunk c;
    auto st = read_record(v, RecordName::structure("OaiStreamChunk"), kFields, [&](std::size_t i, ValueRef x) -> DecodeStatus {
      switch (i) {
        case 0: return take(read_list<OaiStreamChoice>(x, read_stream_choice), c.choices);
        case 1: return read_into(x, c.model);
        default: return take(read_oai_usage(x), c.usage);
      }
    });
    if (!st) return drovik::unexpected(std::move(st).error());
    return c;
  });
}

// Never fails: an entry of whatever shape gives a citation, and the entry itself is kept whole in
// the metadata, so nothing the service sent is lost. A string is taken as the URL.
Citation citation_from_json(const drovik::Json& entry) {
  Citation c;
  c.metadata = entry;
  if (entry.is_string()) {
    c.url = entry.get<std::string>();
  } else if (entry.is_object()) {
    // A member of the wrong type is treated like a missing one. {"url": 5, "title": "A"} gives an
    // empty URL and the title "A", with the 5 still to be found in the metadata.
    auto text = [&](const char* k) -> std::optional<std::string> {
      auto it = entry.find(k);
      if (it != entry.end() && it->is_string()) return it->get<std::string>();
      return std::nullopt;
    };
    c.url = text("url").value_or("");
    c.title = text("title");
    c.snippet = text("snippet");
  } else {
    // Numbers, booleans, arrays and null have no URL to pick out, so their JSON text stands in for
    // it: 42 becomes "42".
    c.url = entry.dump();
  }
  return c;
}

}  // namespace drovik::llm
