// The Python class EmbeddingModel: a text embedding model, either wrapping an engine model (`inner`, set by
// the factories and wrappers) or a Python subclass instance whose `async def embed` does the work. The engine
// reaches such an instance through PyEmbeddingModelAdapter (host_call.hpp carries the call into Python).
//
// All functions need the interpreter lock unless noted. Failures are raised as Python exceptions.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/model.hpp"
#include "py/borrow.hpp"
#include "py/class_registry.hpp"
#include "py/gil.hpp"
#include "py/llm/types.hpp"

namespace drovik::py {

namespace nb = nanobind;

struct EmbeddingModelState {
  std::optional<std::size_t> dimensions;
  // Present on objects made by Python construction: model_id, base_url, pricing, vram_estimate_bytes.
  std::optional<llm::ProviderConfig> config;
  llm::EmbeddingModelHandle inner;
};

// Subclassable; constructed in __new__ (any arguments accepted and ignored).
struct PyEmbeddingModel {
  Borrowed<EmbeddingModelState> state;
  explicit PyEmbeddingModel(EmbeddingModelState s) : state(std::move(s)) {}
};
template <>
struct ClassInfo<PyEmbeddingModel> : ClassInfoDefaults {
  static constexpr const char* name = "EmbeddingModel";
};

bool is_embedding_model(nb::handle obj);

// The engine model behind an EmbeddingModel object (the caller ensures its class): a new handle to `inner`, or a
// new PyEmbeddingModelAdapter (model id config.model_id or "subclass", dimensions the stored value or 0).
std::shared_ptr<llm::EmbeddingModel> shared_embedding_model(nb::handle obj);
// `inner` alone (null for a Python subclass without one).
std::shared_ptr<llm::EmbeddingModel> inner_embedding_model(nb::handle obj);

// inner's model id; else config.model_id; else "".
std::string embedding_model_id_string(const EmbeddingModelState& state);
std::string embedding_model_id_string(nb::handle obj);
// inner's dimensions; else the stored dimensions; else 0.
std::size_t embedding_dimensions(const EmbeddingModelState& state);

// A new EmbeddingModel object wrapping `inner`.
nb::object make_embedding_model(std::shared_ptr<llm::EmbeddingModel> inner);

// The `texts` argument: a sequence (not a str) of str, copied in order; TypeError naming `param`.
std::vector<std::string> read_texts(nb::handle texts, const char* param = "texts");

// The embed call over an engine model: reads `texts` and returns the awaitable bound to the running loop,
// resolving to an EmbeddingResponse; a model failure raises ValueError, TimeoutError or RuntimeError.
nb::object embed_with_model(std::shared_ptr<llm::EmbeddingModel> model, nb::handle texts);
nb::object embed_texts_with_model(std::shared_ptr<llm::EmbeddingModel> model, std::vector<std::string> texts);
// As embed_with_model, for the embedding model classes of the cloud providers: a failure other than an
// authentication, validation or time-out one raises RuntimeError "LLM error: " followed by the display text.
nb::object embed_with_model_llm_errors(std::shared_ptr<llm::EmbeddingModel> model, nb::handle texts);

// The engine model standing for a Python subclass instance.
class PyEmbeddingModelAdapter final : public llm::EmbeddingModel {
 public:
  PyEmbeddingModelAdapter(PyRef object, std::string model_id, std::size_t dimensions);
  std::string model_id() const override { return model_id_; }
  std::size_t dimensions() const override { return dimensions_; }
  rt::Task<llm::LlmResult<llm::EmbeddingResponse>> embed(std::vector<std::string> texts) override;

 private:
  PyRef object_;
  std::string model_id_;
  std::size_t dimensions_;
};

}  // namespace drovik::py
