/*
 * Turns the JSON reply of a chat request into a CompletionResponse. The dialect number of the
 * endpoint selects one of three readers: chat completions, Responses, or the prompt-string record.
 * Each reader first decodes the reply into local values and then moves or copies them into the
 * result. The first two share one usage reader and one conversion to TokenUsage. A reply that does
 * not decode becomes a serialization error whose prefix tells the dialects apart.
 */
#include "llm/fal/replies.hpp"

#include "llm/fal/bodies.hpp"
#include "llm/openai/wire.hpp"
#include "llm/record_reader.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

namespace {

using json = drovik::Json;

// A counter the reply leaves out stays empty here, so token_usage can tell a missing total from a
// reported zero.
struct Usage {
  std::optional<std::uint32_t> prompt, completion, total, reasoning;
};

// The usage counters under either of their two names (the chat and Responses spellings); an object that
// names one counter twice is refused like any repeated field.
Decoded<std::optional<Usage>> fal_read_usage(ValueRef v) {
  if (v.is_null()) return std::optional<Usage>{};
  // The renaming below edits this local value, so the rest of the function reads `renamed` and no
  // longer `v`.
  json renamed = v.to_json();
  if (renamed.is_object()) {
    // Renaming first lets one field table serve both spellings: {"input_tokens": 12,
    // "output_tokens": 3} is read as prompt_tokens 12 and completion_tokens 3.
    for (auto [alias, name] : {std::pair{"input_tokens", "prompt_tokens"}, std::pair{"output_tokens", "completion_tokens"}}) {
      auto it = renamed.find(alias);
      if (it == renamed.end()) continue;
      // Only the presence of both names counts: the reply is refused even if the two values agree.
      if (renamed.contains(name)) return drovik::unexpected(duplicate_field(name));
      renamed[name] = std::move(*it);
      renamed.erase(alias);
    }
  }
  static constexpr FieldSpec kFields[] = {{"prompt_tokens", Presence::Optional},
                                          {"completion_tokens", Presence::Optional},
                                          {"total_tokens", Presence::Optional},
                                          {"completion_tokens_details", Presence::Optional}};
  static constexpr FieldSpec kDetails[] = {{"reasoning_tokens", Presence::Optional}};
  Usage u;
  auto st = read_record(renamed, RecordName::structure("FalOpenAiUsage"), kFields,
                        [&](std::size_t i, ValueRef x) -> DecodeStatus {
                          // The case numbers are positions in kFields, so the table and the switch
                          // have to be reordered together.
                          switch (i) {
                            case 0: return read_into(x, u.prompt);
                            case 1: return read_into(x, u.completion);
                            case 2: return read_into(x, u.total);
                            default:
                              // A null details object counts as absent and leaves `reasoning`
                              // empty, without reaching the nested record reader.
                              if (x.is_null()) return {};
                              return read_record(x, RecordName::structure("FalOpenAiCompletionDetails"), kDetails,
                                                 [&](std::size_t, ValueRef d) { return read_into(d, u.reasoning); });
                          }
                        });
  if (!st) return drovik::unexpected(std::move(st).error());
  return std::optional<Usage>{u};
}

// Missing counters become 0, while missing usage as a whole stays nullopt. A reported total is
// taken as it stands, even if it differs from the sum: prompt 10 and completion 5 give 15 without
// a total, but 20 if the reply says 20.
std::optional<TokenUsage> token_usage(const std::optional<Usage>& u) {
  if (!u) return std::nullopt;
  TokenUsage t;
  t.prompt_tokens = u->prompt.value_or(0);
  t.completion_tokens = u->completion.value_or(0);
  // The addition is done in 64 bits so that it cannot wrap. Counters of 4294967295 and 1 sum to
  // 4294967296, which the next line caps at 4294967295.
  const std::uint64_t sum = std::uint64_t{t.prompt_tokens} + t.completion_tokens;
  t.total_tokens = u->total ? *u->total : static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 0xFFFFFFFFu));
  t.reasoning_tokens = u->reasoning.value_or(0);
  return t;
}

// Both spellings of the reasoning text are kept apart here; chat_reply decides which one is used.
struct ChatMessageReply {
  std::optional<std::string> content;
  std::vector<OaiToolCall> tool_calls;
  std::optional<std::string> reasoning_content, reasoning;
};
struct ChatChoice {
  ChatMessageReply message;
  std::optional<std::string> finish_reason;
};
struct ChatReply {
  std::optional<std::string> model;
  std::vector<ChatChoice> choices;
  std::optional<Usage> usage;
};

