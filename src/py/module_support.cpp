#include "py/module_init.hpp"

#include "py/gil.hpp"
#include "runtime/log.hpp"

namespace drovik::py {

const std::array<std::pair<const char*, const char*>, 15>& provider_env_vars() {
  static constexpr std::array<std::pair<const char*, const char*>, 15> kRows{{
      {"openai", "OPENAI_API_KEY"},
      {"anthropic", "ANTHROPIC_API_KEY"},
      {"gemini", "GEMINI_API_KEY"},
      {"azure", "AZURE_OPENAI_API_KEY"},
      {"fal", "FAL_KEY"},
      {"openrouter", "OPENROUTER_API_KEY"},
      {"groq", "GROQ_API_KEY"},
      {"together", "TOGETHER_API_KEY"},
      {"mistral", "MISTRAL_API_KEY"},
      {"deepseek", "DEEPSEEK_API_KEY"},
      {"fireworks", "FIREWORKS_API_KEY"},
      {"perplexity", "PERPLEXITY_API_KEY"},
      {"xai", "XAI_API_KEY"},
      {"cohere", "COHERE_API_KEY"},
      {"bedrock", "AWS_ACCESS_KEY_ID"},
  }};
  return kRows;
}

// The filter and the colour decision are fixed by the import that installs the subscriber; a subscriber
// installed earlier in the process (by the host or an earlier import) stays in place.
void install_log_subscriber() { log::install_default_subscriber(); }

// The importing thread holds the interpreter lock: count it, and release what engine threads dropped meanwhile.
ExecGuard::ExecGuard() { gil_enter(); }
ExecGuard::~ExecGuard() { gil_exit(); }

}  // namespace drovik::py
