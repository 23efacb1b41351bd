// The result classes of the media operations (read-only, no constructor) and the voice handle.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <charconv>
#include <cmath>

#include "py/convert.hpp"
#include "py/llm/custom/compute_types.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"
#include "runtime/json.hpp"

namespace drovik::py {


using namespace llmtypes;

namespace {

// Wraps the records that media operations return as read-only Python classes, and gives the
// generated media types their text forms. The _to_py functions at the end move a finished record
// into a Python object; the getters then convert parts of it on each read. list_of does this for
// vectors: it calls to_py on each item in order and appends to a new list, so an empty vector
// gives an empty list and edits to the list never reach the record. common_result_props adds the
// getters shared by the results. VoiceHandle alone has an __init__, as Python code may need to
// create one.
template <class T, class F>
nb::list list_of(const std::vector<T>& items, F to_py) {
  nb::list out;
  for (const T& it : items) out.append(to_py(it));
  return out;
}

// Takes a const reference because the segment stays in the vector of its result, so it must not be
// moved out: the getter can be read again. A plain function, which lets the segments getter pass
// its address to list_of.
nb::object segment_to_py(const llm::TranscriptionSegment& s) {
  return make_instance<PyTranscriptionSegment>(PyTranscriptionSegment{s});
}

// timing, cost and metadata, common to every result class.
template <class Py>
void common_result_props(nb::class_<Py>& cls) {
  // Py is deduced from the class handed in. It needs a member rec with timing, cost and metadata,
  // or the instantiation does not compile.
  cls.def_prop_ro("timing", [](const Py& s) { return request_timing_to_py(s.rec.timing); },
                  "Request timing breakdown.");
  cls.def_prop_ro("cost", [](const Py& s) { return s.rec.cost; }, "Cost in USD, if reported by the provider.");
  // Converted from JSON on each read, so a caller that changes the returned value changes only its
  // own copy.
  cls.def_prop_ro("metadata", [](const Py& s) { return json_of(s.rec.metadata); },
                  "Arbitrary provider-specific metadata (as a dict).");
}

// Registers no __init__, so calling the class from Python fails; instances come from
// image_result_to_py.
void define_image_result(nb_class_t<PyImageResult>& cls) {
  cls.def_prop_ro(
      "images",
      [](const PyImageResult& s) {
        // The lambda fixes the parameter type as a const reference, so items are passed on without
        // being moved out of the stored vector.
        return list_of(s.rec.images, [](const llm::GeneratedImage& g) { return generated_image_to_py(g); });
      },
      "The generated or upscaled images.");
  common_result_props(cls);
  // Fixed text, so printing a result converts none of its images and does not dump their contents.
  cls.def("__repr__", [](const PyImageResult&) { return std::string("ImageResult(...)"); });
}
constexpr ClassDef<PyImageResult> kImageResultDef{.doc = "Result of an image generation or upscale operation.",
                                                  .define = &define_image_result};
DROVIK_PY_CLASS(PyImageResult, kImageResultDef);

// Follows the image result: one list getter, the shared properties, and a constant repr.
void define_video_result(nb_class_t<PyVideoResult>& cls) {
  cls.def_prop_ro(
      "videos",
      [](const PyVideoResult& s) {
        return list_of(s.rec.videos, [](const llm::GeneratedVideo& g) { return generated_video_to_py(g); });
      },
      "The generated videos.");
  common_result_props(cls);
  cls.def("__repr__", [](const PyVideoResult&) { return std::string("VideoResult(...)"); });
}
constexpr ClassDef<PyVideoResult> kVideoResultDef{.doc = "Result of a video generation operation.",
                                                  .define = &define_video_result};
DROVIK_PY_CLASS(PyVideoResult, kVideoResultDef);

// The attribute has a singular name but returns a list, also when there is exactly one clip.
void define_audio_result(nb_class_t<PyAudioResult>& cls) {
  cls.def_prop_ro(
      "audio",
      [](const PyAudioResult& s) {
        return list_of(s.rec.audio, [](const llm::GeneratedAudio& g) { return generated_audio_to_py(g); });
      },
      "The generated audio clips.");
  common_result_props(cls);
  cls.def("__repr__", [](const PyAudioResult&) { return std::string("AudioResult(...)"); });
}
constexpr ClassDef<PyAudioResult> kAudioResultDef{.doc = "Result of an audio generation or TTS operation.",
                                                  .define = &define_audio_result};
DROVIK_PY_CLASS(PyAudioResult, kAudioResultDef);

// models holds the generated 3D objects and is unrelated to the model attribute of the requests,
// which is a string.
void define_three_d_result(nb_class_t<PyThreeDResult>& cls) {
  cls.def_prop_ro(
      "models",
      [](const PyThreeDResult& s) {
        return list_of(s.rec.models, [](const llm::Generated3DModel& g) { return generated_3d_model_to_py(g); });
      },
      "The generated 3D models.");
  common_result_props(cls);
  cls.def("__repr__", [](const PyThreeDResult&) { return std::string("ThreeDResult(...)"); });
}
constexpr ClassDef<PyThreeDResult> kThreeDResultDef{.doc = "Result of a 3D model generation operation.",
                                                    .define = &define_three_d_result};
DROVIK_PY_CLASS(PyThreeDResult, kThreeDResultDef);

// The only result here with plain fields next to its list, since the text is a value of its own.
void define_transcription_result(nb_class_t<PyTranscriptionResult>& cls) {
  // Read straight from the record and not joined from the segments, so it is there even when the
  // segment list is empty.
  cls.def_prop_ro("text", [](const PyTranscriptionResult& s) { return s.rec.text; }, "The full transcribed text.");
  cls.def_prop_ro(
      "segments", [](const PyTranscriptionResult& s) { return list_of(s.rec.segments, &segment_to_py); },
      "Time-aligned segments, if available.");
  cls.def_prop_ro("language", [](const PyTranscriptionResult& s) { return s.rec.language; },
                  "Detected or specified language code (e.g. \"en\", \"fr\").");
  common_result_props(cls);
  cls.def("__repr__", [](const PyTranscriptionResult&) { return std::string("TranscriptionResult(...)"); });
}
constexpr ClassDef<PyTranscriptionResult> kTranscriptionResultDef{.doc = "Result of a transcription operation.",
                                                                  .define = &define_transcription_result};
DROVIK_PY_CLASS(PyTranscriptionResult, kTranscriptionResultDef);

// Wraps one segment on its own; it keeps no link to the result it came from.
void define_transcription_segment(nb_class_t<PyTranscriptionSegment>& cls) {
  cls.def_prop_ro("text", [](const PyTranscriptionSegment& s) { return s.rec.text; },
                  "The transcribed text for this segment.");
  cls.def_prop_ro("start", [](const PyTranscriptionSegment& s) { return s.rec.start; }, "Start time in seconds.");
  cls.def_prop_ro("end", [](const PyTranscriptionSegment& s) { return s.rec.end; }, "End time in seconds.");
  cls.def_prop_ro("speaker", [](const PyTranscriptionSegment& s) { return s.rec.speaker; },
                  "Speaker label, if diarization was enabled.");
  // Shows all four fields. An absent speaker is handled by opt_quoted, so the field appears in
  // either case.
  cls.def("__repr__", [](const PyTranscriptionSegment& s) {
    return "TranscriptionSegment(text=" + debug_quoted(s.rec.text) + ", start=" + float_plain(s.rec.start) +
           ", end=" + float_plain(s.rec.end) + ", speaker=" + opt_quoted(s.rec.speaker) + ")";
  });
}
constexpr ClassDef<PyTranscriptionSegment> kTranscriptionSegmentDef{
    .doc = "A single segment within a transcription.", .define = &define_transcription_segment};
DROVIK_PY_CLASS(PyTranscriptionSegment, kTranscriptionSegmentDef);

// ---- VoiceHandle ----------------------------------------------------------------------------------------------

void define_voice_handle(nb_class_t<PyVoiceHandle>& cls) {
  // id, name and provider must be given. The rest default to None, and none() also lets an
  // explicit None through to the converters.
  cls.def(
      "__init__",
      [](PyVoiceHandle* self, nb::handle id, nb::handle name, nb::handle provider, nb::handle language,
         nb::handle description, nb::handle metadata) {
        // Filled as a local first, so a converter that throws leaves self as raw memory and not as
        // a half-built handle.
        llm::VoiceHandle v;
        v.id = arg_str(id, "id");
        v.name = arg_str(name, "name");
        v.provider = arg_str(provider, "provider");
        v.language = arg_opt_str(language, "language");
        v.description = arg_opt_str(description, "description");
        // None becomes an empty JSON object, not a null as with the parameters of the requests, so
        // the metadata of a handle made without any still reads as a dict.
        v.metadata = metadata.is_none() ? drovik::Json::object() : py_to_json(metadata);
        // nanobind passes unconstructed storage to __init__, so the handle must be created in
        // place and not assigned.
        new (self) PyVoiceHandle{std::move(v)};
      },
      nb::kw_only(), nb::arg("id").none(), nb::arg("name").none(), nb::arg("provider").none(),
      nb::arg("language").none() = nb::none(), nb::arg("description").none() = nb::none(),
      nb::arg("metadata").none() = nb::none());
  cls.def_prop_ro("id", [](const PyVoiceHandle& s) { return s.rec.id; }, "Provider-specific voice identifier.");
  cls.def_prop_ro("name", [](const PyVoiceHandle& s) { return s.rec.name; }, "Human-readable name for the voice.");
  cls.def_prop_ro("provider", [](const PyVoiceHandle& s) { return s.rec.provider; },
                  "Which provider owns this voice.");
  cls.def_prop_ro("language", [](const PyVoiceHandle& s) { return s.rec.language; },
                  "Optional language code for language-specific voices.");
  cls.def_prop_ro("description", [](const PyVoiceHandle& s) { return s.rec.description; },
                  "Optional description of the voice.");
  cls.def_prop_ro("metadata", [](const PyVoiceHandle& s) { return json_of(s.rec.metadata); },
                  "Arbitrary provider-specific metadata (as a dict).");
  // Prints the three required fields; language, description and metadata are left out.
  cls.def("__repr__", [](const PyVoiceHandle& s) {
    return "VoiceHandle(id=" + debug_quoted(s.rec.id) + ", name=" + debug_quoted(s.rec.name) +
           ", provider=" + debug_quoted(s.rec.provider) + ")";
  });
}
constexpr ClassDef<PyVoiceHandle> kVoiceHandleDef{
    .doc = DROVIK_DOC("VoiceHandle(*, id, name, provider, language=None, description=None, metadata=None)",
                      "A persisted voice identifier returned by a voice-cloning provider.\n\n"
                      "Produced by ``clone_voice`` and ``list_voices`` and passed back into ``delete_voice``, "
                      "hence constructible from Python."),
    .define = &define_voice_handle};
DROVIK_PY_CLASS(PyVoiceHandle, kVoiceHandleDef);

// ---- text forms of the generated media -----------------------------------------------------------------------

// A 32-bit float in its shortest round-trip digits, at least one fractional digit, exponent form from 1e16
// and below 1e-4 ("5.0", "2.5", "1e16", "1.5e-5").
std::string f32_text(float f) {
  // NaN must be dealt with first: every comparison with it is false, so it would slip past the
  // range test below into the fixed branch.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[64];
  // The range test works on the magnitude, so -2e16 takes the exponent form just like 2e16.
  const float mag = std::fabs(f);
  // Zero is excluded by name, as it is below 1e-4 but should print as "0.0". The value 1e-4f
  // itself is not below the limit and prints as "0.0001".
  if (mag >= 1e16f || (mag != 0.0f && mag < 1e-4f)) {
    // This form has a signed exponent of at least two digits, such as "1e+16" or "1.5e-05", which
    // the next lines shorten.
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string t(buf, r.ptr);
    auto e = t.find('e');
    // Reading the exponent with stoi drops the plus sign and the leading zero: "1.5e-05" splits
    // into "1.5" and "-05", the latter becomes -5, and the result is "1.5e-5". In the same way
    // "1e+16" becomes "1e16".
    return t.substr(0, e) + "e" + std::to_string(std::stoi(t.substr(e + 1)));
  }
  // The range test leaves at most 16 digits before the point and few zeros after it, so 64
  // characters are enough.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string t(buf, r.ptr);
  // Whole numbers come out of to_chars without a point, so 5.0f gives "5" and becomes "5.0"; "2.5"
  // already has one and stays.
  if (t.find('.') == std::string::npos) t += ".0";
  return t;
}
// Marks presence in the text: 24 frames per second gives "Some(24.0)", an absent value gives
// "None".
std::string opt_f32_text(const std::optional<float>& f) { return f ? "Some(" + f32_text(*f) + ")" : "None"; }
template <class N>
std::string opt_int_text(const std::optional<N>& n) {
  // The cast sends every integer type N to the same to_string overload, so 1024 gives "Some(1024)"
  // whatever its width. It is meant for counts and sizes; a negative value would wrap to a huge
  // number.
  return n ? "Some(" + std::to_string(static_cast<std::uint64_t>(*n)) + ")" : "None";
}

// Says whether there is a URL but does not print it, which keeps the address out of the text form.
void media_reprs(nb_class_t<PyMediaOutput>& cls) {
  cls.def("__repr__", [](const PyMediaOutput& m) {
    return "MediaOutput(media_type=" + debug_quoted(std::string(m.media.media_type.mime())) +
           ", has_url=" + bool_word(m.media.url.has_value()) + ")";
  });
}
// Adds methods only: no ClassDef is given here, unlike with DROVIK_PY_CLASS.
DROVIK_PY_METHODS(PyMediaOutput, media_reprs);
// Prints the two sizes, each with its own Some or None, so an image with only one known size is
// shown as such.
void image_reprs(nb_class_t<PyGeneratedImage>& cls) {
  cls.def("__repr__", [](const PyGeneratedImage& g) {
    return "GeneratedImage(width=" + opt_int_text(g.image.width) + ", height=" + opt_int_text(g.image.height) + ")";
  });
}
DROVIK_PY_METHODS(PyGeneratedImage, image_reprs);
// Mixes both helpers: whole-number sizes print as "Some(1280)", while duration and frame rate are
// floats and keep a fraction, as in "Some(5.0)".
void video_reprs(nb_class_t<PyGeneratedVideo>& cls) {
  cls.def("__repr__", [](const PyGeneratedVideo& g) {
    return "GeneratedVideo(width=" + opt_int_text(g.video.width) + ", height=" + opt_int_text(g.video.height) +
           ", duration_seconds=" + opt_f32_text(g.video.duration_seconds) + ", fps=" + opt_f32_text(g.video.fps) + ")";
  });
}
DROVIK_PY_METHODS(PyGeneratedVideo, video_reprs);
// The duration is a float and the sample rate and channels are integers, so 2 channels print as
// "Some(2)" and 2 seconds as "Some(2.0)".
void audio_reprs(nb_class_t<PyGeneratedAudio>& cls) {
  cls.def("__repr__", [](const PyGeneratedAudio& g) {
    return "GeneratedAudio(duration_seconds=" + opt_f32_text(g.audio.duration_seconds) +
           ", sample_rate=" + opt_int_text(g.audio.sample_rate) + ", channels=" + opt_int_text(g.audio.channels) + ")";
  });
}
DROVIK_PY_METHODS(PyGeneratedAudio, audio_reprs);
// The counts are optional and can print as None, whereas the two flags are plain values and always
// print as a bool word.
void model_reprs(nb_class_t<PyGenerated3DModel>& cls) {
  cls.def("__repr__", [](const PyGenerated3DModel& g) {
    return "Generated3DModel(vertex_count=" + opt_int_text(g.model.vertex_count) +
           ", face_count=" + opt_int_text(g.model.face_count) + ", has_textures=" + bool_word(g.model.has_textures) +
           ", has_animations=" + bool_word(g.model.has_animations) + ")";
  });
}
DROVIK_PY_METHODS(PyGenerated3DModel, model_reprs);

}  // namespace

// Takes the record by value and moves it on, so a caller that passes a temporary or uses std::move
// hands over the vectors without copying them.
nb::object image_result_to_py(llm::ImageResult r) { return make_instance<PyImageResult>(PyImageResult{std::move(r)}); }
nb::object video_result_to_py(llm::VideoResult r) { return make_instance<PyVideoResult>(PyVideoResult{std::move(r)}); }
nb::object audio_result_to_py(llm::AudioResult r) { return make_instance<PyAudioResult>(PyAudioResult{std::move(r)}); }
nb::object three_d_result_to_py(llm::ThreeDResult r) {
  return make_instance<PyThreeDResult>(PyThreeDResult{std::move(r)});
}
nb::object transcription_result_to_py(llm::TranscriptionResult r) {
  return make_instance<PyTranscriptionResult>(PyTranscriptionResult{std::move(r)});
}
// Gives handles from C++ the same wrapper type that the Python constructor creates, so both kinds
// have the same attributes.
nb::object voice_handle_to_py(llm::VoiceHandle v) { return make_instance<PyVoiceHandle>(PyVoiceHandle{std::move(v)}); }
// Owns the vector, so it may empty it: the loop takes each handle by non-const reference and moves
// it into its Python object. Order is kept, and no handles give an empty list, not None.
nb::object voice_handles_to_py(std::vector<llm::VoiceHandle> v) {
  nb::list out;
  for (auto& h : v) out.append(voice_handle_to_py(std::move(h)));
  return out;
}

}  // namespace drovik::py
