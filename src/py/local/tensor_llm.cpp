// The Python classes of the tensor-library chat engine: TensorLlmOptions, TensorLlmProvider and the record
// TensorInferenceResult. The provider's chat calls and its load/unload/is_loaded act on one engine, so that a
// model loaded ahead of time is the one the calls use and an unload frees it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <charconv>
#include <memory>
#include <string>
#include <utility>

#include "local/tensor_llm/tensor_llm.hpp"
#include "py/llm/completion_model.hpp"
#include "py/llm/options.hpp"
#include "py/llm/types.hpp"
#include "py/local/chat_provider.hpp"
#include "py/local/option_fields.hpp"
#include "py/stub_meta.hpp"

namespace drovik::py::local {
namespace {

namespace tllm = drovik::local::tensor_llm;

// Exposes a chat engine to Python through an options class, a provider and a read-only result
// record. The provider copies the options, builds the engine from them and gets its chat methods
// from a helper shared with other local engines. The result record is independent of the provider
// here: Python code builds it from keyword arguments, and its fields sit in a shared constant
// value. The tables at the end repeat the signatures, properties and help texts for type stubs and
// have to be kept in step with the bindings.
struct PyTensorLlmOptions {
  Borrowed<tllm::TensorLlmOptions> opts;
  explicit PyTensorLlmOptions(tllm::TensorLlmOptions o) : opts(std::move(o)) {}
};
// Python-side holder of the engine. The pointer is shared, so work that takes a copy of it can
// outlive the Python object.
struct PyTensorLlmProvider {
  std::shared_ptr<tllm::TensorLlmProvider> engine;
};
// Plain values behind TensorInferenceResult. The numbers start at zero so that a fresh record is
// defined before the constructor fills it.
struct InferenceRecord {
  std::string content;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  double total_time_secs = 0.0;
};
// Points to a constant record, so the values cannot change after construction and copies of the
// holder can share them.
struct PyTensorInferenceResult {
  std::shared_ptr<const InferenceRecord> v;
};

}  // namespace
}  // namespace drovik::py::local

namespace drovik::py {
// These specialisations supply the Python class names and have to be seen before the binding code
// below uses the classes.
template <>
struct ClassInfo<local::PyTensorLlmOptions> : ClassInfoDefaults {
  static constexpr const char* name = "TensorLlmOptions";
};
template <>
struct ClassInfo<local::PyTensorLlmProvider> : ClassInfoDefaults {
  static constexpr const char* name = "TensorLlmProvider";
};
template <>
struct ClassInfo<local::PyTensorInferenceResult> : ClassInfoDefaults {
  static constexpr const char* name = "TensorInferenceResult";
};
}  // namespace drovik::py

