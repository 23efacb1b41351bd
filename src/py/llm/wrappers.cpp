/*
 * Binds the Python wrappers that add retry, caching, fallback or usage recording to a completion
 * or embedding model. Each __init__ checks its arguments, takes the engine handle out of the given
 * Python model and builds an engine middleware object around it, kept in `self.model`. The shared
 * define_*_surface templates then attach methods that run calls through that handle. as_model()
 * puts the same handle into an ordinary CompletionModel, which is how completion wrappers are
 * stacked. The tables at the end restate the signatures for the stubs and must be kept in step
 * with the bindings by hand.
 */
#include "py/llm/wrappers.hpp"

#include <nanobind/stl/string.h>

#include <string>

#include "llm/middleware/cache.hpp"
#include "llm/middleware/fallback.hpp"
#include "llm/middleware/retry.hpp"
#include "llm/middleware/usage_recording.hpp"
#include "py/llm/completion_model.hpp"
#include "py/llm/embedding_model.hpp"
#include "py/llm/options.hpp"
#include "py/llm/retry_settings.hpp"
#include "py/llm/stream.hpp"
#include "py/llm/types/support.hpp"
#include "py/llm/usage_emitter.hpp"
#include "runtime/util.hpp"

namespace drovik::py {

namespace {

using llmtypes::throw_arg_mismatch;

// Checks the type before unwrapping, since shared_model is only meant for a CompletionModel.
// `param` names the argument in the error, so that FallbackModel can say which of its two models
// was wrong.
llm::CompletionModelHandle completion_arg(nb::handle v, const char* param) {
  if (!is_completion_model(v)) throw_arg_mismatch(param, v, "CompletionModel");
  return shared_model(v);
}

// Fails in two ways: an object of another type is an argument mismatch, while a real
// EmbeddingModel without an engine model behind it is a ValueError. `cls` serves only as the
// prefix of that second message.
llm::EmbeddingModelHandle embedding_inner_arg(nb::handle v, const char* param, const char* cls) {
  if (!is_embedding_model(v)) throw_arg_mismatch(param, v, "EmbeddingModel");
  auto inner = inner_embedding_model(v);
  if (!inner) throw nb::value_error((std::string(cls) + ": source EmbeddingModel has no inner provider").c_str());
  return inner;
}

// Accepts only str and its subclasses. Other objects are rejected, not converted, so a run_id
// given as a uuid.UUID object fails here.
std::string str_arg(nb::handle v, const char* param) {
  if (!PyUnicode_Check(v.ptr())) throw_arg_mismatch(param, v, "str");
  return llmtypes::utf8_of(v);
}

// Without a text it draws a random id. This happens once, when a wrapper is constructed, so all
// events of that wrapper carry the same id. A text that does not parse becomes a ValueError with
// the parser's reason appended.
rt::Uuid run_id_arg(const std::optional<std::string>& text) {
  if (!text) return rt::Uuid::new_v4();
  auto id = rt::parse_uuid(*text);
  if (!id) throw nb::value_error(("invalid run_id UUID: " + id.error().message()).c_str());
  return *id;
}

// Used both for the bound properties and in the stub tables below, so the two texts cannot drift
// apart.
constexpr const char* kReportedModelIdDoc = "The model id reported by the underlying provider.";
constexpr const char* kDimensionsDoc = "Output dimensionality.";

// `self` is uninitialised storage from nanobind, so the value is move-constructed in place; an
// assignment would treat the raw bytes as a live T. Callers finish building the value first, so a
// failure there leaves nothing half made.
template <class T>
void construct(T* self, T value) {
  new (self) T(std::move(value));
}

// complete, stream and as_model, shared by the four completion wrappers.
template <class T, bool WithStream = true>
void define_completion_surface(nb_class_t<T>& cls) {
  // Relies only on T having a `model` handle. The wrapper's behaviour comes from the engine object
  // behind that handle, which is why one body serves all four classes.
  cls.def(
      "complete",
      [](const T& self, nb::handle messages, nb::handle options) {
        return complete_with_model(self.model, messages, options);
      },
      nb::arg("messages").none(), nb::arg("options").none() = nb::none(),
      DROVIK_DOC("complete($self, messages, options=None)",
                 "Perform a chat completion through the wrapper; returns an awaitable resolving to a "
                 "CompletionResponse."));
  // Usage recording passes false and gets no `stream` of its own; its streams go through
  // as_model(). The stub table of that class leaves the method out as well.
  if constexpr (WithStream) {
    // `on_chunk` comes before `options`, so in `stream(msgs, opts)` the second argument is taken
    // as the callback. Options without a callback have to be passed by keyword.
    cls.def(
        "stream",
        [](const T& self, nb::handle messages, nb::handle on_chunk, nb::handle options) {
          return stream_with_model(self.model, messages, on_chunk, options);
        },
        nb::arg("messages").none(), nb::arg("on_chunk").none() = nb::none(), nb::arg("options").none() = nb::none(),
        DROVIK_DOC("stream($self, messages, on_chunk=None, options=None)",
                   "Stream a chat completion through the wrapper: with `on_chunk`, an awaitable that hands each "
                   "chunk dict to it and resolves to None; without it, a CompletionStream."));
  }
  // Hands over the same handle, not a copy of the engine model. The result passes completion_arg
  // again, so layers can be nested: `RetryCompletionModel(CachedCompletionModel(m).as_model())`
  // retries around the cache.
  cls.def(
      "as_model", [](const T& self) { return make_completion_model(self.model); },
      DROVIK_DOC("as_model($self)",
                 "A CompletionModel sharing this wrapper's engine model (and so its cache), for places that "
                 "expect a CompletionModel."));
  // Takes the class name from ClassInfo, so a fallback whose primary model is `m1` prints as
  // `FallbackModel(model_id='m1')`.
  cls.def("__repr__", [](const T& self) {
    return std::string(ClassInfo<T>::name) + "(model_id='" + self.model->model_id() + "')";
  });
}

// The embedding counterpart of define_completion_surface. Here model_id is part of the shared
// surface, because both embedding wrappers describe it with the same text; the completion wrappers
// bind their own.
template <class T>
void define_embedding_surface(nb_class_t<T>& cls) {
  cls.def(
      "embed", [](const T& self, nb::handle texts) { return embed_with_model(self.model, texts); },
      nb::arg("texts").none(),
      DROVIK_DOC("embed($self, texts)", "Embed `texts`; returns an awaitable resolving to an EmbeddingResponse."));
  // With model `m` and 1536 dimensions, the retry wrapper prints as
  // `RetryEmbeddingModel(model_id='m', dimensions=1536)`.
  cls.def("__repr__", [](const T& self) {
    return std::string(ClassInfo<T>::name) + "(model_id='" + self.model->model_id() +
           "', dimensions=" + std::to_string(self.model->dimensions()) + ")";
  });
  // Both asked of the wrapped model at every read.
  cls.def_prop_ro(
      "model_id", [](const T& self) { return std::string(self.model->model_id()); }, kReportedModelIdDoc);
  cls.def_prop_ro(
      "dimensions", [](const T& self) { return self.model->dimensions(); }, kDimensionsDoc);
}

// ---- RetryCompletionModel --------------------------------------------------------------------------------

void define_retry_completion(nb_class_t<PyRetryCompletionModel>& cls) {
  cls.def(
      "__init__",
      [](PyRetryCompletionModel* self, nb::handle model, nb::handle config) {
        // The model is checked before the configuration, so when both are wrong the error names
        // `model`.
        auto inner = completion_arg(model, "model");
        // An empty result from read_retry_config stands for no configuration given, and the
        // engine's default settings are used.
        auto cfg = read_retry_config(config, "config").value_or(llm::RetryConfig{});
        construct(self, PyRetryCompletionModel{std::make_shared<llm::RetryCompletionModel>(std::move(inner), cfg)});
      },
      nb::arg("model").none(), nb::arg("config").none() = nb::none());
  // Adds everything but model_id, which each completion class binds for itself because the
  // descriptions differ.
  define_completion_surface<PyRetryCompletionModel>(cls);
  // Asked of the wrapped model at every read.
  cls.def_prop_ro("model_id", [](const PyRetryCompletionModel& self) { return std::string(self.model->model_id()); });
}
constexpr ClassDef<PyRetryCompletionModel> kRetryCompletionDef{
    .doc = DROVIK_DOC("RetryCompletionModel(model, config=None)",
                      "Retries transient failures of `model` (rate limits, time-outs, transport failures, 429 and "
                      "5xx answers, provider failures without a status such as an exception of a Python-coded "
                      "model or middleware layer) with exponential back-off; a permanent failure is raised at "
                      "once. For streams only the opening is retried."),
    .define = &define_retry_completion,
};
DROVIK_PY_CLASS(PyRetryCompletionModel, kRetryCompletionDef);

// ---- CachedCompletionModel -------------------------------------------------------------------------------

void define_cached_completion(nb_class_t<PyCachedCompletionModel>& cls) {
  // Each construction creates its own engine object, so two wrappers around one model do not share
  // cached answers. To use one cache in several places, pass on as_model() of a single wrapper.
  cls.def(
      "__init__",
      [](PyCachedCompletionModel* self, nb::handle model, nb::handle config) {
        auto inner = completion_arg(model, "model");
        // The settings are read here and handed to the engine object; leaving `config` out gives
        // the engine's defaults.
        auto cfg = read_cache_config(config, "config").value_or(llm::CacheConfig{});
        construct(self, PyCachedCompletionModel{std::make_shared<llm::CachedCompletionModel>(std::move(inner), cfg)});
      },
      nb::arg("model").none(), nb::arg("config").none() = nb::none());
  define_completion_surface<PyCachedCompletionModel>(cls);
  // Asked of the wrapped model at every read.
  cls.def_prop_ro("model_id", [](const PyCachedCompletionModel& self) { return std::string(self.model->model_id()); });
}
constexpr ClassDef<PyCachedCompletionModel> kCachedCompletionDef{
    .doc = DROVIK_DOC("CachedCompletionModel(model, config=None)",
                      "Answers a repeated identical `complete` request from memory for ttl_seconds, keeping at "
                      "most max_entries responses. A response served from memory carries "
                      "`metadata_extra[\"cache_hit\"] == True` and a cost of 0, and adds nothing to the usage "
                      "and cost totals of the run whose step made the call (it still shows the usage it was "
                      "cached with).\n\n"
                      "Streaming requests are never cached and always pass through."),
    .define = &define_cached_completion,
};
DROVIK_PY_CLASS(PyCachedCompletionModel, kCachedCompletionDef);

// ---- FallbackModel ---------------------------------------------------------------------------------------

void define_fallback(nb_class_t<PyFallbackModel>& cls) {
  cls.def(
      "__init__",
      [](PyFallbackModel* self, nb::handle primary, nb::handle fallback) {
        // Both arguments are checked before anything is built, `primary` first, and each error
        // names its own parameter.
        auto a = completion_arg(primary, "primary");
        auto b = completion_arg(fallback, "fallback");
        // The order in the vector is the order of preference, so `primary` must stay first. The
        // engine takes a list, but Python offers exactly two places; a longer chain is made by
        // nesting, as in `FallbackModel(FallbackModel(a, b).as_model(), c)`.
        std::vector<llm::CompletionModelHandle> models{std::move(a), std::move(b)};
        construct(self, PyFallbackModel{std::make_shared<llm::FallbackModel>(std::move(models))});
      },
      nb::arg("primary").none(), nb::arg("fallback").none());
  define_completion_surface<PyFallbackModel>(cls);
  // Reports the primary's id even when the fallback gave the last answer, so it does not tell
  // which model served a call.
  cls.def_prop_ro(
      "model_id", [](const PyFallbackModel& self) { return self.model->model_id(); },
      "The model id of the primary model.");
}
constexpr ClassDef<PyFallbackModel> kFallbackDef{
    .doc = DROVIK_DOC("FallbackModel(primary, fallback)",
                      "Calls `primary`, and `fallback` only when `primary` failed transiently (an outage, a rate "
                      "limit, a time-out, a 429 or 5xx answer, an exception of a Python-coded model); a permanent "
                      "failure of `primary` (a rejected key, an invalid request, a policy refusal, another 4xx "
                      "answer) is raised at once. For streams only the opening falls back."),
    .define = &define_fallback,
};
DROVIK_PY_CLASS(PyFallbackModel, kFallbackDef);

// ---- UsageRecordingCompletionModel -----------------------------------------------------------------------

void define_usage_completion(nb_class_t<PyUsageRecordingCompletionModel>& cls) {
  cls.def(
      "__init__",
      [](PyUsageRecordingCompletionModel* self, nb::handle model, nb::handle emitter, nb::handle provider_label, nb::handle run_id) {
        auto inner = completion_arg(model, "model");
        // Argument types are checked first and the content of run_id last. With a wrong emitter
        // and run_id="x", the caller therefore sees the TypeError about the emitter and not the
        // ValueError about the UUID.
        std::string label = str_arg(provider_label, "provider_label");
        std::optional<std::string> run_text;
        // None leaves the optional empty, which run_id_arg answers with a new random id. An empty
        // string is not treated as None: it goes to the UUID parser.
        if (!run_id.is_none()) run_text = str_arg(run_id, "run_id");
        // Settles the sink once for the life of the wrapper: the engine's discarding one for
        // NoopUsageEmitter, otherwise one that calls back into Python.
        auto sink = extract_usage_emitter(emitter);
        rt::Uuid id = run_id_arg(run_text);
        // The engine constructor takes the label before the model, unlike the Python signature,
        // where `model` comes first and `provider_label` third.
        construct(self, PyUsageRecordingCompletionModel{std::make_shared<llm::UsageRecordingCompletionModel>(
                            std::move(label), std::move(inner), std::move(sink), id)});
      },
      nb::arg("model").none(), nb::arg("emitter").none(), nb::arg("provider_label").none(),
      nb::arg("run_id").none() = nb::none());
  // The false argument leaves out `stream`; recorded streams are opened on the model that
  // as_model() returns.
  define_completion_surface<PyUsageRecordingCompletionModel, false>(cls);
  // Asked of the wrapped model at every read.
  cls.def_prop_ro(
      "model_id", [](const PyUsageRecordingCompletionModel& self) { return std::string(self.model->model_id()); },
      kReportedModelIdDoc);
}
constexpr ClassDef<PyUsageRecordingCompletionModel> kUsageCompletionDef{
    .doc = DROVIK_DOC("UsageRecordingCompletionModel(model, emitter, provider_label, run_id=None)",
                      "Sends one UsageEvent to `emitter` after every successful `complete`; stream through "
                      "`as_model()` to record streams (one event when a stream is opened, with zero counters and no "
                      "cost). Every event names the wrapped model. `run_id` is only copied into "
                      "the events: a call made inside a workflow step counts in that run's totals once, whatever "
                      "wrappers it passes through, and a call made outside a step counts in no run."),
    .define = &define_usage_completion,
};
DROVIK_PY_CLASS(PyUsageRecordingCompletionModel, kUsageCompletionDef);

// ---- RetryEmbeddingModel ---------------------------------------------------------------------------------

void define_retry_embedding(nb_class_t<PyRetryEmbeddingModel>& cls) {
  // Follows the completion version, but goes through embedding_inner_arg, which can also refuse a
  // genuine EmbeddingModel that has no engine model to wrap.
  cls.def(
      "__init__",
      [](PyRetryEmbeddingModel* self, nb::handle model, nb::handle config) {
        auto inner = embedding_inner_arg(model, "model", "RetryEmbeddingModel");
        auto cfg = read_retry_config(config, "config").value_or(llm::RetryConfig{});
        construct(self, PyRetryEmbeddingModel{std::make_shared<llm::RetryEmbeddingModel>(std::move(inner), cfg)});
      },
      nb::arg("model").none(), nb::arg("config").none() = nb::none());
  define_embedding_surface<PyRetryEmbeddingModel>(cls);
}
constexpr ClassDef<PyRetryEmbeddingModel> kRetryEmbeddingDef{
    .doc = DROVIK_DOC("RetryEmbeddingModel(model, config=None)",
                      "Retries transient failures of an embedding model with exponential back-off."),
    .define = &define_retry_embedding,
};
DROVIK_PY_CLASS(PyRetryEmbeddingModel, kRetryEmbeddingDef);

// ---- UsageRecordingEmbeddingModel ------------------------------------------------------------------------

void define_usage_embedding(nb_class_t<PyUsageRecordingEmbeddingModel>& cls) {
  cls.def(
      "__init__",
      [](PyUsageRecordingEmbeddingModel* self, nb::handle model, nb::handle emitter, nb::handle provider_label, nb::handle run_id) {
        // Looks like a repeat of the check inside embedding_inner_arg, but it fixes the order of
        // errors. A wrong model type is reported first, then a wrong label or run_id type, and
        // only then a model without an inner provider. Without this line, a call with both a wrong
        // model and a wrong label would complain about the label.
        if (!is_embedding_model(model)) throw_arg_mismatch("model", model, "EmbeddingModel");
        std::string label = str_arg(provider_label, "provider_label");
        std::optional<std::string> run_text;
        if (!run_id.is_none()) run_text = str_arg(run_id, "run_id");
        // Cannot fail on the type any more; what is left to go wrong is the missing inner
        // provider.
        auto inner = embedding_inner_arg(model, "model", "UsageRecordingEmbeddingModel");
        auto sink = extract_usage_emitter(emitter);
        rt::Uuid id = run_id_arg(run_text);
        construct(self, PyUsageRecordingEmbeddingModel{std::make_shared<llm::UsageRecordingEmbeddingModel>(
                            std::move(label), std::move(inner), std::move(sink), id)});
      },
      nb::arg("model").none(), nb::arg("emitter").none(), nb::arg("provider_label").none(),
      nb::arg("run_id").none() = nb::none());
  // Supplies `embed`, the repr and both properties, so this class binds nothing else beyond its
  // constructor.
  define_embedding_surface<PyUsageRecordingEmbeddingModel>(cls);
}
constexpr ClassDef<PyUsageRecordingEmbeddingModel> kUsageEmbeddingDef{
    .doc = DROVIK_DOC("UsageRecordingEmbeddingModel(model, emitter, provider_label, run_id=None)",
                      "Sends one UsageEvent to `emitter` after every successful `embed`. `run_id` is only copied "
                      "into the events: a call made inside a workflow step counts in that run's totals once, and a "
                      "call made outside a step counts in no run."),
    .define = &define_usage_embedding,
};
DROVIK_PY_CLASS(PyUsageRecordingEmbeddingModel, kUsageEmbeddingDef);

}  // namespace

// ---- stub metadata ----------------------------------------------------------------------------------------

namespace {

// Pointers to template instantiations, usable as constants in the tables and as template arguments
// to stub_optional, stub_sequence and stub_coroutine below.
constexpr StubTypeFn kWrappersModelStub = &stub_class_type<PyCompletionModel>;
constexpr StubTypeFn kEmbeddingStub = &stub_class_type<PyEmbeddingModel>;
constexpr StubTypeFn kWrappersMessageStub = &stub_class_type<PyChatMessage>;
constexpr StubTypeFn kWrappersOptionsStub = &stub_class_type<PyCompletionOptions>;
constexpr StubTypeFn kWrappersResponseStub = &stub_class_type<PyCompletionResponse>;
constexpr StubTypeFn kWrappersEmbeddingResponseStub = &stub_class_type<PyEmbeddingResponse>;
constexpr StubTypeFn kWrappersRetryStub = &stub_class_type<PyRetryConfig>;
constexpr StubTypeFn kWrappersCacheStub = &stub_class_type<PyCacheConfig>;
constexpr StubTypeFn kEmitterStub = &stub_class_type<PyUsageEmitter>;

// Names, order and defaults repeat the nb::arg lists of the __init__ bindings. The compiler does
// not compare them, so a changed argument has to be edited here too.
constexpr ParameterStub kWrappersRetryParams[] = {
    {"model", ParamKind::PositionalOrKeyword, kWrappersModelStub},
    {"config", ParamKind::PositionalOrKeyword, &stub_optional<kWrappersRetryStub>, &stub_default_none}};
constexpr ParameterStub kWrappersCacheParams[] = {
    {"model", ParamKind::PositionalOrKeyword, kWrappersModelStub},
    {"config", ParamKind::PositionalOrKeyword, &stub_optional<kWrappersCacheStub>, &stub_default_none}};
// Neither parameter has a default, as in the binding: a fallback wrapper always needs both models.
constexpr ParameterStub kWrappersFallbackParams[] = {{"primary", ParamKind::PositionalOrKeyword, kWrappersModelStub},
                                             {"fallback", ParamKind::PositionalOrKeyword, kWrappersModelStub}};
// Only `run_id` may be left out. The embedding table below differs from this one just in the type
// of `model`.
constexpr ParameterStub kUsageParams[] = {
    {"model", ParamKind::PositionalOrKeyword, kWrappersModelStub},
    {"emitter", ParamKind::PositionalOrKeyword, kEmitterStub},
    {"provider_label", ParamKind::PositionalOrKeyword, stub_str},
    {"run_id", ParamKind::PositionalOrKeyword, &stub_optional<stub_str>, &stub_default_none}};
constexpr ParameterStub kRetryEmbeddingParams[] = {
    {"model", ParamKind::PositionalOrKeyword, kEmbeddingStub},
    {"config", ParamKind::PositionalOrKeyword, &stub_optional<kWrappersRetryStub>, &stub_default_none}};
constexpr ParameterStub kUsageEmbeddingParams[] = {
    {"model", ParamKind::PositionalOrKeyword, kEmbeddingStub},
    {"emitter", ParamKind::PositionalOrKeyword, kEmitterStub},
    {"provider_label", ParamKind::PositionalOrKeyword, stub_str},
    {"run_id", ParamKind::PositionalOrKeyword, &stub_optional<stub_str>, &stub_default_none}};
// `options` is optional and falls back to None, matching the default given to `complete` in
// define_completion_surface.
constexpr ParameterStub kWrappersCompleteParams[] = {
    {"messages", ParamKind::PositionalOrKeyword, &stub_sequence<kWrappersMessageStub>},
    {"options", ParamKind::PositionalOrKeyword, &stub_optional<kWrappersOptionsStub>, &stub_default_none}};
constexpr ParameterStub kWrappersEmbedParams[] = {{"texts", ParamKind::PositionalOrKeyword, &stub_sequence<stub_str>}};

// Produces the method table for a completion wrapper that has `stream`. The two `stream` rows
// describe one bound method as overloads, since its result depends on the call: an iterator
// without `on_chunk`, an awaitable with it. The class name is pasted into the array name so that
// each use defines a distinct constant.
#define DROVIK_COMPLETION_WRAPPER_STUBS(T, PARAMS)                                                         \
  constexpr MethodStub DROVIK_STUB_CAT(kMethods_, T)[] = {                                                  \
      {"__new__", PARAMS, nullptr, "", MethodKind::Constructor},                                            \
      {"complete", kWrappersCompleteParams, &stub_coroutine<kWrappersResponseStub>, "Perform a chat completion."},          \
      {"stream", kStreamIteratorParams, &stub_stream_iterator, "Stream a chat completion, chunk by chunk."},        \
      {"stream", kStreamCallbackParams, &stub_stream_awaitable, "Stream a chat completion to `on_chunk`."},         \
      {"as_model", {}, kWrappersModelStub, "A CompletionModel sharing this wrapper's engine model."}};              \
  DROVIK_STUB_METHOD_BLOCK(T, .methods = DROVIK_STUB_CAT(kMethods_, T))
DROVIK_COMPLETION_WRAPPER_STUBS(PyRetryCompletionModel, kWrappersRetryParams);
DROVIK_COMPLETION_WRAPPER_STUBS(PyCachedCompletionModel, kWrappersCacheParams);
DROVIK_COMPLETION_WRAPPER_STUBS(PyFallbackModel, kWrappersFallbackParams);
#undef DROVIK_COMPLETION_WRAPPER_STUBS
// Separate from the getter table of the retry and cache wrappers because here model_id has a
// description of its own.
constexpr MemberStub kFallbackGetters[] = {{"model_id", stub_str, "The model id of the primary model."}};
// A second block for a class that already has one from the macro above: that one brings the
// methods, this one the getters.
DROVIK_STUB_METHOD_BLOCK(PyFallbackModel, .getters = kFallbackGetters);
constexpr MemberStub kWrappedModelIdGetters[] = {{"model_id", stub_str}};
DROVIK_STUB_METHOD_BLOCK(PyRetryCompletionModel, .getters = kWrappedModelIdGetters);
DROVIK_STUB_METHOD_BLOCK(PyCachedCompletionModel, .getters = kWrappedModelIdGetters);

// Written out instead of using the macro, which would advertise a `stream` method that this class
// does not bind.
constexpr MethodStub kUsageCompletionMethods[] = {
    {"__new__", kUsageParams, nullptr, "", MethodKind::Constructor},
    {"complete", kWrappersCompleteParams, &stub_coroutine<kWrappersResponseStub>, "Perform a chat completion."},
    {"as_model", {}, kWrappersModelStub, "A CompletionModel sharing this wrapper's engine model."}};
DROVIK_STUB_METHOD_BLOCK(PyUsageRecordingCompletionModel, .methods = kUsageCompletionMethods);

constexpr MemberStub kReportedModelIdGetters[] = {{"model_id", stub_str, kReportedModelIdDoc}};
DROVIK_STUB_METHOD_BLOCK(PyUsageRecordingCompletionModel, .getters = kReportedModelIdGetters);
// Shared by both embedding wrappers, just as define_embedding_surface binds the same two
// properties for both.
constexpr MemberStub kEmbeddingWrapperGetters[] = {{"model_id", stub_str, kReportedModelIdDoc},
                                                   {"dimensions", stub_int, kDimensionsDoc}};
DROVIK_STUB_METHOD_BLOCK(PyRetryEmbeddingModel, .getters = kEmbeddingWrapperGetters);
DROVIK_STUB_METHOD_BLOCK(PyUsageRecordingEmbeddingModel, .getters = kEmbeddingWrapperGetters);

// The two embedding tables differ only in the constructor's parameters; the `embed` row is the
// same, as both classes get that method from one template.
constexpr MethodStub kRetryEmbeddingMethods[] = {
    {"__new__", kRetryEmbeddingParams, nullptr, "", MethodKind::Constructor},
    {"embed", kWrappersEmbedParams, &stub_coroutine<kWrappersEmbeddingResponseStub>, "Embed the texts."}};
DROVIK_STUB_METHOD_BLOCK(PyRetryEmbeddingModel, .methods = kRetryEmbeddingMethods);
constexpr MethodStub kUsageEmbeddingMethods[] = {
    {"__new__", kUsageEmbeddingParams, nullptr, "", MethodKind::Constructor},
    {"embed", kWrappersEmbedParams, &stub_coroutine<kWrappersEmbeddingResponseStub>, "Embed the texts."}};
DROVIK_STUB_METHOD_BLOCK(PyUsageRecordingEmbeddingModel, .methods = kUsageEmbeddingMethods);

}  // namespace

}  // namespace drovik::py
