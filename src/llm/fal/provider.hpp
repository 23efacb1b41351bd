// The fal.ai provider: its set-up from FalOptions, the request queue (submit, status, result, cancel and the
// wait between them) and the media operations that run as queued jobs.
//
// Every request carries "Authorization: Key <api key>". Values placed into a URL path are percent-encoded per
// segment (the model keeps its "/" separators; a request id is one segment), and the status and result URLs a
// submission reply names are followed only when they point at the configured queue (same scheme, host and
// port); otherwise the URLs are built from the queue base, so the key never travels to another host.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/custom/compute_requests.hpp"
#include "llm/custom/compute_results.hpp"
#include "llm/error.hpp"
#include "llm/fal/jobs.hpp"
#include "llm/http/http.hpp"
#include "llm/message.hpp"
#include "llm/readers.hpp"
#include "llm/retry_config.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"

namespace drovik::llm {

enum class FalLlmEndpointKind : std::uint8_t { OpenAiChat, OpenAiResponses, OpenAiEmbeddings, OpenRouter, AnyLlm };

// The endpoint a chat request goes to. The first three kinds are fal.ai's OpenAI-compatible router;
// OpenRouter and AnyLlm take a prompt-string body through the queue, and their Vision, Audio and Video
// variants (`any_llm` names the family) are chosen per request from the media a conversation carries.
// Custom names its own path; its `format` picks the body: 0 chat, 1 Responses, 2 prompt string, 3 with
// image URLs, 4 with an audio URL, 5 and above with a video URL.
struct FalLlmEndpoint {
  enum class Kind : std::uint8_t {
    OpenAiChat, OpenAiResponses, OpenAiEmbeddings, OpenRouter, AnyLlm, Vision, Audio, Video, Custom
  };
  Kind kind = Kind::OpenAiChat;
  bool enterprise = false;
  bool any_llm = false;
  std::string path{};          // Custom only
  std::uint8_t format = 0;     // Custom only

  bool openai_compatible() const noexcept {
    return kind == Kind::OpenAiChat || kind == Kind::OpenAiResponses || kind == Kind::OpenAiEmbeddings ||
           (kind == Kind::Custom && format <= 1);
  }
  bool operator==(const FalLlmEndpoint&) const = default;
};

// How a chat request is carried out: one direct call to the run endpoint, a queued job that is polled, or a
// queued job whose result fal.ai posts to a webhook.
struct FalExecution {
  enum class Kind : std::uint8_t { Sync, Queue, Webhook };
  Kind kind = Kind::Sync;
  std::string webhook_url{};  // Webhook only
};

struct FalOptions {
  std::optional<std::string> api_key{};
  std::optional<std::string> model{};
  std::optional<std::string> base_url{};  // the queue base URL
  std::optional<FalLlmEndpointKind> endpoint{};
  bool enterprise = false;
  bool auto_route_modality = true;
};

inline constexpr std::string_view kFalQueueBaseUrl = "https://queue.fal.run";
inline constexpr std::string_view kFalRunBaseUrl = "https://fal.run";
inline constexpr std::string_view kFalDefaultModel = "anthropic/claude-sonnet-4.5";
inline constexpr std::string_view kFalLogTarget = "drovik_llm::providers::fal";

struct FalSubmitReply {
  std::string request_id;
  std::optional<std::string> response_url;
  std::optional<std::string> status_url;
  std::optional<std::string> cancel_url;
};

struct FalStatusReply {
  std::string status;
  bool has_metrics = false;
  std::optional<double> inference_time;
  std::optional<std::string> response_url;
  std::optional<std::string> error;
  std::optional<std::uint64_t> queue_position;
};

struct QueueResult {
  drovik::Json output;
  RequestTiming timing;
  drovik::Json metadata;
};

// One URL path segment: every byte outside the unreserved characters percent-encoded, and a "." or ".."
// segment spelt "%2E" / "%2E%2E" so that it cannot move up the path.
std::string fal_path_segment(std::string_view s);
// A "/"-separated path with each segment encoded as above.
std::string percent_encode_path(std::string_view path);
// Whether `url` has the scheme, host and port of `base` (case-insensitive scheme and host; default ports).
bool same_origin(std::string_view url, std::string_view base);
// A job body with the caller's `parameters` merged in: each member of an object replaces the body's member
// of that name whole; any other value changes nothing.
void merge_json_object(drovik::Json& body, const drovik::Json& parameters);

class FalProvider : public std::enable_shared_from_this<FalProvider> {
 public:
  // Fails only when no key is given and FAL_KEY is unset (Auth). `client` replaces the default client.
  static LlmResult<std::shared_ptr<FalProvider>> from_options(FalOptions options, HttpClientHandle client = nullptr);

