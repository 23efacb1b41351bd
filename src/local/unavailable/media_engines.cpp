#include "local/unavailable/media_engines.hpp"

namespace drovik::local {

std::string WhisperEngineError::display() const {
  switch (kind) {
    case Kind::InvalidOptions: return "whisper.cpp invalid options: " + detail;
    case Kind::ModelLoad: return "whisper.cpp model load failed: " + detail;
    case Kind::Transcription: return "whisper.cpp transcription failed: " + detail;
    case Kind::Io: return "whisper.cpp I/O error: " + detail;
    case Kind::NotAvailable: break;
  }
  return "whisper.cpp engine not available -- build with the `engine` feature";
}

Result<WhisperOptions, WhisperEngineError> validate_whisper_options(WhisperOptions options) {
  using K = WhisperEngineError::Kind;
  if (options.device && options.device->empty())
    return unexpected(WhisperEngineError{K::InvalidOptions, "device must not be empty when specified"});
  if (options.language && options.language->empty())
    return unexpected(WhisperEngineError{K::InvalidOptions, "language must not be empty when specified"});
  return options;
}

rt::Task<llm::LlmResult<void>> WhisperCppBackend::load() {
  co_return unexpected(llm::DrovikError::provider(kWhisperLabel, WhisperEngineError{}.display()));
}
rt::Task<llm::LlmResult<void>> WhisperCppBackend::unload() { co_return llm::LlmResult<void>{}; }
rt::Task<bool> WhisperCppBackend::is_loaded() { co_return false; }
rt::Task<std::optional<std::uint64_t>> WhisperCppBackend::vram_bytes() { co_return std::nullopt; }

std::string PiperEngineError::display() const {
  switch (kind) {
    case Kind::InvalidOptions: return "piper invalid options: " + detail;
    case Kind::ModelLoad: return "piper model load failed: " + detail;
    case Kind::Synthesis: return "piper synthesis failed: " + detail;
    case Kind::NotAvailable: break;
  }
  return "piper engine not available: compile with the `engine` feature";
}

Result<PiperOptions, PiperEngineError> validate_piper_options(PiperOptions options) {
  if (options.model_id && options.model_id->empty())
    return unexpected(
        PiperEngineError{PiperEngineError::Kind::InvalidOptions, "model_id must not be empty when specified"});
  return options;
}

const char* scheduler_name(DiffusionScheduler s) noexcept {
  switch (s) {
    case DiffusionScheduler::Euler: return "euler";
    case DiffusionScheduler::EulerA: return "euler_a";
    case DiffusionScheduler::Dpm: return "dpm";
    case DiffusionScheduler::Ddim: return "ddim";
  }
  return "euler_a";
}

Result<DiffusionOptions, DiffusionEngineError> validate_diffusion_options(DiffusionOptions o) {
  auto fail = [](const char* m) { return unexpected(DiffusionEngineError{m}); };
  if (o.device && o.device->empty()) return fail("device must not be empty when specified");
  if (o.model_id && o.model_id->empty()) return fail("model_id must not be empty when specified");
  if (o.width && *o.width == 0) return fail("width must be greater than zero");
  if (o.height && *o.height == 0) return fail("height must be greater than zero");
  if (o.num_inference_steps && *o.num_inference_steps == 0) return fail("num_inference_steps must be greater than zero");
  if (o.guidance_scale && *o.guidance_scale <= 0.0F) return fail("guidance_scale must be positive");
  return o;
}

std::string diffusion_refusal_text(const DiffusionOptions& o) {
  return std::string(kDiffusionName) + " image generation is not yet wired to the engine pipeline (would have rendered " +
         std::to_string(o.resolved_width()) + "x" + std::to_string(o.resolved_height()) + " with " +
         std::to_string(o.resolved_steps()) + " steps, scheduler=" + scheduler_name(o.scheduler) + ")";
}

}  // namespace drovik::local
