// Streaming of the Anthropic Messages interface: one JSON event per data line.
#include <chrono>

#include "llm/anthropic/provider.hpp"
#include "llm/anthropic/records.hpp"
#include "llm/openai/provider.hpp"
#include "llm/pricing.hpp"
#include "llm/provider_call.hpp"
#include "llm/sse_events.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace drovik::llm {

namespace {

constexpr std::string_view kAnthropicStreamTarget = "drovik_llm::providers::anthropic";

// Options for payloads nested in block start and delta events. They name the type key, which has
// already been read separately to choose the record's fields.
const RecordOptions kTaggedPayload{false, "type", 0};

StreamChunk text_chunk(std::string text) {
  StreamChunk c;
  c.delta = std::move(text);
  return c;
}
StreamChunk reasoning_chunk(std::string text) {
  StreamChunk c;
  c.reasoning_delta = std::move(text);
  return c;
}
StreamChunk finish_chunk(std::string reason) {
  StreamChunk c;
  c.finish_reason = std::move(reason);
  return c;
}

using Item = std::optional<LlmResult<StreamChunk>>;

Item chunk_item(StreamChunk c) { return LlmResult<StreamChunk>(std::move(c)); }

// Gives null both when no fragment arrived and when the joined text is not valid JSON, so bad
// arguments do not end the stream and the call is still delivered.
drovik::Json parse_arguments(std::string_view text) {
  if (text.empty()) return nullptr;
  auto j = drovik::parse_json_text_library_bounded(text);
  if (j.is_discarded()) return nullptr;
  return j;
}

// One event, decoded and applied. A decoding failure is returned as the decoder's error.
Decoded<Item> apply_event(ValueRef ev, AnthropicStreamState& state) {
  // There are three outcomes: an empty item when the event has nothing to show, an item with a
  // chunk or a service error, and a decode error. In each case the state is changed only after the
  // event's fields have been read, so an event that fails to decode leaves it as it was.
  auto tag = read_stream_event_tag(ev);
  if (!tag) return drovik::unexpected(std::move(tag).error());
  const RecordOptions opts = variant_fields_options(ev, "type");
  auto name = [&](std::string_view v) { return RecordName::variant("StreamEvent", v); };
  switch (*tag) {
    case AnthropicStreamEventType::MessageStart: {
      static constexpr FieldSpec kF[] = {{"message"}};
      MessageStartPayload p;
      auto st = read_record(ev, name("MessageStart"), kF,
                            [&](std::size_t, ValueRef x) { return take(MessageStartPayload::deserialize(x), p); }, opts);
      if (!st) return drovik::unexpected(std::move(st).error());
      if (p.model) state.model = std::move(p.model);
      if (p.usage) {
        state.input_tokens = p.usage->input_tokens;
        // Zero also stands for a missing count in this record, so it is not stored. The output
        // count then stays unset until a message_delta event brings one.
        if (p.usage->output_tokens) state.output_tokens = p.usage->output_tokens;
      }
      return Item();
    }
    case AnthropicStreamEventType::ContentBlockStart: {
      static constexpr FieldSpec kF[] = {{"index"}, {"content_block"}};
      // The index is decoded, so a malformed one fails the event, but it is not used to find a
      // block. The code relies on blocks arriving one after another: start, deltas, stop.
      std::uint64_t index = 0;
      AnthropicBlockType type = AnthropicBlockType::Text;
      std::string a, b;  // text / thinking / data, or id and name
      auto st = read_record(
          ev, name("ContentBlockStart"), kF,
          [&](std::size_t i, ValueRef x) -> DecodeStatus {
            if (i == 0) return read_into(x, index);
            // The tag has to be read first because it decides which fields the rest of the same
            // object must have.
            if (auto st = take(read_content_block_start_tag(x), type); !st) return st;
            switch (type) {
              case AnthropicBlockType::Text: {
                static constexpr FieldSpec kB[] = {{"text"}};
                return read_record(x, RecordName::variant("ContentBlockStartPayload", "Text"), kB,
                                   [&](std::size_t, ValueRef y) { return read_into(y, a); }, kTaggedPayload);
              }
              case AnthropicBlockType::ToolUse: {
                static constexpr FieldSpec kB[] = {{"id"}, {"name"}};
                return read_record(
                    x, RecordName::variant("ContentBlockStartPayload", "ToolUse"), kB,
                    [&](std::size_t k, ValueRef y) { return read_into(y, k == 0 ? a : b); }, kTaggedPayload);
              }
              case AnthropicBlockType::Thinking: {
                static constexpr FieldSpec kB[] = {{"thinking", Presence::Defaulted}};
                return read_record(x, RecordName::variant("ContentBlockStartPayload", "Thinking"), kB,
                                   [&](std::size_t, ValueRef y) { return read_into(y, a); }, kTaggedPayload);
              }
              case AnthropicBlockType::RedactedThinking: {
                static constexpr FieldSpec kB[] = {{"data", Presence::Defaulted}};
                return read_record(x, RecordName::variant("ContentBlockStartPayload", "RedactedThinking"), kB,
                                   [&](std::size_t, ValueRef y) { return read_into(y, a); }, kTaggedPayload);
              }
            }
            return {};
          },
          opts);
      if (!st) return drovik::unexpected(std::move(st).error());
      switch (type) {
        case AnthropicBlockType::Text: return Item();
        case AnthropicBlockType::ToolUse:
          // Opens a call with empty argument text. Nothing is yielded yet, as the arguments follow
          // in delta events and the call is sent when its block stops.
          state.pending.push_back(AnthropicPendingToolCall{std::move(a), std::move(b), {}});
          return Item();
        case AnthropicBlockType::Thinking:
          if (a.empty()) return Item();
          return chunk_item(reasoning_chunk(std::move(a)));
        // The encrypted data is not passed on; a fixed marker tells the reader of the stream that
        // reasoning was withheld.
        case AnthropicBlockType::RedactedThinking: return chunk_item(reasoning_chunk("[redacted]"));
      }
      return Item();
    }
    case AnthropicStreamEventType::ContentBlockDelta: {
      static constexpr FieldSpec kF[] = {{"index"}, {"delta"}};
      std::uint64_t index = 0;
      AnthropicDeltaType type = AnthropicDeltaType::TextDelta;
      std::string text;
      // Both tables are indexed by AnthropicDeltaType and must keep its order. An input_json_delta
      // has index 1, so its text is read from partial_json and errors name InputJsonDelta.
      static constexpr std::string_view kFieldOf[] = {"text", "partial_json", "thinking", "signature"};
      static constexpr std::string_view kVariantOf[] = {"TextDelta", "InputJsonDelta", "ThinkingDelta",
                                                        "SignatureDelta"};
      auto st = read_record(
          ev, name("ContentBlockDelta"), kF,
          [&](std::size_t i, ValueRef x) -> DecodeStatus {
            if (i == 0) return read_into(x, index);
            if (auto st = take(read_content_block_delta_tag(x), type); !st) return st;
            const auto k = static_cast<std::size_t>(type);
            // Built for each event and not static, because the key depends on the delta type just
            // read.
            const FieldSpec fields[] = {{kFieldOf[k]}};
            return read_record(x, RecordName::variant("ContentBlockDeltaPayload", kVariantOf[k]), fields,
                               [&](std::size_t, ValueRef y) { return read_into(y, text); }, kTaggedPayload);
          },
          opts);
      if (!st) return drovik::unexpected(std::move(st).error());
      switch (type) {
        case AnthropicDeltaType::TextDelta: return chunk_item(text_chunk(std::move(text)));
        case AnthropicDeltaType::InputJsonDelta:
          // Fragments may break anywhere, even inside a key, so they are only joined here and
          // parsed at the stop event: {"ci followed by ty":"Oslo"} becomes {"city":"Oslo"}. A
          // fragment with no open call is ignored.
          if (!state.pending.empty()) state.pending.back().input_json += text;
          return Item();
        case AnthropicDeltaType::ThinkingDelta: return chunk_item(reasoning_chunk(std::move(text)));
        // The signature must decode but yields nothing, so streamed reasoning carries text only.
        case AnthropicDeltaType::SignatureDelta: return Item();
      }
      return Item();
    }
    case AnthropicStreamEventType::ContentBlockStop: {
      static constexpr FieldSpec kF[] = {{"index"}};
      std::uint64_t index = 0;
      auto st = read_record(ev, name("ContentBlockStop"), kF,
                            [&](std::size_t, ValueRef x) { return read_into(x, index); }, opts);
      if (!st) return drovik::unexpected(std::move(st).error());
      // Text and thinking blocks also send a stop event. They put nothing on the stack, so an
      // empty stack means there is no call to deliver.
      if (state.pending.empty()) return Item();
      AnthropicPendingToolCall call = std::move(state.pending.back());
      state.pending.pop_back();
      StreamChunk c;
      c.tool_calls.push_back(ToolCall{std::move(call.id), std::move(call.name), parse_arguments(call.input_json)});
      return chunk_item(std::move(c));
    }
    case AnthropicStreamEventType::MessageDelta: {
      static constexpr FieldSpec kF[] = {{"delta"}, {"usage", Presence::Defaulted}};
      MessageDeltaPayload delta;
      // Optionals keep an absent count apart from zero, so a missing value does not overwrite an
      // earlier one. If message_start gave 25 input tokens and this event has only 40 output
      // tokens, the state ends with 25 and 40.
      std::optional<std::uint32_t> output, input;
      auto st = read_record(
          ev, name("MessageDelta"), kF,
          [&](std::size_t i, ValueRef x) -> DecodeStatus {
            if (i == 0) return take(MessageDeltaPayload::deserialize(x), delta);
            if (x.is_null()) return {};
            static constexpr FieldSpec kU[] = {{"output_tokens"}, {"input_tokens", Presence::Defaulted}};
            return read_record(
                x, RecordName::structure("MessageDeltaUsage"), kU,
                [&](std::size_t k, ValueRef y) { return read_into(y, k == 0 ? output : input); },
                RecordOptions{false, {}, 0});
          },
          opts);
      if (!st) return drovik::unexpected(std::move(st).error());
      // Counts replace the stored ones and are not added, since the service reports running
      // totals. They are stored before the stop reason is looked at, so usage is updated even when
      // the event yields no chunk.
      if (output) state.output_tokens = output;
      if (input) state.input_tokens = input;
      if (!delta.stop_reason) return Item();
      // Also makes reply_complete true, so the reply counts as finished from here on, before
      // message_stop has arrived.
      state.stop_reason_sent = true;
      return chunk_item(finish_chunk(std::move(*delta.stop_reason)));
    }
    case AnthropicStreamEventType::MessageStop:
      // The stop reason came with message_delta; "end_turn" only stands in when none did.
      if (state.stop_reason_sent) return Item();
      state.stop_reason_sent = true;
      return chunk_item(finish_chunk("end_turn"));
    case AnthropicStreamEventType::Ping: return Item();
    case AnthropicStreamEventType::Error: {
      static constexpr FieldSpec kF[] = {{"error"}};
      std::string message;
      auto st = read_record(
          ev, name("Error"), kF,
          [&](std::size_t, ValueRef x) {
            static constexpr FieldSpec kE[] = {{"message"}};
            return read_record(x, RecordName::structure("StreamErrorPayload"), kE,
                               [&](std::size_t, ValueRef y) { return read_into(y, message); },
                               RecordOptions{false, {}, 0});
          },
          opts);
      if (!st) return drovik::unexpected(std::move(st).error());
      // The decode succeeded, so the service's error travels inside the item. The caller returns
      // it unchanged, without the log entry and the message prefix used for events that cannot be
      // parsed.
      return Item(LlmResult<StreamChunk>(drovik::unexpected(DrovikError::stream(std::move(message)))));
    }
  }
  return Item();
}

// Connects the shared event-stream base to the Anthropic decoder. The base supplies payloads
// through on_payload, and the state kept here carries open tool calls, token counts and the finish
// flag from one payload to the next.
class AnthropicChunkStream final : public SseEventStream {
 public:
  AnthropicChunkStream(HttpByteStreamPtr body, std::string model) : SseEventStream(std::move(body)), model_(std::move(model)) {}

