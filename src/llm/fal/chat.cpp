// Chat completion over fal.ai's OpenAI-compatible router: the chat-completions format of the OpenAI provider,
// sent to the run endpoint with the "Key" authorization.
#include "llm/fal/chat.hpp"

#include "llm/openai/compat.hpp"

namespace drovik::llm {

namespace {
constexpr std::string_view kChatPath = "openrouter/router/openai/v1/chat/completions";
constexpr std::string_view kChatSuffix = "/chat/completions";
}  // namespace

LlmResult<std::shared_ptr<CompletionModel>> fal_chat_model(const FalProvider& provider) {
  if (provider.queued_chat() || provider.chat_path() != kChatPath)
    return drovik::unexpected(DrovikError::unsupported("fal.ai chat over the " + provider.chat_path() +
                                                       " endpoint is not available in this build of drovik"));
  OpenAiCompatConfig cfg;
  cfg.provider_name = "fal";
  const std::string path(kChatPath.substr(0, kChatPath.size() - kChatSuffix.size()));
  cfg.base_url = provider.run_base_url() + "/" + path;
  cfg.api_key = provider.api_key();
  cfg.default_model = provider.model();
  cfg.auth_method = AuthMethod::key_prefix();
  std::shared_ptr<CompletionModel> model = OpenAiCompatProvider::create(std::move(cfg), provider.client(), provider.retry_config());
  return model;
}

}  // namespace drovik::llm
