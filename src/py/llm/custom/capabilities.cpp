// Subclassable base classes of Python media backends: one per capability family, plus ImageModel and
// HostDispatch. None of them is a provider by itself: their methods name the operations and, left at their
// defaults, raise NotImplementedError; a subclass instance handed to CustomProvider serves the capabilities
// it overrides with `async def` methods.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "py/borrow.hpp"
#include "py/llm/custom/compute_types.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"

namespace drovik::py {

using namespace llmtypes;

// One C++ type per capability family: N carries no data and only makes the types distinct, so that
// each family can be its own Python class with its own ClassInfo, while the configuration code is
// written once in define_common.
template <int N>
struct PyCapabilityBase {
  // Written by __init__ and read by the getters, through short borrows. The default methods also
  // hold a borrow while they check their argument.
  Borrowed<llm::ProviderConfig> config;
  // Starts from a default ProviderConfig, so the getters have something valid to read even when a
  // subclass's __init__ never calls super().__init__().
  PyCapabilityBase() : config(llm::ProviderConfig{}) {}
};

// The values serve as template arguments of PyCapabilityBase. The enum is unscoped because the
// enumerators must convert to int there; their order has no meaning in this file, but two equal
// values would merge two classes into one type.
enum CapabilityClass : int { kVideo, kImage, kMusic, kThreeD, kTts, kVoice, kBackground };

// Gives each family its Python class name, which base_of also puts in its mismatch error. The
// specializations have to stand before the first use of ClassInfo for these types, since a
// specialization after an implicit instantiation is ill-formed.
#define DROVIK_CAPABILITY_INFO(N, NAME)                   \
  template <>                                             \
  struct ClassInfo<PyCapabilityBase<N>> : ClassInfoDefaults { \
    static constexpr const char* name = NAME;             \
  };
DROVIK_CAPABILITY_INFO(kVideo, "VideoProvider")
DROVIK_CAPABILITY_INFO(kImage, "ImageProvider")
DROVIK_CAPABILITY_INFO(kMusic, "MusicProvider")
DROVIK_CAPABILITY_INFO(kThreeD, "ThreeDProvider")
DROVIK_CAPABILITY_INFO(kTts, "TTSProvider")
DROVIK_CAPABILITY_INFO(kVoice, "VoiceProvider")
DROVIK_CAPABILITY_INFO(kBackground, "BackgroundRemovalProvider")
#undef DROVIK_CAPABILITY_INFO

struct PyImageModelBase {};
// Supplies the Python name of the empty ImageModel struct. The struct has no state, so its class
// needs neither a borrow nor configuration getters.
template <>
struct ClassInfo<PyImageModelBase> : ClassInfoDefaults {
  static constexpr const char* name = "ImageModel";
};
// Also without state. This is the base class offered to Python code; it is not PyHostDispatch, the
// type that the custom provider uses to run a host's coroutines.
struct PyHostDispatchBase {};
template <>
struct ClassInfo<PyHostDispatchBase> : ClassInfoDefaults {
  static constexpr const char* name = "HostDispatch";
};

// Defined outside the unnamed namespace because compute_types.hpp declares it for other classes
// too. Arguments convert in the order written, so with both provider_id and base_url of a wrong
// type the error names provider_id. The result is built in a local, and a failure leaves the
// caller with no half-filled configuration.
llm::ProviderConfig provider_config_from_init(nb::handle provider_id, nb::handle base_url, nb::handle pricing,
                                              nb::handle vram_estimate_bytes) {
  llm::ProviderConfig c;
  c.provider_id = arg_opt_str(provider_id, "provider_id");
  c.base_url = arg_opt_str(base_url, "base_url");
  // Recorded for the engine side only: define_common gives Python no getter for pricing, and the
  // stub table kConfigGetters has none either.
  c.pricing = optional_model_pricing_from_py(pricing, "pricing");
  c.vram_estimate_bytes = arg_opt_u64(vram_estimate_bytes, "vram_estimate_bytes");
  return c;
}

namespace {

// Sets the Python error first and then throws, because nb::python_error takes over the error that
// is pending when it is constructed. For "text_to_video" the message reads "subclass must override
// text_to_video()". Needs the interpreter lock. Being noreturn, it lets the method lambdas end
// without a return value.
[[noreturn]] void capabilities_must_override(const char* method) {
  std::string text = "subclass must override " + std::string(method) + "()";
  PyErr_SetString(PyExc_NotImplementedError, text.c_str());
  throw nb::python_error();
}

// Turns a Python receiver into its C++ state. The type check must come first, since nb::inst_ptr
// does no checking and would reinterpret the memory of a foreign object. The reference is good
// only as long as the Python object lives.
template <int N>
PyCapabilityBase<N>& base_of(nb::handle self) {
  if (!is_instance<PyCapabilityBase<N>>(self)) throw_arg_mismatch("self", self, ClassInfo<PyCapabilityBase<N>>::name);
  return *nb::inst_ptr<PyCapabilityBase<N>>(self);
}

// Adds what the capability families share: construction, configuration and its getters.
// Construction is split in two: __new__ makes a valid object from whatever arguments it gets, and
// __init__ fills in the configuration. A subclass may therefore have an __init__ with a quite
// different signature.
template <int N>
void define_common(nb_class_t<PyCapabilityBase<N>>& cls) {
  cls.def_static(
      "__new__",
      [](nb::handle type, nb::args, nb::kwargs) {
        // Only allocates: the C++ part is raw memory until the placement new below has run.
        nb::object obj = nb::inst_alloc(type);
        if (!obj.is_valid()) throw nb::python_error();
        new (nb::inst_ptr<PyCapabilityBase<N>>(obj)) PyCapabilityBase<N>();
        // Tells nanobind that the C++ object exists, so that it may be used and will be destroyed
        // with the Python object. It must follow the placement new; marking earlier could run the
        // destructor on raw memory if construction threw.
        nb::inst_mark_ready(obj);
        return obj;
      });  // no parameter names: a subclass's own keywords (also one called "cls") pass through to its __init__
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle provider_id, nb::handle base_url, nb::handle pricing,
         nb::handle vram_estimate_bytes) {
        // The object was already built by __new__, so this fetches it and assigns to its
        // configuration; constructing it again here would overwrite a live object without
        // destroying it.
        PyCapabilityBase<N>& b = base_of<N>(self);
        // Converts before the mutable borrow is taken. If an argument is rejected, the earlier
        // configuration stays as it was, and no borrow is open while the arguments are being read.
        llm::ProviderConfig c = provider_config_from_init(provider_id, base_url, pricing, vram_estimate_bytes);
        *b.config.borrow_mut() = std::move(c);
      },
      nb::kw_only(), nb::arg("provider_id").none() = nb::none(), nb::arg("base_url").none() = nb::none(),
      nb::arg("pricing").none() = nb::none(), nb::arg("vram_estimate_bytes").none() = nb::none(),
      DROVIK_DOC("__init__($self, /, *, provider_id=None, base_url=None, pricing=None, vram_estimate_bytes=None)",
                 "Fill the provider configuration (each call replaces all of it)."));
  // The lambda returns by value, so the string is copied out before the temporary borrow ends at
  // the close of the statement. No setter exists; a new value comes only through another __init__
  // call.
  cls.def_prop_ro(
      "provider_id", [](nb::handle self) { return base_of<N>(self).config.borrow()->provider_id; },
      "The provider identifier.");
  // An unset optional reaches Python as None, through the nanobind optional conversion included at
  // the top.
  cls.def_prop_ro(
      "base_url", [](nb::handle self) { return base_of<N>(self).config.borrow()->base_url; },
      "The base URL, if set.");
  cls.def_prop_ro(
      "vram_estimate_bytes", [](nb::handle self) { return base_of<N>(self).config.borrow()->vram_estimate_bytes; },
      "Estimated VRAM footprint in bytes, if set.");
}