  std::optional<TokenUsage> usage() const override {
    // Reports nothing until at least one count has arrived. After that a missing side counts as 0,
    // so calling this in mid-stream can give a partial figure.
    if (!state_.input_tokens && !state_.output_tokens) return std::nullopt;
    TokenUsage u;
    u.prompt_tokens = state_.input_tokens.value_or(0);
    u.completion_tokens = state_.output_tokens.value_or(0);
    // The sum is made in 64 bits and then capped, as two 32-bit counts can overflow: 4294967290
    // plus 10 is 4294967300 and is reported as 4294967295, where a 32-bit sum would wrap to 4.
    const std::uint64_t total = std::uint64_t(u.prompt_tokens) + u.completion_tokens;
    u.total_tokens = total > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(total);
    return u;
  }
  // Prices by the model the service named in message_start, falling back to the requested one if
  // none was given.
  std::optional<double> cost() const override { return usage_cost(state_.model.value_or(model_), usage()); }

 protected:
  std::optional<LlmResult<StreamChunk>> on_payload(std::string_view payload) override {
    return apply_anthropic_sse_payload(payload, state_);
  }
  // The stop reason comes with message_delta or, failing that, message_stop.
  bool reply_complete() const override { return state_.stop_reason_sent; }

 private:
  std::string model_;
  AnthropicStreamState state_;
};

}  // namespace

