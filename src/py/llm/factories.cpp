// The provider factories of CompletionModel: one static method per provider, each copying its options into the
// engine constructor's record and wrapping the built provider. No factory contacts a service.
#include <nanobind/stl/string.h>

#include <memory>
#include <string>
#include <utility>

#include "llm/anthropic/provider.hpp"
#include "llm/gemini/provider.hpp"
#include "llm/openai/azure.hpp"
#include "llm/openai/compat.hpp"
#include "llm/openai/provider.hpp"
#include "py/llm/completion_model.hpp"
#include "py/llm/fal/fal.hpp"
#include "py/llm/options.hpp"
#include "py/llm/providers/option_readers.hpp"
#include "py/llm_error_map.hpp"
#include "py/local/factories.hpp"

namespace drovik::py {

namespace nb = nanobind;

namespace {

// Each factory turns its Python `options` handle into an engine options record, calls the engine
// constructor with it and passes the result to wrap_or_raise, which raises the error or wraps the
// provider as a CompletionModel. The fal and mistral_engine factories differ: they hand the
// untouched handle to functions that do their own reading and wrapping. define_factories attaches
// the functions to the Python class as static methods. The tables at the end describe the same
// methods for the stubs and are kept by hand, so adding, renaming or changing a factory means
// editing both places.
template <class T>
nb::object wrap_or_raise(llm::LlmResult<std::shared_ptr<T>> r) {
  // The error has to leave the function here, because value() on the next line needs a result that
  // holds a provider.
  if (!r) throw_llm_error(r.error());
  // T is the concrete provider type, so this is the step that converts to the base pointer; it
  // compiles only when T derives from llm::CompletionModel. Ownership moves along and is not
  // duplicated.
  std::shared_ptr<llm::CompletionModel> model = std::move(r).value();
  return make_completion_model(std::move(model));
}

// Ctor is a compile-time function pointer, so each use, such as
// provider_factory<&llm::groq_provider>, is a separate plain function whose address def_static can
// take. Ctor must accept an llm::ProviderOptions and return an LlmResult of a shared pointer, from
// which wrap_or_raise deduces T.
template <auto Ctor>
nb::object provider_factory(nb::handle options) {
  llm::ProviderOptions o = read_provider_options(options, true);
  return wrap_or_raise(Ctor(std::move(o)));
}

// Takes the same steps as provider_factory, with a static member function as the constructor.
nb::object openai_factory(nb::handle options) {
  llm::ProviderOptions o = read_provider_options(options, true);
  return wrap_or_raise(llm::OpenAiProvider::from_options(std::move(o)));
}

// The argument is evaluated first, so options of the wrong class raise in read_azure_options
// before azure_provider is entered.
nb::object azure_factory(nb::handle options) { return wrap_or_raise(llm::azure_provider(read_azure_options(options))); }

nb::object bedrock_factory(nb::handle options) {
  return wrap_or_raise(llm::bedrock_provider(read_bedrock_options(options)));
}

nb::object anthropic_factory(nb::handle options) {
  llm::ProviderOptions o = read_provider_options(options, true);
  return wrap_or_raise(llm::AnthropicProvider::from_options(std::move(o)));
}

// Reads `options` as a FalOptions, not as a ProviderOptions, and raises construction errors
// itself, which is why wrap_or_raise is not involved.
nb::object fal_factory(nb::handle options) { return fal_completion_model(options); }
nb::object mistral_engine_factory(nb::handle options) { return local::mistral_engine_completion_model(options); }

}  // namespace

// Checks the class and copies the fields into a record of its own. None is refused like any other
// wrong class, so azure() cannot fall back to defaults the way the ProviderOptions factories do.
llm::AzureOptions read_azure_options(nb::handle options) {
  // The validity test comes first so that is_instance is not asked about a null handle.
  if (!options.is_valid() || !is_instance<PyAzureOptions>(options))
    llmtypes::throw_arg_type_error("options", "expected AzureOptions");
  llm::AzureOptions o;
  // inst_ptr casts without checking the type, so the class test above must stay ahead of it. The
  // guard `f` lives until the return, which keeps the field copies under one borrow.
  auto f = nb::inst_ptr<PyAzureOptions>(options)->opts.borrow();
  o.resource_name = f->resource_name;
  o.deployment_name = f->deployment_name;
  o.api_key = f->api_key;
  o.model = f->model;
  o.base_url = f->base_url;
  o.api_version = f->api_version;
  return o;
}

// Works like read_azure_options for the Bedrock class. Only the class is checked here; the field
// values go on to bedrock_provider as they are.
llm::BedrockOptions read_bedrock_options(nb::handle options) {
  if (!options.is_valid() || !is_instance<PyBedrockOptions>(options))
    llmtypes::throw_arg_type_error("options", "expected BedrockOptions");
  llm::BedrockOptions o;
  auto f = nb::inst_ptr<PyBedrockOptions>(options)->opts.borrow();
  o.region = f->region;
  o.api_key = f->api_key;
  o.model = f->model;
  o.base_url = f->base_url;
  return o;
}

namespace {

// Builds the docstring by joining adjacent literals, so NAME and SUMMARY must be string literals.
// With "groq" the signature part reads "groq(*, options=None)".
#define DROVIK_PROVIDER_DOC(NAME, SUMMARY) \
  DROVIK_DOC(NAME "(*, options=None)",     \
             SUMMARY "\n\n`options` is an optional ProviderOptions (api_key, model, base_url).")

void define_factories(nb_class_t<PyCompletionModel>& cls) {
  // Makes a fresh argument annotation per call. The `.none()` admits an explicit None and the
  // assignment supplies None when the argument is left out.
  auto opt = [] { return nb::arg("options").none() = nb::none(); };
  cls.def_static("openai", &openai_factory, nb::kw_only(), opt(),
                 DROVIK_PROVIDER_DOC("openai", "Create an OpenAI provider."));
  cls.def_static("anthropic", &anthropic_factory, nb::kw_only(), opt(),
                 DROVIK_PROVIDER_DOC("anthropic", "Create an Anthropic provider."));
  cls.def_static("gemini", &provider_factory<&llm::gemini_provider>, nb::kw_only(), opt(),
                 DROVIK_PROVIDER_DOC("gemini", "Create a Google Gemini provider."));
  // No default is given here, nor for bedrock and mistral_engine, so leaving out `options` is a
  // call error. An explicit None still gets past the binding and is refused by read_azure_options.
  cls.def_static("azure", &azure_factory, nb::kw_only(), nb::arg("options").none(),
                 DROVIK_DOC("azure(*, options)", "Create an Azure OpenAI provider.\n\n`options` is an AzureOptions "
                                                 "with the required fields resource_name and deployment_name."));
  cls.def_static("openrouter", &provider_factory<&llm::openrouter_provider>, nb::kw_only(), opt(),
                 DROVIK_PROVIDER_DOC("openrouter", "Create an OpenRouter provider."));
  cls.def_static("groq", &provider_factory<&llm::groq_provider>, nb::kw_only(), opt(),
                 DROVIK_PROVIDER_DOC("groq", "Create a Groq provider."));
  cls.def_static("together", &provider_factory<&llm::together_provider>, nb::kw_only(), opt(),
                 DROVIK_PROVIDER_DOC("together", "Create a Together AI provider."));
  cls.def_static("mistral", &provider_factory<&llm::mistral_provider>, nb::kw_only(), opt(),
                 DROVIK_PROVIDER_DOC("mistral", "Create a Mistral provider."));
  cls.def_static("deepseek", &provider_factory<&llm::deepseek_provider>, nb::kw_only(), opt(),
                 DROVIK_PROVIDER_DOC("deepseek", "Create a DeepSeek provider."));
  cls.def_static("fireworks", &provider_factory<&llm::fireworks_provider>, nb::kw_only(), opt(),
                 DROVIK_PROVIDER_DOC("fireworks", "Create a Fireworks AI provider."));
  cls.def_static("perplexity", &provider_factory<&llm::perplexity_provider>, nb::kw_only(), opt(),
                 DROVIK_PROVIDER_DOC("perplexity", "Create a Perplexity provider."));
  cls.def_static("xai", &provider_factory<&llm::xai_provider>, nb::kw_only(), opt(),
                 DROVIK_PROVIDER_DOC("xai", "Create an xAI (Grok) provider."));
  cls.def_static("cohere", &provider_factory<&llm::cohere_provider>, nb::kw_only(), opt(),
                 DROVIK_PROVIDER_DOC("cohere", "Create a Cohere provider."));
  cls.def_static("bedrock", &bedrock_factory, nb::kw_only(), nb::arg("options").none(),
                 DROVIK_DOC("bedrock(*, options)",
                            "Create an AWS Bedrock provider.\n\n`options` is a BedrockOptions with the required "
                            "field region."));
  cls.def_static("fal", &fal_factory, nb::kw_only(), opt(),
                 DROVIK_DOC("fal(*, options=None)",
                            "Create a fal.ai provider.\n\n`options` is an optional FalOptions; the provider defaults "
                            "to the OpenAI-chat endpoint of fal.ai."));
  cls.def_static("mistral_engine", &mistral_engine_factory, nb::kw_only(), nb::arg("options").none(),
                 DROVIK_DOC("mistral_engine(*, options)",
                            "Create a local, on-device provider of the mistral engine (no API key required).\n\n"
                            "`options` is a MistralEngineOptions whose model_id is a model-hub id or a local GGUF "
                            "path."));
}

}  // namespace

DROVIK_PY_METHODS(PyCompletionModel, define_factories);

}  // namespace drovik::py

