// Middleware classes: RetryMiddleware and CacheMiddleware (value objects that wrap one model), the subclassable
// Middleware base for layers written in Python, and MiddlewareStack, which composes layers around a model.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "llm/model.hpp"
#include "llm/retry_config.hpp"
#include "py/class_registry.hpp"
#include "py/gil.hpp"

namespace drovik::py {

namespace nb = nanobind;

struct PyRetryMiddleware {
  llm::RetryConfig config;
};
template <>
struct ClassInfo<PyRetryMiddleware> : ClassInfoDefaults {
  static constexpr const char* name = "RetryMiddleware";
};

struct PyCacheMiddleware {
  llm::CacheConfig config;
};
template <>
struct ClassInfo<PyCacheMiddleware> : ClassInfoDefaults {
  static constexpr const char* name = "CacheMiddleware";
};

// Subclassable; constructed in __new__ (no arguments accepted).
struct PyMiddleware {};
template <>
struct ClassInfo<PyMiddleware> : ClassInfoDefaults {
  static constexpr const char* name = "Middleware";
};

// One layer of a stack: a retry policy, cache settings or a Python object with a callable `apply`.
using MiddlewareLayer = std::variant<llm::RetryConfig, llm::CacheConfig, PyRef>;

struct MiddlewareStackState {
  std::mutex mu;
  std::vector<MiddlewareLayer> layers;
};

struct PyMiddlewareStack {
  std::shared_ptr<MiddlewareStackState> state = std::make_shared<MiddlewareStackState>();
};
template <>
struct ClassInfo<PyMiddlewareStack> : ClassInfoDefaults {
  static constexpr const char* name = "MiddlewareStack";
};

// The engine model of one Python layer: `complete` calls the layer's `apply(model, messages[, options])` with a
// CompletionModel over the rest of the chain and awaits the coroutine on the caller's event loop. `stream` runs
// the layer as well (the layer only speaks whole responses) and replays its response as a stream of one chunk,
// so a layer sees every request whichever way the model is called. Failures are Provider errors of provider
// "middleware" (never retried: they come from Python code).
class PyMiddlewareAdapter final : public llm::CompletionModel {
 public:
  PyMiddlewareAdapter(PyRef middleware, llm::CompletionModelHandle inner)
      : middleware_(std::move(middleware)), inner_(std::move(inner)) {}
  std::string model_id() const override { return inner_->model_id(); }
  rt::Task<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest request) override;
  rt::Task<llm::LlmResult<llm::ChunkStreamPtr>> stream(llm::CompletionRequest request) override;
  const llm::CompletionModelHandle& inner() const noexcept { return inner_; }

 private:
  PyRef middleware_;
  llm::CompletionModelHandle inner_;
};

// A stream that replays a whole response: one chunk with its text, tool calls, reasoning, citations, artifacts
// and finish reason; usage and cost as the response reports them.
class ResponseReplayStream final : public llm::ChunkStream {
 public:
  explicit ResponseReplayStream(llm::CompletionResponse response) : response_(std::move(response)) {}
  rt::Task<std::optional<llm::LlmResult<llm::StreamChunk>>> next() override;
  std::optional<llm::TokenUsage> usage() const override { return response_.usage; }
  std::optional<double> cost() const override { return response_.cost; }
  bool usage_counted() const override { return response_.usage_counted.value; }

 private:
  llm::CompletionResponse response_;
  bool done_ = false;
};

}  // namespace drovik::py
