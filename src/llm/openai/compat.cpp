/*
 * Sends chat and embedding calls to services that speak the OpenAI format. The factory functions
 * merge a built-in table row with the caller's options and the resolved key into a config, then
 * pair it with an HTTP client. Each call then takes the same path: build the body, add
 * authentication, note a redacted URL for errors, send, check the status and read the reply.
 * Failures are handed back as results at the step where they occur, so later steps can rely on the
 * earlier ones. The calls need their object to be owned by a shared_ptr.
 */
#include "llm/openai/compat.hpp"
#include "llm/http/http.hpp"
#include "runtime/json.hpp"

#include <chrono>

#include "llm/http/curl_client.hpp"
#include "llm/openai/chat_body.hpp"
#include "llm/openai/embeddings.hpp"
#include "llm/openai/provider.hpp"
#include "llm/openai/sse.hpp"
#include "llm/pricing.hpp"
#include "llm/redact.hpp"
#include "runtime/log.hpp"
#include "runtime/util.hpp"

namespace drovik::llm {

namespace {
constexpr std::string_view kCompatTarget = "drovik_llm::providers::openai_compat";

// The URL an error names: the query pairs included, user info and key-bearing parameters removed.
std::string error_endpoint(const HttpRequest& req) { return redact_url(append_query(req.url, req.query)); }

// Renders the pairs as [("name", "value"), ...]. With `values` false each value is replaced by an
// unquoted <redacted>, so that names can be shown without what they carry.
std::string pairs_debug(const HeaderPairs& pairs, bool values) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ", ";
    out += "(" + rt::debug_quote(pairs[i].first) + ", " + (values ? rt::debug_quote(pairs[i].second) : std::string("<redacted>")) + ")";
  }
  return out + "]";
}

// Gives only the name of the method; debug() adds the header name for ApiKeyHeader. The return
// after the switch serves a value that matches none of the cases.
std::string_view auth_debug(const AuthMethod& m) {
  switch (m.kind) {
    case AuthMethod::Kind::Bearer: return "Bearer";
    case AuthMethod::Kind::ApiKeyHeader: return "ApiKeyHeader";
    case AuthMethod::Kind::AzureApiKey: return "AzureApiKey";
    case AuthMethod::Kind::KeyPrefix: return "KeyPrefix";
  }
  return "Bearer";
}

// Indexed by the numeric value of CompatService, so the rows must stay in the order of its
// enumerators; a row out of place would send one service's key to another's host. The first column
// also selects the API key. The Bedrock URL is a template whose {region} must be filled by
// bedrock_base_url before use.
constexpr CompatServiceInfo kServices[] = {
    {"openrouter", "https://openrouter.ai/api/v1", "openai/gpt-4.1", true},
    {"perplexity", "https://api.perplexity.ai", "sonar-pro", false},
    {"xai", "https://api.x.ai/v1", "grok-3", true},
    {"groq", "https://api.groq.com/openai/v1", "llama-3.3-70b-versatile", true},
    {"cohere", "https://api.cohere.ai/compatibility/v1", "command-a-08-2025", false},
    {"bedrock", "https://bedrock-runtime.{region}.amazonaws.com/v1", "anthropic.claude-sonnet-4-5-20250929-v1:0", true},
    {"mistral", "https://api.mistral.ai/v1", "mistral-large-latest", true},
    {"deepseek", "https://api.deepseek.com", "deepseek-chat", false},
    {"together", "https://api.together.xyz/v1", "meta-llama/Llama-3.3-70B-Instruct-Turbo", true},
    {"fireworks", "https://api.fireworks.ai/inference/v1", "accounts/fireworks/models/llama-v3p3-70b-instruct", true},
};

// Unlike the chat services, these rows are searched by name, so their order is free.
struct EmbeddingService {
  std::string_view name;
  std::string_view base_url;
  std::string_view model;
  std::size_t dimensions;
};
constexpr EmbeddingService kEmbeddingServices[] = {
    {"together", "https://api.together.xyz/v1", "togethercomputer/m2-bert-80M-8k-retrieval", 768},
    {"cohere", "https://api.cohere.ai/compatibility/v1", "embed-v4.0", 1024},
    {"fireworks", "https://api.fireworks.ai/inference/v1", "nomic-ai/nomic-embed-text-v1.5", 768},
};

