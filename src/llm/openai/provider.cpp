/*
 * Sends chat requests to the OpenAI chat-completions endpoint and maps the replies to the
 * library's own response type. Both complete and stream build a JSON body, attach the key through
 * chat_request, send it and check the status; they part ways at the reply. The first decodes the
 * whole body with read_oai_completion and map_oai_response, while the second hands the open body
 * and its log span to an SseChunkStream. The free functions at the end hold no provider state and
 * take what they need as arguments.
 */
#include "llm/openai/provider.hpp"
#include "llm/http/http.hpp"
#include "runtime/json.hpp"

#include <chrono>

#include "llm/http/curl_client.hpp"
#include "llm/openai/chat_body.hpp"
#include "llm/openai/sse.hpp"
#include "llm/pricing.hpp"
#include "llm/redact.hpp"
#include "runtime/log.hpp"
#include "runtime/util.hpp"

namespace drovik::llm {

namespace {
constexpr std::string_view kOpenAiTarget = "drovik_llm::providers::openai";
}  // namespace

OpenAiProvider::OpenAiProvider(Private, std::string api_key, std::string base_url, std::string default_model,
                               HttpClientHandle client, std::shared_ptr<const RetryConfig> retry)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      default_model_(std::move(default_model)),
      client_(std::move(client)),
      retry_(std::move(retry)) {}

// Instances must be owned by a shared_ptr, because complete and stream call shared_from_this;
// building them here ensures that.
std::shared_ptr<OpenAiProvider> OpenAiProvider::create(std::string api_key, std::string base_url,
                                                       std::string default_model, HttpClientHandle client,
                                                       std::shared_ptr<const RetryConfig> retry) {
  return std::make_shared<OpenAiProvider>(Private{}, std::move(api_key), std::move(base_url), std::move(default_model),
                                          std::move(client), std::move(retry));
}

LlmResult<std::shared_ptr<OpenAiProvider>> OpenAiProvider::from_options(ProviderOptions options) {
  auto key = resolve_provider_api_key("openai", std::move(options.api_key));
  if (!key) return drovik::unexpected(std::move(key).error());
  return create(std::move(key).value(), options.base_url.value_or(std::string(kOpenAiBaseUrl)),
                options.model.value_or(std::string(kOpenAiDefaultModel)), DefaultHttpClient::with_default_config());
}

// The new provider shares this one's HTTP client and copies the rest. The setting is only carried
// along: complete and stream do not read it.
std::shared_ptr<OpenAiProvider> OpenAiProvider::with_retry_config(std::shared_ptr<const RetryConfig> retry) const {
  return create(api_key_, base_url_, default_model_, client_, std::move(retry));
}

// The base URL goes through redact_url before it is printed, and the key is replaced by fixed
// text, so its length does not show either.
std::string OpenAiProvider::debug() const {
  return "OpenAiProvider { base_url: " + rt::debug_quote(redact_url(base_url_)) + ", default_model: " +
         rt::debug_quote(default_model_) + ", api_key: <redacted> }";
}

// Takes the reply by value so that its strings can be moved out. Only the first choice is used and
// further ones are dropped; a reply with no choices is an error.
LlmResult<CompletionResponse> map_oai_response(OaiResponse reply, bool keep_extras) {
  if (reply.choices.empty()) return drovik::unexpected(DrovikError::invalid_response("empty choices array"));
  OaiChoice& choice = reply.choices.front();
  CompletionResponse r;
  r.model = std::move(reply.model);
  r.content = std::move(choice.message.content);
  for (auto& tc : choice.message.tool_calls) {
    auto args = drovik::parse_json_text_library_bounded(tc.function.arguments);
    // Arguments arrive as JSON text inside a string. Text that does not parse, such as {"a": cut
    // off there, becomes null and the tool call is kept, so one bad call does not fail the whole
    // reply.
    if (args.is_discarded()) args = nullptr;
    r.tool_calls.push_back(ToolCall{std::move(tc.id), std::move(tc.function.name), std::move(args)});
  }
  if (reply.usage) {
    const auto& u = *reply.usage;
    r.usage = TokenUsage{u.prompt_tokens, u.completion_tokens, u.total_tokens, u.reasoning_tokens, u.cached_tokens, 0, 0};
  }
  r.finish_reason = std::move(choice.finish_reason);
  // Reasoning and citations are copied only on request; otherwise they are dropped silently, even
  // when the service sent them.
  if (keep_extras) {
    auto& m = choice.message;
    if (m.reasoning_content || m.reasoning) {
      ReasoningTrace t;
      // When both fields are present, reasoning_content wins and reasoning is ignored.
      t.text = m.reasoning_content ? *m.reasoning_content : *m.reasoning;
      r.reasoning = std::move(t);
    }
    for (const auto& c : m.citations) r.citations.push_back(citation_from_json(c));
  }
  r.metadata = nullptr;
  // Must come after model and usage are filled in, as the cost is worked out from both. The model
  // is the one named in the reply, which can differ from the one requested.
  r.cost = usage_cost(r.model, r.usage);
  return r;
}

LlmResult<HttpRequest> OpenAiProvider::chat_request(const std::string& url, const drovik::Json& body) const {
  HttpRequest req = HttpRequest::post(url);
  remember_secret(api_key_);
  req.headers.emplace_back("Authorization", "Bearer " + api_key_);
  return std::move(req).json(body);
}

rt::Task<LlmResult<CompletionResponse>> OpenAiProvider::complete(CompletionRequest request) {
  // Keeps the provider, and with it client_ and the key, alive across the co_await below.
  auto self = shared_from_this();
  const std::string model = request.model.value_or(default_model_);
  // The empty fields are placeholders that record_completion_span fills after a successful decode.
  // On an early error return they stay empty, the duration included.
  auto span = DROVIK_SPAN(log::Level::Info, kOpenAiTarget, "llm.complete", {"provider", "openai"}, {"model", model},
                          {"prompt_tokens", log::empty}, {"completion_tokens", log::empty},
                          {"total_tokens", log::empty}, {"duration_ms", log::empty}, {"finish_reason", log::empty});
  const auto start = std::chrono::steady_clock::now();
  drovik::Json body = build_openai_chat_body(default_model_, request, false);
  // The model is read back from the finished body, so the event shows what is really being sent.
  DROVIK_EVENT_IN(span, log::Level::Debug, kOpenAiTarget, "OpenAI completion request", {"model", oai_body_model(body)});
  const std::string url = join_url(base_url_, "/chat/completions");
  auto built = chat_request(url, body);
  if (!built) co_return drovik::unexpected(std::move(built).error());
  auto reply = co_await client_->send(std::move(built).value());
  if (!reply) co_return drovik::unexpected(std::move(reply).error());
  if (auto err = check_status("openai", url, *reply)) co_return drovik::unexpected(std::move(*err));
  // Extras are turned off, so replies from this provider carry no reasoning trace or citations.
  auto mapped = read_oai_completion(reply->body, false);
  if (!mapped) co_return mapped;
  record_completion_span(span, start, *mapped);
  co_return mapped;
}

rt::Task<LlmResult<ChunkStreamPtr>> OpenAiProvider::stream(CompletionRequest request) {
  auto self = shared_from_this();
  const std::string model = request.model.value_or(default_model_);
  auto span = DROVIK_SPAN(log::Level::Info, kOpenAiTarget, "llm.stream", {"provider", "openai"}, {"model", model},
                          {"duration_ms", log::empty}, {"chunk_count", log::empty}, {"prompt_tokens", log::empty},
                          {"completion_tokens", log::empty}, {"total_tokens", log::empty},
                          {"finish_reason", log::empty});
  const auto start = std::chrono::steady_clock::now();
  drovik::Json body = build_openai_chat_body(default_model_, request, true);
  DROVIK_EVENT_IN(span, log::Level::Debug, kOpenAiTarget, "OpenAI streaming request", {"model", oai_body_model(body)});
  const std::string url = join_url(base_url_, "/chat/completions");
  auto built = chat_request(url, body);
  if (!built) co_return drovik::unexpected(std::move(built).error());
  auto reply = co_await client_->send_streaming(std::move(built).value());
  if (!reply) co_return drovik::unexpected(std::move(reply).error());
  // Only the status and headers are checked, because the body has not been read yet and still
  // belongs to the stream.
  if (auto err = check_stream_status("openai", url, reply->status, reply->headers))
    co_return drovik::unexpected(std::move(*err));
  // This measures the time until the stream opened, not until its last chunk. It has to be
  // recorded before the span is moved into the stream object on the next line.
  span.record("duration_ms", oai_elapsed_ms(start));
  co_return ChunkStreamPtr(std::make_unique<SseChunkStream>(std::move(reply->body), std::move(span), model));
}

// A parse failure is wrapped as an invalid response that keeps the parser's text, so callers see
// the same error kind as for an empty choices array.
LlmResult<CompletionResponse> read_oai_completion(std::string_view body, bool keep_extras) {
  auto parsed = parse_oai_response(body);
  if (!parsed) return drovik::unexpected(DrovikError::invalid_response(parsed.error().to_string()));
  return map_oai_response(std::move(parsed).value(), keep_extras);
}

// Needs a start taken from the steady clock, so changes to the system time do not distort the
// result.
std::uint64_t oai_elapsed_ms(std::chrono::steady_clock::time_point start) {
  return rt::millis_saturating(std::chrono::steady_clock::now() - start);
}

// Returns the text "null" when the model is absent or not a string, so logging never fails on an
// odd body.
std::string oai_body_model(const drovik::Json& body) {
  auto it = body.find("model");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string("null");
}

void record_completion_span(const log::Span& span, std::chrono::steady_clock::time_point start,
                            const CompletionResponse& r) {
  span.record("duration_ms", oai_elapsed_ms(start));
  // Usage and finish reason are optional in a reply; when missing, their span fields are left
  // empty instead of being set to zero.
  if (r.usage) {
    span.record("prompt_tokens", r.usage->prompt_tokens);
    span.record("completion_tokens", r.usage->completion_tokens);
    span.record("total_tokens", r.usage->total_tokens);
  }
  if (r.finish_reason) span.record("finish_reason", *r.finish_reason);
}

// Fills gaps at the top level only. With target {"a":1} and source {"a":2,"b":3} the result is
// {"a":1,"b":3}. A key already present with a null value counts as present, nested objects are not
// merged, and nothing happens unless both sides are objects.
void merge_absent_json_keys(drovik::Json& target, const drovik::Json& source) {
  if (!target.is_object() || !source.is_object()) return;
  for (auto it = source.begin(); it != source.end(); ++it)
    if (!target.contains(it.key())) target[it.key()] = it.value();
}

}  // namespace drovik::llm
