// The plain value classes of local, in-process chat inference: messages that may carry images, the images and
// their sources, tool calls, token usage, whole results and streamed chunks, and the async iterator over an
// engine's chunk stream. Built from Python and read back; no engine of this build produces them.
#include <nanobind/stl/string.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "py/convert.hpp"
#include "py/call_guard.hpp"
#include "local/unavailable/mistral_engine.hpp"
#include "py/class_registry.hpp"
#include "py/helper_module.hpp"
#include "py/local/chunk_stream.hpp"
#include "py/llm/types/support.hpp"
#include "py/local/local_args.hpp"
#include "py/result_convert.hpp"
#include "py/stub_meta.hpp"
#include "py/value_enums.hpp"

namespace drovik::py {

namespace nb = nanobind;

namespace inference {

using ToolCall = drovik::local::MistralToolCall;
using Chunk = drovik::local::MistralChunk;
// The zero defaults are the ones the constructor's signature and `kUsageParams` give, so an
// InferenceUsage built with no arguments reads 0, 0, 0 and 0.0. The total is a stored number of
// its own: nothing in this struct ties it to the sum of the other two counts.
struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  float total_time_sec = 0.0f;
};
// The variant's index is the kind: 0 for the string, 1 for the path. Reordering the alternatives
// would break `kind()`, `source_bytes` and `source_path`, which test the index or use `std::get`
// by position. Assigning a std::string picks the first alternative and a std::filesystem::path the
// second, so the type of the initialiser decides what a source is.
struct ImageSource {
  std::variant<std::string, std::filesystem::path> v;  // encoded bytes, or a path
  const char* kind() const { return v.index() == 0 ? "bytes" : "path"; }
};
// Optional texts keep "absent" apart from the empty string, while the tool calls have no absent
// state: None given to the constructor becomes an empty vector.
struct Result {
  std::optional<std::string> content, reasoning_content;
  std::vector<ToolCall> tool_calls;
  std::string finish_reason, model;
  Usage usage;
};
// `role` is a position in `ChatRoleEnum::members`, not a free number. The repr indexes that table
// with it unchecked, so it may be set only from `arg_chat_role` or to another valid index. The
// code here that builds a message from Python overwrites the default of 1.
struct Message {
  std::uint8_t role = 1;
  std::string text;
  std::vector<ImageSource> images;
};

}  // namespace inference

// The Python classes wrap the records in structs of their own, so that one record type can back
// several classes: InferenceImageSource and InferenceImage both hold an ImageSource. The member
// name `v` matters, because `arg_records` reads it through `T::v`.
struct PyInferenceToolCall {
  inference::ToolCall v;
};
struct PyInferenceUsage {
  inference::Usage v;
};
// The record is shared and const: once the constructor has filled it, no property can change it,
// and copying the wrapper copies a pointer rather than the texts and tool calls.
struct PyInferenceResult {
  std::shared_ptr<const inference::Result> v;
};
struct PyInferenceChunk {
  inference::Chunk v;
};
struct PyInferenceImageSource {
  inference::ImageSource v;
};
// The member is named `source` rather than `v`, so `arg_records` does not fit this type and
// `arg_images` has its own loop.
struct PyInferenceImage {
  inference::ImageSource source;
};
struct PyChatMessageInput {
  inference::Message v;
};
using InferenceStreamSlot = local_stream::Slot<drovik::local::MistralChunkStream, inference::Chunk>;
// Holds the stream indirectly through a shared slot, which `helper_chunk_stream` fills before the
// Python object is made.
struct PyInferenceChunkStream {
  std::shared_ptr<InferenceStreamSlot> slot;
};

// Ties a wrapper struct to its Python class name. The specialisations stand ahead of the functions
// that use the wrappers, because C++ does not allow a template to be specialised after it has been
// implicitly instantiated. The macro is undefined right after the list, so it does not leak
// further into the file.
#define DROVIK_INFERENCE_CLASS_INFO(T, NAME)  \
  template <>                                 \
  struct ClassInfo<T> : ClassInfoDefaults {   \
    static constexpr const char* name = NAME; \
  };
DROVIK_INFERENCE_CLASS_INFO(PyInferenceToolCall, "InferenceToolCall")
DROVIK_INFERENCE_CLASS_INFO(PyInferenceUsage, "InferenceUsage")
DROVIK_INFERENCE_CLASS_INFO(PyInferenceResult, "InferenceResult")
DROVIK_INFERENCE_CLASS_INFO(PyInferenceChunk, "InferenceChunk")
DROVIK_INFERENCE_CLASS_INFO(PyInferenceImageSource, "InferenceImageSource")
DROVIK_INFERENCE_CLASS_INFO(PyInferenceImage, "InferenceImage")
DROVIK_INFERENCE_CLASS_INFO(PyChatMessageInput, "ChatMessageInput")
DROVIK_INFERENCE_CLASS_INFO(PyInferenceChunkStream, "InferenceChunkStream")
#undef DROVIK_INFERENCE_CLASS_INFO