// A default capability method: checks the receiver and the argument's class, then refuses.
template <int N, class Req>
void def_method(nb_class_t<PyCapabilityBase<N>>& cls, const char* name, const char* param, const char* doc) {
  // The lambda captures name and param as bare pointers and runs long after this function has
  // returned, so callers must pass strings with static lifetime; the calls below pass literals.
  // The error is raised by the call itself, not on awaiting, since no coroutine is ever made.
  cls.def(
      name,
      [name, param](nb::handle self, nb::handle arg) {
        // Checks the receiver and holds a shared borrow of its configuration until the exception
        // leaves the lambda.
        auto guard = base_of<N>(self).config.borrow();
        (void)extract_request_arg<Req>(arg, param);
        // Reached only with an argument of exactly class Req. For example, generate_image(None) on
        // a plain ImageProvider ends in the TypeError of the line above, while a real ImageRequest
        // gets NotImplementedError. The .none() flag below is what lets None come as far as that
        // check.
        capabilities_must_override(name);
      },
      nb::arg(param).none(), doc);
}

// Both video operations take the same request class, so the method name alone tells them apart.
// The names and parameter names here have to agree with kVideoStubs further down.
void define_video(nb_class_t<PyCapabilityBase<kVideo>>& cls) {
  define_common<kVideo>(cls);
  def_method<kVideo, PyVideoRequest>(cls, "text_to_video", "request",
                                     DROVIK_DOC("text_to_video($self, request)", "Generate a video from a text prompt."));
  def_method<kVideo, PyVideoRequest>(
      cls, "image_to_video", "request",
      DROVIK_DOC("image_to_video($self, request)", "Generate a video from an image (image-to-video)."));
}
// The two operations have different request classes: an ImageRequest given to upscale_image fails
// with a TypeError before the override message is considered.
void define_image(nb_class_t<PyCapabilityBase<kImage>>& cls) {
  define_common<kImage>(cls);
  def_method<kImage, PyImageRequest>(cls, "generate_image", "request",
                                     DROVIK_DOC("generate_image($self, request)", "Generate an image from a prompt."));
  def_method<kImage, PyUpscaleRequest>(cls, "upscale_image", "request",
                                       DROVIK_DOC("upscale_image($self, request)", "Upscale an existing image."));
}
// Music and sound effects share PyMusicRequest, as they do in CustomProvider.
void define_music(nb_class_t<PyCapabilityBase<kMusic>>& cls) {
  define_common<kMusic>(cls);
  def_method<kMusic, PyMusicRequest>(cls, "generate_music", "request",
                                     DROVIK_DOC("generate_music($self, request)", "Generate music from a prompt."));
  def_method<kMusic, PyMusicRequest>(
      cls, "generate_sfx", "request", DROVIK_DOC("generate_sfx($self, request)", "Generate a sound effect from a prompt."));
}
void define_three_d(nb_class_t<PyCapabilityBase<kThreeD>>& cls) {
  define_common<kThreeD>(cls);
  def_method<kThreeD, PyThreeDRequest>(
      cls, "generate_3d", "request", DROVIK_DOC("generate_3d($self, request)", "Generate a 3D model from a prompt or image."));
}
void define_tts(nb_class_t<PyCapabilityBase<kTts>>& cls) {
  define_common<kTts>(cls);
  def_method<kTts, PySpeechRequest>(cls, "text_to_speech", "request",
                                    DROVIK_DOC("text_to_speech($self, request)", "Synthesize speech from text."));
}
void define_voice(nb_class_t<PyCapabilityBase<kVoice>>& cls) {
  define_common<kVoice>(cls);
  def_method<kVoice, PyVoiceCloneRequest>(cls, "clone_voice", "request",
                                          DROVIK_DOC("clone_voice($self, request)", "Clone a voice from audio samples."));
  // Bound by hand because def_method always expects one argument to check, and this operation has
  // none besides self.
  cls.def(
      "list_voices",
      [](nb::handle self) {
        // Keeps the receiver check that def_method would have made, so a wrong self gives the same
        // kind of error as in the sibling methods.
        auto guard = base_of<kVoice>(self).config.borrow();
        capabilities_must_override("list_voices");
      },
      DROVIK_DOC("list_voices($self)", "List all available voices."));
  // The argument is a voice handle, not a request record, hence the parameter name "voice"; that
  // name is both the Python keyword and the name in the TypeError.
  def_method<kVoice, PyVoiceHandle>(cls, "delete_voice", "voice",
                                    DROVIK_DOC("delete_voice($self, voice)", "Delete a previously-cloned voice."));
}
void define_background(nb_class_t<PyCapabilityBase<kBackground>>& cls) {
  define_common<kBackground>(cls);
  def_method<kBackground, PyBackgroundRemovalRequest>(
      cls, "remove_background", "request",
      DROVIK_DOC("remove_background($self, request)", "Remove the background from an image."));
}

