/*
 * Gives Python an EmbeddingModel class that covers two kinds of model: one made by a factory,
 * which carries an engine model in `inner`, and one described in Python, which carries only a
 * config and a dimension count. Texts from Python are copied into C++ strings, handed to the
 * engine model's embed() as a task, and returned to the caller as an awaitable. When the engine
 * needs a Python subclass, the object is wrapped in PyEmbeddingModelAdapter, which calls the
 * subclass's own embed(), waits for its coroutine and decodes what comes back. Both kinds share
 * EmbeddingModelState, reached through borrow guards, and a set `inner` takes precedence over the
 * Python-side fields. The last two sections add helper functions for tests and the tables that
 * describe the class for type stubs.
 */
#include "py/llm/embedding_model.hpp"

#include <nanobind/stl/string.h>

#include <utility>

#include "llm/http/curl_client.hpp"
#include "llm/http/provider_errors.hpp"
#include "llm/openai/compat.hpp"
#include "llm/openai/embeddings.hpp"
#include "llm/openai/provider.hpp"
#include "py/bridge.hpp"
#include "py/llm/completion_model.hpp"
#include "py/run_usage.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/options.hpp"
#include "py/llm_error_map.hpp"
#include "py/local/factories.hpp"

namespace drovik::py {

namespace nb = nanobind;

// ---- engine-side services -------------------------------------------------------------------------------------

bool is_embedding_model(nb::handle obj) { return obj.is_valid() && is_instance<PyEmbeddingModel>(obj); }

// The engine model's id wins, then the configured one. A Python-defined model that named none
// gives an empty string, not the "subclass" id its adapter reports.
std::string embedding_model_id_string(const EmbeddingModelState& state) {
  if (state.inner) return state.inner->model_id();
  if (state.config && state.config->model_id) return *state.config->model_id;
  return {};
}

// The borrow guard is a temporary that lives to the end of the return expression, so the id is
// copied out while the state is still borrowed.
std::string embedding_model_id_string(nb::handle obj) {
  return embedding_model_id_string(*nb::inst_ptr<PyEmbeddingModel>(obj)->state.borrow());
}

// 0 means that a Python-defined model never stated its size, not that its vectors are empty.
std::size_t embedding_dimensions(const EmbeddingModelState& state) {
  if (state.inner) return state.inner->dimensions();
  return state.dimensions.value_or(0);
}

// Gives the engine something it can call for either kind of object. A factory-made model hands out
// its own shared `inner`; any other object gets a new adapter on each call, holding a strong
// reference to the Python object. Id and dimensions are copied into the adapter here, so a later
// __init__ does not change an adapter already made. Example: a subclass initialised with only
// dimensions=384 yields an adapter with id "subclass" and 384 dimensions.
std::shared_ptr<llm::EmbeddingModel> shared_embedding_model(nb::handle obj) {
  auto st = nb::inst_ptr<PyEmbeddingModel>(obj)->state.borrow();
  if (st->inner) return st->inner;
  std::string id = st->config && st->config->model_id ? *st->config->model_id : std::string("subclass");
  return std::make_shared<PyEmbeddingModelAdapter>(PyRef::borrow(obj.ptr()), std::move(id),
                                                   st->dimensions.value_or(0));
}

// Null for a model defined in Python; callers that need an engine model in that case use
// shared_embedding_model instead.
std::shared_ptr<llm::EmbeddingModel> inner_embedding_model(nb::handle obj) {
  return nb::inst_ptr<PyEmbeddingModel>(obj)->state.borrow()->inner;
}

// Setting `inner` is what marks the object as factory-made: from then on __init__ leaves its state
// alone and embed() goes straight to the engine model.
nb::object make_embedding_model(std::shared_ptr<llm::EmbeddingModel> inner) {
  EmbeddingModelState st;
  st.inner = std::move(inner);
  return make_instance<PyEmbeddingModel>(std::move(st));
}

// Copies a Python sequence of str into owned UTF-8 strings, so the task can use them later without
// touching Python objects. An empty sequence gives an empty vector; one item of another type
// rejects the whole argument.
std::vector<std::string> read_texts(nb::handle texts, const char* param) {
  // A str is itself a sequence, so without its own test "abc" would be read as the three texts
  // "a", "b" and "c".
  if (!texts.is_valid() || PyUnicode_Check(texts.ptr()) || !PySequence_Check(texts.ptr()))
    llmtypes::throw_arg_type_error(param, "expected a sequence of str");
  // A list or tuple comes back as itself and other sequences are copied into a list; either way
  // `seq` owns a reference that keeps the borrowed items below alive.
  nb::object seq = nb::steal(PySequence_Fast(texts.ptr(), "expected a sequence of str"));
  if (!seq.is_valid()) throw nb::python_error();
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* it = PySequence_Fast_GET_ITEM(seq.ptr(), i);
    if (!PyUnicode_Check(it)) llmtypes::throw_arg_type_error(param, "expected a sequence of str");
    Py_ssize_t len = 0;
    // The buffer belongs to the str object, hence the copy. Passing the length keeps embedded NUL
    // characters, and a str with lone surrogates has no UTF-8 form, so it raises here.
    const char* s = PyUnicode_AsUTF8AndSize(it, &len);
    if (!s) throw nb::python_error();
    out.emplace_back(s, static_cast<std::size_t>(len));
  }
  return out;
}

