/*
 * Turns a mismatch between vectors returned and inputs sent into an invalid-response error naming
 * the model and both counts.
 */
#include "llm/response.hpp"

namespace drovik::llm {

LlmResult<void> check_embedding_count(const EmbeddingResponse& response, std::size_t input_count) {
  if (response.embeddings.size() == input_count) return {};
  return drovik::unexpected(DrovikError::invalid_response(
      "embedding model " + response.model + " returned " + std::to_string(response.embeddings.size()) +
      " vectors for " + std::to_string(input_count) + " inputs"));
}

}  // namespace drovik::llm
