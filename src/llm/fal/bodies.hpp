// The request bodies of fal.ai's language-model endpoints: the OpenAI chat-completions and Responses
// formats of its OpenAI-compatible router, and the prompt-string format of the OpenRouter and any-LLM
// endpoints, where the conversation travels as one transcript and media as URLs. The builders never fail:
// content a format cannot carry is left out (with the converters' warnings where they give one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/fal/provider.hpp"
#include "llm/model.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

enum class PromptMedia : std::uint8_t { ImageUrls, AudioUrl, VideoUrl, TextOnly };

// The body for `endpoint`'s format. The model is the request's, else `default_model`.
drovik::Json fal_request_body(std::string_view default_model, const CompletionRequest& request,
                                const FalLlmEndpoint& endpoint);
drovik::Json fal_chat_body(std::string_view default_model, const CompletionRequest& request);
drovik::Json fal_responses_body(std::string_view default_model, const CompletionRequest& request);
drovik::Json fal_prompt_body(std::string_view default_model, const CompletionRequest& request, PromptMedia media);

// Where fal.ai can fetch a media source: a URL, or the id of a file fal.ai holds. Base64 data and local
// files give none silently; other providers' files and content handles give none with their warnings.
std::optional<std::string> fal_media_url(const ImageSource& source, ContentKind kind);

// Which reply format an endpoint answers in: 0 chat completions, 1 Responses, 2 prompt string.
int fal_dialect(const FalLlmEndpoint& endpoint);

}  // namespace drovik::llm