namespace {

using llmtypes::arg_opt_str;
using llmtypes::arg_str;
using llmtypes::debug_quoted;
using llmtypes::opt_quoted;

// None: an empty list; any sequence but a str of objects of class T (each copied).
template <class T>
auto arg_records(nb::handle v, const char* param, const char* item) {
  // The element type is taken from the wrapper's `v`, so `T` = PyInferenceToolCall yields a vector
  // of ToolCall. An unset handle and None both return this vector empty.
  std::vector<decltype(T::v)> out;
  if (!v.is_valid() || v.is_none()) return out;
  // `accepts_instance<T>` is handed to `arg_sequence` as the test for the items, and the loop
  // relies on it: `nb::inst_ptr` reinterprets the instance's storage and does no type check of its
  // own.
  for (const nb::object& o : llmtypes::arg_sequence(v, param, item, &llmtypes::accepts_instance<T>)) {
    // Copies the record out of the Python object, so the vector keeps no reference to the list or
    // its items. The same object listed twice gives two entries.
    out.push_back(nb::inst_ptr<T>(o)->v);
  }
  return out;
}

// Wraps a copy of each record in an instance of `T`, in order. The list is built anew on each
// call, so a caller who appends to it or clears it leaves the record it came from unchanged; an
// empty vector gives an empty list, not None.
template <class T, class R>
nb::object records_to_py(const std::vector<R>& rs) {
  nb::list out;
  for (const auto& r : rs) out.append(make_instance<T>(T{r}));
  return std::move(out);
}

nb::object tool_calls_to_py(const std::vector<inference::ToolCall>& calls) { return records_to_py<PyInferenceToolCall>(calls); }

// Fixes the parameter name for both users, the InferenceResult and InferenceChunk constructors,
// which is why it takes no `param`.
std::vector<inference::ToolCall> arg_tool_calls(nb::handle v) {
  return arg_records<PyInferenceToolCall>(v, "tool_calls", "InferenceToolCall");
}

// ---- InferenceToolCall, InferenceUsage ------------------------------------------------------------------------

void define_tool_call(nb_class_t<PyInferenceToolCall>& cls) {
  // The `.none()` on each argument lets None through nanobind's own argument matching, so the
  // converter sees it and can answer with the parameter's name. The other constructors here follow
  // the same pattern.
  cls.def(
      "__init__",
      [](PyInferenceToolCall* self, nb::handle id, nb::handle name, nb::handle arguments) {
        // The inner braces fill the record by position, so its first three fields must stay in the
        // order id, name, arguments; all are strings, and a swap would still compile. Braced
        // initialisers run left to right, so with several bad arguments `id` is reported first.
        new (self) PyInferenceToolCall{{arg_str(id, "id"), arg_str(name, "name"), arg_str(arguments, "arguments")}};
      },
      nb::kw_only(), nb::arg("id").none(), nb::arg("name").none(), nb::arg("arguments").none());
  cls.def_prop_ro("id", [](const PyInferenceToolCall& s) { return s.v.id; }, "Provider-assigned call identifier.");
  cls.def_prop_ro("name", [](const PyInferenceToolCall& s) { return s.v.name; }, "Tool function name.");
  cls.def_prop_ro("arguments", [](const PyInferenceToolCall& s) { return s.v.arguments; }, "Tool arguments as a JSON string.");
  // `arguments` is left out of the repr and can be read through its property.
  cls.def("__repr__", [](const PyInferenceToolCall& s) {
    return "InferenceToolCall(id=" + debug_quoted(s.v.id) + ", name=" + debug_quoted(s.v.name) + ")";
  });
}
constexpr ClassDef<PyInferenceToolCall> kRecordsToolCallDef{
    .doc = DROVIK_DOC("InferenceToolCall(*, id, name, arguments)", "A tool call returned by a local inference engine."),
    .define = &define_tool_call};
DROVIK_PY_CLASS(PyInferenceToolCall, kRecordsToolCallDef);

// The class body comes from a shared template. The signature in the doc text below and the tables
// `kUsageParams` and `kUsageGetters` describe it by hand, so a change to the template's parameters
// or properties has to be carried over to them.
void define_usage(nb_class_t<PyInferenceUsage>& cls) { local_args::define_usage_class<PyInferenceUsage>(cls, "InferenceUsage"); }
constexpr ClassDef<PyInferenceUsage> kRecordsUsageDef{
    .doc = DROVIK_DOC("InferenceUsage(*, prompt_tokens=0, completion_tokens=0, total_tokens=0, total_time_sec=0.0)",
                      "Token usage statistics of a local inference call."),
    .define = &define_usage};
DROVIK_PY_CLASS(PyInferenceUsage, kRecordsUsageDef);

// ---- InferenceResult, InferenceChunk --------------------------------------------------------------------------

void define_result(nb_class_t<PyInferenceResult>& cls) {
  // Keyword-only, with `finish_reason`, `model` and `usage` required. The arguments are converted
  // in the order of the lines below, which decides which error is raised when several are wrong.
  cls.def(
      "__init__",
      [](PyInferenceResult* self, nb::handle finish_reason, nb::handle model, nb::handle usage, nb::handle content,
         nb::handle reasoning_content, nb::handle tool_calls) {
        // Built through a non-const pointer so that the fields can be set one by one; the move
        // into PyInferenceResult turns it into a pointer to const.
        auto r = std::make_shared<inference::Result>();
        r->finish_reason = arg_str(finish_reason, "finish_reason");
        r->model = arg_str(model, "model");
        // The check has to come before the next line, since `nb::inst_ptr` would read any other
        // object's memory as if it were an InferenceUsage.
        if (!is_instance<PyInferenceUsage>(usage)) llmtypes::throw_arg_mismatch("usage", usage, "InferenceUsage");
        r->usage = nb::inst_ptr<PyInferenceUsage>(usage)->v;
        r->content = arg_opt_str(content, "content");
        r->reasoning_content = arg_opt_str(reasoning_content, "reasoning_content");
        r->tool_calls = arg_tool_calls(tool_calls);
        // The placement new comes last: a conversion that throws above leaves `self`
        // unconstructed, and the shared pointer frees the partly filled record.
        new (self) PyInferenceResult{std::move(r)};
      },
      nb::kw_only(), nb::arg("finish_reason").none(), nb::arg("model").none(), nb::arg("usage").none(),
      nb::arg("content").none() = nb::none(), nb::arg("reasoning_content").none() = nb::none(),
      nb::arg("tool_calls").none() = nb::none());
  cls.def_prop_ro("content", [](const PyInferenceResult& s) { return llmtypes::opt_str_of(s.v->content); },
                  "The generated text content, if any.");
  cls.def_prop_ro("reasoning_content", [](const PyInferenceResult& s) { return llmtypes::opt_str_of(s.v->reasoning_content); },
                  "Reasoning / chain-of-thought content, if the model exposes it.");
  // Builds a new list with new InferenceToolCall objects on each read, so `r.tool_calls.append(x)`
  // changes just that list, and two reads compare unequal by identity.
  cls.def_prop_ro("tool_calls", [](const PyInferenceResult& s) { return tool_calls_to_py(s.v->tool_calls); },
                  "Tool calls requested by the model.");
  cls.def_prop_ro("finish_reason", [](const PyInferenceResult& s) { return s.v->finish_reason; }, "Why the model stopped generating.");
  cls.def_prop_ro("model", [](const PyInferenceResult& s) { return s.v->model; }, "The model identifier that produced this result.");
  // Wraps a copy of the stored usage on each read, so the object given to the constructor is not
  // the one that comes back.
  cls.def_prop_ro("usage", [](const PyInferenceResult& s) { return make_instance<PyInferenceUsage>(PyInferenceUsage{s.v->usage}); },
                  "Token usage statistics.");
  cls.def("__repr__", [](const PyInferenceResult& s) {
    return "InferenceResult(model=" + debug_quoted(s.v->model) + ", finish_reason=" + debug_quoted(s.v->finish_reason) + ")";
  });
}
constexpr ClassDef<PyInferenceResult> kRecordsResultDef{
    .doc = DROVIK_DOC("InferenceResult(*, finish_reason, model, usage, content=None, reasoning_content=None, tool_calls=None)",
                      "The result of a non-streaming local inference call."),
    .define = &define_result};
DROVIK_PY_CLASS(PyInferenceResult, kRecordsResultDef);

void define_chunk(nb_class_t<PyInferenceChunk>& cls) {
  // Every argument defaults to None, so `InferenceChunk()` is valid: no texts, no finish reason
  // and an empty list of tool calls.
  cls.def(
      "__init__",
      [](PyInferenceChunk* self, nb::handle delta, nb::handle reasoning_delta, nb::handle tool_calls, nb::handle finish_reason) {
        // Collected in a local first and moved into place at the end, so that a failed conversion
        // does not leave a half-built object in `self`.
        inference::Chunk c;
        c.delta = arg_opt_str(delta, "delta");
        c.reasoning_delta = arg_opt_str(reasoning_delta, "reasoning_delta");
        c.tool_calls = arg_tool_calls(tool_calls);
        c.finish_reason = arg_opt_str(finish_reason, "finish_reason");
        new (self) PyInferenceChunk{std::move(c)};
      },
      nb::kw_only(), nb::arg("delta").none() = nb::none(), nb::arg("reasoning_delta").none() = nb::none(),
      nb::arg("tool_calls").none() = nb::none(), nb::arg("finish_reason").none() = nb::none());
  cls.def_prop_ro("delta", [](const PyInferenceChunk& s) { return llmtypes::opt_str_of(s.v.delta); }, "Incremental text content.");
  cls.def_prop_ro("reasoning_delta", [](const PyInferenceChunk& s) { return llmtypes::opt_str_of(s.v.reasoning_delta); },
                  "Incremental reasoning content.");
  cls.def_prop_ro("tool_calls", [](const PyInferenceChunk& s) { return tool_calls_to_py(s.v.tool_calls); },
                  "Tool calls completed in this chunk.");
  cls.def_prop_ro("finish_reason", [](const PyInferenceChunk& s) { return llmtypes::opt_str_of(s.v.finish_reason); },
                  "Set on the final chunk when generation stops.");
  // Shows two of the four fields; `reasoning_delta` and `tool_calls` do not appear, so a chunk
  // that carries just those prints like an empty one.
  cls.def("__repr__", [](const PyInferenceChunk& s) {
    return "InferenceChunk(delta=" + opt_quoted(s.v.delta) + ", finish_reason=" + opt_quoted(s.v.finish_reason) + ")";
  });
}
constexpr ClassDef<PyInferenceChunk> kRecordsChunkDef{
    .doc = DROVIK_DOC("InferenceChunk(*, delta=None, reasoning_delta=None, tool_calls=None, finish_reason=None)",
                      "A streamed chunk of local inference."),
    .define = &define_chunk};
DROVIK_PY_CLASS(PyInferenceChunk, kRecordsChunkDef);

// ---- InferenceChunkStream -------------------------------------------------------------------------------------

void define_chunk_stream(nb_class_t<PyInferenceChunkStream>& cls) {
  // The shared slots are given three things: the item class handed to Python, the exception class
  // for a failed stream, and a function that turns the engine's error into the exception's text.
  // No `__init__` is defined here; Python code gets instances from a function such as
  // `helper_chunk_stream`.
  local_stream::define_slots<PyInferenceChunk, inference::Chunk, PyInferenceChunkStream>(
      cls, ExcClass::MistralEngineError, [](const drovik::local::MistralEngineError& e) { return e.display(); });
}

// Unlike the other classes in this file it is marked as not subclassable.
constexpr ClassDef<PyInferenceChunkStream> kChunkStreamDef{
    .doc = "Async iterator over the streamed chunks of a local inference engine.\n\n"
           "Implements the asynchronous iterator protocol: consume it with `async for`; it yields InferenceChunk "
           "items and ends with StopAsyncIteration once the engine stream is exhausted.",
    .subclassable = false,
    .define = &define_chunk_stream};
DROVIK_PY_CLASS(PyInferenceChunkStream, kChunkStreamDef);

// A stream over fixed items for the tests: an InferenceChunk is a chunk, a str the detail of an inference
// failure; each item is handed over after a hop through the run time, as an engine's would be.
class FixedChunkStream final : public drovik::local::MistralChunkStream {
 public:
  // Takes ownership of the whole list up front; nothing is read from Python once the stream
  // exists, so `next()` does not touch Python objects.
  explicit FixedChunkStream(std::vector<Item> items) : items_(std::move(items)) {}
  rt::Task<std::optional<Item>> next() override {
    // The job's result is of no interest. Awaiting it makes the coroutine wait for work done
    // elsewhere, so a test goes through the asynchronous path instead of getting its item at once.
    auto hop = rt::Runtime::shared().spawn_blocking([] { return 0; });
    co_await std::move(hop);
    // Tested before indexing, which also covers an empty list. With two items the calls return
    // item 0, then item 1, then nothing; `next_` stays at 2, so further calls keep reporting the
    // end.
    if (next_ == items_.size()) co_return std::nullopt;
    // The item is moved out and the position advanced in the same step, so each is delivered once.
    // A failure item is returned like any other and does not stop the stream at this level: a
    // following call would hand out the item after it.
    co_return std::move(items_[next_++]);
  }