// Builds the class definition and registers it. The definition's name is pasted from N, so kVideo
// yields kCapabilityDefkVideo; N must therefore be a plain identifier, and each may be used once.
// The classes have to be subclassable, since their own methods do nothing but refuse.
#define DROVIK_CAPABILITY_CLASS(N, DEFINE, DOC)                                                         \
  constexpr ClassDef<PyCapabilityBase<N>> kCapabilityDef##N{                                           \
      .doc = DOC, .subclassable = true, .instance_dict = true, .define = &DEFINE};                     \
  DROVIK_PY_CLASS(PyCapabilityBase<N>, kCapabilityDef##N);

// The documented signature takes any arguments because __new__ does. The keywords that the base
// really understands are documented on __init__.
DROVIK_CAPABILITY_CLASS(kVideo, define_video,
                        DROVIK_DOC("VideoProvider(*_args, **_kwargs)",
                                   "Base class for video generation providers.\n\n"
                                   "Subclass and override ``text_to_video()`` and ``image_to_video()`` to\n"
                                   "implement a custom video backend."))
DROVIK_CAPABILITY_CLASS(kImage, define_image,
                        DROVIK_DOC("ImageProvider(*_args, **_kwargs)",
                                   "Base class for image generation providers.\n\n"
                                   "Subclass and override ``generate_image()`` and ``upscale_image()`` to\n"
                                   "implement a custom image backend."))
DROVIK_CAPABILITY_CLASS(kMusic, define_music,
                        DROVIK_DOC("MusicProvider(*_args, **_kwargs)",
                                   "Base class for music generation providers.\n\n"
                                   "Subclass and override ``generate_music()`` and ``generate_sfx()`` to\n"
                                   "implement a custom music/SFX backend."))
DROVIK_CAPABILITY_CLASS(kThreeD, define_three_d,
                        DROVIK_DOC("ThreeDProvider(*_args, **_kwargs)",
                                   "Base class for 3D model generation providers.\n\n"
                                   "Subclass and override ``generate_3d()`` to implement a custom 3D backend."))
DROVIK_CAPABILITY_CLASS(kTts, define_tts,
                        DROVIK_DOC("TTSProvider(*_args, **_kwargs)",
                                   "Base class for text-to-speech providers.\n\n"
                                   "Subclass and override ``text_to_speech()`` to implement a custom TTS backend."))
DROVIK_CAPABILITY_CLASS(kVoice, define_voice,
                        DROVIK_DOC("VoiceProvider(*_args, **_kwargs)",
                                   "Base class for voice cloning providers.\n\n"
                                   "Subclass and override ``clone_voice()``, ``list_voices()``, and\n"
                                   "``delete_voice()`` to implement a custom voice-cloning backend."))
DROVIK_CAPABILITY_CLASS(kBackground, define_background,
                        DROVIK_DOC("BackgroundRemovalProvider(*_args, **_kwargs)",
                                   "Base class for background removal providers.\n\n"
                                   "Subclass and override ``remove_background()`` to implement a custom\n"
                                   "background-removal backend."))
#undef DROVIK_CAPABILITY_CLASS

// ---- ImageModel and HostDispatch ------------------------------------------------------------------------------

void define_image_model(nb_class_t<PyImageModelBase>& cls) {
  // A plain constructor without arguments suffices here: there is no configuration to fill, so the
  // __new__ and __init__ split of the capability classes is not repeated.
  cls.def(nb::init<>());
  // Neither self nor the request is inspected, unlike in def_method. Any argument, None included,
  // leads straight to NotImplementedError.
  cls.def(
      "generate_image", [](nb::handle, nb::handle) { capabilities_must_override("generate_image"); }, nb::arg("_request").none(),
      DROVIK_DOC("generate_image($self, _request)",
                 "Generate one or more images from a text prompt. Should return a\n"
                 "coroutine resolving to an :class:`ImageResult`."));
  cls.def(
      "upscale_image", [](nb::handle, nb::handle) { capabilities_must_override("upscale_image"); }, nb::arg("_request").none(),
      DROVIK_DOC("upscale_image($self, _request)",
                 "Upscale an existing image. Should return a coroutine resolving\n"
                 "to an :class:`ImageResult`."));
}
// Declares the class subclassable, like the capability bases; the two methods above are only
// placeholders for overrides.
constexpr ClassDef<PyImageModelBase> kImageModelDef{
    .doc = DROVIK_DOC("ImageModel()",
                      "Abstract image model: image generation and upscaling.\n\n"
                      "Subclass it when authoring a custom image provider in pure Python that wants to declare "
                      "that it implements ImageModel without coupling to a specific ImageProvider subclass. "
                      "Override both methods; the defaults raise ``NotImplementedError``."),
    .subclassable = true,
    .instance_dict = true,
    .define = &define_image_model};
DROVIK_PY_CLASS(PyImageModelBase, kImageModelDef);

// The one method stands for all capabilities: the capability's name arrives as data, where the
// family classes have one method for each.
void define_host_dispatch(nb_class_t<PyHostDispatchBase>& cls) {
  cls.def(nb::init<>());
  cls.def(
      "call",
      [](nb::handle, nb::handle capability, nb::handle) {
        (void)arg_str(capability, "_capability");
        // Comes after the conversion of the capability name, so a name that is rejected there is
        // reported in preference to the missing override. The payload is accepted unseen.
        capabilities_must_override("call");
      },
      nb::arg("_capability").none(), nb::arg("_payload").none(),
      DROVIK_DOC("call($self, _capability, _payload)",
                 "Dispatch a host call by capability name with a JSON payload. Should\n"
                 "return a coroutine resolving to a JSON-serializable value."));
}
constexpr ClassDef<PyHostDispatchBase> kHostDispatchDef{
    .doc = DROVIK_DOC("HostDispatch()",
                      "Abstract host-side bridge that a CustomProvider calls into for each capability.\n\n"
                      "Python providers normally plug into the custom provider's own adaptor, which calls the "
                      "host object's method of each capability's name; this class documents the surface that the "
                      "adaptor delegates to, so that user code can declare that it implements HostDispatch "
                      "without coupling to the adaptor type."),
    .subclassable = true,
    .instance_dict = true,
    .define = &define_host_dispatch};
DROVIK_PY_CLASS(PyHostDispatchBase, kHostDispatchDef);

// ---- stub metadata ------------------------------------------------------------------------------------------
// The capability methods are what a subclass overrides with `async def`: each returns an awaitable of its result.

template <class T>
constexpr StubTypeFn kAwaitT = &stub_coroutine<&stub_class_type<T>>;
// The parameter name is fixed to "request", matching the name that most def_method calls pass. A
// method with another keyword needs its own table, as delete_voice has in kVoiceArg.
template <class T>
constexpr ParameterStub kArg[] = {{"request", ParamKind::PositionalOrKeyword, &stub_class_type<T>}};
// ImageModel binds its parameter as "_request", so sharing kArg would advertise a keyword that the
// method does not accept.
template <class T>
constexpr ParameterStub kUnderscoreArg[] = {{"_request", ParamKind::PositionalOrKeyword, &stub_class_type<T>}};
// Mirrors the nb::args and nb::kwargs of __new__ in define_common.
constexpr ParameterStub kAnyArgs[] = {{"_args", ParamKind::VarPositional, stub_any},
                                      {"_kwargs", ParamKind::VarKeyword, stub_any}};
// Has to repeat the keywords, the keyword-only marking and the None defaults that define_common
// binds for __init__; the compiler does not compare the two.
constexpr ParameterStub kConfigInit[] = {
    {"provider_id", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"base_url", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"pricing", ParamKind::KeywordOnly, &stub_optional<&stub_class_type<PyModelPricing>>, &stub_default_none},
    {"vram_estimate_bytes", ParamKind::KeywordOnly, &stub_optional<stub_int>, &stub_default_none}};
// One table serves all seven capability classes, just as define_common serves their bindings. A
// getter added there needs an entry here.
constexpr MemberStub kConfigGetters[] = {
    {"provider_id", &stub_optional<stub_str>, "The provider identifier."},
    {"base_url", &stub_optional<stub_str>, "The base URL, if set."},
    {"vram_estimate_bytes", &stub_optional<stub_int>, "Estimated VRAM footprint in bytes, if set."}};
// The constructor entry has a null return type, while __init__ states None. The macro below picks
// these entries by index, so their order and number matter.
constexpr MethodStub kNewInit[] = {
    {"__new__", kAnyArgs, nullptr, "", MethodKind::Constructor},
    {"__init__", kConfigInit, stub_none, "Fill the provider configuration (each call replaces all of it)."}};
// An array cannot be spliced into another, so the shared entries are copied one by one; a third
// entry in kNewInit would also have to be named here. The macro is variadic because braces do not
// shield commas from the preprocessor, which splits each method entry into several arguments.
#define DROVIK_CAPABILITY_STUBS(NAME, ...)                                                                   \
  constexpr MethodStub NAME[] = {kNewInit[0], kNewInit[1], __VA_ARGS__};
DROVIK_CAPABILITY_STUBS(kVideoStubs,
                        {"text_to_video", kArg<PyVideoRequest>, kAwaitT<PyVideoResult>, "Generate a video from a text prompt."},
                        {"image_to_video", kArg<PyVideoRequest>, kAwaitT<PyVideoResult>, "Generate a video from an image."})
DROVIK_CAPABILITY_STUBS(kImageStubs,
                        {"generate_image", kArg<PyImageRequest>, kAwaitT<PyImageResult>, "Generate an image from a prompt."},
                        {"upscale_image", kArg<PyUpscaleRequest>, kAwaitT<PyImageResult>, "Upscale an existing image."})
DROVIK_CAPABILITY_STUBS(kMusicStubs,
                        {"generate_music", kArg<PyMusicRequest>, kAwaitT<PyAudioResult>, "Generate music from a prompt."},
                        {"generate_sfx", kArg<PyMusicRequest>, kAwaitT<PyAudioResult>, "Generate a sound effect from a prompt."})
DROVIK_CAPABILITY_STUBS(kThreeDStubs, {"generate_3d", kArg<PyThreeDRequest>, kAwaitT<PyThreeDResult>,
                                       "Generate a 3D model from a prompt or image."})
DROVIK_CAPABILITY_STUBS(kTtsStubs,
                        {"text_to_speech", kArg<PySpeechRequest>, kAwaitT<PyAudioResult>, "Synthesize speech from text."})
constexpr ParameterStub kVoiceArg[] = {{"voice", ParamKind::PositionalOrKeyword, &stub_class_type<PyVoiceHandle>}};
// This family needs entries of differing shape: list_voices has an empty parameter list and
// resolves to a list of handles, and delete_voice takes the "voice" parameter and resolves to
// None.
DROVIK_CAPABILITY_STUBS(kVoiceStubs,
                        {"clone_voice", kArg<PyVoiceCloneRequest>, kAwaitT<PyVoiceHandle>, "Clone a voice from audio samples."},
                        {"list_voices", {}, &stub_coroutine<&stub_list<&stub_class_type<PyVoiceHandle>>>,
                         "List all available voices."},
                        {"delete_voice", kVoiceArg, &stub_coroutine<stub_none>, "Delete a previously-cloned voice."})
DROVIK_CAPABILITY_STUBS(kBackgroundStubs, {"remove_background", kArg<PyBackgroundRemovalRequest>, kAwaitT<PyImageResult>,
                                           "Remove the background from an image."})
#undef DROVIK_CAPABILITY_STUBS

constexpr MethodStub kImageModelStubs[] = {
    {"generate_image", kUnderscoreArg<PyImageRequest>, kAwaitT<PyImageResult>,
     "Generate one or more images from a text prompt."},
    {"upscale_image", kUnderscoreArg<PyUpscaleRequest>, kAwaitT<PyImageResult>, "Upscale an existing image."}};
// Mirrors the binding of HostDispatch.call: the capability is typed as str because the default
// method converts it to a string, and the payload is left open.
constexpr ParameterStub kCallArgs[] = {{"_capability", ParamKind::PositionalOrKeyword, stub_str},
                                       {"_payload", ParamKind::PositionalOrKeyword, stub_any}};
constexpr MethodStub kHostDispatchStubs[] = {
    {"call", kCallArgs, &stub_coroutine<stub_any>, "Dispatch a host call by capability name with a JSON payload."}};

}  // namespace

