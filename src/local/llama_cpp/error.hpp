// The llama.cpp engine's one error value: a kind with a fixed display prefix and a detail text.
#pragma once

#include <cstdint>
#include <string>

namespace drovik::local::llama_cpp {

// Values come from the four static factories, since the constructor is private, so each kind is
// set together with the detail that belongs to it. Equality compares the kind and the detail text
// alike.
class LlamaCppError {
 public:
  enum class Kind : std::uint8_t { InvalidOptions, ModelLoad, Inference, EngineNotAvailable };

  static LlamaCppError invalid_options(std::string d) { return {Kind::InvalidOptions, std::move(d)}; }
  static LlamaCppError model_load(std::string d) { return {Kind::ModelLoad, std::move(d)}; }
  static LlamaCppError inference(std::string d) { return {Kind::Inference, std::move(d)}; }
  // The detail stays empty here, and to_string leaves it out for this kind.
  static LlamaCppError engine_not_available() { return {Kind::EngineNotAvailable, {}}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string to_string() const {
    switch (kind_) {
      case Kind::InvalidOptions:
        return "llama.cpp invalid options: " + detail_;
      case Kind::ModelLoad:
        return "llama.cpp model load failed: " + detail_;
      case Kind::Inference:
        return "llama.cpp inference failed: " + detail_;
      case Kind::EngineNotAvailable:
        // Leaves the switch for the return below it, which gives the function a result on every
        // path. A kind added without its own case would also end there and read as a missing
        // engine.
        break;
    }
    return "llama.cpp engine not available: compile with the `engine` feature";
  }
  bool operator==(const LlamaCppError&) const = default;

 private:
  LlamaCppError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace drovik::local::llama_cpp
