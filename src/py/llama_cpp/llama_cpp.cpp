// The llama.cpp engine for Python: LlamaCppOptions, LlamaCppProvider and the engine's records
// (LlamaCppInferenceResult, LlamaCppInferenceUsage, LlamaCppInferenceChunk, LlamaCppChatMessageInput).
#include <nanobind/stl/string.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "llm/middleware/usage_recording.hpp"
#include "local/llama_cpp/provider.hpp"
#include "runtime/json.hpp"
#include "runtime/keeping.hpp"
#include "runtime/rwlock.hpp"
#include "py/borrow.hpp"
#include "py/bridge.hpp"
#include "py/class_registry.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/llm/completion_model.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/options.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"
#include "py/local/chunk_stream.hpp"
#include "py/local/local_args.hpp"
#include "py/run_usage.hpp"
#include "py/stub_meta.hpp"
#include "py/value_enums.hpp"

namespace drovik::py {

namespace nb = nanobind;
namespace lc = drovik::local::llama_cpp;

// The one record here that Python can change after construction, so its value sits in a Borrowed
// cell: getters read through borrow() and setters write through borrow_mut(). The other records
// hold a plain `v`, since their own fields get read-only properties.
struct PyLlamaCppOptions {
  Borrowed<lc::LlamaCppOptions> opts;
  explicit PyLlamaCppOptions(lc::LlamaCppOptions o) : opts(std::move(o)) {}
};
// Holds a shared handle, not the engine itself. `stream` passes a copy of that handle into its
// coroutine, so a running stream keeps the engine alive even if Python drops the provider object
// meanwhile.
struct PyLlamaCppProvider {
  std::shared_ptr<lc::LlamaCppProvider> engine;
};
struct PyLlamaCppInferenceUsage {
  lc::LlamaCppInferenceUsage v;
};
struct PyLlamaCppInferenceResult {
  lc::LlamaCppInferenceResult v;
};
struct PyLlamaCppInferenceChunk {
  lc::LlamaCppInferenceChunk v;
};
struct PyLlamaCppChatMessageInput {
  lc::LlamaCppChatMessageInput v;
};
using LlamaChunkStreamSlot = local_stream::Slot<lc::LlamaChunkStream, lc::LlamaCppInferenceChunk>;
// The stream lives in a shared slot instead of directly in the Python object. stream_chunks
// creates the slot, puts the opened engine stream into it and then hands it to this wrapper.
struct PyLlamaCppInferenceChunkStream {
  std::shared_ptr<LlamaChunkStreamSlot> slot;
};

// Gives a wrapper type its Python class name and takes the remaining traits from
// ClassInfoDefaults. The specialisations have to stand before the first use of ClassInfo for these
// types, because C++ does not allow a template to be specialised after it was instantiated; that
// is why they come ahead of the definitions below.
#define DROVIK_LLAMA_CLASS_INFO(T, NAME)                  \
  template <>                                             \
  struct ClassInfo<T> : ClassInfoDefaults {               \
    static constexpr const char* name = NAME;             \
  };
DROVIK_LLAMA_CLASS_INFO(PyLlamaCppOptions, "LlamaCppOptions")
DROVIK_LLAMA_CLASS_INFO(PyLlamaCppProvider, "LlamaCppProvider")
DROVIK_LLAMA_CLASS_INFO(PyLlamaCppInferenceUsage, "LlamaCppInferenceUsage")
DROVIK_LLAMA_CLASS_INFO(PyLlamaCppInferenceResult, "LlamaCppInferenceResult")
DROVIK_LLAMA_CLASS_INFO(PyLlamaCppInferenceChunk, "LlamaCppInferenceChunk")
DROVIK_LLAMA_CLASS_INFO(PyLlamaCppChatMessageInput, "LlamaCppChatMessageInput")
DROVIK_LLAMA_CLASS_INFO(PyLlamaCppInferenceChunkStream, "LlamaCppInferenceChunkStream")
#undef DROVIK_LLAMA_CLASS_INFO

namespace {

using llmtypes::arg_opt_str;
using llmtypes::arg_str;
using llmtypes::debug_quoted;
using llmtypes::opt_quoted;

// Builds the exception as a value and does not raise it. The same helper therefore serves code
// that throws at once (provider_from) and result converters that return the error through a
// PyOutcome.
PyErrValue llama_error(std::string text) { return PyErrValue::lazy(exception_type(ExcClass::LlamaCppError), std::move(text)); }

using local_args::arg_opt_u32;
using local_args::arg_opt_u64;

// ---- LlamaCppOptions ----------------------------------------------------------------------------------------

// `Path`: a file or directory name, in the file-system encoding and read back as the same str.
template <auto Field, bool Path = false>
void opt_text_attr(nb_class_t<PyLlamaCppOptions>& cls, const char* name) {
  // Registers one read/write property for an optional text field. The field is a template
  // argument, a pointer to member, so the two lambdas capture nothing and one body covers
  // model_path, device, quantization and cache_dir. `Path` selects the matching pair of
  // converters; both directions must use the same choice or a path would not read back as it was
  // set.
  cls.def_prop_rw(
      name,
      [](const PyLlamaCppOptions& s) {
        const auto& v = (*s.opts.borrow()).*Field;
        return Path ? llmtypes::opt_fs_text_of(v) : llmtypes::opt_str_of(v);
      },
      [](PyLlamaCppOptions& s, nb::handle v) {
        // The conversion comes before borrow_mut: a value of the wrong type throws here, with the
        // field still holding its old value and no mutable borrow open.
        auto x = Path ? llmtypes::arg_opt_fs_text(v, "value") : arg_opt_str(v, "value");
        (*s.opts.borrow_mut()).*Field = std::move(x);
      },
      nb::arg("value").none());
}

// Adds the keyword-only constructor, a property for each of the six option fields, and the repr. A
// new option needs an entry in the constructor, a property, and rows in kLlamaOptionsParams and
// kLlamaOptionsFields further down.
void define_options(nb_class_t<PyLlamaCppOptions>& cls) {
  cls.def(
      "__init__",
      [](PyLlamaCppOptions* self, nb::handle model_path, nb::handle device, nb::handle quantization,
         nb::handle context_length, nb::handle n_gpu_layers, nb::handle cache_dir) {
        // Fields are gathered in a local first. A conversion that throws part way then just
        // destroys this local, and the Python object's storage has not been touched yet.
        lc::LlamaCppOptions o;
        o.model_path = llmtypes::arg_opt_fs_text(model_path, "model_path");
        o.device = arg_opt_str(device, "device");
        o.quantization = arg_opt_str(quantization, "quantization");
        o.context_length = arg_opt_u64(context_length, "context_length");
        o.n_gpu_layers = arg_opt_u32(n_gpu_layers, "n_gpu_layers");
        o.cache_dir = llmtypes::arg_opt_fs_text(cache_dir, "cache_dir");
        // nanobind passes `self` as raw storage, so the object is built with placement new. It is
        // the last step because nothing after it can throw and leave a half-made instance.
        new (self) PyLlamaCppOptions(std::move(o));
      },
      nb::kw_only(), nb::arg("model_path").none() = nb::none(), nb::arg("device").none() = nb::none(),
      nb::arg("quantization").none() = nb::none(), nb::arg("context_length").none() = nb::none(),
      nb::arg("n_gpu_layers").none() = nb::none(), nb::arg("cache_dir").none() = nb::none());
  opt_text_attr<&lc::LlamaCppOptions::model_path, true>(cls, "model_path");
  opt_text_attr<&lc::LlamaCppOptions::device>(cls, "device");
  opt_text_attr<&lc::LlamaCppOptions::quantization>(cls, "quantization");
  cls.def_prop_rw(
      "context_length",
      [](const PyLlamaCppOptions& s) -> nb::object {
        // The optional is copied out, so the borrow has ended before the Python int is created.
        // The test below asks whether a value is present, not whether it is nonzero: a stored 0
        // reads back as 0, and just an unset field reads as None.
        auto v = s.opts.borrow()->context_length;
        return v ? nb::steal(PyLong_FromUnsignedLongLong(*v)) : nb::none();
      },
      [](PyLlamaCppOptions& s, nb::handle v) {
        // Converted ahead of the mutable borrow, as in opt_text_attr, so a rejected value leaves
        // the old context_length in place.
        auto x = llmtypes::arg_opt_u64(v, "value");
        s.opts.borrow_mut()->context_length = x;
      },
      nb::arg("value").none());
  cls.def_prop_rw(
      "n_gpu_layers",
      [](const PyLlamaCppOptions& s) -> nb::object {
        // Same presence test as for context_length: n_gpu_layers=0 is a real setting and comes
        // back as 0, while None means that nothing was set. The stored value has 32 bits, which an
        // unsigned long can hold on every platform.
        auto v = s.opts.borrow()->n_gpu_layers;
        return v ? nb::steal(PyLong_FromUnsignedLong(*v)) : nb::none();
      },
      [](PyLlamaCppOptions& s, nb::handle v) {
        // `x` starts empty, so assigning None clears the setting. Other values go through arg_u32,
        // which must succeed before the options are borrowed for writing.
        std::optional<std::uint32_t> x;
        if (!v.is_none()) x = llmtypes::arg_u32(v, "value");
        s.opts.borrow_mut()->n_gpu_layers = x;
      },
      nb::arg("value").none());
  opt_text_attr<&lc::LlamaCppOptions::cache_dir, true>(cls, "cache_dir");
  // Shows two of the six fields. An options object that differs in quantization, context_length,
  // n_gpu_layers or cache_dir alone prints the same text as its counterpart.
  cls.def("__repr__", [](const PyLlamaCppOptions& s) {
    auto o = s.opts.borrow();
    return repr_text("LlamaCppOptions(model_path=" + opt_quoted(o->model_path) + ", device=" + opt_quoted(o->device) + ")");
  });
}

// Ties the docstring to the function that fills the class; the macro after it registers the pair.
// The signature at the head of the doc text is written by hand and has to follow the constructor
// in define_options, as do the stub tables near the end.
constexpr ClassDef<PyLlamaCppOptions> kOptionsDef{
    .doc = DROVIK_DOC("LlamaCppOptions(*, model_path=None, device=None, quantization=None, context_length=None, "
                      "n_gpu_layers=None, cache_dir=None)",
                      "Options for the local llama.cpp LLM backend.\n\n"
                      "    opts = LlamaCppOptions(model_path=\"/models/llama-3.2-1b-q4_k_m.gguf\")\n"
                      "    provider = LlamaCppProvider(options=opts)\n\n"
                      "Create a new LlamaCppOptions.\n\n"
                      "Args:\n"
                      "    model_path: Path to a GGUF model file or HuggingFace model ID.\n"
                      "    device: Hardware device specifier (\"cpu\", \"cuda:0\", \"metal\").\n"
                      "    quantization: Quantization format string (\"q4_k_m\").\n"
                      "    context_length: Maximum context length in tokens.\n"
                      "    n_gpu_layers: Number of layers to offload to GPU.\n"
                      "    cache_dir: Path to cache downloaded models."),
    .subclassable = false,
    .define = &define_options};
DROVIK_PY_CLASS(PyLlamaCppOptions, kOptionsDef);

// ---- records -------------------------------------------------------------------------------------------------

nb::object usage_to_py(const lc::LlamaCppInferenceUsage& u) { return make_instance<PyLlamaCppInferenceUsage>(PyLlamaCppInferenceUsage{u}); }

// The constructor and the properties come from a shared helper that works on the wrapper's `v`, so
// the member names are not visible here. kLlamaUsageParams and kLlamaUsageGetters describe what
// the helper registers and must agree with it.
void define_usage(nb_class_t<PyLlamaCppInferenceUsage>& cls) {
  local_args::define_usage_class<PyLlamaCppInferenceUsage>(cls, "LlamaCppInferenceUsage");
}

constexpr ClassDef<PyLlamaCppInferenceUsage> kUsageDef{
    .doc = DROVIK_DOC("LlamaCppInferenceUsage(*, prompt_tokens=0, completion_tokens=0, total_tokens=0, total_time_sec=0.0)",
                      "Token usage statistics from a llama.cpp inference call."),
    .subclassable = false,
    .define = &define_usage};
DROVIK_PY_CLASS(PyLlamaCppInferenceUsage, kUsageDef);

// The three required arguments are still marked `.none()`. That lets a None past nanobind's own
// argument check and into the converters below, which then report the mismatch with the argument's
// name.
void define_result(nb_class_t<PyLlamaCppInferenceResult>& cls) {
  cls.def(
      "__init__",
      [](PyLlamaCppInferenceResult* self, nb::handle finish_reason, nb::handle model, nb::handle usage, nb::handle content) {
        lc::LlamaCppInferenceResult r;
        r.finish_reason = arg_str(finish_reason, "finish_reason");
        r.model = arg_str(model, "model");
        // This check has to come before inst_ptr on the next line, which casts without looking at
        // the type. None is no instance of the usage class either, so it is refused here too.
        if (!is_instance<PyLlamaCppInferenceUsage>(usage)) llmtypes::throw_arg_mismatch("usage", usage, "LlamaCppInferenceUsage");
        // Copies the record out of the Python object, so the result does not depend on the
        // lifetime of the usage object that was passed in.
        r.usage = nb::inst_ptr<PyLlamaCppInferenceUsage>(usage)->v;
        r.content = arg_opt_str(content, "content");
        new (self) PyLlamaCppInferenceResult{std::move(r)};
      },
      nb::kw_only(), nb::arg("finish_reason").none(), nb::arg("model").none(), nb::arg("usage").none(),
      nb::arg("content").none() = nb::none());
  cls.def_prop_ro("content", [](const PyLlamaCppInferenceResult& s) { return llmtypes::opt_str_of(s.v.content); },
                  "The generated text content, if any.");
  cls.def_prop_ro("finish_reason", [](const PyLlamaCppInferenceResult& s) { return s.v.finish_reason; },
                  "Why the model stopped generating.");
  cls.def_prop_ro("model", [](const PyLlamaCppInferenceResult& s) { return s.v.model; },
                  "The model identifier that produced this result.");
  // Wraps a copy of the stored usage at each access, so reading the property twice gives two
  // separate Python objects with equal numbers.
  cls.def_prop_ro("usage", [](const PyLlamaCppInferenceResult& s) { return usage_to_py(s.v.usage); }, "Token usage statistics.");
  // Leaves out the content and the usage, so a long generated text does not end up in the repr.
  cls.def("__repr__", [](const PyLlamaCppInferenceResult& s) {
    return "LlamaCppInferenceResult(model=" + debug_quoted(s.v.model) + ", finish_reason=" + debug_quoted(s.v.finish_reason) + ")";
  });
}

constexpr ClassDef<PyLlamaCppInferenceResult> kResultDef{
    .doc = DROVIK_DOC("LlamaCppInferenceResult(*, finish_reason, model, usage, content=None)",
                      "Result of a single non-streaming llama.cpp inference call."),
    .subclassable = false,
    .define = &define_result};
DROVIK_PY_CLASS(PyLlamaCppInferenceResult, kResultDef);

// Both fields are optional and independent: a chunk may carry text, a finish reason, both or
// neither, and LlamaCppInferenceChunk() without arguments is valid with both set to None.
void define_chunk(nb_class_t<PyLlamaCppInferenceChunk>& cls) {
  cls.def(
      "__init__",
      [](PyLlamaCppInferenceChunk* self, nb::handle delta, nb::handle finish_reason) {
        lc::LlamaCppInferenceChunk c;
        c.delta = arg_opt_str(delta, "delta");
        c.finish_reason = arg_opt_str(finish_reason, "finish_reason");
        new (self) PyLlamaCppInferenceChunk{std::move(c)};
      },
      nb::kw_only(), nb::arg("delta").none() = nb::none(), nb::arg("finish_reason").none() = nb::none());
  cls.def_prop_ro("delta", [](const PyLlamaCppInferenceChunk& s) { return llmtypes::opt_str_of(s.v.delta); }, "Incremental text content.");
  cls.def_prop_ro("finish_reason", [](const PyLlamaCppInferenceChunk& s) { return llmtypes::opt_str_of(s.v.finish_reason); },
                  "Set on the final chunk when generation stops.");
  cls.def("__repr__", [](const PyLlamaCppInferenceChunk& s) {
    return "LlamaCppInferenceChunk(delta=" + opt_quoted(s.v.delta) + ", finish_reason=" + opt_quoted(s.v.finish_reason) + ")";
  });
}

constexpr ClassDef<PyLlamaCppInferenceChunk> kChunkDef{
    .doc = DROVIK_DOC("LlamaCppInferenceChunk(*, delta=None, finish_reason=None)", "A single chunk from streaming llama.cpp inference."),
    .subclassable = false,
    .define = &define_chunk};
DROVIK_PY_CLASS(PyLlamaCppInferenceChunk, kChunkDef);

// Turns a Python enum member into the engine's role by its index. The cast is right just as long
// as LlamaCppChatRoleEnum lists its members in the order of the C++ enumerators; the `role`
// property and the repr below rely on the same order in the other direction. Something that is not
// a member, None included, gives an argument error naming `role`.
lc::LlamaCppChatRole arg_role(nb::handle v) {
  auto i = v.is_valid() ? enum_index<LlamaCppChatRoleEnum>(v) : std::nullopt;
  if (!i) llmtypes::throw_arg_mismatch("role", v, "LlamaCppChatRole");
  return static_cast<lc::LlamaCppChatRole>(*i);
}

// Body of the static `create`. It converts as the constructor does, role before text, so with two
// bad arguments the role is the one reported. The difference for callers is that `create` also
// takes its arguments by position, while the constructor is keyword-only.
nb::object message_of(nb::handle role, nb::handle text) {
  lc::LlamaCppChatMessageInput m;
  m.role = arg_role(role);
  m.text = arg_str(text, "text");
  return make_instance<PyLlamaCppChatMessageInput>(PyLlamaCppChatMessageInput{std::move(m)});
}

void define_message(nb_class_t<PyLlamaCppChatMessageInput>& cls) {
  cls.def(
      "__init__",
      [](PyLlamaCppChatMessageInput* self, nb::handle role, nb::handle text) {
        // Filled as a local and moved into `self` at the end, so a bad role or text throws before
        // the object exists.
        lc::LlamaCppChatMessageInput m;
        m.role = arg_role(role);
        m.text = arg_str(text, "text");
        new (self) PyLlamaCppChatMessageInput{std::move(m)};
      },
      nb::kw_only(), nb::arg("role").none(), nb::arg("text").none());
  cls.def_static("create", &message_of, nb::arg("role").none(), nb::arg("text").none(),
                 DROVIK_DOC("create(role, text)", "Build a chat message via the typed factory on the underlying type."));
  // The inverse of arg_role: the stored enumerator's number picks the Python member. Reordering
  // either enum on its own would make this return a different role from the one that was set.
  cls.def_prop_ro(
      "role", [](const PyLlamaCppChatMessageInput& s) { return enum_member<LlamaCppChatRoleEnum>(static_cast<std::uint8_t>(s.v.role)); },
      "The role that produced this message.");
  cls.def_prop_ro("text", [](const PyLlamaCppChatMessageInput& s) { return s.v.text; }, "The textual content of the message.");
  // Prints the length of the text in place of the text. The length counts the bytes of the stored
  // string, not characters: a message of one `é`, two bytes in UTF-8, shows text_len=2, while
  // Python's len() gives 1. The role name is looked up by the same index that arg_role produced.
  cls.def("__repr__", [](const PyLlamaCppChatMessageInput& s) {
    return std::string("LlamaCppChatMessageInput(role=") + LlamaCppChatRoleEnum::members[static_cast<std::size_t>(s.v.role)] +
           ", text_len=" + std::to_string(s.v.text.size()) + ")";
  });
}

constexpr ClassDef<PyLlamaCppChatMessageInput> kMessageDef{
    .doc = DROVIK_DOC("LlamaCppChatMessageInput(*, role, text)",
                      "A single chat message for llama.cpp inference.\n\n"
                      "llama.cpp messages are text-only; multimodal inputs are not supported by this backend."),
    .subclassable = false,
    .define = &define_message};
DROVIK_PY_CLASS(PyLlamaCppChatMessageInput, kMessageDef);

// ---- LlamaCppInferenceChunkStream ---------------------------------------------------------------------------

void define_chunk_stream(nb_class_t<PyLlamaCppInferenceChunkStream>& cls) {
  local_stream::define_slots<PyLlamaCppInferenceChunk, lc::LlamaCppInferenceChunk, PyLlamaCppInferenceChunkStream>(
      cls, ExcClass::LlamaCppError, [](const lc::LlamaCppError& e) { return e.to_string(); });
}

// Python code is meant to get this object from stream_chunks, so the doc text starts with a
// description and gives no constructor signature. The iteration methods come from the shared
// local_stream helper, which receives the error class and a function for the error text.
constexpr ClassDef<PyLlamaCppInferenceChunkStream> kChunkStreamDef{
    .doc = "Async iterator over streamed llama.cpp inference chunks.\n\n"
           "Implements the asynchronous iteration protocol: consume it with `async for`; it yields "
           "LlamaCppInferenceChunk items and ends with StopAsyncIteration once the engine stream is exhausted. "
           "LlamaCppProvider.stream_chunks returns one.",
    .subclassable = false,
    .define = &define_chunk_stream};
DROVIK_PY_CLASS(PyLlamaCppInferenceChunkStream, kChunkStreamDef);

// ---- LlamaCppProvider ---------------------------------------------------------------------------------------

using ProviderHandle = std::shared_ptr<lc::LlamaCppProvider>;

// Returns a reference into the Python object, valid while `self` is alive; code that runs later
// needs its own copy of the handle. The cast is unchecked, so `self` must be an initialised
// LlamaCppProvider.
const ProviderHandle& engine_of(nb::handle self) { return nb::inst_ptr<PyLlamaCppProvider>(self)->engine; }

// Success value for operations that have nothing to return, shared by load, unload and stream:
// their awaitables resolve to an empty tuple.
PyOutcome unit_outcome() { return PyRef::steal(PyTuple_New(0)); }

// Result converter for load and unload. The engine's failure becomes a LlamaCppError carrying its
// text, raised where the awaitable is awaited.
PyOutcome unit_or_error(llm::LlmResult<void>&& r) {
  if (!r) return unexpected(llama_error(r.error().to_string()));
  return unit_outcome();
}

// Shared by complete, stream and stream_chunks. It reads Python objects, so it must run in the
// calling method with the interpreter lock held, not inside a coroutine. Messages are converted
// first, and their error is the one seen when both arguments are wrong.
llm::CompletionRequest request_from(nb::handle messages, nb::handle options) {
  std::vector<llm::ChatMessage> msgs = chat_messages_from_py(messages, "messages");
  PyCompletionOptions* opts = read_completion_options(options, "options");
  return build_completion_request(std::move(msgs), opts);
}

// How a stream ended: normally, with an engine error, or with what the callback (or the conversion of a chunk)
// raised.
struct StreamEnd {
  // Final text of the engine's failure, already put through stream_error_text; the converter in
  // `stream` wraps it in LlamaCppError. stream_to_callback sets at most one of the two members,
  // and both empty stands for a normal end.
  std::optional<std::string> engine_error;
  // The Python exception itself, kept as a value so that it can leave the block that held the
  // interpreter lock and be raised unchanged from the awaitable.
  std::optional<PyErrValue> raised;
};

// Builds the dict that the callback receives, with the same three keys for each chunk. A chunk
// with delta "Hi" and no finish reason becomes {"delta": "Hi", "finish_reason": None,
// "tool_calls": []}. The caller must hold the interpreter lock, owns the returned reference and
// has to handle null, which means that the conversion failed.
PyObject* chunk_dict(const lc::LlamaCppInferenceChunk& c) {
  drovik::Json chunk = drovik::Json::object();
  chunk["delta"] = c.delta ? drovik::Json(*c.delta) : drovik::Json();
  chunk["finish_reason"] = c.finish_reason ? drovik::Json(*c.finish_reason) : drovik::Json();
  chunk["tool_calls"] = drovik::Json::array();
  return json_to_py(chunk);
}

// Engine errors of a stream show as the model layer's stream errors.
std::string stream_error_text(const lc::LlamaCppError& e) { return llm::DrovikError::stream(e.to_string()).to_string(); }

// What a stream of the engine's own chunks spent, counted in the run of the step that opens it (as the same
// engine's CompletionModel stream is); nothing outside a step. Interpreter lock held.
lc::UsageReport run_usage_report(const ProviderHandle& engine) {
  // The sink, the enclosing scope, the model id and the start time are read now and captured,
  // because the report is called later, when this context may no longer be current. Without a sink
  // an empty function is returned. The captured model id is a copy, so a pending report does not
  // keep the engine alive.
  llm::UsageSinkHandle sink = current_usage_sink();
  if (!sink) return {};
  llm::UsageCountScopeHandle enclosing = current_context_count_scope();
  return [sink, enclosing, model = engine->model_id(),
          start = std::chrono::steady_clock::now()](const lc::LlamaCppInferenceUsage& u) {
    llm::count_completion(sink, model, lc::LlamaCppProvider::token_usage(u), start, enclosing);
  };
}

// Runs one stream from opening to end: wait for an item, gather what else is ready, deliver the
// batch, then finish or wait again. Parameters are taken by value because the coroutine can
// outlive the call that made it; a reference to the caller's locals would dangle. Errors are
// returned in a StreamEnd, which the converter in `stream` turns into a Python exception.
rt::Task<StreamEnd> stream_to_callback(ProviderHandle engine, llm::CompletionRequest request, PyRef on_chunk,
                                       lc::UsageReport report, llm::UsageSinkHandle sink) {
  auto stream = engine->stream_chunks(lc::LlamaCppProvider::messages_from_request(request),
                                      lc::LlamaCppProvider::sampling_from_request(request), std::move(report));
  // Given up (its awaitable cancelled), the stream counts what it spent then, before its caller goes on; cut off
  // by the end of its run, at that end.
  stream->report_when_given_up(llm::current_given_up_hooks());
  // This sink is the one that `stream` read at the time of the call and passed in, so the cut-off
  // belongs to the run that opened the stream.
  stream->report_when_cut_off(sink);
  // Declared outside the loop so that its storage is reused: clear() in each round drops the
  // chunks and keeps the capacity.
  std::vector<lc::LlamaCppInferenceChunk> batch;
  for (;;) {
    auto receiving = stream->next();
    auto item = co_await std::move(receiving);
    // `item` has two layers: an empty optional means that the stream is over, and a filled one
    // holds either a chunk or an error. The end is handled here, so the inner loop starts with
    // something to look at.
    if (!item) co_return StreamEnd{};
    // Chunks that are already waiting go to the callback under the same hold of the interpreter lock, one call
    // per chunk and in order; an error after them ends the stream once they are delivered.
    std::optional<lc::LlamaCppError> failure;
    // Must be emptied before gathering, or the chunks of the previous round would be delivered a
    // second time.
    batch.clear();
    for (;;) {
      // The error is remembered and not returned at once, because chunks gathered before it still
      // have to reach the callback. With two waiting chunks followed by an error, the batch holds
      // two, the callback runs twice, and then the coroutine returns the error.
      if (!*item) {
        failure = item->error();
        break;
      }
      batch.push_back(std::move(**item));
      // Checked before the next try_next, so no item is taken off the stream that this round would
      // not deliver. Chunks beyond the limit stay queued for the next round, which bounds how long
      // one hold of the interpreter lock can last in terms of chunks.
      if (batch.size() >= lc::LlamaCppProvider::kChunkCapacity) break;
      // Takes what is there without suspending. An empty answer closes this batch and not the
      // stream: the outer loop goes back to next(), which settles whether more is coming.
      item = stream->try_next();
      if (!item) break;
    }
    // The batch is empty when the first item was already an error. There is nothing to deliver
    // then, and the interpreter lock is not taken.
    if (!batch.empty()) {
      // The callback runs right here; the worker's other tasks move to the rest of the run time meanwhile.
      std::optional<PyErrValue> raised = rt::Runtime::block_in_place([&]() -> std::optional<PyErrValue> {
        // Has to precede GilAcquire: taking the lock while the interpreter is shutting down can
        // hang or end the thread. The batch is dropped in that case and no error is reported, as
        // there is no Python code left to receive it.
        if (!interpreter_alive()) return std::nullopt;
        GilAcquire gil;
        for (const auto& c : batch) {
          // Waiting chunks are read without a suspension, where the caller's cancellation would end the stream:
          // once it cancelled, no further chunk goes to the callback.
          if (awaitable_cancelled()) return PyErrValue::lazy(PyExc_RuntimeError, "the stream's awaitable was cancelled");
          // A failed conversion gives null. The call is then skipped and `r` is null as well, so
          // both kinds of failure meet at the single check below.
          PyObject* arg = chunk_dict(c);
          // In the caller's context, as a cloud model's stream callback runs.
          PyObject* r = arg ? call_in_caller_context([&] { return PyObject_CallOneArg(on_chunk.get(), arg); }) : nullptr;
          // Releases our reference whether or not the call succeeded; the X form accepts the null
          // of a failed conversion.
          Py_XDECREF(arg);
          // The first failure stops the delivery, and later chunks of the batch are not passed on.
          // fetch() has to run here, while the lock is held and the error is still pending on this
          // thread.
          if (!r) return PyErrValue::fetch();
          // The callback's return value is dropped. A callback written as `async def` would return
          // a coroutine that nobody awaits, so on_chunk has to be a plain callable.
          Py_DECREF(r);
        }
        return std::nullopt;
      });
      // Tested before `failure`: if the callback raised on a batch that was followed by an engine
      // error, the caller sees the callback's exception. Returning also destroys the stream, so
      // generation is not read further.
      if (raised) co_return StreamEnd{std::nullopt, std::move(raised)};
    }
    // Reached after the batch was delivered, which keeps the order that the consumer sees: text
    // first, then the failure that followed it.
    if (failure) co_return StreamEnd{stream_error_text(*failure), std::nullopt};
  }
}

// Turns an engine task into a Python awaitable for load, unload and is_loaded; `to_py` converts
// the task's result. complete and stream do not use it, since they go through
// future_into_py_with_locals to notice cancellation in their own bodies.
template <class T, class F>
nb::object start(rt::Task<T> body, F to_py) {
  // Fetched in the calling method, where a failure can still be thrown as an ordinary Python
  // exception before the task is handed over.
  SharedLocals locals = locals_or_throw();
  return future_or_throw(future_into_py(locals, std::move(body), std::move(to_py)));
}

// The engine provider of a LlamaCppOptions (or None): the options copied; a refusal raises LlamaCppError.
ProviderHandle provider_from(nb::handle options) {
  // Stays at its defaults when options is None or absent, so LlamaCppProvider() and
  // LlamaCppProvider(options=None) build the same engine configuration.
  lc::LlamaCppOptions o;
  if (options.is_valid() && !options.is_none()) {
    if (!is_instance<PyLlamaCppOptions>(options)) llmtypes::throw_arg_mismatch("options", options, "LlamaCppOptions or None");
    // Because of the copy, setting a property on the options object afterwards has no effect on a
    // provider that was already built from it.
    o = *nb::inst_ptr<PyLlamaCppOptions>(options)->opts.borrow();
  }
  // Used by the LlamaCppProvider constructor and by CompletionModel.llama_cpp, so both refuse bad
  // options with the same exception. throw_py_err leaves the function, which makes the value()
  // below valid.
  auto made = lc::LlamaCppProvider::from_options(std::move(o));
  if (!made) throw_py_err(llama_error(made.error().to_string()));
  return std::move(made).value();
}

// Registers the provider's Python methods. complete, stream, load, unload and is_loaded return
// awaitables, while stream_chunks returns its iterator directly. Arguments are converted in the
// method body, so a bad argument raises at the call and not at the await. The table
// kProviderMethods describes the same methods for the stubs and needs the same changes.
void define_provider(nb_class_t<PyLlamaCppProvider>& cls) {
  cls.def(
      "__init__",
      [](PyLlamaCppProvider* self, nb::handle options) { new (self) PyLlamaCppProvider{provider_from(options)}; },
      nb::kw_only(), nb::arg("options").none() = nb::none());
  // Tells the shared code for local engines how to get from a Python instance to its engine. The
  // returned handle shares ownership with the provider object, so it stays valid after that object
  // is gone.
  add_local_engine_class(cls, [](nb::handle h) -> llm::LocalModelHandle { return engine_of(h); });
  // The id can be a file path, so it goes through the file-system decoding and not the plain
  // string conversion, which fails on bytes that are not valid UTF-8.
  cls.def_prop_ro(
      "model_id", [](nb::handle self) { return fs_decoded(engine_of(self)->model_id()); },
      "Get the model identifier (typically the GGUF path or HF model id).");
  cls.def("__repr__", [](nb::handle self) { return repr_text("LlamaCppProvider(model_id='" + engine_of(self)->model_id() + "')"); });
  cls.def(
      "complete",
      [](nb::handle self, nb::handle messages, nb::handle options) {
        // Converted before the engine is wrapped or a coroutine exists, so a bad message or option
        // raises right away and nothing is counted for the run.
        llm::CompletionRequest req = request_from(messages, options);
        // Counted in the run of the step that makes the call, as the same engine's CompletionModel is.
        std::shared_ptr<llm::CompletionModel> engine = with_run_usage(engine_of(self));
        // The request is moved into the call, and `req` must not be used after this line.
        auto body = engine->complete(std::move(req));
        // The whole body of its awaitable, so that a call given up counts what it spent as it is cancelled.
        SharedLocals locals = locals_or_throw();
        // `engine` is a local of this lambda, while the body runs after the lambda has returned.
        // rt::keeping holds the counting wrapper for as long as the body needs it; without that
        // the coroutine would work on a destroyed model.
        return future_or_throw(future_into_py_with_locals(std::move(locals), rt::keeping(engine, std::move(body)),
                                                          [](llm::LlmResult<llm::CompletionResponse>&& r) -> PyOutcome {
          if (!r) return unexpected(llama_error(r.error().to_string()));
          try {
            return PyRef::steal(completion_response_to_py(std::move(r).value()).release().ptr());
          } catch (nb::python_error& e) {
            // Building the response can raise in Python, and the converter must report that as an
            // outcome instead of letting a C++ exception escape. restore() makes the caught
            // exception pending again so that fetch() can pick it up as a value.
            e.restore();
            return unexpected(PyErrValue::fetch());
          }
        }));
      },
      nb::arg("messages").none(), nb::arg("options").none() = nb::none(),
      DROVIK_DOC("complete($self, messages, options=None)",
                 "Perform a chat completion.\n\n"
                 "messages: a list of ChatMessage objects; options: an optional CompletionOptions for sampling "
                 "params. Returns a CompletionResponse with content, model, usage, finish_reason and timing."));
  // The callback variant of streaming: the awaitable finishes once the stream has ended and its
  // chunks were delivered. A failure arrives either as the callback's own exception or as
  // LlamaCppError.
  cls.def(
      "stream",
      [](nb::handle self, nb::handle messages, nb::handle on_chunk, nb::handle options) {
        // A str is itself a sequence in Python, so it is excluded by name; otherwise "hi" would be
        // taken as two messages, "h" and "i". Iterables that are not sequences, such as a
        // generator or a set, are refused too.
        if (!messages.is_valid() || PyUnicode_Check(messages.ptr()) || !PySequence_Check(messages.ptr()))
          llmtypes::throw_arg_mismatch("messages", messages, "a sequence of ChatMessage");
        // on_chunk is a borrowed handle that is valid during this call, and the coroutine needs it
        // later, hence the reference of its own. Nothing here tests that it is callable; an object
        // that is not raises TypeError when the first chunk is delivered.
        PyRef callback = PyRef::borrow(on_chunk.ptr());
        llm::CompletionRequest req = request_from(messages, options);
        // The report and the sink are evaluated here, in the caller's context with the interpreter
        // lock held. Reading them inside the coroutine could find another context, or none, and
        // the tokens would not be counted in the caller's run.
        auto body = stream_to_callback(engine_of(self), std::move(req), std::move(callback), run_usage_report(engine_of(self)),
                                       current_usage_sink());
        // The whole body of its awaitable, so that the callback's deliveries can tell that it was cancelled.
        SharedLocals locals = locals_or_throw();
        return future_or_throw(future_into_py_with_locals(std::move(locals), std::move(body),
                                                          [](StreamEnd&& end) -> PyOutcome {
          // The callback's exception is passed on as it was raised, while an engine error is
          // wrapped in LlamaCppError. Callers can thus tell their own failures from those of the
          // engine.
          if (end.raised) return unexpected(std::move(*end.raised));
          if (end.engine_error) return unexpected(llama_error(std::move(*end.engine_error)));
          return unit_outcome();
        }));
      },
      nb::arg("messages").none(), nb::arg("on_chunk").none(), nb::arg("options").none() = nb::none(),
      DROVIK_DOC("stream($self, messages, on_chunk, options=None)",
                 "Stream a chat completion, calling a callback for each chunk.\n\n"
                 "on_chunk receives each chunk as a dict with the keys delta, finish_reason and tool_calls."));
  // The engine call is made here and its task is handed to `start`; a load failure surfaces when
  // the awaitable is awaited.
  cls.def(
      "load", [](nb::handle self) { return start(engine_of(self)->load(), &unit_or_error); },
      DROVIK_DOC("load($self)",
                 "Load the model weights into memory / VRAM.\n\nIdempotent; calling on an already-loaded provider is a no-op."));
  cls.def(
      "unload", [](nb::handle self) { return start(engine_of(self)->unload(), &unit_or_error); },
      DROVIK_DOC("unload($self)", "Drop the loaded model and free its memory / VRAM."));
  // The task yields a plain bool with no error case, so the converter just maps it to Python's
  // shared True or False objects, which are borrowed and not created.
  cls.def(
      "is_loaded",
      [](nb::handle self) {
        return start(engine_of(self)->is_loaded(), [](bool b) -> PyOutcome { return PyRef::borrow(b ? Py_True : Py_False); });
      },
      DROVIK_DOC("is_loaded($self)", "Whether the model is currently loaded."));
  // The pull variant of streaming. Unlike `stream` it is not a coroutine: the engine stream is
  // opened during the call, and the returned object is what the caller iterates over.
  cls.def(
      "stream_chunks",
      [](nb::handle self, nb::handle messages, nb::handle options) {
        // The same check as in `stream`, made before the stream is opened, so a wrong argument
        // does not start any generation.
        if (!messages.is_valid() || PyUnicode_Check(messages.ptr()) || !PySequence_Check(messages.ptr()))
          llmtypes::throw_arg_mismatch("messages", messages, "a sequence of ChatMessage");
        llm::CompletionRequest req = request_from(messages, options);
        auto slot = std::make_shared<LlamaChunkStreamSlot>();
        // The usage report is an argument of this call and so is created before the stream opens.
        // Its clock therefore includes the time for loading the model when the first request
        // triggers that.
        slot->stream = engine_of(self)->stream_chunks(lc::LlamaCppProvider::messages_from_request(req),
                                                      lc::LlamaCppProvider::sampling_from_request(req),
                                                      run_usage_report(engine_of(self)));
        // Left open when its run ends (its reader cut off with its step), it counts what it spent by then.
        slot->stream->report_when_cut_off(current_usage_sink());
        // The slot is handed over after the stream and its cut-off hook are in place, so Python
        // does not get to see a slot without a stream.
        return make_instance<PyLlamaCppInferenceChunkStream>(PyLlamaCppInferenceChunkStream{std::move(slot)});
      },
      nb::arg("messages").none(), nb::arg("options").none() = nb::none(),
      DROVIK_DOC("stream_chunks($self, messages, options=None)",
                 "Stream a chat completion as a LlamaCppInferenceChunkStream to read with `async for`.\n\n"
                 "Generation starts at once (the model loads first when needed); dropping the stream stops it. "
                 "Engine failures, the loading ones included, raise LlamaCppError from the iteration."));
}

constexpr ClassDef<PyLlamaCppProvider> kProviderDef{
    .doc = DROVIK_DOC("LlamaCppProvider(*, options=None)",
                      "A local llama.cpp completion provider.\n\n"
                      "Runs LLM inference fully on-device using the llama.cpp engine. No API\n"
                      "key is required. The first inference call lazily loads the model;\n"
                      "callers can pre-warm by awaiting :meth:`load`.\n\n"
                      "    provider = LlamaCppProvider(options=LlamaCppOptions(model_path=\"model.gguf\"))\n"
                      "    response = await provider.complete([ChatMessage.user(\"Hello\")])\n\n"
                      "Create a new llama.cpp provider.\n\n"
                      "Args:\n"
                      "    options: Optional options (model path, device, quantization, context length, GPU layer "
                      "count and cache directory)."),
    .subclassable = false,
    .define = &define_provider};
DROVIK_PY_CLASS(PyLlamaCppProvider, kProviderDef);

// CompletionModel.llama_cpp: the same engine as a CompletionModel that also carries its local lifecycle (load,
// unload, and registration with a ModelManager by that handle).
void define_llama_factory(nb_class_t<PyCompletionModel>& cls) {
  // A static method added to CompletionModel, whose class is set up elsewhere. It accepts the same
  // options as the provider's constructor and refuses them in the same way.
  cls.def_static(
      "llama_cpp",
      [](nb::handle options) {
        ProviderHandle p = provider_from(options);
        // The handle must be copied before `p` is moved on the next line. Both arguments then
        // share one engine, so loading or unloading through the local handle acts on the very
        // model that answers the completions.
        llm::LocalModelHandle local = p;
        return make_completion_model(std::move(p), std::move(local));
      },
      nb::kw_only(), nb::arg("options").none() = nb::none(),
      DROVIK_DOC("llama_cpp(*, options=None)",
                 "Create a local, on-device llama.cpp provider (no API key required).\n\n`options` is an optional "
                 "LlamaCppOptions whose model_path is a local GGUF file or a model-hub reference org/repo/file.gguf."));
}

}  // namespace

DROVIK_PY_METHODS(PyCompletionModel, define_llama_factory);

namespace {

// ---- stub records ------------------------------------------------------------------------------------------

constexpr StubTypeFn kMessageStub = &stub_class_type<PyChatMessage>;
// These constants are function pointers with names because they serve as template arguments in the
// tables below, as in stub_optional<kOptionsStub>, and therefore have to be constant expressions.
constexpr StubTypeFn kOptionsStub = &stub_class_type<PyCompletionOptions>;
constexpr StubTypeFn kResponseStub = &stub_class_type<PyCompletionResponse>;
constexpr StubTypeFn kLlamaOptionsStub = &stub_class_type<PyLlamaCppOptions>;
constexpr ParameterStub kProviderInitParams[] = {
    {"options", ParamKind::KeywordOnly, &stub_optional<kLlamaOptionsStub>, &stub_default_none}};
// Shared by complete and stream_chunks, which take the same arguments. If one of them gains a
// parameter, it needs a table of its own.
constexpr ParameterStub kCompleteParams[] = {
    {"messages", ParamKind::PositionalOrKeyword, &stub_sequence<kMessageStub>},
    {"options", ParamKind::PositionalOrKeyword, &stub_optional<kOptionsStub>, &stub_default_none}};
// on_chunk stands between messages and options and has no default, matching the order of the
// nb::arg list of `stream`, which is what positional calls depend on.
constexpr ParameterStub kStreamParams[] = {
    {"messages", ParamKind::PositionalOrKeyword, &stub_sequence<kMessageStub>},
    {"on_chunk", ParamKind::PositionalOrKeyword, stub_any},
    {"options", ParamKind::PositionalOrKeyword, &stub_optional<kOptionsStub>, &stub_default_none}};
// Written by hand to mirror define_provider; nothing in this table is derived from the bindings.
// stream_chunks has the bare stream class as its return type, without stub_coroutine, because its
// result is not awaited.
constexpr MethodStub kProviderMethods[] = {
    {"__init__", kProviderInitParams, stub_none, "Create a new llama.cpp provider."},
    {"complete", kCompleteParams, &stub_coroutine<kResponseStub>, "Perform a chat completion."},
    {"stream", kStreamParams, &stub_coroutine<stub_none>, "Stream a chat completion, calling a callback for each chunk."},
    {"load", {}, &stub_coroutine<stub_none>, "Load the model weights into memory / VRAM."},
    {"unload", {}, &stub_coroutine<stub_none>, "Drop the loaded model and free its memory / VRAM."},
    {"is_loaded", {}, &stub_coroutine<stub_bool>, "Whether the model is currently loaded."},
    {"stream_chunks", kCompleteParams, &stub_class_type<PyLlamaCppInferenceChunkStream>,
     "Stream a chat completion as a LlamaCppInferenceChunkStream to read with `async for`."}};
DROVIK_STUB_METHOD_BLOCK(PyLlamaCppProvider, .methods = kProviderMethods);

// __aiter__ gives back the stream type itself, and __anext__ is a coroutine of one chunk: this is
// the pair that `async for` needs.
constexpr MethodStub kChunkStreamMethods[] = {
    {"__aiter__", {}, &stub_class_type<PyLlamaCppInferenceChunkStream>, ""},
    {"__anext__", {}, &stub_coroutine<&stub_class_type<PyLlamaCppInferenceChunk>>, ""}};
DROVIK_STUB_METHOD_BLOCK(PyLlamaCppInferenceChunkStream, .methods = kChunkStreamMethods);

// Marked Static to match def_static in define_llama_factory; a type checker would otherwise expect
// an instance as the first argument.
constexpr MethodStub kFactoryMethods[] = {{"llama_cpp", kProviderInitParams, &stub_class_type<PyCompletionModel>,
                                            "Create a local, on-device llama.cpp provider.", MethodKind::Static}};
DROVIK_STUB_METHOD_BLOCK(PyCompletionModel, .methods = kFactoryMethods);


// ---- stub metadata of the option classes and the providers' resolved settings ----------------------------

constexpr ParameterStub kLlamaOptionsParams[] = {
    {"model_path", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"device", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"quantization", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"context_length", ParamKind::KeywordOnly, &stub_optional<stub_int>, &stub_default_none},
    {"n_gpu_layers", ParamKind::KeywordOnly, &stub_optional<stub_int>, &stub_default_none},
    {"cache_dir", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none}};
// Serves as both the getter and the setter list below, since the six properties are readable and
// writable with the same types. A read-only option would need separate lists.
constexpr MemberStub kLlamaOptionsFields[] = {
    {"model_path", &stub_optional<stub_str>},
    {"device", &stub_optional<stub_str>},
    {"quantization", &stub_optional<stub_str>},
    {"context_length", &stub_optional<stub_int>},
    {"n_gpu_layers", &stub_optional<stub_int>},
    {"cache_dir", &stub_optional<stub_str>}};
// The constructor is described as __new__ with kind Constructor and no return type, a form that
// the record classes below share. The provider's table uses __init__ with a None return instead.
constexpr MethodStub kLlamaOptionsMethods[] = {{"__new__", kLlamaOptionsParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyLlamaCppOptions, .getters = kLlamaOptionsFields, .setters = kLlamaOptionsFields, .methods = kLlamaOptionsMethods);
// A second metadata block for LlamaCppProvider, next to the one that lists its methods. It adds
// the model_id property and has no setters, as the binding is read-only.
constexpr MemberStub kLlamaProviderAttrsFields[] = {
    {"model_id", stub_str}};
DROVIK_STUB_METHOD_BLOCK(PyLlamaCppProvider, .getters = kLlamaProviderAttrsFields);

// Short names for types that recur in the record tables. The role one points to the Python enum
// class, not to the C++ enum, because that is what callers pass and receive.
constexpr StubTypeFn kLlamaUsageT = &stub_class_type<PyLlamaCppInferenceUsage>;
constexpr StubTypeFn kLlamaRoleT = &stub_class_type<EnumObject<LlamaCppChatRoleEnum>>;
constexpr StubTypeFn kLlamaMessageT = &stub_class_type<PyLlamaCppChatMessageInput>;
constexpr StubTypeFn kLlamaOptStr = &stub_optional<stub_str>;
// The defaults here repeat the signature in the docstring of kUsageDef: zero for the three token
// counts and 0.0 for the time. A changed default has to be edited in both places and in the helper
// that defines the class.
constexpr ParameterStub kLlamaUsageParams[] = {
    {"prompt_tokens", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"completion_tokens", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"total_tokens", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"total_time_sec", ParamKind::KeywordOnly, stub_float, &stub_default_float<0.0>}};
constexpr MemberStub kLlamaUsageGetters[] = {{"prompt_tokens", stub_int},
                                             {"completion_tokens", stub_int},
                                             {"total_tokens", stub_int},
                                             {"total_time_sec", stub_float}};
constexpr MethodStub kLlamaUsageMethods[] = {{"__new__", kLlamaUsageParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyLlamaCppInferenceUsage, .getters = kLlamaUsageGetters, .methods = kLlamaUsageMethods);

// finish_reason, model and usage have no default and so are required; content alone may be left
// out. This matches the constructor in define_result.
constexpr ParameterStub kLlamaResultParams[] = {{"finish_reason", ParamKind::KeywordOnly, stub_str},
                                                {"model", ParamKind::KeywordOnly, stub_str},
                                                {"usage", ParamKind::KeywordOnly, kLlamaUsageT},
                                                {"content", ParamKind::KeywordOnly, kLlamaOptStr, &stub_default_none}};
constexpr MemberStub kLlamaResultGetters[] = {
    {"content", kLlamaOptStr}, {"finish_reason", stub_str}, {"model", stub_str}, {"usage", kLlamaUsageT}};
constexpr MethodStub kLlamaResultMethods[] = {{"__new__", kLlamaResultParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyLlamaCppInferenceResult, .getters = kLlamaResultGetters, .methods = kLlamaResultMethods);

constexpr ParameterStub kLlamaChunkParams[] = {{"delta", ParamKind::KeywordOnly, kLlamaOptStr, &stub_default_none},
                                               {"finish_reason", ParamKind::KeywordOnly, kLlamaOptStr, &stub_default_none}};
constexpr MemberStub kLlamaChunkGetters[] = {{"delta", kLlamaOptStr}, {"finish_reason", kLlamaOptStr}};
constexpr MethodStub kLlamaChunkMethods[] = {{"__new__", kLlamaChunkParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyLlamaCppInferenceChunk, .getters = kLlamaChunkGetters, .methods = kLlamaChunkMethods);

// Differs from the table after it just in the parameter kind. LlamaCppChatMessageInput needs role=
// and text= spelled out, whereas create(role, "hi") is also accepted, so the two tables cannot be
// merged.
constexpr ParameterStub kLlamaMessageParams[] = {{"role", ParamKind::KeywordOnly, kLlamaRoleT},
                                                 {"text", ParamKind::KeywordOnly, stub_str}};
constexpr ParameterStub kLlamaCreateParams[] = {{"role", ParamKind::PositionalOrKeyword, kLlamaRoleT},
                                                {"text", ParamKind::PositionalOrKeyword, stub_str}};
constexpr MemberStub kLlamaMessageGetters[] = {{"role", kLlamaRoleT}, {"text", stub_str}};
constexpr MethodStub kLlamaMessageMethods[] = {
    {"__new__", kLlamaMessageParams, nullptr, "", MethodKind::Constructor},
    {"create", kLlamaCreateParams, kLlamaMessageT, "Build a chat message.", MethodKind::Static}};
DROVIK_STUB_METHOD_BLOCK(PyLlamaCppChatMessageInput, .getters = kLlamaMessageGetters, .methods = kLlamaMessageMethods);

}  // namespace

}  // namespace drovik::py