// The service is a template argument because it fixes the returned type as well as the table row.
// A config error returns before a transport is created, and each provider gets a client of its
// own.
template <CompatService S>
LlmResult<std::shared_ptr<NamedCompatProvider<S>>> named(ProviderOptions options) {
  auto config = compat_service_config(S, std::move(options));
  if (!config) return drovik::unexpected(std::move(config).error());
  return std::make_shared<NamedCompatProvider<S>>(
      OpenAiCompatProvider::create(std::move(config).value(), DefaultHttpClient::with_default_config()));
}

// Accepts 1 to 63 ASCII letters, digits and hyphens, with no hyphen at either end: "us-east-1"
// passes, "us.east" and "-east" do not. Since dots, slashes and "@" are refused, an accepted value
// cannot change the structure of a URL it is put into.
bool dns_label(std::string_view s) {
  // The empty test must come first, as front() and back() need at least one character.
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char ch : s) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

std::string OpenAiCompatConfig::debug() const {
  std::string auth(auth_debug(auth_method));
  // This is the name of the header, not the key it carries.
  if (auth_method.kind == AuthMethod::Kind::ApiKeyHeader) auth += "(" + rt::debug_quote(auth_method.header) + ")";
  // Extra header values and query values can hold credentials: only their names are shown.
  return "OpenAiCompatConfig { provider_name: " + rt::debug_quote(provider_name) + ", base_url: " +
         rt::debug_quote(redact_url(base_url)) + ", api_key: <redacted>, default_model: " + rt::debug_quote(default_model) +
         ", auth_method: " + auth +
         ", extra_headers: " + pairs_debug(extra_headers, false) + ", query_params: " +
         pairs_debug(query_params, false) + ", supports_model_listing: " + (supports_model_listing ? "true" : "false") +
         " }";
}

// Takes the request by value and returns it with the authentication header, the extra headers and
// the query pairs added. Chat and embedding calls both go through here, so a new authentication
// method needs only this switch and auth_debug.
HttpRequest openai_compat_auth_headers(const OpenAiCompatConfig& config, HttpRequest request) {
  // Done before the request can be sent, so the key is already known when an error reply that
  // quotes it arrives.
  remember_secret(config.api_key);
  switch (config.auth_method.kind) {
    case AuthMethod::Kind::Bearer:
      request.headers.emplace_back("Authorization", "Bearer " + config.api_key);
      break;
    case AuthMethod::Kind::ApiKeyHeader:
      request.headers.emplace_back(config.auth_method.header, config.api_key);
      break;
    case AuthMethod::Kind::AzureApiKey:
      request.headers.emplace_back("api-key", config.api_key);
      break;
    case AuthMethod::Kind::KeyPrefix:
      request.headers.emplace_back("Authorization", "Key " + config.api_key);
      break;
  }
  // Extra headers can carry credentials of their own (a second key, a signed token): a service that quotes the
  // request's headers in its error reply has their values masked there, as the key is.
  for (const auto& [name, value] : config.extra_headers) {
    remember_secret(value);
    // A value such as "Bearer abc" is registered whole and again as "abc", because a service may
    // quote the token without its scheme word. The split is at the first blank.
    if (auto blank = value.find(' '); blank != std::string::npos) remember_secret(std::string_view(value).substr(blank + 1));
  }
  // Appended after the authentication header without looking for duplicates: an extra header of
  // the same name becomes a second entry and does not replace the first.
  for (const auto& h : config.extra_headers) request.headers.push_back(h);
  // The pairs stay apart from the URL here; error_endpoint joins them for messages.
  for (const auto& q : config.query_params) request.query.push_back(q);
  return request;
}

// ---- provider -------------------------------------------------------------------------------------

OpenAiCompatProvider::OpenAiCompatProvider(Private, OpenAiCompatConfig config, HttpClientHandle client,
                                           std::shared_ptr<const RetryConfig> retry)
    : config_(std::move(config)), client_(std::move(client)), retry_(std::move(retry)) {}

// Creation goes through make_shared because complete and stream call shared_from_this, which
// throws on an object that no shared_ptr owns.
std::shared_ptr<OpenAiCompatProvider> OpenAiCompatProvider::create(OpenAiCompatConfig config, HttpClientHandle client,
                                                                   std::shared_ptr<const RetryConfig> retry) {
  return std::make_shared<OpenAiCompatProvider>(Private{}, std::move(config), std::move(client), std::move(retry));
}

