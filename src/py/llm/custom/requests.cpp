// The request classes of the media operations: keyword-only constructors, read-only attributes and reprs.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <charconv>
#include <cmath>

#include "llm/redact.hpp"
#include "py/convert.hpp"
#include "py/llm/custom/compute_types.hpp"
#include "py/llm/types/support.hpp"
#include "runtime/json.hpp"

namespace drovik::py {

using namespace llmtypes;

// Builds the Python classes for media and compute requests on top of the plain llm records. Each
// define_ function registers a keyword-only __init__ that takes raw handles, converts them one by
// one into a local record and moves the finished record into the Python object. The getters then
// read from that record, and nothing here changes it afterwards. The helpers at the front hold the
// shared rules for None, 32-bit floats and free-form JSON. A constexpr ClassDef pairs each define_
// function with its doc text for DROVIK_PY_CLASS. throw_request_mismatch only reorders its
// arguments for throw_arg_mismatch.
void throw_request_mismatch(nb::handle obj, std::string_view param, const char* class_name) {
  throw_arg_mismatch(param, obj, class_name);
}

namespace {

// None is taken out before arg_u32 runs, so leaving a size out is no type error. Anything else
// goes through arg_u32 under the name in param.
std::optional<std::uint32_t> requests_opt_u32(nb::handle v, std::string_view param) {
  if (v.is_none()) return std::nullopt;
  return arg_u32(v, param);
}
// Narrows a Python number to the 32-bit float that the records hold, so digits beyond float
// precision are lost here: 1.1 goes in, and a getter later gives back 1.100000023841858.
float f32(nb::handle v, std::string_view param) { return static_cast<float>(arg_f64(v, param)); }
// The test is for the None object and not for truth, so a given 0.0 goes on to f32 and does not
// count as absent.
std::optional<float> opt_f32(nb::handle v, std::string_view param) {
  if (v.is_none()) return std::nullopt;
  return f32(v, param);
}
// None becomes a JSON null, while an empty dict goes through py_to_json, so a reader of the record
// can tell "not given" from "given but empty".
drovik::Json params(nb::handle v) { return v.is_none() ? drovik::Json(nullptr) : py_to_json(v); }

// Widening float to double is exact, so Python sees precisely the stored value. The explicit
// nb::object gives both branches of the conditional the same type.
nb::object f32_of(const std::optional<float>& f) {
  return f ? nb::object(nb::float_(static_cast<double>(*f))) : nb::none();
}
// Tests presence and not value: a stored 0 comes back as 0, and only an empty optional becomes
// None.
nb::object u32_of(const std::optional<std::uint32_t>& n) { return n ? nb::object(nb::int_(*n)) : nb::none(); }

// The shortest decimal that reads back as the same 32-bit float, never in exponent form ("2", "2.5", "1.1").
std::string f32_plain(float f) {
  // Handled before to_chars, which would write the first of these in lower case as nan.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  // The longest fixed forms belong to the tiniest magnitudes, around fifty characters with sign,
  // leading zero and decimals; the largest floats need 39 digits. 128 therefore holds any finite
  // float, which is why only r.ptr is used below.
  char buf[128];
  // With no precision given, to_chars picks the fewest digits that still round-trip. Passing f as
  // a float matters: 1.1f gives "1.1", whereas the same value widened to double would need
  // "1.100000023841858".
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  // to_chars writes no terminating zero, so the string must be built from the range that ends at
  // r.ptr.
  return std::string(buf, r.ptr);
}

// For keywords that must be given. Without none(), nanobind turns None away while matching
// arguments, before the lambda runs; with it, None reaches the converter, which knows the
// parameter name.
nb::arg none_arg(const char* name) { return nb::arg(name).none(); }

// For keywords that may be left out. The default covers an omitted argument and none() an explicit
// None, so the lambda sees the same None in both cases.
#define OPT(NAME) nb::arg(NAME).none() = nb::none()

// ---- ImageRequest ---------------------------------------------------------------------------------------------

void define_image_request(nb_class_t<PyImageRequest>& cls) {
  // The handles are untyped on purpose of the converters: nanobind lets any object through, and
  // the type checks happen inside the lambda, where each call passes the name of its parameter.
  cls.def(
      "__init__",
      [](PyImageRequest* self, nb::handle prompt, nb::handle negative_prompt, nb::handle width, nb::handle height,
         nb::handle num_images, nb::handle model, nb::handle parameters) {
        // The record is filled as a local. If a converter throws, the local is destroyed and self
        // is still raw memory with no half-built object in it.
        llm::ImageRequest r;
        // The converters run in the order written, so when several arguments are bad the first one
        // to throw decides which error the caller sees.
        r.prompt = arg_str(prompt, "prompt");
        r.negative_prompt = arg_opt_str(negative_prompt, "negative_prompt");
        // The two sizes and the image count are converted independently; giving a width without a
        // height is accepted here and leaves height empty.
        r.width = requests_opt_u32(width, "width");
        r.height = requests_opt_u32(height, "height");
        r.num_images = requests_opt_u32(num_images, "num_images");
        r.model = arg_opt_str(model, "model");
        // Kept as JSON in the record. No getter is defined here for it, so Python code cannot read
        // it back through this class.
        r.parameters = params(parameters);
        // nanobind calls __init__ with storage that is allocated but not constructed, so the
        // object has to be created by placement new. Assigning to *self would act on an object
        // that does not exist yet. This stays the last step, after everything that can fail on bad
        // input.
        new (self) PyImageRequest{std::move(r)};
      },
      nb::kw_only(), none_arg("prompt"), OPT("negative_prompt"), OPT("width"), OPT("height"), OPT("num_images"),
      OPT("model"), OPT("parameters"));
  // Returns by value, and nanobind makes a Python str from it on each read, so callers never hold
  // a reference into the record.
  cls.def_prop_ro("prompt", [](const PyImageRequest& s) { return s.rec.prompt; });
  cls.def_prop_ro("negative_prompt", [](const PyImageRequest& s) { return s.rec.negative_prompt; });
  // Goes through u32_of, so a size that was not given reads as None and not as 0.
  cls.def_prop_ro("width", [](const PyImageRequest& s) { return u32_of(s.rec.width); });
  cls.def_prop_ro("height", [](const PyImageRequest& s) { return u32_of(s.rec.height); });
  cls.def_prop_ro("num_images", [](const PyImageRequest& s) { return u32_of(s.rec.num_images); });
  cls.def_prop_ro("model", [](const PyImageRequest& s) { return s.rec.model; });
  // Shows the prompt alone; sizes, model and parameters do not appear, so two requests that differ
  // only there print the same.
  cls.def("__repr__",
          [](const PyImageRequest& s) { return "ImageRequest(prompt=" + debug_quoted(s.rec.prompt) + ")"; });
}
// Holds only the doc text and the address of the define function, which keeps it a compile-time
// constant. The Python signature is written by hand in the doc, so it must be edited together with
// the argument list above.
constexpr ClassDef<PyImageRequest> kImageRequestDef{
    .doc = DROVIK_DOC("ImageRequest(*, prompt, negative_prompt=None, width=None, height=None, num_images=None, "
                      "model=None, parameters=None)",
                      "Typed wrapper for a text-to-image request."),
    .define = &define_image_request};
DROVIK_PY_CLASS(PyImageRequest, kImageRequestDef);

// ---- UpscaleRequest -------------------------------------------------------------------------------------------

void define_upscale_request(nb_class_t<PyUpscaleRequest>& cls) {
  // Both image_url and scale must be given. The order of the nb::arg entries has to match the
  // order of the lambda parameters, since nanobind pairs them by position even though callers use
  // keywords.
  cls.def(
      "__init__",
      [](PyUpscaleRequest* self, nb::handle image_url, nb::handle scale, nb::handle model, nb::handle parameters) {
        llm::UpscaleRequest r;
        r.image_url = arg_str(image_url, "image_url");
        // Uses f32 and not opt_f32: the record has no "absent" state for scale, so None is passed
        // on to arg_f64 instead of being turned into nullopt.
        r.scale = f32(scale, "scale");
        r.model = arg_opt_str(model, "model");
        r.parameters = params(parameters);
        new (self) PyUpscaleRequest{std::move(r)};
      },
      nb::kw_only(), none_arg("image_url"), none_arg("scale"), OPT("model"), OPT("parameters"));
  cls.def_prop_ro("image_url", [](const PyUpscaleRequest& s) { return s.rec.image_url; });
  // Widened without rounding, so a scale given as 1.1 reads back as 1.100000023841858, while 2.5,
  // which a float holds exactly, reads back unchanged.
  cls.def_prop_ro("scale", [](const PyUpscaleRequest& s) { return static_cast<double>(s.rec.scale); });
  cls.def_prop_ro("model", [](const PyUpscaleRequest& s) { return s.rec.model; });
  // The URL goes through redact_url first, because a repr easily ends up in logs and tracebacks.
  // The image_url attribute still returns the full text.
  cls.def("__repr__", [](const PyUpscaleRequest& s) {
    // f32_plain drops a zero fraction, so a scale of 2.0 prints as scale=2 here although the
    // attribute is the float 2.0.
    return "UpscaleRequest(image_url=" + debug_quoted(llm::redact_url(s.rec.image_url)) + ", scale=" + f32_plain(s.rec.scale) + ")";
  });
}
constexpr ClassDef<PyUpscaleRequest> kUpscaleRequestDef{
    .doc = DROVIK_DOC("UpscaleRequest(*, image_url, scale, model=None, parameters=None)",
                      "Typed wrapper for an image upscale request."),
    .define = &define_upscale_request};
DROVIK_PY_CLASS(PyUpscaleRequest, kUpscaleRequestDef);

// ---- BackgroundRemovalRequest ---------------------------------------------------------------------------------

void define_background_request(nb_class_t<PyBackgroundRemovalRequest>& cls) {
  // The smallest of the image requests: the source URL is the one required value, and the rest is
  // optional.
  cls.def(
      "__init__",
      [](PyBackgroundRemovalRequest* self, nb::handle image_url, nb::handle model, nb::handle parameters) {
        // Same build-then-move pattern as the other requests, so a failed conversion leaves self
        // unconstructed.
        llm::BackgroundRemovalRequest r;
        r.image_url = arg_str(image_url, "image_url");
        r.model = arg_opt_str(model, "model");
        r.parameters = params(parameters);
        new (self) PyBackgroundRemovalRequest{std::move(r)};
      },
      nb::kw_only(), none_arg("image_url"), OPT("model"), OPT("parameters"));
  cls.def_prop_ro("image_url", [](const PyBackgroundRemovalRequest& s) { return s.rec.image_url; });
  cls.def_prop_ro("model", [](const PyBackgroundRemovalRequest& s) { return s.rec.model; });
  // Prints the URL in its redacted form only; use the attribute when the exact value is needed.
  cls.def("__repr__", [](const PyBackgroundRemovalRequest& s) {
    return "BackgroundRemovalRequest(image_url=" + debug_quoted(llm::redact_url(s.rec.image_url)) + ")";
  });
}
constexpr ClassDef<PyBackgroundRemovalRequest> kBackgroundRequestDef{
    .doc = DROVIK_DOC("BackgroundRemovalRequest(*, image_url, model=None, parameters=None)",
                      "Typed wrapper for a background removal request."),
    .define = &define_background_request};
DROVIK_PY_CLASS(PyBackgroundRemovalRequest, kBackgroundRequestDef);

// ---- VideoRequest ---------------------------------------------------------------------------------------------

void define_video_request(nb_class_t<PyVideoRequest>& cls) {
  // Eight handles of the same type follow self, so the compiler cannot notice two swapped names.
  // Keep the lambda parameters and the nb::arg list in the same order when adding one.
  cls.def(
      "__init__",
      [](PyVideoRequest* self, nb::handle prompt, nb::handle image_url, nb::handle duration_seconds,
         nb::handle negative_prompt, nb::handle width, nb::handle height, nb::handle model, nb::handle parameters) {
        llm::VideoRequest r;
        r.prompt = arg_str(prompt, "prompt");
        // Optional, and stored next to the required prompt: a request may carry text alone or text
        // with an image, but not an image with the prompt left out.
        r.image_url = arg_opt_str(image_url, "image_url");
        // opt_f32 keeps "no duration given" apart from a duration of 0.0, and stores a given one
        // at float precision.
        r.duration_seconds = opt_f32(duration_seconds, "duration_seconds");
        r.negative_prompt = arg_opt_str(negative_prompt, "negative_prompt");
        r.width = requests_opt_u32(width, "width");
        r.height = requests_opt_u32(height, "height");
        r.model = arg_opt_str(model, "model");
        r.parameters = params(parameters);
        new (self) PyVideoRequest{std::move(r)};
      },
      nb::kw_only(), none_arg("prompt"), OPT("image_url"), OPT("duration_seconds"), OPT("negative_prompt"),
      OPT("width"), OPT("height"), OPT("model"), OPT("parameters"));
  cls.def_prop_ro("prompt", [](const PyVideoRequest& s) { return s.rec.prompt; });
  cls.def_prop_ro("image_url", [](const PyVideoRequest& s) { return s.rec.image_url; });
  // f32_of returns None for an absent duration; 2.5 comes back as 2.5 because a float holds it
  // exactly.
  cls.def_prop_ro("duration_seconds", [](const PyVideoRequest& s) { return f32_of(s.rec.duration_seconds); });
  cls.def_prop_ro("negative_prompt", [](const PyVideoRequest& s) { return s.rec.negative_prompt; });
  cls.def_prop_ro("width", [](const PyVideoRequest& s) { return u32_of(s.rec.width); });
  cls.def_prop_ro("height", [](const PyVideoRequest& s) { return u32_of(s.rec.height); });
  cls.def_prop_ro("model", [](const PyVideoRequest& s) { return s.rec.model; });
  // Only the prompt is printed, so a request that also has an image_url does not show it here.
  cls.def("__repr__",
          [](const PyVideoRequest& s) { return "VideoRequest(prompt=" + debug_quoted(s.rec.prompt) + ")"; });
}
constexpr ClassDef<PyVideoRequest> kVideoRequestDef{
    .doc = DROVIK_DOC("VideoRequest(*, prompt, image_url=None, duration_seconds=None, negative_prompt=None, "
                      "width=None, height=None, model=None, parameters=None)",
                      "Typed wrapper for a video generation request."),
    .define = &define_video_request};
DROVIK_PY_CLASS(PyVideoRequest, kVideoRequestDef);

// ---- ThreeDRequest --------------------------------------------------------------------------------------------

void define_three_d_request(nb_class_t<PyThreeDRequest>& cls) {
  // Unlike the other prompt-based requests, this one can be created with no prompt, for example
  // with just an image_url.
  cls.def(
      "__init__",
      [](PyThreeDRequest* self, nb::handle prompt, nb::handle image_url, nb::handle format, nb::handle model,
         nb::handle parameters) {
        llm::ThreeDRequest r;
        // An omitted prompt arrives as the str default from the argument list and takes the normal
        // path through arg_str. An explicit None is not replaced by that default; it reaches
        // arg_str as None.
        r.prompt = arg_str(prompt, "prompt");
        r.image_url = arg_opt_str(image_url, "image_url");
        // Stored as the text given; it is not compared with a list of known formats at this point.
        r.format = arg_opt_str(format, "format");
        r.model = arg_opt_str(model, "model");
        r.parameters = params(parameters);
        new (self) PyThreeDRequest{std::move(r)};
      },
      nb::kw_only(), nb::arg("prompt").none() = nb::str(""), OPT("image_url"), OPT("format"), OPT("model"),
      OPT("parameters"));
  cls.def_prop_ro("prompt", [](const PyThreeDRequest& s) { return s.rec.prompt; });
  cls.def_prop_ro("image_url", [](const PyThreeDRequest& s) { return s.rec.image_url; });
  cls.def_prop_ro("format", [](const PyThreeDRequest& s) { return s.rec.format; });
  cls.def_prop_ro("model", [](const PyThreeDRequest& s) { return s.rec.model; });
  // Always has the prompt field, also when the caller left the prompt out, and does not show the
  // image URL.
  cls.def("__repr__",
          [](const PyThreeDRequest& s) { return "ThreeDRequest(prompt=" + debug_quoted(s.rec.prompt) + ")"; });
}
constexpr ClassDef<PyThreeDRequest> kThreeDRequestDef{
    .doc = DROVIK_DOC("ThreeDRequest(*, prompt=..., image_url=None, format=None, model=None, parameters=None)",
                      "Typed wrapper for a 3D model generation request."),
    .define = &define_three_d_request};
DROVIK_PY_CLASS(PyThreeDRequest, kThreeDRequestDef);

// ---- SpeechRequest --------------------------------------------------------------------------------------------

void define_speech_request(nb_class_t<PySpeechRequest>& cls) {
  // text is the one required value. voice and voice_url are separate optional fields, and giving
  // both is not refused here.
  cls.def(
      "__init__",
      [](PySpeechRequest* self, nb::handle text, nb::handle voice, nb::handle voice_url, nb::handle language,
         nb::handle speed, nb::handle model, nb::handle parameters) {
        llm::SpeechRequest r;
        r.text = arg_str(text, "text");
        // Each of these is an optional string, so None stays absent in the record and reads back
        // as None.
        r.voice = arg_opt_str(voice, "voice");
        r.voice_url = arg_opt_str(voice_url, "voice_url");
        r.language = arg_opt_str(language, "language");
        // A speed of 1.0 is stored as a value and differs from None, which leaves the choice open
        // to whoever reads the record.
        r.speed = opt_f32(speed, "speed");
        r.model = arg_opt_str(model, "model");
        r.parameters = params(parameters);
        new (self) PySpeechRequest{std::move(r)};
      },
      nb::kw_only(), none_arg("text"), OPT("voice"), OPT("voice_url"), OPT("language"), OPT("speed"),
      OPT("model"), OPT("parameters"));
  cls.def_prop_ro("text", [](const PySpeechRequest& s) { return s.rec.text; });
  cls.def_prop_ro("voice", [](const PySpeechRequest& s) { return s.rec.voice; });
  cls.def_prop_ro("voice_url", [](const PySpeechRequest& s) { return s.rec.voice_url; });
  cls.def_prop_ro("language", [](const PySpeechRequest& s) { return s.rec.language; });
  // Converted from the stored float, so a speed given as 1.1 reads back as 1.100000023841858.
  cls.def_prop_ro("speed", [](const PySpeechRequest& s) { return f32_of(s.rec.speed); });
  cls.def_prop_ro("model", [](const PySpeechRequest& s) { return s.rec.model; });
  // The whole text is quoted without shortening, so the repr grows with the input.
  cls.def("__repr__",
          [](const PySpeechRequest& s) { return "SpeechRequest(text=" + debug_quoted(s.rec.text) + ")"; });
}
constexpr ClassDef<PySpeechRequest> kSpeechRequestDef{
    .doc = DROVIK_DOC("SpeechRequest(*, text, voice=None, voice_url=None, language=None, speed=None, model=None, "
                      "parameters=None)",
                      "Typed wrapper for a text-to-speech request."),
    .define = &define_speech_request};
DROVIK_PY_CLASS(PySpeechRequest, kSpeechRequestDef);

// ---- MusicRequest ---------------------------------------------------------------------------------------------

void define_music_request(nb_class_t<PyMusicRequest>& cls) {
  // Same shape as the video request without the image and size fields; only prompt is required.
  cls.def(
      "__init__",
      [](PyMusicRequest* self, nb::handle prompt, nb::handle duration_seconds, nb::handle model,
         nb::handle parameters) {
        llm::MusicRequest r;
        r.prompt = arg_str(prompt, "prompt");
        // Parsed with the same helper as for video, so both requests treat None and precision
        // alike.
        r.duration_seconds = opt_f32(duration_seconds, "duration_seconds");
        r.model = arg_opt_str(model, "model");
        r.parameters = params(parameters);
        new (self) PyMusicRequest{std::move(r)};
      },
      nb::kw_only(), none_arg("prompt"), OPT("duration_seconds"), OPT("model"), OPT("parameters"));
  cls.def_prop_ro("prompt", [](const PyMusicRequest& s) { return s.rec.prompt; });
  cls.def_prop_ro("duration_seconds", [](const PyMusicRequest& s) { return f32_of(s.rec.duration_seconds); });
  cls.def_prop_ro("model", [](const PyMusicRequest& s) { return s.rec.model; });
  // The duration is left out of the text form; read the attribute to see it.
  cls.def("__repr__",
          [](const PyMusicRequest& s) { return "MusicRequest(prompt=" + debug_quoted(s.rec.prompt) + ")"; });
}
constexpr ClassDef<PyMusicRequest> kMusicRequestDef{
    .doc = DROVIK_DOC("MusicRequest(*, prompt, duration_seconds=None, model=None, parameters=None)",
                      "Typed wrapper for a music/SFX generation request."),
    .define = &define_music_request};
DROVIK_PY_CLASS(PyMusicRequest, kMusicRequestDef);

// ---- TranscriptionRequest -------------------------------------------------------------------------------------

void define_transcription_request(nb_class_t<PyTranscriptionRequest>& cls) {
  // Two ways to create this class are registered: the constructor for a URL source and the static
  // from_file for a local path.
  cls.def(
      "__init__",
      [](PyTranscriptionRequest* self, nb::handle audio_url, nb::handle language, nb::handle diarize,
         nb::handle model, nb::handle parameters) {
        llm::TranscriptionRequest r;
        r.audio_url = arg_str(audio_url, "audio_url");
        r.language = arg_opt_str(language, "language");
        // diarize has the default False and not None, so the record holds a plain bool and has no
        // "not given" state. An explicit None still gets as far as arg_bool, because the argument
        // is marked none().
        r.diarize = arg_bool(diarize, "diarize");
        r.model = arg_opt_str(model, "model");
        r.parameters = params(parameters);
        new (self) PyTranscriptionRequest{std::move(r)};
      },
      nb::kw_only(), none_arg("audio_url"), OPT("language"), nb::arg("diarize").none() = false, OPT("model"),
      OPT("parameters"));
  // A static method, so it receives no self and must return a finished instance. path may be
  // passed by position; everything after it is keyword-only. There is no parameters argument here.
  cls.def_static(
      "from_file",
      [](nb::handle path, nb::handle language, nb::handle diarize, nb::handle model) {
        // Uses the converter for file system text and not arg_str, since a path follows different
        // rules from ordinary text.
        std::string p = llmtypes::arg_fs_text(path, "path");
        // All arguments are converted before the record is created, so a wrong language, diarize
        // or model is reported before llm::TranscriptionRequest::from_file is called.
        auto lang = arg_opt_str(language, "language");
        bool d = arg_bool(diarize, "diarize");
        auto m = arg_opt_str(model, "model");
        llm::TranscriptionRequest r = llm::TranscriptionRequest::from_file(std::move(p));
        // Set after the factory call, because it takes only the path. The three assignments
        // replace whatever it put in these fields, also when the new value is absent.
        r.language = std::move(lang);
        r.diarize = d;
        r.model = std::move(m);
        // make_instance wraps the record as a new Python object; the placement new of the
        // constructor does not fit here, as there is no storage waiting to be filled.
        return make_instance<PyTranscriptionRequest>(PyTranscriptionRequest{std::move(r)});
      },
      none_arg("path"), nb::kw_only(), OPT("language"), nb::arg("diarize").none() = false, OPT("model"),
      DROVIK_DOC("from_file(path, *, language=None, diarize=False, model=None)",
                 "Create a transcription request from a local file path.\n\n"
                 "The preferred constructor for local backends (whisper.cpp) that read audio directly from disk: "
                 "it sets the audio source to the file and leaves ``audio_url`` empty.\n\n"
                 "Args:\n"
                 "    path: absolute or relative path to a local audio file (16-bit PCM mono 16 kHz WAV for "
                 "whisper.cpp).\n"
                 "    language: optional ISO 639-1 language hint.\n"
                 "    diarize: enable speaker diarization (provider-dependent).\n"
                 "    model: optional provider-specific model override."));
  // Reads the URL field only, so for a request made by from_file it does not show the path.
  cls.def_prop_ro("audio_url", [](const PyTranscriptionRequest& s) { return s.rec.audio_url; });
  cls.def_prop_ro("language", [](const PyTranscriptionRequest& s) { return s.rec.language; });
  cls.def_prop_ro("diarize", [](const PyTranscriptionRequest& s) { return s.rec.diarize; });
  cls.def_prop_ro("model", [](const PyTranscriptionRequest& s) { return s.rec.model; });
  // Prints the same field in redacted form; language, diarize and model are left out.
  cls.def("__repr__", [](const PyTranscriptionRequest& s) {
    return "TranscriptionRequest(audio_url=" + debug_quoted(llm::redact_url(s.rec.audio_url)) + ")";
  });
}
constexpr ClassDef<PyTranscriptionRequest> kTranscriptionRequestDef{
    .doc = DROVIK_DOC("TranscriptionRequest(*, audio_url, language=None, diarize=False, model=None, "
                      "parameters=None)",
                      "Typed wrapper for an audio transcription request."),
    .define = &define_transcription_request};
DROVIK_PY_CLASS(PyTranscriptionRequest, kTranscriptionRequestDef);

// ---- VoiceCloneRequest ----------------------------------------------------------------------------------------

bool is_str(nb::handle h) { return PyUnicode_Check(h.ptr()) != 0; }

// Gives the URLs a list form for the repr, each one redacted and then quoted. No elements give
// "[]".
std::string list_text(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Skipping index 0 puts separators only between elements: three URLs get two commas and no
    // trailing one.
    if (i) out += ", ";
    // Redaction comes first and works on the bare URL; after quoting, the text would carry quotes
    // and escapes that are not part of it.
    out += debug_quoted(llm::redact_url(v[i]));
  }
  return out + "]";
}

// Has no model argument, unlike the other media requests, but needs a list of reference URLs.
void define_voice_clone_request(nb_class_t<PyVoiceCloneRequest>& cls) {
  cls.def(
      "__init__",
      [](PyVoiceCloneRequest* self, nb::handle name, nb::handle reference_urls, nb::handle language,
         nb::handle description, nb::handle parameters) {
        llm::VoiceCloneRequest r;
        r.name = arg_str(name, "name");
        // arg_sequence gets is_str as the test for an element and "str" as the type name to go
        // with it. Subclasses of str pass too, as PyUnicode_Check accepts them. Order and
        // duplicates are kept, since each item is simply appended.
        for (const nb::object& item : arg_sequence(reference_urls, "reference_urls", "str", &is_str))
          r.reference_urls.push_back(utf8_of(item));
        r.language = arg_opt_str(language, "language");
        r.description = arg_opt_str(description, "description");
        r.parameters = params(parameters);
        new (self) PyVoiceCloneRequest{std::move(r)};
      },
      nb::kw_only(), none_arg("name"), none_arg("reference_urls"), OPT("language"), OPT("description"),
      OPT("parameters"));
  cls.def_prop_ro("name", [](const PyVoiceCloneRequest& s) { return s.rec.name; });
  // Builds a new Python list on every read, so appending to the returned list does not change the
  // request.
  cls.def_prop_ro("reference_urls", [](const PyVoiceCloneRequest& s) { return s.rec.reference_urls; });
  cls.def_prop_ro("language", [](const PyVoiceCloneRequest& s) { return s.rec.language; });
  cls.def_prop_ro("description", [](const PyVoiceCloneRequest& s) { return s.rec.description; });
  // The name is printed as given, while the URLs go through list_text and appear redacted.
  cls.def("__repr__", [](const PyVoiceCloneRequest& s) {
    return "VoiceCloneRequest(name=" + debug_quoted(s.rec.name) + ", reference_urls=" +
           list_text(s.rec.reference_urls) + ")";
  });
}
constexpr ClassDef<PyVoiceCloneRequest> kVoiceCloneRequestDef{
    .doc = DROVIK_DOC("VoiceCloneRequest(*, name, reference_urls, language=None, description=None, "
                      "parameters=None)",
                      "Typed wrapper for a voice cloning request.\n\n"
                      "No provider of drovik clones voices natively; the type is for user-defined "
                      "``CustomProvider`` hosts that wrap outside voice-cloning services."),
    .define = &define_voice_clone_request};
DROVIK_PY_CLASS(PyVoiceCloneRequest, kVoiceCloneRequestDef);

// ---- ComputeRequest -------------------------------------------------------------------------------------------

void define_compute_request(nb_class_t<PyComputeRequest>& cls) {
  // input must be passed, but None is let through as a value; only webhook can be left out.
  cls.def(
      "__init__",
      [](PyComputeRequest* self, nb::handle model, nb::handle input, nb::handle webhook) {
        llm::ComputeRequest r;
        r.model = arg_str(model, "model");
        r.webhook = arg_opt_str(webhook, "webhook");
        // None is stored as a JSON null, and any other input is converted once, here. Later
        // changes to the caller's dict therefore do not reach the request.
        r.input = params(input);
        new (self) PyComputeRequest{std::move(r)};
      },
      nb::kw_only(), none_arg("model"), none_arg("input"), OPT("webhook"));
  cls.def_prop_ro("model", [](const PyComputeRequest& s) { return s.rec.model; });
  // Converts the stored JSON back to Python on every read. Unlike the parameters of the media
  // requests, the input can be read back.
  cls.def_prop_ro("input", [](const PyComputeRequest& s) { return json_to_py_object(s.rec.input); });
  cls.def_prop_ro("webhook", [](const PyComputeRequest& s) { return s.rec.webhook; });
  // Neither input nor webhook is part of the text form.
  cls.def("__repr__", [](const PyComputeRequest& s) { return "ComputeRequest(model='" + s.rec.model + "')"; });
}
constexpr ClassDef<PyComputeRequest> kComputeRequestDef{
    .doc = DROVIK_DOC("ComputeRequest(*, model, input, webhook=None)",
                      "Input for a raw compute job.\n\n"
                      "Example::\n\n"
                      "    req = ComputeRequest(model=\"fal-ai/flux/dev\", input={\"prompt\": \"a cat\"})"),
    .define = &define_compute_request};
DROVIK_PY_CLASS(PyComputeRequest, kComputeRequestDef);

#undef OPT

}  // namespace
}  // namespace drovik::py
