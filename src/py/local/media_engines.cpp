// The Python classes of the whisper.cpp, Piper and diffusion engines, which this build does not carry: option
// classes, providers built from checked options, and the lifecycle calls of the whisper.cpp provider.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <string>
#include <utility>

#include "local/unavailable/media_engines.hpp"
#include "py/bridge.hpp"
#include "py/enum.hpp"
#include "py/errors.hpp"
#include "py/llm/completion_model.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/custom/compute_types.hpp"
#include "py/local/factories.hpp"
#include "py/local/option_fields.hpp"
#include "py/stub_meta.hpp"
#include "py/value_enums.hpp"

namespace drovik::py::local {
namespace {

namespace eng = drovik::local;

// The options stay editable from Python after construction: getters read through borrow() and
// setters write through borrow_mut(). Providers copy the value out, so later edits don't reach a
// provider that has already been built.
struct PyWhisperOptions {
  Borrowed<eng::WhisperOptions> opts;
  explicit PyWhisperOptions(eng::WhisperOptions o) : opts(std::move(o)) {}
};
// Holds a shared engine, because the calls it starts and the LocalModelHandle made from it refer
// to the same backend.
struct PyWhisperCppProvider {
  std::shared_ptr<eng::WhisperCppBackend> engine;
};
struct PyPiperOptions {
  Borrowed<eng::PiperOptions> opts;
  explicit PyPiperOptions(eng::PiperOptions o) : opts(std::move(o)) {}
};
// Has no engine, just the checked options. They are const and are read by the `model_id` property
// and the repr.
struct PyPiperProvider {
  std::shared_ptr<const eng::PiperOptions> options;
};
struct PyDiffusionOptions {
  Borrowed<eng::DiffusionOptions> opts;
  explicit PyDiffusionOptions(eng::DiffusionOptions o) : opts(std::move(o)) {}
};
// Like PyPiperProvider, keeps only checked, immutable options; its properties and its refusal text
// are derived from them.
struct PyDiffusionProvider {
  std::shared_ptr<const eng::DiffusionOptions> options;
};

}  // namespace
}  // namespace drovik::py::local

namespace drovik::py {
// ClassInfo is specialised in drovik::py, where its primary template lives, which is why the local
// namespace is closed and reopened around this block. The specialisations must come before
// anything that instantiates ClassInfo for these types, such as the define functions below.
#define DROVIK_LOCAL_CLASS_INFO(T, NAME)                 \
  template <>                                            \
  struct ClassInfo<local::T> : ClassInfoDefaults {       \
    static constexpr const char* name = NAME;            \
  };
DROVIK_LOCAL_CLASS_INFO(PyWhisperOptions, "WhisperOptions")
DROVIK_LOCAL_CLASS_INFO(PyWhisperCppProvider, "WhisperCppProvider")
DROVIK_LOCAL_CLASS_INFO(PyPiperOptions, "PiperOptions")
DROVIK_LOCAL_CLASS_INFO(PyPiperProvider, "PiperProvider")
DROVIK_LOCAL_CLASS_INFO(PyDiffusionOptions, "DiffusionOptions")
DROVIK_LOCAL_CLASS_INFO(PyDiffusionProvider, "DiffusionProvider")
#undef DROVIK_LOCAL_CLASS_INFO
}  // namespace drovik::py