Decoded<ChatMessageReply> read_message(ValueRef v) {
  static constexpr FieldSpec kFields[] = {{"content", Presence::Optional},
                                          {"tool_calls", Presence::Defaulted},
                                          {"reasoning_content", Presence::Optional},
                                          {"reasoning", Presence::Optional}};
  ChatMessageReply m;
  auto st = read_record(v, RecordName::structure("FalOpenAiChatMessage"), kFields,
                        [&](std::size_t i, ValueRef x) -> DecodeStatus {
                          switch (i) {
                            case 0: return read_into(x, m.content);
                            case 1: return take(read_oai_tool_calls(x), m.tool_calls);
                            case 2: return read_into(x, m.reasoning_content);
                            default: return read_into(x, m.reasoning);
                          }
                        });
  if (!st) return drovik::unexpected(std::move(st).error());
  return m;
}

// Only `choices`, and `message` within each choice, are required. An empty `choices` array passes
// this reader and is turned down by chat_reply.
Decoded<ChatReply> read_chat(ValueRef v) {
  static constexpr FieldSpec kFields[] = {{"id", Presence::Optional},
                                          {"model", Presence::Optional},
                                          {"choices", Presence::Required},
                                          {"usage", Presence::Optional}};
  static constexpr FieldSpec kChoice[] = {{"message", Presence::Required}, {"finish_reason", Presence::Optional}};
  ChatReply r;
  auto st = read_record(v, RecordName::structure("FalOpenAiChatResponse"), kFields,
                        [&](std::size_t i, ValueRef x) -> DecodeStatus {
                          switch (i) {
                            case 0: {
                              // The id is decoded into a local and dropped; reading it still lets
                              // a value of the wrong type fail the reply.
                              std::optional<std::string> id;
                              return read_into(x, id);
                            }
                            case 1: return read_into(x, r.model);
                            case 2:
                              return take(read_list<ChatChoice>(x,
                                                                [](ValueRef e) -> Decoded<ChatChoice> {
                                                                  // A choice that cannot be read is returned as an
                                                                  // error, not skipped, although chat_reply goes on to
                                                                  // use the first choice alone.
                                                                  ChatChoice c;
                                                                  auto s = read_record(
                                                                      e, RecordName::structure("FalOpenAiChatChoice"),
                                                                      kChoice, [&](std::size_t j, ValueRef y) {
                                                                        return j == 0 ? take(read_message(y), c.message)
                                                                                      : read_into(y, c.finish_reason);
                                                                      });
                                                                  if (!s) return drovik::unexpected(std::move(s).error());
                                                                  return c;
                                                                }),
                                          r.choices);
                            default: return take(fal_read_usage(x), r.usage);
                          }
                        });
  if (!st) return drovik::unexpected(std::move(st).error());
  return r;
}

LlmResult<CompletionResponse> chat_reply(std::string_view model, const json& reply) {
  auto decoded = read_chat(reply);
  if (!decoded) return drovik::unexpected(DrovikError::serialization("fal openai chat parse: " + decoded.error().message));
  // The fields below are moved out through this reference into `decoded`, so each may be consumed
  // only once.
  ChatReply& r = *decoded;
  if (r.choices.empty()) return drovik::unexpected(DrovikError::serialization("fal openai chat: no choices"));
  ChatChoice& c = r.choices.front();
  CompletionResponse out;
  out.metadata = nullptr;
  out.content = std::move(c.message.content);
  for (auto& call : c.message.tool_calls) {
    // Arguments arrive as JSON text inside a string. The text {"x":1} becomes an object, while a
    // cut-off {"x": does not parse and becomes null; the call keeps its id and name either way.
    auto parsed = read_json_text<json>(call.function.arguments, [](ValueRef a) -> Decoded<json> { return a.to_json(); });
    json args = parsed ? std::move(parsed).value() : json(nullptr);
    out.tool_calls.push_back(ToolCall{std::move(call.id), std::move(call.function.name), std::move(args)});
  }
  // Presence decides, not length: a present but empty `reasoning_content` still wins over
  // `reasoning`.
  if (c.message.reasoning_content) out.reasoning = ReasoningTrace{std::move(*c.message.reasoning_content)};
  else if (c.message.reasoning) out.reasoning = ReasoningTrace{std::move(*c.message.reasoning)};
  out.finish_reason = std::move(c.finish_reason);
  // The model named in the reply takes precedence; the caller's name fills in when there is none.
  out.model = r.model ? std::move(*r.model) : std::string(model);
  out.usage = token_usage(r.usage);
  return out;
}