namespace {

// The model's embed, with the model held until it has ended.
rt::Task<llm::LlmResult<llm::EmbeddingResponse>> model_embed(std::shared_ptr<llm::EmbeddingModel> model,
                                                             std::vector<std::string> texts) {
  // The call is made in its own statement because `model` is moved in the next one; inside a
  // single argument list the move could be evaluated before the call.
  auto call = model->embed(std::move(texts));
  return rt::keeping(std::move(model), std::move(call));
}

PyOutcome embedding_outcome(llm::LlmResult<llm::EmbeddingResponse>&& r) {
  return model_call_outcome(std::move(r), &embedding_response_to_py);
}

// Same result as embedding_outcome on success, but an error the bridge would class as General is
// re-labelled as an LLM error with the same text. Errors that already have a more specific kind
// keep it.
PyOutcome embedding_outcome_llm_errors(llm::LlmResult<llm::EmbeddingResponse>&& r) {
  if (r) return embedding_outcome(std::move(r));
  BindingError b = into_bridge_error(r.error());
  if (b.kind == BindingError::Kind::General) b = BindingError::llm(std::move(b.text));
  return unexpected(binding_error_to_py_err(std::move(b)));
}

// Common path of the embed entry points: takes the caller's event loop context, wraps the model
// for usage accounting, starts from model_embed and returns a Python awaitable. `outcome` decides
// how the finished result or error becomes a Python value or exception.
template <class Outcome>
nb::object embed_texts(std::shared_ptr<llm::EmbeddingModel> model, std::vector<std::string> texts, Outcome outcome) {
  // Taken first, so a caller without usable loop context gets the exception before the model is
  // asked to do anything.
  SharedLocals locals = locals_or_throw();
  // A local engine's call, with the usage and span notes of a run's step around it, starts on the caller's loop:
  // its work is the blocking pool's, whose thread wakes the loop at the end.
  const bool via_pool = model->computes_on_blocking_pool();
  // The pool question above is put to the model itself, before it is moved in here and replaced by
  // what with_run_usage returns.
  model = with_run_usage(std::move(model));
  auto body = model_embed(std::move(model), std::move(texts));
  if (via_pool)
    return future_or_throw(future_into_py_with_locals_via_pool(std::move(locals), std::move(body), outcome));
  return future_or_throw(future_into_py_with_locals(std::move(locals), std::move(body), outcome));
}

}  // namespace

