// The model-API factories that build local engines (CompletionModel.mistral_engine).
#pragma once

#include <nanobind/nanobind.h>

namespace drovik::py::local {

// A CompletionModel over the mistral engine provider built from a MistralEngineOptions (TypeError naming
// `options` for anything else); a failed check raises RuntimeError with the engine error's display text.
nanobind::object mistral_engine_completion_model(nanobind::handle options);

}  // namespace drovik::py::local
