// Reading fal.ai's language-model replies into completion responses, in the format the request was
// sent in: chat completions, Responses, or the prompt-string reply ({"output", "error", "partial"}).
#pragma once

#include <string_view>

#include "llm/fal/provider.hpp"
#include "llm/response.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

// `model` names the response when the reply does not (the prompt-string and Responses replies never do).
LlmResult<CompletionResponse> parse_fal_llm_response(std::string_view model, const FalLlmEndpoint& endpoint,
                                                     const drovik::Json& reply);

}  // namespace drovik::llm
