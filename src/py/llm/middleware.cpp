/*
 * Lets Python code put layers around a completion model: built-in retry and cache layers, and
 * layers written in Python. A stack gathers layers in a list guarded by a mutex, and its `apply`
 * walks that list backwards, with `wrap_layer` turning each entry into a model that owns the next
 * one inward. For a Python layer that model is `PyMiddlewareAdapter`: its `complete` calls the
 * object's `apply` through `call_apply`, awaits the result on the host side and converts it with
 * `decode_apply_result`. Failures on that path come back as provider errors of "middleware", while
 * `stream` bypasses the layer and goes straight to the inner model.
 */
#include "py/llm/middleware.hpp"

#include <nanobind/stl/string.h>

#include <functional>

#include "llm/middleware/cache.hpp"
#include "llm/middleware/retry.hpp"
#include "py/llm/completion_model.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/options.hpp"
#include "py/llm/retry_settings.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"

namespace drovik::py {

namespace {

using llmtypes::throw_arg_mismatch;

constexpr const char* kLayerTypeError =
    "layer() expects a RetryMiddleware, CacheMiddleware, or Middleware subclass with an `apply` method";

// Gives the adapter's failures one provider name, so outer layers can handle them like any other
// provider failure.
llm::DrovikError middleware_error(std::string message) {
  return llm::DrovikError::provider("middleware", std::move(message));
}

// Calls the Python `apply` and returns a new reference to an awaitable, or null with a Python
// error set; it needs the interpreter lock. The `model` argument is built over `inner`, the rest
// of the chain, so `model.complete(...)` inside `apply` goes on to the next layer and does not
// re-enter this one.
PyObject* call_apply(PyObject* obj, const llm::CompletionModelHandle& inner, const llm::CompletionRequest& request) {
  nb::object model = make_completion_model(inner);
  nb::list msgs = chat_messages_to_py(request.messages);
  // When the request yields no options object, the argument is left out and not passed as None. An
  // override written as `apply(self, model, messages)` therefore works for such requests, and one
  // with a default for `options` gets its own default.
  std::optional<nb::object> opts = completion_options_from_request(request);
  nb::object name = nb::steal(PyUnicode_FromString("apply"));
  if (!name.is_valid()) return nullptr;
  // Only the Python call sits in the lambda; the arguments are built before it and stay owned by
  // the locals until it returns. The trailing nullptr ends the variadic argument list.
  PyObject* r = call_parking_at_exit([&] {
    return opts ? PyObject_CallMethodObjArgs(obj, name.ptr(), model.ptr(), msgs.ptr(), opts->ptr(), nullptr)
                : PyObject_CallMethodObjArgs(obj, name.ptr(), model.ptr(), msgs.ptr(), nullptr);
  });
  if (r) {
    // A plain `def apply` may hand back another awaitable, such as the one `model.complete` returns: it is awaited
    // in a coroutine of its own. What is no awaitable at all passes as it is, and the event loop refuses it.
    PyObject* awaitable = schedulable_awaitable(r);
    // The reference to the original return value is dropped only after the awaitable has been
    // obtained from it. If that step gave null, the branch below reports it just like a failed
    // call.
    Py_DECREF(r);
    r = awaitable;
  }
  // Covers both an `apply` that raised when called and a result that could not be made
  // schedulable. The pending error is first rendered to text, because setting the RuntimeError
  // replaces it.
  if (!r) {
    std::string inner_text = render_pending_error();
    std::string text = "Middleware.apply() raised before yielding a coroutine: " + inner_text;
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
  }
  return r;
}

// Turns what `apply` returned into a C++ response. An unusable value becomes an error result, so
// the awaiting coroutine sees a failed completion and not a C++ exception from the conversion.
llm::LlmResult<llm::CompletionResponse> decode_apply_result(PyRef result) {
  return with_gil_blocking([&]() -> llm::LlmResult<llm::CompletionResponse> {
    // The reference is moved into the lambda so that it is released there, while the interpreter
    // lock is still held; dropping it after the lambda would touch the reference count without the
    // lock.
    PyRef held = std::move(result);
    nb::handle h(held.get());
    // A real CompletionResponse is copied out, since Python code may still hold the same object.
    // Other values go through the conversion that accepts compatible dicts.
    if (is_instance<PyCompletionResponse>(h)) return *nb::inst_ptr<PyCompletionResponse>(h)->resp.borrow();
    std::string why;
    // The conversion can fail by returning an error or by throwing, Python errors included; both
    // ways leave their reason in `why`.
    try {
      auto d = completion_response_from_returned(h);
      if (d) return std::move(d).value();
      why = std::move(d).error();
    } catch (const std::exception& e) {
      why = e.what();
    }
    // `render_as` only words the message in the style of a ValueError; the failure itself travels
    // as a return value.
    return unexpected(middleware_error(
        "failed to decode Middleware.apply() result: " +
        render_as(PyExc_ValueError, "Middleware.apply() must return CompletionResponse or a compatible dict: " + why)));
  });
}

// The case numbers follow the order of the alternatives in `MiddlewareLayer`: retry settings,
// cache settings, Python object. Reordering the variant means changing this switch. Each call
// makes a new model, so applying one stack twice gives two separate cache layers.
llm::CompletionModelHandle wrap_layer(const MiddlewareLayer& layer, llm::CompletionModelHandle current) {
  switch (layer.index()) {
    case 0: return std::make_shared<llm::RetryCompletionModel>(std::move(current), std::get<0>(layer));
    case 1: return std::make_shared<llm::CachedCompletionModel>(std::move(current), std::get<1>(layer));
    default:
      // The adapter takes a reference of its own to the Python object, so the built model keeps
      // working after the stack is gone.
      return std::make_shared<PyMiddlewareAdapter>(PyRef::borrow(std::get<2>(layer).get()), std::move(current));
  }
}

// The type check has to come first, because `shared_model` is then called on `v` as a
// CompletionModel.
llm::CompletionModelHandle middleware_model_arg(nb::handle v) {
  if (!is_completion_model(v)) throw_arg_mismatch("model", v, "CompletionModel");
  return shared_model(v);
}

// A new CompletionModel over `layer` wrapped around the shared model of `model`, keeping its local handle.
nb::object wrap_one(const MiddlewareLayer& layer, nb::handle model) {
  // This line also validates `model`, so it must stay ahead of `shared_local_model`.
  auto inner = middleware_model_arg(model);
  auto local = shared_local_model(model);
  return make_completion_model(wrap_layer(layer, std::move(inner)), std::move(local));
}

// Builds a ready instance inside `__new__`: allocate, construct in place, mark ready. A Python
// subclass then has a valid C++ part even if its `__init__` never calls the base one.
template <class T>
nb::object new_plain(nb::handle type) {
  nb::object obj = nb::inst_alloc(type);
  if (!obj.is_valid()) throw nb::python_error();
  new (nb::inst_ptr<T>(obj)) T();
  nb::inst_mark_ready(obj);
  return obj;
}

// ---- RetryMiddleware / CacheMiddleware -------------------------------------------------------------------

void define_retry_middleware(nb_class_t<PyRetryMiddleware>& cls) {
  cls.def(
      "__init__",
      [](PyRetryMiddleware* self, nb::handle config) {
        // The settings are read before the object is constructed, so a bad `config` raises with
        // nothing built. Where no configuration results, the `RetryConfig` defaults apply.
        new (self) PyRetryMiddleware{read_retry_config(config, "config").value_or(llm::RetryConfig{})};
      },
      nb::arg("config").none() = nb::none());
  // Wraps one model without a stack. The settings convert to a `MiddlewareLayer` by their type,
  // which selects the retry case in `wrap_layer`.
  cls.def(
      "wrap", [](const PyRetryMiddleware& self, nb::handle model) { return wrap_one(self.config, model); },
      nb::arg("model").none(),
      DROVIK_DOC("wrap($self, model)", "A new CompletionModel that retries `model`'s transient failures."));
  cls.def("__repr__", [](const PyRetryMiddleware& self) {
    return "RetryMiddleware(max_retries=" + std::to_string(self.config.max_retries) +
           ", initial_delay_ms=" + std::to_string(self.config.initial_delay_ms) +
           ", max_delay_ms=" + std::to_string(self.config.max_delay_ms) + ")";
  });
}
constexpr ClassDef<PyRetryMiddleware> kRetryMiddlewareDef{
    .doc = DROVIK_DOC("RetryMiddleware(config=None)", "A retry layer for MiddlewareStack, or around one model."),
    .define = &define_retry_middleware,
};
DROVIK_PY_CLASS(PyRetryMiddleware, kRetryMiddlewareDef);

void define_cache_middleware(nb_class_t<PyCacheMiddleware>& cls) {
  cls.def(
      "__init__",
      [](PyCacheMiddleware* self, nb::handle config) {
        // Follows the same pattern as the retry class, with the `CacheConfig` defaults as the
        // fallback.
        new (self) PyCacheMiddleware{read_cache_config(config, "config").value_or(llm::CacheConfig{})};
      },
      nb::arg("config").none() = nb::none());
  // Wrapping the same model twice gives two models that do not share cached responses.
  cls.def(
      "wrap", [](const PyCacheMiddleware& self, nb::handle model) { return wrap_one(self.config, model); },
      nb::arg("model").none(),
      DROVIK_DOC("wrap($self, model)", "A new CompletionModel with a response cache of its own around `model`."));
  cls.def("__repr__", [](const PyCacheMiddleware& self) {
    return "CacheMiddleware(ttl_seconds=" + std::to_string(self.config.ttl_seconds) +
           ", max_entries=" + std::to_string(self.config.max_entries) + ")";
  });
}
constexpr ClassDef<PyCacheMiddleware> kCacheMiddlewareDef{
    .doc = DROVIK_DOC("CacheMiddleware(config=None)", "A response-cache layer for MiddlewareStack, or around one model."),
    .define = &define_cache_middleware,
};
DROVIK_PY_CLASS(PyCacheMiddleware, kCacheMiddlewareDef);

// ---- Middleware ------------------------------------------------------------------------------------------

void define_middleware(nb_class_t<PyMiddleware>& cls) {
  // Accepts the type alone, so arguments given to a subclass constructor are refused unless that
  // subclass brings its own `__new__`.
  cls.def_static("__new__", [](nb::handle type) { return new_plain<PyMiddleware>(type); }, nb::arg("cls"));
  cls.def("__init__", [](nb::handle) {}, DROVIK_DOC("__init__($self, /)", "Does nothing."));
  // Raises at the call itself and not at an `await`. When it is reached through a layer,
  // `call_apply` sees a null result and puts its "raised before yielding a coroutine" text in
  // front of this message.
  cls.def(
      "apply",
      [](nb::handle, nb::handle, nb::handle, nb::handle) -> nb::object {
        // `python_error` picks up the error that is pending, so it has to be set before the throw.
        PyErr_SetString(PyExc_NotImplementedError, "Middleware subclass must override apply(model, messages, options)");
        throw nb::python_error();
      },
      nb::arg("model").none(), nb::arg("messages").none(), nb::arg("options").none() = nb::none(),
      DROVIK_DOC("apply($self, model, messages, options=None)",
                 "Handle one completion: an `async def` that usually awaits `model.complete(messages, options)` "
                 "and returns its CompletionResponse (or a dict with the response fields), changing the request "
                 "or the response on the way."));
}
constexpr ClassDef<PyMiddleware> kMiddlewareDef{
    .doc = DROVIK_DOC("Middleware()",
                      "Base class of middleware layers written in Python: override the coroutine method "
                      "`apply(model, messages, options=None)`. A subclass needing constructor arguments defines "
                      "its own `__new__`.\n\n"
                      "A layer sees `complete` calls only: `stream` on a model built with it streams from the "
                      "model below the layer, unchanged. A failure of the layer (an exception of `apply`, also one "
                      "that a call of `model` raised and `apply` let pass) is a provider failure of provider "
                      "\"middleware\" without a status, which a retry layer outside it repeats."),
    .subclassable = true,
    .define = &define_middleware,
};
DROVIK_PY_CLASS(PyMiddleware, kMiddlewareDef);

// ---- MiddlewareStack -------------------------------------------------------------------------------------

void append_layer(PyMiddlewareStack& self, MiddlewareLayer layer) {
  std::lock_guard lock(self.state->mu);
  self.state->layers.push_back(std::move(layer));
}

void define_middleware_stack(nb_class_t<PyMiddlewareStack>& cls) {
  cls.def(nb::init<>());
  // Takes `self` as a handle so that it can return the very same Python object, which is what
  // makes chained calls such as `stack.layer(a).layer(b)` work.
  cls.def(
      "layer",
      [](nb::handle self, nb::handle middleware) {
        auto& st = *nb::inst_ptr<PyMiddlewareStack>(self);
        // Of the built-in layers only the settings are copied into the stack; the Python wrapper
        // objects are not kept. They have to be recognised before the general branch, which
        // demands an `apply` attribute that these two classes do not define.
        if (is_instance<PyRetryMiddleware>(middleware)) {
          append_layer(st, nb::inst_ptr<PyRetryMiddleware>(middleware)->config);
        } else if (is_instance<PyCacheMiddleware>(middleware)) {
          append_layer(st, nb::inst_ptr<PyCacheMiddleware>(middleware)->config);
        } else {
          // Checks early that the object can be called, so a mistake shows up here and not at the
          // first completion. A missing attribute raises Python's own AttributeError; one that is
          // not callable gives the TypeError text. The attribute found is then dropped, as
          // `call_apply` looks `apply` up by name for each request.
          nb::object apply = nb::steal(PyObject_GetAttrString(middleware.ptr(), "apply"));
          if (!apply.is_valid()) throw nb::python_error();
          if (!PyCallable_Check(apply.ptr())) throw nb::type_error(kLayerTypeError);
          // The stack holds its own reference, so the caller may let go of the object.
          append_layer(st, PyRef::borrow(middleware.ptr()));
        }
        return nb::borrow(self);
      },
      nb::arg("middleware").none(),
      DROVIK_DOC("layer($self, middleware)",
                 "Append a RetryMiddleware, a CacheMiddleware or an object with an `async def apply` (usually a "
                 "Middleware subclass); returns the stack."));
  // Has the same effect as `layer(RetryMiddleware(config))` without the intermediate object. The
  // configuration is read before `append_layer` takes the mutex, so no Python attribute access
  // runs under it.
  cls.def(
      "with_retry",
      [](nb::handle self, nb::handle config) {
        append_layer(*nb::inst_ptr<PyMiddlewareStack>(self),
                     read_retry_config(config, "config").value_or(llm::RetryConfig{}));
        return nb::borrow(self);
      },
      nb::arg("config").none() = nb::none(),
      DROVIK_DOC("with_retry($self, config=None)", "Append a retry layer; returns the stack."));
  // The cache counterpart of `with_retry`, equal to `layer(CacheMiddleware(config))`.
  cls.def(
      "with_cache",
      [](nb::handle self, nb::handle config) {
        append_layer(*nb::inst_ptr<PyMiddlewareStack>(self),
                     read_cache_config(config, "config").value_or(llm::CacheConfig{}));
        return nb::borrow(self);
      },
      nb::arg("config").none() = nb::none(),
      DROVIK_DOC("with_cache($self, config=None)", "Append a response-cache layer; returns the stack."));
  cls.def(
      "apply",
      [](PyMiddlewareStack& self, nb::handle model) {
        // The model is checked before the lock is taken, so a wrong argument fails without
        // touching the stack.
        auto current = middleware_model_arg(model);
        auto local = shared_local_model(model);
        // With layers A then B and model M, the backward walk first makes B(M) and then A(B(M)),
        // so A sees a request first. An empty stack gives a new CompletionModel over the same
        // shared model. The list is only read, so the stack can be applied again, and layers added
        // later do not change models already built.
        std::lock_guard lock(self.state->mu);
        // The first layer added ends up outermost.
        for (auto it = self.state->layers.rbegin(); it != self.state->layers.rend(); ++it)
          current = wrap_layer(*it, std::move(current));
        // The local handle is passed along untouched by the layers, so it stays reachable on the
        // wrapped model.
        return make_completion_model(std::move(current), std::move(local));
      },
      nb::arg("model").none(),
      DROVIK_DOC("apply($self, model)",
                 "A new CompletionModel with every layer around `model`, the first layer added outermost."));
  // Defining a length also decides truth in Python: `if stack:` is false for a stack without
  // layers.
  cls.def("__len__", [](PyMiddlewareStack& self) {
    std::lock_guard lock(self.state->mu);
    return self.state->layers.size();
  });
  cls.def("__repr__", [](PyMiddlewareStack& self) {
    std::lock_guard lock(self.state->mu);
    return "MiddlewareStack(layers=" + std::to_string(self.state->layers.size()) + ")";
  });
}
constexpr ClassDef<PyMiddlewareStack> kMiddlewareStackDef{
    .doc = DROVIK_DOC("MiddlewareStack()",
                      "An ordered list of middleware layers that `apply` turns into one CompletionModel.\n\n"
                      "The first layer added becomes the outermost wrapper when the stack is applied to a model: "
                      "it sees each request first and each response last."),
    .define = &define_middleware_stack,
};
DROVIK_PY_CLASS(PyMiddlewareStack, kMiddlewareStackDef);

}  // namespace

// Runs one completion through the Python layer: call `apply`, await what it returned, decode the
// result. `obj` is borrowed from `middleware_`, so the adapter has to stay alive for as long as
// the call runs.
rt::Task<llm::LlmResult<llm::CompletionResponse>> PyMiddlewareAdapter::complete(llm::CompletionRequest request) {
  PyObject* obj = middleware_.get();
  llm::CompletionModelHandle inner = inner_;
  // `request` may be captured by reference because it is a coroutine parameter: it lives in the
  // frame until this function finishes, and the call is made while the frame waits below.
  std::function<PyObject*()> call = [obj, inner, &request]() -> PyObject* { return call_apply(obj, inner, request); };
  auto wait = host_await(std::move(call));
  auto r = co_await std::move(wait);
  if (!r) {
    HostFailure f = std::move(r).error();
    // The phase chooses the wording: problems before the layer's result is awaited count as
    // dispatch setup, later ones as raised by `apply`. There is no default case, so a new
    // `HostPhase` value needs a case here; otherwise control would leave the switch and ask a
    // failed result for its value.
    switch (f.phase) {
      case HostPhase::Call:
      case HostPhase::Loop:
        co_return unexpected(middleware_error("dispatch setup failed: " + f.rendered));
      case HostPhase::Handover:
        // What a plain `def apply` returned is no coroutine: the event loop refuses to run it, and that refusal is
        // what the await of the layer's result gives.
      case HostPhase::Raised:
        co_return unexpected(middleware_error("Middleware.apply() raised: " + f.rendered));
    }
  }
  // Reached only with a successful result, whose reference passes to the decoder.
  co_return decode_apply_result(std::move(r).value());
}

// Python `apply` is not called for streams, so a layer that changes requests or responses has no
// effect on them.
rt::Task<llm::LlmResult<llm::ChunkStreamPtr>> PyMiddlewareAdapter::stream(llm::CompletionRequest request) {
  // The layer speaks whole responses only: a stream goes to the rest of the chain as it is.
  llm::CompletionModelHandle inner = inner_;
  // The local copy of the inner model sits in the coroutine frame and keeps that model alive until
  // its stream call has been answered.
  auto t = inner->stream(std::move(request));
  co_return co_await std::move(t);
}

// ---- stub metadata ----------------------------------------------------------------------------------------

namespace {

// Named constexpr pointers, needed because the stub helpers take them as template arguments.
constexpr StubTypeFn kMiddlewareModelStub = &stub_class_type<PyCompletionModel>;
constexpr StubTypeFn kMiddlewareMessageStub = &stub_class_type<PyChatMessage>;
constexpr StubTypeFn kMiddlewareOptionsStub = &stub_class_type<PyCompletionOptions>;
constexpr StubTypeFn kMiddlewareResponseStub = &stub_class_type<PyCompletionResponse>;
constexpr StubTypeFn kMiddlewareRetryStub = &stub_class_type<PyRetryConfig>;
constexpr StubTypeFn kMiddlewareCacheStub = &stub_class_type<PyCacheConfig>;
constexpr StubTypeFn kStackStub = &stub_class_type<PyMiddlewareStack>;

constexpr ParameterStub kMiddlewareRetryParams[] = {
    {"config", ParamKind::PositionalOrKeyword, &stub_optional<kMiddlewareRetryStub>, &stub_default_none}};
constexpr ParameterStub kMiddlewareCacheParams[] = {
    {"config", ParamKind::PositionalOrKeyword, &stub_optional<kMiddlewareCacheStub>, &stub_default_none}};
// Shared by both `wrap` methods and by the stack's `apply`, so an edit here changes three
// signatures.
constexpr ParameterStub kModelParams[] = {{"model", ParamKind::PositionalOrKeyword, kMiddlewareModelStub}};
// Has to match the binding of `Middleware.apply`, including the None default that lets `options`
// be left out.
constexpr ParameterStub kApplyParams[] = {
    {"model", ParamKind::PositionalOrKeyword, kMiddlewareModelStub},
    {"messages", ParamKind::PositionalOrKeyword, &stub_list<kMiddlewareMessageStub>},
    {"options", ParamKind::PositionalOrKeyword, &stub_optional<kMiddlewareOptionsStub>, &stub_default_none}};
// Typed as any value because the binding accepts every object with a callable `apply`, whether or
// not it derives from Middleware.
constexpr ParameterStub kLayerParams[] = {{"middleware", ParamKind::PositionalOrKeyword, stub_any}};

// The constructor parameters are listed under `__new__`, although the binding reads `config` in
// `__init__`.
constexpr MethodStub kRetryMiddlewareMethods[] = {
    {"__new__", kMiddlewareRetryParams, nullptr, "", MethodKind::Constructor},
    {"wrap", kModelParams, kMiddlewareModelStub, "A new CompletionModel that retries the model's transient failures."}};
DROVIK_STUB_METHOD_BLOCK(PyRetryMiddleware, .methods = kRetryMiddlewareMethods);
constexpr MethodStub kCacheMiddlewareMethods[] = {
    {"__new__", kMiddlewareCacheParams, nullptr, "", MethodKind::Constructor},
    {"wrap", kModelParams, kMiddlewareModelStub, "A new CompletionModel with a response cache of its own."}};
DROVIK_STUB_METHOD_BLOCK(PyCacheMiddleware, .methods = kCacheMiddlewareMethods);
// `apply` is declared as a coroutine, the form an override takes, although the base method raises
// straight away.
constexpr MethodStub kMiddlewareMethods[] = {
    {"__new__", {}, nullptr, "", MethodKind::Constructor},
    {"__init__", {}, stub_none, "Does nothing."},
    {"apply", kApplyParams, &stub_coroutine<kMiddlewareResponseStub>, "Handle one completion; subclasses override this."}};
DROVIK_STUB_METHOD_BLOCK(PyMiddleware, .methods = kMiddlewareMethods);
// The three adding methods are typed as returning the stack, so type checkers accept chained
// calls.
constexpr MethodStub kStackMethods[] = {
    {"__new__", {}, nullptr, "", MethodKind::Constructor},
    {"layer", kLayerParams, kStackStub, "Append a layer; returns the stack."},
    {"with_retry", kMiddlewareRetryParams, kStackStub, "Append a retry layer; returns the stack."},
    {"with_cache", kMiddlewareCacheParams, kStackStub, "Append a response-cache layer; returns the stack."},
    {"apply", kModelParams, kMiddlewareModelStub, "A new CompletionModel with every layer around the model."},
    {"__len__", {}, stub_int, ""}};
DROVIK_STUB_METHOD_BLOCK(PyMiddlewareStack, .methods = kStackMethods);

}  // namespace

}  // namespace drovik::py
