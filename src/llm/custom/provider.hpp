// A media provider whose capabilities are served by code of the host language.
//
// The provider knows nothing of that language: it reaches the host through a HostDispatch, asking first whether
// the host implements a capability (by its operation name) and then calling it with the request's JSON form.
// Every operation makes exactly one host call: look the method up (Unsupported when absent; nothing is built or
// sent), build the payload, dispatch (the dispatch's error passes unchanged), decode the answer (Serialization
// with the decoder's text).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/custom/compute_requests.hpp"
#include "llm/custom/compute_results.hpp"
#include "llm/error.hpp"
#include "llm/readers.hpp"
#include "llm/retry_config.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"

namespace drovik::llm {

class HostDispatch {
 public:
  virtual ~HostDispatch() = default;
  // Whether the host implements the capability `name`; cheap after the first question about a name.
  virtual bool lookup_method(std::string_view name) = 0;
  // Runs the host's implementation of `name` with `payload`; every failure comes back as an error value.
  virtual rt::Task<LlmResult<drovik::Json>> call(std::string name, drovik::Json payload) = 0;
};

class CustomProvider {
 public:
  CustomProvider(std::optional<std::string> provider_id, std::shared_ptr<HostDispatch> dispatch,
                 std::shared_ptr<const RetryConfig> retry_config = nullptr);

  const std::string& provider_id() const noexcept { return provider_id_; }
  const std::shared_ptr<HostDispatch>& dispatch() const noexcept { return dispatch_; }
  // Provider-level default retry settings, for the scopes that wrap the provider; no operation reads them.
  const std::shared_ptr<const RetryConfig>& retry_config() const noexcept { return retry_config_; }

  rt::Task<LlmResult<AudioResult>> text_to_speech(SpeechRequest request) const;
  rt::Task<LlmResult<AudioResult>> generate_music(MusicRequest request) const;
  rt::Task<LlmResult<AudioResult>> generate_sfx(MusicRequest request) const;
  rt::Task<LlmResult<VoiceHandle>> clone_voice(VoiceCloneRequest request) const;
  rt::Task<LlmResult<std::vector<VoiceHandle>>> list_voices() const;
  rt::Task<LlmResult<void>> delete_voice(VoiceHandle voice) const;
  rt::Task<LlmResult<ImageResult>> generate_image(ImageRequest request) const;
  rt::Task<LlmResult<ImageResult>> upscale_image(UpscaleRequest request) const;
  rt::Task<LlmResult<VideoResult>> text_to_video(VideoRequest request) const;
  rt::Task<LlmResult<VideoResult>> image_to_video(VideoRequest request) const;
  rt::Task<LlmResult<TranscriptionResult>> transcribe(TranscriptionRequest request) const;
  rt::Task<LlmResult<ThreeDResult>> generate_3d(ThreeDRequest request) const;
  rt::Task<LlmResult<ImageResult>> remove_background(BackgroundRemovalRequest request) const;

 private:
  std::string provider_id_;
  std::shared_ptr<HostDispatch> dispatch_;
  std::shared_ptr<const RetryConfig> retry_config_;
};

// "custom provider does not implement method `name`".
DrovikError custom_method_missing(std::string_view name);

}  // namespace drovik::llm
