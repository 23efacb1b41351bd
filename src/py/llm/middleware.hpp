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
// CompletionModel over the rest of the chain and awaits the coroutine on the caller's event loop. `stream` is the
// rest of the chain's stream, unchanged: the layer is not consulted. Failures of the layer are Provider errors of
// provider "middleware" without a status, which an outer retry layer repeats like any such failure.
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

}  // namespace drovik::py