namespace drovik::py {
namespace {

// These pointers are constexpr because one of them is used below as a template argument of
// stub_optional, which needs a constant expression.
constexpr StubTypeFn kFactoriesModelStub = &stub_class_type<PyCompletionModel>;
constexpr StubTypeFn kFactoriesProviderOptionsStub = &stub_class_type<PyProviderOptions>;
constexpr StubTypeFn kAzureStub = &stub_class_type<PyAzureOptions>;
constexpr StubTypeFn kBedrockStub = &stub_class_type<PyBedrockOptions>;

// An entry with a default function marks an optional parameter. The tables for azure, bedrock and
// mistral_engine leave it out, matching the runtime definitions that have no default.
constexpr ParameterStub kFactoriesOptParams[] = {
    {"options", ParamKind::KeywordOnly, &stub_optional<kFactoriesProviderOptionsStub>, &stub_default_none}};
// Used for fal, whose parameter is typed as Any in the stub although the runtime accepts a
// FalOptions or None.
constexpr ParameterStub kAnyOptParams[] = {
    {"options", ParamKind::KeywordOnly, &stub_optional<stub_any>, &stub_default_none}};
constexpr ParameterStub kAzureParams[] = {{"options", ParamKind::KeywordOnly, kAzureStub}};
constexpr ParameterStub kBedrockParams[] = {{"options", ParamKind::KeywordOnly, kBedrockStub}};
constexpr ParameterStub kEngineParams[] = {{"options", ParamKind::KeywordOnly, stub_any}};

// Fills in the parts the entries share: the CompletionModel return type and the static kind. The
// initialisers are positional, so their order must follow the members of MethodStub.
#define DROVIK_FACTORY_STUB(NAME, PARAMS, DOC) {NAME, PARAMS, kFactoriesModelStub, DOC, MethodKind::Static}
// Holds one entry for each def_static call in define_factories, in the same order, which makes the
// two lists easy to compare.
constexpr MethodStub kFactoriesFactoryMethods[] = {
    DROVIK_FACTORY_STUB("openai", kFactoriesOptParams, "Create an OpenAI provider."),
    DROVIK_FACTORY_STUB("anthropic", kFactoriesOptParams, "Create an Anthropic provider."),
    DROVIK_FACTORY_STUB("gemini", kFactoriesOptParams, "Create a Google Gemini provider."),
    DROVIK_FACTORY_STUB("azure", kAzureParams, "Create an Azure OpenAI provider."),
    DROVIK_FACTORY_STUB("openrouter", kFactoriesOptParams, "Create an OpenRouter provider."),
    DROVIK_FACTORY_STUB("groq", kFactoriesOptParams, "Create a Groq provider."),
    DROVIK_FACTORY_STUB("together", kFactoriesOptParams, "Create a Together AI provider."),
    DROVIK_FACTORY_STUB("mistral", kFactoriesOptParams, "Create a Mistral provider."),
    DROVIK_FACTORY_STUB("deepseek", kFactoriesOptParams, "Create a DeepSeek provider."),
    DROVIK_FACTORY_STUB("fireworks", kFactoriesOptParams, "Create a Fireworks AI provider."),
    DROVIK_FACTORY_STUB("perplexity", kFactoriesOptParams, "Create a Perplexity provider."),
    DROVIK_FACTORY_STUB("xai", kFactoriesOptParams, "Create an xAI (Grok) provider."),
    DROVIK_FACTORY_STUB("cohere", kFactoriesOptParams, "Create a Cohere provider."),
    DROVIK_FACTORY_STUB("bedrock", kBedrockParams, "Create an AWS Bedrock provider."),
    DROVIK_FACTORY_STUB("fal", kAnyOptParams, "Create a fal.ai provider."),
    DROVIK_FACTORY_STUB("mistral_engine", kEngineParams, "Create a local provider of the mistral engine."),
};
#undef DROVIK_FACTORY_STUB
DROVIK_STUB_METHOD_BLOCK(PyCompletionModel, .methods = kFactoriesFactoryMethods);

}  // namespace
}  // namespace drovik::py