std::optional<LlmResult<StreamChunk>> apply_anthropic_sse_payload(std::string_view payload,
                                                                  AnthropicStreamState& state) {
  auto node = parse_json_text(payload);
  // Text that is not JSON and JSON that is not a valid event end up in the same error path below.
  // The parsed node is a local that outlives the ValueRef built over it.
  Decoded<Item> applied = node ? apply_event(ValueRef(*node), state) : Decoded<Item>(drovik::unexpected(node.error()));
  if (applied) return std::move(applied).value();
  const std::string& message = applied.error().message;
  log_unparsed_sse_payload(kAnthropicStreamTarget, "failed to parse Anthropic SSE event", message, payload);
  // A bad event is returned as an error item and not skipped, so the consumer learns that part of
  // the reply could not be read.
  return LlmResult<StreamChunk>(drovik::unexpected(DrovikError::stream("failed to parse SSE event: " + message)));
}

std::optional<LlmResult<StreamChunk>> parse_anthropic_sse_event(std::string& buffer, AnthropicStreamState& state) {
  // Events that yield nothing, such as ping, are passed over in the same call. The loop stops at
  // the first chunk or error and leaves later lines in the buffer for the next call; an empty
  // result means no further payload could be taken from it.
  while (auto payload = take_sse_data_payload(buffer)) {
    if (auto item = apply_anthropic_sse_payload(*payload, state)) return item;
  }
  return std::nullopt;
}

rt::Task<LlmResult<ChunkStreamPtr>> AnthropicProvider::stream(CompletionRequest request) {
  // Keeps the provider alive until the stream is open. The returned stream holds its own body and
  // model name and has no reference back to the provider.
  auto self = shared_from_this();
  const std::string model = request.model.value_or(s_.model);
  auto span = stream_call_span(kAnthropicStreamTarget, "anthropic", model);
  const auto start = std::chrono::steady_clock::now();
  drovik::Json body = build_anthropic_messages_body(s_.model, request, true);
  DROVIK_EVENT_IN(span, log::Level::Debug, kAnthropicStreamTarget, "Anthropic streaming request", {"model", oai_body_model(body)});
  auto t = open_event_stream(s_.client, request_for(body), "anthropic", {false, "streaming error"}, std::move(span), start);
  auto opened = co_await std::move(t);
  // Errors up to this point fail the call itself; later ones arrive as items of the stream.
  if (!opened) co_return drovik::unexpected(std::move(opened).error());
  co_return ChunkStreamPtr(std::make_unique<AnthropicChunkStream>(std::move(opened).value(), model));
}

}  // namespace drovik::llm
