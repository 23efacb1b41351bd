// The Python classes of the tensor-library embedding engine: TensorEmbedOptions and TensorEmbedModel.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "local/tensor/tensor_embed.hpp"
#include "py/llm/completion_model.hpp"
#include "py/llm/types.hpp"
#include "py/local/option_fields.hpp"
#include "py/run_usage.hpp"
#include "py/stub_meta.hpp"

namespace drovik::py::local {
namespace {

namespace tensor_eng = drovik::local::tensor;

// Exposes a text embedding engine to Python as an options class and a model class. Keyword
// arguments are turned into a plain C++ options value, which the model's constructor copies,
// validates and uses to load the engine before the Python object exists. The methods then start
// coroutines that own a reference to the model and hand back awaitables, with a callback turning
// the result into a Python value or a TensorEmbedError. The tables at the end describe the same
// classes for type stubs, so a change to a signature or property has to be made in both places.
struct PyTensorEmbedOptions {
  Borrowed<tensor_eng::TensorEmbedOptions> opts;
  explicit PyTensorEmbedOptions(tensor_eng::TensorEmbedOptions o) : opts(std::move(o)) {}
};
// Python-side holder of the engine model. Ownership is shared so that a coroutine started by a
// method keeps the model alive even if the Python object is dropped before it finishes.
struct PyTensorEmbedModel {
  std::shared_ptr<tensor_eng::TensorEmbedModel> model;
};

}  // namespace
}  // namespace drovik::py::local

namespace drovik::py {
// The specialisation has to stand in drovik::py, the namespace of the primary template, and ahead
// of the binding code that uses it; that is why the local namespace is closed and reopened around
// it.
template <>
struct ClassInfo<local::PyTensorEmbedOptions> : ClassInfoDefaults {
  static constexpr const char* name = "TensorEmbedOptions";
};
template <>
struct ClassInfo<local::PyTensorEmbedModel> : ClassInfoDefaults {
  static constexpr const char* name = "TensorEmbedModel";
};
}  // namespace drovik::py