// For callers that already hold converted texts, such as embedding_model_embed.
nb::object embed_texts_with_model(std::shared_ptr<llm::EmbeddingModel> model, std::vector<std::string> texts) {
  return embed_texts(std::move(model), std::move(texts), &embedding_outcome);
}

// A bad `texts` argument raises right here, at the call, and not when the awaitable is awaited.
nb::object embed_with_model(std::shared_ptr<llm::EmbeddingModel> model, nb::handle texts) {
  return embed_texts_with_model(std::move(model), read_texts(texts));
}

// Differs from embed_with_model only in the error mapping: general failures reach Python as LLM
// errors.
nb::object embed_with_model_llm_errors(std::shared_ptr<llm::EmbeddingModel> model, nb::handle texts) {
  return embed_texts(std::move(model), read_texts(texts), &embedding_outcome_llm_errors);
}

// ---- the adapter over a Python subclass -------------------------------------------------------------------------

PyEmbeddingModelAdapter::PyEmbeddingModelAdapter(PyRef object, std::string model_id, std::size_t dimensions)
    : object_(std::move(object)), model_id_(std::move(model_id)), dimensions_(dimensions) {}

namespace {

// Failures of a Python subclass are reported as provider errors under the provider name
// "subclass", so they travel the same path as errors of the engine's own models.
llm::DrovikError embedding_model_subclass_error(std::string message) {
  return llm::DrovikError::provider("subclass", std::move(message));
}

// Calls the subclass's embed() with a new list of str and returns the new reference it gives,
// normally a coroutine that has not run yet. Needs the GIL. On failure it returns null with a
// RuntimeError set whose text contains the original error.
PyObject* call_subclass_embed(PyObject* obj, const std::vector<std::string>& texts) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(texts.size()));
  if (!list) goto failed;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The "replace" handler turns invalid UTF-8 into U+FFFD, so a bad byte in one text does not
    // fail the whole call.
    PyObject* s = PyUnicode_DecodeUTF8(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()), "replace");
    if (!s) {
      // Releasing a partly filled list is fine: slots not yet set are NULL and list deallocation
      // skips them.
      Py_DECREF(list);
      goto failed;
    }
    // Steals the reference to `s`, so there is no matching decref.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
  }
  {
    // With a lone "O" format a tuple would be spread into several arguments; a list is passed as
    // the single `texts` argument.
    PyObject* r = PyObject_CallMethod(obj, "embed", "O", list);
    Py_DECREF(list);
    if (r) return r;
  }
// Reached with a Python error pending, both by the jumps above and by falling through when embed()
// itself raised. The error is rendered to text before the new RuntimeError takes its place.
failed:
  std::string inner = render_pending_error();
  std::string text = "subclass embed() raised before yielding a coroutine: " + inner;
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  return nullptr;
}

// The fields of a dataclass instance as a dict (field name -> value of the instance's __dict__).
nb::object dataclass_fields_dict(nb::handle obj) {
  // The field table is used only for its names; the values come from the instance's __dict__. An
  // instance without a __dict__ raises here, and decode_subclass_embedding turns that into its
  // error text.
  nb::object fields = nb::steal(PyObject_GetAttrString(obj.ptr(), "__dataclass_fields__"));
  if (!fields.is_valid()) throw nb::python_error();
  nb::object inst = nb::steal(PyObject_GetAttrString(obj.ptr(), "__dict__"));
  if (!inst.is_valid()) throw nb::python_error();
  nb::dict out;
  nb::object keys = nb::steal(PyMapping_Keys(fields.ptr()));
  if (!keys.is_valid()) throw nb::python_error();
  for (nb::handle k : keys) {
    // A declared field with no entry in the instance's __dict__ is left out instead of failing,
    // which leaves it to the mapping decoder to judge whether the field was needed.
    PyObject* v = PyObject_GetItem(inst.ptr(), k.ptr());
    if (!v) {
      PyErr_Clear();
      continue;
    }
    out[k] = nb::steal(v);
  }
  return out;
}

