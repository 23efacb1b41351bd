// The Python classes of the ONNX embedding engine: its two option classes, the loaded model with its embed
// awaitable and the response, and EmbeddingModel.local over the same engine.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "local/onnx/onnx_embed.hpp"
#include "py/convert.hpp"
#include "py/llm/embedding_model.hpp"
#include "py/llm/types.hpp"
#include "py/local/factories.hpp"
#include "py/local/option_fields.hpp"
#include "py/stub_meta.hpp"

namespace drovik::py::local {
namespace {

namespace onnx_eng = drovik::local::onnx;

// Two classes over the same record, told apart by their names.
template <int Tag>
struct PyEmbedOptionsOf {
  // Tag is never read. It only makes the two aliases distinct C++ types, so each gets its own
  // ClassInfo and Python class, and is_instance can tell them apart although the stored record is
  // the same.
  Borrowed<onnx_eng::OnnxEmbedOptions> opts;
  explicit PyEmbedOptionsOf(onnx_eng::OnnxEmbedOptions o) : opts(std::move(o)) {}
};
using PyOnnxEmbedOptions = PyEmbedOptionsOf<0>;
using PyEmbedOptions = PyEmbedOptionsOf<1>;

struct PyOnnxEmbedModel {
  // Shared ownership matches what load returns. The same kind of pointer is handed to
  // make_embedding_model for the EmbeddingModel.local route.
  std::shared_ptr<onnx_eng::OnnxEmbedModel> model;
};
struct PyOnnxEmbedResponse {
  // One inner vector per embedding, kept as C++ floats. Python lists are built from it only when
  // the embeddings property is read.
  std::vector<std::vector<float>> embeddings;
  std::string model;
};

}  // namespace
}  // namespace drovik::py::local

namespace drovik::py {
// These specializations sit in drovik::py, outside the local namespace, because a template has to
// be specialized in its own namespace or an enclosing one. They must also come before the first
// use of ClassInfo for these types.
template <>
struct ClassInfo<local::PyOnnxEmbedOptions> : ClassInfoDefaults {
  static constexpr const char* name = "OnnxEmbedOptions";
};
template <>
struct ClassInfo<local::PyEmbedOptions> : ClassInfoDefaults {
  static constexpr const char* name = "EmbedOptions";
};
template <>
struct ClassInfo<local::PyOnnxEmbedModel> : ClassInfoDefaults {
  static constexpr const char* name = "OnnxEmbedModel";
};
template <>
struct ClassInfo<local::PyOnnxEmbedResponse> : ClassInfoDefaults {
  static constexpr const char* name = "OnnxEmbedResponse";
};
}  // namespace drovik::py