namespace drovik::py::local {
namespace {

using TensorOpts = tllm::TensorLlmOptions;

// Registers the constructor, the properties and the repr. Adding an option means touching the
// lambda's parameters, the nb::arg list in the same order, a property line and the stub tables.
void define_llm_options(nb_class_t<PyTensorLlmOptions>& cls) {
  cls.def(
      "__init__",
      [](PyTensorLlmOptions* self, nb::handle model_id, nb::handle device, nb::handle quantization,
         nb::handle revision, nb::handle context_length, nb::handle cache_dir) {
        // Filled completely before the placement new below, so a conversion that throws leaves
        // self unconstructed.
        TensorOpts o;
        o.model_id = opt_text(model_id, "model_id");
        o.device = opt_text(device, "device");
        o.quantization = opt_text(quantization, "quantization");
        o.revision = opt_text(revision, "revision");
        // The one numeric option. It is converted by a 64-bit unsigned helper, and the matching
        // property below uses u64_option.
        o.context_length = opt_u64(context_length, "context_length");
        // Paths have their own converter, so this argument is not read with opt_text like the
        // other strings.
        o.cache_dir = opt_fs_text(cache_dir, "cache_dir");
        new (self) PyTensorLlmOptions(std::move(o));
      },
      nb::kw_only(), nb::arg("model_id").none() = nb::none(), nb::arg("device").none() = nb::none(),
      nb::arg("quantization").none() = nb::none(), nb::arg("revision").none() = nb::none(),
      nb::arg("context_length").none() = nb::none(), nb::arg("cache_dir").none() = nb::none());
  // The properties are registered in the same order as the stub field table lists them, starting
  // with context_length.
  u64_option<PyTensorLlmOptions, TensorOpts, &TensorOpts::context_length>(cls, "context_length");
  text_option<PyTensorLlmOptions, TensorOpts, &TensorOpts::model_id>(cls, "model_id");
  text_option<PyTensorLlmOptions, TensorOpts, &TensorOpts::device>(cls, "device");
  text_option<PyTensorLlmOptions, TensorOpts, &TensorOpts::quantization>(cls, "quantization");
  text_option<PyTensorLlmOptions, TensorOpts, &TensorOpts::revision>(cls, "revision");
  path_option<PyTensorLlmOptions, TensorOpts, &TensorOpts::cache_dir>(cls, "cache_dir");
  // Shows the model id and device alone, so options that differ in quantization, revision, context
  // length or directory can print the same text.
  cls.def("__repr__", [](const PyTensorLlmOptions& s) {
    // Holds one borrow for both reads; the string is finished before it ends.
    auto o = s.opts.borrow();
    return "TensorLlmOptions(model_id=" + llmtypes::opt_quoted(o->model_id) +
           ", device=" + llmtypes::opt_quoted(o->device) + ")";
  });
}

constexpr ClassDef<PyTensorLlmOptions> kLlmOptionsDef{
    .doc = DROVIK_DOC("TensorLlmOptions(*, model_id=None, device=None, quantization=None, revision=None, "
                      "context_length=None, cache_dir=None)",
                      "Options of the tensor-library chat engine: the model-hub repository of the GGUF model, the "
                      "device (only \"cpu\"), the quantization label of the file name (default \"Q4_K_M\"), the "
                      "revision (\"main\"), the context window in tokens (4096) and the download directory."),
    .define = &define_llm_options};
DROVIK_PY_CLASS(PyTensorLlmOptions, kLlmOptionsDef);

// Registers the provider. Its constructor makes no load call and keeps the interpreter lock
// throughout, so slow work does not belong in it.
void define_llm_provider(nb_class_t<PyTensorLlmProvider>& cls) {
  cls.def(
      "__init__",
      [](PyTensorLlmProvider* self, nb::handle options) {
        // Stays at its defaults when options is None, and from_options then decides on those.
        TensorOpts o;
        if (!options.is_none()) {
          // Has to come before inst_ptr, which does no type check of its own; any other object
          // would be read as the wrong type.
          if (!is_instance<PyTensorLlmOptions>(options))
            llmtypes::throw_arg_mismatch("options", options, "TensorLlmOptions");
          // A copy, so the provider is unaffected when the Python options object is changed later.
          o = *nb::inst_ptr<PyTensorLlmOptions>(options)->opts.borrow();
        }
        // The local copy is not needed again and is moved in. Option errors come back as a result
        // value, not as an exception.
        auto built = tllm::TensorLlmProvider::from_options(std::move(o));
        // Must not return, because the next statement takes the value unconditionally. The Python
        // object is constructed only once an engine exists.
        if (!built) raise_engine_error(ExcClass::TensorLlmError, built.error().display());
        new (self) PyTensorLlmProvider{std::move(built).value()};
      },
      nb::kw_only(), nb::arg("options").none() = nb::none());
  // Adds the shared chat methods, passing the class name, the exception class for failures and the
  // help text of complete. Changes to the shared helper reach this provider too.
  define_local_chat_methods<PyTensorLlmProvider>(cls, "TensorLlmProvider", ExcClass::TensorLlmError,
                            DROVIK_DOC("complete($self, messages, options=None)",
                                       "Perform a chat completion.\n\nmessages: A list of ChatMessage objects.\n"
                                       "options: Optional CompletionOptions for sampling parameters.\n\n"
                                       "Returns a CompletionResponse."));
}

constexpr ClassDef<PyTensorLlmProvider> kLlmProviderDef{
    .doc = DROVIK_DOC("TensorLlmProvider(*, options=None)",
                      "A chat provider that runs a quantized llama-architecture GGUF model in the process on the "
                      "tensor library (ggml); no API key is required. The model is fetched and loaded on first "
                      "use or by load().\n\n"
                      "    provider = TensorLlmProvider(options=TensorLlmOptions(model_id=\"org/model-GGUF\"))\n"
                      "    response = await provider.complete([ChatMessage.user(\"Hello\")])"),
    .define = &define_llm_provider};
DROVIK_PY_CLASS(PyTensorLlmProvider, kLlmProviderDef);

// The shortest decimal that reads back as the same double, never with an exponent ("2" for 2.0).
std::string f64_plain(double d) {
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest ones need about 325 characters after the leading zero. With a sign that still fits in
  // 400, which is why the error code is not tested.
  char buf[400];
  // Without a precision argument to_chars picks the fewest digits that round-trip, so 0.5 gives
  // "0.5" and 1e-7 gives "0.0000001".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  // to_chars writes no terminating zero, so the length has to come from the end pointer.
  return std::string(buf, r.ptr);
}

// Registers the result record: a constructor with four required keywords, read-only properties and
// a repr.
void define_inference_result(nb_class_t<PyTensorInferenceResult>& cls) {
  cls.def(
      "__init__",
      [](PyTensorInferenceResult* self, nb::handle content, nb::handle prompt, nb::handle completion,
         nb::handle secs) {
        // The record is built as a mutable local and frozen when it moves into the shared constant
        // below. A bad argument throws before self is touched.
        InferenceRecord r;
        r.content = llmtypes::arg_str(content, "content");
        r.prompt_tokens = llmtypes::arg_u64(prompt, "prompt_tokens");
        r.completion_tokens = llmtypes::arg_u64(completion, "completion_tokens");
        r.total_time_secs = llmtypes::arg_f64(secs, "total_time_secs");
        new (self) PyTensorInferenceResult{std::make_shared<const InferenceRecord>(std::move(r))};
      },
      nb::kw_only(), nb::arg("content").none(), nb::arg("prompt_tokens").none(), nb::arg("completion_tokens").none(),
      nb::arg("total_time_secs").none());
  // The lambda returns by value, so Python gets its own copy of the text and holds no reference
  // into the record.
  cls.def_prop_ro("content", [](const PyTensorInferenceResult& s) { return s.v->content; },
                  "The generated text content.");
  cls.def_prop_ro("prompt_tokens", [](const PyTensorInferenceResult& s) { return s.v->prompt_tokens; },
                  "Number of prompt tokens consumed.");
  cls.def_prop_ro("completion_tokens", [](const PyTensorInferenceResult& s) { return s.v->completion_tokens; },
                  "Number of completion tokens generated.");
  cls.def_prop_ro("total_time_secs", [](const PyTensorInferenceResult& s) { return s.v->total_time_secs; },
                  "Wall-clock time for the inference in seconds.");
  // Leaves out the text, which may be long. With 12 prompt tokens, 5 completion tokens and 2.0
  // seconds it gives "TensorInferenceResult(prompt_tokens=12, completion_tokens=5,
  // total_time_secs=2)".
  cls.def("__repr__", [](const PyTensorInferenceResult& s) {
    return "TensorInferenceResult(prompt_tokens=" + std::to_string(s.v->prompt_tokens) +
           ", completion_tokens=" + std::to_string(s.v->completion_tokens) +
           ", total_time_secs=" + f64_plain(s.v->total_time_secs) + ")";
  });
}

constexpr ClassDef<PyTensorInferenceResult> kInferenceResultDef{
    .doc = DROVIK_DOC("TensorInferenceResult(*, content, prompt_tokens, completion_tokens, total_time_secs)",
                      "The text of one tensor-library generation with its token counts and wall-clock time."),
    .define = &define_inference_result};
DROVIK_PY_CLASS(PyTensorInferenceResult, kInferenceResultDef);

}  // namespace
}  // namespace drovik::py::local