// Leaves this object unchanged and shares its client with the new one. The retry settings are only
// carried: complete and stream each send once and do not consult them.
std::shared_ptr<OpenAiCompatProvider> OpenAiCompatProvider::with_retry_config(
    std::shared_ptr<const RetryConfig> retry) const {
  return create(clone_with_retry(), client_, std::move(retry));
}

std::string OpenAiCompatProvider::debug() const { return "OpenAiCompatProvider { config: " + config_.debug() + " }"; }

// Turning the body into a request can fail, and that error is returned as it is. Authentication is
// added last, to a request that was built successfully.
LlmResult<HttpRequest> OpenAiCompatProvider::chat_request(const drovik::Json& body) const {
  auto built = HttpRequest::post(join_url(config_.base_url, "/chat/completions")).json(body);
  if (!built) return built;
  return openai_compat_auth_headers(config_, std::move(built).value());
}

rt::Task<LlmResult<CompletionResponse>> OpenAiCompatProvider::complete(CompletionRequest request) {
  // Holds the provider while the coroutine is suspended. Without it, a caller dropping its last
  // reference during the send would leave config_ and client_ dangling.
  auto self = shared_from_this();
  // Serves the span only. build_body makes the same choice between the request's model and the
  // default, which is why it is given default_model and not this value.
  const std::string model = request.model.value_or(config_.default_model);
  // The fields marked empty are declared now and filled by record_completion_span at the end; a
  // call that fails before that leaves them empty.
  auto span = DROVIK_SPAN(log::Level::Info, kCompatTarget, "llm.complete", {"provider", config_.provider_name},
                          {"model", model}, {"prompt_tokens", log::empty}, {"completion_tokens", log::empty},
                          {"total_tokens", log::empty}, {"duration_ms", log::empty}, {"finish_reason", log::empty});
  const auto start = std::chrono::steady_clock::now();
  drovik::Json body = build_openai_compat_chat_body(config_.default_model, request, false);
  DROVIK_EVENT_IN(span, log::Level::Debug, kCompatTarget, "OpenAI-compat completion request",
                  {"provider", config_.provider_name}, {"model", oai_body_model(body)});
  auto built = chat_request(body);
  if (!built) co_return drovik::unexpected(std::move(built).error());
  HttpRequest req = std::move(built).value();
  // Must be taken before the send, which moves the request away.
  const std::string endpoint = error_endpoint(req);
  auto reply = co_await client_->send(std::move(req));
  if (!reply) co_return drovik::unexpected(std::move(reply).error());
  // An answer with an error status still arrives as a successful send, so it needs this check of
  // its own.
  if (auto err = check_status(config_.provider_name, endpoint, *reply)) co_return drovik::unexpected(std::move(*err));
  auto mapped = read_oai_completion(reply->body, true);
  if (!mapped) co_return mapped;
  if (mapped->usage && mapped->usage->cached_input_tokens != 0) {
    // These services' cached-input counts are not read: the counter stays 0 and the cost follows.
    mapped->usage->cached_input_tokens = 0;
    // The order matters: usage_cost has to see the count already at 0.
    mapped->cost = usage_cost(mapped->model, mapped->usage);
  }
  // Comes after the correction above, so the span reports the same usage the caller receives.
  record_completion_span(span, start, *mapped);
  co_return mapped;
}