namespace drovik::py::local {
namespace {

using TO = tensor_eng::TensorEmbedOptions;

// Registers the keyword-only constructor, one property per option and the repr. A new option needs
// a constructor argument, a property line and entries in the stub tables below.
void define_tensor_options(nb_class_t<PyTensorEmbedOptions>& cls) {
  cls.def(
      "__init__",
      [](PyTensorEmbedOptions* self, nb::handle model_id, nb::handle device, nb::handle revision,
         nb::handle cache_dir) {
        // The options are gathered in a local first, because self is raw memory until the
        // placement new. If a conversion throws, no half-built object is left behind.
        TO o;
        o.model_id = opt_text(model_id, "model_id");
        o.device = opt_text(device, "device");
        o.revision = opt_text(revision, "revision");
        // The directory goes through the file-system text helper instead of opt_text, matching
        // path_option for the same field below.
        o.cache_dir = opt_fs_text(cache_dir, "cache_dir");
        new (self) PyTensorEmbedOptions(std::move(o));
      },
      nb::kw_only(), nb::arg("model_id").none() = nb::none(), nb::arg("device").none() = nb::none(),
      nb::arg("revision").none() = nb::none(), nb::arg("cache_dir").none() = nb::none());
  // The member pointer is a template argument, so each accessor is bound to its field at compile
  // time and the string gives just the Python name.
  text_option<PyTensorEmbedOptions, TO, &TO::model_id>(cls, "model_id");
  text_option<PyTensorEmbedOptions, TO, &TO::device>(cls, "device");
  text_option<PyTensorEmbedOptions, TO, &TO::revision>(cls, "revision");
  path_option<PyTensorEmbedOptions, TO, &TO::cache_dir>(cls, "cache_dir");
  cls.def("__repr__", [](const PyTensorEmbedOptions& s) {
    // The borrow is kept in a local so that both fields are read under the same one. The text
    // leaves out revision and cache_dir, so two different option sets can print alike.
    auto o = s.opts.borrow();
    return "TensorEmbedOptions(model_id=" + llmtypes::opt_quoted(o->model_id) +
           ", device=" + llmtypes::opt_quoted(o->device) + ")";
  });
}

constexpr ClassDef<PyTensorEmbedOptions> kTensorOptionsDef{
    .doc = DROVIK_DOC("TensorEmbedOptions(*, model_id=None, device=None, revision=None, cache_dir=None)",
                      "Options of the tensor-library embedding engine: the model-hub id (default "
                      "\"sentence-transformers/all-MiniLM-L6-v2\"), the device (\"cpu\"), the revision (\"main\")."),
    .define = &define_tensor_options};
DROVIK_PY_CLASS(PyTensorEmbedOptions, kTensorOptionsDef);

// Loads on the shared run time with the interpreter lock released (the model files are fetched and read).
Result<std::shared_ptr<tensor_eng::TensorEmbedEngine>, tensor_eng::TensorEmbedError> load_released(const TO& options) {
  // Declared first so that it is destroyed last: the interpreter lock is taken back after the load
  // has ended and the task is gone. Nothing in this function may touch a Python object.
  nb::gil_scoped_release released;
  auto task = tensor_eng::tensor_embed_load(options);
  // Waits for the load to finish, so the caller's options, passed in by reference, stay alive for
  // its whole length.
  return rt::Runtime::block_in_place([&] { return rt::Runtime::shared().block_on(std::move(task)); });
}

// Registers the model class. Construction is synchronous and includes the load, whereas embed,
// load, unload and is_loaded give awaitables.
void define_tensor_model(nb_class_t<PyTensorEmbedModel>& cls) {
  cls.def(
      "__init__",
      [](PyTensorEmbedModel* self, nb::handle options) {
        // With options left as None, this default-built value goes through the same validation and
        // load.
        TO o;
        if (!options.is_none()) {
          // The type is tested before inst_ptr, which reinterprets the object without checking it.
          if (!is_instance<PyTensorEmbedOptions>(options))
            llmtypes::throw_arg_mismatch("options", options, "TensorEmbedOptions");
          // Copies the options, so later changes to the Python object do not reach this model. The
          // borrow ends with this statement, before the load gives up the interpreter lock.
          o = *nb::inst_ptr<PyTensorEmbedOptions>(options)->opts.borrow();
        }
        // Validation comes first so that bad options raise without a load being started.
        if (auto v = tensor_eng::validate_tensor_embed_options(o); !v)
          raise_engine_error(ExcClass::TensorEmbedError, v.error().display());
        auto loaded = load_released(o);
        // This has to leave by throwing, since the next statement takes the loaded value without
        // another test.
        if (!loaded) raise_engine_error(ExcClass::TensorEmbedError, loaded.error().display());
        // The options are moved only now, as the load above still read them. The model receives
        // the engine already loaded.
        new (self) PyTensorEmbedModel{std::make_shared<tensor_eng::TensorEmbedModel>(std::move(o), std::move(loaded).value())};
      },
      nb::kw_only(), nb::arg("options").none() = nb::none(),
      DROVIK_DOC("__init__($self, /, *, options=None)",
                 "Load the model; `options` carries the model id, device, revision and cache directory."));
  add_local_engine_class(cls,
                         [](nb::handle h) -> llm::LocalModelHandle { return nb::inst_ptr<PyTensorEmbedModel>(h)->model; });
  cls.def_prop_ro(
      "model_id", [](const PyTensorEmbedModel& s) { return s.model->model_id(); },
      "Get the model identifier (HuggingFace repo id).");
  cls.def_prop_ro(
      "dimensions", [](const PyTensorEmbedModel& s) { return s.model->dimensions(); },
      "Get the dimensionality of the produced embedding vectors.");
  cls.def(
      "embed",
      [](PyTensorEmbedModel& s, nb::handle texts) {
        // The texts are copied into C++ strings while the interpreter lock is held, so the
        // coroutine needs no Python objects and later edits to the caller's list have no effect.
        std::vector<std::string> list;
        for (nb::object& t : llmtypes::arg_sequence(texts, "texts", "str",
                                                    [](nb::handle h) { return PyUnicode_Check(h.ptr()) != 0; }))
          list.push_back(llmtypes::utf8_of(t));
        // Taken in the calling context before the coroutine is made, so a failure here raises from
        // the call itself and not from the awaitable.
        SharedLocals locals = locals_or_throw();
        // Counted in the run of the step that makes the call, as an EmbeddingModel's calls are.
        std::shared_ptr<llm::EmbeddingModel> model = with_run_usage(std::shared_ptr<llm::EmbeddingModel>(s.model));
        // The lambda captures nothing and takes its arguments by value, because parameters are
        // stored in the coroutine frame while captures would die with the closure when this method
        // returns. The frame's copy of the pointer keeps the model alive across the await.
        auto body = [](std::shared_ptr<llm::EmbeddingModel> m,
                       std::vector<std::string> t) -> rt::Task<llm::LlmResult<llm::EmbeddingResponse>> {
          auto task = m->embed(std::move(t));
          co_return co_await std::move(task);
        };
        return future_or_throw(future_into_py(
            locals, body(model, std::move(list)), [](llm::LlmResult<llm::EmbeddingResponse>&& r) -> PyOutcome {
              // An engine failure is returned as an outcome, not thrown, so it reaches Python
              // through the awaitable.
              if (!r) return unexpected(area_error(ExcClass::TensorEmbedError, r.error().to_string()));
              try {
                nb::object o = embedding_response_to_py(std::move(r).value());
                // release gives up the reference and steal adopts it, so the count stays balanced.
                return PyRef::steal(o.release().ptr());
              } catch (nb::python_error& e) {
                // Puts the caught exception back into the interpreter's error state so that fetch
                // can take it out as a value, which keeps it from escaping the callback as a C++
                // exception.
                e.restore();
                return unexpected(PyErrValue::fetch());
              }
            }));
      },
      nb::arg("texts").none(),
      DROVIK_DOC("embed($self, texts)",
                 "Embed one or more texts.\n\ntexts: A list of strings to embed.\n\n"
                 "Returns an :class:`EmbeddingResponse` with embeddings, model, and usage."));
  cls.def(
      "load",
      [](PyTensorEmbedModel& s) {
        SharedLocals locals = locals_or_throw();
        auto body = [](std::shared_ptr<tensor_eng::TensorEmbedModel> m) -> rt::Task<Result<void, tensor_eng::TensorEmbedError>> {
          // Asks the model for its engine just to learn whether that succeeds; the engine obtained
          // is dropped and success carries no value.
          auto task = m->engine();
          auto e = co_await std::move(task);
          if (!e) co_return unexpected(e.error());
          co_return Result<void, tensor_eng::TensorEmbedError>{};
        };
        return future_or_throw(future_into_py(locals, body(s.model),
                                              [](Result<void, tensor_eng::TensorEmbedError>&& r) -> PyOutcome {
                                                if (!r)
                                                  return unexpected(
                                                      area_error(ExcClass::TensorEmbedError, r.error().display()));
                                                return unit_outcome();
                                              }));
      },
      DROVIK_DOC("load($self)", "Load the model weights into memory / VRAM. Idempotent."));
  cls.def(
      "unload", [](PyTensorEmbedModel& s) { return local_unit_call(s.model, false, ExcClass::TensorEmbedError); },
      DROVIK_DOC("unload($self)", "Drop the loaded model and free its memory / VRAM."));
  // The result is awaitable, as the stub table states. Testing it without await would test the
  // coroutine object, not the answer.
  cls.def(
      "is_loaded", [](PyTensorEmbedModel& s) { return local_is_loaded(s.model); },
      DROVIK_DOC("is_loaded($self)", "Whether the model is currently loaded."));
  cls.def("__repr__", [](const PyTensorEmbedModel& s) {
    return "TensorEmbedModel(model_id='" + s.model->model_id() + "', dimensions=" +
           std::to_string(s.model->dimensions()) + ")";
  });
}

constexpr ClassDef<PyTensorEmbedModel> kTensorModelDef{
    .doc = DROVIK_DOC("TensorEmbedModel(*, options=None)",
                      "A local text embedding model that runs fully on-device on the tensor library (ggml); no API "
                      "key is required.\n\n"
                      "    model = TensorEmbedModel(options=TensorEmbedOptions(model_id=\"BAAI/bge-small-en-v1.5\"))\n"
                      "    response = await model.embed([\"Hello\", \"world\"])"),
    .define = &define_tensor_model};
DROVIK_PY_CLASS(PyTensorEmbedModel, kTensorModelDef);

}  // namespace
}  // namespace drovik::py::local