 private:
  std::vector<Item> items_;
  // Index of the next item to hand out. It only grows and stops at `items_.size()`; the slots
  // below it hold moved-from items.
  std::size_t next_ = 0;
};

// Accepts any Python iterable and reads it to the end before a stream exists. For example, a list
// of one chunk and the str "boom" gives a stream with one good item followed by an inference
// failure whose detail is "boom".
nb::object helper_chunk_stream(nb::handle items) {
  std::vector<drovik::local::MistralChunkStream::Item> out;
  for (nb::handle it : items) {
    if (is_instance<PyInferenceChunk>(it)) {
      // Copies the record, so the caller's chunk object stays usable and may appear more than once
      // in the list.
      out.emplace_back(nb::inst_ptr<PyInferenceChunk>(it)->v);
    } else {
      // Anything that is not an InferenceChunk is taken for a str; an object that cannot be cast
      // to one throws here, and no stream is made.
      out.emplace_back(unexpected(drovik::local::MistralEngineError{drovik::local::MistralEngineError::Kind::Inference, nb::cast<std::string>(it)}));
    }
  }
  auto slot = std::make_shared<InferenceStreamSlot>();
  // The stream has to be in the slot before the Python object is created, since that object
  // reaches it through the slot alone.
  slot->stream = std::make_unique<FixedChunkStream>(std::move(out));
  return make_instance<PyInferenceChunkStream>(PyInferenceChunkStream{std::move(slot)});
}

// ---- images ---------------------------------------------------------------------------------------------------

std::string arg_bytes(nb::handle v, const char* param) {
  // The type check is needed because the `PyBytes_AS_STRING` and `PyBytes_GET_SIZE` macros below
  // do none. Instances of bytes and its subclasses pass; a bytearray or memoryview is refused.
  if (!v.is_valid() || !PyBytes_Check(v.ptr())) llmtypes::throw_arg_mismatch(param, v, "bytes");
  // The length is passed explicitly, so zero bytes inside image data are kept: three bytes with a
  // zero in the middle give a string of size 3, where a plain C string would end after the first.
  return std::string(PyBytes_AS_STRING(v.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(v.ptr())));
}

// The path protocol (os.fspath), str results only.
std::filesystem::path arg_fs_path(nb::handle v, const char* param) {
  // Returns a str or bytes unchanged and calls `__fspath__` on other objects. The result is a new
  // reference, which `nb::steal` takes over.
  nb::object fs = nb::steal(PyOS_FSPath(v.ptr()));
  // Two cases end here: the call failed and left a Python error set, or it succeeded with a bytes
  // path, which this function does not take.
  if (!fs.is_valid() || !PyUnicode_Check(fs.ptr())) {
    // Drops the error left by a failed call, including one raised inside a user's `__fspath__`, so
    // that the mismatch error below is raised with no other exception pending. It does nothing in
    // the bytes case.
    PyErr_Clear();
    llmtypes::throw_arg_mismatch(param, v, "str or os.PathLike");
  }
  return std::filesystem::path(fs_path_bytes(fs));
}

// None tells the caller that the source is path-backed, whereas an empty bytes object means a
// bytes-backed source without data. The bytes are copied into a new Python object on each read.
nb::object source_bytes(const inference::ImageSource& s) {
  if (s.v.index() != 0) return nb::none();
  const auto& b = std::get<0>(s.v);
  return nb::steal(PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())));
}

