// The JSON form of a whole completion response, and its reader: a response written out reads back as the same
// record.
#pragma once

#include "llm/response.hpp"
#include "llm/record_reader.hpp"

namespace drovik::llm {

// Members in declaration order; absent optionals and empty lists left out, "model" always.
nlohmann::ordered_json completion_response_to_json(const CompletionResponse& r);
Decoded<CompletionResponse> read_completion_response(ValueRef v);

// "embeddings" (32-bit floats in their shortest form), "model", then "usage", "cost", "timing", "metadata" when
// present.
nlohmann::ordered_json embedding_response_to_json(const EmbeddingResponse& r);
Decoded<EmbeddingResponse> read_embedding_response(ValueRef v);

Decoded<ReasoningTrace> read_reasoning_trace(ValueRef v);
Decoded<Citation> read_citation(ValueRef v);

}  // namespace drovik::llm
