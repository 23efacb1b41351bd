/*
 * Runs chat completions against one Azure OpenAI deployment, as a whole reply or as a stream of
 * chunks. The factory at the end resolves the key and the default version, then create checks the
 * names and fixes the endpoint URL that every later call uses. Both call paths build a body, turn
 * it into a POST, send it and check the status before they read any content. Each opens a log span
 * with empty fields that are filled in as results become known.
 */
#include "llm/openai/azure.hpp"

#include <chrono>

#include "llm/http/curl_client.hpp"
#include "llm/openai/chat_body.hpp"
#include "llm/openai/provider.hpp"
#include "llm/openai/sse.hpp"
#include "llm/openai/wire.hpp"
#include "llm/redact.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/util.hpp"

namespace drovik::llm {

namespace {
constexpr std::string_view kAzureTarget = "drovik_llm::providers::azure";

// The unreserved characters of RFC 3986. The explicit ranges do not depend on the locale, and
// bytes above 0x7F match none of them, so UTF-8 text gets escaped byte by byte.
bool azure_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string opt_debug(const std::optional<std::string>& v) {
  return v ? "Some(" + rt::debug_quote(*v) + ")" : std::string("None");
}

// A given base URL replaces the whole scheme and host part, so the resource name then does not
// appear in the endpoint. Deployment and version are escaped differently because one is a path
// segment and the other a query value: deployment "my gpt" gives
// "/openai/deployments/my%20gpt/chat/completions".
std::string build_endpoint(const std::string& resource, const std::string& deployment, const std::string& version,
                           const std::optional<std::string>& base_url) {
  std::string url;
  if (base_url) {
    url = *base_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
  } else {
    url = "https://" + resource + std::string(kAzureHostSuffix);
  }
  return join_url(url, "/openai/deployments/" + azure_path_segment(deployment) + "/chat/completions?api-version=" +
                           form_urlencode(version));
}
}  // namespace

// Shows only whether a key is set, not its text. The base URL passes through redact_url first,
// since a URL can carry credentials of its own.
std::string AzureOptions::debug() const {
  return "AzureOptions { resource_name: " + rt::debug_quote(resource_name) + ", deployment_name: " +
         rt::debug_quote(deployment_name) + ", api_key: " + (api_key ? "<set>" : "None") + ", model: " + opt_debug(model) +
         ", base_url: " + opt_debug(base_url ? std::optional<std::string>(redact_url(*base_url)) : std::nullopt) +
         ", api_version: " + opt_debug(api_version) + " }";
}

// The name becomes the first label of the host name, so a dot or slash in it would change which
// host is called. "my-res" passes; "-res", "a.b" and a name of 64 characters fail. The test for
// empty must stay first, because front and back are undefined on an empty view.
LlmResult<void> check_azure_resource_name(std::string_view s) {
  bool ok = !s.empty() && s.size() <= 63 && s.front() != '-' && s.back() != '-';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
  }
  if (ok) return {};
  return drovik::unexpected(DrovikError::validation(
      "invalid Azure resource name: expected letters, digits and inner hyphens, at most 63 characters "
      "(one host name label)",
      "resource_name"));
}

// Other characters need no check here, as azure_path_segment escapes them. The dot names consist
// of unreserved characters and would pass through unescaped, to be read as relative path steps.
LlmResult<void> check_azure_deployment_name(std::string_view s) {
  if (!s.empty() && s != "." && s != "..") return {};
  return drovik::unexpected(
      DrovikError::validation("invalid Azure deployment name: must not be empty, \".\" or \"..\"", "deployment_name"));
}

// Each escaped byte becomes three characters, high half first: "/" is 0x2F, so 2 and 15 pick "2"
// and "F" and "a/b" becomes "a%2Fb".
std::string azure_path_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // A plain char may be signed; without the cast a byte above 0x7F could give a negative index
    // into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (azure_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Stores its arguments unchecked. It relies on the caller for an endpoint that fits the names,
// version and base URL beside it.
AzureOpenAiProvider::AzureOpenAiProvider(Private, std::string api_key, std::string resource_name,
                                         std::string deployment_name, std::string api_version, std::string endpoint,
                                         std::optional<std::string> base_url, HttpClientHandle client,
                                         std::shared_ptr<const RetryConfig> retry)
    : api_key_(std::move(api_key)),
      resource_name_(std::move(resource_name)),
      deployment_name_(std::move(deployment_name)),
      api_version_(std::move(api_version)),
      endpoint_(std::move(endpoint)),
      base_url_(std::move(base_url)),
      client_(std::move(client)),
      retry_(std::move(retry)) {}

LlmResult<std::shared_ptr<AzureOpenAiProvider>> AzureOpenAiProvider::create(
    std::string api_key, std::string resource_name, std::string deployment_name, std::string api_version,
    HttpClientHandle client, std::optional<std::string> base_url, std::shared_ptr<const RetryConfig> retry) {
  // The resource name must be valid even when a base URL makes the endpoint do without it.
  if (auto st = check_azure_resource_name(resource_name); !st) return drovik::unexpected(std::move(st).error());
  if (auto st = check_azure_deployment_name(deployment_name); !st) return drovik::unexpected(std::move(st).error());
  // Built before the return statement, which moves the strings it reads.
  std::string endpoint = build_endpoint(resource_name, deployment_name, api_version, base_url);
  return std::make_shared<AzureOpenAiProvider>(Private{}, std::move(api_key), std::move(resource_name),
                                               std::move(deployment_name), std::move(api_version), std::move(endpoint),
                                               std::move(base_url), std::move(client), std::move(retry));
}