// Accepts three shapes, tried in order: a real EmbeddingResponse, a dataclass instance, then a
// mapping. The last two are decoded by the same mapping code. Whatever goes wrong, including a
// Python exception raised while reading the object, ends as a subclass provider error with the
// reason in `why`.
llm::LlmResult<llm::EmbeddingResponse> decode_subclass_embedding(PyRef result) {
  return with_gil_blocking([&]() -> llm::LlmResult<llm::EmbeddingResponse> {
    // Moved into a local of the lambda so that the last reference is dropped while the GIL is
    // still held, not when the outer parameter is destroyed.
    PyRef held = std::move(result);
    nb::handle h(held.get());
    std::string why;
    try {
      // Tried first because an EmbeddingResponse needs no field-by-field decoding.
      if (auto direct = embedding_response_from_py(h)) return std::move(*direct);
      nb::object source;
      if (PyObject_HasAttrString(h.ptr(), "__dataclass_fields__")) {
        source = dataclass_fields_dict(h);
      } else if (PyMapping_Check(h.ptr()) && !PySequence_Check(h.ptr())) {
        source = nb::borrow(h);
      } else if (PyDict_Check(h.ptr())) {
        source = nb::borrow(h);
      }
      if (source.is_valid()) {
        auto d = embedding_response_from_mapping(source);
        if (d) return std::move(d).value();
        why = d.error().message;
      } else {
        why = std::string("expected EmbeddingResponse, a dataclass or a mapping, got ") + Py_TYPE(h.ptr())->tp_name;
      }
    } catch (nb::python_error& e) {
      // Puts the caught exception back as the pending Python error, which is where
      // render_pending_error reads it from.
      e.restore();
      why = render_pending_error();
    }
    return unexpected(embedding_model_subclass_error(
        "failed to decode subclass embed() result: " +
        render_as(PyExc_ValueError, "subclass embed() must return EmbeddingResponse or a compatible dict: " + why)));
  });
}

}  // namespace

// Runs the subclass's Python embed() for the engine: host_await makes the call and waits for the
// coroutine, then the result is decoded. Each phase in which it can fail gets its own wording, so
// the message tells a failed setup from an embed() that is not async and from one that raised
// while running.
rt::Task<llm::LlmResult<llm::EmbeddingResponse>> PyEmbeddingModelAdapter::embed(std::vector<std::string> texts) {
  // A plain pointer is enough because `object_` owns the reference for as long as the adapter
  // lives, and model_embed keeps the adapter alive until the task has ended.
  PyObject* obj = object_.get();
  // `texts` is captured by reference: it is a coroutine parameter, so it lives in the coroutine
  // frame across the co_await below.
  std::function<PyObject*()> call = [obj, &texts]() -> PyObject* { return call_subclass_embed(obj, texts); };
  auto wait = host_await(std::move(call));
  auto r = co_await std::move(wait);
  if (!r) {
    HostFailure f = std::move(r).error();
    switch (f.phase) {
      case HostPhase::Call:
      case HostPhase::Loop: co_return unexpected(embedding_model_subclass_error("dispatch setup failed: " + f.rendered));
      case HostPhase::Handover: {
        std::string text = "subclass embed() must be an async def returning a coroutine: " + f.rendered;
        // Rendering goes through a Python exception type, so it needs the GIL, which this
        // coroutine does not otherwise hold at this point.
        std::string rendered = with_gil_blocking([&]() { return render_as(PyExc_TypeError, text); });
        co_return unexpected(embedding_model_subclass_error("dispatch setup failed: " + rendered));
      }
      case HostPhase::Raised:
        co_return unexpected(embedding_model_subclass_error("subclass embed() raised: " + f.rendered));
    }
  }
  co_return decode_subclass_embedding(std::move(r).value());
}

// ---- the Python class ---------------------------------------------------------------------------------------------

