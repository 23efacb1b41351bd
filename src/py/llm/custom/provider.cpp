// CustomProvider: a media provider whose capabilities are `async def` methods of a Python object (the host).
//
// Each awaitable method copies its request out of the argument at the call, and runs the engine operation of
// the same name on the shared run time with the caller's loop and context recorded; the engine reaches the
// host through the dispatch below, which remembers which method names the host answers (one map lookup under a
// short lock after the first question) and runs the host coroutine on the caller's loop.
#include <nanobind/stl/string.h>

#include <map>
#include <mutex>

#include "llm/custom/provider.hpp"
#include "py/llm/custom/awaitable.hpp"
#include "py/llm/custom/compute_types.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/http.hpp"
#include "py/llm/retry_settings.hpp"
#include "py/llm/types/support.hpp"
#include "py/llm_error_map.hpp"
#include "runtime/json.hpp"

namespace drovik::py {

using namespace llmtypes;

namespace {

// The engine's view of a host object.
class PyCapabilityDispatch final : public llm::HostDispatch {
 public:
  // Takes over the caller's reference to the host and wraps it in the object that runs its
  // coroutines.
  explicit PyCapabilityDispatch(PyRef host) : host_(std::make_shared<PyHostDispatch>(std::move(host))) {}

  // Answers from the cache when it can, and otherwise asks the host with the interpreter lock
  // held. The two locks are taken one after the other: no thread waits for the interpreter lock
  // while holding mu_, so a thread that already has the interpreter lock can wait for mu_ without
  // deadlock.
  bool lookup_method(std::string_view name) override {
    std::string key(name);
    {
      // The inner block ends this lock before the host is asked. Without it, the second lock of
      // mu_ below would block on the same thread, as std::mutex is not recursive.
      std::lock_guard lock(mu_);
      if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    }
    bool found = false;
    // Once the interpreter is gone its lock cannot be taken, so the answer is no without touching
    // the host.
    if (interpreter_alive()) {
      GilAcquire gil;
      found = host_has_callable(host_->object(), key);
    }
    // Two threads may both miss the cache for the same name and both ask the host; each then
    // stores its answer here, and the lock keeps the map itself consistent.
    std::lock_guard lock(mu_);
    // Stores "no" as well as "yes", so a missing method is also looked up just once in the
    // ordinary case. The answer stands for the life of this dispatch: a method added to the host
    // after the first question is not noticed by it.
    cache_[key] = found;
    return found;
  }

  // Passes the name and payload straight on without consulting the cache; whether the host has the
  // method is a separate question, put through lookup_method.
  rt::Task<llm::LlmResult<drovik::Json>> call(std::string name, drovik::Json payload) override {
    return host_->call_method(std::move(name), std::move(payload));
  }

 private:
  // Whether the host has a callable attribute `name`; a failing lookup (any exception) means no.
  static bool host_has_callable(PyObject* host, const std::string& name) {
    PyObject* attr = PyObject_GetAttrString(host, name.c_str());
    if (!attr) {
      // A failed lookup leaves a Python error pending. It has to be cleared, or it would surface
      // in some later, unrelated Python call.
      PyErr_Clear();
      return false;
    }
    Py_DECREF(attr);
    attr = PyObject_GetAttrString(host, name.c_str());
    if (!attr) {
      PyErr_Clear();
      return false;
    }
    // Tests only that the attribute can be called, not that it is an async method. A host with
    // text_to_speech = None counts as lacking the capability, while a plain def counts as having
    // it.
    const bool callable = PyCallable_Check(attr) != 0;
    Py_DECREF(attr);
    return callable;
  }

