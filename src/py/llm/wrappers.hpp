// The model wrapper classes: one decorator of the model layer (retry, cache, fallback, usage recording) around
// a CompletionModel or EmbeddingModel, with the call surface of the model classes. Each object holds exactly one
// shared engine model, built in the constructor and never replaced.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include "llm/model.hpp"
#include "py/class_registry.hpp"

namespace drovik::py {

struct PyRetryCompletionModel {
  llm::CompletionModelHandle model;
};
struct PyCachedCompletionModel {
  llm::CompletionModelHandle model;
};
struct PyFallbackModel {
  llm::CompletionModelHandle model;
};
struct PyUsageRecordingCompletionModel {
  llm::CompletionModelHandle model;
};
struct PyRetryEmbeddingModel {
  llm::EmbeddingModelHandle model;
};
struct PyUsageRecordingEmbeddingModel {
  llm::EmbeddingModelHandle model;
};

template <>
struct ClassInfo<PyRetryCompletionModel> : ClassInfoDefaults {
  static constexpr const char* name = "RetryCompletionModel";
};
template <>
struct ClassInfo<PyCachedCompletionModel> : ClassInfoDefaults {
  static constexpr const char* name = "CachedCompletionModel";
};
template <>
struct ClassInfo<PyFallbackModel> : ClassInfoDefaults {
  static constexpr const char* name = "FallbackModel";
};
template <>
struct ClassInfo<PyUsageRecordingCompletionModel> : ClassInfoDefaults {
  static constexpr const char* name = "UsageRecordingCompletionModel";
};
template <>
struct ClassInfo<PyRetryEmbeddingModel> : ClassInfoDefaults {
  static constexpr const char* name = "RetryEmbeddingModel";
};
template <>
struct ClassInfo<PyUsageRecordingEmbeddingModel> : ClassInfoDefaults {
  static constexpr const char* name = "UsageRecordingEmbeddingModel";
};

}  // namespace drovik::py