// The counterpart of `source_bytes`: it answers None for a bytes-backed source, so exactly one of
// the two gives a value for a given source. The file is not opened or checked for existence.
nb::object source_path(const inference::ImageSource& s) {
  if (s.v.index() != 1) return nb::none();
  return path_to_py(std::get<1>(s.v));
}

// A class attribute that is a factory when read from the class and a value when read from an instance: the
// image source's `bytes` and `path` are both (`InferenceImageSource.bytes(data)`, `source.bytes`).
struct ClassOrInstance {
  // Must stay the first member, because the struct is cast to and from `PyObject*`.
  PyObject_HEAD
  PyObject* on_class;
  // Called with the instance as its one argument, like a property getter. This pointer and
  // `on_class` are owned references, released in `class_or_instance_dealloc`.
  PyObject* on_instance;
};

// Python passes a null `obj` when the attribute is read from the class. So
// `InferenceImageSource.bytes` returns the factory itself, to be called with the data, while
// `source.bytes` runs the getter at once and returns its value.
PyObject* class_or_instance_get(PyObject* self, PyObject* obj, PyObject*) {
  auto* d = reinterpret_cast<ClassOrInstance*>(self);
  // The slot must return a new reference; handing out `on_class` without one would let callers
  // free the factory while the descriptor still points to it.
  if (!obj || obj == Py_None) return Py_NewRef(d->on_class);
  return PyObject_CallOneArg(d->on_instance, obj);
}