  std::shared_ptr<PyHostDispatch> host_;
  // Guards cache_ and nothing else; host_ is set in the constructor and not replaced afterwards.
  std::mutex mu_;
  // Method name to whether the host answers it. An absent key means not asked yet, which differs
  // from a stored false.
  std::map<std::string, bool> cache_;
};

}  // namespace

// The Python-side state of a provider: the engine object that does the work, plus the two inputs
// from which with_retry_config builds another one.
struct PyCustomProvider {
  // Kept for rebuilding the engine provider. The provider_id property and the repr read the id
  // from inner instead.
  std::string provider_id;
  // Shared, because each started operation holds its own share: the Python object may be collected
  // while an awaitable is still running.
  std::shared_ptr<llm::CustomProvider> inner;
  // A strong reference of its own, beside the one in the dispatch. Dropping it needs the
  // interpreter lock.
  nb::object host_object;
};
template <>
struct ClassInfo<PyCustomProvider> : ClassInfoDefaults {
  static constexpr const char* name = "CustomProvider";
};

namespace {

// Wraps the host in a new dispatch, so each engine provider starts with an empty lookup cache. A
// null retry means that no provider-level retry configuration was given, which is how the
// constructor calls it. Needs the interpreter lock.
std::shared_ptr<llm::CustomProvider> make_engine_provider(const std::string& id, nb::handle host,
                                                          std::shared_ptr<const llm::RetryConfig> retry) {
  auto dispatch = std::make_shared<PyCapabilityDispatch>(PyRef::borrow(host.ptr()));
  return std::make_shared<llm::CustomProvider>(id, std::move(dispatch), std::move(retry));
}

// Checks the type before nb::inst_ptr, which would otherwise hand back a pointer into any object.
// The reference is valid only while self is alive, so nothing that outlives the call may keep it.
PyCustomProvider& provider_of(nb::handle self) {
  if (!is_instance<PyCustomProvider>(self)) throw_arg_mismatch("self", self, "CustomProvider");
  return *nb::inst_ptr<PyCustomProvider>(self);
}

// Returns a new share and not a reference, because DROVIK_ENGINE_REQUEST_OP moves it into the
// running operation to keep the engine alive.
std::shared_ptr<llm::CustomProvider> custom_inner(nb::handle self) { return provider_of(self).inner; }

// Fixes the provider for the shared request macro. Its checks run at the call: first self, then
// the request's class, then the caller's loop. A wrong request class therefore raises TypeError at
// once, before any awaitable exists.
#define DROVIK_CAPABILITY(METHOD, PYREQ, PARAM, TO_PY) \
  DROVIK_ENGINE_REQUEST_OP(custom_inner, METHOD, PYREQ, PARAM, TO_PY)

void define_custom_provider(nb_class_t<PyCustomProvider>& cls) {
  cls.def(
      "__init__",
      [](PyCustomProvider* self, nb::handle host_object, nb::handle provider_id) {
        // None and an omitted argument mean the same and give the id "custom".
        std::string id = provider_id.is_none() ? std::string("custom") : arg_str(provider_id, "provider_id");
        // Must come before the next line, which moves id away. It also runs before anything is
        // constructed in self, so an exception here leaves no half-built object.
        auto inner = make_engine_provider(id, host_object, nullptr);
        // self points to raw storage in this binding, hence the placement new. The initializers
        // follow the order of the struct's fields.
        new (self) PyCustomProvider{std::move(id), std::move(inner), nb::borrow(host_object)};
      },
      nb::arg("host_object").none(), nb::kw_only(), nb::arg("provider_id").none() = nb::none());

  cls.def_prop_ro("provider_id", [](nb::handle self) { return provider_of(self).inner->provider_id(); },
                  "The provider id used for logging.");

  // Makes a fresh argument description for each binding. Allowing None lets it reach
  // extract_request_arg, whose TypeError names the parameter and the expected class.
  const auto req = [] { return nb::arg("request").none(); };
  cls.def("text_to_speech", DROVIK_CAPABILITY(text_to_speech, PySpeechRequest, "request", &audio_result_to_py),
          req(),
          DROVIK_DOC("text_to_speech($self, request)",
                     "Synthesize speech from text by calling the host's async ``text_to_speech`` method."));
  cls.def("generate_music", DROVIK_CAPABILITY(generate_music, PyMusicRequest, "request", &audio_result_to_py),
          req(), DROVIK_DOC("generate_music($self, request)",
                            "Generate music by calling the host's async ``generate_music`` method."));
  // Same request and result types as generate_music; only the engine method differs, so a swapped
  // name would compile unnoticed.
  cls.def("generate_sfx", DROVIK_CAPABILITY(generate_sfx, PyMusicRequest, "request", &audio_result_to_py), req(),
          DROVIK_DOC("generate_sfx($self, request)",
                     "Generate sound effects by calling the host's async ``generate_sfx`` method."));
  cls.def("clone_voice", DROVIK_CAPABILITY(clone_voice, PyVoiceCloneRequest, "request", &voice_handle_to_py),
          req(),
          DROVIK_DOC("clone_voice($self, request)",
                     "Clone a voice from reference audio clips by calling the host's async ``clone_voice`` "
                     "method.\n\nThe returned handle is persistent: pass its ``id`` as ``SpeechRequest.voice`` on "
                     "later speech calls."));
  // Written out because the request macro needs an argument to copy. The steps are otherwise the
  // macro's own, in the same order.
  cls.def(
      "list_voices",
      [](nb::handle self) {
        PyCustomProvider& cp = provider_of(self);
        // Found before the operation is created, so that a call without a usable loop fails before
        // the engine is asked for anything.
        SharedLocals locals = locals_or_throw();
        auto p = cp.inner;
        // The operation is created while p still holds the engine; the next line moves p into the
        // awaitable, which holds it until the operation ends.
        auto op = p->list_voices();
        return start_engine_call(std::move(locals), std::move(p), std::move(op), &voice_handles_to_py);
      },
      DROVIK_DOC("list_voices($self)",
                 "List all voices known to the host by calling its async ``list_voices`` method.\n\nThe host "
                 "method must return a list of dicts shaped like ``VoiceHandle``."));
  // The 0 fills the converter's place. The operation has no value, so start_engine_call takes its
  // void branch, which yields None and discards the code that would call the converter; with a
  // value-returning operation this would not compile.
  cls.def("delete_voice", DROVIK_CAPABILITY(delete_voice, PyVoiceHandle, "voice", 0), nb::arg("voice").none(),
          DROVIK_DOC("delete_voice($self, voice)",
                     "Delete a previously cloned voice by calling the host's async ``delete_voice`` method."));
  cls.def("generate_image", DROVIK_CAPABILITY(generate_image, PyImageRequest, "request", &image_result_to_py),
          req(), DROVIK_DOC("generate_image($self, request)",
                            "Generate an image by calling the host's async ``generate_image`` method."));
  cls.def("upscale_image", DROVIK_CAPABILITY(upscale_image, PyUpscaleRequest, "request", &image_result_to_py),
          req(), DROVIK_DOC("upscale_image($self, request)",
                            "Upscale an image by calling the host's async ``upscale_image`` method."));
  cls.def("text_to_video", DROVIK_CAPABILITY(text_to_video, PyVideoRequest, "request", &video_result_to_py),
          req(), DROVIK_DOC("text_to_video($self, request)",
                            "Generate a video from text by calling the host's async ``text_to_video`` method."));
  cls.def("image_to_video", DROVIK_CAPABILITY(image_to_video, PyVideoRequest, "request", &video_result_to_py),
          req(),
          DROVIK_DOC("image_to_video($self, request)",
                     "Generate a video from an image by calling the host's async ``image_to_video`` method."));
  // None of the capability base classes declares transcribe, so a host offers it simply by
  // defining the method.
  cls.def("transcribe",
          DROVIK_CAPABILITY(transcribe, PyTranscriptionRequest, "request", &transcription_result_to_py), req(),
          DROVIK_DOC("transcribe($self, request)",
                     "Transcribe audio by calling the host's async ``transcribe`` method."));
  cls.def("generate_3d", DROVIK_CAPABILITY(generate_3d, PyThreeDRequest, "request", &three_d_result_to_py), req(),
          DROVIK_DOC("generate_3d($self, request)",
                     "Generate a 3D model by calling the host's async ``generate_3d`` method."));
  // Resolves to an image result, the same type that generate_image and upscale_image give.
  cls.def("remove_background",
          DROVIK_CAPABILITY(remove_background, PyBackgroundRemovalRequest, "request", &image_result_to_py), req(),
          DROVIK_DOC("remove_background($self, request)",
                     "Remove the background from an image by calling the host's async ``remove_background`` "
                     "method."));

  cls.def(
      "with_retry_config",
      [](nb::handle self, nb::handle config) {
        PyCustomProvider& cp = provider_of(self);
        // Has to precede the cast on the next line, which trusts the type. None passes the binding
        // and is turned away here.
        if (!is_instance<PyRetryConfig>(config)) throw_arg_mismatch("config", config, "RetryConfig");
        // Copies the settings, so changing the Python RetryConfig later does not affect the new
        // provider.
        auto retry = std::make_shared<const llm::RetryConfig>(*nb::inst_ptr<PyRetryConfig>(config)->cfg.borrow());
        // Builds a second engine provider and leaves the one in self alone: operations already
        // running, and later calls on the old object, keep their earlier retry settings. The new
        // dispatch asks the host about its methods afresh.
        auto inner = make_engine_provider(cp.provider_id, cp.host_object, std::move(retry));
        return make_instance<PyCustomProvider>(PyCustomProvider{cp.provider_id, std::move(inner), cp.host_object});
      },
      nb::arg("config").none(),
      DROVIK_DOC("with_retry_config($self, config)",
                 "Set the provider-level default retry config.\n\nReturns a new provider sharing the same host "
                 "object with the given retry config applied. Pipeline, workflow, step and call scopes can "
                 "override it; it is the fallback when all of them are unset."));
  // The result of provider_of is dropped; the call is there so that a wrong self is still
  // rejected.
  cls.def(
      "http_client", [](nb::handle self) { provider_of(self); return nb::none(); },
      DROVIK_DOC("http_client($self)",
                 "Return an opaque handle to the underlying HTTP client, if any.\n\nA custom provider dispatches "
                 "entirely through the host language and owns no wire-level HTTP client, so this always returns "
                 "None; the method exists so that all providers can be probed alike (the other provider classes "
                 "return an HttpClientHandle)."));
  cls.def("__repr__", [](nb::handle self) {
    return "CustomProvider(provider_id=" + debug_quoted(provider_of(self).inner->provider_id()) + ")";
  });
}

#undef DROVIK_CAPABILITY

// Sets neither subclassable nor instance_dict, unlike the capability base classes: user code plugs
// in through the host object and not by deriving from this class.
constexpr ClassDef<PyCustomProvider> kCustomProviderDef{
    .doc = DROVIK_DOC(
        "CustomProvider(host_object, *, provider_id=None)",
        "A user-defined Drovik provider backed by a Python class instance.\n\n"
        "The wrapped object's ``async def`` methods carry the capability names (``text_to_speech``, "
        "``generate_image``, ``clone_voice``, ...). The provider implements every capability whose method the "
        "wrapped object provides; awaiting a method the object lacks raises ``UnsupportedError``. Requests and "
        "results are the typed classes on the Python side and plain dicts on the host side.\n\n"
        "Example::\n\n"
        "    class MyTts:\n"
        "        async def text_to_speech(self, request):\n"
        "            return {\"audio\": [{\"media\": {\"url\": \"https://example.com/a.wav\",\n"
        "                                          \"media_type\": {\"type\": \"wav\"}, \"metadata\": None}}],\n"
        "                    \"timing\": {}, \"metadata\": {}}\n\n"
        "    provider = CustomProvider(MyTts())\n"
        "    result = await provider.text_to_speech(SpeechRequest(text=\"hello\"))"),
    .define = &define_custom_provider};
DROVIK_PY_CLASS(PyCustomProvider, kCustomProviderDef);

// ---- stub metadata ------------------------------------------------------------------------------------------

template <class T>
constexpr StubTypeFn kProviderAwaitT = &stub_coroutine<&stub_class_type<T>>;
// Matches the "request" keyword that the req lambda binds, so it fits the request-taking methods
// but not delete_voice.
template <class T>
constexpr ParameterStub kProviderArg[] = {{"request", ParamKind::PositionalOrKeyword, &stub_class_type<T>}};
constexpr ParameterStub kProviderVoiceArg[] = {{"voice", ParamKind::PositionalOrKeyword, &stub_class_type<PyVoiceHandle>}};
// Listed as the parameters of __new__ in the stub, although the binding receives them in __init__.
// Name, keyword-only marking and default must agree with that binding.
constexpr ParameterStub kCustomNew[] = {
    {"host_object", ParamKind::PositionalOrKeyword, stub_any},
    {"provider_id", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none}};
constexpr ParameterStub kRetryArg[] = {{"config", ParamKind::PositionalOrKeyword, &stub_class_type<PyRetryConfig>}};
constexpr MemberStub kCustomGetters[] = {{"provider_id", stub_str, "The provider id used for logging."}};
// Maintained by hand beside define_custom_provider: a method added or renamed there needs the same
// change here, since nothing compares the two at compile time.
constexpr MethodStub kCustomMethods[] = {
    {"__new__", kCustomNew, nullptr, "", MethodKind::Constructor},
    {"text_to_speech", kProviderArg<PySpeechRequest>, kProviderAwaitT<PyAudioResult>, "Synthesize speech from text."},
    {"generate_music", kProviderArg<PyMusicRequest>, kProviderAwaitT<PyAudioResult>, "Generate music."},
    {"generate_sfx", kProviderArg<PyMusicRequest>, kProviderAwaitT<PyAudioResult>, "Generate sound effects."},
    {"clone_voice", kProviderArg<PyVoiceCloneRequest>, kProviderAwaitT<PyVoiceHandle>, "Clone a voice from reference audio clips."},
    {"list_voices", {}, &stub_coroutine<&stub_list<&stub_class_type<PyVoiceHandle>>>, "List all voices known to the host."},
    {"delete_voice", kProviderVoiceArg, &stub_coroutine<stub_none>, "Delete a previously cloned voice."},
    {"generate_image", kProviderArg<PyImageRequest>, kProviderAwaitT<PyImageResult>, "Generate an image."},
    {"upscale_image", kProviderArg<PyUpscaleRequest>, kProviderAwaitT<PyImageResult>, "Upscale an image."},
    {"text_to_video", kProviderArg<PyVideoRequest>, kProviderAwaitT<PyVideoResult>, "Generate a video from text."},
    {"image_to_video", kProviderArg<PyVideoRequest>, kProviderAwaitT<PyVideoResult>, "Generate a video from an image."},
    {"transcribe", kProviderArg<PyTranscriptionRequest>, kProviderAwaitT<PyTranscriptionResult>, "Transcribe audio."},
    {"generate_3d", kProviderArg<PyThreeDRequest>, kProviderAwaitT<PyThreeDResult>, "Generate a 3D model."},
    {"remove_background", kProviderArg<PyBackgroundRemovalRequest>, kProviderAwaitT<PyImageResult>,
     "Remove the background from an image."},
    {"with_retry_config", kRetryArg, &stub_class_type<PyCustomProvider>, "Set the provider-level default retry config."},
    {"http_client", {}, &stub_optional<&stub_class_type<PyHttpClientHandle>>,
     "Always None: a custom provider owns no HTTP client."},
};

}  // namespace

DROVIK_STUB_METHOD_BLOCK(PyCustomProvider, .getters = kCustomGetters, .methods = kCustomMethods);

}  // namespace drovik::py
