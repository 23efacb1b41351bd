/*
 * Implements each media operation as one call into the host language. The public methods are thin:
 * each picks a method name and a decoder and passes its request to run_op, which looks the method
 * up, builds the payload, awaits the host and decodes the answer. The decode functions adapt the
 * record readers to LlmResult, so that decoder failures and host failures reach the caller as the
 * same error type. Operations share no mutable state here beyond the dispatch object.
 */
#include "llm/custom/provider.hpp"

#include <utility>

#include "runtime/json.hpp"

namespace drovik::llm {

namespace {

using json = drovik::Json;

// Only the decoder's message survives; it becomes the text of a Serialization error.
template <class T>
LlmResult<T> as_llm(Decoded<T> r) {
  if (!r) return drovik::unexpected(DrovikError::serialization(std::move(r).error().message));
  return std::move(r).value();
}

// These two overloads let run_op treat both kinds of to_json alike: plain JSON is wrapped as a
// success, and the LlmResult of a transcription request passes through with its error intact.
LlmResult<json> payload_of(const json& j) { return j; }
LlmResult<json> payload_of(LlmResult<json> j) { return j; }

// The five steps of every operation. `request` is owned by the frame and released when it ends; the payload
// is built only once the host is known to have the method.
template <class Req, class Decode>
auto run_op(std::shared_ptr<HostDispatch> dispatch, std::string name, Req request, Decode decode)
    -> rt::Task<decltype(decode(std::declval<const json&>()))> {
  // The coroutine holds its own shared_ptr to the dispatch, so the host object outlives the awaits
  // even if the provider is destroyed meanwhile. The task's result type is whatever `decode`
  // returns, which is why the errors below can be returned without naming it.
  if (!dispatch->lookup_method(name)) co_return drovik::unexpected(custom_method_missing(name));
  LlmResult<json> payload = payload_of(request.to_json());
  if (!payload) co_return drovik::unexpected(std::move(payload).error());
  auto call = dispatch->call(name, std::move(payload).value());
  LlmResult<json> answer = co_await std::move(call);
  if (!answer) co_return drovik::unexpected(std::move(answer).error());
  // The decoder gets a reference to the answer, which stays alive in the coroutine frame until
  // decoding is done.
  co_return decode(*answer);
}

// The payload of list_voices.
struct NullPayload {
  // Gives run_op a request with a to_json like the others, although the operation takes no
  // arguments.
  json to_json() const { return json(nullptr); }
};

LlmResult<AudioResult> decode_audio(const json& j) { return as_llm(read_audio_result(j)); }
LlmResult<ImageResult> decode_image(const json& j) { return as_llm(read_image_result(j)); }
LlmResult<VideoResult> decode_video(const json& j) { return as_llm(read_video_result(j)); }
LlmResult<ThreeDResult> decode_three_d(const json& j) { return as_llm(read_three_d_result(j)); }
LlmResult<TranscriptionResult> decode_transcription(const json& j) { return as_llm(read_transcription_result(j)); }
LlmResult<VoiceHandle> decode_voice(const json& j) { return as_llm(VoiceHandle::deserialize(j)); }
// The host must answer with a list; each element is read by the same decoder that clone_voice uses
// for its single handle.
LlmResult<std::vector<VoiceHandle>> decode_voices(const json& j) {
  return as_llm(read_list<VoiceHandle>(ValueRef(j), [](ValueRef x) { return VoiceHandle::deserialize(x); }));
}
// Succeeds on whatever value the host returns, null included; only a missing method or an error
// from the call makes the operation fail.
LlmResult<void> discard_answer(const json&) { return {}; }

}  // namespace

// An Unsupported error, so to_string puts "unsupported: " in front of this text while bare_message
// gives it without the prefix.
DrovikError custom_method_missing(std::string_view name) {
  return DrovikError::unsupported("custom provider does not implement method `" + std::string(name) + "`");
}

// A missing id becomes "custom", but an empty string that was passed in is kept. `dispatch` must
// not be null, since every operation dereferences it; `retry_config` may be.
CustomProvider::CustomProvider(std::optional<std::string> provider_id, std::shared_ptr<HostDispatch> dispatch,
                               std::shared_ptr<const RetryConfig> retry_config)
    : provider_id_(provider_id ? std::move(*provider_id) : std::string("custom")),
      dispatch_(std::move(dispatch)),
      retry_config_(std::move(retry_config)) {}

rt::Task<LlmResult<AudioResult>> CustomProvider::text_to_speech(SpeechRequest request) const {
  return run_op(dispatch_, "text_to_speech", std::move(request), &decode_audio);
}
rt::Task<LlmResult<AudioResult>> CustomProvider::generate_music(MusicRequest request) const {
  return run_op(dispatch_, "generate_music", std::move(request), &decode_audio);
}
// Same request type and decoder as generate_music; the method name alone tells the host which one
// is wanted.
rt::Task<LlmResult<AudioResult>> CustomProvider::generate_sfx(MusicRequest request) const {
  return run_op(dispatch_, "generate_sfx", std::move(request), &decode_audio);
}
rt::Task<LlmResult<VoiceHandle>> CustomProvider::clone_voice(VoiceCloneRequest request) const {
  return run_op(dispatch_, "clone_voice", std::move(request), &decode_voice);
}
rt::Task<LlmResult<std::vector<VoiceHandle>>> CustomProvider::list_voices() const {
  return run_op(dispatch_, "list_voices", NullPayload{}, &decode_voices);
}
// Sends the whole handle, not just its id, so the host also sees its provider and metadata.
rt::Task<LlmResult<void>> CustomProvider::delete_voice(VoiceHandle voice) const {
  return run_op(dispatch_, "delete_voice", std::move(voice), &discard_answer);
}
rt::Task<LlmResult<ImageResult>> CustomProvider::generate_image(ImageRequest request) const {
  return run_op(dispatch_, "generate_image", std::move(request), &decode_image);
}
rt::Task<LlmResult<ImageResult>> CustomProvider::upscale_image(UpscaleRequest request) const {
  return run_op(dispatch_, "upscale_image", std::move(request), &decode_image);
}
rt::Task<LlmResult<VideoResult>> CustomProvider::text_to_video(VideoRequest request) const {
  return run_op(dispatch_, "text_to_video", std::move(request), &decode_video);
}
// Shares request and decoder with text_to_video; the source image travels in the optional
// `image_url`.
rt::Task<LlmResult<VideoResult>> CustomProvider::image_to_video(VideoRequest request) const {
  return run_op(dispatch_, "image_to_video", std::move(request), &decode_video);
}
// The one operation that can fail while building its payload, after the method was found but
// before the host is called.
rt::Task<LlmResult<TranscriptionResult>> CustomProvider::transcribe(TranscriptionRequest request) const {
  return run_op(dispatch_, "transcribe", std::move(request), &decode_transcription);
}
rt::Task<LlmResult<ThreeDResult>> CustomProvider::generate_3d(ThreeDRequest request) const {
  return run_op(dispatch_, "generate_3d", std::move(request), &decode_three_d);
}
rt::Task<LlmResult<ImageResult>> CustomProvider::remove_background(BackgroundRemovalRequest request) const {
  return run_op(dispatch_, "remove_background", std::move(request), &decode_image);
}

}  // namespace drovik::llm