// ---- stub records ------------------------------------------------------------------------------------------

namespace drovik::py::local {
namespace {

// Kept as a named constexpr function pointer because stub_optional takes it as a template argument
// in the provider's constructor table.
constexpr StubTypeFn kLlmOptionsStub = &stub_class_type<PyTensorLlmOptions>;
// Short names for the two optional types that the option tables repeat.
constexpr StubTypeFn kTensorLlmOptStr = &stub_optional<stub_str>;
constexpr StubTypeFn kTensorLlmOptInt = &stub_optional<stub_int>;

// Mirrors the nb::arg list of the options constructor: same names and order, keyword-only, each
// defaulting to None.
constexpr ParameterStub kOptionsCtorParams[] = {
    {"model_id", ParamKind::KeywordOnly, kTensorLlmOptStr, &stub_default_none},
    {"device", ParamKind::KeywordOnly, kTensorLlmOptStr, &stub_default_none},
    {"quantization", ParamKind::KeywordOnly, kTensorLlmOptStr, &stub_default_none},
    {"revision", ParamKind::KeywordOnly, kTensorLlmOptStr, &stub_default_none},
    {"context_length", ParamKind::KeywordOnly, kTensorLlmOptInt, &stub_default_none},
    {"cache_dir", ParamKind::KeywordOnly, kTensorLlmOptStr, &stub_default_none}};
// Used for getters and setters alike, since these properties are both readable and assignable.
constexpr MemberStub kOptionsFields[] = {
    {"context_length", kTensorLlmOptInt}, {"model_id", kTensorLlmOptStr}, {"device", kTensorLlmOptStr},
    {"quantization", kTensorLlmOptStr},   {"revision", kTensorLlmOptStr}, {"cache_dir", kTensorLlmOptStr}};
constexpr MethodStub kOptionsMethods[] = {{"__init__", kOptionsCtorParams, stub_none, ""}};
DROVIK_STUB_METHOD_BLOCK(PyTensorLlmOptions, .getters = kOptionsFields, .setters = kOptionsFields,
                         .methods = kOptionsMethods);

constexpr ParameterStub kProviderCtorParams[] = {
    {"options", ParamKind::KeywordOnly, &stub_optional<kLlmOptionsStub>, &stub_default_none}};
// The macro supplies the entries for the shared chat methods, so just the constructor is written
// out here.
constexpr MethodStub kProviderMethods[] = {{"__init__", kProviderCtorParams, stub_none, ""},
                                           DROVIK_LOCAL_CHAT_METHOD_STUBS};
DROVIK_STUB_METHOD_BLOCK(PyTensorLlmProvider, .getters = kChatProviderGetters, .methods = kProviderMethods);

// These entries carry no default, which matches the binding: leaving out one of the four keywords
// is an error.
constexpr ParameterStub kResultCtorParams[] = {
    {"content", ParamKind::KeywordOnly, stub_str},
    {"prompt_tokens", ParamKind::KeywordOnly, stub_int},
    {"completion_tokens", ParamKind::KeywordOnly, stub_int},
    {"total_time_secs", ParamKind::KeywordOnly, stub_float}};
// The help texts repeat those given to def_prop_ro above; edit both together.
constexpr MemberStub kResultGetters[] = {
    {"content", stub_str, "The generated text content."},
    {"prompt_tokens", stub_int, "Number of prompt tokens consumed."},
    {"completion_tokens", stub_int, "Number of completion tokens generated."},
    {"total_time_secs", stub_float, "Wall-clock time for the inference in seconds."}};
constexpr MethodStub kResultMethods[] = {{"__init__", kResultCtorParams, stub_none, ""}};
// No setters are passed, in keeping with the read-only properties and the constant record behind
// them.
DROVIK_STUB_METHOD_BLOCK(PyTensorInferenceResult, .getters = kResultGetters, .methods = kResultMethods);

}  // namespace
}  // namespace drovik::py::local