// Ties the stub tables to the class. Each block must pair a family with its own method table; a
// mix-up would still compile, since the tables share one element type.
DROVIK_STUB_METHOD_BLOCK(PyCapabilityBase<kVideo>, .getters = kConfigGetters, .methods = kVideoStubs);
DROVIK_STUB_METHOD_BLOCK(PyCapabilityBase<kImage>, .getters = kConfigGetters, .methods = kImageStubs);
DROVIK_STUB_METHOD_BLOCK(PyCapabilityBase<kMusic>, .getters = kConfigGetters, .methods = kMusicStubs);
DROVIK_STUB_METHOD_BLOCK(PyCapabilityBase<kThreeD>, .getters = kConfigGetters, .methods = kThreeDStubs);
DROVIK_STUB_METHOD_BLOCK(PyCapabilityBase<kTts>, .getters = kConfigGetters, .methods = kTtsStubs);
DROVIK_STUB_METHOD_BLOCK(PyCapabilityBase<kVoice>, .getters = kConfigGetters, .methods = kVoiceStubs);
DROVIK_STUB_METHOD_BLOCK(PyCapabilityBase<kBackground>, .getters = kConfigGetters, .methods = kBackgroundStubs);
// No getters are given, because neither ImageModel nor HostDispatch holds any configuration.
DROVIK_STUB_METHOD_BLOCK(PyImageModelBase, .methods = kImageModelStubs);
DROVIK_STUB_METHOD_BLOCK(PyHostDispatchBase, .methods = kHostDispatchStubs);

}  // namespace drovik::py
