// One Python class per cloud chat service: AnthropicProvider, GeminiProvider and the preconfigured
// OpenAI-compatible services. Each object holds the engine provider its constructor built (never changed
// afterwards) and serves complete, stream, with_retry_config and http_client through it.
//
// A retry configuration set with `with_retry_config` is the fallback scope of the retry stack: calls made on
// the provider object itself retry by it; a model wrapper built around the provider brings its own.
#include <nanobind/stl/string.h>

#include <memory>
#include <string>
#include <utility>

#include "llm/anthropic/provider.hpp"
#include "llm/http/curl_client.hpp"
#include "llm/gemini/provider.hpp"
#include "llm/middleware/retry.hpp"
#include "llm/openai/audio.hpp"
#include "llm/openai/compat.hpp"
#include "llm/openai/embeddings.hpp"
#include "llm/openai/provider.hpp"
#include "py/bridge.hpp"
#include "py/class_registry.hpp"
#include "py/llm/completion_model.hpp"
#include "py/llm/custom/awaitable.hpp"
#include "py/llm/custom/compute_types.hpp"
#include "py/llm/embedding_model.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/http.hpp"
#include "py/llm/options.hpp"
#include "py/llm/providers/option_readers.hpp"
#include "py/llm/retry_settings.hpp"
#include "py/llm/stream.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"
#include "py/llm_error_map.hpp"
#include "py/run_usage.hpp"
#include "py/stub_meta.hpp"

namespace drovik::py {

namespace nb = nanobind;

// Stamps out the wrapper struct and its ClassInfo together, so the Python class name is the
// stringized CLS: GroqProvider yields `PyGroqProvider` with the name "GroqProvider". The struct
// deliberately has no `kEmbeddingService` member, because the `requires` checks further down use
// that member to tell the two kinds of wrapper apart. Uses of the macro must stand in drovik::py
// itself, since it specializes ClassInfo there.
#define DROVIK_CLOUD_PROVIDER(CLS, ENGINE)                                                  \
  struct Py##CLS {                                                                          \
    using Engine = ENGINE;                                                                  \
    std::shared_ptr<ENGINE> engine;                                                         \
    explicit Py##CLS(std::shared_ptr<ENGINE> e) : engine(std::move(e)) {}                   \
  };                                                                                        \
  template <>                                                                               \
  struct ClassInfo<Py##CLS> : ClassInfoDefaults {                                           \
    static constexpr const char* name = #CLS;                                               \
  };

// Only the wrapper type comes from this list; the Python members are bound later, by ClassDef.
// OpenAiProvider gets its own define function without chat calls, and Azure and Bedrock get their
// own option readers.
DROVIK_CLOUD_PROVIDER(OpenAiProvider, llm::OpenAiProvider)
DROVIK_CLOUD_PROVIDER(AnthropicProvider, llm::AnthropicProvider)
DROVIK_CLOUD_PROVIDER(GeminiProvider, llm::GeminiProvider)
DROVIK_CLOUD_PROVIDER(GroqProvider, llm::GroqProvider)
DROVIK_CLOUD_PROVIDER(DeepSeekProvider, llm::DeepSeekProvider)
DROVIK_CLOUD_PROVIDER(MistralProvider, llm::MistralProvider)
DROVIK_CLOUD_PROVIDER(OpenRouterProvider, llm::OpenRouterProvider)
DROVIK_CLOUD_PROVIDER(PerplexityProvider, llm::PerplexityProvider)
DROVIK_CLOUD_PROVIDER(XaiProvider, llm::XaiProvider)
DROVIK_CLOUD_PROVIDER(AzureOpenAiProvider, llm::AzureOpenAiProvider)
DROVIK_CLOUD_PROVIDER(BedrockProvider, llm::BedrockProvider)
#undef DROVIK_CLOUD_PROVIDER

// The presets that also serve embeddings keep the options they were built from: `embedding_model()` builds
// its model from the same key, model and base URL.
#define DROVIK_EMBEDDING_PRESET(CLS, ENGINE, SERVICE)                                        \
  struct Py##CLS {                                                                          \
    using Engine = ENGINE;                                                                  \
    static constexpr const char* kEmbeddingService = SERVICE;                               \
    std::shared_ptr<ENGINE> engine;                                                         \
    llm::ProviderOptions options;                                                           \
    Py##CLS(std::shared_ptr<ENGINE> e, llm::ProviderOptions o)                              \
        : engine(std::move(e)), options(std::move(o)) {}                                    \
  };                                                                                        \
  template <>                                                                               \
  struct ClassInfo<Py##CLS> : ClassInfoDefaults {                                           \
    static constexpr const char* name = #CLS;                                               \
  };

DROVIK_EMBEDDING_PRESET(TogetherProvider, llm::TogetherProvider, "together")
DROVIK_EMBEDDING_PRESET(FireworksProvider, llm::FireworksProvider, "fireworks")
DROVIK_EMBEDDING_PRESET(CohereProvider, llm::CohereProvider, "cohere")
#undef DROVIK_EMBEDDING_PRESET

// The generic service: the engine provider and a copy of the configuration it was built from.
struct PyOpenAiCompatProvider {
  using Engine = llm::OpenAiCompatProvider;
  // Must stay declared before `config`: members are initialized in declaration order, and the
  // constructor reads the configuration through this pointer.
  std::shared_ptr<Engine> engine;
  // Taken from the engine, not from the Python argument, so a provider returned by
  // `with_retry_config` has it too although it is built from an engine alone. `__repr__` and
  // `embedding_model` read it.
  llm::OpenAiCompatConfig config;
  // `config` is read through the member `engine`, not through the parameter `e`, which is already
  // moved from at that point. The engine must not be null.
  explicit PyOpenAiCompatProvider(std::shared_ptr<Engine> e) : engine(std::move(e)), config(engine->config()) {}
};
template <>
struct ClassInfo<PyOpenAiCompatProvider> : ClassInfoDefaults {
  // `__repr__` of this class spells the same name as a literal, so a rename has to be made in both
  // places.
  static constexpr const char* name = "OpenAiCompatProvider";
};

// An aggregate without constructors: the code that builds one uses braces, `Self{engine}`, both in
// `__init__` and in `with_retry_config`. Adding a constructor or a second field affects both
// places, and the shared define_embedding_calls with them.
struct PyOpenAiEmbeddingModel {
  std::shared_ptr<llm::OpenAiEmbeddingModel> engine;
};
template <>
struct ClassInfo<PyOpenAiEmbeddingModel> : ClassInfoDefaults {
  // The shared `__repr__` in define_embedding_calls starts with this name.
  static constexpr const char* name = "OpenAiEmbeddingModel";
};