// Follows complete up to the send, but returns as soon as the reply has started. Errors up to that
// point come back as the result of this call, before the caller holds a stream.
rt::Task<LlmResult<ChunkStreamPtr>> OpenAiCompatProvider::stream(CompletionRequest request) {
  auto self = shared_from_this();
  const std::string model = request.model.value_or(config_.default_model);
  auto span = DROVIK_SPAN(log::Level::Info, kCompatTarget, "llm.stream", {"provider", config_.provider_name},
                          {"model", model}, {"duration_ms", log::empty}, {"chunk_count", log::empty},
                          {"prompt_tokens", log::empty}, {"completion_tokens", log::empty},
                          {"total_tokens", log::empty}, {"finish_reason", log::empty});
  const auto start = std::chrono::steady_clock::now();
  drovik::Json body = build_openai_compat_chat_body(config_.default_model, request, true);
  DROVIK_EVENT_IN(span, log::Level::Debug, kCompatTarget, "OpenAI-compat streaming request",
                  {"provider", config_.provider_name}, {"model", oai_body_model(body)});
  auto built = chat_request(body);
  if (!built) co_return drovik::unexpected(std::move(built).error());
  HttpRequest req = std::move(built).value();
  const std::string endpoint = error_endpoint(req);
  auto reply = co_await client_->send_streaming(std::move(req));
  if (!reply) co_return drovik::unexpected(std::move(reply).error());
  // Only the status and headers are passed, as the body is still an unread stream at this point.
  if (auto err = check_stream_status(config_.provider_name, endpoint, reply->status, reply->headers))
    co_return drovik::unexpected(std::move(*err));
  // Measures the time until the reply opened, not the length of the stream. It must be recorded
  // before the span is moved away on the next line.
  span.record("duration_ms", oai_elapsed_ms(start));
  // The stream takes over the body and the span, so the span outlives this coroutine. It gets no
  // reference to the provider.
  co_return ChunkStreamPtr(std::make_unique<SseChunkStream>(std::move(reply->body), std::move(span), model));
}

// ---- named services -------------------------------------------------------------------------------

const CompatServiceInfo& compat_service_info(CompatService service) {
  // There is no range check; the argument must be a real enumerator that has a row in the table.
  return kServices[static_cast<std::size_t>(service)];
}

// Fills the {region} template of the Bedrock row. The check comes first because the region becomes
// part of the host name that receives the key.
LlmResult<std::string> bedrock_base_url(std::string_view region) {
  if (!dns_label(region))
    return drovik::unexpected(DrovikError::validation(
        "invalid Bedrock region: expected letters, digits and hyphens (one host name label)", "region"));
  std::string url(compat_service_info(CompatService::Bedrock).base_url);
  // 8 is the length of "{region}". The row must keep that placeholder: if find returned npos,
  // replace would throw std::out_of_range.
  url.replace(url.find("{region}"), 8, region);
  return url;
}

// Resolves the key first, so a missing key is reported before anything else is assembled. The
// authentication method, extra headers and query pairs keep the defaults of the config type.
LlmResult<OpenAiCompatConfig> compat_service_config(CompatService service, ProviderOptions options) {
  const CompatServiceInfo& info = compat_service_info(service);
  auto key = resolve_provider_api_key(info.provider_id, std::move(options.api_key));
  if (!key) return drovik::unexpected(std::move(key).error());
  OpenAiCompatConfig c;
  c.provider_name = std::string(info.provider_id);
  // A given base URL points the service at a gateway (or a test server); otherwise its public endpoint.
  c.base_url = options.base_url.value_or(std::string(info.base_url));
  c.api_key = std::move(key).value();
  c.default_model = options.model.value_or(std::string(info.default_model));
  c.supports_model_listing = info.supports_model_listing;
  return c;
}

// This and the wrappers after it differ only in the service they name. Bedrock has its own
// function further down because its URL needs a region.
LlmResult<std::shared_ptr<OpenRouterProvider>> openrouter_provider(ProviderOptions o) {
  return named<CompatService::OpenRouter>(std::move(o));
}
LlmResult<std::shared_ptr<PerplexityProvider>> perplexity_provider(ProviderOptions o) {
  return named<CompatService::Perplexity>(std::move(o));
}
LlmResult<std::shared_ptr<XaiProvider>> xai_provider(ProviderOptions o) { return named<CompatService::Xai>(std::move(o)); }
LlmResult<std::shared_ptr<GroqProvider>> groq_provider(ProviderOptions o) {
  return named<CompatService::Groq>(std::move(o));
}
LlmResult<std::shared_ptr<CohereProvider>> cohere_provider(ProviderOptions o) {
  return named<CompatService::Cohere>(std::move(o));
}
LlmResult<std::shared_ptr<MistralProvider>> mistral_provider(ProviderOptions o) {
  return named<CompatService::Mistral>(std::move(o));
}
LlmResult<std::shared_ptr<DeepSeekProvider>> deepseek_provider(ProviderOptions o) {
  return named<CompatService::DeepSeek>(std::move(o));
}
LlmResult<std::shared_ptr<TogetherProvider>> together_provider(ProviderOptions o) {
  return named<CompatService::Together>(std::move(o));
}
LlmResult<std::shared_ptr<FireworksProvider>> fireworks_provider(ProviderOptions o) {
  return named<CompatService::Fireworks>(std::move(o));
}