// ---- stub records ------------------------------------------------------------------------------------------

namespace drovik::py::local {
namespace {

// Named constants of function-pointer type, so that they can serve as template arguments to
// stub_optional and stub_coroutine below.
constexpr StubTypeFn kTensorOptionsStub = &stub_class_type<PyTensorEmbedOptions>;
constexpr StubTypeFn kEmbeddingResponseStub = &stub_class_type<PyEmbeddingResponse>;
// The type load and unload resolve to: success is an empty tuple, not None.
constexpr StubTypeFn kEmptyTupleStub = &stub_text<"tuple[()]">;
constexpr ParameterStub kTensorEmbedModelCtorParams[] = {
    {"options", ParamKind::KeywordOnly, &stub_optional<kTensorOptionsStub>, &stub_default_none}};
// No default is given, which marks texts as required, in line with the binding's nb::arg without a
// value.
constexpr ParameterStub kTensorEmbedEmbedParams[] = {{"texts", ParamKind::PositionalOrKeyword, &stub_sequence<stub_str>}};
constexpr MemberStub kTensorEmbedModelGetters[] = {
    {"model_id", stub_str, "Get the model identifier (HuggingFace repo id)."},
    {"dimensions", stub_int, "Get the dimensionality of the produced embedding vectors."}};
constexpr MethodStub kTensorEmbedModelMethods[] = {
    {"__init__", kTensorEmbedModelCtorParams, stub_none, ""},
    {"embed", kTensorEmbedEmbedParams, &stub_coroutine<kEmbeddingResponseStub>, "Embed one or more texts."},
    {"load", {}, &stub_coroutine<kEmptyTupleStub>, "Load the model weights into memory / VRAM. Idempotent."},
    {"unload", {}, &stub_coroutine<kEmptyTupleStub>, "Drop the loaded model and free its memory / VRAM."},
    {"is_loaded", {}, &stub_coroutine<stub_bool>, "Whether the model is currently loaded."}};
DROVIK_STUB_METHOD_BLOCK(PyTensorEmbedModel, .getters = kTensorEmbedModelGetters, .methods = kTensorEmbedModelMethods);


// ---- stub metadata of the option classes and the providers' resolved settings ----------------------------

constexpr ParameterStub kTensorEmbedOptionsParams[] = {
    {"model_id", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"device", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"revision", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"cache_dir", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none}};
// One table serves as both getters and setters, because these options can be read and assigned.
// The model's getters above have no setter counterpart.
constexpr MemberStub kTensorEmbedOptionsFields[] = {
    {"model_id", &stub_optional<stub_str>},
    {"device", &stub_optional<stub_str>},
    {"revision", &stub_optional<stub_str>},
    {"cache_dir", &stub_optional<stub_str>}};
// The constructor is described here as __new__ with its own method kind and no return type
// function, unlike the model's __init__ entry.
constexpr MethodStub kTensorEmbedOptionsMethods[] = {{"__new__", kTensorEmbedOptionsParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyTensorEmbedOptions, .getters = kTensorEmbedOptionsFields, .setters = kTensorEmbedOptionsFields, .methods = kTensorEmbedOptionsMethods);

}  // namespace
}  // namespace drovik::py::local
