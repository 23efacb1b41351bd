// The sink of the usage-recording decorators: one usage record per successful model call.
#pragma once

#include <memory>
#include <string>

#include "runtime/usage_record.hpp"

namespace drovik::llm {

// Called synchronously, on the thread that completed the model call, possibly from several
// threads at once: implementations must be thread-safe and handle their own failures.
class UsageEmitter {
 public:
  virtual ~UsageEmitter() = default;
  virtual std::string debug() const = 0;
  virtual void emit(rt::UsageRecord record) = 0;
};
using UsageEmitterHandle = std::shared_ptr<UsageEmitter>;

// Discards every event.
class NoopUsageEmitter final : public UsageEmitter {
 public:
  std::string debug() const override { return "NoopUsageEmitter"; }
  void emit(rt::UsageRecord) override {}
};

// Names of the modalities the decorators record (the variant names of the Python Modality).
inline constexpr const char* kModalityLlm = "Llm";
inline constexpr const char* kModalityEmbedding = "Embedding";

}  // namespace drovik::llm
