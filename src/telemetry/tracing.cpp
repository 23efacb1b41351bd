/*
 * Forwards chat and embedding calls to a wrapped model while a log span is current. The tracing
 * decorator opens a span for each call and fills in its empty fields once the inner call has
 * returned. The parented decorators open none: they keep a weak reference to a span given at
 * construction and lock it when a call runs. Results and errors pass through unchanged.
 */
#include "telemetry/tracing.hpp"

#include <chrono>
#include <utility>

#include "llm/openai/provider.hpp"
#include "runtime/log.hpp"
#include "runtime/span_task.hpp"

namespace drovik::telemetry {

TracingCompletionModel::TracingCompletionModel(llm::CompletionModelHandle inner, std::string provider_name)
    : inner_(std::move(inner)), provider_(std::move(provider_name)) {}

rt::Task<llm::LlmResult<llm::CompletionResponse>> TracingCompletionModel::complete(llm::CompletionRequest request) {
  // Keeps the decorator, and with it inner_, alive until the call ends, even if the caller drops
  // its handle while it is suspended. The object must be owned by a shared_ptr, otherwise
  // shared_from_this throws std::bad_weak_ptr.
  auto self = shared_from_this();
  // The model id is read only when the span is enabled.
  auto span = DROVIK_SPAN(log::Level::Info, kSpanTarget, "llm.complete", {"provider", provider_},
                          {"model", inner_->model_id()}, {"prompt_tokens", log::empty},
                          {"completion_tokens", log::empty}, {"total_tokens", log::empty},
                          {"duration_ms", log::empty}, {"finish_reason", log::empty});
  const auto start = std::chrono::steady_clock::now();
  // The wrapped model runs inside the span, so its own spans nest under this one.
  auto result = co_await rt::in_span(span, inner_->complete(std::move(request)));
  if (span) {
    // A failed call has no response to take token usage or a finish reason from, so those fields
    // stay empty and only the duration is recorded.
    if (result) llm::record_completion_span(span, start, *result);
    else span.record("duration_ms", llm::oai_elapsed_ms(start));
  }
  co_return result;
}

rt::Task<llm::LlmResult<llm::ChunkStreamPtr>> TracingCompletionModel::stream(llm::CompletionRequest request) {
  auto self = shared_from_this();
  auto span = DROVIK_SPAN(log::Level::Info, kSpanTarget, "llm.stream", {"provider", provider_},
                          {"model", inner_->model_id()}, {"duration_ms", log::empty});
  const auto start = std::chrono::steady_clock::now();
  auto result = co_await rt::in_span(span, inner_->stream(std::move(request)));
  // The duration ends when the inner model has handed over its stream or an error; the time spent
  // reading chunks afterwards is not in it.
  if (span) span.record("duration_ms", llm::oai_elapsed_ms(start));
  co_return result;
}

ParentedCompletionModel::ParentedCompletionModel(llm::CompletionModelHandle inner, log::Span parent)
    : inner_(std::move(inner)), parent_(parent) {}

rt::Task<llm::LlmResult<llm::CompletionResponse>> ParentedCompletionModel::complete(llm::CompletionRequest request) {
  auto inner = inner_;  // the call may outlive this decorator
  // The span is locked when the call runs, not at construction, and the locked handle lives until
  // the awaited call ends.
  co_return co_await rt::in_span(parent_.lock(), inner->complete(std::move(request)));
}

rt::Task<llm::LlmResult<llm::ChunkStreamPtr>> ParentedCompletionModel::stream(llm::CompletionRequest request) {
  auto inner = inner_;
  co_return co_await rt::in_span(parent_.lock(), inner->stream(std::move(request)));
}

ParentedEmbeddingModel::ParentedEmbeddingModel(llm::EmbeddingModelHandle inner, log::Span parent)
    : inner_(std::move(inner)), parent_(parent) {}

rt::Task<llm::LlmResult<llm::EmbeddingResponse>> ParentedEmbeddingModel::embed(std::vector<std::string> texts) {
  auto inner = inner_;
  co_return co_await rt::in_span(parent_.lock(), inner->embed(std::move(texts)));
}

}  // namespace drovik::telemetry
