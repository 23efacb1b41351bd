// Chat providers and embedding models for services that speak the OpenAI chat-completions and
// embeddings formats under their own base URL, key header and model names. The request, reply and
// stream handling is the OpenAI provider's; only the service description differs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/http/http.hpp"
#include "llm/http/provider_errors.hpp"
#include "llm/model.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

// How the key travels. ApiKeyHeader carries the header name.
struct AuthMethod {
  enum class Kind : std::uint8_t { Bearer, ApiKeyHeader, AzureApiKey, KeyPrefix };
  Kind kind = Kind::Bearer;
  std::string header;  // ApiKeyHeader only

  static AuthMethod bearer() { return {}; }
  static AuthMethod api_key_header(std::string name) { return {Kind::ApiKeyHeader, std::move(name)}; }
  static AuthMethod azure_api_key() { return {Kind::AzureApiKey, {}}; }
  static AuthMethod key_prefix() { return {Kind::KeyPrefix, {}}; }
  bool operator==(const AuthMethod&) const = default;
};

struct OpenAiCompatConfig {
  std::string provider_name;  // used in logs, spans and ProviderHttp errors
  std::string base_url;       // "/chat/completions" and "/embeddings" are appended
  std::string api_key;
  std::string default_model;
  AuthMethod auth_method;
  HeaderPairs extra_headers;  // after the key header, in order
  HeaderPairs query_params;   // appended to every request URL, in order
  bool supports_model_listing = false;

  // OpenAiCompatConfig { provider_name: "..", base_url: "..", api_key: <redacted>, ... }
  std::string debug() const;
};

// `request` with the key header, then every extra header, appended, and every query pair added
// to its query list. Nothing already present is replaced. The key header is added even when the
// key is empty.
HttpRequest openai_compat_auth_headers(const OpenAiCompatConfig& config, HttpRequest request);

class OpenAiCompatProvider final : public CompletionModel, public std::enable_shared_from_this<OpenAiCompatProvider> {
 public:
  static std::shared_ptr<OpenAiCompatProvider> create(OpenAiCompatConfig config, HttpClientHandle client,
                                                      std::shared_ptr<const RetryConfig> retry = nullptr);
  // An independent copy of the configuration (for a copy of the provider with a retry setting).
  OpenAiCompatConfig clone_with_retry() const { return config_; }
  // A copy sharing the transport, carrying `retry`.
  std::shared_ptr<OpenAiCompatProvider> with_retry_config(std::shared_ptr<const RetryConfig> retry) const;

  std::string model_id() const override { return config_.default_model; }
  rt::Task<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  rt::Task<LlmResult<ChunkStreamPtr>> stream(CompletionRequest request) override;
  std::shared_ptr<const RetryConfig> retry_config() const override { return retry_; }
  std::shared_ptr<HttpClient> http_client() const override { return client_; }

  const OpenAiCompatConfig& config() const { return config_; }
  std::string debug() const;

  struct Private {};
  OpenAiCompatProvider(Private, OpenAiCompatConfig config, HttpClientHandle client,
                       std::shared_ptr<const RetryConfig> retry);

 private:
  // A chat-completions request carrying `body` with the service's headers.
  LlmResult<HttpRequest> chat_request(const drovik::Json& body) const;

  OpenAiCompatConfig config_;
  HttpClientHandle client_;
  std::shared_ptr<const RetryConfig> retry_;
};

// ---- the preconfigured services ----------------------------------------------------------------

enum class CompatService : std::uint8_t {
  OpenRouter, Perplexity, Xai, Groq, Cohere, Bedrock, Mistral, DeepSeek, Together, Fireworks
};

struct CompatServiceInfo {
  std::string_view provider_id;    // also the key lookup id
  std::string_view base_url;       // for Bedrock: the URL with "{region}" in its host
  std::string_view default_model;
  bool supports_model_listing;
};
const CompatServiceInfo& compat_service_info(CompatService service);

struct BedrockOptions {
  std::string region;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;  // a gateway in place of the regional endpoint
};

// The Bedrock base URL for `region`. The region becomes one label of the host name, so it must be
// a DNS label (ASCII letters, digits and inner hyphens, at most 63 bytes); anything else is a
// validation error, so no region text can move the request (and its key) to another host.
LlmResult<std::string> bedrock_base_url(std::string_view region);

// A preconfigured service: the compatible provider plus a retry setting of its own. The calls are
// the inner provider's, so spans and errors carry the service's provider id.
template <CompatService S>
class NamedCompatProvider final : public CompletionModel {
 public:
  explicit NamedCompatProvider(std::shared_ptr<OpenAiCompatProvider> inner, std::string base_url = {})
      : inner_(std::move(inner)), base_url_(std::move(base_url)) {}