namespace {

PyEmbeddingModel& embedding_model_self_of(nb::handle self) { return *nb::inst_ptr<PyEmbeddingModel>(self); }

// Records what a Python-defined model says about itself. Calling it again replaces the whole
// config, so an argument left out the second time goes back to unset.
void embedding_model_init(nb::handle self, nb::handle model_id, nb::handle dimensions, nb::handle base_url,
                          nb::handle pricing, nb::handle vram_estimate_bytes) {
  llm::ProviderConfig cfg;
  cfg.model_id = opt_str_arg(model_id, "model_id");
  auto dims = opt_u64_arg(dimensions, "dimensions");
  cfg.base_url = opt_str_arg(base_url, "base_url");
  cfg.pricing = optional_model_pricing_from_py(pricing, "pricing");
  cfg.vram_estimate_bytes = opt_u64_arg(vram_estimate_bytes, "vram_estimate_bytes");
  // The borrow is taken only after the arguments are converted, so Python code run by a conversion
  // cannot meet a state that is already mutably borrowed. It also means that a wrong argument type
  // raises even on a factory-made model.
  auto st = embedding_model_self_of(self).state.borrow_mut();
  // A factory-made model keeps its engine model's id and size; the arguments are checked and then
  // dropped.
  if (st->inner) return;
  st->dimensions = dims ? std::optional<std::size_t>(static_cast<std::size_t>(*dims)) : std::nullopt;
  st->config = std::move(cfg);
}

// The embed() that Python sees on factory-made models. A subclass is expected to override it; if
// it does not, or calls it through super(), `inner` is null and NotImplementedError is raised at
// the call. Texts are read first, so a wrong argument type is reported before the missing
// override.
nb::object embedding_model_embed(nb::handle self, nb::handle texts) {
  std::vector<std::string> list = read_texts(texts);
  // Copying the shared pointer lets the borrow end with this statement, so the state is not
  // borrowed while the embedding runs.
  std::shared_ptr<llm::EmbeddingModel> inner = embedding_model_self_of(self).state.borrow()->inner;
  if (!inner) {
    PyErr_SetString(PyExc_NotImplementedError, "subclass must override embed()");
    throw nb::python_error();
  }
  return embed_texts_with_model(std::move(inner), std::move(list));
}

// Uses the overloads that take the state, so one borrow serves both values. A Python-defined model
// with only model_id='m' prints EmbeddingModel(model_id='m', dimensions=0).
std::string embedding_repr(nb::handle self) {
  auto st = embedding_model_self_of(self).state.borrow();
  return "EmbeddingModel(model_id='" + embedding_model_id_string(*st) +
         "', dimensions=" + std::to_string(embedding_dimensions(*st)) + ")";
}

// ---- factories ------------------------------------------------------------------------------------------------

nb::object openai_embedding(nb::handle options, nb::handle model, nb::handle dimensions) {
  llm::ProviderOptions o = read_provider_options(options, true);
  std::optional<std::string> model_name = opt_str_arg(model, "model");
  std::optional<std::uint64_t> dims = opt_u64_arg(dimensions, "dimensions");
  // The key is settled before the HTTP client is built, so a key that cannot be resolved raises
  // without any client being made.
  auto key = llm::resolve_provider_api_key("openai", o.api_key);
  if (!key) throw_llm_error(key.error());
  llm::HttpClientConfig cfg;  // 60 s request, 10 s connect, no user agent
  auto client = llm::DefaultHttpClient::with_config(cfg);
  if (!client) throw_llm_error(client.error());
  // The options' model and base URL apply when given (the `model` argument wins over the options' model).
  std::string name = model_name ? *model_name : o.model.value_or("text-embedding-3-small");
  std::string base = o.base_url.value_or(std::string(llm::kOpenAiBaseUrl));
  // The last argument tells the model whether the caller chose the size. With dimensions=256 it
  // receives 256 and true; with none given it receives 1536 and false.
  auto m = std::make_shared<llm::OpenAiEmbeddingModel>(std::move(key).value(), std::move(base), std::move(name),
                                                       std::move(client).value(),
                                                       static_cast<std::size_t>(dims.value_or(1536)), dims.has_value());
  return make_embedding_model(std::move(m));
}

// One factory body for the providers that differ only by name. The provider's defaults are left to
// embedding_model_for_provider, and its failure becomes a Python exception here.
template <const char* Name>
nb::object compat_embedding(nb::handle options) {
  llm::ProviderOptions o = read_provider_options(options, true);
  auto m = llm::embedding_model_for_provider(Name, std::move(o));
  if (!m) throw_llm_error(m.error());
  std::shared_ptr<llm::EmbeddingModel> inner = std::move(m).value();
  return make_embedding_model(std::move(inner));
}

// Named arrays because a string literal cannot be a `const char*` template argument; the argument
// has to point to an object with static storage.
constexpr char kTogether[] = "together";
constexpr char kCohere[] = "cohere";
constexpr char kFireworks[] = "fireworks";

nb::object local_embedding(nb::handle options) { return local::local_embedding_model(options); }

void define_embedding_model(nb_class_t<PyEmbeddingModel>& cls) {
  cls.def_static(
      "__new__",
      [](nb::handle type, nb::args, nb::kwargs) {
        // Allocates raw storage for the requested type, which may be a Python subclass; the C++
        // object is not constructed yet.
        nb::object obj = nb::inst_alloc(type);
        if (!obj.is_valid()) throw nb::python_error();
        EmbeddingModelState st;
        // An empty config gives a usable state even to a subclass whose __init__ never calls
        // super().__init__(): its id reads as empty and its dimensions as 0.
        st.config = llm::ProviderConfig{};
        new (nb::inst_ptr<PyEmbeddingModel>(obj)) PyEmbeddingModel(std::move(st));
        // Must follow the placement new: it tells nanobind that the object is constructed and has
        // to be destroyed with the instance.
        nb::inst_mark_ready(obj);
        return obj;
      });  // no parameter names: a subclass's own keywords (also one called "cls") pass through to its __init__
  // Each argument may be left out or passed as None with the same effect.
  cls.def("__init__", &embedding_model_init, nb::kw_only(), nb::arg("model_id").none() = nb::none(),
          nb::arg("dimensions").none() = nb::none(), nb::arg("base_url").none() = nb::none(),
          nb::arg("pricing").none() = nb::none(), nb::arg("vram_estimate_bytes").none() = nb::none(),
          DROVIK_DOC("__init__($self, /, *, model_id=None, dimensions=None, base_url=None, pricing=None, "
                     "vram_estimate_bytes=None)",
                     "Describe an embedding model defined in Python (no effect on factory-made models)."));
  cls.def_prop_ro(
      "model_id", [](nb::handle self) { return embedding_model_id_string(self); }, "Get the model ID.");
  cls.def_prop_ro(
      "dimensions", [](nb::handle self) { return embedding_dimensions(*embedding_model_self_of(self).state.borrow()); },
      "Get the output dimensionality of the embedding model.");
  cls.def("__repr__", &embedding_repr);
  // None is let through so that read_texts rejects it with the same "expected a sequence of str"
  // error as other wrong types.
  cls.def("embed", &embedding_model_embed, nb::arg("texts").none(),
          DROVIK_DOC("embed($self, texts)", "Embed one or more texts."));
  cls.def_static("openai", &openai_embedding, nb::kw_only(), nb::arg("options").none() = nb::none(),
                 nb::arg("model").none() = nb::none(), nb::arg("dimensions").none() = nb::none(),
                 DROVIK_DOC("openai(*, options=None, model=None, dimensions=None)",
                            "Create an OpenAI embedding model.\n\n`options` is an optional ProviderOptions; `model` "
                            "defaults to \"text-embedding-3-small\" and `dimensions` to 1536."));
  cls.def_static("together", &compat_embedding<kTogether>, nb::kw_only(), nb::arg("options").none() = nb::none(),
                 DROVIK_DOC("together(*, options=None)",
                            "Create a Together AI embedding model.\n\n`options` is an optional ProviderOptions."));
  cls.def_static("cohere", &compat_embedding<kCohere>, nb::kw_only(), nb::arg("options").none() = nb::none(),
                 DROVIK_DOC("cohere(*, options=None)",
                            "Create a Cohere embedding model.\n\n`options` is an optional ProviderOptions."));
  cls.def_static("fireworks", &compat_embedding<kFireworks>, nb::kw_only(), nb::arg("options").none() = nb::none(),
                 DROVIK_DOC("fireworks(*, options=None)",
                            "Create a Fireworks AI embedding model.\n\n`options` is an optional ProviderOptions."));
  cls.def_static("local", &local_embedding, nb::kw_only(), nb::arg("options").none() = nb::none(),
                 DROVIK_DOC("local(*, options=None)",
                            "Create a local embedding model (ONNX Runtime, no API key required).\n\n"
                            "    EmbeddingModel.local()\n"
                            "    EmbeddingModel.local(options=EmbedOptions(model_name=\"BGESmallENV15\"))"));
}

// Subclassing has to be allowed, since overriding embed() in Python is how a model gets to
// PyEmbeddingModelAdapter.
constexpr ClassDef<PyEmbeddingModel> kEmbeddingModelDef{
    .doc = DROVIK_DOC("EmbeddingModel(*_args, **_kwargs)", "A text embedding model."),
    .subclassable = true,
    .define = &define_embedding_model};
DROVIK_PY_CLASS(PyEmbeddingModel, kEmbeddingModelDef);

}  // namespace

}  // namespace drovik::py