void class_or_instance_dealloc(PyObject* self) {
  auto* d = reinterpret_cast<ClassOrInstance*>(self);
  Py_XDECREF(d->on_class);
  Py_XDECREF(d->on_instance);
  // The type is read before the memory is freed and released last. Instances of a heap type hold a
  // reference to it, which `PyObject_New` took, so without the final decref the type's count would
  // grow with each descriptor.
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Takes both callables by value and ends up owning them. Each call returns a new descriptor, while
// all of them share one type.
nb::object class_or_instance(nb::object on_class, nb::object on_instance) {
  // Created on the first call and kept in a function-local static, which holds its reference from
  // then on.
  static PyObject* type = [] {
    static PyType_Slot slots[] = {{Py_tp_descr_get, reinterpret_cast<void*>(&class_or_instance_get)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(&class_or_instance_dealloc)},
                                  {0, nullptr}};
    static PyType_Spec spec = {"drovik._ClassOrInstance", sizeof(ClassOrInstance), 0, Py_TPFLAGS_DEFAULT, slots};
    return PyType_FromSpec(&spec);
  }();
  if (!type) throw nb::python_error();
  // Both callables are reached through this descriptor, never through the type's dictionary, so the
  // class-wide keyword guard would not see them.
  guard_keywords(on_class.ptr());
  guard_keywords(on_instance.ptr());
  // Leaves the two callable fields uninitialised, so they are both set before the descriptor is
  // handed out or could be destroyed; nothing between here and the return can throw.
  auto* d = PyObject_New(ClassOrInstance, reinterpret_cast<PyTypeObject*>(type));
  if (!d) throw nb::python_error();
  // Ownership passes to the descriptor only after the allocation has succeeded. Had it failed, the
  // two `nb::object` parameters would still hold their references and release them on the way out.
  d->on_class = on_class.release().ptr();
  d->on_instance = on_instance.release().ptr();
  return nb::steal(reinterpret_cast<PyObject*>(d));
}

void define_image_source(nb_class_t<PyInferenceImageSource>& cls) {
  // Takes no self: the descriptor returns this function unbound, so `data` is its one argument.
  // The std::string from `arg_bytes` selects the first alternative of the variant.
  nb::object from_bytes = nb::cpp_function(
      [](nb::handle data) { return make_instance<PyInferenceImageSource>(PyInferenceImageSource{{arg_bytes(data, "data")}}); },
      nb::arg("data").none(), nb::scope(cls), nb::name("bytes"),
      DROVIK_DOC("bytes(data)", "Build a bytes-backed image source from raw encoded bytes."));
  nb::object from_path = nb::cpp_function(
      [](nb::handle path) { return make_instance<PyInferenceImageSource>(PyInferenceImageSource{{arg_fs_path(path, "path")}}); },
      nb::arg("path").none(), nb::scope(cls), nb::name("path"), DROVIK_DOC("path(path)", "Build a path-backed image source from a local file path."));
  // A plain function of the instance, not a property, because the descriptor calls it directly
  // with the object.
  nb::object bytes_of = nb::cpp_function([](const PyInferenceImageSource& s) { return source_bytes(s.v); });
  nb::object path_of = nb::cpp_function([](const PyInferenceImageSource& s) { return source_path(s.v); });
  // Set as an attribute because one name has to serve two purposes; a static method and a
  // read-only property both called `bytes` would replace one another in the class.
  nb::setattr(cls, "bytes", class_or_instance(std::move(from_bytes), std::move(bytes_of)));
  nb::setattr(cls, "path", class_or_instance(std::move(from_path), std::move(path_of)));
  cls.def_prop_ro("kind", [](const PyInferenceImageSource& s) { return std::string(s.v.kind()); });
  // The variant's value under names that never shadow the factories: None for the other variant.
  cls.def_prop_ro("data", [](const PyInferenceImageSource& s) { return source_bytes(s.v); });
  cls.def_prop_ro("path_value", [](const PyInferenceImageSource& s) { return source_path(s.v); });
  // Prints the kind alone, so neither image data nor a file path appears in the repr.
  cls.def("__repr__", [](const PyInferenceImageSource& s) { return "InferenceImageSource(kind=" + debug_quoted(s.v.kind()) + ")"; });
}

constexpr ClassDef<PyInferenceImageSource> kRecordsImageSourceDef{
    .doc = "The source of an image attachment: encoded bytes or a local file path.\n\n"
           "Build one with the static factories `bytes` and `path`; inspect `kind` and the attribute of that "
           "variant.",
    .define = &define_image_source};
DROVIK_PY_CLASS(PyInferenceImageSource, kRecordsImageSourceDef);

void define_image(nb_class_t<PyInferenceImage>& cls) {
  // Copies the record out of the given source, so the image does not depend on that Python object
  // afterwards. The type check again has to come before `nb::inst_ptr`.
  cls.def(
      "__init__",
      [](PyInferenceImage* self, nb::handle source) {
        if (!is_instance<PyInferenceImageSource>(source)) llmtypes::throw_arg_mismatch("source", source, "InferenceImageSource");
        new (self) PyInferenceImage{nb::inst_ptr<PyInferenceImageSource>(source)->v};
      },
      nb::kw_only(), nb::arg("source").none());
  // A shortcut past InferenceImageSource. The parameter, and the name in its argument error, is
  // `bytes` here but `data` in the source's own factory.
  cls.def_static(
      "from_bytes", [](nb::handle data) { return make_instance<PyInferenceImage>(PyInferenceImage{{arg_bytes(data, "bytes")}}); },
      nb::arg("bytes").none(), DROVIK_DOC("from_bytes(bytes)", "Build an image from raw encoded bytes (PNG, JPEG, WebP, ...)."));
  cls.def_static(
      "from_path", [](nb::handle path) { return make_instance<PyInferenceImage>(PyInferenceImage{{arg_fs_path(path, "path")}}); },
      nb::arg("path").none(), DROVIK_DOC("from_path(path)", "Build an image from a local file path."));
  // Returns a new InferenceImageSource with a copy of the record on each read, image bytes
  // included, so code that needs it repeatedly does better to keep the result.
  cls.def_prop_ro(
      "source", [](const PyInferenceImage& s) { return make_instance<PyInferenceImageSource>(PyInferenceImageSource{s.source}); },
      "The underlying image source.");
  cls.def("__repr__", [](const PyInferenceImage& s) { return "InferenceImage(source_kind=" + debug_quoted(s.source.kind()) + ")"; });
}
constexpr ClassDef<PyInferenceImage> kImageDef{
    .doc = DROVIK_DOC("InferenceImage(*, source)", "An image attached to a ChatMessageInput."),
    .define = &define_image};
DROVIK_PY_CLASS(PyInferenceImage, kImageDef);

// ---- ChatMessageInput -----------------------------------------------------------------------------------------

std::uint8_t arg_chat_role(nb::handle v) {
  // An unset handle skips the lookup and falls into the same error as a value without an index.
  // What is returned is therefore a position found in the enum, as Message requires.
  auto i = v.is_valid() ? enum_index<ChatRoleEnum>(v) : std::nullopt;
  if (!i) llmtypes::throw_arg_mismatch("role", v, "ChatRole");
  return *i;
}

std::vector<inference::ImageSource> arg_images(nb::handle v) {
  std::vector<inference::ImageSource> out;
  if (!v.is_valid() || v.is_none()) return out;
  for (const nb::object& o : llmtypes::arg_sequence(v, "images", "InferenceImage", &llmtypes::accepts_instance<PyInferenceImage>)) {
    // The encoded bytes, or the path, are copied into the message, so changes to the caller's list
    // afterwards have no effect.
    out.push_back(nb::inst_ptr<PyInferenceImage>(o)->source);
  }
  return out;
}

// Serves as `with_images` directly and as `text_only` with None for the images, which `arg_images`
// turns into an empty vector. It repeats the constructor's conversions in the same order, because
// it makes a new instance where the constructor fills an existing one.
nb::object local_message_of(nb::handle role, nb::handle text, nb::handle images) {
  inference::Message m;
  m.role = arg_chat_role(role);
  m.text = arg_str(text, "text");
  m.images = arg_images(images);
  return make_instance<PyChatMessageInput>(PyChatMessageInput{std::move(m)});
}

void define_message(nb_class_t<PyChatMessageInput>& cls) {
  cls.def(
      "__init__",
      [](PyChatMessageInput* self, nb::handle role, nb::handle text, nb::handle images) {
        inference::Message m;
        m.role = arg_chat_role(role);
        m.text = arg_str(text, "text");
        m.images = arg_images(images);
        new (self) PyChatMessageInput{std::move(m)};
      },
      nb::kw_only(), nb::arg("role").none(), nb::arg("text").none(), nb::arg("images").none() = nb::none());
  cls.def_static(
      "text_only", [](nb::handle role, nb::handle text) { return local_message_of(role, text, nb::none()); }, nb::arg("role").none(),
      nb::arg("text").none(), DROVIK_DOC("text_only(role, text)", "Build a text-only chat message."));
  // `images` has no default here, so it must be given, unlike in the constructor; None is still
  // let through and means no images.
  cls.def_static("with_images", &local_message_of, nb::arg("role").none(), nb::arg("text").none(), nb::arg("images").none(),
                 DROVIK_DOC("with_images(role, text, images)", "Build a chat message with images attached."));
  cls.def(
      "has_images", [](const PyChatMessageInput& s) { return !s.v.images.empty(); },
      DROVIK_DOC("has_images($self)", "Whether this message has any image attachments."));
  cls.def_prop_ro("text", [](const PyChatMessageInput& s) { return s.v.text; }, "The textual content of the message.");
  cls.def_prop_ro(
      "images",
      [](const PyChatMessageInput& s) {
        nb::list out;
        // Each stored source is wrapped as a new InferenceImage. The list is fresh on every read,
        // so appending to it does not attach an image to the message.
        for (const auto& src : s.v.images) out.append(make_instance<PyInferenceImage>(PyInferenceImage{src}));
        return out;
      },
      "Image attachments on this message.");
  cls.def_prop_ro("role", [](const PyChatMessageInput& s) { return enum_member<ChatRoleEnum>(s.v.role); },
                  "The role that produced this message.");
  // Gives sizes instead of content. `text_len` counts the bytes of the stored std::string: the
  // text "hi" with one image prints text_len=2, images=1. The role's name is looked up by index,
  // which is why an invalid `role` must not get this far.
  cls.def("__repr__", [](const PyChatMessageInput& s) {
    return std::string("ChatMessageInput(role=") + ChatRoleEnum::members[s.v.role] + ", text_len=" +
           std::to_string(s.v.text.size()) + ", images=" + std::to_string(s.v.images.size()) + ")";
  });
}
constexpr ClassDef<PyChatMessageInput> kRecordsMessageDef{
    .doc = DROVIK_DOC("ChatMessageInput(*, role, text, images=None)", "A chat message for local inference that may carry image attachments."),
    .define = &define_message};
DROVIK_PY_CLASS(PyChatMessageInput, kRecordsMessageDef);

// ---- stub metadata ----------------------------------------------------------------------------------------

namespace inference_record_stubs {

// These aliases are constexpr function pointers so that they can serve as template arguments
// further down, as in `stub_list<kToolCallT>`.
constexpr StubTypeFn kToolCallT = &stub_class_type<PyInferenceToolCall>;
constexpr StubTypeFn kUsageT = &stub_class_type<PyInferenceUsage>;
constexpr StubTypeFn kSourceT = &stub_class_type<PyInferenceImageSource>;
constexpr StubTypeFn kImageT = &stub_class_type<PyInferenceImage>;
constexpr StubTypeFn kMessageT = &stub_class_type<PyChatMessageInput>;
constexpr StubTypeFn kRoleT = &stub_class_type<EnumObject<ChatRoleEnum>>;
constexpr StubTypeFn kOptStr = &stub_optional<stub_str>;

// The tables from here on restate by hand what the `define_` functions register. A parameter or
// property that is added, renamed or given another default there has to be changed here as well.
// An entry without a fourth value describes a required parameter.
constexpr ParameterStub kToolCallParams[] = {{"id", ParamKind::KeywordOnly, stub_str},
                                             {"name", ParamKind::KeywordOnly, stub_str},
                                             {"arguments", ParamKind::KeywordOnly, stub_str}};
constexpr MemberStub kToolCallGetters[] = {{"id", stub_str}, {"name", stub_str}, {"arguments", stub_str}};
constexpr MethodStub kToolCallMethods[] = {{"__new__", kToolCallParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyInferenceToolCall, .getters = kToolCallGetters, .methods = kToolCallMethods);

constexpr ParameterStub kUsageParams[] = {
    {"prompt_tokens", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"completion_tokens", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"total_tokens", ParamKind::KeywordOnly, stub_int, &stub_default_int<0>},
    {"total_time_sec", ParamKind::KeywordOnly, stub_float, &stub_default_float<0.0>}};
constexpr MemberStub kUsageGetters[] = {{"prompt_tokens", stub_int},
                                        {"completion_tokens", stub_int},
                                        {"total_tokens", stub_int},
                                        {"total_time_sec", stub_float}};
constexpr MethodStub kUsageMethods[] = {{"__new__", kUsageParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyInferenceUsage, .getters = kUsageGetters, .methods = kUsageMethods);

// Shows the difference between input and output types: `tool_calls` accepts an optional sequence,
// while the getter in the next table returns a plain list, since None is stored as an empty
// vector.
constexpr ParameterStub kResultParams[] = {
    {"finish_reason", ParamKind::KeywordOnly, stub_str},
    {"model", ParamKind::KeywordOnly, stub_str},
    {"usage", ParamKind::KeywordOnly, kUsageT},
    {"content", ParamKind::KeywordOnly, kOptStr, &stub_default_none},
    {"reasoning_content", ParamKind::KeywordOnly, kOptStr, &stub_default_none},
    {"tool_calls", ParamKind::KeywordOnly, &stub_optional<&stub_sequence<kToolCallT>>, &stub_default_none}};
constexpr MemberStub kResultGetters[] = {{"content", kOptStr},
                                         {"reasoning_content", kOptStr},
                                         {"tool_calls", &stub_list<kToolCallT>},
                                         {"finish_reason", stub_str},
                                         {"model", stub_str},
                                         {"usage", kUsageT}};
constexpr MethodStub kResultMethods[] = {{"__new__", kResultParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyInferenceResult, .getters = kResultGetters, .methods = kResultMethods);

constexpr ParameterStub kChunkParams[] = {
    {"delta", ParamKind::KeywordOnly, kOptStr, &stub_default_none},
    {"reasoning_delta", ParamKind::KeywordOnly, kOptStr, &stub_default_none},
    {"tool_calls", ParamKind::KeywordOnly, &stub_optional<&stub_sequence<kToolCallT>>, &stub_default_none},
    {"finish_reason", ParamKind::KeywordOnly, kOptStr, &stub_default_none}};
constexpr MemberStub kChunkGetters[] = {{"delta", kOptStr},
                                        {"reasoning_delta", kOptStr},
                                        {"tool_calls", &stub_list<kToolCallT>},
                                        {"finish_reason", kOptStr}};
constexpr MethodStub kChunkMethods[] = {{"__new__", kChunkParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyInferenceChunk, .getters = kChunkGetters, .methods = kChunkMethods);

// `bytes` and `path` are factories on the class and values on an instance; the stub describes the factories.
constexpr ParameterStub kBytesParam[] = {{"data", ParamKind::PositionalOrKeyword, stub_bytes}};
// Matches `arg_fs_path`: a str or an object whose `__fspath__` gives a str, with bytes paths left
// out. It is shared by the source's `path` factory and the image's `from_path`.
constexpr StubTypeFn kPathIn = &stub_text<"typing.Union[builtins.str, os.PathLike[builtins.str]]", "os">;
constexpr ParameterStub kPathParam[] = {{"path", ParamKind::PositionalOrKeyword, kPathIn}};
// Lists the value properties under their unambiguous names. Both `data` and `path_value` are
// optional because each is None for the other kind of source.
constexpr MemberStub kSourceGetters[] = {
    {"kind", stub_str}, {"data", &stub_optional<stub_bytes>}, {"path_value", &stub_optional<stub_path>}};
constexpr MethodStub kSourceMethods[] = {
    {"bytes", kBytesParam, kSourceT, "Build a bytes-backed image source from raw encoded bytes.", MethodKind::Static},
    {"path", kPathParam, kSourceT, "Build a path-backed image source from a local file path.", MethodKind::Static}};
DROVIK_STUB_METHOD_BLOCK(PyInferenceImageSource, .getters = kSourceGetters, .methods = kSourceMethods);

constexpr ParameterStub kImageParams[] = {{"source", ParamKind::KeywordOnly, kSourceT}};
// Separate from `kBytesParam` because the keyword differs: `bytes` here, `data` there. `from_path`
// can reuse `kPathParam`, as both factories call their argument `path`.
constexpr ParameterStub kFromBytesParam[] = {{"bytes", ParamKind::PositionalOrKeyword, stub_bytes}};
constexpr MemberStub kImageGetters[] = {{"source", kSourceT}};
constexpr MethodStub kImageMethods[] = {
    {"__new__", kImageParams, nullptr, "", MethodKind::Constructor},
    {"from_bytes", kFromBytesParam, kImageT, "Build an image from raw encoded bytes.", MethodKind::Static},
    {"from_path", kPathParam, kImageT, "Build an image from a local file path.", MethodKind::Static}};
DROVIK_STUB_METHOD_BLOCK(PyInferenceImage, .getters = kImageGetters, .methods = kImageMethods);

constexpr ParameterStub kMessageParams[] = {
    {"role", ParamKind::KeywordOnly, kRoleT},
    {"text", ParamKind::KeywordOnly, stub_str},
    {"images", ParamKind::KeywordOnly, &stub_optional<&stub_sequence<kImageT>>, &stub_default_none}};
constexpr ParameterStub kTextOnlyParams[] = {{"role", ParamKind::PositionalOrKeyword, kRoleT},
                                             {"text", ParamKind::PositionalOrKeyword, stub_str}};
// The images are not optional here and have no default, in contrast to `kMessageParams`.
constexpr ParameterStub kWithImagesParams[] = {{"role", ParamKind::PositionalOrKeyword, kRoleT},
                                               {"text", ParamKind::PositionalOrKeyword, stub_str},
                                               {"images", ParamKind::PositionalOrKeyword, &stub_sequence<kImageT>}};
constexpr MemberStub kMessageGetters[] = {{"text", stub_str}, {"images", &stub_list<kImageT>}, {"role", kRoleT}};
constexpr MethodStub kMessageMethods[] = {
    {"__new__", kMessageParams, nullptr, "", MethodKind::Constructor},
    {"text_only", kTextOnlyParams, kMessageT, "Build a text-only chat message.", MethodKind::Static},
    {"with_images", kWithImagesParams, kMessageT, "Build a chat message with images attached.", MethodKind::Static},
    {"has_images", {}, stub_bool, "Whether this message has any image attachments."}};
DROVIK_STUB_METHOD_BLOCK(PyChatMessageInput, .getters = kMessageGetters, .methods = kMessageMethods);

// No constructor and no getters are described, in line with `define_chunk_stream`. `__anext__` is
// typed as a coroutine that gives one InferenceChunk; the end of the stream is an exception and so
// does not show in the type.
constexpr MethodStub kChunkStreamMethods[] = {
    {"__aiter__", {}, &stub_class_type<PyInferenceChunkStream>, ""},
    {"__anext__", {}, &stub_coroutine<&stub_class_type<PyInferenceChunk>>, ""}};
DROVIK_STUB_METHOD_BLOCK(PyInferenceChunkStream, .methods = kChunkStreamMethods);

}  // namespace inference_record_stubs

}  // namespace

// Makes `helper_chunk_stream` available to tests under this name. The function sits in the unnamed
// namespace, so the registration has to stay in this source file.
DROVIK_HELPER_ITEM("inference_chunk_stream", &add_helper_function<&helper_chunk_stream>);

}  // namespace drovik::py
