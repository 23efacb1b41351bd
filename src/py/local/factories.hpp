// The model-API factories that build local engines (CompletionModel.mistral_engine, EmbeddingModel.local).
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "llm/custom/compute_requests.hpp"

namespace drovik::local {
class WhisperCppBackend;
}

namespace drovik::py::local {

// A CompletionModel over the mistral engine provider built from a MistralEngineOptions (TypeError naming
// `options` for anything else); a failed check raises RuntimeError with the engine error's display text.
nanobind::object mistral_engine_completion_model(nanobind::handle options);

// EmbeddingModel.local: the ONNX embedding engine loaded from an EmbedOptions or None (TypeError naming `options`
// for anything else), the interpreter lock released while it loads; a failed load raises RuntimeError with the
// engine error's display text.
nanobind::object local_embedding_model(nanobind::handle options);

// Transcription.whispercpp: the whisper.cpp provider built from a WhisperOptions or None (the defaults;
// TypeError naming `options` for anything else); options that fail the check raise RuntimeError with the engine
// error's display text.
std::shared_ptr<drovik::local::WhisperCppBackend> whisper_backend(nanobind::handle options);
// The awaitable of that provider's transcription, failing as WhisperCppProvider.transcribe does.
nanobind::object whisper_transcribe(const std::shared_ptr<drovik::local::WhisperCppBackend>& engine,
                                    llm::TranscriptionRequest request);

}  // namespace drovik::py::local