  std::string model_id() const override { return inner_->model_id(); }
  rt::Task<LlmResult<CompletionResponse>> complete(CompletionRequest request) override {
    return inner_->complete(std::move(request));
  }
  rt::Task<LlmResult<ChunkStreamPtr>> stream(CompletionRequest request) override {
    return inner_->stream(std::move(request));
  }
  std::shared_ptr<const RetryConfig> retry_config() const override { return retry_; }
  std::shared_ptr<HttpClient> http_client() const override { return inner_->http_client(); }

  std::shared_ptr<NamedCompatProvider> with_retry_config(std::shared_ptr<const RetryConfig> retry) const {
    auto copy = std::make_shared<NamedCompatProvider>(
        OpenAiCompatProvider::create(inner_->clone_with_retry(), inner_->http_client()), base_url_);
    copy->retry_ = std::move(retry);
    return copy;
  }
  const OpenAiCompatProvider& inner() const { return *inner_; }
  const std::shared_ptr<OpenAiCompatProvider>& inner_handle() const { return inner_; }
  // Bedrock keeps the regional URL it was built with; empty for the other services.
  const std::string& base_url() const { return base_url_; }

 private:
  std::shared_ptr<OpenAiCompatProvider> inner_;
  std::string base_url_;
  std::shared_ptr<const RetryConfig> retry_;
};

using OpenRouterProvider = NamedCompatProvider<CompatService::OpenRouter>;
using PerplexityProvider = NamedCompatProvider<CompatService::Perplexity>;
using XaiProvider = NamedCompatProvider<CompatService::Xai>;
using GroqProvider = NamedCompatProvider<CompatService::Groq>;
using CohereProvider = NamedCompatProvider<CompatService::Cohere>;
using BedrockProvider = NamedCompatProvider<CompatService::Bedrock>;
using MistralProvider = NamedCompatProvider<CompatService::Mistral>;
using DeepSeekProvider = NamedCompatProvider<CompatService::DeepSeek>;
using TogetherProvider = NamedCompatProvider<CompatService::Together>;
using FireworksProvider = NamedCompatProvider<CompatService::Fireworks>;

// The configuration a named constructor builds (key resolved, Bearer, no extras). The options'
// base URL, when given, replaces the service's public endpoint. Not Bedrock (it needs a region).
LlmResult<OpenAiCompatConfig> compat_service_config(CompatService service, ProviderOptions options);

LlmResult<std::shared_ptr<OpenRouterProvider>> openrouter_provider(ProviderOptions options);
LlmResult<std::shared_ptr<PerplexityProvider>> perplexity_provider(ProviderOptions options);
LlmResult<std::shared_ptr<XaiProvider>> xai_provider(ProviderOptions options);
LlmResult<std::shared_ptr<GroqProvider>> groq_provider(ProviderOptions options);
LlmResult<std::shared_ptr<CohereProvider>> cohere_provider(ProviderOptions options);
LlmResult<std::shared_ptr<BedrockProvider>> bedrock_provider(BedrockOptions options);
LlmResult<std::shared_ptr<MistralProvider>> mistral_provider(ProviderOptions options);
LlmResult<std::shared_ptr<DeepSeekProvider>> deepseek_provider(ProviderOptions options);
LlmResult<std::shared_ptr<TogetherProvider>> together_provider(ProviderOptions options);
LlmResult<std::shared_ptr<FireworksProvider>> fireworks_provider(ProviderOptions options);

// ---- embeddings ---------------------------------------------------------------------------------

class OpenAiCompatEmbeddingModel final : public EmbeddingModel,
                                         public std::enable_shared_from_this<OpenAiCompatEmbeddingModel> {
 public:
  OpenAiCompatEmbeddingModel(OpenAiCompatConfig config, std::string model, HttpClientHandle client,
                             std::size_t dimensions, std::shared_ptr<const RetryConfig> retry = nullptr);

  std::string model_id() const override { return model_; }
  std::size_t dimensions() const override { return dimensions_; }
  rt::Task<LlmResult<EmbeddingResponse>> embed(std::vector<std::string> texts) override;
  std::shared_ptr<const RetryConfig> retry_config() const override { return retry_; }
  std::shared_ptr<HttpClient> http_client() const override { return client_; }

  const OpenAiCompatConfig& config() const { return config_; }

 private:
  OpenAiCompatConfig config_;
  std::string model_;
  HttpClientHandle client_;
  std::size_t dimensions_;
  std::shared_ptr<const RetryConfig> retry_;
};

// together, cohere or fireworks (exact, case-sensitive); any other name is Unsupported
// "unknown embedding provider: <name>". The options' base URL replaces the service's.
LlmResult<std::shared_ptr<OpenAiCompatEmbeddingModel>> embedding_model_for_provider(std::string_view name,
                                                                                    ProviderOptions options);

}  // namespace drovik::llm