// Has the same one-field shape as PyOpenAiEmbeddingModel, which is what lets
// define_embedding_calls serve both classes: it needs a member `engine` and construction as
// `Self{engine}`.
struct PyOpenAiCompatEmbeddingModel {
  std::shared_ptr<llm::OpenAiCompatEmbeddingModel> engine;
};
template <>
struct ClassInfo<PyOpenAiCompatEmbeddingModel> : ClassInfoDefaults {
  static constexpr const char* name = "OpenAiCompatEmbeddingModel";
};
namespace {

// The model that serves a call on the provider object: the engine provider, behind a retry decorator when
// the provider carries a retry configuration of its own.
template <class E>
llm::CompletionModelHandle serving_model(const std::shared_ptr<E>& engine) {
  // The setting is looked up for each call and the decorator is built for that call alone, sharing
  // ownership of the engine. The engine itself is not altered, so other calls and Python objects
  // that hold it see no difference.
  if (auto cfg = engine->retry_config()) return std::make_shared<llm::RetryCompletionModel>(engine, *cfg);
  return engine;
}


// Failures of a provider call raise the module's exception classes (AuthError, RateLimitError, ...).
PyOutcome provider_response_outcome(llm::LlmResult<llm::CompletionResponse>&& r) {
  // The error goes back as a value instead of being thrown, because this function is the
  // completion callback of the awaitable made in `complete`, not a function Python calls directly.
  if (!r) return unexpected(module_error(r.error()));
  try {
    // Taking the value is valid only after the error check above. The conversion creates Python
    // objects, so it can itself fail with a Python exception.
    nb::object o = completion_response_to_py(std::move(r).value());
    // `release` gives up the reference without decrementing it and `steal` adopts that same
    // reference, so the count stays balanced. Borrowing here instead would leak one reference per
    // response.
    return PyRef::steal(o.release().ptr());
  } catch (nb::python_error& e) {
    // Puts the caught exception back as the interpreter's current error so that `fetch` on the
    // next line can take it out as a PyErrValue. The two steps depend on this order: without the
    // restore there would be no current error to fetch.
    e.restore();
    return unexpected(PyErrValue::fetch());
  }
}

// Shared by `complete` and `stream`. Messages are read before options, so when both arguments are
// bad the error about the messages is the one raised.
llm::CompletionRequest request_from_py(nb::handle messages, nb::handle options) {
  std::vector<llm::ChatMessage> msgs = chat_messages_from_py(messages, "messages");
  // A raw pointer that is used only within this function, while the caller's `options` argument is
  // still held.
  PyCompletionOptions* opts = read_completion_options(options, "options");
  return build_completion_request(std::move(msgs), opts);
}

// Gives the C++ object inside a Python instance. The cast is unchecked, so PyT has to be the very
// class the calling lambda is registered on. The reference lives no longer than the Python object;
// code that outlasts the call must copy the `engine` shared_ptr instead.
template <class PyT>
const PyT& self_of(nb::handle self) {
  return *nb::inst_ptr<PyT>(self);
}

// Fixes the second argument of read_provider_options so that the reader fits the one-argument
// `Read` slot of define_cloud_init. It is also the default reader of define_cloud_provider.
llm::ProviderOptions optional_provider_options(nb::handle options) { return read_provider_options(options, true); }

// The constructor of a class: `options` read by `Read` (optional for ProviderOptions, required otherwise) and
// handed to the engine constructor `Ctor`.
template <class PyT, auto Ctor, auto Read, bool OptionsRequired>
void define_cloud_init(nb_class_t<PyT>& cls) {
  // Works as a nanobind `__init__`: `self` points to raw storage, and the object comes into being
  // with the placement new at the end. Whatever can throw has to come before that, so a failed
  // construction leaves nothing to destroy.
  auto init = [](PyT* self, nb::handle options) {
    // The type depends on `Read`: ProviderOptions for most classes, the Azure or Bedrock options
    // for those two. It is not const because the engine constructor takes it by move.
    auto opts = Read(options);
    // True for wrappers made by DROVIK_EMBEDDING_PRESET, which take a second constructor argument.
    // The test is made at compile time, so the branch not taken need not compile for PyT.
    if constexpr (requires { PyT::kEmbeddingService; }) {
      // The copy has to be made before `Ctor` consumes `opts`; taken afterwards it would hold
      // moved-from strings, and `embedding_model()` would work without the caller's key or base
      // URL.
      llm::ProviderOptions kept = opts;
      auto built = Ctor(std::move(opts));
      // Raises the engine's error as a Python exception while `self` is still unconstructed.
      if (!built) throw_llm_error(built.error());
      new (self) PyT(std::move(built).value(), std::move(kept));
    } else {
      auto built = Ctor(std::move(opts));
      if (!built) throw_llm_error(built.error());
      new (self) PyT(std::move(built).value());
    }
  };
  // Both forms carry `.none()`, so an explicit None passes the binding layer and it is up to
  // `Read` to accept or refuse it. The difference is in leaving the argument out: with
  // OptionsRequired that is a TypeError for a missing argument, otherwise it counts as None.
  if constexpr (OptionsRequired) cls.def("__init__", init, nb::kw_only(), nb::arg("options").none());
  else cls.def("__init__", init, nb::kw_only(), nb::arg("options").none() = nb::none());
}

// Declared ahead, like the next two templates, because define_cloud_provider calls it with
// explicit template arguments before its body appears.
template <class PyT>
void define_retry_and_transport(nb_class_t<PyT>& cls);

// Instantiated only for wrappers that have `kEmbeddingService`; the body reads that constant and
// the `options` field.
template <class PyT>
void define_embedding_factory(nb_class_t<PyT>& cls);

// Also used by define_compat_provider, so a change to the chat calls reaches the generic service
// as well.
template <class PyT>
void define_calls(nb_class_t<PyT>& cls);

// Binds a complete chat provider class and is what the `.define` field of those classes points to.
// The defaults suit a service configured by optional ProviderOptions, so Groq names just its
// wrapper and `&llm::groq_provider`; Azure and Bedrock also pass a reader and `true`.
// OpenAiProvider and OpenAiCompatProvider have define functions of their own.
template <class PyT, auto Ctor, auto Read = &optional_provider_options, bool OptionsRequired = false>
void define_cloud_provider(nb_class_t<PyT>& cls) {
  define_cloud_init<PyT, Ctor, Read, OptionsRequired>(cls);
  cls.def_prop_ro(
      "model_id", [](nb::handle self) { return self_of<PyT>(self).engine->model_id(); }, "Get the model ID.");
  // Gives for example `GroqProvider(model_id='abc')` for a model named abc. The id is inserted as
  // it is, without escaping.
  cls.def("__repr__", [](nb::handle self) {
    return std::string(ClassInfo<PyT>::name) + "(model_id='" + self_of<PyT>(self).engine->model_id() + "')";
  });
  define_calls<PyT>(cls);
  // The guard is needed for compilation, not just for behaviour: the factory names members that
  // exist only in the Together, Fireworks and Cohere wrappers.
  if constexpr (requires { PyT::kEmbeddingService; }) define_embedding_factory<PyT>(cls);
  define_retry_and_transport<PyT>(cls);
}

// Binds `complete` and `stream`. Both turn the Python arguments into an engine request first and
// then pick the model with serving_model, so bad arguments raise at the call itself and not when
// the result is awaited.
template <class PyT>
void define_calls(nb_class_t<PyT>& cls) {
  cls.def(
      "complete",
      [](nb::handle self, nb::handle messages, nb::handle options) {
        // From here on the call works on engine types alone; the Python message list and options
        // are not consulted again.
        llm::CompletionRequest req = request_from_py(messages, options);
        // Counted in the run of the step that makes the call, as the provider's streams are.
        llm::CompletionModelHandle model = with_run_usage(serving_model(self_of<PyT>(self).engine));
        // Taken on the calling thread before the engine call is created, because the awaitable has
        // to resolve in the context it was requested from. When this throws, no engine call has
        // been made yet.
        SharedLocals locals = locals_or_throw();
        // `model` has usage counting around the optional retry decorator, so the counter sees the
        // result the decorator hands back, not the single attempts. The call must be created
        // before the next statement moves `model` away.
        auto call = model->complete(std::move(req));
        // `model` is a local handle, perhaps the sole owner of the retry and usage wrappers, and
        // this lambda returns before the response arrives. `rt::keeping` ties it to the call so
        // that they live until the call is done. The result then passes through
        // provider_response_outcome to become a Python object or exception.
        return future_or_throw(future_into_py_with_locals(std::move(locals), rt::keeping(std::move(model), std::move(call)),
                                                          &provider_response_outcome));
      },
      nb::arg("messages").none(), nb::arg("options").none() = nb::none(),
      DROVIK_DOC("complete($self, messages, options=None)",
                 "Perform a chat completion; returns an awaitable resolving to a CompletionResponse.\n\nFailures "
                 "raise the module's errors (AuthError, RateLimitError, ProviderError, ...)."));
  // Returns the stream object directly, so unlike `complete` there is nothing to await before
  // iterating.
  cls.def(
      "stream",
      [](nb::handle self, nb::handle messages, nb::handle options) {
        llm::CompletionRequest req = request_from_py(messages, options);
        // serving_model is used here as in `complete`, so a retry configuration on the provider
        // applies to streams too. The with_run_usage wrapper is not added at this point.
        return stream_request_with_model(serving_model(self_of<PyT>(self).engine), std::move(req), nb::none());
      },
      nb::arg("messages").none(), nb::arg("options").none() = nb::none(),
      DROVIK_DOC("stream($self, messages, options=None)",
                 "Stream a chat completion; returns a CompletionStream to iterate with `async for`, yielding "
                 "chunk dicts."));
}

// Bound on all the provider classes, including OpenAiProvider and OpenAiCompatProvider. It asks of
// the engine type only `with_retry_config` and `http_client`.
template <class PyT>
void define_retry_and_transport(nb_class_t<PyT>& cls) {
  cls.def(
      "with_retry_config",
      [](nb::handle self, nb::handle config) {
        auto cfg = read_retry_config(config, "config");
        // An empty read is refused as a wrong argument type, so the engine is handed a real
        // configuration and this method is no way to remove a retry setting.
        if (!cfg) llmtypes::throw_arg_type_error("config", "expected RetryConfig");
        const PyT& me = self_of<PyT>(self);
        // The engine hands back a new engine and the one in `self` stays as it was. The
        // configuration is copied into a shared const object of its own, which the new engine can
        // hold independently of the Python argument.
        auto copy = me.engine->with_retry_config(std::make_shared<const llm::RetryConfig>(*cfg));
        // Embedding presets need their options passed on, or `embedding_model()` on the returned
        // provider would have no key to work with. The options do not contain the retry setting,
        // so an embedding model built from the returned provider does not receive it from here.
        // OpenAiCompatProvider takes the other branch and rereads its configuration from the new
        // engine.
        if constexpr (requires { PyT::kEmbeddingService; }) return make_instance<PyT>(std::move(copy), me.options);
        else return make_instance<PyT>(std::move(copy));
      },
      nb::arg("config").none(),
      DROVIK_DOC("with_retry_config($self, config)",
                 "Set the provider-level default retry config.\n\nReturns a new provider sharing the same HTTP "
                 "client and other settings, with the given retry config applied. Calls made on the returned "
                 "provider retry by it; pipeline / workflow / step / call scopes and model wrappers such as "
                 "`CompletionModel.with_retry` bring their own setting."));
  // Reads the client from the engine at the time of the call, so a provider and the copy made by
  // `with_retry_config` each report the client of their own engine.
  cls.def(
      "http_client", [](nb::handle self) { return make_http_client_handle(self_of<PyT>(self).engine->http_client()); },
      DROVIK_DOC("http_client($self)",
                 "Return an opaque handle to the underlying HTTP client.\n\nThe handle shares the provider's "
                 "transport (connection pool, TLS configuration and timeouts)."));
}

// Binds an `embedding_model()` without parameters: service, key, model and base URL all come from
// the wrapper. The generic provider has a different method of the same name that takes the model
// and the width.
template <class PyT>
void define_embedding_factory(nb_class_t<PyT>& cls) {
  // Held as a string_view so that the comparisons below look at the characters; `==` on the plain
  // `const char*` would compare addresses.
  constexpr std::string_view service = PyT::kEmbeddingService;
  // Chosen once, when the class is defined. The last branch is the fallback: a service other than
  // "together" and "fireworks" gets the Cohere text, so a fourth preset needs a branch of its own
  // here.
  const char* doc = service == "together"
                        ? DROVIK_DOC("embedding_model($self)",
                                     "Build an `EmbeddingModel` of Together AI sharing this provider's API key.\n\n"
                                     "Default model: togethercomputer/m2-bert-80M-8k-retrieval (768 dimensions).")
                    : service == "fireworks"
                        ? DROVIK_DOC("embedding_model($self)",
                                     "Build an `EmbeddingModel` of Fireworks AI sharing this provider's API key.\n\n"
                                     "Default model: nomic-ai/nomic-embed-text-v1.5 (768 dimensions).")
                        : DROVIK_DOC("embedding_model($self)",
                                     "Build an `EmbeddingModel` of Cohere sharing this provider's API key.\n\n"
                                     "Default model: embed-v4.0 (1024 dimensions).");
  cls.def(
      "embedding_model",
      [](nb::handle self) {
        // Builds a new model on each call from the kept options, not from the engine. A failure to
        // build it therefore shows up here, even though constructing the provider succeeded.
        auto built = llm::embedding_model_for_provider(PyT::kEmbeddingService, self_of<PyT>(self).options);
        if (!built) throw_llm_error(built.error());
        return make_embedding_model(std::move(built).value());
      },
      doc);
}

// A new embedding model over `config` with its own transport (never the provider's) and no retry setting.
std::shared_ptr<llm::OpenAiCompatEmbeddingModel> compat_embedding_model(llm::OpenAiCompatConfig config,
                                                                        nb::handle model, nb::handle dimensions,
                                                                        std::shared_ptr<const llm::RetryConfig> retry = nullptr) {
  // Read before the dimensions, so a bad model name is the error reported when both are wrong.
  std::string m = llmtypes::arg_str(model, "model");
  // Read as a 64-bit value, then narrowed to `std::size_t` where the model is built.
  const std::uint64_t dims = llmtypes::arg_u64(dimensions, "dimensions");
  // Both callers, the provider's `embedding_model` and the class's own `__init__`, leave `retry`
  // at null. A setting is added later through compat_embedding_copy, which unlike this function
  // reuses the existing HTTP client.
  return std::make_shared<llm::OpenAiCompatEmbeddingModel>(std::move(config), std::move(m),
                                                           llm::DefaultHttpClient::with_default_config(),
                                                           static_cast<std::size_t>(dims), std::move(retry));
}

// Kept apart from define_cloud_provider because the pieces differ: the argument is a required
// `config`, the engine's `create` returns the provider itself and not a result to check, the repr
// names the service, and `embedding_model` takes arguments. The chat calls, retry and transport
// are the shared ones.
void define_compat_provider(nb_class_t<PyOpenAiCompatProvider>& cls) {
  cls.def(
      "__init__",
      [](PyOpenAiCompatProvider* self, nb::handle config) {
        // The key is used as configured: no environment lookup, so nothing here can fail.
        new (self) PyOpenAiCompatProvider(
            llm::OpenAiCompatProvider::create(read_compat_config(config), llm::DefaultHttpClient::with_default_config()));
      },
      nb::kw_only(), nb::arg("config").none());
  cls.def_prop_ro("model_id", [](nb::handle self) { return self_of<PyOpenAiCompatProvider>(self).engine->model_id(); });
  // Shows the configured provider name next to the model id, since the class name alone does not
  // tell which service is behind it. The name goes through debug_quoted, while the model id is put
  // between plain quotes.
  cls.def("__repr__", [](nb::handle self) {
    const auto& me = self_of<PyOpenAiCompatProvider>(self);
    return "OpenAiCompatProvider(provider_name=" + llmtypes::debug_quoted(me.config.provider_name) + ", model_id='" +
           me.engine->model_id() + "')";
  });
  define_calls<PyOpenAiCompatProvider>(cls);
  // Both arguments are keyword-only and have no default: unlike the presets, a generic service has
  // no known embedding model or width to fall back on.
  cls.def(
      "embedding_model",
      [](nb::handle self, nb::handle model, nb::handle dimensions) {
        // The configuration is passed by value, so the embedding model gets its own copy and can
        // outlive this provider. A retry setting on the provider's engine is not passed along.
        return make_embedding_model(
            compat_embedding_model(self_of<PyOpenAiCompatProvider>(self).config, model, dimensions));
      },
      nb::kw_only(), nb::arg("model").none(), nb::arg("dimensions").none(),
      DROVIK_DOC("embedding_model($self, *, model, dimensions)",
                 "Build an embedding model sharing this provider's configuration.\n\n`model` is the embedding "
                 "model id (e.g. \"text-embedding-3-small\"); `dimensions` the vector width it reports. The model "
                 "gets its own HTTP client and no retry setting."));
  // The wrapper has no `kEmbeddingService`, so `with_retry_config` builds the new object from the
  // engine alone, which is exactly what its constructor accepts.
  define_retry_and_transport<PyOpenAiCompatProvider>(cls);
}

// Ties the Python-visible description of the class to the function that binds its members. Python
// code cannot subclass it, as with the other classes here.
constexpr ClassDef<PyOpenAiCompatProvider> kOpenAiCompatProviderDef{
    .doc = DROVIK_DOC("OpenAiCompatProvider(*, config)",
                      "A generic OpenAI-compatible chat completion provider.\n\nFor a known service prefer its "
                      "dedicated class (GroqProvider, MistralProvider, ...), which preconfigures the URL and the "
                      "authentication."),
    .subclassable = false,
    .define = &define_compat_provider};
DROVIK_PY_CLASS(PyOpenAiCompatProvider, kOpenAiCompatProviderDef);

// embed, with_retry_config, http_client, model_id, dimensions and the repr of an embedding model class; `Copy`
// makes the engine copy carrying a retry setting.
template <class Self, auto Copy>
void define_embedding_calls(nb_class_t<Self>& cls) {
  // The engine's shared_ptr is passed, not a reference to the Python object, and the texts go
  // along unread; checking and converting them is left to the helper.
  cls.def("embed",
          [](nb::handle self, nb::handle texts) { return embed_with_model_llm_errors(self_of<Self>(self).engine, texts); },
          nb::arg("texts").none(), DROVIK_DOC("embed($self, texts)", "Embed one or more texts."));
  cls.def(
      "with_retry_config",
      [](nb::handle self, nb::handle config) {
        auto cfg = read_retry_config(config, "config");
        if (!cfg) llmtypes::throw_arg_type_error("config", "expected RetryConfig");
        // `Copy` is a template argument because the two engines are duplicated differently: one
        // copies itself, the other is rebuilt from its getters. The result is wrapped in a new
        // Python object, and the model in `self` keeps its former setting.
        return make_instance<Self>(Self{Copy(*self_of<Self>(self).engine, std::make_shared<const llm::RetryConfig>(*cfg))});
      },
      nb::arg("config").none(),
      DROVIK_DOC("with_retry_config($self, config)", "Set the provider-level default retry config."));
  cls.def("http_client", [](nb::handle self) { return make_http_client_handle(self_of<Self>(self).engine->http_client()); },
          DROVIK_DOC("http_client($self)", "Return an opaque handle to the underlying HTTP client."));
  cls.def_prop_ro("model_id", [](nb::handle self) { return self_of<Self>(self).engine->model_id(); });
  // Widened to a fixed 64-bit type for Python, the counterpart of the narrowing done when the
  // model is built.
  cls.def_prop_ro("dimensions", [](nb::handle self) { return static_cast<std::uint64_t>(self_of<Self>(self).engine->dimensions()); });
  // Gives for example `OpenAiEmbeddingModel(model_id='text-embedding-3-small', dimensions=1536)`
  // for a model built without arguments when the options name no model.
  cls.def("__repr__", [](nb::handle self) {
    const auto& e = *self_of<Self>(self).engine;
    return std::string(ClassInfo<Self>::name) + "(model_id='" + e.model_id() + "', dimensions=" +
           std::to_string(e.dimensions()) + ")";
  });
}

// Rebuilds the model from its getters with one value replaced, the retry setting. Passing
// `e.http_client()` makes the copy share the transport of the original. A constructor parameter
// added to the engine class has to be carried over here too, or it would be lost on
// `with_retry_config`.
std::shared_ptr<llm::OpenAiCompatEmbeddingModel> compat_embedding_copy(const llm::OpenAiCompatEmbeddingModel& e,
                                                                       std::shared_ptr<const llm::RetryConfig> retry) {
  return std::make_shared<llm::OpenAiCompatEmbeddingModel>(e.config(), e.model_id(), e.http_client(), e.dimensions(),
                                                           std::move(retry));
}

// Adapts the engine's own method to the signature that `Copy` needs. Leaving the copy to the
// engine means that this code does not have to recover the flag which tells whether the width was
// given explicitly.
std::shared_ptr<llm::OpenAiEmbeddingModel> openai_embedding_copy(const llm::OpenAiEmbeddingModel& e,
                                                                 std::shared_ptr<const llm::RetryConfig> retry) {
  return e.with_retry_config(std::move(retry));
}

void define_compat_embedding_model(nb_class_t<PyOpenAiCompatEmbeddingModel>& cls) {
  using Self = PyOpenAiCompatEmbeddingModel;
  // All three arguments are required and keyword-only, the same configuration the provider takes
  // plus the two values its `embedding_model` takes.
  cls.def(
      "__init__",
      [](Self* self, nb::handle config, nb::handle model, nb::handle dimensions) {
        // The configuration is read and the engine built before the placement new writes the
        // object, so an argument error leaves `self` unconstructed.
        new (self) Self{compat_embedding_model(read_compat_config(config), model, dimensions)};
      },
      nb::kw_only(), nb::arg("config").none(), nb::arg("model").none(), nb::arg("dimensions").none());
  define_embedding_calls<Self, &compat_embedding_copy>(cls);
}

// The key from the options or OPENAI_API_KEY, the options' base URL when given. A `model` argument sets the model
// (dimensions from `dimensions`, else 1536); `dimensions` alone selects text-embedding-3-small with that width;
// neither keeps the options' model (else text-embedding-3-small) at 1536.
void define_openai_embedding_model(nb_class_t<PyOpenAiEmbeddingModel>& cls) {
  using Self = PyOpenAiEmbeddingModel;
  // All arguments are optional, so `OpenAiEmbeddingModel()` works when the key can be resolved
  // without options.
  cls.def(
      "__init__",
      [](Self* self, nb::handle options, nb::handle model, nb::handle dimensions) {
        llm::ProviderOptions o = read_provider_options(options, true);
        // An absent model stays distinct from a given one; the choice of the name below depends on
        // that difference, and so do the dimensions read on the next line.
        std::optional<std::string> model_name = opt_str_arg(model, "model");
        std::optional<std::uint64_t> dims = opt_u64_arg(dimensions, "dimensions");
        // Moves only the key out of the options; `o.model` and `o.base_url` are still intact when
        // they are read below.
        auto key = llm::resolve_provider_api_key("openai", std::move(o.api_key));
        // Thrown before the HTTP client and the model are created, with nothing yet stored in
        // `self`.
        if (!key) throw_llm_error(key.error());
        // With "x" as the options' model: model="m" gives "m"; dimensions=256 alone gives
        // "text-embedding-3-small" and ignores "x"; neither argument gives "x". The options' model
        // is thus consulted only when both arguments are absent.
        std::string name = model_name ? *model_name : dims ? std::string("text-embedding-3-small")
                                                           : o.model.value_or("text-embedding-3-small");
        // The last argument records whether the caller chose the width. dimensions=1536 passes
        // 1536 and true, while leaving it out passes 1536 and false, a difference the number alone
        // cannot show. The 1536 is used for any model name given without dimensions, so a model of
        // another width needs the argument.
        new (self) Self{std::make_shared<llm::OpenAiEmbeddingModel>(
            std::move(key).value(), o.base_url.value_or(std::string(llm::kOpenAiBaseUrl)), std::move(name),
            llm::DefaultHttpClient::with_default_config(), static_cast<std::size_t>(dims.value_or(1536)),
            dims.has_value())};
      },
      nb::kw_only(), nb::arg("options").none() = nb::none(), nb::arg("model").none() = nb::none(),
      nb::arg("dimensions").none() = nb::none());
  define_embedding_calls<Self, &openai_embedding_copy>(cls);
}

constexpr ClassDef<PyOpenAiEmbeddingModel> kOpenAiEmbeddingModelDef{
    .doc = DROVIK_DOC("OpenAiEmbeddingModel(*, options=None, model=None, dimensions=None)",
                      "An OpenAI embedding model.\n\n    model = OpenAiEmbeddingModel(model=\"text-embedding-3-small\")\n"
                      "    response = await model.embed([\"hello\", \"world\"])"),
    .subclassable = false,
    .define = &define_openai_embedding_model};
DROVIK_PY_CLASS(PyOpenAiEmbeddingModel, kOpenAiEmbeddingModelDef);

constexpr ClassDef<PyOpenAiCompatEmbeddingModel> kOpenAiCompatEmbeddingModelDef{
    .doc = DROVIK_DOC("OpenAiCompatEmbeddingModel(*, config, model, dimensions)",
                      "A generic OpenAI-compatible embedding model.\n\nUsually built through "
                      "`OpenAiCompatProvider.embedding_model`; the class exists for parity with the other "
                      "providers.\n\n    model = OpenAiCompatEmbeddingModel(config=cfg, model=\"my-embed\", "
                      "dimensions=768)\n    response = await model.embed([\"hello\"])"),
    .subclassable = false,
    .define = &define_compat_embedding_model};
DROVIK_PY_CLASS(PyOpenAiCompatEmbeddingModel, kOpenAiCompatEmbeddingModelDef);

// OpenAiProvider serves the compute side of OpenAI; chat completions go through CompletionModel.openai.
std::shared_ptr<llm::OpenAiProvider> openai_engine(nb::handle self) { return self_of<PyOpenAiProvider>(self).engine; }

// Uses define_cloud_init directly and leaves out define_calls, so this class has no `complete`,
// `stream` or `model_id`, and no repr of its own. The stub table kOpenAiMethods mirrors this.
void define_openai_provider(nb_class_t<PyOpenAiProvider>& cls) {
  // define_cloud_init has no default template arguments, so the reader and the `false` for
  // optional options, which define_cloud_provider would fill in, are spelled out.
  define_cloud_init<PyOpenAiProvider, &llm::OpenAiProvider::from_options, &optional_provider_options, false>(cls);
  // The request is copied out, so one SpeechRequest object may serve any number of calls.
  cls.def("text_to_speech",
          DROVIK_ENGINE_REQUEST_OP(openai_engine, text_to_speech, PySpeechRequest, "request", &audio_result_to_py),
          nb::arg("request").none(),
          DROVIK_DOC("text_to_speech($self, request)",
                     "Synthesize speech from text.\n\nArgs:\n    request: A SpeechRequest with text and optional "
                     "voice and model.\n\nReturns:\n    An AudioResult with audio clips, timing, cost, and metadata."));
  // Gives this class the same retry and transport methods as the chat providers; text-to-speech is
  // the only service call bound above.
  define_retry_and_transport<PyOpenAiProvider>(cls);
}

constexpr ClassDef<PyOpenAiProvider> kOpenAiProviderDef{
    .doc = DROVIK_DOC("OpenAiProvider(*, options=None)",
                      "An OpenAI provider for text-to-speech and other compute capabilities.\n\nFor chat "
                      "completions use `CompletionModel.openai(...)`."),
    .subclassable = false,
    .define = &define_openai_provider};
DROVIK_PY_CLASS(PyOpenAiProvider, kOpenAiProviderDef);

// Defines the ClassDef of one chat provider and registers it. It leaves the reader and
// OptionsRequired at their defaults, so it fits only services built from optional ProviderOptions.
// SUMMARY has to be a string literal because it is joined to the common text by literal
// concatenation.
#define DROVIK_CLOUD_CLASS_DEF(CLS, CTOR, SUMMARY)                                                            \
  constexpr ClassDef<Py##CLS> k##CLS##Def{                                                                    \
      .doc = DROVIK_DOC(#CLS "(*, options=None)", SUMMARY "\n\n`options` is an optional ProviderOptions "   \
                                                             "(api_key, model, base_url)."),                 \
      .subclassable = false,                                                                                  \
      .define = &define_cloud_provider<Py##CLS, CTOR>};                                                       \
  DROVIK_PY_CLASS(Py##CLS, k##CLS##Def);

// The three embedding presets at the end of this list need no special treatment:
// define_cloud_provider finds their `kEmbeddingService` and adds `embedding_model` itself.
DROVIK_CLOUD_CLASS_DEF(AnthropicProvider, &llm::AnthropicProvider::from_options,
                       "An Anthropic Messages API provider. Standalone class form of `CompletionModel.anthropic(...)`.")
DROVIK_CLOUD_CLASS_DEF(GeminiProvider, &llm::gemini_provider,
                       "A Google Gemini provider. Standalone class form of `CompletionModel.gemini(...)`.")
DROVIK_CLOUD_CLASS_DEF(GroqProvider, &llm::groq_provider,
                       "A Groq provider \u2014 ultra-fast LPU inference for popular open models. Standalone class "
                       "form of `CompletionModel.groq(...)`.")
DROVIK_CLOUD_CLASS_DEF(DeepSeekProvider, &llm::deepseek_provider,
                       "A DeepSeek provider. Standalone class form of `CompletionModel.deepseek(...)`.")
DROVIK_CLOUD_CLASS_DEF(MistralProvider, &llm::mistral_provider,
                       "A Mistral AI provider. Standalone class form of `CompletionModel.mistral(...)`.")
DROVIK_CLOUD_CLASS_DEF(OpenRouterProvider, &llm::openrouter_provider,
                       "An OpenRouter provider \u2014 gives unified access to 400+ models. Standalone class form of "
                       "`CompletionModel.openrouter(...)`.")
DROVIK_CLOUD_CLASS_DEF(PerplexityProvider, &llm::perplexity_provider,
                       "A Perplexity provider \u2014 web-grounded chat with citations. Standalone class form of "
                       "`CompletionModel.perplexity(...)`.")
DROVIK_CLOUD_CLASS_DEF(XaiProvider, &llm::xai_provider,
                       "An xAI (Grok) provider. Standalone class form of `CompletionModel.xai(...)`.")
DROVIK_CLOUD_CLASS_DEF(TogetherProvider, &llm::together_provider,
                       "A Together AI provider for chat completions and embeddings. Standalone class form of "
                       "`CompletionModel.together(...)`.")
DROVIK_CLOUD_CLASS_DEF(FireworksProvider, &llm::fireworks_provider,
                       "A Fireworks AI provider for chat completions and embeddings. Standalone class form of "
                       "`CompletionModel.fireworks(...)`.")
DROVIK_CLOUD_CLASS_DEF(CohereProvider, &llm::cohere_provider,
                       "A Cohere provider for chat completions and embeddings. Standalone class form of "
                       "`CompletionModel.cohere(...)`.")
#undef DROVIK_CLOUD_CLASS_DEF

constexpr ClassDef<PyAzureOpenAiProvider> kAzureOpenAiProviderDef{
    .doc = DROVIK_DOC("AzureOpenAiProvider(*, options)",
                      "An Azure OpenAI Service provider. Standalone class form of `CompletionModel.azure(...)`.\n\n"
                      "Requires `resource_name` and `deployment_name` on `AzureOptions`; the model is the deployment."),
    .subclassable = false,
    .define = &define_cloud_provider<PyAzureOpenAiProvider, &llm::azure_provider, &read_azure_options, true>};
DROVIK_PY_CLASS(PyAzureOpenAiProvider, kAzureOpenAiProviderDef);

// Written out like the Azure definition because the macro cannot express required options. The
// pieces must agree: the reader here, `true` for a required argument, and kBedrockOptions without
// a default in the stub tables.
constexpr ClassDef<PyBedrockProvider> kBedrockProviderDef{
    .doc = DROVIK_DOC("BedrockProvider(*, options)",
                      "An AWS Bedrock provider. Standalone class form of `CompletionModel.bedrock(...)`.\n\n"
                      "Requires `region` on `BedrockOptions`; the key comes from `api_key` or "
                      "AWS_BEARER_TOKEN_BEDROCK (a Bedrock API key)."),
    .subclassable = false,
    .define = &define_cloud_provider<PyBedrockProvider, &llm::bedrock_provider, &read_bedrock_options, true>};
DROVIK_PY_CLASS(PyBedrockProvider, kBedrockProviderDef);

// ---- stub metadata ------------------------------------------------------------------------------------------

constexpr StubTypeFn kMessagesT = &stub_sequence<&stub_class_type<PyChatMessage>>;
// The tables from here on describe the signatures for the type stubs. They are written by hand
// beside the `cls.def` calls, so a changed parameter, default or return type has to be changed in
// both places.
constexpr StubTypeFn kCallOptionsT = &stub_optional<&stub_class_type<PyCompletionOptions>>;
// A coroutine type, because `complete` returns an awaitable; the stream type on the next line is
// plain, because `stream` returns its object at once.
constexpr StubTypeFn kResponseT = &stub_coroutine<&stub_class_type<PyCompletionResponse>>;
constexpr StubTypeFn kStreamT = &stub_class_type<PyCompletionStream>;
constexpr StubTypeFn kHttpT = &stub_class_type<PyHttpClientHandle>;
constexpr StubTypeFn kEmbeddingT = &stub_class_type<PyEmbeddingModel>;
constexpr StubTypeFn kEmbeddingResponseT = &stub_coroutine<&stub_class_type<PyEmbeddingResponse>>;

// The None default matches the `nb::none()` default that define_cloud_init sets when
// OptionsRequired is false.
constexpr ParameterStub kOptionalOptions[] = {
    {"options", ParamKind::KeywordOnly, &stub_optional<&stub_class_type<PyProviderOptions>>, &stub_default_none}};
// No default entry, which marks the argument as required; this corresponds to the `true` passed in
// the Azure class definition.
constexpr ParameterStub kAzureOptions[] = {{"options", ParamKind::KeywordOnly, &stub_class_type<PyAzureOptions>}};
constexpr ParameterStub kBedrockOptions[] = {{"options", ParamKind::KeywordOnly, &stub_class_type<PyBedrockOptions>}};
constexpr ParameterStub kCompatConfig[] = {{"config", ParamKind::KeywordOnly, &stub_class_type<PyOpenAiCompatConfig>}};
// Both can be passed by position or by name, since `complete` and `stream` are bound without
// `nb::kw_only()`.
constexpr ParameterStub kCallParams[] = {{"messages", ParamKind::PositionalOrKeyword, kMessagesT},
                                         {"options", ParamKind::PositionalOrKeyword, kCallOptionsT, &stub_default_none}};
constexpr ParameterStub kCloudRetryParams[] = {
    {"config", ParamKind::PositionalOrKeyword, &stub_class_type<PyRetryConfig>}};
// Used for the generic provider's `embedding_model` only; the presets' method of that name takes
// no parameters and has an empty list in its table.
constexpr ParameterStub kCloudEmbeddingParams[] = {{"model", ParamKind::KeywordOnly, stub_str},
                                              {"dimensions", ParamKind::KeywordOnly, stub_int}};
// Equals the provider's `config` followed by the parameters of its `embedding_model`, in the order
// the `__init__` binding declares them.
constexpr ParameterStub kCompatEmbeddingCtor[] = {
    {"config", ParamKind::KeywordOnly, &stub_class_type<PyOpenAiCompatConfig>},
    {"model", ParamKind::KeywordOnly, stub_str},
    {"dimensions", ParamKind::KeywordOnly, stub_int}};
constexpr ParameterStub kCloudTextsParams[] = {{"texts", ParamKind::PositionalOrKeyword, &stub_sequence<stub_str>}};

constexpr MemberStub kCloudModelIdGetter[] = {{"model_id", stub_str, "Get the model ID."}};
// The embedding classes expose their width as well; the chat classes use the table above with the
// model id alone.
constexpr MemberStub kCloudEmbeddingGetters[] = {{"model_id", stub_str}, {"dimensions", stub_int}};

// Short texts for the stub tables, separate from the fuller docstrings given to the bindings, so
// an edit to one does not carry over to the other.
constexpr std::string_view kCompleteDoc = "Perform a chat completion; the awaitable resolves to a CompletionResponse.";
constexpr std::string_view kStreamDoc = "Stream a chat completion; iterate the CompletionStream with `async for`.";
constexpr std::string_view kCloudRetryDoc = "Set the provider-level default retry config.";
constexpr std::string_view kCloudHttpDoc = "Return an opaque handle to the underlying HTTP client.";

// A template for two reasons: `with_retry_config` returns the class itself, so its stub type
// depends on PyT, and the constructor parameters differ between services. `Ctor` is a reference to
// an array, which has to have static storage, as the constexpr tables above do.
template <class PyT, const auto& Ctor>
constexpr MethodStub kChatMethods[] = {
    {"__new__", Ctor, nullptr, "", MethodKind::Constructor},
    {"complete", kCallParams, kResponseT, kCompleteDoc},
    {"stream", kCallParams, kStreamT, kStreamDoc},
    {"with_retry_config", kCloudRetryParams, &stub_class_type<PyT>, kCloudRetryDoc},
    {"http_client", {}, kHttpT, kCloudHttpDoc},
};

// The chat table plus `embedding_model`. The constructor is not a parameter here because all three
// presets take optional ProviderOptions.
template <class PyT>
constexpr MethodStub kEmbeddingPresetMethods[] = {
    {"__new__", kOptionalOptions, nullptr, "", MethodKind::Constructor},
    {"complete", kCallParams, kResponseT, kCompleteDoc},
    {"stream", kCallParams, kStreamT, kStreamDoc},
    {"embedding_model", {}, kEmbeddingT, "Build an EmbeddingModel of this service sharing this provider's API key."},
    {"with_retry_config", kCloudRetryParams, &stub_class_type<PyT>, kCloudRetryDoc},
    {"http_client", {}, kHttpT, kCloudHttpDoc},
};

// Serves one class, so it is a plain array. It differs from the preset table in its required
// `config` and in an `embedding_model` that takes parameters.
constexpr MethodStub kCompatMethods[] = {
    {"__new__", kCompatConfig, nullptr, "", MethodKind::Constructor},
    {"complete", kCallParams, kResponseT, kCompleteDoc},
    {"stream", kCallParams, kStreamT, kStreamDoc},
    {"embedding_model", kCloudEmbeddingParams, kEmbeddingT, "Build an embedding model sharing this provider's configuration."},
    {"with_retry_config", kCloudRetryParams, &stub_class_type<PyOpenAiCompatProvider>, kCloudRetryDoc},
    {"http_client", {}, kHttpT, kCloudHttpDoc},
};

// Mirrors define_embedding_calls plus the constructor; `model_id` and `dimensions` are properties
// and are listed in the getter table instead.
constexpr MethodStub kCompatEmbeddingMethods[] = {
    {"__new__", kCompatEmbeddingCtor, nullptr, "", MethodKind::Constructor},
    {"embed", kCloudTextsParams, kEmbeddingResponseT, "Embed one or more texts."},
    {"with_retry_config", kCloudRetryParams, &stub_class_type<PyOpenAiCompatEmbeddingModel>, kCloudRetryDoc},
    {"http_client", {}, kHttpT, kCloudHttpDoc},
};

// Each entry defaults to None, as in the binding. The effective values, such as 1536 dimensions,
// are worked out inside `__init__` and so do not appear in the signature.
constexpr ParameterStub kOpenAiEmbeddingCtor[] = {
    {"options", ParamKind::KeywordOnly, &stub_optional<&stub_class_type<PyProviderOptions>>, &stub_default_none},
    {"model", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"dimensions", ParamKind::KeywordOnly, &stub_optional<stub_int>, &stub_default_none}};
constexpr MethodStub kOpenAiEmbeddingMethods[] = {
    {"__new__", kOpenAiEmbeddingCtor, nullptr, "", MethodKind::Constructor},
    {"embed", kCloudTextsParams, kEmbeddingResponseT, "Embed one or more texts."},
    {"with_retry_config", kCloudRetryParams, &stub_class_type<PyOpenAiEmbeddingModel>, kCloudRetryDoc},
    {"http_client", {}, kHttpT, kCloudHttpDoc},
};

constexpr ParameterStub kSpeechParams[] = {
    {"request", ParamKind::PositionalOrKeyword, &stub_class_type<PySpeechRequest>}};
// Has no chat entries, in line with define_openai_provider, which does not bind them.
constexpr MethodStub kOpenAiMethods[] = {
    {"__new__", kOptionalOptions, nullptr, "", MethodKind::Constructor},
    {"text_to_speech", kSpeechParams, &stub_coroutine<&stub_class_type<PyAudioResult>>, "Synthesize speech from text."},
    {"with_retry_config", kCloudRetryParams, &stub_class_type<PyOpenAiProvider>, kCloudRetryDoc},
    {"http_client", {}, kHttpT, kCloudHttpDoc},
};

}  // namespace

// No getters are given because define_openai_provider binds no `model_id`; listing one would
// promise an attribute the class does not have.
DROVIK_STUB_METHOD_BLOCK(PyOpenAiProvider, .methods = kOpenAiMethods);
// The second template argument picks the constructor signature. Services with optional
// ProviderOptions pass kOptionalOptions, while Azure and Bedrock pass their required forms.
DROVIK_STUB_METHOD_BLOCK(PyAnthropicProvider, .getters = kCloudModelIdGetter,
                         .methods = kChatMethods<PyAnthropicProvider, kOptionalOptions>);
DROVIK_STUB_METHOD_BLOCK(PyGeminiProvider, .getters = kCloudModelIdGetter,
                         .methods = kChatMethods<PyGeminiProvider, kOptionalOptions>);
DROVIK_STUB_METHOD_BLOCK(PyGroqProvider, .getters = kCloudModelIdGetter, .methods = kChatMethods<PyGroqProvider, kOptionalOptions>);
DROVIK_STUB_METHOD_BLOCK(PyDeepSeekProvider, .getters = kCloudModelIdGetter,
                         .methods = kChatMethods<PyDeepSeekProvider, kOptionalOptions>);
DROVIK_STUB_METHOD_BLOCK(PyMistralProvider, .getters = kCloudModelIdGetter,
                         .methods = kChatMethods<PyMistralProvider, kOptionalOptions>);
DROVIK_STUB_METHOD_BLOCK(PyOpenRouterProvider, .getters = kCloudModelIdGetter,
                         .methods = kChatMethods<PyOpenRouterProvider, kOptionalOptions>);
DROVIK_STUB_METHOD_BLOCK(PyPerplexityProvider, .getters = kCloudModelIdGetter,
                         .methods = kChatMethods<PyPerplexityProvider, kOptionalOptions>);
DROVIK_STUB_METHOD_BLOCK(PyXaiProvider, .getters = kCloudModelIdGetter, .methods = kChatMethods<PyXaiProvider, kOptionalOptions>);
// Together, Fireworks and Cohere take the preset table, so that their stubs include
// `embedding_model`. A provider moved to DROVIK_EMBEDDING_PRESET has to be switched to this table
// as well.
DROVIK_STUB_METHOD_BLOCK(PyTogetherProvider, .getters = kCloudModelIdGetter,
                         .methods = kEmbeddingPresetMethods<PyTogetherProvider>);
DROVIK_STUB_METHOD_BLOCK(PyFireworksProvider, .getters = kCloudModelIdGetter,
                         .methods = kEmbeddingPresetMethods<PyFireworksProvider>);
DROVIK_STUB_METHOD_BLOCK(PyCohereProvider, .getters = kCloudModelIdGetter, .methods = kEmbeddingPresetMethods<PyCohereProvider>);
// The constructor table must match the reader in the class definition: kAzureOptions names the
// Azure options type and has no default.
DROVIK_STUB_METHOD_BLOCK(PyAzureOpenAiProvider, .getters = kCloudModelIdGetter,
                         .methods = kChatMethods<PyAzureOpenAiProvider, kAzureOptions>);
DROVIK_STUB_METHOD_BLOCK(PyBedrockProvider, .getters = kCloudModelIdGetter,
                         .methods = kChatMethods<PyBedrockProvider, kBedrockOptions>);
DROVIK_STUB_METHOD_BLOCK(PyOpenAiCompatProvider, .getters = kCloudModelIdGetter, .methods = kCompatMethods);
// The two embedding classes use the getter table with `dimensions`, matching the two properties
// bound in define_embedding_calls.
DROVIK_STUB_METHOD_BLOCK(PyOpenAiCompatEmbeddingModel, .getters = kCloudEmbeddingGetters, .methods = kCompatEmbeddingMethods);
DROVIK_STUB_METHOD_BLOCK(PyOpenAiEmbeddingModel, .getters = kCloudEmbeddingGetters, .methods = kOpenAiEmbeddingMethods);

}  // namespace drovik::py
