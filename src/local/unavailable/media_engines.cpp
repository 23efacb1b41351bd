/*
 * Holds the option checks, error texts and fixed refusals of three engines: whisper.cpp, Piper and
 * diffusion. Each validate function takes its options by value and gives them back unchanged, or
 * gives the first rule they break. A transcription goes from `transcribe` to `refusal`, which
 * tests the request step by step and falls through to the text of a default-built
 * WhisperEngineError. No call changes any state, so `transcribe` answers the same whether or not
 * `load` was called before.
 */
#include "local/unavailable/media_engines.hpp"

#include <array>
#include <string_view>
#include <variant>

#include "llm/content/store.hpp"
#include "runtime/log.hpp"

namespace drovik::local {

std::string WhisperEngineError::display() const {
  switch (kind) {
    case Kind::InvalidOptions: return "whisper.cpp invalid options: " + detail;
    case Kind::ModelLoad: return "whisper.cpp model load failed: " + detail;
    case Kind::Transcription: return "whisper.cpp transcription failed: " + detail;
    case Kind::Io: return "whisper.cpp I/O error: " + detail;
    // Leaves the switch for the text below, which also answers a value outside the enum. `detail`
    // is not shown for this kind.
    case Kind::NotAvailable: break;
  }
  return "whisper.cpp engine not available -- build with the `engine` feature";
}

Result<WhisperOptions, WhisperEngineError> validate_whisper_options(WhisperOptions options) {
  using K = WhisperEngineError::Kind;
  // An absent device passes; only one that is present and empty is refused. With device and
  // language both empty, the error names the device, because it is tested first.
  if (options.device && options.device->empty())
    return unexpected(WhisperEngineError{K::InvalidOptions, "device must not be empty when specified"});
  if (options.language && options.language->empty())
    return unexpected(WhisperEngineError{K::InvalidOptions, "language must not be empty when specified"});
  return options;
}

// A default-built error has the kind NotAvailable, so its display text is the not-available one.
rt::Task<llm::LlmResult<void>> WhisperCppBackend::load() {
  co_return unexpected(llm::DrovikError::provider(kWhisperLabel, WhisperEngineError{}.display()));
}
// Succeeds although nothing is ever loaded, so a caller may pair it with a failed `load` without a
// second error.
rt::Task<llm::LlmResult<void>> WhisperCppBackend::unload() { co_return llm::LlmResult<void>{}; }
rt::Task<bool> WhisperCppBackend::is_loaded() { co_return false; }
// No value, rather than 0, tells the caller that there is no figure to report.
rt::Task<std::optional<std::uint64_t>> WhisperCppBackend::vram_bytes() { co_return std::nullopt; }

namespace {

std::string_view content_kind_variant(llm::ContentKind k) {
  // The position is the enumerator's value: 0 gives "Image" and 10 gives "Other". The index is not
  // checked, so a change to ContentKind needs the same change here, in the same order.
  static constexpr std::array<std::string_view, 11> kNames = {"Image", "Audio", "Video", "Document",
                                                               "ThreeDModel", "Cad", "Archive", "Font",
                                                               "Code", "Data", "Other"};
  return kNames[static_cast<std::size_t>(k)];
}

}  // namespace

// The first check that applies decides; the engine itself is never reached in this build.
llm::DrovikError WhisperCppBackend::refusal(const llm::TranscriptionRequest& r) {
  using Src = llm::ImageSource;
  // Two error classes are in use: unsupported for input or features this backend does not take,
  // provider (with the backend's label) for missing audio and the missing engine.
  const auto unsupported = [](std::string m) { return llm::DrovikError::unsupported(std::move(m)); };
  const auto provider = [](std::string m) { return llm::DrovikError::provider(kWhisperLabel, std::move(m)); };
  // Tested before the audio, so a request with diarization and no audio gets this text. Only the
  // request's flag counts; the function is static and does not see the backend's options.
  if (r.diarize) return unsupported("speaker diarization is not yet supported by the whisper.cpp backend");
  std::string path;
  // `audio_url` is read only when no `audio_source` is set; a source wins over a URL given beside
  // it.
  if (!r.audio_source) {
    if (r.audio_url.empty()) return provider("transcription request has neither `audio_source` nor `audio_url`");
    // A string with neither prefix is taken as a local path and kept as it is; whether the file
    // exists is not looked at.
    if (r.audio_url.starts_with("http://") || r.audio_url.starts_with("https://"))
      return unsupported(
          "whisper.cpp does not support remote URLs -- download the audio first and pass a local path via "
          "`TranscriptionRequest::from_file`");
    path = r.audio_url;
  } else if (std::holds_alternative<Src::Url>(r.audio_source->v)) {
    return unsupported(
        "whisper.cpp does not support URL audio sources -- provide a local file via "
        "`TranscriptionRequest::from_file` or set `audio_source` to `MediaSource::File`");
  } else if (std::holds_alternative<Src::Base64>(r.audio_source->v)) {
    return unsupported(
        "whisper.cpp does not support base64 audio sources -- write the audio to a temporary file and use "
        "`MediaSource::File`");
  } else if (const auto* pf = std::get_if<Src::ProviderFile>(&r.audio_source->v)) {
    // Logged before the return, so the event is written even if the caller drops the error.
    DROVIK_WARN(kWhisperLogTarget, "whisper.cpp received ProviderFile audio source; cannot fetch remote bytes",
                {"provider", std::string(llm::variant_name(pf->provider))}, {"id", pf->id});
    return unsupported(
        "whisper.cpp: ProviderFile audio sources require a content store to materialize bytes; fetch and supply "
        "as Base64 or File first (provider=" + std::string(llm::variant_name(pf->provider)) + ", id=" + pf->id + ")");
  } else if (const auto* h = std::get_if<Src::Handle>(&r.audio_source->v)) {
    // Made a std::string because it is joined to the message with `+` below as well as logged.
    const std::string kind(content_kind_variant(h->handle.kind));
    DROVIK_WARN(kWhisperLogTarget, "whisper.cpp received ContentHandle audio source; no ContentStore wired here",
                {"handle.id", h->handle.id}, {"handle.kind", kind});
    return unsupported(
        "whisper.cpp: ContentHandle audio sources require a wired ContentStore to materialize bytes (handle.id=" +
        h->handle.id + ", handle.kind=" + kind + ")");
  } else {
    // Relies on File being the one alternative left. A new alternative of the source needs its own
    // branch above, or std::get throws std::bad_variant_access.
    path = std::get<Src::File>(r.audio_source->v).path.string();
  }
  // Only a request that passed every check above gets this event. An unset language is logged as
  // an empty string.
  DROVIK_INFO(kWhisperLogTarget, "running whisper.cpp transcription", {"path", path},
              {"lang", r.language.value_or("")});
  return provider(WhisperEngineError{}.display());
}

rt::Task<llm::LlmResult<llm::TranscriptionResult>> WhisperCppBackend::transcribe(
    llm::TranscriptionRequest request) const {
  // The request is a by-value parameter and so lives in the coroutine frame, which keeps the
  // reference given to `refusal` valid.
  co_return unexpected(refusal(request));
}

std::string PiperEngineError::display() const {
  switch (kind) {
    case Kind::InvalidOptions: return "piper invalid options: " + detail;
    case Kind::ModelLoad: return "piper model load failed: " + detail;
    case Kind::Synthesis: return "piper synthesis failed: " + detail;
    case Kind::NotAvailable: break;
  }
  // Separate from kPiperUnavailableText, which has its own wording; changing one leaves the other
  // as it is.
  return "piper engine not available: compile with the `engine` feature";
}

Result<PiperOptions, PiperEngineError> validate_piper_options(PiperOptions options) {
  // The only check: `speaker_id`, `sample_rate` and `cache_dir` pass with any value.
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
  // Reached only by a value outside the enum, such as a cast integer; it gets the name of the
  // default scheduler, EulerA.
  return "euler_a";
}

Result<DiffusionOptions, DiffusionEngineError> validate_diffusion_options(DiffusionOptions o) {
  // Each check returns at once, so the order of the lines decides which message is given when
  // several fields are bad.
  auto fail = [](const char* m) { return unexpected(DiffusionEngineError{m}); };
  if (o.device && o.device->empty()) return fail("device must not be empty when specified");
  if (o.model_id && o.model_id->empty()) return fail("model_id must not be empty when specified");
  // Presence is tested before the value is read. An absent width passes and stays absent;
  // `resolved_width` later puts 512 in its place.
  if (o.width && *o.width == 0) return fail("width must be greater than zero");
  if (o.height && *o.height == 0) return fail("height must be greater than zero");
  if (o.num_inference_steps && *o.num_inference_steps == 0) return fail("num_inference_steps must be greater than zero");
  // 0 is refused as well as negative values, while a small positive scale such as 0.1 passes.
  if (o.guidance_scale && *o.guidance_scale <= 0.0F) return fail("guidance_scale must be positive");
  return o;
}

// Uses the resolved values, so default options give "512x512 with 20 steps, scheduler=euler_a".
// With only the width set to 768 it reads "768x512". The options are not validated here.
std::string diffusion_refusal_text(const DiffusionOptions& o) {
  return std::string(kDiffusionName) + " image generation is not yet wired to the engine pipeline (would have rendered " +
         std::to_string(o.resolved_width()) + "x" + std::to_string(o.resolved_height()) + " with " +
         std::to_string(o.resolved_steps()) + " steps, scheduler=" + scheduler_name(o.scheduler) + ")";
}

}  // namespace drovik::local
