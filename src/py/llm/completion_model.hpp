// The Python class CompletionModel: one handle for every chat model of the system (cloud providers, local
// engines, decorated models and models written in Python), and the engine-side services that other binding
// classes share: the engine model behind any CompletionModel object, its model id, and the complete/stream
// calls over an engine model.
//
// An object either wraps an engine model (`inner`, set by the factories and the decorator builders) or is a
// Python construction (`config` present): a subclass instance whose own `complete`/`stream` do the work. The
// engine reaches such an instance through PyCompletionModelAdapter, which calls the Python `complete` on the
// caller's event loop (host_call.hpp).
//
// All functions need the interpreter lock unless noted. Failures are raised as Python exceptions.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/model.hpp"
#include "py/borrow.hpp"
#include "py/bridge.hpp"
#include "py/class_registry.hpp"
#include "py/errors.hpp"
#include "py/llm/types.hpp"

namespace drovik::py {

namespace nb = nanobind;

struct CompletionModelState {
  // Present on objects made by Python construction; absent on factory- and builder-made objects.
  std::optional<llm::ProviderConfig> config;
  // The model that serves complete and stream.
  llm::CompletionModelHandle inner;
  // The in-process lifecycle of a local engine (the same engine object as `inner`), or null.
  llm::LocalModelHandle local;
};

// Subclassable; constructed in __new__ (any arguments accepted and ignored).
struct PyCompletionModel {
  Borrowed<CompletionModelState> state;
  explicit PyCompletionModel(CompletionModelState s) : state(std::move(s)) {}
};
template <>
struct ClassInfo<PyCompletionModel> : ClassInfoDefaults {
  static constexpr const char* name = "CompletionModel";
};

// Whether `obj` is a CompletionModel (or an instance of a Python subclass).
bool is_completion_model(nb::handle obj);

// The engine model behind a CompletionModel object (the caller ensures its class): a new reference to `inner`
// when present, else a new PyCompletionModelAdapter over the object (its model id copied now: config.model_id,
// or "subclass"). Never fails for an object of the class.
std::shared_ptr<llm::CompletionModel> shared_model(nb::handle obj);

// The local lifecycle handle of a CompletionModel object, or null.
llm::LocalModelHandle shared_local_model(nb::handle obj);

// The Python classes of the local engines that are no CompletionModel but run a LocalModel of their own (each adds
// itself when its class is defined, with the way to reach that LocalModel from one of its objects).
using LocalModelOf = llm::LocalModelHandle (*)(nb::handle obj);
void add_local_engine_class(nb::handle type, LocalModelOf of);
// The LocalModel that a CompletionModel object or an object of a local engine's class runs; null for any other.
llm::LocalModelHandle local_model_of(nb::handle obj);

// The model id of an object: inner's model id; else config.model_id; else "".
std::string model_id_string(const CompletionModelState& state);
std::string model_id_string(nb::handle obj);

// A new CompletionModel object wrapping `inner` (config absent), with an optional local lifecycle handle.
nb::object make_completion_model(std::shared_ptr<llm::CompletionModel> inner, llm::LocalModelHandle local = nullptr);

// The completion call over an engine model: reads `messages` (a sequence, not a str, of ChatMessage objects;
// TypeError naming `messages`) and `options` (None or CompletionOptions; TypeError naming `options`), builds the
// request (its conversion errors raised here) and returns the awaitable bound to the running loop. Awaiting it
// gives a CompletionResponse; a model failure raises ValueError (auth, validation), TimeoutError or RuntimeError
// with the error's display text.
nb::object complete_with_model(std::shared_ptr<llm::CompletionModel> model, nb::handle messages,
                               nb::handle options);
// The same with a request already built.
nb::object complete_request_with_model(std::shared_ptr<llm::CompletionModel> model, llm::CompletionRequest request);

// The streaming call over an engine model (arguments read as for complete_with_model). With `on_chunk` (not None)
// an awaitable that delivers every chunk dict to the callable (awaiting what an `async def` callable returns)
// and resolves to None when the stream has ended; else a new CompletionStream (no engine call yet).
nb::object stream_with_model(std::shared_ptr<llm::CompletionModel> model, nb::handle messages, nb::handle on_chunk,
                             nb::handle options);
nb::object stream_request_with_model(std::shared_ptr<llm::CompletionModel> model, llm::CompletionRequest request,
                                     nb::handle on_chunk);

// The conversion of a model-layer error for the model-call awaitables: ValueError for authentication and
// validation, the built-in TimeoutError for time-outs, RuntimeError for everything else; the message is the
// error's display text. Needs no interpreter lock.
PyErrValue model_call_error(const llm::DrovikError& err);
// A CompletionResponse from a compatible mapping that Python code returned in place of one, or why it is not
// one (the mapping's fault, or the rendered Python error its reading raised). Interpreter lock held.
Result<llm::CompletionResponse, std::string> completion_response_from_returned(nb::handle obj);
// The outcome of a model-call awaitable: `to_py(value)` as an nb::object, model_call_error for a model-layer
// error, or the Python error the conversion raised (interpreter lock held).
template <class T, class ToPy>
PyOutcome model_call_outcome(llm::LlmResult<T>&& r, ToPy to_py) {
  if (!r) return unexpected(model_call_error(r.error()));
  try {
    nb::object o = to_py(std::move(r).value());
    return PyRef::steal(o.release().ptr());
  } catch (nb::python_error& e) {
    e.restore();
    return unexpected(PyErrValue::fetch());
  }
}
// A new instance of the bound class of `value` as an awaitable's outcome, or the Python error its creation raised
// (interpreter lock held).
template <class T>
PyOutcome instance_outcome(T&& value) {
  try {
    nb::object o = make_instance<std::decay_t<T>>(std::forward<T>(value));
    return PyRef::steal(o.release().ptr());
  } catch (nb::python_error& e) {
    e.restore();
    return unexpected(PyErrValue::fetch());
  }
}
// The module's own exception class for the error's kind (AuthError, ProviderError, ...). Needs no lock.
PyErrValue module_error(const llm::DrovikError& err);

// The engine model standing for a Python subclass instance.
class PyCompletionModelAdapter final : public llm::CompletionModel {
 public:
  PyCompletionModelAdapter(PyRef object, std::string model_id);
  std::string model_id() const override { return model_id_; }
  rt::Task<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest request) override;
  // Calls the Python `stream(messages[, options=...])`, which returns an async iterator (or a coroutine giving
  // one) of chunk dicts, StreamChunk objects or str deltas; each item is fetched on the caller's loop.
  rt::Task<llm::LlmResult<llm::ChunkStreamPtr>> stream(llm::CompletionRequest request) override;
  PyObject* object() const noexcept { return object_.get(); }

 private:
  PyRef object_;
  std::string model_id_;
};

}  // namespace drovik::py
