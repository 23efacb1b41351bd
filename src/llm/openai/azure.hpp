// The Azure OpenAI chat provider. The service addresses a model by resource (the first label of
// the host name) and deployment (a path segment) instead of by a model name in the body, takes the
// API version as a query parameter and the key in an "api-key" header. Everything else (body,
// status mapping, reply and stream reading) is the OpenAI provider's.
//
// The key travels to whatever host the URL names, so the three values that go into the URL are
// never inserted raw: the resource name must be a DNS label, the deployment is percent-encoded as
// one path segment (and may not be empty, "." or ".."), the API version is form-encoded as the
// query value. No value can move the request to another host, another path or add parameters.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/http/http.hpp"
#include "llm/http/provider_errors.hpp"
#include "llm/model.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

inline constexpr std::string_view kAzureDefaultApiVersion = "2025-04-01-preview";
inline constexpr std::string_view kAzureHostSuffix = ".openai.azure.com";

struct AzureOptions {
  std::string resource_name;
  std::string deployment_name;
  std::optional<std::string> api_key;
  std::optional<std::string> model;        // accepted, not applied: the deployment decides the model
  std::optional<std::string> base_url;     // replaces "https://<resource>.openai.azure.com" when given
  std::optional<std::string> api_version;  // default kAzureDefaultApiVersion

  // AzureOptions { resource_name: "..", deployment_name: "..", api_key: <set>|None, ... }
  std::string debug() const;
};

// Checks of the values that go into the URL; each gives the validation error a bad value earns.
LlmResult<void> check_azure_resource_name(std::string_view resource_name);
LlmResult<void> check_azure_deployment_name(std::string_view deployment_name);
// The deployment as one path segment: unreserved bytes kept, every other byte %XX.
std::string azure_path_segment(std::string_view deployment_name);

class AzureOpenAiProvider final : public CompletionModel, public std::enable_shared_from_this<AzureOpenAiProvider> {
 public:
  // Validates the resource and deployment names (see above). `base_url`, when given, replaces the
  // scheme and host built from the resource name (trailing "/" removed).
  static LlmResult<std::shared_ptr<AzureOpenAiProvider>> create(std::string api_key, std::string resource_name,
                                                                std::string deployment_name, std::string api_version,
                                                                HttpClientHandle client,
                                                                std::optional<std::string> base_url = std::nullopt,
                                                                std::shared_ptr<const RetryConfig> retry = nullptr);
  // A copy sharing the transport, carrying `retry`.
  std::shared_ptr<AzureOpenAiProvider> with_retry_config(std::shared_ptr<const RetryConfig> retry) const;

  std::string model_id() const override { return deployment_name_; }
  rt::Task<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  rt::Task<LlmResult<ChunkStreamPtr>> stream(CompletionRequest request) override;
  std::shared_ptr<const RetryConfig> retry_config() const override { return retry_; }
  std::shared_ptr<HttpClient> http_client() const override { return client_; }

  const std::string& resource_name() const { return resource_name_; }
  const std::string& deployment_name() const { return deployment_name_; }
  const std::string& api_version() const { return api_version_; }
  // The chat-completions URL, api-version query included.
  const std::string& endpoint() const { return endpoint_; }

  // POST to endpoint() with ("api-key", key) then ("Content-Type", "application/json").
  LlmResult<HttpRequest> request(const drovik::Json& body) const;

  // AzureOpenAiProvider { resource_name: "..", deployment_name: "..", api_version: "..", api_key: <redacted> }
  std::string debug() const;

  struct Private {};
  AzureOpenAiProvider(Private, std::string api_key, std::string resource_name, std::string deployment_name,
                      std::string api_version, std::string endpoint, std::optional<std::string> base_url,
                      HttpClientHandle client, std::shared_ptr<const RetryConfig> retry);

 private:
  std::string api_key_;
  std::string resource_name_;
  std::string deployment_name_;
  std::string api_version_;
  std::string endpoint_;
  std::optional<std::string> base_url_;
  HttpClientHandle client_;
  std::shared_ptr<const RetryConfig> retry_;
};

// Key from the options or AZURE_OPENAI_API_KEY (its Auth error comes first and alone), then the
// name checks; a new transport with the default configuration. No network I/O.
LlmResult<std::shared_ptr<AzureOpenAiProvider>> azure_provider(AzureOptions options);

}  // namespace drovik::llm
