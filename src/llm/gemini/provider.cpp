/*
 * Sends completion requests to the Gemini generate-content interface and turns the answers into
 * one response or a stream of chunks. Both calls choose the model, open a span, build URL and
 * body, and pass them to the shared sending helpers, one with a reader for the whole body, the
 * other wrapping the opened connection in a chunk stream. Whole replies and stream events are
 * decoded by the same functions, but a whole reply separates thoughts from the answer while a
 * stream leaves them in the text. What must outlast a single event is kept in the stream's state,
 * which every payload updates.
 */
#include "llm/gemini/provider.hpp"
#include "llm/http/http.hpp"
#include "runtime/json.hpp"

#include <chrono>

#include "llm/http/curl_client.hpp"
#include "llm/openai/provider.hpp"
#include "llm/pricing.hpp"
#include "llm/provider_call.hpp"
#include "llm/sse_events.hpp"
#include "runtime/log.hpp"

namespace drovik::llm {

namespace {

constexpr std::string_view kGeminiTarget = "drovik_llm::providers::gemini";

// Text and function calls of one list of parts; ids count every part of the list.
void walk_parts(const std::vector<GeminiPart>& parts, bool split_thoughts, std::optional<std::string>& text,
                std::vector<std::string>* thoughts, std::optional<std::string>* signature, std::vector<ToolCall>& calls) {
  // When `split_thoughts` is true, `thoughts` and `signature` must both point to something, as
  // they are written without a check. With false both may be null. `text` stays unset unless a
  // part adds to it, so "no text" and "empty text" remain distinct.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const GeminiPart& p = parts[i];
    if (p.text) {
      if (split_thoughts && p.thought) {
        thoughts->push_back(*p.text);
        // A later signature replaces an earlier one, so the last one read is kept.
        if (p.thought_signature) *signature = p.thought_signature;
      } else {
        // Pieces are joined with no separator: "Hel" and "lo" give "Hello".
        text = text.value_or(std::string()) + *p.text;
      }
    } else if (signature && p.thought_signature) {
      *signature = p.thought_signature;
    }
    // Not an alternative to the text branch: a part holding both yields both. For a text part
    // followed by two calls the ids are gemini_call_1 and gemini_call_2. Missing arguments become
    // JSON null.
    if (p.function_call)
      calls.push_back(ToolCall{"gemini_call_" + std::to_string(i), p.function_call->name,
                               p.function_call->args.value_or(nullptr)});
  }
}

// The message of an event that holds the service's error object instead of candidates: its "message" member (or
// the error itself when it is a text); none for any other event.
std::optional<std::string> gemini_stream_error_message(std::string_view payload) {
  const drovik::Json event = drovik::parse_json_text_library_bounded(payload);
  if (!event.is_object()) return std::nullopt;
  const auto error = event.find("error");
  if (error == event.end()) return std::nullopt;
  // {"error": "busy"} gives "busy", while {"error": {"code": 503}} gives none because it has no
  // message text.
  if (error->is_string()) return error->get<std::string>();
  if (!error->is_object()) return std::nullopt;
  const auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  return message->get<std::string>();
}

}  // namespace

// Instances have to be owned by a shared_ptr, because complete() and stream() call
// shared_from_this(), which throws on an object that is not.
std::shared_ptr<GeminiProvider> GeminiProvider::create(ProviderSettings settings) {
  return std::make_shared<GeminiProvider>(Private{}, std::move(settings));
}

// Works on a copy of the settings, so this provider keeps its own retry rules and calls already
// running on it are unaffected.
std::shared_ptr<GeminiProvider> GeminiProvider::with_retry_config(std::shared_ptr<const RetryConfig> retry) const {
  ProviderSettings copy = s_;
  copy.retry = std::move(retry);
  return create(std::move(copy));
}

LlmResult<std::shared_ptr<GeminiProvider>> gemini_provider(ProviderOptions options) {
  auto s = settings_from_options("gemini", std::move(options), kGeminiBaseUrl, kGeminiDefaultModel);
  if (!s) return drovik::unexpected(std::move(s).error());
  return GeminiProvider::create(std::move(s).value());
}

// The loop variable is an unsigned char for a reason: a negative char is undefined behaviour for
// isalnum and would index kHex out of range. Encoding goes byte by byte, high half first: "/"
// (0x2F) becomes "%2F", and a two-byte UTF-8 character becomes two escapes.
std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Only the model is encoded. The suffix is appended as it stands, so its ":" and "?" keep their
// meaning: "a/b" with ":generateContent" ends in /models/a%2Fb:generateContent.
std::string GeminiProvider::endpoint(std::string_view model, std::string_view suffix) const {
  // "." and ".." alone would still be read as path steps.
  std::string segment = model == "." ? "%2E" : model == ".." ? "%2E%2E" : percent_encode_segment(model);
  return join_url(s_.base_url, "/models/" + segment + std::string(suffix));
}

// The key is put in a header and not in the URL.
LlmResult<HttpRequest> gemini_headers(std::string_view api_key, std::string url, const drovik::Json& body) {
  HttpRequest req = HttpRequest::post(std::move(url));
  req.headers.emplace_back("x-goog-api-key", std::string(api_key));
  return std::move(req).json(body);
}