namespace drovik::py::local {
namespace {

using EO = onnx_eng::OnnxEmbedOptions;
using llmtypes::opt_quoted;

// Registers the constructor and the four properties for either option class. T has to be
// constructible from an EO and is named explicitly by both callers. A new option needs a line in
// the constructor, an accessor below and an entry in the stub tables of both classes at the end.
template <class T>
void define_embed_options(nb_class_t<T>& cls) {
  cls.def(
      "__init__",
      [](T* self, nb::handle model_name, nb::handle cache_dir, nb::handle max_batch_size,
         nb::handle show_download_progress) {
        // The record is filled completely before the Python object is built, so a conversion that
        // throws leaves no half-made T behind.
        EO o;
        o.model_name = opt_text(model_name, "model_name");
        o.cache_dir = opt_fs_text(cache_dir, "cache_dir");
        o.max_batch_size = opt_u64(max_batch_size, "max_batch_size");
        o.show_download_progress = opt_flag(show_download_progress, "show_download_progress");
        // nanobind passes __init__ storage that is allocated but not yet constructed, so the
        // object is created in place; plain assignment would act on an object that does not exist
        // yet.
        new (self) T(std::move(o));
      },
      nb::kw_only(), nb::arg("model_name").none() = nb::none(), nb::arg("cache_dir").none() = nb::none(),
      nb::arg("max_batch_size").none() = nb::none(), nb::arg("show_download_progress").none() = nb::none());
  // The field is bound as a member pointer in the template arguments, so each accessor is fixed to
  // one field at compile time. The accessor kinds pair with the converters used in the
  // constructor: text, path, u64 and flag.
  text_option<T, EO, &EO::model_name>(cls, "model_name");
  path_option<T, EO, &EO::cache_dir>(cls, "cache_dir");
  u64_option<T, EO, &EO::max_batch_size>(cls, "max_batch_size");
  flag_option<T, EO, &EO::show_download_progress>(cls, "show_download_progress");
}

void define_onnx_options(nb_class_t<PyOnnxEmbedOptions>& cls) {
  define_embed_options<PyOnnxEmbedOptions>(cls);
  cls.def("__repr__", [](const PyOnnxEmbedOptions& s) {
    // The temporary returned by borrow() lives until the end of the full expression, so model_name
    // stays reachable while it is being quoted.
    return "OnnxEmbedOptions(model_name=" + opt_quoted(s.opts.borrow()->model_name) + ")";
  });
}
void define_local_options(nb_class_t<PyEmbedOptions>& cls) {
  define_embed_options<PyEmbedOptions>(cls);
  cls.def("__repr__", [](const PyEmbedOptions& s) {
    // One borrow is held in a local so that both fields are read under it.
    auto o = s.opts.borrow();
    return repr_text("EmbedOptions(model_name=" + opt_quoted(o->model_name) + ", cache_dir=" + opt_quoted(o->cache_dir) + ")");
  });
}

constexpr ClassDef<PyOnnxEmbedOptions> kOnnxOptionsDef{
    .doc = DROVIK_DOC("OnnxEmbedOptions(*, model_name=None, cache_dir=None, max_batch_size=None, "
                      "show_download_progress=None)",
                      "Options of the ONNX embedding engine: a catalogue model name (default \"BGESmallENV15\"), the "
                      "model cache root, the largest number of texts per graph run."),
    .define = &define_onnx_options};
DROVIK_PY_CLASS(PyOnnxEmbedOptions, kOnnxOptionsDef);

constexpr ClassDef<PyEmbedOptions> kEmbedOptionsDef{
    .doc = DROVIK_DOC("EmbedOptions(*, model_name=None, cache_dir=None, max_batch_size=None, "
                      "show_download_progress=None)",
                      "Options of EmbeddingModel.local (the ONNX embedding engine)."),
    .define = &define_local_options};
DROVIK_PY_CLASS(PyEmbedOptions, kEmbedOptionsDef);

// Loads with the interpreter lock released: the load reads and prepares a model file of many megabytes.
onnx_eng::OnnxResult<std::shared_ptr<onnx_eng::OnnxEmbedModel>> load_released(const EO& options) {
  // The guard takes the lock back when the function returns or throws, so callers can touch Python
  // again as soon as they have the result. Nothing in this scope may use a Python object, which is
  // why options is a plain C++ record owned by the caller.
  nb::gil_scoped_release released;
  return onnx_eng::OnnxEmbedModel::load(options);
}

// Builds a fresh list of lists and needs the interpreter lock. No vectors give an empty list, and
// an empty vector gives an empty row.
nb::object vectors_to_py(const std::vector<std::vector<float>>& vs) {
  nb::list out;
  for (const auto& v : vs) {
    nb::list row;
    // Python floats are doubles, and widening is exact but shows the float's real value: 0.1f
    // appears as 0.10000000149011612.
    for (float x : v) row.append(nb::float_(static_cast<double>(x)));
    out.append(row);
  }
  return out;
}

void define_onnx_model(nb_class_t<PyOnnxEmbedModel>& cls) {
  cls.def(
      "__init__",
      [](PyOnnxEmbedModel* self, nb::handle options) {
        EO o;
        // None keeps the default-constructed record, so leaving options out and passing None
        // behave alike.
        if (!options.is_none()) {
          // The type check has to come first, because inst_ptr does not verify what the handle
          // holds. An EmbedOptions object is refused here too, despite carrying the same record.
          if (!is_instance<PyOnnxEmbedOptions>(options))
            llmtypes::throw_arg_mismatch("options", options, "OnnxEmbedOptions");
          // The record is copied and the borrow ends with this statement, before the lock is
          // released. Later changes to the Python options object therefore do not reach the load.
          o = *nb::inst_ptr<PyOnnxEmbedOptions>(options)->opts.borrow();
        }
        auto loaded = load_released(o);
        // This call must not return, since the next line takes the value unconditionally.
        if (!loaded) raise_engine_error(ExcClass::OnnxEmbedError, loaded.error().display());
        new (self) PyOnnxEmbedModel{std::move(loaded).value()};
      },
      nb::kw_only(), nb::arg("options").none() = nb::none());
  cls.def_prop_ro("model_id", [](const PyOnnxEmbedModel& s) { return s.model->model_id(); });
  cls.def_prop_ro(
      "dimensions", [](const PyOnnxEmbedModel& s) { return s.model->dimensions(); },
      "Get the dimensionality of the produced embedding vectors.");
  cls.def(
      "embed",
      [](PyOnnxEmbedModel& s, nb::handle texts) {
        // The texts are copied into C++ strings while the lock is held, so the pool's work needs
        // no Python objects. The predicate accepts str items only: for ["a", 3] it is false for
        // the 3.
        std::vector<std::string> list;
        for (nb::object& t : llmtypes::arg_sequence(texts, "texts", "str",
                                                    [](nb::handle h) { return PyUnicode_Check(h.ptr()) != 0; }))
          list.push_back(llmtypes::utf8_of(t));
        // Fetched on the calling thread and before embed_texts is called, so a throw here means no
        // work has been started.
        SharedLocals locals = locals_or_throw();
        // The callback captures its own copy of the id, so it does not depend on the Python model
        // object when the result arrives.
        std::string id = s.model->model_id();
        // The call's work is the pool's: it starts on the caller's loop, which the pool's thread wakes at the end.
        return future_or_throw(future_into_py_via_pool(
            locals, s.model->embed_texts(std::move(list)),
            [id](onnx_eng::OnnxResult<std::vector<std::vector<float>>>&& r) -> PyOutcome {
              // Failures inside the callback are returned as an outcome, not thrown, because it
              // runs after embed has already returned its awaitable.
              if (!r) return unexpected(area_error(ExcClass::OnnxEmbedError, r.error().display()));
              try {
                // The vectors are moved into the response, not copied.
                nb::object o = make_instance<PyOnnxEmbedResponse>(PyOnnxEmbedResponse{std::move(r).value(), id});
                // release gives up the reference and steal takes it over, so the count stays
                // unchanged.
                return PyRef::steal(o.release().ptr());
              } catch (nb::python_error& e) {
                // python_error has taken the error out of the interpreter's indicator; restore
                // puts it back so that fetch can find it.
                e.restore();
                return unexpected(PyErrValue::fetch());
              }
            }));
      },
      nb::arg("texts").none(), DROVIK_DOC("embed($self, texts)", "Embed a list of texts."));
  cls.def("__repr__", [](const PyOnnxEmbedModel& s) {
    return "OnnxEmbedModel(model_id='" + s.model->model_id() + "', dimensions=" +
           std::to_string(s.model->dimensions()) + ")";
  });
}

constexpr ClassDef<PyOnnxEmbedModel> kOnnxModelDef{
    .doc = DROVIK_DOC("OnnxEmbedModel(*, options=None)",
                      "A sentence-embedding model of the ONNX engine's catalogue, loaded into this process."),
    .define = &define_onnx_model};
DROVIK_PY_CLASS(PyOnnxEmbedModel, kOnnxModelDef);

void define_onnx_response(nb_class_t<PyOnnxEmbedResponse>& cls) {
  // Each read converts all vectors again: 2 vectors of 384 values create 768 float objects per
  // access. Code that loops should keep the list, and editing that list does not alter the
  // response.
  cls.def_prop_ro(
      "embeddings", [](const PyOnnxEmbedResponse& s) { return vectors_to_py(s.embeddings); },
      "One L2-normalized embedding vector per input text.");
  cls.def_prop_ro("model", [](const PyOnnxEmbedResponse& s) { return s.model; });
  cls.def("__repr__", [](const PyOnnxEmbedResponse& s) {
    return "OnnxEmbedResponse(model=" + s.model + ", count=" + std::to_string(s.embeddings.size()) + ")";
  });
}

constexpr ClassDef<PyOnnxEmbedResponse> kOnnxResponseDef{
    .doc = "The vectors of an OnnxEmbedModel.embed call.", .define = &define_onnx_response};
DROVIK_PY_CLASS(PyOnnxEmbedResponse, kOnnxResponseDef);

}  // namespace

// Follows the same steps as the OnnxEmbedModel constructor, but accepts only EmbedOptions, reports
// a failed load as RuntimeError and returns the engine wrapped by make_embedding_model.
nb::object local_embedding_model(nb::handle options) {
  EO o;
  if (!options.is_none()) {
    if (!is_instance<PyEmbedOptions>(options)) llmtypes::throw_arg_mismatch("options", options, "EmbedOptions");
    o = *nb::inst_ptr<PyEmbedOptions>(options)->opts.borrow();
  }
  auto loaded = load_released(o);
  if (!loaded) {
    // The order matters: python_error's constructor captures the error that is currently set.
    // PyErr_SetString makes its own string from the text, so the temporary from display() need
    // only last for this call.
    PyErr_SetString(PyExc_RuntimeError, loaded.error().display().c_str());
    throw nb::python_error();
  }
  return make_embedding_model(std::move(loaded).value());
}

}  // namespace drovik::py::local