// Repeats the steps of compat_service_config with the region added. The key is resolved before the
// region is checked, so when both are bad the caller sees the key error.
LlmResult<std::shared_ptr<BedrockProvider>> bedrock_provider(BedrockOptions options) {
  const CompatServiceInfo& info = compat_service_info(CompatService::Bedrock);
  auto key = resolve_provider_api_key(info.provider_id, std::move(options.api_key));
  if (!key) return drovik::unexpected(std::move(key).error());
  auto url = bedrock_base_url(options.region);
  if (!url) return drovik::unexpected(std::move(url).error());
  // The region is checked either way; a given base URL (a gateway) replaces the regional endpoint.
  if (options.base_url) url = *options.base_url;
  OpenAiCompatConfig c;
  c.provider_name = std::string(info.provider_id);
  // A copy, because `url` is still needed: it is moved into the provider at the end, which thus
  // holds the same URL as the config, whether regional or given.
  c.base_url = *url;
  c.api_key = std::move(key).value();
  c.default_model = options.model.value_or(std::string(info.default_model));
  c.supports_model_listing = info.supports_model_listing;
  return std::make_shared<BedrockProvider>(
      OpenAiCompatProvider::create(std::move(c), DefaultHttpClient::with_default_config()), std::move(url).value());
}

// ---- embeddings -----------------------------------------------------------------------------------

OpenAiCompatEmbeddingModel::OpenAiCompatEmbeddingModel(OpenAiCompatConfig config, std::string model,
                                                       HttpClientHandle client, std::size_t dimensions,
                                                       std::shared_ptr<const RetryConfig> retry)
    : config_(std::move(config)),
      model_(std::move(model)),
      client_(std::move(client)),
      dimensions_(dimensions),
      retry_(std::move(retry)) {}

// Sends all texts in one request, even when the list is empty. The configured dimensions are not
// part of the body, which holds only the input and the model.
rt::Task<LlmResult<EmbeddingResponse>> OpenAiCompatEmbeddingModel::embed(std::vector<std::string> texts) {
  auto self = shared_from_this();
  // The texts are copied into the body, not moved, since their number is needed again when the
  // reply is read.
  auto built = HttpRequest::post(join_url(config_.base_url, "/embeddings")).json(drovik::Json{{"input", texts}, {"model", model_}});
  if (!built) co_return drovik::unexpected(std::move(built).error());
  HttpRequest req = openai_compat_auth_headers(config_, std::move(built).value());
  const std::string endpoint = error_endpoint(req);
  auto reply = co_await client_->send(std::move(req));
  if (!reply) co_return drovik::unexpected(std::move(reply).error());
  if (auto err = check_status(config_.provider_name, endpoint, *reply)) co_return drovik::unexpected(std::move(*err));
  co_return read_embedding_reply(reply->body, texts.size());
}

// The name must match a row exactly, including case. An unknown name is refused before any key is
// looked up.
LlmResult<std::shared_ptr<OpenAiCompatEmbeddingModel>> embedding_model_for_provider(std::string_view name,
                                                                                    ProviderOptions options) {
  const EmbeddingService* row = nullptr;
  for (const auto& s : kEmbeddingServices)
    if (s.name == name) row = &s;
  if (!row) return drovik::unexpected(DrovikError::unsupported("unknown embedding provider: " + std::string(name)));
  // The row's name doubles as the provider id for the key lookup, so it must be one that lookup
  // knows.
  auto key = resolve_provider_api_key(row->name, std::move(options.api_key));
  if (!key) return drovik::unexpected(std::move(key).error());
  OpenAiCompatConfig c;
  c.provider_name = std::string(row->name);
  c.base_url = options.base_url.value_or(std::string(row->base_url));
  c.api_key = std::move(key).value();
  // The model name goes to the embedding object, not into the config: embed reads model_, and
  // default_model stays unset.
  return std::make_shared<OpenAiCompatEmbeddingModel>(std::move(c), options.model.value_or(std::string(row->model)),
                                                      DefaultHttpClient::with_default_config(), row->dimensions);
}

}  // namespace drovik::llm
