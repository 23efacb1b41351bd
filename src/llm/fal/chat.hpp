// The chat model of a fal.ai provider.
#pragma once

#include <memory>

#include "llm/fal/provider.hpp"
#include "llm/model.hpp"

namespace drovik::llm {

// Completion and streaming over the provider's OpenAI-compatible chat endpoint (direct calls to the run base
// URL). The queued endpoint families (OpenRouter, any-LLM and the enterprise promotion) and the Responses and
// embeddings endpoints are Unsupported.
LlmResult<std::shared_ptr<CompletionModel>> fal_chat_model(const FalProvider& provider);

}  // namespace drovik::llm
