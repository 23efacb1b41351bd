// Blocking model wrappers: synchronous complete/embed calls for code without an event loop. Each call runs on
// the dedicated "drovik-blocking" run time with the interpreter lock released while it waits.
#include <nanobind/stl/string.h>

#include <memory>
#include <string>
#include <utility>

#include "py/llm/completion_model.hpp"
#include "py/llm/embedding_model.hpp"
#include "py/llm/options.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"
#include "py/sync.hpp"

namespace drovik::py {

namespace nb = nanobind;

namespace {

// The pointer is never empty: the constructor fills it from shared_model(), which returns either
// the engine's own model or a new adapter over a Python subclass. The getters and `__repr__`
// therefore read through it without a check.
struct PyBlockingCompletionModel {
  std::shared_ptr<llm::CompletionModel> model;
};
// Not empty either, but for another reason: the constructor raises ValueError when the source has
// no inner provider, before an object of this type is built.
struct PyBlockingEmbeddingModel {
  std::shared_ptr<llm::EmbeddingModel> model;
};

}  // namespace

template <>
struct ClassInfo<PyBlockingCompletionModel> : ClassInfoDefaults {
  static constexpr const char* name = "BlockingCompletionModel";
};
template <>
struct ClassInfo<PyBlockingEmbeddingModel> : ClassInfoDefaults {
  static constexpr const char* name = "BlockingEmbeddingModel";
};

namespace {

// A blocking call made from a running asyncio loop would stall that loop, and any Python coroutine the model
// hands to it could never run: refused before anything is sent.
void refuse_inside_loop(const char* what) {
  // The function is looked up once and kept, so later calls skip the import.
  static PyOnceCell fn_cell;
  PyObject* fn = fn_cell.get_or_init([]() -> PyObject* {
    PyObject* mod = PyImport_ImportModule("asyncio.events");
    if (!mod) return nullptr;
    // `_get_running_loop` returns None when this thread has no running loop, where the public
    // `get_running_loop` would raise; the test below is thus a plain comparison with None.
    PyObject* f = PyObject_GetAttrString(mod, "_get_running_loop");
    Py_DECREF(mod);
    return f;
  });
  // A null here means that the import or the attribute lookup failed and left its Python error
  // pending; python_error picks that error up.
  if (!fn) throw nb::python_error();
  PyObject* loop = PyObject_CallNoArgs(fn);
  if (!loop) throw nb::python_error();
  bool running = loop != Py_None;
  Py_DECREF(loop);
  if (running) {
    std::string text = std::string(what) +
                       " cannot be called while an asyncio event loop is running in this thread; await the "
                       "model's asynchronous method instead";
    throw nb::builtin_exception(nb::exception_type::runtime_error, text.c_str());
  }
  // A second, separate case: a thread of the run time may have no asyncio loop, as in a plain
  // workflow step, so the check above lets it through. Blocking such a thread on another run time
  // is refused here.
  if (rt::on_runtime_thread()) throw nb::builtin_exception(nb::exception_type::runtime_error, kRuntimeInRuntimeError);
}

// Takes the model by value so that the coroutine's frame owns a share of it until the answer is
// there; the inner task may go on using the model for as long as it is awaited.
rt::Task<llm::LlmResult<llm::CompletionResponse>> blocking_complete(std::shared_ptr<llm::CompletionModel> model,
                                                                    llm::CompletionRequest request) {
  auto t = model->complete(std::move(request));
  co_return co_await std::move(t);
}

// The embedding twin of blocking_complete(): the frame holds both the model and the inner task
// until the result is returned.
rt::Task<llm::LlmResult<llm::EmbeddingResponse>> blocking_embed(std::shared_ptr<llm::EmbeddingModel> model,
                                                                std::vector<std::string> texts) {
  auto t = model->embed(std::move(texts));
  co_return co_await std::move(t);
}

// Peels off two layers of failure. The outer one is a plain string from running the task at all
// and becomes RuntimeError; the inner one is the model's own error and goes through
// model_call_error(), which picks the Python exception for it. With both layers good, the bare
// response is left.
template <class T>
T unwrap(Result<llm::LlmResult<T>, std::string> r) {
  if (!r) throw nb::builtin_exception(nb::exception_type::runtime_error, r.error().c_str());
  llm::LlmResult<T> inner = std::move(r).value();
  // throw_py_err() has to leave by exception, since the next line takes the value without another
  // test.
  if (!inner) throw_py_err(model_call_error(inner.error()));
  return std::move(inner).value();
}

// The arguments are read first, while the interpreter lock is held, and the loop check comes after
// them. A malformed message list therefore raises its own error even inside a running loop, and in
// both cases nothing has been sent. The response is turned into a Python object once the wait is
// over.
nb::object blocking_completion_complete(const PyBlockingCompletionModel& self, nb::handle messages,
                                        nb::handle options) {
  std::vector<llm::ChatMessage> msgs = chat_messages_from_py(messages, "messages");
  PyCompletionOptions* opts = read_completion_options(options, "options");
  llm::CompletionRequest req = build_completion_request(std::move(msgs), opts);
  refuse_inside_loop("BlockingCompletionModel.complete()");
  // `self.model` is copied into the task, so the task has its own share of the model, apart from
  // the Python wrapper's.
  auto r = block_on_blocking_runtime(blocking_complete(self.model, std::move(req)));
  return completion_response_to_py(unwrap(std::move(r)));
}

// Same order as blocking_completion_complete(): read the texts, refuse a running loop, wait, then
// unwrap and convert.
nb::object blocking_embedding_embed(const PyBlockingEmbeddingModel& self, nb::handle texts) {
  std::vector<std::string> list = read_texts(texts);
  refuse_inside_loop("BlockingEmbeddingModel.embed()");
  auto r = block_on_blocking_runtime(blocking_embed(self.model, std::move(list)));
  return embedding_response_to_py(unwrap(std::move(r)));
}

void define_blocking_completion(nb_class_t<PyBlockingCompletionModel>& cls) {
  // nanobind hands `__init__` raw storage, so the object is built by placement new. The type check
  // stands before it: on a wrong argument the exception leaves while nothing has been constructed.
  cls.def(
      "__init__",
      [](PyBlockingCompletionModel* self, nb::handle model) {
        if (!is_completion_model(model)) llmtypes::throw_arg_mismatch("model", model, "CompletionModel");
        new (self) PyBlockingCompletionModel{shared_model(model)};
      },
      nb::arg("model").none());
  cls.def_prop_ro(
      "model_id", [](const PyBlockingCompletionModel& s) { return s.model->model_id(); },
      "The model id reported by the wrapped provider.");
  // `.none()` lets None through nanobind's own argument check, so that chat_messages_from_py() and
  // read_completion_options() decide what to do with it.
  cls.def("complete", &blocking_completion_complete, nb::arg("messages").none(),
          nb::arg("options").none() = nb::none(),
          DROVIK_DOC("complete($self, messages, options=None)",
                     "Synchronously perform a chat completion. Blocks the calling thread."));
  cls.def("__repr__", [](const PyBlockingCompletionModel& s) {
    return "BlockingCompletionModel(model_id='" + s.model->model_id() + "')";
  });
}

// The two refusals described in this text come from the two checks in refuse_inside_loop(); a
// change to either check or its message has to be repeated here and in the embedding class below.
constexpr ClassDef<PyBlockingCompletionModel> kBlockingCompletionDef{
    .doc = DROVIK_DOC("BlockingCompletionModel(model)",
                      "Wrap a `CompletionModel` for synchronous dispatch.\n\n"
                      "Each call blocks the calling thread (other Python threads keep running). Streaming is not "
                      "offered here: for partial chunks use the asynchronous API, or `stream` with an `on_chunk` "
                      "callback on the regular model.\n\n"
                      "For code outside the run time only (a script, a thread of your own): inside a workflow "
                      "step a call is refused (a plain step's with \"cannot start a run time from within a run "
                      "time\", an async step's because its loop is running). "
                      "Model calls in a workflow belong in `async def` steps: `await model.complete(...)`."),
    .subclassable = false,
    .define = &define_blocking_completion};
DROVIK_PY_CLASS(PyBlockingCompletionModel, kBlockingCompletionDef);

void define_blocking_embedding(nb_class_t<PyBlockingEmbeddingModel>& cls) {
  cls.def(
      "__init__",
      [](PyBlockingEmbeddingModel* self, nb::handle model) {
        if (!is_embedding_model(model)) llmtypes::throw_arg_mismatch("model", model, "EmbeddingModel");
        // Here an empty result is possible and has to be caught: the getters below dereference the
        // pointer, and no adapter is made to stand in for a missing provider as shared_model()
        // does for completion models.
        auto inner = inner_embedding_model(model);
        if (!inner) throw nb::value_error("BlockingEmbeddingModel: source EmbeddingModel has no inner provider");
        new (self) PyBlockingEmbeddingModel{std::move(inner)};
      },
      nb::arg("model").none());
  cls.def_prop_ro(
      "model_id", [](const PyBlockingEmbeddingModel& s) { return s.model->model_id(); },
      "The model id reported by the wrapped embedding provider.");
  cls.def_prop_ro(
      "dimensions", [](const PyBlockingEmbeddingModel& s) { return s.model->dimensions(); }, "Output dimensionality.");
  cls.def("embed", &blocking_embedding_embed, nb::arg("texts").none(),
          DROVIK_DOC("embed($self, texts)", "Synchronously embed a list of texts."));
  // Asks the provider for both values on each call. A model "m" with 768 dimensions shows as
  // BlockingEmbeddingModel(model_id='m', dimensions=768).
  cls.def("__repr__", [](const PyBlockingEmbeddingModel& s) {
    return "BlockingEmbeddingModel(model_id='" + s.model->model_id() +
           "', dimensions=" + std::to_string(s.model->dimensions()) + ")";
  });
}

constexpr ClassDef<PyBlockingEmbeddingModel> kBlockingEmbeddingDef{
    .doc = DROVIK_DOC("BlockingEmbeddingModel(model)",
                      "Wrap an `EmbeddingModel` for synchronous dispatch.\n\n"
                      "For code outside the run time only (a script, a thread of your own): inside a workflow "
                      "step a call is refused (a plain step's with \"cannot start a run time from within a run "
                      "time\", an async step's because its loop is running). "
                      "Model calls in a workflow belong in `async def` steps: `await model.embed(...)`."),
    .subclassable = false,
    .define = &define_blocking_embedding};
DROVIK_PY_CLASS(PyBlockingEmbeddingModel, kBlockingEmbeddingDef);

// These are named constants because stub_sequence and stub_optional take the function pointer as a
// template argument, which has to be a constant expression.
constexpr StubTypeFn kBlockingMessageStub = &stub_class_type<PyChatMessage>;
constexpr StubTypeFn kBlockingOptionsStub = &stub_class_type<PyCompletionOptions>;
constexpr StubTypeFn kBlockingResponseStub = &stub_class_type<PyCompletionResponse>;
constexpr StubTypeFn kEmbeddingResponseStub = &stub_class_type<PyEmbeddingResponse>;
constexpr StubTypeFn kCompletionModelStub = &stub_class_type<PyCompletionModel>;
constexpr StubTypeFn kEmbeddingModelStub = &stub_class_type<PyEmbeddingModel>;

constexpr ParameterStub kCompletionInit[] = {{"model", ParamKind::PositionalOrKeyword, kCompletionModelStub}};
// Has to agree with the `complete` binding above in names, order and defaults: `messages` is
// required, `options` may be left out and is then None.
constexpr ParameterStub kBlockingCompleteParams[] = {
    {"messages", ParamKind::PositionalOrKeyword, &stub_sequence<kBlockingMessageStub>},
    {"options", ParamKind::PositionalOrKeyword, &stub_optional<kBlockingOptionsStub>, &stub_default_none}};
constexpr MemberStub kCompletionGetters[] = {{"model_id", stub_str, "The model id reported by the wrapped provider."}};
// The type stub's view of the class, written by hand beside the binding. A method added to or
// renamed in define_blocking_completion() has to be entered here as well.
constexpr MethodStub kCompletionMethods[] = {
    {"__init__", kCompletionInit, stub_none, ""},
    {"complete", kBlockingCompleteParams, kBlockingResponseStub, "Synchronously perform a chat completion. Blocks the calling thread."}};
DROVIK_STUB_METHOD_BLOCK(PyBlockingCompletionModel, .getters = kCompletionGetters, .methods = kCompletionMethods);

constexpr ParameterStub kEmbeddingInit[] = {{"model", ParamKind::PositionalOrKeyword, kEmbeddingModelStub}};
constexpr ParameterStub kEmbedParams[] = {{"texts", ParamKind::PositionalOrKeyword, &stub_sequence<stub_str>}};
constexpr MemberStub kEmbeddingGetters[] = {
    {"model_id", stub_str, "The model id reported by the wrapped embedding provider."},
    {"dimensions", stub_int, "Output dimensionality."}};
// Mirrors define_blocking_embedding() in the same way; the two getters stand in their own table
// above.
constexpr MethodStub kEmbeddingMethods[] = {
    {"__init__", kEmbeddingInit, stub_none, ""},
    {"embed", kEmbedParams, kEmbeddingResponseStub, "Synchronously embed a list of texts."}};
DROVIK_STUB_METHOD_BLOCK(PyBlockingEmbeddingModel, .getters = kEmbeddingGetters, .methods = kEmbeddingMethods);

}  // namespace

}  // namespace drovik::py