std::shared_ptr<AzureOpenAiProvider> AzureOpenAiProvider::with_retry_config(
    std::shared_ptr<const RetryConfig> retry) const {
  // The endpoint is copied, not rebuilt, since nothing it depends on changes. This provider keeps
  // its own retry config, and both use the same client.
  return std::make_shared<AzureOpenAiProvider>(Private{}, api_key_, resource_name_, deployment_name_, api_version_,
                                               endpoint_, base_url_, client_, std::move(retry));
}

LlmResult<HttpRequest> AzureOpenAiProvider::request(const drovik::Json& body) const {
  HttpRequest req = HttpRequest::post(endpoint_);
  remember_secret(api_key_);
  // The key goes in an api-key header, not in a bearer token.
  req.headers.emplace_back("api-key", api_key_);
  return std::move(req).json(body);
}

std::string AzureOpenAiProvider::debug() const {
  return "AzureOpenAiProvider { resource_name: " + rt::debug_quote(resource_name_) + ", deployment_name: " +
         rt::debug_quote(deployment_name_) + ", api_version: " + rt::debug_quote(api_version_) + ", api_key: <redacted> }";
}

rt::Task<LlmResult<CompletionResponse>> AzureOpenAiProvider::complete(CompletionRequest request) {
  // Keeps the provider alive while the call is suspended, as endpoint_ is read again after the
  // reply arrives. This needs an object owned by a shared_ptr, which create provides.
  auto self = shared_from_this();
  // Used here only to label the span: the URL names the deployment whatever model the request asks
  // for.
  const std::string model = request.model.value_or(deployment_name_);
  auto span = DROVIK_SPAN(log::Level::Info, kAzureTarget, "llm.complete", {"provider", "azure"}, {"model", model},
                          {"prompt_tokens", log::empty}, {"completion_tokens", log::empty},
                          {"total_tokens", log::empty}, {"duration_ms", log::empty}, {"finish_reason", log::empty});
  const auto start = std::chrono::steady_clock::now();
  drovik::Json body = build_azure_chat_body(request, false);
  DROVIK_EVENT_IN(span, log::Level::Debug, kAzureTarget, "Azure OpenAI completion request",
                  {"deployment", deployment_name_});
  // The parameter named request hides the method, hence the explicit this.
  auto built = this->request(body);
  if (!built) co_return drovik::unexpected(std::move(built).error());
  auto reply = co_await client_->send(std::move(built).value());
  if (!reply) co_return drovik::unexpected(std::move(reply).error());
  if (auto err = check_status("azure", endpoint_, *reply)) co_return drovik::unexpected(std::move(*err));
  auto mapped = read_oai_completion(reply->body, false);
  if (!mapped) co_return mapped;
  // Reached only with a parsed reply; a call that fails earlier leaves the span's empty fields
  // unfilled.
  record_completion_span(span, start, *mapped);
  co_return mapped;
}

rt::Task<LlmResult<ChunkStreamPtr>> AzureOpenAiProvider::stream(CompletionRequest request) {
  auto self = shared_from_this();
  const std::string model = request.model.value_or(deployment_name_);
  auto span = DROVIK_SPAN(log::Level::Info, kAzureTarget, "llm.stream", {"provider", "azure"}, {"model", model},
                          {"duration_ms", log::empty}, {"chunk_count", log::empty}, {"prompt_tokens", log::empty},
                          {"completion_tokens", log::empty}, {"total_tokens", log::empty},
                          {"finish_reason", log::empty});
  const auto start = std::chrono::steady_clock::now();
  drovik::Json body = build_azure_chat_body(request, true);
  DROVIK_EVENT_IN(span, log::Level::Debug, kAzureTarget, "Azure OpenAI streaming request",
                  {"deployment", deployment_name_});
  auto built = this->request(body);
  if (!built) co_return drovik::unexpected(std::move(built).error());
  auto reply = co_await client_->send_streaming(std::move(built).value());
  if (!reply) co_return drovik::unexpected(std::move(reply).error());
  // Judges by status and headers alone, since the body has not been read yet.
  if (auto err = check_stream_status("azure", endpoint_, reply->status, reply->headers))
    co_return drovik::unexpected(std::move(*err));
  // Measures the time until the service accepted the call, not the length of the stream. It must
  // come before the span is moved away below.
  span.record("duration_ms", oai_elapsed_ms(start));
  // The stream takes over the body and the span, because chunk count, token usage and finish
  // reason are not known until chunks are read. It gets no reference to the provider.
  co_return ChunkStreamPtr(std::make_unique<SseChunkStream>(std::move(reply->body), std::move(span), model));
}

LlmResult<std::shared_ptr<AzureOpenAiProvider>> azure_provider(AzureOptions options) {
  auto key = resolve_provider_api_key("azure", std::move(options.api_key));
  // The key is settled before create checks the names, so when both are bad the caller sees the
  // key error.
  if (!key) return drovik::unexpected(std::move(key).error());
  return AzureOpenAiProvider::create(std::move(key).value(), std::move(options.resource_name),
                                     std::move(options.deployment_name),
                                     options.api_version.value_or(std::string(kAzureDefaultApiVersion)),
                                     DefaultHttpClient::with_default_config(), std::move(options.base_url));
}

}  // namespace drovik::llm