// Absent or null metadata is a success without usage, which differs from a usage whose counts are
// all zero. Metadata of the wrong shape is an error.
Decoded<std::optional<TokenUsage>> read_gemini_usage(const std::optional<drovik::Json>& meta) {
  if (!meta || meta->is_null()) return std::optional<TokenUsage>();
  static constexpr FieldSpec kF[] = {{"promptTokenCount", Presence::Defaulted},
                                     {"candidatesTokenCount", Presence::Defaulted},
                                     {"totalTokenCount", Presence::Defaulted}};
  // Slots follow the order of kF. The total is taken as reported, not added up: a prompt count of
  // 12 and a total of 20 with no candidates count give 12, 0 and 20.
  std::optional<std::uint32_t> counts[3];
  auto st = read_record(ValueRef(*meta), RecordName::structure("GeminiUsageMetadata"), kF,
                        [&](std::size_t i, ValueRef x) { return read_into(x, counts[i]); }, RecordOptions{false, {}, 0});
  if (!st) return drovik::unexpected(std::move(st).error());
  TokenUsage u;
  u.prompt_tokens = counts[0].value_or(0);
  u.completion_tokens = counts[1].value_or(0);
  u.total_tokens = counts[2].value_or(0);
  return std::optional<TokenUsage>(u);
}

// The usage is decoded before the candidates are checked, so unreadable usage is reported even
// when candidates are missing too.
LlmResult<CompletionResponse> read_gemini_completion(std::string_view body) {
  auto invalid = [](const DecodeError& e) {
    return DrovikError::invalid_response(DrovikError::serialization(e.message).to_string());
  };
  auto decoded = parse_gemini_reply(body);
  if (!decoded) return drovik::unexpected(invalid(decoded.error()));
  GeminiReply& reply = *decoded;
  auto usage = read_gemini_usage(reply.usage_metadata);
  if (!usage) return drovik::unexpected(invalid(usage.error()));
  // A missing or null list and an empty one get different messages; the decoder keeps the two
  // cases apart.
  if (!reply.candidates) return drovik::unexpected(DrovikError::invalid_response("no candidates in response"));
  if (reply.candidates->empty()) return drovik::unexpected(DrovikError::invalid_response("empty candidates array"));
  // Only the first candidate is used. This is a reference into `decoded`, whose fields are moved
  // out further down.
  GeminiCandidate& cand = reply.candidates->front();
  CompletionResponse r;
  std::vector<std::string> thoughts;
  std::optional<std::string> signature;
  // A candidate without content is no failure: the response then has no text and no calls but
  // still carries its finish reason and usage.
  if (cand.content && cand.content->parts)
    walk_parts(*cand.content->parts, true, r.content, &thoughts, &signature, r.tool_calls);
  // Thoughts "a" and "b" become the trace "a\nb". The signature belongs to the trace and is passed
  // on only when there is one.
  if (!thoughts.empty()) {
    ReasoningTrace t;
    for (std::size_t i = 0; i < thoughts.size(); ++i) t.text += (i ? "\n" : "") + thoughts[i];
    t.signature = std::move(signature);
    r.reasoning = std::move(t);
  }
  if (cand.grounding_metadata) {
    // Each citation receives the full list of search queries, since the reply does not say here
    // which query found which source.
    drovik::Json queries = cand.grounding_metadata->web_search_queries;
    for (const auto& chunk : cand.grounding_metadata->grounding_chunks) {
      if (!chunk.web) continue;
      Citation c;
      c.url = chunk.web->uri;
      c.title = chunk.web->title;
      c.metadata = {{"web_search_queries", queries}};
      r.citations.push_back(std::move(c));
    }
  }
  // Model and usage have to be set before the cost, which is worked out from both.
  r.model = reply.model_version.value_or("gemini");
  r.usage = *usage;
  r.cost = usage_cost(r.model, r.usage);
  r.finish_reason = std::move(cand.finish_reason);
  r.metadata = nullptr;
  return r;
}

// `self` keeps the provider alive in the coroutine frame until the awaited call has ended, even if
// the caller lets go of it meanwhile.
rt::Task<LlmResult<CompletionResponse>> GeminiProvider::complete(CompletionRequest request) {
  auto self = shared_from_this();
  const std::string model = request.model.value_or(s_.model);
  auto span = completion_call_span(kGeminiTarget, "gemini", model);
  const auto start = std::chrono::steady_clock::now();
  const std::string url = endpoint(model, ":generateContent");
  drovik::Json body = build_gemini_body(request);
  DROVIK_EVENT_IN(span, log::Level::Debug, kGeminiTarget, "Gemini completion request", {"model", model});
  // The reader is passed as a function and turns the received body into the response. A failure to
  // build the request travels in the same argument, as gemini_headers returns a result.
  auto t = send_completion(s_.client, gemini_headers(s_.api_key, url, body), "gemini", {true, std::nullopt},
                           &read_gemini_completion, std::move(span), start);
  co_return co_await std::move(t);
}

