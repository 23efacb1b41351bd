/*
 * Sends a non-streamed Messages call and turns the reply into a CompletionResponse. The complete
 * method builds the body, wraps it in a request with the key and version headers, and hands that
 * request to send_completion together with read_anthropic_completion as the reader. Reading has
 * two stages: the JSON is first decoded into local records, then the content blocks are folded
 * into one text, a list of tool calls and at most one reasoning trace. Settings are not changed
 * after construction, so a different retry setup means a new provider object.
 */
#include "llm/anthropic/provider.hpp"
#include "llm/http/http.hpp"
#include "runtime/json.hpp"

#include <array>
#include <chrono>

#include "llm/anthropic/records.hpp"
#include "llm/http/curl_client.hpp"
#include "llm/openai/provider.hpp"
#include "llm/pricing.hpp"
#include "llm/provider_call.hpp"
#include "runtime/log.hpp"

namespace drovik::llm {

namespace {

constexpr std::string_view kAnthropicTarget = "drovik_llm::providers::anthropic";
// The order must match AnthropicBlockType, because read_block casts the index of the matched tag
// straight to that enum. records.cpp holds a second table in the same order, so a new block type
// has to be added to both.
constexpr std::array<std::string_view, 4> kBlockTags = {"text", "tool_use", "thinking", "redacted_thinking"};

struct Block {
  AnthropicBlockType type = AnthropicBlockType::Text;
  std::string text;  // text, thinking
  std::string id, name;
  drovik::Json input;
  std::optional<std::string> signature;
};

Decoded<Block> read_block(ValueRef v) {
  auto tag = read_tag(v, "type", "internally tagged enum ContentBlock", kBlockTags);
  if (!tag) return drovik::unexpected(std::move(tag).error());
  Block b;
  b.type = static_cast<AnthropicBlockType>(*tag);
  const RecordOptions opts = variant_fields_options(v, "type");
  DecodeStatus st;
  switch (b.type) {
    case AnthropicBlockType::Text: {
      static constexpr FieldSpec kF[] = {{"text"}};
      st = read_record(v, RecordName::variant("ContentBlock", "Text"), kF,
                       [&](std::size_t, ValueRef x) { return read_into(x, b.text); }, opts);
      break;
    }
    case AnthropicBlockType::ToolUse: {
      static constexpr FieldSpec kF[] = {{"id"}, {"name"}, {"input"}};
      st = read_record(
          v, RecordName::variant("ContentBlock", "ToolUse"), kF,
          [&](std::size_t i, ValueRef x) {
            return i == 0 ? read_into(x, b.id) : i == 1 ? read_into(x, b.name) : read_into(x, b.input);
          },
          opts);
      break;
    }
    case AnthropicBlockType::Thinking: {
      // The signature may be missing, and the optional then stays empty; the thinking text itself
      // is not marked as defaulted.
      static constexpr FieldSpec kF[] = {{"thinking"}, {"signature", Presence::Defaulted}};
      st = read_record(
          v, RecordName::variant("ContentBlock", "Thinking"), kF,
          [&](std::size_t i, ValueRef x) { return i == 0 ? read_into(x, b.text) : read_into(x, b.signature); }, opts);
      break;
    }
    case AnthropicBlockType::RedactedThinking: {
      static constexpr FieldSpec kF[] = {{"data"}};
      // The data is decoded so that a malformed block fails the reply, then discarded: later code
      // needs only the block's type.
      std::string data;
      st = read_record(v, RecordName::variant("ContentBlock", "RedactedThinking"), kF,
                       [&](std::size_t, ValueRef x) { return read_into(x, data); }, opts);
      break;
    }
  }
  if (!st) return drovik::unexpected(std::move(st).error());
  return b;
}

// Both counts required.
Decoded<std::optional<TokenUsage>> read_usage(ValueRef v) {
  // A null usage counts as no usage and is not an error.
  if (v.is_null()) return std::optional<TokenUsage>();
  static constexpr FieldSpec kF[] = {{"input_tokens"}, {"output_tokens"}};
  std::uint32_t in = 0, out = 0;
  auto st = read_record(v, RecordName::structure("AnthropicUsage"), kF,
                        [&](std::size_t i, ValueRef x) { return read_into(x, i == 0 ? in : out); });
  if (!st) return drovik::unexpected(std::move(st).error());
  TokenUsage u;
  u.prompt_tokens = in;
  u.completion_tokens = out;
  // The adder works on whole TokenUsage values, so each count is wrapped as a first field and the
  // sum is read back from that field: 12 in and 30 out give a total of 42.
  u.total_tokens = TokenUsage::saturating_add(TokenUsage{in}, TokenUsage{out}).prompt_tokens;
  return std::optional<TokenUsage>(u);
}

struct Reply {
  std::vector<Block> content;
  std::string model;
  std::optional<std::string> stop_reason;
  std::optional<TokenUsage> usage;
};

Decoded<Reply> read_reply(ValueRef v) {
  static constexpr FieldSpec kF[] = {
      {"content"}, {"model"}, {"stop_reason", Presence::Optional}, {"usage", Presence::Optional}};
  Reply r;
  // The index passed to the callback is the position in kF, so the cases must follow the order of
  // that list. One bad content block fails the whole reply.
  auto st = read_record(v, RecordName::structure("AnthropicResponse"), kF, [&](std::size_t i, ValueRef x) -> DecodeStatus {
    switch (i) {
      case 0: return take(read_list<Block>(x, read_block), r.content);
      case 1: return read_into(x, r.model);
      case 2: return read_into(x, r.stop_reason);
      default: return take(read_usage(x), r.usage);
    }
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return r;
}

}  // namespace

std::shared_ptr<AnthropicProvider> AnthropicProvider::create(ProviderSettings settings) {
  return std::make_shared<AnthropicProvider>(Private{}, std::move(settings));
}

LlmResult<std::shared_ptr<AnthropicProvider>> AnthropicProvider::from_options(ProviderOptions options) {
  auto s = settings_from_options("anthropic", std::move(options), kAnthropicBaseUrl, kAnthropicDefaultModel);
  if (!s) return drovik::unexpected(std::move(s).error());
  return create(std::move(s).value());
}

std::shared_ptr<AnthropicProvider> AnthropicProvider::with_retry_config(std::shared_ptr<const RetryConfig> retry) const {
  ProviderSettings copy = s_;
  copy.retry = std::move(retry);
  return create(std::move(copy));
}

LlmResult<HttpRequest> AnthropicProvider::request_for(const drovik::Json& body) const {
  HttpRequest req = HttpRequest::post(join_url(s_.base_url, "/messages"));
  req.headers.emplace_back("x-api-key", s_.api_key);
  req.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
  return std::move(req).json(body);
}

LlmResult<CompletionResponse> read_anthropic_completion(std::string_view body) {
  auto decoded = read_json_text<Reply>(body, read_reply);
  if (!decoded) return drovik::unexpected(
      DrovikError::invalid_response(DrovikError::serialization(decoded.error().message).to_string()));
  Reply& reply = *decoded;
  CompletionResponse r;
  std::string text, thinking;
  // This flag separates a reply with an empty text block, whose content is "", from one with no
  // text block, whose content stays unset, as when the model only calls tools.
  bool any_text = false, redacted = false;
  std::optional<std::string> signature;
  for (auto& b : reply.content) {
    switch (b.type) {
      case AnthropicBlockType::Text:
        text += b.text;
        any_text = true;
        break;
      case AnthropicBlockType::ToolUse:
        r.tool_calls.push_back(ToolCall{std::move(b.id), std::move(b.name), std::move(b.input)});
        break;
      case AnthropicBlockType::Thinking:
        thinking += b.text;
        // Thinking text from several blocks is joined without a separator, while the trace holds
        // one signature, so the last one present wins.
        if (b.signature) signature = std::move(b.signature);
        break;
      case AnthropicBlockType::RedactedThinking: redacted = true; break;
    }
  }
  if (any_text) r.content = std::move(text);
  // A redacted block alone still produces a trace, with empty text and the flag set, so callers
  // can tell that reasoning took place.
  if (!thinking.empty() || redacted) {
    ReasoningTrace t;
    t.text = std::move(thinking);
    t.signature = std::move(signature);
    t.redacted = redacted;
    r.reasoning = std::move(t);
  }
  r.usage = reply.usage;
  r.model = std::move(reply.model);
  r.finish_reason = std::move(reply.stop_reason);
  // Runs after the model and usage have been stored, because the price is worked out from both.
  // The model is the one named in the reply, which may differ from the one requested.
  r.cost = usage_cost(r.model, r.usage);
  r.metadata = nullptr;
  return r;
}

rt::Task<LlmResult<CompletionResponse>> AnthropicProvider::complete(CompletionRequest request) {
  // Holds the provider alive while the coroutine is suspended. The object must already be owned by
  // a shared_ptr, as create ensures; otherwise shared_from_this throws.
  auto self = shared_from_this();
  const std::string model = request.model.value_or(s_.model);
  auto span = completion_call_span(kAnthropicTarget, "anthropic", model);
  const auto start = std::chrono::steady_clock::now();
  drovik::Json body = build_anthropic_messages_body(s_.model, request, false);
  DROVIK_EVENT_IN(span, log::Level::Debug, kAnthropicTarget, "Anthropic completion request", {"model", oai_body_model(body)});
  // The result of request_for is passed on unchecked by this method, so a failure to build the
  // request is left to send_completion.
  auto t = send_completion(s_.client, request_for(body), "anthropic", {}, &read_anthropic_completion, std::move(span), start);
  co_return co_await std::move(t);
}

}  // namespace drovik::llm