namespace drovik::py::local {
namespace {

using llmtypes::opt_number;
using llmtypes::opt_quoted;

// Maps the stored model index to its display name: 0 gives "tiny" and 4 gives "large-v3". An index
// of 5 or more falls back to "small" instead of reading past the table. The order must match that
// of WhisperModelEnum, whose index is what the constructor stores.
const char* whisper_model_name(std::uint8_t i) {
  static constexpr const char* kNames[] = {"tiny", "base", "small", "medium", "large-v3"};
  return i < 5 ? kNames[i] : "small";
}
// The default model, as an index into the names above: entry 2 is "small".
constexpr std::uint8_t kWhisperSmall = 2;

// ---- WhisperOptions / WhisperCppProvider ------------------------------------------------------------------------

using WO = eng::WhisperOptions;

// Binds the constructor, four editable properties and the repr. The model has no property here: it
// is chosen in the constructor and can be seen in the repr.
void define_whisper_options(nb_class_t<PyWhisperOptions>& cls) {
  cls.def(
      "__init__",
      [](PyWhisperOptions* self, nb::handle model, nb::handle device, nb::handle language, nb::handle diarize,
         nb::handle cache_dir) {
        WO o;
        // Set before the argument is looked at, so that None leaves the default model in place.
        o.model = kWhisperSmall;
        if (!model.is_none()) {
          // enum_index yields no value for an object that isn't a WhisperModel. The mismatch call
          // has to leave by exception, because the next line dereferences the result.
          auto m = enum_index<WhisperModelEnum>(model);
          if (!m) llmtypes::throw_arg_mismatch("model", model, "WhisperModel");
          o.model = *m;
        }
        o.device = opt_text(device, "device");
        o.language = opt_text(language, "language");
        o.diarize = opt_flag(diarize, "diarize");
        o.cache_dir = opt_fs_text(cache_dir, "cache_dir");
        // nanobind hands over raw storage, so the object is constructed in place. This comes last:
        // if an argument fails to convert, the exception leaves before anything has been built in
        // that storage.
        new (self) PyWhisperOptions(std::move(o));
      },
      nb::kw_only(), nb::arg("model").none() = nb::none(), nb::arg("device").none() = nb::none(),
      nb::arg("language").none() = nb::none(), nb::arg("diarize").none() = nb::none(),
      nb::arg("cache_dir").none() = nb::none());
  // Each helper binds one property to the member given as a template argument; the string is the
  // Python name and must agree with the stub records further down.
  text_option<PyWhisperOptions, WO, &WO::device>(cls, "device");
  text_option<PyWhisperOptions, WO, &WO::language>(cls, "language");
  flag_option<PyWhisperOptions, WO, &WO::diarize>(cls, "diarize");
  path_option<PyWhisperOptions, WO, &WO::cache_dir>(cls, "cache_dir");
  // The borrow is held in `o` while the text is put together, so all three values come from the
  // same state. An empty model is shown as the default, so WhisperOptions() starts with
  // "WhisperOptions(model=small". `diarize` and `cache_dir` are left out of the text.
  cls.def("__repr__", [](const PyWhisperOptions& s) {
    auto o = s.opts.borrow();
    return std::string("WhisperOptions(model=") + whisper_model_name(o->model.value_or(kWhisperSmall)) +
           ", device=" + opt_quoted(o->device) + ", language=" + opt_quoted(o->language) + ")";
  });
}

constexpr ClassDef<PyWhisperOptions> kWhisperOptionsDef{
    .doc = DROVIK_DOC("WhisperOptions(*, model=None, device=None, language=None, diarize=None, cache_dir=None)",
                      "Options of the local whisper.cpp speech-to-text engine."),
    .define = &define_whisper_options};
DROVIK_PY_CLASS(PyWhisperOptions, kWhisperOptionsDef);

// The options a whisper.cpp provider is built from: a copy of a WhisperOptions, or the defaults for None.
WO whisper_options_arg(nb::handle options) {
  WO o;
  // For None this default is the whole answer; otherwise the assignment below overwrites it along
  // with every other field.
  o.model = kWhisperSmall;
  if (!options.is_none()) {
    // The class must be checked first, since nb::inst_ptr reinterprets the object without looking
    // at its type.
    if (!is_instance<PyWhisperOptions>(options)) llmtypes::throw_arg_mismatch("options", options, "WhisperOptions");
    // Copies the value while the borrow lives, and the borrow ends with this statement. The caller
    // may then move from the result without touching the Python object.
    o = *nb::inst_ptr<PyWhisperOptions>(options)->opts.borrow();
  }
  return o;
}

// Shared by WhisperCppProvider.transcribe and the exported whisper_transcribe, which keeps their
// results and errors alike. The request is moved into the engine's operation, which goes to
// local_engine_call with the engine, the exception class and a converter that turns the result
// into its Python object.
nb::object whisper_call(const std::shared_ptr<eng::WhisperCppBackend>& engine, llm::TranscriptionRequest request) {
  auto op = engine->transcribe(std::move(request));
  return local_engine_call(engine, std::move(op), ExcClass::WhisperError,
                           [](llm::TranscriptionResult&& v) { return transcription_result_to_py(std::move(v)); });
}

void define_whisper_provider(nb_class_t<PyWhisperCppProvider>& cls) {
  cls.def(
      "__init__",
      [](PyWhisperCppProvider* self, nb::handle options) {
        // Validation runs on a private copy of the options. It yields either the checked options
        // or an engine error, whose display text becomes the message of the WhisperError.
        auto checked = eng::validate_whisper_options(whisper_options_arg(options));
        if (!checked) raise_engine_error(ExcClass::WhisperError, checked.error().display());
        // Only reached with a successful check. The backend is created from the checked options;
        // loading is a separate call made through `load`.
        new (self) PyWhisperCppProvider{std::make_shared<eng::WhisperCppBackend>(std::move(checked).value())};
      },
      nb::kw_only(), nb::arg("options").none() = nb::none());
  // The provider's pointer is converted to the general LocalModelHandle, so code working through
  // that handle acts on the very backend this object uses. The callback expects an instance of
  // this class and doesn't check it.
  add_local_engine_class(
      cls, [](nb::handle h) -> llm::LocalModelHandle { return nb::inst_ptr<PyWhisperCppProvider>(h)->engine; });
  // Both identifiers return the same fixed label, whichever model the options select.
  cls.def_prop_ro("provider_id", [](const PyWhisperCppProvider&) { return eng::kWhisperLabel; });
  cls.def_prop_ro("model_id", [](const PyWhisperCppProvider&) { return eng::kWhisperLabel; });
  cls.def(
      "transcribe",
      [](const PyWhisperCppProvider& s, nb::handle request) {
        // The request is extracted while the Python call is still running, so a wrong argument is
        // reported by the call itself and not when the result is awaited.
        return whisper_call(s.engine, extract_request_arg<PyTranscriptionRequest>(request, "request"));
      },
      nb::arg("request").none(),
      DROVIK_DOC("transcribe($self, request)",
                 "Transcribe an audio clip to text.\n\nArgs:\n    request: A TranscriptionRequest; use "
                 "`TranscriptionRequest.from_file` for a local file (URL sources are not supported by "
                 "whisper.cpp).\n\nReturns:\n    A TranscriptionResult with text, segments, language, timing, "
                 "cost, and metadata."));
  // The flag passed to local_unit_call selects loading (true) or unloading (false, in the next
  // method). Both report failures under WhisperError.
  cls.def(
      "load", [](PyWhisperCppProvider& s) { return local_unit_call(s.engine, true, ExcClass::WhisperError); },
      DROVIK_DOC("load($self)", "Load the model weights into memory. Idempotent."));
  cls.def(
      "unload", [](PyWhisperCppProvider& s) { return local_unit_call(s.engine, false, ExcClass::WhisperError); },
      DROVIK_DOC("unload($self)", "Drop the loaded model and free its memory."));
  cls.def(
      "is_loaded", [](PyWhisperCppProvider& s) { return local_is_loaded(s.engine); },
      DROVIK_DOC("is_loaded($self)", "Whether the model is currently loaded."));
  // Built from the constant label alone, so all providers of this class have the same repr.
  cls.def("__repr__", [](const PyWhisperCppProvider&) {
    return std::string("WhisperCppProvider(provider_id='") + eng::kWhisperLabel + "')";
  });
}

constexpr ClassDef<PyWhisperCppProvider> kWhisperProviderDef{
    .doc = DROVIK_DOC("WhisperCppProvider(*, options=None)",
                      "Local speech-to-text with whisper.cpp; no API key is required."),
    .define = &define_whisper_provider};
DROVIK_PY_CLASS(PyWhisperCppProvider, kWhisperProviderDef);

// ---- PiperOptions / PiperProvider ----------------------------------------------------------------------------

using PO = eng::PiperOptions;

// Unlike WhisperOptions, no field gets a default here: an argument left as None is stored as an
// empty optional, and the checks wait until a provider is built.
void define_piper_options(nb_class_t<PyPiperOptions>& cls) {
  cls.def(
      "__init__",
      [](PyPiperOptions* self, nb::handle model_id, nb::handle speaker_id, nb::handle sample_rate,
         nb::handle cache_dir) {
        PO o;
        o.model_id = opt_text(model_id, "model_id");
        o.speaker_id = opt_u32(speaker_id, "speaker_id");
        o.sample_rate = opt_u32(sample_rate, "sample_rate");
        o.cache_dir = opt_fs_text(cache_dir, "cache_dir");
        // Constructed last, once each argument has been converted, so a bad one leaves nothing
        // half-built.
        new (self) PyPiperOptions(std::move(o));
      },
      nb::kw_only(), nb::arg("model_id").none() = nb::none(), nb::arg("speaker_id").none() = nb::none(),
      nb::arg("sample_rate").none() = nb::none(), nb::arg("cache_dir").none() = nb::none(),
      DROVIK_DOC("__init__($self, /, *, model_id=None, speaker_id=None, sample_rate=None, cache_dir=None)",
                 "Create a new PiperOptions.\n\n`model_id`: the voice model id, for example \"en_US-amy-medium\". "
                 "`speaker_id`: the speaker of a multi-speaker model. `sample_rate`: the output sample rate in Hz. "
                 "`cache_dir`: the directory for downloaded voice models."));
  text_option<PyPiperOptions, PO, &PO::model_id>(cls, "model_id");
  u32_option<PyPiperOptions, PO, &PO::speaker_id>(cls, "speaker_id");
  u32_option<PyPiperOptions, PO, &PO::sample_rate>(cls, "sample_rate");
  path_option<PyPiperOptions, PO, &PO::cache_dir>(cls, "cache_dir");
  cls.def("__repr__", [](const PyPiperOptions& s) {
    auto o = s.opts.borrow();
    // opt_number takes a 64-bit optional, so the 32-bit id is widened by hand; an empty id stays
    // empty. A `speaker_id` of 3 arrives there as 3.
    std::optional<std::uint64_t> speaker;
    if (o->speaker_id) speaker = *o->speaker_id;
    return "PiperOptions(model_id=" + opt_quoted(o->model_id) + ", speaker_id=" + opt_number(speaker) + ")";
  });
}

// The only class definition in this group that sets `subclassable`.
constexpr ClassDef<PyPiperOptions> kPiperOptionsDef{
    .doc = DROVIK_DOC("PiperOptions(*, model_id=None, speaker_id=None, sample_rate=None, cache_dir=None)",
                      "Options for the local Piper TTS backend."),
    .subclassable = true,
    .define = &define_piper_options};
DROVIK_PY_CLASS(PyPiperOptions, kPiperOptionsDef);

// The constructor copies, checks and freezes the options. The remaining members only read them or
// answer with a fixed value.
void define_piper_provider(nb_class_t<PyPiperProvider>& cls) {
  cls.def(
      "__init__",
      [](PyPiperProvider* self, nb::handle options) {
        // A default-constructed value serves for None, and it goes through the same validation as
        // options given by the user.
        PO o;
        if (!options.is_none()) {
          // Guards the unchecked nb::inst_ptr cast on the next line.
          if (!is_instance<PyPiperOptions>(options)) llmtypes::throw_arg_mismatch("options", options, "PiperOptions");
          o = *nb::inst_ptr<PyPiperOptions>(options)->opts.borrow();
        }
        auto checked = eng::validate_piper_options(std::move(o));
        if (!checked) raise_engine_error(ExcClass::PiperError, checked.error().display());
        // The checked copy becomes const and shared. Changing the PiperOptions object afterwards
        // has no effect on this provider.
        new (self) PyPiperProvider{std::make_shared<const PO>(std::move(checked).value())};
      },
      nb::kw_only(), nb::arg("options").none() = nb::none());
  // An optional string: Python sees None when no voice was chosen. The conversion relies on
  // nanobind's optional and string casters included at the top.
  cls.def_prop_ro("model_id", [](const PyPiperProvider& s) { return s.options->model_id; });
  // A constant of this build, so callers can test for the engine before asking for speech.
  cls.def_prop_ro("engine_available", [](const PyPiperProvider&) { return false; });
  cls.def(
      "text_to_speech",
      [](const PyPiperProvider&, nb::handle request) {
        // Only the class is checked: the engine that would read the request is not in this build.
        (void)extract_request_arg<PySpeechRequest>(request, "_request");
        // A request of the right class still ends here. The refusal is returned as an object, in
        // keeping with the coroutine type in the stub, and carries a fixed text that doesn't
        // depend on the options.
        return local_refusal(ExcClass::PiperError, eng::kPiperUnavailableText);
      },
      nb::arg("_request").none(),
      DROVIK_DOC("text_to_speech($self, _request)",
                 "Synthesize speech from text.\n\nArgs:\n    request: A SpeechRequest.\n\nReturns:\n    An "
                 "AudioResult.\n\nRaises:\n    PiperError: always, with an engine not available message."));
  cls.def("__repr__", [](const PyPiperProvider& s) {
    return "PiperProvider(model_id=" + opt_quoted(s.options->model_id) + ")";
  });
}

constexpr ClassDef<PyPiperProvider> kPiperProviderDef{
    .doc = DROVIK_DOC("PiperProvider(*, options=None)",
                      "Text-to-speech on the device with Piper voice models on the ONNX Runtime; no API key is "
                      "required. While the engine is not wired in, text_to_speech raises PiperError with an "
                      "engine-not-available message.\n\n"
                      "    provider = PiperProvider(options=PiperOptions(model_id=\"en_US-amy-medium\"))"),
    .define = &define_piper_provider};
DROVIK_PY_CLASS(PyPiperProvider, kPiperProviderDef);

// ---- DiffusionOptions / DiffusionProvider --------------------------------------------------------------------

using DO = eng::DiffusionOptions;

// `param` is the name used in the mismatch error: the constructor passes "scheduler" and the
// property setter passes "value". The enum index is cast straight to the engine's type, so both
// enumerations must list their members in the same order.
eng::DiffusionScheduler scheduler_arg(nb::handle v, const char* param) {
  auto i = enum_index<DiffusionSchedulerEnum>(v);
  if (!i) llmtypes::throw_arg_mismatch(param, v, "DiffusionScheduler");
  return static_cast<eng::DiffusionScheduler>(*i);
}

// The inverse of scheduler_arg, resting on the same shared numbering.
nb::object scheduler_member(eng::DiffusionScheduler s) {
  return enum_member<DiffusionSchedulerEnum>(static_cast<std::uint8_t>(s));
}

// Sizes, steps and guidance are stored as given and may stay empty; the provider resolves them
// later. That lets the properties tell an unset width from one explicitly set to 512.
void define_diffusion_options(nb_class_t<PyDiffusionOptions>& cls) {
  cls.def(
      "__init__",
      [](PyDiffusionOptions* self, nb::handle model_id, nb::handle device, nb::handle width, nb::handle height,
         nb::handle num_inference_steps, nb::handle guidance_scale, nb::handle scheduler, nb::handle cache_dir) {
        DO o;
        o.model_id = opt_text(model_id, "model_id");
        o.device = opt_text(device, "device");
        o.width = opt_u32(width, "width");
        o.height = opt_u32(height, "height");
        o.num_inference_steps = opt_u32(num_inference_steps, "num_inference_steps");
        o.guidance_scale = opt_f32(guidance_scale, "guidance_scale");
        // The scheduler isn't optional in the engine's options. None therefore means leaving the
        // value that `DO` starts with, not storing an empty one.
        if (!scheduler.is_none()) o.scheduler = scheduler_arg(scheduler, "scheduler");
        o.cache_dir = opt_fs_text(cache_dir, "cache_dir");
        new (self) PyDiffusionOptions(std::move(o));
      },
      nb::kw_only(), nb::arg("model_id").none() = nb::none(), nb::arg("device").none() = nb::none(),
      nb::arg("width").none() = nb::none(), nb::arg("height").none() = nb::none(),
      nb::arg("num_inference_steps").none() = nb::none(), nb::arg("guidance_scale").none() = nb::none(),
      nb::arg("scheduler").none() = nb::none(), nb::arg("cache_dir").none() = nb::none(),
      DROVIK_DOC("__init__($self, /, *, model_id=None, device=None, width=None, height=None, "
                 "num_inference_steps=None, guidance_scale=None, scheduler=None, cache_dir=None)",
                 "Create diffusion options; the provider uses width 512, height 512, 20 steps, guidance 7.5 and "
                 "DiffusionScheduler.EulerA where none is given."));
  text_option<PyDiffusionOptions, DO, &DO::model_id>(cls, "model_id");
  text_option<PyDiffusionOptions, DO, &DO::device>(cls, "device");
  u32_option<PyDiffusionOptions, DO, &DO::width>(cls, "width");
  u32_option<PyDiffusionOptions, DO, &DO::height>(cls, "height");
  u32_option<PyDiffusionOptions, DO, &DO::num_inference_steps>(cls, "num_inference_steps");
  // Uses the general helper directly, naming the field type and the reader. The reader is the same
  // opt_f32 as in the constructor, so both ways of setting the value convert it alike.
  option_field<PyDiffusionOptions, DO, float, &DO::guidance_scale, &opt_f32>(cls, "guidance_scale");
  // Written out by hand because the value passes through the enum conversions. `.none()` on the
  // setter sends None to scheduler_arg like any other object, instead of having nanobind turn it
  // away.
  cls.def_prop_rw(
      "scheduler", [](const PyDiffusionOptions& s) { return scheduler_member(s.opts.borrow()->scheduler); },
      [](PyDiffusionOptions& s, nb::handle v) {
        // Converted before the mutable borrow is taken: a rejected value leaves the options
        // unchanged, and no Python object is inspected while the borrow is held.
        auto x = scheduler_arg(v, "value");
        s.opts.borrow_mut()->scheduler = x;
      },
      nb::arg("value").none());
  path_option<PyDiffusionOptions, DO, &DO::cache_dir>(cls, "cache_dir");
  cls.def("__repr__", [](const PyDiffusionOptions& s) {
    auto o = s.opts.borrow();
    auto num = [](const std::optional<std::uint32_t>& v) {
      // Both branches must have one type, so the 32-bit value is wrapped in a 64-bit optional: a
      // width of 768 is passed on as 768, and an unset one as an empty optional.
      return opt_number(v ? std::optional<std::uint64_t>(*v) : std::nullopt);
    };
    // Shows the values as stored, so an unset width isn't printed as the 512 that a provider would
    // use.
    return "DiffusionOptions(model_id=" + opt_quoted(o->model_id) + ", width=" + num(o->width) +
           ", height=" + num(o->height) + ")";
  });
}

constexpr ClassDef<PyDiffusionOptions> kDiffusionOptionsDef{
    .doc = DROVIK_DOC("DiffusionOptions(*, model_id=None, device=None, width=None, height=None, "
                      "num_inference_steps=None, guidance_scale=None, scheduler=None, cache_dir=None)",
                      "Options of the local diffusion image-generation engine."),
    .define = &define_diffusion_options};
DROVIK_PY_CLASS(PyDiffusionOptions, kDiffusionOptionsDef);

// Follows the same copy, check and freeze steps as the Piper provider, but its properties report
// the values in effect after defaults, not the raw options.
void define_diffusion_provider(nb_class_t<PyDiffusionProvider>& cls) {
  cls.def(
      "__init__",
      [](PyDiffusionProvider* self, nb::handle options) {
        DO o;
        if (!options.is_none()) {
          // As in the other providers, the class test must come before the unchecked cast below.
          if (!is_instance<PyDiffusionOptions>(options))
            llmtypes::throw_arg_mismatch("options", options, "DiffusionOptions");
          o = *nb::inst_ptr<PyDiffusionOptions>(options)->opts.borrow();
        }
        auto checked = eng::validate_diffusion_options(std::move(o));
        if (!checked) raise_engine_error(ExcClass::DiffusionError, checked.error().display());
        // From here on the options can't change, so the properties, the repr and the refusal text
        // stay consistent with each other.
        new (self) PyDiffusionProvider{std::make_shared<const DO>(std::move(checked).value())};
      },
      nb::kw_only(), nb::arg("options").none() = nb::none());
  // The resolved_ accessors supply a number where the option was left empty, so these properties
  // are never None. By the defaults in the options' docstring, a provider given only a width of
  // 768 reports 768 by 512.
  cls.def_prop_ro("width", [](const PyDiffusionProvider& s) { return s.options->resolved_width(); });
  cls.def_prop_ro("height", [](const PyDiffusionProvider& s) { return s.options->resolved_height(); });
  cls.def_prop_ro("num_inference_steps", [](const PyDiffusionProvider& s) { return s.options->resolved_steps(); });
  // Widened from single to double precision, the form of a Python float. A value such as 7.5 is
  // exact in both; one such as 0.1 shows its single-precision rounding.
  cls.def_prop_ro("guidance_scale",
                  [](const PyDiffusionProvider& s) { return static_cast<double>(s.options->resolved_guidance()); });
  // Needs no resolving, since the field always holds a scheduler.
  cls.def_prop_ro("scheduler", [](const PyDiffusionProvider& s) { return scheduler_member(s.options->scheduler); });
  cls.def(
      "generate_image",
      [](const PyDiffusionProvider& s, nb::handle request) {
        (void)extract_request_arg<PyImageRequest>(request, "_request");
        // Unlike Piper's fixed text, this message is composed from the provider's own options.
        return local_refusal(ExcClass::DiffusionError, eng::diffusion_refusal_text(*s.options));
      },
      nb::arg("_request").none(),
      DROVIK_DOC("generate_image($self, _request)",
                 "Generate images from a text prompt.\n\nArgs:\n    request: An ImageRequest.\n\nReturns:\n    "
                 "An ImageResult.\n\nRaises:\n    DiffusionError: always; the engine pipeline is not wired in."));
  // Prints resolved numbers, unlike the repr of DiffusionOptions, which prints what was stored.
  cls.def("__repr__", [](const PyDiffusionProvider& s) {
    return "DiffusionProvider(width=" + std::to_string(s.options->resolved_width()) +
           ", height=" + std::to_string(s.options->resolved_height()) +
           ", steps=" + std::to_string(s.options->resolved_steps()) + ")";
  });
}

constexpr ClassDef<PyDiffusionProvider> kDiffusionProviderDef{
    .doc = DROVIK_DOC("DiffusionProvider(*, options=None)",
                      "Stable Diffusion image generation on the device; no API key is required. generate_image "
                      "raises DiffusionError for now.\n\n"
                      "    provider = DiffusionProvider(options=DiffusionOptions(model_id=\"org/model\"))"),
    .define = &define_diffusion_provider};
DROVIK_PY_CLASS(PyDiffusionProvider, kDiffusionProviderDef);

// ---- stub records ------------------------------------------------------------------------------------------

constexpr StubTypeFn kOptStr = &stub_optional<stub_str>;
// These shorthands describe types for the stubs only; they play no part in converting arguments.
constexpr StubTypeFn kOptInt = &stub_optional<stub_int>;
constexpr StubTypeFn kOptFloat = &stub_optional<stub_float>;
constexpr StubTypeFn kOptBool = &stub_optional<stub_bool>;
// Not optional, for places where a scheduler is always present. The constructor's parameter wraps
// it in stub_optional because None is accepted there.
constexpr StubTypeFn kSchedulerT = &stub_enum_type<DiffusionSchedulerEnum>;

// Mirrors the keyword-only arguments bound in define_whisper_options. Nothing here ties the two
// lists together, so a new option has to be added to both.
constexpr ParameterStub kWhisperOptionsCtor[] = {
    {"model", ParamKind::KeywordOnly, &stub_optional<&stub_enum_type<WhisperModelEnum>>, &stub_default_none},
    {"device", ParamKind::KeywordOnly, kOptStr, &stub_default_none},
    {"language", ParamKind::KeywordOnly, kOptStr, &stub_default_none},
    {"diarize", ParamKind::KeywordOnly, kOptBool, &stub_default_none},
    {"cache_dir", ParamKind::KeywordOnly, kOptStr, &stub_default_none}};
// Lists the four bound properties, without `model`, which is a constructor argument only. The same
// table serves as getters and setters below because each of the four can be written.
constexpr MemberStub kWhisperOptionsFields[] = {
    {"device", kOptStr}, {"language", kOptStr}, {"diarize", kOptBool}, {"cache_dir", kOptStr}};
constexpr MethodStub kWhisperOptionsMethods[] = {{"__init__", kWhisperOptionsCtor, stub_none}};
DROVIK_STUB_METHOD_BLOCK(PyWhisperOptions, .getters = kWhisperOptionsFields, .setters = kWhisperOptionsFields,
                         .methods = kWhisperOptionsMethods);

constexpr ParameterStub kWhisperProviderCtor[] = {
    {"options", ParamKind::KeywordOnly, &stub_optional<&stub_class_type<PyWhisperOptions>>, &stub_default_none}};
constexpr ParameterStub kTranscribeParams[] = {
    {"request", ParamKind::PositionalOrKeyword, &stub_class_type<PyTranscriptionRequest>}};
// Passed as getters alone, since both properties are read-only.
constexpr MemberStub kWhisperProviderGetters[] = {{"provider_id", stub_str}, {"model_id", stub_str}};
// An empty parameter list stands for a method that takes nothing besides self. The coroutine
// wrapper marks the four methods whose result is awaited; the constructor returns None directly.
constexpr MethodStub kWhisperProviderMethods[] = {
    {"__init__", kWhisperProviderCtor, stub_none},
    {"transcribe", kTranscribeParams, &stub_coroutine<&stub_class_type<PyTranscriptionResult>>,
     "Transcribe an audio clip to text."},
    {"load", {}, &stub_coroutine<stub_none>, "Load the model weights into memory. Idempotent."},
    {"unload", {}, &stub_coroutine<stub_none>, "Drop the loaded model and free its memory."},
    {"is_loaded", {}, &stub_coroutine<stub_bool>, "Whether the model is currently loaded."}};
DROVIK_STUB_METHOD_BLOCK(PyWhisperCppProvider, .getters = kWhisperProviderGetters, .methods = kWhisperProviderMethods);

constexpr ParameterStub kPiperOptionsCtor[] = {
    {"model_id", ParamKind::KeywordOnly, kOptStr, &stub_default_none},
    {"speaker_id", ParamKind::KeywordOnly, kOptInt, &stub_default_none},
    {"sample_rate", ParamKind::KeywordOnly, kOptInt, &stub_default_none},
    {"cache_dir", ParamKind::KeywordOnly, kOptStr, &stub_default_none}};
// Used for reading and writing alike, so each entry needs a matching setter in
// define_piper_options.
constexpr MemberStub kPiperOptionsFields[] = {
    {"model_id", kOptStr}, {"speaker_id", kOptInt}, {"sample_rate", kOptInt}, {"cache_dir", kOptStr}};
constexpr MethodStub kPiperOptionsMethods[] = {{"__init__", kPiperOptionsCtor, stub_none}};
DROVIK_STUB_METHOD_BLOCK(PyPiperOptions, .getters = kPiperOptionsFields, .setters = kPiperOptionsFields,
                         .methods = kPiperOptionsMethods);

constexpr ParameterStub kPiperProviderCtor[] = {
    {"options", ParamKind::KeywordOnly, &stub_optional<&stub_class_type<PyPiperOptions>>, &stub_default_none}};
// The leading underscore is part of the public keyword name and has to match the nb::arg of
// text_to_speech.
constexpr ParameterStub kSpeechParams[] = {
    {"_request", ParamKind::PositionalOrKeyword, &stub_class_type<PySpeechRequest>}};
// `model_id` stays optional here because the provider hands out the option unresolved.
constexpr MemberStub kPiperProviderGetters[] = {{"model_id", kOptStr}, {"engine_available", stub_bool}};
constexpr MethodStub kPiperProviderMethods[] = {
    {"__init__", kPiperProviderCtor, stub_none},
    {"text_to_speech", kSpeechParams, &stub_coroutine<&stub_class_type<PyAudioResult>>, "Synthesize speech from text."}};
DROVIK_STUB_METHOD_BLOCK(PyPiperProvider, .getters = kPiperProviderGetters, .methods = kPiperProviderMethods);

constexpr ParameterStub kDiffusionOptionsCtor[] = {
    {"model_id", ParamKind::KeywordOnly, kOptStr, &stub_default_none},
    {"device", ParamKind::KeywordOnly, kOptStr, &stub_default_none},
    {"width", ParamKind::KeywordOnly, kOptInt, &stub_default_none},
    {"height", ParamKind::KeywordOnly, kOptInt, &stub_default_none},
    {"num_inference_steps", ParamKind::KeywordOnly, kOptInt, &stub_default_none},
    {"guidance_scale", ParamKind::KeywordOnly, kOptFloat, &stub_default_none},
    {"scheduler", ParamKind::KeywordOnly, &stub_optional<kSchedulerT>, &stub_default_none},
    {"cache_dir", ParamKind::KeywordOnly, kOptStr, &stub_default_none}};
// The scheduler is plain here but optional in the constructor above: reading it gives a member,
// and the setter has no case for None.
constexpr MemberStub kDiffusionOptionsFields[] = {
    {"model_id", kOptStr}, {"device", kOptStr}, {"width", kOptInt}, {"height", kOptInt},
    {"num_inference_steps", kOptInt}, {"guidance_scale", kOptFloat}, {"scheduler", kSchedulerT},
    {"cache_dir", kOptStr}};
constexpr MethodStub kDiffusionOptionsMethods[] = {{"__init__", kDiffusionOptionsCtor, stub_none}};
DROVIK_STUB_METHOD_BLOCK(PyDiffusionOptions, .getters = kDiffusionOptionsFields, .setters = kDiffusionOptionsFields,
                         .methods = kDiffusionOptionsMethods);

constexpr ParameterStub kDiffusionProviderCtor[] = {
    {"options", ParamKind::KeywordOnly, &stub_optional<&stub_class_type<PyDiffusionOptions>>, &stub_default_none}};
constexpr ParameterStub kImageParams[] = {
    {"_request", ParamKind::PositionalOrKeyword, &stub_class_type<PyImageRequest>}};
// No entry is optional, in line with the resolved values that the provider returns.
constexpr MemberStub kDiffusionProviderGetters[] = {{"width", stub_int},
                                                    {"height", stub_int},
                                                    {"num_inference_steps", stub_int},
                                                    {"guidance_scale", stub_float},
                                                    {"scheduler", kSchedulerT}};
// generate_image is typed by the result it is declared to give; its refusal is described in the
// docstring of the binding, not here.
constexpr MethodStub kDiffusionProviderMethods[] = {
    {"__init__", kDiffusionProviderCtor, stub_none},
    {"generate_image", kImageParams, &stub_coroutine<&stub_class_type<PyImageResult>>,
     "Generate images from a text prompt."}};
DROVIK_STUB_METHOD_BLOCK(PyDiffusionProvider, .getters = kDiffusionProviderGetters,
                         .methods = kDiffusionProviderMethods);

}  // namespace

// Takes the same argument check and validation as the WhisperCppProvider constructor, but returns
// the bare backend and reports failed options as RuntimeError instead of WhisperError.
std::shared_ptr<drovik::local::WhisperCppBackend> whisper_backend(nb::handle options) {
  auto checked = eng::validate_whisper_options(whisper_options_arg(options));
  if (!checked) {
    // The Python error must be set before the throw, because nb::python_error picks up the pending
    // one. The temporary display text lives until the end of this statement, and Python makes its
    // own copy of it.
    PyErr_SetString(PyExc_RuntimeError, checked.error().display().c_str());
    throw nb::python_error();
  }
  return std::make_shared<eng::WhisperCppBackend>(std::move(checked).value());
}

// Exported entry to the file-local whisper_call, for callers that hold a backend and an already
// extracted request.
nb::object whisper_transcribe(const std::shared_ptr<drovik::local::WhisperCppBackend>& engine,
                              llm::TranscriptionRequest request) {
  return whisper_call(engine, std::move(request));
}

}  // namespace drovik::py::local