// ---- stub records ------------------------------------------------------------------------------------------

namespace drovik::py::local {
namespace {

// Named constants are used because stub_optional and stub_coroutine take the type function as a
// template argument.
constexpr StubTypeFn kOnnxOptionsStub = &stub_class_type<PyOnnxEmbedOptions>;
constexpr StubTypeFn kOnnxResponseStub = &stub_class_type<PyOnnxEmbedResponse>;
// The stub tables are written by hand beside the bindings, so names, parameter kinds and defaults
// have to be kept in step with the registrations above.
constexpr ParameterStub kModelCtorParams[] = {
    {"options", ParamKind::KeywordOnly, &stub_optional<kOnnxOptionsStub>, &stub_default_none}};
constexpr ParameterStub kEmbedParams[] = {{"texts", ParamKind::PositionalOrKeyword, &stub_sequence<stub_str>}};
constexpr MemberStub kModelGetters[] = {
    {"model_id", stub_str}, {"dimensions", stub_int, "Get the dimensionality of the produced embedding vectors."}};
constexpr MethodStub kModelMethods[] = {
    {"__init__", kModelCtorParams, stub_none, ""},
    {"embed", kEmbedParams, &stub_coroutine<kOnnxResponseStub>, "Embed a list of texts."}};
DROVIK_STUB_METHOD_BLOCK(PyOnnxEmbedModel, .getters = kModelGetters, .methods = kModelMethods);

constexpr MemberStub kResponseGetters[] = {
    {"embeddings", &stub_list<&stub_list<stub_float>>, "One L2-normalized embedding vector per input text."},
    {"model", stub_str}};
DROVIK_STUB_METHOD_BLOCK(PyOnnxEmbedResponse, .getters = kResponseGetters);


// ---- stub metadata of the option classes and the providers' resolved settings ----------------------------

constexpr ParameterStub kOnnxEmbedOptionsParams[] = {
    {"model_name", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"cache_dir", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"max_batch_size", ParamKind::KeywordOnly, &stub_optional<stub_int>, &stub_default_none},
    {"show_download_progress", ParamKind::KeywordOnly, &stub_optional<stub_bool>, &stub_default_none}};
constexpr MemberStub kOnnxEmbedOptionsFields[] = {
    {"model_name", &stub_optional<stub_str>},
    {"cache_dir", &stub_optional<stub_str>},
    {"max_batch_size", &stub_optional<stub_int>},
    {"show_download_progress", &stub_optional<stub_bool>}};
constexpr MethodStub kOnnxEmbedOptionsMethods[] = {{"__new__", kOnnxEmbedOptionsParams, nullptr, "", MethodKind::Constructor}};
// One table serves as both getters and setters, so every option is described as writable, with the
// same type for reading and writing.
DROVIK_STUB_METHOD_BLOCK(PyOnnxEmbedOptions, .getters = kOnnxEmbedOptionsFields, .setters = kOnnxEmbedOptionsFields, .methods = kOnnxEmbedOptionsMethods);
constexpr ParameterStub kEmbedOptionsParams[] = {
    {"model_name", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"cache_dir", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"max_batch_size", ParamKind::KeywordOnly, &stub_optional<stub_int>, &stub_default_none},
    {"show_download_progress", ParamKind::KeywordOnly, &stub_optional<stub_bool>, &stub_default_none}};
// Separate from the OnnxEmbedOptions tables though the entries are equal, so a changed option has
// to be edited in both sets.
constexpr MemberStub kEmbedOptionsFields[] = {
    {"model_name", &stub_optional<stub_str>},
    {"cache_dir", &stub_optional<stub_str>},
    {"max_batch_size", &stub_optional<stub_int>},
    {"show_download_progress", &stub_optional<stub_bool>}};
constexpr MethodStub kEmbedOptionsMethods[] = {{"__new__", kEmbedOptionsParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyEmbedOptions, .getters = kEmbedOptionsFields, .setters = kEmbedOptionsFields, .methods = kEmbedOptionsMethods);

}  // namespace
}  // namespace drovik::py::local
