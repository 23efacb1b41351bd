/*
 * Requests text embeddings through fal.ai's queue and turns the reply into an EmbeddingResponse.
 * embed posts the texts with the model chosen at construction, waits for the job, and passes its
 * output to read_fal_embeddings, which accepts or refuses it by its shape alone.
 */
#include "llm/fal/embeddings.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

// The provider must not be null. retry_ reads it through the member because the parameter has been
// moved from by then, so provider_ has to be declared before retry_.
FalEmbeddingModel::FalEmbeddingModel(std::shared_ptr<const FalProvider> provider, std::optional<std::string> model,
                                     std::optional<std::size_t> dimensions)
    : provider_(std::move(provider)),
      model_(model ? std::move(*model) : std::string("openai/text-embedding-3-small")),
      dimensions_(dimensions ? *dimensions : 1536),
      retry_(provider_->retry_config()) {}

LlmResult<EmbeddingResponse> read_fal_embeddings(const drovik::Json& reply, const std::string& model) {
  if (!reply.is_object() || !reply.contains("data") || !reply.at("data").is_array())
    return drovik::unexpected(DrovikError::serialization("fal embeddings: missing 'data' field"));
  EmbeddingResponse r;
  r.model = model;
  r.metadata = nullptr;
  for (const auto& entry : reply.at("data")) {
    std::vector<float> v;
    if (entry.is_object()) {
      auto it = entry.find("embedding");
      if (it != entry.end() && it->is_array())
        for (const auto& x : *it)
          if (x.is_number()) v.push_back(static_cast<float>(x.get<double>()));
    }
    // Added even when the entry held no numbers, so vector i still belongs to entry i of the
    // reply.
    r.embeddings.push_back(std::move(v));
  }
  if (auto u = reply.find("usage"); u != reply.end() && u->is_object()) {
    auto p = u->find("prompt_tokens");
    auto t = u->find("total_tokens");
    // Usage is set only when both counts are unsigned integers; otherwise it is left out and the
    // embeddings are still returned.
    if (p != u->end() && t != u->end() && p->is_number_unsigned() && t->is_number_unsigned()) {
      TokenUsage usage;
      usage.prompt_tokens = static_cast<std::uint32_t>(p->get<std::uint64_t>());
      usage.total_tokens = static_cast<std::uint32_t>(t->get<std::uint64_t>());
      r.usage = usage;
    }
  }
  return r;
}

rt::Task<LlmResult<EmbeddingResponse>> FalEmbeddingModel::embed(std::vector<std::string> texts) {
  drovik::Json body = {{"model", model_}, {"input", std::move(texts)}};
  const std::string path = "openrouter/router/openai/v1/embeddings";
  auto run = provider_->queue_run(path, std::move(body), 180);
  auto done = co_await std::move(run);
  if (!done) co_return drovik::unexpected(std::move(done).error());
  // model_ is read after the wait, so this object must outlive the task.
  co_return read_fal_embeddings(done->output, model_);
}

}  // namespace drovik::llm
