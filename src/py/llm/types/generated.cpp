// Generated media: MediaOutput and the image, audio, video and 3D-model wrappers around it.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "py/llm/types.hpp"
#include "py/llm/types/json_pickle.hpp"
#include "py/llm/types/support.hpp"

namespace drovik::py {

using namespace llmtypes;

namespace {

// Makes the engine's generated media readable from Python: one class for a piece of media, and
// four that pair such a piece with image, audio, video or 3D-model details. Each class holds its
// engine struct by value, defines getters but no __init__ or setters, and gets its pickle support
// from the struct's own JSON writer and reader. The four outer classes share the helper here,
// which wraps a copy of the inner media in a MediaOutput object. The functions at the end move an
// engine result into a Python object.
nb::object media_of(const llm::MediaOutput& m) { return make_instance<PyMediaOutput>(PyMediaOutput{m}); }

void define_media_output(nb_class_t<PyMediaOutput>& cls) {
  // An unset optional comes out as None. Testing url, base64 and raw_content for None is how
  // Python code finds out which of them carries the content.
  cls.def_prop_ro("url", [](const PyMediaOutput& m) { return m.media.url; }, "Download URL, if any.");
  cls.def_prop_ro("base64", [](const PyMediaOutput& m) { return m.media.base64; }, "The bytes in Base64, if any.");
  cls.def_prop_ro("raw_content", [](const PyMediaOutput& m) { return m.media.raw_content; },
                  "The content itself for text-based formats (SVG, OBJ, glTF JSON), if any.");
  // The engine keeps the media type as its own type, so the getter asks it for the MIME text and
  // copies that into a string for Python.
  cls.def_prop_ro("media_type", [](const PyMediaOutput& m) { return std::string(m.media.media_type.mime()); },
                  "The media type as a MIME string (e.g. `\"image/png\"`).");
  cls.def_prop_ro("file_size", [](const PyMediaOutput& m) { return m.media.file_size; },
                  "Size in bytes, if known.");
  // Stored as JSON and converted to Python values at each read, so the stored metadata is not
  // handed out itself.
  cls.def_prop_ro("metadata", [](const PyMediaOutput& m) { return json_of(m.media.metadata); },
                  "Provider-specific metadata.");
  // The extractor returns a copy of the engine struct, to_value writes it as JSON, and read
  // rebuilds it when unpickling. A field added to the struct has to be handled by both the writer
  // and the reader to survive pickling. The four classes below follow the same pattern.
  def_json_pickle<PyMediaOutput, [](const PyMediaOutput& g) { return g.media; },
                  [](const llm::MediaOutput& r) { return r.to_value(); }, &llm::MediaOutput::read>(cls);
}

// The doc text has no signature line, in contrast to classes that Python code constructs, because
// define_media_output adds no __init__.
constexpr ClassDef<PyMediaOutput> kMediaOutputDef{
    .doc = "A single piece of generated media content.\n\nAt least one of `url`, `base64`, or `raw_content` will "
           "be populated. `raw_content` serves the text-based formats.",
    .define = &define_media_output,
};
DROVIK_PY_CLASS(PyMediaOutput, kMediaOutputDef);

void define_generated_image(nb_class_t<PyGeneratedImage>& cls) {
  // The media is copied out, so the returned object stays usable after the image itself is gone.
  // The copy includes any Base64 or raw content, so code that reads several of its fields does
  // better to keep the object than to fetch it again.
  cls.def_prop_ro("media", [](const PyGeneratedImage& g) { return media_of(g.image.media); },
                  "The underlying media output.");
  // Width and height are separate optionals, so one can be known while the other is None.
  cls.def_prop_ro("width", [](const PyGeneratedImage& g) { return g.image.width; }, "Image width in pixels, if known.");
  cls.def_prop_ro("height", [](const PyGeneratedImage& g) { return g.image.height; },
                  "Image height in pixels, if known.");
  def_json_pickle<PyGeneratedImage, [](const PyGeneratedImage& g) { return g.image; },
                  [](const llm::GeneratedImage& r) { return r.to_value(); }, &llm::GeneratedImage::read>(cls);
}
constexpr ClassDef<PyGeneratedImage> kGeneratedImageDef{
    .doc = "A single generated image with optional dimension metadata.", .define = &define_generated_image};
DROVIK_PY_CLASS(PyGeneratedImage, kGeneratedImageDef);

void define_generated_audio(nb_class_t<PyGeneratedAudio>& cls) {
  cls.def_prop_ro("media", [](const PyGeneratedAudio& g) { return media_of(g.audio.media); },
                  "The underlying media output.");
  // Converted through opt_f32_of, as are the video's duration and frame rate, which keeps an
  // unknown duration (None) apart from a length of 0 seconds.
  cls.def_prop_ro("duration_seconds", [](const PyGeneratedAudio& g) { return opt_f32_of(g.audio.duration_seconds); },
                  "Duration in seconds, if known.");
  cls.def_prop_ro("sample_rate", [](const PyGeneratedAudio& g) { return g.audio.sample_rate; },
                  "Sample rate in Hz, if known.");
  cls.def_prop_ro(
      "channels",
      [](const PyGeneratedAudio& g) -> std::optional<unsigned> {
        // Unset must be handled before the dereference below. The set value is cast to unsigned so
        // that Python gets an ordinary int whatever integer type the engine uses for the count.
        if (!g.audio.channels) return std::nullopt;
        return static_cast<unsigned>(*g.audio.channels);
      },
      "Number of channels, if known.");
  def_json_pickle<PyGeneratedAudio, [](const PyGeneratedAudio& g) { return g.audio; },
                  [](const llm::GeneratedAudio& r) { return r.to_value(); }, &llm::GeneratedAudio::read>(cls);
}
constexpr ClassDef<PyGeneratedAudio> kGeneratedAudioDef{
    .doc = "A single generated audio clip with optional metadata.", .define = &define_generated_audio};
DROVIK_PY_CLASS(PyGeneratedAudio, kGeneratedAudioDef);

void define_generated_video(nb_class_t<PyGeneratedVideo>& cls) {
  cls.def_prop_ro("media", [](const PyGeneratedVideo& g) { return media_of(g.video.media); },
                  "The underlying media output.");
  cls.def_prop_ro("width", [](const PyGeneratedVideo& g) { return g.video.width; }, "Video width in pixels, if known.");
  cls.def_prop_ro("height", [](const PyGeneratedVideo& g) { return g.video.height; },
                  "Video height in pixels, if known.");
  cls.def_prop_ro("duration_seconds", [](const PyGeneratedVideo& g) { return opt_f32_of(g.video.duration_seconds); },
                  "Duration in seconds, if known.");
  // A floating-point value and not an integer, so rates such as 29.97 can be expressed.
  cls.def_prop_ro("fps", [](const PyGeneratedVideo& g) { return opt_f32_of(g.video.fps); },
                  "Frames per second, if known.");
  def_json_pickle<PyGeneratedVideo, [](const PyGeneratedVideo& g) { return g.video; },
                  [](const llm::GeneratedVideo& r) { return r.to_value(); }, &llm::GeneratedVideo::read>(cls);
}
constexpr ClassDef<PyGeneratedVideo> kGeneratedVideoDef{
    .doc = "A single generated video with optional metadata.", .define = &define_generated_video};
DROVIK_PY_CLASS(PyGeneratedVideo, kGeneratedVideoDef);

void define_generated_3d(nb_class_t<PyGenerated3DModel>& cls) {
  cls.def_prop_ro("media", [](const PyGenerated3DModel& g) { return media_of(g.model.media); },
                  "The underlying media output.");
  // The counts are optionals: None says that the number is unknown, while 0 would be a real count.
  cls.def_prop_ro("vertex_count", [](const PyGenerated3DModel& g) { return g.model.vertex_count; },
                  "Total vertex count, if known.");
  cls.def_prop_ro("face_count", [](const PyGenerated3DModel& g) { return g.model.face_count; },
                  "Total face/triangle count, if known.");
  // has_textures and has_animations are plain flags without a None case, so False cannot be told
  // apart from not reported; the stub table lists them as bool for the same reason.
  cls.def_prop_ro("has_textures", [](const PyGenerated3DModel& g) { return g.model.has_textures; },
                  "Whether the model carries textures.");
  cls.def_prop_ro("has_animations", [](const PyGenerated3DModel& g) { return g.model.has_animations; },
                  "Whether the model carries animations.");
  def_json_pickle<PyGenerated3DModel, [](const PyGenerated3DModel& g) { return g.model; },
                  [](const llm::Generated3DModel& r) { return r.to_value(); }, &llm::Generated3DModel::read>(cls);
}
constexpr ClassDef<PyGenerated3DModel> kGenerated3DDef{
    .doc = "A single generated 3D model with optional mesh metadata.", .define = &define_generated_3d};
DROVIK_PY_CLASS(PyGenerated3DModel, kGenerated3DDef);

// Type of the media row in the four outer tables, matching what media_of returns.
constexpr StubTypeFn kMediaStub = &stub_class_type<PyMediaOutput>;
constexpr StubTypeFn kGeneratedOptStr = &stub_optional<stub_str>;
constexpr StubTypeFn kGeneratedOptInt = &stub_optional<stub_int>;
constexpr StubTypeFn kGeneratedOptFloat = &stub_optional<stub_float>;
// The rows follow the getters of MediaOutput. media_type is the one text that is never None, and
// metadata is typed as any because JSON can hold values of different shapes.
constexpr MemberStub kMediaGetters[] = {{"url", kGeneratedOptStr},        {"base64", kGeneratedOptStr},    {"raw_content", kGeneratedOptStr},
                                        {"media_type", stub_str}, {"file_size", kGeneratedOptInt}, {"metadata", stub_any}};
DROVIK_STUB_METHOD_BLOCK(PyMediaOutput, .getters = kMediaGetters);
constexpr MemberStub kImageGetters[] = {{"media", kMediaStub}, {"width", kGeneratedOptInt}, {"height", kGeneratedOptInt}};
DROVIK_STUB_METHOD_BLOCK(PyGeneratedImage, .getters = kImageGetters);
// channels is an optional int here, in line with the getter's optional unsigned. When a getter
// changes its type, its row has to change with it.
constexpr MemberStub kAudioGetters[] = {
    {"media", kMediaStub}, {"duration_seconds", kGeneratedOptFloat}, {"sample_rate", kGeneratedOptInt}, {"channels", kGeneratedOptInt}};
DROVIK_STUB_METHOD_BLOCK(PyGeneratedAudio, .getters = kAudioGetters);
constexpr MemberStub kVideoGetters[] = {{"media", kMediaStub},
                                        {"width", kGeneratedOptInt},
                                        {"height", kGeneratedOptInt},
                                        {"duration_seconds", kGeneratedOptFloat},
                                        {"fps", kGeneratedOptFloat}};
DROVIK_STUB_METHOD_BLOCK(PyGeneratedVideo, .getters = kVideoGetters);
// Unlike the two counts, the flags have no optional around their type.
constexpr MemberStub k3DGetters[] = {{"media", kMediaStub},
                                     {"vertex_count", kGeneratedOptInt},
                                     {"face_count", kGeneratedOptInt},
                                     {"has_textures", stub_bool},
                                     {"has_animations", stub_bool}};
DROVIK_STUB_METHOD_BLOCK(PyGenerated3DModel, .getters = k3DGetters);

}  // namespace

// The struct is taken by value and moved into the wrapper. A caller that is done with its result
// should pass it with std::move, which avoids copying a possibly long Base64 payload. The three
// functions below work the same way.
nb::object generated_image_to_py(llm::GeneratedImage v) {
  return make_instance<PyGeneratedImage>(PyGeneratedImage{std::move(v)});
}
nb::object generated_audio_to_py(llm::GeneratedAudio v) {
  return make_instance<PyGeneratedAudio>(PyGeneratedAudio{std::move(v)});
}
nb::object generated_video_to_py(llm::GeneratedVideo v) {
  return make_instance<PyGeneratedVideo>(PyGeneratedVideo{std::move(v)});
}
nb::object generated_3d_model_to_py(llm::Generated3DModel v) {
  return make_instance<PyGenerated3DModel>(PyGenerated3DModel{std::move(v)});
}

}  // namespace drovik::py
