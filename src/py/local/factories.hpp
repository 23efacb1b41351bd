// The model-API factories that build local engines (CompletionModel.mistral_engine, EmbeddingModel.local).
#pragma once

#include <nanobind/nanobind.h>

namespace drovik::py::local {

// A CompletionModel over the mistral engine provider built from a MistralEngineOptions (TypeError naming
// `options` for anything else); a failed check raises RuntimeError with the engine error's display text.
nanobind::object mistral_engine_completion_model(nanobind::handle options);

// EmbeddingModel.local: the ONNX embedding engine loaded from an EmbedOptions or None (TypeError naming `options`
// for anything else), the interpreter lock released while it loads; a failed load raises RuntimeError with the
// engine error's display text.
nanobind::object local_embedding_model(nanobind::handle options);

}  // namespace drovik::py::local
