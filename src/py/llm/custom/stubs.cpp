// Stub records of the compute request and result classes and of the voice handle.
#include "py/llm/custom/compute_types.hpp"
#include "py/stub_meta.hpp"

namespace drovik::py {

namespace {

// Yields the address of the class's type function as a compile-time constant. That makes
// kT<PyRequestTiming> usable both as a table entry and as a template argument, which is how
// stub_optional<kT<...>> and stub_list<kT<...>> nest further down.
template <class T>
constexpr StubTypeFn kT = &stub_class_type<T>;
// Shorthands for the optional types that recur below. They are function addresses fixed at compile
// time, so the tables that use them can stay constexpr.
constexpr StubTypeFn kStubsOptStr = &stub_optional<stub_str>;
constexpr StubTypeFn kStubsOptInt = &stub_optional<stub_int>;
constexpr StubTypeFn kOptFloat = &stub_optional<stub_float>;

// Leaves the fourth ParameterStub member out, so the parameter has no default and must be given by
// the caller.
constexpr ParameterStub req(std::string_view name, StubTypeFn type) { return {name, ParamKind::KeywordOnly, type}; }
// Gives the parameter a default of None but does not wrap the type, so the caller has to pass an
// optional type itself: opt("model", kStubsOptStr) is consistent, while stub_str here would pair a
// None default with a plain str.
constexpr ParameterStub opt(std::string_view name, StubTypeFn type) {
  return {name, ParamKind::KeywordOnly, type, &stub_default_none};
}
// Shared last entry of the constructors that take free-form parameters. No field table has a
// matching entry, so the stubs describe parameters as something passed in, not as an attribute
// that can be read back.
constexpr ParameterStub kParameters = opt("parameters", &stub_optional<stub_any>);
// Getter record that pairs with opt("model", kStubsOptStr) in the constructor lists. The compute
// request does not use it, because its model is required and has its own text.
constexpr MemberStub kModel = {"model", kStubsOptStr, "Provider-specific model override."};

// The request types each have a constructor list (the New table) and a getter list (the Fields
// table). Nothing ties the two together at compile time, so an argument that is also readable has
// to be added to both, with matching types.
constexpr ParameterStub kImageNew[] = {req("prompt", stub_str), opt("negative_prompt", kStubsOptStr),
                                       opt("width", kStubsOptInt),  opt("height", kStubsOptInt),
                                       opt("num_images", kStubsOptInt), opt("model", kStubsOptStr), kParameters};
constexpr MemberStub kImageFields[] = {{"prompt", stub_str, "The text prompt."},
                                       {"negative_prompt", kStubsOptStr, "What the image should not show."},
                                       {"width", kStubsOptInt, "Width in pixels."},
                                       {"height", kStubsOptInt, "Height in pixels."},
                                       {"num_images", kStubsOptInt, "How many images to generate."},
                                       kModel};
// Both image_url and scale go through req(), so the signature accepts no upscale request without
// an explicit scale.
constexpr ParameterStub kUpscaleNew[] = {req("image_url", stub_str), req("scale", stub_float), opt("model", kStubsOptStr),
                                         kParameters};
constexpr MemberStub kUpscaleFields[] = {
    {"image_url", stub_str, "URL of the image to upscale."}, {"scale", stub_float, "Scale factor."}, kModel};
constexpr ParameterStub kBackgroundNew[] = {req("image_url", stub_str), opt("model", kStubsOptStr), kParameters};
constexpr MemberStub kBackgroundFields[] = {{"image_url", stub_str, "URL of the source image."}, kModel};
// Only prompt is required here. image_url is optional, unlike in the upscale and background
// requests, so its getter below is typed kStubsOptStr and not stub_str.
constexpr ParameterStub kVideoNew[] = {req("prompt", stub_str),          opt("image_url", kStubsOptStr),
                                       opt("duration_seconds", kOptFloat), opt("negative_prompt", kStubsOptStr),
                                       opt("width", kStubsOptInt),            opt("height", kStubsOptInt),
                                       opt("model", kStubsOptStr),            kParameters};
constexpr MemberStub kVideoFields[] = {{"prompt", stub_str, "The text prompt."},
                                       {"image_url", kStubsOptStr, "Source image for image-to-video."},
                                       {"duration_seconds", kOptFloat, "Requested duration in seconds."},
                                       {"negative_prompt", kStubsOptStr, "What the video should not show."},
                                       {"width", kStubsOptInt, "Width in pixels."},
                                       {"height", kStubsOptInt, "Height in pixels."},
                                       kModel};
constexpr ParameterStub kSpeechNew[] = {req("text", stub_str),     opt("voice", kStubsOptStr), opt("voice_url", kStubsOptStr),
                                        opt("language", kStubsOptStr), opt("speed", kOptFloat), opt("model", kStubsOptStr),
                                        kParameters};
constexpr MemberStub kSpeechFields[] = {{"text", stub_str, "The text to speak."},
                                        {"voice", kStubsOptStr, "Voice name or id."},
                                        {"voice_url", kStubsOptStr, "Reference audio of the voice."},
                                        {"language", kStubsOptStr, "Language code."},
                                        {"speed", kOptFloat, "Speaking speed."},
                                        kModel};
constexpr ParameterStub kMusicNew[] = {req("prompt", stub_str), opt("duration_seconds", kOptFloat),
                                       opt("model", kStubsOptStr), kParameters};
constexpr MemberStub kMusicFields[] = {
    {"prompt", stub_str, "The text prompt."}, {"duration_seconds", kOptFloat, "Requested duration in seconds."}, kModel};
// diarize is written out because neither helper fits: it has a default, but that default is False
// and not None, so its type stays a plain bool.
constexpr ParameterStub kTranscriptionNew[] = {req("audio_url", stub_str), opt("language", kStubsOptStr),
                                               {"diarize", ParamKind::KeywordOnly, stub_bool, &stub_default_bool<false>},
                                               opt("model", kStubsOptStr), kParameters};
// path is the one entry that may be given by position; the rest are keyword-only.
// from_file("a.wav", language="en") matches this list and from_file("a.wav", "en") does not.
// Unlike the constructor, it takes no parameters entry.
constexpr ParameterStub kFromFile[] = {{"path", ParamKind::PositionalOrKeyword, stub_str},
                                       opt("language", kStubsOptStr),
                                       {"diarize", ParamKind::KeywordOnly, stub_bool, &stub_default_bool<false>},
                                       opt("model", kStubsOptStr)};
constexpr MemberStub kTranscriptionFields[] = {{"audio_url", stub_str, "URL of the audio (empty for a local file)."},
                                               {"language", kStubsOptStr, "Language hint."},
                                               {"diarize", stub_bool, "Whether speakers are told apart."},
                                               kModel};
// prompt may be left out, yet its default is a string and not None, so both this entry and the
// getter keep the plain str type. opt() would give it a None default.
constexpr ParameterStub kThreeDNew[] = {{"prompt", ParamKind::KeywordOnly, stub_str, &stub_default_str<"">},
                                        opt("image_url", kStubsOptStr), opt("format", kStubsOptStr), opt("model", kStubsOptStr),
                                        kParameters};
constexpr MemberStub kThreeDFields[] = {{"prompt", stub_str, "The text prompt."},
                                        {"image_url", kStubsOptStr, "Source image for image-to-3D."},
                                        {"format", kStubsOptStr, "Output format (glb, obj, ...)."},
                                        kModel};
// reference_urls is accepted as a sequence of strings but typed as a list in the getter table, so
// a tuple fits the constructor while code that reads the attribute sees a list type.
constexpr ParameterStub kVoiceCloneNew[] = {req("name", stub_str), req("reference_urls", &stub_sequence<stub_str>),
                                            opt("language", kStubsOptStr), opt("description", kStubsOptStr), kParameters};
constexpr MemberStub kVoiceCloneFields[] = {{"name", stub_str, "Name of the new voice."},
                                            {"reference_urls", &stub_list<stub_str>, "Reference audio clips."},
                                            {"language", kStubsOptStr, "Language code."},
                                            {"description", kStubsOptStr, "Description of the voice."}};
// model and input are both required, and input may be of any type. There is no separate parameters
// entry as in the media requests.
constexpr ParameterStub kComputeNew[] = {req("model", stub_str), req("input", stub_any), opt("webhook", kStubsOptStr)};
constexpr MemberStub kComputeFields[] = {{"model", stub_str, "The model or endpoint path."},
                                         {"input", stub_any, "The job's input (JSON)."},
                                         {"webhook", kStubsOptStr, "Webhook URL that receives the result."}};
// metadata defaults to None in the constructor, while its getter is typed stub_any, so the
// attribute's type does not single out None.
constexpr ParameterStub kVoiceHandleNew[] = {req("id", stub_str),        req("name", stub_str),
                                             req("provider", stub_str),  opt("language", kStubsOptStr),
                                             opt("description", kStubsOptStr), opt("metadata", &stub_optional<stub_any>)};
constexpr MemberStub kVoiceHandleFields[] = {{"id", stub_str, "Provider-specific voice identifier."},
                                             {"name", stub_str, "Human-readable name for the voice."},
                                             {"provider", stub_str, "Which provider owns this voice."},
                                             {"language", kStubsOptStr, "Optional language code for language-specific voices."},
                                             {"description", kStubsOptStr, "Optional description of the voice."},
                                             {"metadata", stub_any, "Arbitrary provider-specific metadata (as a dict)."}};

// One-entry method table for classes whose only recorded method is the constructor. Params is
// bound by reference, so arrays of different lengths work: kNew<kImageNew> carries seven
// parameters and kNew<kComputeNew> three. The array needs static storage duration to serve as a
// template argument, so it cannot be a function local without static.
template <const auto& Params>
constexpr MethodStub kNew[] = {{"__new__", Params, nullptr, "", MethodKind::Constructor}};
// Spelled out because kNew holds a constructor and nothing else. from_file names its return type,
// PyTranscriptionRequest, whereas the constructor entry leaves the return type null.
constexpr MethodStub kTranscriptionMethods[] = {
    {"__new__", kTranscriptionNew, nullptr, "", MethodKind::Constructor},
    {"from_file", kFromFile, kT<PyTranscriptionRequest>, "Create a transcription request from a local file path.",
     MethodKind::Static}};

// Splices four entries into a braced list, which a single constant could not do. LIST is the
// attribute name; LIST_DOC, despite its name, receives the type function, so the first entry gets
// no doc text. For images it starts as {"images", &stub_list<kT<PyGeneratedImage>>}.
#define DROVIK_RESULT_FIELDS(LIST, LIST_DOC)                                                          \
  {LIST, LIST_DOC}, {"timing", &stub_optional<kT<PyRequestTiming>>, "Request timing breakdown."},      \
      {"cost", kOptFloat, "Cost in USD, if reported by the provider."},                                \
      {"metadata", stub_any, "Arbitrary provider-specific metadata (as a dict)."}
constexpr MemberStub kImageResultFields[] = {
    DROVIK_RESULT_FIELDS("images", &stub_list<kT<PyGeneratedImage>>)};
constexpr MemberStub kVideoResultFields[] = {DROVIK_RESULT_FIELDS("videos", &stub_list<kT<PyGeneratedVideo>>)};
constexpr MemberStub kAudioResultFields[] = {DROVIK_RESULT_FIELDS("audio", &stub_list<kT<PyGeneratedAudio>>)};
constexpr MemberStub kThreeDResultFields[] = {DROVIK_RESULT_FIELDS("models", &stub_list<kT<PyGenerated3DModel>>)};
#undef DROVIK_RESULT_FIELDS
// timing, cost and metadata repeat the macro's entries by hand, because this result has text,
// segments and language in place of one list. A change to those three in the macro has to be made
// here as well.
constexpr MemberStub kTranscriptionResultFields[] = {
    {"text", stub_str, "The full transcribed text."},
    {"segments", &stub_list<kT<PyTranscriptionSegment>>, "Time-aligned segments, if available."},
    {"language", kStubsOptStr, "Detected or specified language code (e.g. \"en\", \"fr\")."},
    {"timing", &stub_optional<kT<PyRequestTiming>>, "Request timing breakdown."},
    {"cost", kOptFloat, "Cost in USD, if reported by the provider."},
    {"metadata", stub_any, "Arbitrary provider-specific metadata (as a dict)."}};
constexpr MemberStub kSegmentFields[] = {{"text", stub_str, "The transcribed text for this segment."},
                                         {"start", stub_float, "Start time in seconds."},
                                         {"end", stub_float, "End time in seconds."},
                                         {"speaker", kStubsOptStr, "Speaker label, if diarization was enabled."}};

}  // namespace

// Each block ties a class to its tables. Tables of different classes have the same element types,
// so a wrong pairing, such as kNew<kImageNew> on PyVideoRequest, would still compile and only show
// up in the stubs.
DROVIK_STUB_METHOD_BLOCK(PyImageRequest, .getters = kImageFields, .methods = kNew<kImageNew>);
DROVIK_STUB_METHOD_BLOCK(PyUpscaleRequest, .getters = kUpscaleFields, .methods = kNew<kUpscaleNew>);
DROVIK_STUB_METHOD_BLOCK(PyBackgroundRemovalRequest, .getters = kBackgroundFields, .methods = kNew<kBackgroundNew>);
DROVIK_STUB_METHOD_BLOCK(PyVideoRequest, .getters = kVideoFields, .methods = kNew<kVideoNew>);
DROVIK_STUB_METHOD_BLOCK(PySpeechRequest, .getters = kSpeechFields, .methods = kNew<kSpeechNew>);
DROVIK_STUB_METHOD_BLOCK(PyMusicRequest, .getters = kMusicFields, .methods = kNew<kMusicNew>);
DROVIK_STUB_METHOD_BLOCK(PyTranscriptionRequest, .getters = kTranscriptionFields, .methods = kTranscriptionMethods);
DROVIK_STUB_METHOD_BLOCK(PyThreeDRequest, .getters = kThreeDFields, .methods = kNew<kThreeDNew>);
DROVIK_STUB_METHOD_BLOCK(PyVoiceCloneRequest, .getters = kVoiceCloneFields, .methods = kNew<kVoiceCloneNew>);
DROVIK_STUB_METHOD_BLOCK(PyComputeRequest, .getters = kComputeFields, .methods = kNew<kComputeNew>);
DROVIK_STUB_METHOD_BLOCK(PyVoiceHandle, .getters = kVoiceHandleFields, .methods = kNew<kVoiceHandleNew>);
// From here on no .methods table is given, so the result classes and the segment get no
// constructor record, only attributes.
DROVIK_STUB_METHOD_BLOCK(PyImageResult, .getters = kImageResultFields);
DROVIK_STUB_METHOD_BLOCK(PyVideoResult, .getters = kVideoResultFields);
DROVIK_STUB_METHOD_BLOCK(PyAudioResult, .getters = kAudioResultFields);
DROVIK_STUB_METHOD_BLOCK(PyThreeDResult, .getters = kThreeDResultFields);
DROVIK_STUB_METHOD_BLOCK(PyTranscriptionResult, .getters = kTranscriptionResultFields);
DROVIK_STUB_METHOD_BLOCK(PyTranscriptionSegment, .getters = kSegmentFields);

}  // namespace drovik::py