// ---- private test entry point (helper module) ---------------------------------------------------------------------

#include "py/helper_module.hpp"

namespace drovik::py {
namespace {

// engine_embed(model, texts): awaitable of the engine-side embed of any EmbeddingModel object (a Python subclass
// through its adapter); a failure raises RuntimeError with the engine error's display text.
nb::object helper_engine_embed(nb::handle model, nb::handle texts) {
  // The check comes before shared_embedding_model, which reads the object as a PyEmbeddingModel
  // without testing its type.
  if (!is_embedding_model(model)) llmtypes::throw_arg_type_error("model", "expected EmbeddingModel");
  std::vector<std::string> list = read_texts(texts);
  std::shared_ptr<llm::EmbeddingModel> engine = shared_embedding_model(model);
  SharedLocals locals = locals_or_throw();
  // Goes to model_embed directly, so neither the usage wrapper nor the pool choice of embed_texts
  // applies. Success is converted by embedding_outcome, as for the public embed().
  return future_or_throw(future_into_py_with_locals(std::move(locals), model_embed(std::move(engine), std::move(list)),
                                        [](llm::LlmResult<llm::EmbeddingResponse>&& r) -> PyOutcome {
                                          if (!r)
                                            return unexpected(PyErrValue::lazy(PyExc_RuntimeError, r.error().to_string()));
                                          return embedding_outcome(std::move(r));
                                        }));
}

// Shows the id and size the engine sees. For a Python subclass that set neither, this is
// ("subclass", 0), while its own model_id property is an empty string.
nb::object helper_adapter_info(nb::handle model) {
  auto engine = shared_embedding_model(model);
  return nb::make_tuple(engine->model_id(), engine->dimensions());
}

int add_embedding_helpers(PyObject* m, const char*) {
  return guarded_item_add([m] {
    nb::module_ mod = nb::borrow<nb::module_>(m);
    mod.def("engine_embed", &helper_engine_embed, nb::arg("model"), nb::arg("texts").none());
    mod.def("embedding_adapter_info", &helper_adapter_info, nb::arg("model"));
    return 0;
  });
}
DROVIK_HELPER_ITEM("embedding_engine_helpers", &add_embedding_helpers);

}  // namespace
}  // namespace drovik::py

