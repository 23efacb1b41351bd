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
#include "llm/gemini/provider.hpp"
#include "llm/middleware/retry.hpp"
#include "llm/openai/compat.hpp"
#include "llm/openai/provider.hpp"
#include "py/bridge.hpp"
#include "py/class_registry.hpp"
#include "py/llm/completion_model.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/http.hpp"
#include "py/llm/options.hpp"
#include "py/llm/providers/option_readers.hpp"
#include "py/llm/retry_settings.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"
#include "py/llm_error_map.hpp"
#include "py/stub_meta.hpp"

namespace drovik::py {

namespace nb = nanobind;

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

DROVIK_CLOUD_PROVIDER(OpenAiProvider, llm::OpenAiProvider)
DROVIK_CLOUD_PROVIDER(AnthropicProvider, llm::AnthropicProvider)
DROVIK_CLOUD_PROVIDER(GeminiProvider, llm::GeminiProvider)
DROVIK_CLOUD_PROVIDER(GroqProvider, llm::GroqProvider)
DROVIK_CLOUD_PROVIDER(DeepSeekProvider, llm::DeepSeekProvider)
DROVIK_CLOUD_PROVIDER(MistralProvider, llm::MistralProvider)
DROVIK_CLOUD_PROVIDER(OpenRouterProvider, llm::OpenRouterProvider)
DROVIK_CLOUD_PROVIDER(PerplexityProvider, llm::PerplexityProvider)
DROVIK_CLOUD_PROVIDER(XaiProvider, llm::XaiProvider)
DROVIK_CLOUD_PROVIDER(TogetherProvider, llm::TogetherProvider)
DROVIK_CLOUD_PROVIDER(FireworksProvider, llm::FireworksProvider)
DROVIK_CLOUD_PROVIDER(CohereProvider, llm::CohereProvider)
DROVIK_CLOUD_PROVIDER(AzureOpenAiProvider, llm::AzureOpenAiProvider)
DROVIK_CLOUD_PROVIDER(BedrockProvider, llm::BedrockProvider)
#undef DROVIK_CLOUD_PROVIDER

namespace {

// The model that serves a call on the provider object: the engine provider, behind a retry decorator when
// the provider carries a retry configuration of its own.
template <class E>
llm::CompletionModelHandle serving_model(const std::shared_ptr<E>& engine) {
  if (auto cfg = engine->retry_config()) return std::make_shared<llm::RetryCompletionModel>(engine, *cfg);
  return engine;
}

rt::Task<llm::LlmResult<llm::CompletionResponse>> run_provider_complete(SharedLocals locals,
                                                                        llm::CompletionModelHandle model,
                                                                        llm::CompletionRequest request) {
  auto call = model->complete(std::move(request));
  auto scoped = with_task_locals(std::move(locals), std::move(call));
  co_return co_await std::move(scoped);
}

// Failures of a provider call raise the module's exception classes (AuthError, RateLimitError, ...).
PyOutcome provider_response_outcome(llm::LlmResult<llm::CompletionResponse>&& r) {
  if (!r) return unexpected(module_error(r.error()));
  try {
    nb::object o = completion_response_to_py(std::move(r).value());
    return PyRef::steal(o.release().ptr());
  } catch (nb::python_error& e) {
    e.restore();
    return unexpected(PyErrValue::fetch());
  }
}

llm::CompletionRequest request_from_py(nb::handle messages, nb::handle options) {
  std::vector<llm::ChatMessage> msgs = chat_messages_from_py(messages, "messages");
  PyCompletionOptions* opts = read_completion_options(options, "options");
  return build_completion_request(std::move(msgs), opts);
}

template <class PyT>
const PyT& self_of(nb::handle self) {
  return *nb::inst_ptr<PyT>(self);
}

llm::ProviderOptions optional_provider_options(nb::handle options) { return read_provider_options(options, true); }

// The constructor of a class: `options` read by `Read` (optional for ProviderOptions, required otherwise) and
// handed to the engine constructor `Ctor`.
template <class PyT, auto Ctor, auto Read, bool OptionsRequired>
void define_cloud_init(nb_class_t<PyT>& cls) {
  auto init = [](PyT* self, nb::handle options) {
    auto built = Ctor(Read(options));
    if (!built) throw_llm_error(built.error());
    new (self) PyT(std::move(built).value());
  };
  if constexpr (OptionsRequired) cls.def("__init__", init, nb::kw_only(), nb::arg("options").none());
  else cls.def("__init__", init, nb::kw_only(), nb::arg("options").none() = nb::none());
}

template <class PyT>
void define_retry_and_transport(nb_class_t<PyT>& cls);

template <class PyT, auto Ctor, auto Read = &optional_provider_options, bool OptionsRequired = false>
void define_cloud_provider(nb_class_t<PyT>& cls) {
  define_cloud_init<PyT, Ctor, Read, OptionsRequired>(cls);
  cls.def_prop_ro(
      "model_id", [](nb::handle self) { return self_of<PyT>(self).engine->model_id(); }, "Get the model ID.");
  cls.def("__repr__", [](nb::handle self) {
    return std::string(ClassInfo<PyT>::name) + "(model_id='" + self_of<PyT>(self).engine->model_id() + "')";
  });
  cls.def(
      "complete",
      [](nb::handle self, nb::handle messages, nb::handle options) {
        llm::CompletionRequest req = request_from_py(messages, options);
        llm::CompletionModelHandle model = serving_model(self_of<PyT>(self).engine);
        SharedLocals locals = locals_or_throw();
        return future_or_throw(future_into_py(locals, run_provider_complete(locals, std::move(model), std::move(req)),
                                              &provider_response_outcome));
      },
      nb::arg("messages").none(), nb::arg("options").none() = nb::none(),
      DROVIK_DOC("complete($self, messages, options=None)",
                 "Perform a chat completion; returns an awaitable resolving to a CompletionResponse.\n\nFailures "
                 "raise the module's errors (AuthError, RateLimitError, ProviderError, ...)."));
  cls.def(
      "stream",
      [](nb::handle self, nb::handle messages, nb::handle options) {
        llm::CompletionRequest req = request_from_py(messages, options);
        return stream_request_with_model(serving_model(self_of<PyT>(self).engine), std::move(req), nb::none());
      },
      nb::arg("messages").none(), nb::arg("options").none() = nb::none(),
      DROVIK_DOC("stream($self, messages, options=None)",
                 "Stream a chat completion; returns a CompletionStream to iterate with `async for`, yielding "
                 "chunk dicts."));
  define_retry_and_transport<PyT>(cls);
}

template <class PyT>
void define_retry_and_transport(nb_class_t<PyT>& cls) {
  cls.def(
      "with_retry_config",
      [](nb::handle self, nb::handle config) {
        auto cfg = read_retry_config(config, "config");
        if (!cfg) llmtypes::throw_arg_type_error("config", "expected RetryConfig");
        auto copy = self_of<PyT>(self).engine->with_retry_config(std::make_shared<const llm::RetryConfig>(*cfg));
        return make_instance<PyT>(std::move(copy));
      },
      nb::arg("config").none(),
      DROVIK_DOC("with_retry_config($self, config)",
                 "Set the provider-level default retry config.\n\nReturns a new provider sharing the same HTTP "
                 "client and other settings, with the given retry config applied. Calls made on the returned "
                 "provider retry by it; pipeline / workflow / step / call scopes and model wrappers such as "
                 "`CompletionModel.with_retry` bring their own setting."));
  cls.def(
      "http_client", [](nb::handle self) { return make_http_client_handle(self_of<PyT>(self).engine->http_client()); },
      DROVIK_DOC("http_client($self)",
                 "Return an opaque handle to the underlying HTTP client.\n\nThe handle shares the provider's "
                 "transport (connection pool, TLS configuration and timeouts)."));
}

// OpenAiProvider serves the compute side of OpenAI; chat completions go through CompletionModel.openai.
void define_openai_provider(nb_class_t<PyOpenAiProvider>& cls) {
  define_cloud_init<PyOpenAiProvider, &llm::OpenAiProvider::from_options, &optional_provider_options, false>(cls);
  define_retry_and_transport<PyOpenAiProvider>(cls);
}

constexpr ClassDef<PyOpenAiProvider> kOpenAiProviderDef{
    .doc = DROVIK_DOC("OpenAiProvider(*, options=None)",
                      "An OpenAI provider for text-to-speech and other compute capabilities.\n\nFor chat "
                      "completions use `CompletionModel.openai(...)`."),
    .subclassable = false,
    .define = &define_openai_provider};
DROVIK_PY_CLASS(PyOpenAiProvider, kOpenAiProviderDef);

#define DROVIK_CLOUD_CLASS_DEF(CLS, CTOR, SUMMARY)                                                            \
  constexpr ClassDef<Py##CLS> k##CLS##Def{                                                                    \
      .doc = DROVIK_DOC(#CLS "(*, options=None)", SUMMARY "\n\n`options` is an optional ProviderOptions "   \
                                                             "(api_key, model, base_url)."),                 \
      .subclassable = false,                                                                                  \
      .define = &define_cloud_provider<Py##CLS, CTOR>};                                                       \
  DROVIK_PY_CLASS(Py##CLS, k##CLS##Def);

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

constexpr ClassDef<PyBedrockProvider> kBedrockProviderDef{
    .doc = DROVIK_DOC("BedrockProvider(*, options)",
                      "An AWS Bedrock provider. Standalone class form of `CompletionModel.bedrock(...)`.\n\n"
                      "Requires `region` on `BedrockOptions`; the key comes from `api_key` or "
                      "AWS_BEARER_TOKEN_BEDROCK (a Bedrock API key)."),
    .subclassable = false,
    .define = &define_cloud_provider<PyBedrockProvider, &llm::bedrock_provider, &read_bedrock_options, true>};
DROVIK_PY_CLASS(PyBedrockProvider, kBedrockProviderDef);

}  // namespace

}  // namespace drovik::py