// ---- stream ------------------------------------------------------------------------------------

std::optional<LlmResult<StreamChunk>> apply_gemini_sse_payload(std::string_view payload, GeminiStreamState& state) {
  // This marker is not JSON, so it has to be tested before the parser sees it.
  if (payload == "[DONE]") {
    state.finished = true;
    StreamChunk c;
    c.finish_reason = "stop";
    return LlmResult<StreamChunk>(std::move(c));
  }
  auto decoded = parse_gemini_reply(payload);
  // Usage is read only from a reply that decoded; otherwise an empty success stands in, so the
  // next check can cover both failures.
  Decoded<std::optional<TokenUsage>> usage =
      decoded ? read_gemini_usage(decoded->usage_metadata) : Decoded<std::optional<TokenUsage>>(std::nullopt);
  if (!decoded || !usage) {
    const std::string message = !decoded ? decoded.error().message : usage.error().message;
    log_unparsed_sse_payload(kGeminiTarget, "failed to parse Gemini SSE chunk", message, payload);
    return LlmResult<StreamChunk>(drovik::unexpected(DrovikError::stream("failed to parse Gemini SSE chunk: " + message)));
  }
  // Done before the candidates are looked at, so an event with nothing but usage still counts
  // though it yields no chunk. Counts are replaced, not summed: 5 followed by 9 leaves 9.
  if (*usage) state.usage = *usage;
  if (decoded->model_version) state.model = decoded->model_version;
  if (!decoded->candidates || decoded->candidates->empty()) {
    // The service reports a failure that comes up while it streams as an event of its own ({"error": {"code":
    // 503, "message": ..., "status": "UNAVAILABLE"}}): its message is the stream's error, as for an Anthropic
    // error event, rather than leaving the reader with a stream that merely stops early.
    if (auto message = gemini_stream_error_message(payload))
      return LlmResult<StreamChunk>(drovik::unexpected(DrovikError::stream(std::move(*message))));
    // Nothing to hand to the reader; the caller goes on to the next payload.
    return std::nullopt;
  }
  GeminiCandidate& cand = decoded->candidates->front();
  StreamChunk c;
  // Thoughts are not split off here, which is why null may be passed for both of their outputs.
  if (cand.content && cand.content->parts)
    walk_parts(*cand.content->parts, false, c.delta, nullptr, nullptr, c.tool_calls);
  c.finish_reason = std::move(cand.finish_reason);
  if (c.finish_reason) state.finished = true;
  return LlmResult<StreamChunk>(std::move(c));
}

// Returns at the first payload that yields a chunk or an error and leaves the rest of the buffer
// for the next call. None means that the available payloads gave nothing and more bytes are
// needed.
std::optional<LlmResult<StreamChunk>> parse_gemini_sse_chunk(std::string& buffer, GeminiStreamState& state) {
  while (auto payload = take_sse_data_payload(buffer)) {
    if (auto item = apply_gemini_sse_payload(*payload, state)) return item;
  }
  return std::nullopt;
}

namespace {

// Usage and cost reflect the events read so far, so they are final only once the stream has been
// read to its end.
class GeminiChunkStream final : public SseEventStream {
 public:
  GeminiChunkStream(HttpByteStreamPtr body, std::string model) : SseEventStream(std::move(body)), model_(std::move(model)) {}
  std::optional<TokenUsage> usage() const override { return state_.usage; }
  // Prefers the model named by the reply and falls back to the one requested until an event names
  // it.
  std::optional<double> cost() const override { return usage_cost(state_.model.value_or(model_), state_.usage); }

 protected:
  std::optional<LlmResult<StreamChunk>> on_payload(std::string_view payload) override {
    return apply_gemini_sse_payload(payload, state_);
  }
  bool reply_complete() const override { return state_.finished; }

 private:
  std::string model_;
  GeminiStreamState state_;
};

}  // namespace

// A failure to open the connection is the result of this call; failures after that arrive as items
// of the stream.
rt::Task<LlmResult<ChunkStreamPtr>> GeminiProvider::stream(CompletionRequest request) {
  auto self = shared_from_this();
  const std::string model = request.model.value_or(s_.model);
  auto span = stream_call_span(kGeminiTarget, "gemini", model);
  const auto start = std::chrono::steady_clock::now();
  // "alt=sse" asks for server-sent events, the format the chunk stream reads.
  const std::string url = endpoint(model, ":streamGenerateContent?alt=sse");
  drovik::Json body = build_gemini_body(request);
  DROVIK_EVENT_IN(span, log::Level::Debug, kGeminiTarget, "Gemini streaming request", {"model", model});
  auto t = open_event_stream(s_.client, gemini_headers(s_.api_key, url, body), "gemini", {true, std::nullopt},
                             std::move(span), start);
  auto opened = co_await std::move(t);
  if (!opened) co_return drovik::unexpected(std::move(opened).error());
  co_return ChunkStreamPtr(std::make_unique<GeminiChunkStream>(std::move(opened).value(), model));
}

}  // namespace drovik::llm