// The texts of an output item's "content" array that `take` accepts, appended to `acc` with "\n".
template <class Take>
void collect_texts(const json& item, std::string& acc, Take take) {
  auto content = item.find("content");
  if (content == item.end() || !content->is_array()) return;
  for (const auto& part : *content) {
    // Parts that are not objects are skipped before `take` sees them, so a predicate may look up
    // members freely.
    if (!part.is_object()) continue;
    auto text = part.find("text");
    if (text == part.end() || !text->is_string() || !take(part)) continue;
    // The separator depends on what `acc` already holds, so texts from separate output items are
    // joined too: "a" in one message and "b" in the next give "a\nb".
    if (!acc.empty()) acc += '\n';
    acc += text->get_ref<const std::string&>();
  }
}

LlmResult<CompletionResponse> responses_reply(std::string_view model, const json& reply) {
  static constexpr FieldSpec kFields[] = {{"output", Presence::Defaulted}, {"usage", Presence::Optional}};
  std::vector<json> output;
  std::optional<Usage> usage;
  auto st = read_record(reply, RecordName::structure("FalOpenAiResponsesResponse"), kFields,
                        [&](std::size_t i, ValueRef x) -> DecodeStatus {
                          if (i == 1) return take(fal_read_usage(x), usage);
                          // Items are kept as raw JSON because their shape depends on `type`,
                          // which is examined in the loop below.
                          return take(read_list<json>(x, [](ValueRef e) -> Decoded<json> { return e.to_json(); }), output);
                        });
  if (!st) return drovik::unexpected(DrovikError::serialization("fal openai responses parse: " + st.error().message));
  std::string content, reasoning;
  for (const auto& item : output) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    // Items without a string `type` are passed over, as are types other than the two handled
    // below, so an unfamiliar item does not fail the reply.
    if (type == item.end() || !type->is_string()) continue;
    const auto& t = type->get_ref<const std::string&>();
    if (t == "message") {
      // A part without a `type` yields null here, which never equals the string, so it is left out
      // of the answer.
      collect_texts(item, content, [](const json& part) { return part.value("type", json()) == "output_text"; });
    } else if (t == "reasoning") {
      collect_texts(item, reasoning, [](const json&) { return true; });
    }
  }
  CompletionResponse out;
  out.metadata = nullptr;
  // Empty text leaves the field unset, whereas chat_reply passes an empty content string through.
  if (!content.empty()) out.content = std::move(content);
  if (!reasoning.empty()) out.reasoning = ReasoningTrace{std::move(reasoning)};
  out.model = std::string(model);
  out.usage = token_usage(usage);
  return out;
}

LlmResult<CompletionResponse> prompt_reply(std::string_view model, const json& reply) {
  static constexpr FieldSpec kFields[] = {
      {"output", Presence::Optional}, {"error", Presence::Optional}, {"partial", Presence::Optional}};
  std::optional<std::string> output, error;
  std::optional<bool> partial;
  auto st = read_record(reply, RecordName::structure("FalLlmResponse"), kFields, [&](std::size_t i, ValueRef x) {
    return i == 0 ? read_into(x, output) : i == 1 ? read_into(x, error) : read_into(x, partial);
  });
  if (!st) return drovik::unexpected(DrovikError::serialization("fal prompt-string parse: " + st.error().message));
  // A non-null `error` fails the call even when `output` is also present. It is a request error,
  // since the reply itself was decoded properly.
  if (error) return drovik::unexpected(DrovikError::request("fal: " + *error));
  CompletionResponse out;
  out.metadata = nullptr;
  out.content = std::move(output);
  // No finish reason is read from this record, so a reply without an error is given a fixed one;
  // usage stays unset.
  out.finish_reason = "stop";
  out.model = std::string(model);
  return out;
}

}  // namespace

// `model` is the name reported in the result, except that a chat reply naming its own model
// overrides it.
LlmResult<CompletionResponse> parse_fal_llm_response(std::string_view model, const FalLlmEndpoint& endpoint,
                                                     const json& reply) {
  switch (fal_dialect(endpoint)) {
    case 0: return chat_reply(model, reply);
    case 1: return responses_reply(model, reply);
    // The prompt-string formats differ in the media their request bodies carry, but their replies
    // are read alike.
    default: return prompt_reply(model, reply);
  }
}

}  // namespace drovik::llm