namespace drovik::py {
namespace {

// Constants, not plain functions calls, because they are also passed as template arguments to
// stub_optional and stub_coroutine below.
constexpr StubTypeFn kEmbeddingModelEmbeddingModelStub = &stub_class_type<PyEmbeddingModel>;
constexpr StubTypeFn kEmbeddingModelEmbeddingResponseStub = &stub_class_type<PyEmbeddingResponse>;
constexpr StubTypeFn kEmbeddingModelPricingStub = &stub_class_type<PyModelPricing>;
constexpr StubTypeFn kProviderOptionsStub = &stub_class_type<PyProviderOptions>;

// These tables are written separately from define_embedding_model, so a parameter added, renamed
// or given another default there has to be changed here too for the stubs to match.
constexpr ParameterStub kEmbeddingModelNewParams[] = {{"_args", ParamKind::VarPositional, stub_any},
                                        {"_kwargs", ParamKind::VarKeyword, stub_any}};
constexpr ParameterStub kEmbeddingModelInitParams[] = {
    {"model_id", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"dimensions", ParamKind::KeywordOnly, &stub_optional<stub_int>, &stub_default_none},
    {"base_url", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"pricing", ParamKind::KeywordOnly, &stub_optional<kEmbeddingModelPricingStub>, &stub_default_none},
    {"vram_estimate_bytes", ParamKind::KeywordOnly, &stub_optional<stub_int>, &stub_default_none}};
// Typed as a plain sequence of str although the binding lets None in, since None only leads to a
// TypeError.
constexpr ParameterStub kEmbeddingModelEmbedParams[] = {{"texts", ParamKind::PositionalOrKeyword, &stub_sequence<stub_str>}};
// Shared by together, cohere and fireworks, which take the same single argument.
constexpr ParameterStub kOptParams[] = {
    {"options", ParamKind::KeywordOnly, &stub_optional<kProviderOptionsStub>, &stub_default_none}};
constexpr ParameterStub kOpenAiParams[] = {
    {"options", ParamKind::KeywordOnly, &stub_optional<kProviderOptionsStub>, &stub_default_none},
    {"model", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"dimensions", ParamKind::KeywordOnly, &stub_optional<stub_int>, &stub_default_none}};
// Kept apart from kOptParams because local() takes a different options type, shown as Any.
constexpr ParameterStub kLocalParams[] = {
    {"options", ParamKind::KeywordOnly, &stub_optional<stub_any>, &stub_default_none}};
constexpr MemberStub kGetters[] = {{"model_id", stub_str, "Get the model ID."},
                                   {"dimensions", stub_int, "Get the output dimensionality of the embedding model."}};
// embed is described as returning a coroutine of EmbeddingResponse, the form a subclass's async
// override has.
constexpr MethodStub kMethods[] = {
    {"__new__", kEmbeddingModelNewParams, nullptr, "", MethodKind::Constructor},
    {"__init__", kEmbeddingModelInitParams, stub_none, "Describe an embedding model defined in Python."},
    {"embed", kEmbeddingModelEmbedParams, &stub_coroutine<kEmbeddingModelEmbeddingResponseStub>, "Embed one or more texts."},
    {"openai", kOpenAiParams, kEmbeddingModelEmbeddingModelStub, "Create an OpenAI embedding model.", MethodKind::Static},
    {"together", kOptParams, kEmbeddingModelEmbeddingModelStub, "Create a Together AI embedding model.", MethodKind::Static},
    {"cohere", kOptParams, kEmbeddingModelEmbeddingModelStub, "Create a Cohere embedding model.", MethodKind::Static},
    {"fireworks", kOptParams, kEmbeddingModelEmbeddingModelStub, "Create a Fireworks AI embedding model.", MethodKind::Static},
    {"local", kLocalParams, kEmbeddingModelEmbeddingModelStub, "Create a local embedding model.", MethodKind::Static},
};
DROVIK_STUB_METHOD_BLOCK(PyEmbeddingModel, .getters = kGetters, .methods = kMethods);

}  // namespace
}  // namespace drovik::py