  std::string_view provider_id() const noexcept { return "fal"; }
  const std::string& model() const noexcept { return model_; }
  const std::string& queue_base_url() const noexcept { return queue_base_url_; }
  const std::string& run_base_url() const noexcept { return run_base_url_; }
  const HttpClientHandle& client() const noexcept { return client_; }
  const FalLlmEndpoint& endpoint() const noexcept { return endpoint_; }
  const FalExecution& execution() const noexcept { return execution_; }
  bool auto_route_modality() const noexcept { return auto_route_modality_; }
  // The endpoint of one request: OpenRouter and AnyLlm move to their video, audio or vision variant (in that
  // order of precedence) when some message carries such media and routing is on; every other endpoint stays.
  FalLlmEndpoint route_modality(const std::vector<ChatMessage>& messages) const;
  // The URL path of an endpoint below the run or queue base.
  static std::string resolve_llm_endpoint(const FalLlmEndpoint& endpoint);
  // The enterprise form of an endpoint (the OpenAI-compatible chat and Responses kinds become AnyLlm with a
  // warning; embeddings and Custom stay).
  static FalLlmEndpoint promote_enterprise(FalLlmEndpoint endpoint);
  // A copy set up for `endpoint`, its execution derived from it (direct for the OpenAI-compatible kinds,
  // queued otherwise).
  std::shared_ptr<FalProvider> with_endpoint(FalLlmEndpoint endpoint) const;
  // A copy whose chat requests are queued with the webhook `url` attached and not polled.
  std::shared_ptr<FalProvider> with_webhook(std::string url) const;
  std::chrono::milliseconds poll_interval() const noexcept { return poll_interval_; }
  const std::string& api_key() const noexcept { return api_key_; }
  // The provider-level retry setting offered to the retry layers (no operation here retries).
  const std::shared_ptr<const RetryConfig>& retry_config() const noexcept { return retry_; }
  std::shared_ptr<FalProvider> with_retry_config(std::shared_ptr<const RetryConfig> retry) const;
  // A copy whose direct calls go to `url` in place of fal.ai's run endpoint.
  std::shared_ptr<FalProvider> with_run_base_url(std::string url) const;
  // A copy that waits `interval` between status polls.
  std::shared_ptr<FalProvider> with_poll_interval(std::chrono::milliseconds interval) const;

  // ---- the queue ----
  rt::Task<LlmResult<FalSubmitReply>> queue_submit(std::string model, drovik::Json body,
                                                   std::optional<std::string> webhook) const;
  // Submits without a webhook and waits; the output and timing of the job.
  rt::Task<LlmResult<QueueResult>> queue_run(std::string path, drovik::Json body, std::uint32_t max_polls) const;
  rt::Task<LlmResult<FalStatusReply>> get_queue_status(std::string model, std::string request_id) const;
  // Cancelling the awaiting task while it waits sends the job's cancel request.
  rt::Task<LlmResult<QueueResult>> poll_until_complete(std::string model, std::string request_id,
                                                       std::optional<std::string> status_url,
                                                       std::optional<std::string> response_url,
                                                       std::uint32_t max_polls) const;
  rt::Task<LlmResult<ComputeResult>> submit_and_wait(std::string model, drovik::Json body,
                                                     std::optional<std::string> webhook,
                                                     std::uint32_t max_polls) const;

  // ---- job operations ----
  rt::Task<LlmResult<JobHandle>> submit(ComputeRequest request) const;
  rt::Task<LlmResult<JobStatus>> status(JobHandle job) const;
  rt::Task<LlmResult<ComputeResult>> result(JobHandle job) const;
  rt::Task<LlmResult<void>> cancel(JobHandle job) const;
  rt::Task<LlmResult<ComputeResult>> run(ComputeRequest request) const;

  // ---- media operations ----
  rt::Task<LlmResult<ImageResult>> generate_image(ImageRequest request) const;
  rt::Task<LlmResult<ImageResult>> upscale_image(UpscaleRequest request) const;
  rt::Task<LlmResult<ImageResult>> upscale_image_aura(UpscaleRequest request) const;
  rt::Task<LlmResult<ImageResult>> upscale_image_clarity(UpscaleRequest request) const;
  rt::Task<LlmResult<ImageResult>> upscale_image_creative(UpscaleRequest request) const;
  rt::Task<LlmResult<ImageResult>> remove_background(BackgroundRemovalRequest request) const;
  rt::Task<LlmResult<VideoResult>> text_to_video(VideoRequest request) const;
  rt::Task<LlmResult<VideoResult>> image_to_video(VideoRequest request) const;
  rt::Task<LlmResult<AudioResult>> text_to_speech(SpeechRequest request) const;
  rt::Task<LlmResult<AudioResult>> generate_music(MusicRequest request) const;
  rt::Task<LlmResult<AudioResult>> generate_sfx(MusicRequest request) const;
  rt::Task<LlmResult<TranscriptionResult>> transcribe(TranscriptionRequest request) const;
  rt::Task<LlmResult<ThreeDResult>> generate_3d(ThreeDRequest request) const;

  // The URL of a job resource: queue base, the model's path, "/requests/", the id and `tail`.
  std::string request_url(std::string_view model, std::string_view request_id, std::string_view tail) const;

  // Sends `request` with the key; a 2xx reply, or Auth (401), RateLimit (429) or ProviderHttp for "fal".
  rt::Task<LlmResult<HttpResponse>> send_checked(HttpRequest request) const;
  // "Authorization: Key <api key>" on `request`.
  HttpRequest authorized(HttpRequest request) const;
  // `queue_base_url` + "/" + the encoded path, with "?fal_webhook=" and the encoded URL when given.
  std::string submit_url(std::string_view path, const std::optional<std::string>& webhook) const;

 private:
  FalProvider() = default;
  rt::Task<LlmResult<FalStatusReply>> fetch_status(std::string url) const;
  rt::Task<LlmResult<QueueResult>> poll_loop(std::string model, std::string request_id,
                                             std::optional<std::string> status_url,
                                             std::optional<std::string> response_url, std::uint32_t max_polls) const;

  std::string api_key_;
  std::string queue_base_url_;
  std::string run_base_url_;
  HttpClientHandle client_;
  std::string model_;
  FalLlmEndpoint endpoint_{};
  FalExecution execution_{};
  bool auto_route_modality_ = true;
  std::chrono::milliseconds poll_interval_{1000};
  std::shared_ptr<const RetryConfig> retry_;
};

// The job-output readers of the media operations.
LlmResult<GeneratedAudio> parse_fal_audio_output(const drovik::Json& output);
LlmResult<GeneratedVideo> parse_fal_video_output(const drovik::Json& output);

}  // namespace drovik::llm
