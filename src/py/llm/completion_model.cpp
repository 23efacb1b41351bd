/*
 * Carries chat completions between Python and the engine in both directions. A Python call is
 * parsed into a request, sent to the engine model in the object's state and handed back as an
 * awaitable. Where the engine calls a Python subclass, an adapter runs its complete() or stream()
 * and turns results and exceptions into engine values. The state holds an engine model or merely a
 * config, and shared_model() hides the difference, so retry, cache and fallback can wrap both
 * kinds. Loading and unloading go through a separate local handle, which the retry and cache
 * wrappers pass on.
 */
#include "py/llm/completion_model.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <utility>
#include <vector>

#include "llm/middleware/cache.hpp"
#include "llm/middleware/fallback.hpp"
#include "llm/middleware/retry.hpp"
#include "py/bridge.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/options.hpp"
#include "py/llm/retry_settings.hpp"
#include "py/llm_error_map.hpp"
#include "py/run_usage.hpp"
#include "py/convert.hpp"
#include "runtime/json.hpp"

namespace drovik::py {

namespace nb = nanobind;

// ---- errors -----------------------------------------------------------------------------------------------------

Result<llm::CompletionResponse, std::string> completion_response_from_returned(nb::handle obj) {
  // Failure can come two ways, as an error value from the mapping or as a Python exception thrown
  // while reading it; both leave here as a plain string.
  try {
    auto d = completion_response_from_mapping(obj);
    if (d) return std::move(d).value();
    return unexpected(std::move(d).error().message);
  } catch (nb::python_error& e) {
    // render_pending_error() works on the interpreter's pending error, so the caught exception has
    // to be put back there first.
    e.restore();
    return unexpected(render_pending_error());
  }
}

// For failures of model calls, which pass through the bridge's error type first. Load and unload
// use module_error() below, which maps the engine error directly.
PyErrValue model_call_error(const llm::DrovikError& err) { return binding_error_to_py_err(into_bridge_error(err)); }

PyErrValue module_error(const llm::DrovikError& err) { return llm_error_to_py(err); }

// ---- engine-side services -------------------------------------------------------------------------------------

bool is_completion_model(nb::handle obj) { return obj.is_valid() && is_instance<PyCompletionModel>(obj); }

// An engine model answers for itself; otherwise the id given to `__init__` counts, and without one
// the result is empty. A subclass that set no id thus prints as CompletionModel(model_id='').
std::string model_id_string(const CompletionModelState& state) {
  if (state.inner) return state.inner->model_id();
  if (state.config && state.config->model_id) return *state.config->model_id;
  return {};
}

// Does not check the type: `obj` must already be known to be a PyCompletionModel, as it is for
// `self` in the bindings. The same holds for shared_model() and shared_local_model().
std::string model_id_string(nb::handle obj) {
  return model_id_string(*nb::inst_ptr<PyCompletionModel>(obj)->state.borrow());
}

// The one place where both kinds of model become an engine model. A factory-made object gives out
// its inner model, shared; for a Python subclass each call makes a new adapter, which holds a
// reference to the Python object and so keeps it alive for as long as the engine uses it.
std::shared_ptr<llm::CompletionModel> shared_model(nb::handle obj) {
  auto st = nb::inst_ptr<PyCompletionModel>(obj)->state.borrow();
  if (st->inner) return st->inner;
  // The adapter gets the name "subclass" when no id was set, where model_id_string() would give an
  // empty string.
  std::string id = st->config && st->config->model_id ? *st->config->model_id : std::string("subclass");
  return std::make_shared<PyCompletionModelAdapter>(PyRef::borrow(obj.ptr()), std::move(id));
}

// Empty for a model without a local engine; run_load(), run_is_loaded() and run_vram() each test
// for that.
llm::LocalModelHandle shared_local_model(nb::handle obj) {
  return nb::inst_ptr<PyCompletionModel>(obj)->state.borrow()->local;
}

namespace {

struct LocalEngineClass {
  PyObject* type;  // a class of the module: lives as long as the process
  LocalModelOf of;
};
// Filled while the module's classes are defined and read by callers holding the interpreter lock, which guards it.
std::vector<LocalEngineClass>& local_engine_classes() {
  // Allocated once and not freed, so no destructor runs on it when the process shuts down.
  static auto* classes = new std::vector<LocalEngineClass>();
  return *classes;
}

}  // namespace

void add_local_engine_class(nb::handle type, LocalModelOf of) { local_engine_classes().push_back({type.ptr(), of}); }

// Completion models are asked first, then the registered classes in the order they were added; the
// first match decides. PyObject_TypeCheck also accepts subclasses of a registered class.
llm::LocalModelHandle local_model_of(nb::handle obj) {
  if (is_instance<PyCompletionModel>(obj)) return shared_local_model(obj);
  for (const LocalEngineClass& c : local_engine_classes()) {
    if (PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(c.type))) {
      // An object whose `__init__` has not run yet has the right type but no constructed C++
      // value, so its reader must not be called; it counts as having no local model.
      return nb::inst_ready(obj) ? c.of(obj) : nullptr;
    }
  }
  return nullptr;
}

// Wraps an engine model in a new Python object. `config` is left unset, since the id and
// everything else come from `inner`.
nb::object make_completion_model(std::shared_ptr<llm::CompletionModel> inner, llm::LocalModelHandle local) {
  CompletionModelState st;
  st.inner = std::move(inner);
  st.local = std::move(local);
  return make_instance<PyCompletionModel>(std::move(st));
}

namespace {

PyOutcome response_outcome(llm::LlmResult<llm::CompletionResponse>&& r) {
  return model_call_outcome(std::move(r), &completion_response_to_py);
}

}  // namespace

// Order matters: the caller's loop and context are captured first, so a call without them fails
// before the model is asked for anything. The usage wrapper goes around the model before
// complete() is called, so that this very call is counted.
nb::object complete_request_with_model(std::shared_ptr<llm::CompletionModel> model, llm::CompletionRequest request) {
  SharedLocals locals = locals_or_throw();
  model = with_run_usage(std::move(model));
  // The model is handed to rt::keeping along with its task because the local pointer is gone when
  // this function returns, while the task still runs.
  return future_or_throw(
      future_into_py_with_locals(std::move(locals), rt::keeping(model, model->complete(std::move(request))), &response_outcome));
}

// For callers that already hold an engine model. The arguments are read in full before the model
// is touched, so a bad one raises at the call and not from the awaitable.
nb::object complete_with_model(std::shared_ptr<llm::CompletionModel> model, nb::handle messages,
                               nb::handle options) {
  std::vector<llm::ChatMessage> msgs = chat_messages_from_py(messages, "messages");
  PyCompletionOptions* opts = read_completion_options(options, "options");
  llm::CompletionRequest req = build_completion_request(std::move(msgs), opts);
  return complete_request_with_model(std::move(model), std::move(req));
}

// ---- the adapter over a Python subclass -------------------------------------------------------------------------

PyCompletionModelAdapter::PyCompletionModelAdapter(PyRef object, std::string model_id)
    : object_(std::move(object)), model_id_(std::move(model_id)) {}

namespace {

// The common form for failures of a Python-coded model: a provider error under the name "subclass"
// with the reason as its text.
llm::DrovikError subclass_error(std::string message) {
  return llm::DrovikError::provider("subclass", std::move(message));
}

// Options are passed only when the request carries some, so a subclass that defines
// `complete(self, messages)` works for plain requests. They go in as the second positional
// argument, whatever the subclass calls it. Returns a new reference, or null with the Python error
// set; the conversions may also throw.
PyObject* call_subclass_complete(PyObject* obj, const llm::CompletionRequest& request) {
  nb::list msgs = chat_messages_to_py(request.messages);
  std::optional<nb::object> opts = completion_options_from_request(request);
  if (opts) return PyObject_CallMethod(obj, "complete", "OO", msgs.ptr(), opts->ptr());
  // With a single "O" a tuple would be spread out into separate arguments; `msgs` is a list and so
  // arrives as one.
  return PyObject_CallMethod(obj, "complete", "O", msgs.ptr());
}

// Accepts a CompletionResponse, which is copied out, or a mapping with compatible keys. Anything
// else becomes a subclass error that carries the decoder's reason.
llm::LlmResult<llm::CompletionResponse> decode_subclass_response(PyRef result) {
  return with_gil_blocking([&]() -> llm::LlmResult<llm::CompletionResponse> {
    // Moved into a local of this block so that the reference is dropped while the interpreter lock
    // is still held.
    PyRef held = std::move(result);
    nb::handle h(held.get());
    if (is_instance<PyCompletionResponse>(h)) return *nb::inst_ptr<PyCompletionResponse>(h)->resp.borrow();
    auto d = completion_response_from_returned(h);
    if (d) return std::move(d).value();
    return unexpected(subclass_error("failed to decode subclass complete() result: " +
                                     render_as(PyExc_ValueError,
                                               "subclass complete() must return CompletionResponse or a compatible "
                                               "dict: " + d.error())));
  });
}

}  // namespace

// Runs the subclass's coroutine through host_await() and sorts failures by the phase they happened
// in. `obj` is a bare pointer and `request` is captured by reference: both stay valid because this
// frame waits for the call, and the caller has to keep the adapter itself alive that long.
rt::Task<llm::LlmResult<llm::CompletionResponse>> PyCompletionModelAdapter::complete(llm::CompletionRequest request) {
  PyObject* obj = object_.get();
  std::function<PyObject*()> call = [obj, &request]() -> PyObject* { return call_subclass_complete(obj, request); };
  auto wait = host_await(std::move(call));
  auto r = co_await std::move(wait);
  if (!r) {
    HostFailure f = std::move(r).error();
    // Example: a plain `def complete` that raises ends in Call, one that returns a dict directly
    // ends in Handover, and an `async def` that raises while it is awaited ends in Raised.
    switch (f.phase) {
      case HostPhase::Call:
        co_return unexpected(subclass_error(
            "dispatch setup failed: " +
            render_as_locked(PyExc_RuntimeError, "subclass complete() raised before yielding a coroutine: " + f.rendered)));
      case HostPhase::Loop: co_return unexpected(subclass_error("dispatch setup failed: " + f.rendered));
      case HostPhase::Handover:
        co_return unexpected(subclass_error(
            "dispatch setup failed: " +
            render_as_locked(PyExc_TypeError, "subclass complete() must be an async def returning a coroutine: " +
                                                  f.rendered)));
      case HostPhase::Raised:
        // Whatever the coroutine raised, a model failure it let pass included: a provider failure without a
        // status, which retry repeats and fallback moves past.
        co_return unexpected(subclass_error("subclass complete() raised: " + f.rendered));
    }
  }
  // Reached on success alone, since each case above returns. A new HostPhase needs a case of its
  // own, or control would arrive here with an error and no value to take.
  co_return decode_subclass_response(std::move(r).value());
}

namespace {

// The helpers of the subclass stream, defined once in a namespace of their own:
// - `_drovik_step(it)` awaits `it.__anext__()` (any async iterator step, an async generator's asend object
//   included); the end of the iteration (StopAsyncIteration, told by its type) comes back as the function itself.
// - `_drovik_next(it, kept, ctx)` awaits the step held in `kept` (a `_Step`), starting one as a task of `ctx` (the
//   caller's context; None: a copy of the current one) when none is held. It waits behind a shield: a cancelled
//   wait (a cancelled `__anext__` of the stream) leaves the step running, and the next call takes its item, where
//   cancelling the step itself would have ended the iterator for good. The engine lets go of a step once it has
//   read its outcome.
// - `_Step` cancels the step it still holds when the stream lets go of it.
// - `_drovik_close(it, loop)` closes an async generator that the reader let go of between two steps, on the
//   calling thread as far as it goes without waiting (so that the streams it reads are let go of at once, and count
//   what they spent while the caller's run still takes it); what it awaits on its way out goes on as a task of
//   `loop`. Failures go to the loop's exception handler, as those of the loop's own closing of a generator do.
PyObject* stream_helpers() {
  // The helpers are compiled on first use and their namespace is kept in the cell, so what
  // stream_helper() lends out stays valid afterwards.
  static PyOnceCell cell;
  return cell.get_or_init([]() -> PyObject* {
    PyObject* globals = PyDict_New();
    if (!globals) return nullptr;
    // The helpers find getattr, StopAsyncIteration and the other built-in names through this
    // entry. The pointer passed is borrowed, so there is nothing to release for it.
    if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) {
      Py_DECREF(globals);
      return nullptr;
    }
    // `__del__` uses call_soon_threadsafe because the last reference may go on a thread other than
    // the loop's; a loop already closed makes that raise, which is ignored. `_drovik_close` drives
    // aclose() by hand: StopIteration from the first send means it finished without waiting.
    // Otherwise `rest` plays the part of a task: it clears the future's blocking mark, waits for
    // the future without taking its result, and resumes the generator, which then reads the result
    // or the exception itself. With no usable loop the closing is cut short by aw.close().
    PyObject* r = PyRun_String("import asyncio as _asyncio\n"
                               "class _Step:\n"
                               "    __slots__ = ('task',)\n"
                               "    def __init__(self):\n"
                               "        self.task = None\n"
                               "    def __del__(self):\n"
                               "        t = self.task\n"
                               "        if t is not None and not t.done():\n"
                               "            try:\n"
                               "                t.get_loop().call_soon_threadsafe(t.cancel)\n"
                               "            except Exception:\n"
                               "                pass\n"
                               "async def _drovik_step(it):\n"
                               "    try:\n"
                               "        return await it.__anext__()\n"
                               "    except StopAsyncIteration:\n"
                               "        return _drovik_step\n"
                               "async def _drovik_next(it, kept, ctx):\n"
                               "    t = kept.task\n"
                               "    if t is None:\n"
                               "        loop = _asyncio.get_running_loop()\n"
                               "        step = _drovik_step(it)\n"
                               "        t = loop.create_task(step) if ctx is None else loop.create_task(step, context=ctx)\n"
                               "        kept.task = t\n"
                               "    return await _asyncio.shield(t)\n"
                               "def _drovik_close(it, loop):\n"
                               "    aclose = getattr(it, 'aclose', None)\n"
                               "    if aclose is None:\n"
                               "        return\n"
                               "    def report(e):\n"
                               "        if loop is not None and not loop.is_closed():\n"
                               "            loop.call_soon_threadsafe(loop.call_exception_handler, {\n"
                               "                'message': 'an error occurred during closing of asynchronous generator',\n"
                               "                'exception': e, 'asyncgen': it})\n"
                               "    try:\n"
                               "        aw = aclose()\n"
                               "        y = aw.send(None)\n"
                               "    except StopIteration:\n"
                               "        return\n"
                               "    except BaseException as e:\n"
                               "        report(e)\n"
                               "        return\n"
                               "    async def rest(y):\n"
                               "        while True:\n"
                               "            bad = None\n"
                               "            if y is None:\n"
                               "                await _asyncio.sleep(0)\n"
                               "            elif _asyncio.isfuture(y):\n"
                               "                y._asyncio_future_blocking = False\n"
                               "                await _asyncio.wait([y])\n"
                               "            else:\n"
                               "                bad = RuntimeError(f'Task got bad yield: {y!r}')\n"
                               "            try:\n"
                               "                y = aw.send(None) if bad is None else aw.throw(bad)\n"
                               "            except StopIteration:\n"
                               "                return\n"
                               "            except BaseException as e:\n"
                               "                report(e)\n"
                               "                return\n"
                               "    if loop is None or loop.is_closed():\n"
                               "        aw.close()\n"
                               "        return\n"
                               "    loop.call_soon_threadsafe(loop.create_task, rest(y))\n",
                               Py_file_input, globals, globals);
    // On a failed run the half-filled namespace is dropped and the Python error stays set for the
    // caller.
    if (!r) {
      Py_DECREF(globals);
      return nullptr;
    }
    Py_DECREF(r);
    // Hands the dict's reference over to the cell.
    return globals;
  });
}

// A helper of stream_helpers() (borrowed), or nullptr with the error set.
PyObject* stream_helper(const char* name) {
  PyObject* ns = stream_helpers();
  if (!ns) return nullptr;
  // This lookup returns null without setting an error when the name is absent, so one is set here;
  // callers may then treat each null alike.
  PyObject* v = PyDict_GetItemString(ns, name);
  if (!v) PyErr_Format(PyExc_RuntimeError, "stream helper %s missing", name);
  return v;
}

// Absent and None both mean no value, while an empty str is kept: {"delta": ""} gives a present,
// empty delta and {"delta": None} gives none.
std::optional<std::string> opt_text_item(nb::handle d, const char* key) {
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  if (!v || v == Py_None) return std::nullopt;
  if (!PyUnicode_Check(v)) throw nb::type_error((std::string("chunk field `") + key + "` must be a str or None").c_str());
  return str_utf8(nb::handle(v));
}

// A list item of a chunk dict ("citations", "artifacts"): absent or None gives an empty list.
template <class T, class Read>
std::vector<T> chunk_list_item(nb::handle d, const char* key, Read read) {
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  if (!v || v == Py_None) return {};
  auto r = read(nb::handle(v));
  // The reader's message is prefixed with the key, so that the person writing the subclass sees
  // which field was wrong.
  if (!r) throw nb::type_error((std::string("chunk field `") + key + "`: " + r.error().message).c_str());
  return std::move(r).value();
}

// A chunk dict of the form the stream callbacks receive (delta, finish_reason, reasoning_delta, tool_calls with
// id/name/arguments, citations, artifacts; other keys ignored), a StreamChunk, or a bare str taken as a delta.
// A dict read from an inner stream and yielded again thus keeps all it carried.
llm::StreamChunk chunk_from_py(nb::handle obj) {
  llm::StreamChunk c;
  // A str has to be handled before the dict test below, which would refuse it. Just the delta is
  // set; the other fields keep their defaults.
  if (PyUnicode_Check(obj.ptr())) {
    c.delta = str_utf8(obj);
    return c;
  }
  if (is_instance<PyStreamChunk>(obj)) return nb::inst_ptr<PyStreamChunk>(obj)->chunk;
  if (!PyDict_Check(obj.ptr())) throw nb::type_error("a stream item must be a chunk dict, a StreamChunk or a str");
  // Example: {"delta": "Hi", "tool_calls": [{"name": "f"}]} gives the delta "Hi", no finish
  // reason, and one tool call with an empty id, the name "f" and null arguments.
  c.delta = opt_text_item(obj, "delta");
  c.finish_reason = opt_text_item(obj, "finish_reason");
  c.reasoning_delta = opt_text_item(obj, "reasoning_delta");
  PyObject* calls = PyDict_GetItemString(obj.ptr(), "tool_calls");
  if (calls && calls != Py_None) {
    // Takes a list or tuple as it is and copies another iterable into a list; for a value that
    // cannot be iterated it sets a TypeError with this text. The items read from it are borrowed,
    // so `seq` has to outlive the loop.
    nb::object seq = nb::steal(PySequence_Fast(calls, "chunk field `tool_calls` must be a list"));
    if (!seq.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
      nb::handle tc(PySequence_Fast_GET_ITEM(seq.ptr(), i));
      if (!PyDict_Check(tc.ptr())) throw nb::type_error("a tool call must be a dict with id, name and arguments");
      llm::ToolCall call;
      call.id = opt_text_item(tc, "id").value_or("");
      call.name = opt_text_item(tc, "name").value_or("");
      PyObject* args = PyDict_GetItemString(tc.ptr(), "arguments");
      // Missing arguments become JSON null; given ones are converted as whatever JSON value they
      // form, without asking for an object.
      call.arguments = args ? py_to_plain_json(nb::handle(args)) : drovik::Json(nullptr);
      c.tool_calls.push_back(std::move(call));
    }
  }
  c.citations = chunk_list_item<llm::Citation>(obj, "citations", &citations_from_py);
  c.artifacts = chunk_list_item<llm::Artifact>(obj, "artifacts", &artifacts_from_py);
  return c;
}

// The engine stream over the async iterator a subclass's stream() returned. `scope`: the call of the counting
// wrapper that opened it, which lasts until the stream's end; the iterator's steps run in a context that hands
// it on.
class PySubclassChunkStream final : public llm::ChunkStream {
 public:
  PySubclassChunkStream(PyRef iterator, PyRef loop, llm::UsageCountScopeHandle scope)
      : iterator_(std::move(iterator)), loop_(std::move(loop)), scope_(std::move(scope)) {}

  // Closes the iterator now when no step of it is under way (a step under way is cancelled by its holder).
  void let_go() override {
    // Nothing to do after the end, after a failed step or after an earlier let_go(), and nothing
    // may be done once the interpreter is gone. Setting `done_` also makes a later next() report
    // the end without touching the iterator.
    if (done_ || !iterator_ || !interpreter_alive()) return;
    done_ = true;
    with_gil_blocking([&] {
      // The stream may go while an exception propagates (its reader raised inside `async for`): that exception
      // is kept aside meanwhile and put back.
      PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
      PyErr_Fetch(&type, &value, &tb);
      bool busy = false;
      // `kept_` exists from the first next() on, and its `task` is None between steps. Before the
      // first call, between two steps, and when the attribute cannot be read, the iterator counts
      // as idle.
      if (kept_) {
        PyObject* t = PyObject_GetAttrString(kept_.get(), "task");
        busy = t && t != Py_None;
        Py_XDECREF(t);
        PyErr_Clear();
      }
      // An async generator refuses aclose() while one of its steps is running, so a busy one is
      // left to its `_Step`, which cancels the task when the stream drops it.
      if (!busy) {
        PyObject* fn = stream_helper("_drovik_close");
        PyObject* r = fn ? PyObject_CallFunctionObjArgs(fn, iterator_.get(), loop_ ? loop_.get() : Py_None, nullptr)
                         : nullptr;
        Py_XDECREF(r);
        // No error may stay pending here, as the caller's exception is put back next. What the
        // generator itself raised on closing has been reported to the loop by the helper.
        PyErr_Clear();
      }
      PyErr_Restore(type, value, tb);
    });
  }

  rt::Task<std::optional<llm::LlmResult<llm::StreamChunk>>> next() override {
    // After the end, a failure or let_go(), each further call reports the end again.
    if (done_) co_return std::nullopt;
    PyObject* it = iterator_.get();
    PyRef* kept = &kept_;
    PyObject* end = nullptr;  // what the step gives back for the end of the iteration
    // Builds the awaitable for one step; it needs the interpreter lock. `end` is written from
    // inside through a reference, which holds because this frame stays in place during the wait.
    // If a helper cannot be fetched, the null return carries the Python error out as a failure of
    // the step.
    std::function<PyObject*()> call = [this, it, kept, &end]() -> PyObject* {
      PyObject* fn = stream_helper("_drovik_next");
      end = fn ? stream_helper("_drovik_step") : nullptr;
      if (!end) return nullptr;
      // One holder serves the whole stream. It has to outlive a single call, for it is where a
      // step left running by a cancelled wait is found again.
      if (!*kept) {
        PyObject* cls = stream_helper("_Step");
        PyObject* holder = cls ? PyObject_CallNoArgs(cls) : nullptr;
        if (!holder) return nullptr;
        *kept = PyRef::steal(holder);
      }
      // The steps run in the context the current task was started with, if it has one; Py_None
      // tells the helper to let the new task copy the current context.
      SharedLocals locals = installed_task_locals();
      PyObject* ctx = locals && locals->context ? locals->context.get() : Py_None;
      if (scope_) {
        // One context for every step, as the caller's own would be: made from it at the first step.
        if (!scoped_context_) {
          scoped_context_ = PyRef::steal(context_in_count_scope(ctx == Py_None ? nullptr : ctx, scope_));
          if (!scoped_context_) return nullptr;
        }
        ctx = scoped_context_.get();
      }
      // `ctx` is Py_None and not null when there is no context: the argument list ends at the
      // first null, so a null would leave the helper one argument short.
      return PyObject_CallFunctionObjArgs(fn, it, kept->get(), ctx, nullptr);
    };
    auto wait = host_await(std::move(call));
    auto r = co_await std::move(wait);
    // The step's outcome has been read: the next call starts a new one.
    with_gil_blocking([&] {
      // If the attribute cannot be set, the error is cleared so that it does not turn up in some
      // later, unrelated Python call.
      if (kept_ && PyObject_SetAttrString(kept_.get(), "task", Py_None) < 0) PyErr_Clear();
    });
    // The end is recognised by identity with the `_drovik_step` function object. That is a
    // comparison of pointers and runs no Python code; None or any other item the subclass yields
    // remains an ordinary item.
    if (r && end && r.value().get() == end) {
      // StopAsyncIteration (or a subclass) ended the iteration; any other exception is a failure, whatever
      // its name.
      done_ = true;
      // The reference is given up inside the block, where the interpreter lock is held.
      with_gil_blocking([&] { PyRef drop = std::move(r).value(); });
      co_return std::nullopt;
    }
    // A failed step ends the stream for good. Raised means that the iterator's own code failed;
    // the other phases mean that the step could not be started or handed to the loop, and get a
    // different text.
    if (!r) {
      done_ = true;
      HostFailure f = std::move(r).error();
      if (f.phase == HostPhase::Raised)
        co_return llm::LlmResult<llm::StreamChunk>(unexpected(subclass_error("subclass stream() raised: " + f.rendered)));
      co_return llm::LlmResult<llm::StreamChunk>(
          unexpected(subclass_error("subclass stream() could not be iterated: " + f.rendered)));
    }
    PyRef item = std::move(r).value();
    // An item that cannot be decoded is returned as an error, but `done_` stays false: the
    // iterator itself has not failed, so let_go() can still close it.
    co_return with_gil_blocking([&]() -> std::optional<llm::LlmResult<llm::StreamChunk>> {
      PyRef held = std::move(item);
      // Both handlers leave a pending Python error, so that one rendering below serves both.
      // python_error has to be caught first, because it is a std::exception too; the errors thrown
      // by chunk_from_py() itself come in through the second handler and are given as TypeError.
      try {
        return llm::LlmResult<llm::StreamChunk>(chunk_from_py(nb::handle(held.get())));
      } catch (nb::python_error& e) {
        e.restore();
      } catch (const std::exception& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
      }
      std::string why = render_pending_error();
      return llm::LlmResult<llm::StreamChunk>(
          unexpected(subclass_error("failed to decode a subclass stream() item: " + why)));
    });
  }

 private:
  PyRef iterator_;
  // Used on closing: what aclose() still has to await is finished as a task of this loop.
  PyRef loop_;  // the loop of the call that opened the stream (may be empty)
  PyRef kept_;  // the `_Step` holding the step under way, made by the first call
  llm::UsageCountScopeHandle scope_;
  PyRef scoped_context_;  // the steps' context when there is a scope, made by the first call
  // Set at the end of the iteration, by a failed step and by let_go(); it is not reset.
  bool done_ = false;
};

// Calls stream(messages[, options=...]) and returns the async iterator, or the error set. A coroutine result
// (an `async def stream` returning an iterator) is handed back as is; the caller awaits it first.
PyObject* call_subclass_stream(PyObject* obj, const llm::CompletionRequest& request) {
  // Options go in by keyword here, unlike in call_subclass_complete(): the second positional
  // parameter of the regular stream() is `on_chunk`, so a positional value would land there in a
  // subclass that keeps that signature.
  nb::list msgs = chat_messages_to_py(request.messages);
  std::optional<nb::object> opts = completion_options_from_request(request);
  nb::object method = nb::steal(PyObject_GetAttrString(obj, "stream"));
  if (!method.is_valid()) return nullptr;
  nb::tuple args = nb::make_tuple(msgs);
  nb::dict kwargs;
  if (opts) kwargs["options"] = *opts;
  return PyObject_Call(method.ptr(), args.ptr(), kwargs.ptr());
}

// Asks for an iterator, not merely an iterable: an async generator object passes, while an object
// with just `__aiter__` does not. An error during the lookup counts as no.
bool has_anext(PyObject* o) { return PyObject_HasAttrString(o, "__anext__") != 0; }

}  // namespace

// Opens the stream without reading an item. Calling an async generator function runs none of its
// body, so an exception at the top of such a stream() shows up at the first next() and not here;
// an ordinary function that raises fails here.
rt::Task<llm::LlmResult<llm::ChunkStreamPtr>> PyCompletionModelAdapter::stream(llm::CompletionRequest request) {
  // The call of the counting wrapper that opens the stream, if any: the stream's steps are part of it.
  llm::UsageCountScopeHandle scope = llm::current_usage_count_scope();
  // Setup: call stream(); an async iterator is used directly, a coroutine is awaited for one.
  struct Opened {
    // Exactly one of `iterator`, `coroutine` and `error` is filled in by the setup below; `loop`
    // may come with the first two, or with the error about a wrong return type.
    PyRef iterator;
    PyRef coroutine;
    PyRef loop;
    std::optional<std::string> error;
  };
  PyObject* obj = object_.get();
  Opened opened = with_gil_blocking([&]() -> Opened {
    Opened o;
    PyObject* r = nullptr;
    try {
      r = call_in_caller_context([&] { return call_subclass_stream(obj, request); });
    } catch (nb::python_error& e) {
      // An exception thrown by the conversions is put back as the pending error, so it takes the
      // same path as a null returned by the call.
      e.restore();
    }
    if (!r) {
      o.error = "subclass stream() raised before yielding a stream: " + render_pending_error();
      return o;
    }
    // Kept now, while the caller's task locals are at hand; the stream may be let go of later from
    // a place that has no loop of its own.
    if (SharedLocals locals = installed_task_locals(); locals && locals->loop) o.loop = PyRef::borrow(locals->loop.get());
    if (has_anext(r)) {
      o.iterator = PyRef::steal(r);
    } else if (is_coroutine_object(r)) {
      o.coroutine = PyRef::steal(r);
    } else {
      // The type's name is read before the object is released, as the release may free both.
      o.error = "subclass stream() must return an async iterator: " +
                render_as(PyExc_TypeError, std::string("got ") + Py_TYPE(r)->tp_name + " object");
      Py_DECREF(r);
    }
    return o;
  });
  if (opened.error) co_return unexpected(subclass_error(std::move(*opened.error)));
  if (opened.coroutine) {
    // The coroutine's single reference is given up here and handed on by the lambda's return, so
    // the lambda may run once and no more.
    PyObject* coro = opened.coroutine.release();
    std::function<PyObject*()> call = [coro]() -> PyObject* { return coro; };
    auto wait = host_await(std::move(call));
    auto r = co_await std::move(wait);
    if (!r) co_return unexpected(subclass_error("subclass stream() raised: " + r.error().rendered));
    PyRef it = std::move(r).value();
    // The attribute lookup needs the interpreter lock, which is not held after the wait.
    bool ok = with_gil_blocking([&]() { return has_anext(it.get()); });
    if (!ok) co_return unexpected(subclass_error("subclass stream() must return an async iterator"));
    opened.iterator = std::move(it);
  }
  // The stream takes over the iterator, the loop and the counting scope; from here on next() reads
  // the items and let_go() closes the iterator.
  co_return llm::ChunkStreamPtr(
      std::make_unique<PySubclassChunkStream>(std::move(opened.iterator), std::move(opened.loop), std::move(scope)));
}

// ---- the Python class ---------------------------------------------------------------------------------------------

namespace {

PyCompletionModel& self_of(nb::handle self) { return *nb::inst_ptr<PyCompletionModel>(self); }

// Arguments are read and checked for factory-made models too, although the result is then dropped:
// a wrong type raises in both cases, and valid values change nothing when there is an inner model.
void completion_model_init(nb::handle self, nb::handle model_id, nb::handle context_length, nb::handle base_url,
                           nb::handle pricing, nb::handle vram_estimate_bytes, nb::handle max_output_tokens) {
  llm::ProviderConfig cfg;
  cfg.model_id = opt_str_arg(model_id, "model_id");
  cfg.context_length = opt_u64_arg(context_length, "context_length");
  cfg.base_url = opt_str_arg(base_url, "base_url");
  cfg.pricing = optional_model_pricing_from_py(pricing, "pricing");
  cfg.vram_estimate_bytes = opt_u64_arg(vram_estimate_bytes, "vram_estimate_bytes");
  cfg.max_output_tokens = opt_u64_arg(max_output_tokens, "max_output_tokens");
  // The state is borrowed for writing after all conversions are done, so a failed one leaves the
  // old config in place and no conversion runs while the borrow is held.
  auto st = self_of(self).state.borrow_mut();
  if (st->inner) return;
  st->config = std::move(cfg);
}

// The engine model behind `self`; NotImplementedError `text` for a Python subclass, which has none.
std::shared_ptr<llm::CompletionModel> engine_model_or_raise(nb::handle self, const char* text) {
  // The shared pointer is copied out in a block of its own, so the borrow of the state has ended
  // before an exception is raised or the model is called.
  std::shared_ptr<llm::CompletionModel> inner;
  {
    auto st = self_of(self).state.borrow();
    inner = st->inner;
  }
  if (!inner) {
    PyErr_SetString(PyExc_NotImplementedError, text);
    throw nb::python_error();
  }
  return inner;
}

// Reached for factory-made models, and for a subclass that does not override complete() or calls
// it through super(). Arguments come first, so a subclass object given bad messages raises the
// argument error rather than NotImplementedError.
nb::object completion_model_complete(nb::handle self, nb::handle messages, nb::handle options) {
  std::vector<llm::ChatMessage> msgs = chat_messages_from_py(messages, "messages");
  PyCompletionOptions* opts = read_completion_options(options, "options");
  std::shared_ptr<llm::CompletionModel> inner = engine_model_or_raise(self, "subclass must override complete()");
  llm::CompletionRequest req = build_completion_request(std::move(msgs), opts);
  return complete_request_with_model(std::move(inner), std::move(req));
}

// Same steps as complete(); `on_chunk` is passed on unread, and stream_request_with_model()
// chooses between the awaitable and the iterator.
nb::object completion_model_stream(nb::handle self, nb::handle messages, nb::handle on_chunk, nb::handle options) {
  std::vector<llm::ChatMessage> msgs = chat_messages_from_py(messages, "messages");
  PyCompletionOptions* opts = read_completion_options(options, "options");
  std::shared_ptr<llm::CompletionModel> inner = engine_model_or_raise(self, "subclass must override stream()");
  llm::CompletionRequest req = build_completion_request(std::move(msgs), opts);
  return stream_request_with_model(std::move(inner), std::move(req), on_chunk);
}

// A str is itself a sequence, so it is refused by name; otherwise the complaint would be about its
// single characters.
nb::object completion_model_with_fallback(nb::handle models) {
  if (!models.is_valid() || PyUnicode_Check(models.ptr()) || !PySequence_Check(models.ptr()))
    llmtypes::throw_arg_type_error("models", "expected a sequence of CompletionModel");
  nb::object seq = nb::steal(PySequence_Fast(models.ptr(), "expected a sequence of CompletionModel"));
  if (!seq.is_valid()) throw nb::python_error();
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  // Borrowed handles, valid while `seq` is held. All elements are checked in this first pass, so
  // no adapter is made for a list that turns out to be bad.
  std::vector<nb::handle> items;
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle it(PySequence_Fast_GET_ITEM(seq.ptr(), i));
    if (!is_completion_model(it)) llmtypes::throw_arg_type_error("models", "every element must be a CompletionModel");
    items.push_back(it);
  }
  if (items.empty()) throw nb::value_error("with_fallback requires at least one model");
  // The order given is the order handed to the fallback model, and the same model may appear
  // twice. No local handle is passed on, as several models may stand behind the result.
  std::vector<llm::CompletionModelHandle> handles;
  for (nb::handle it : items) handles.push_back(shared_model(it));
  return make_completion_model(std::make_shared<llm::FallbackModel>(std::move(handles)));
}

// The local handle is carried over, so load() or vram_bytes() on the retrying model acts on the
// same engine as on the original. A config that reads as absent gives the default RetryConfig.
nb::object completion_model_with_retry(nb::handle self, nb::handle config) {
  llm::RetryConfig cfg = read_retry_config(config, "config").value_or(llm::RetryConfig{});
  llm::LocalModelHandle local = shared_local_model(self);
  auto inner = shared_model(self);
  return make_completion_model(std::make_shared<llm::RetryCompletionModel>(std::move(inner), cfg), std::move(local));
}

// Each call builds a new caching model: two results of with_cache() on one model do not share
// entries. The local handle is carried over as in with_retry.
nb::object completion_model_with_cache(nb::handle self, nb::handle config) {
  llm::CacheConfig cfg = read_cache_config(config, "config").value_or(llm::CacheConfig{});
  llm::LocalModelHandle local = shared_local_model(self);
  auto inner = shared_model(self);
  return make_completion_model(std::make_shared<llm::CachedCompletionModel>(std::move(inner), cfg), std::move(local));
}

// ---- local lifecycle ----------------------------------------------------------------------------------------------

constexpr const char* kLoadUnsupported =
    "load() is only supported for local in-process providers (mistral engine, llama.cpp, tensor engine)";
constexpr const char* kUnloadUnsupported = "unload() is only supported for local in-process providers";

// The result has two layers: nullopt means there is no local engine, an error inside means that
// the engine failed, and an empty success means done. `local` is taken by value, so the frame
// keeps the engine alive while it loads.
rt::Task<std::optional<llm::LlmResult<void>>> run_load(llm::LocalModelHandle local, bool load) {
  if (!local) co_return std::nullopt;
  if (load) {
    auto t = local->load();
    co_return co_await std::move(t);
  }
  auto t = local->unload();
  co_return co_await std::move(t);
}

// One body for both load() and unload(). As `Load` is a template parameter, the converter can
// choose its message without capturing anything.
template <bool Load>
nb::object lifecycle_call(nb::handle self) {
  llm::LocalModelHandle local = self_of(self).state.borrow()->local;
  SharedLocals locals = locals_or_throw();
  return future_or_throw(future_into_py(locals, run_load(std::move(local), Load),
                                        [](std::optional<llm::LlmResult<void>>&& r) -> PyOutcome {
                                          // A missing local engine is reported when the awaitable
                                          // is awaited, not at the call itself:
                                          // NotImplementedError for nullopt, the mapped engine
                                          // error for a failure, None for success.
                                          if (!r)
                                            return unexpected(PyErrValue::lazy(
                                                PyExc_NotImplementedError, Load ? kLoadUnsupported : kUnloadUnsupported));
                                          if (!*r) return unexpected(module_error(r->error()));
                                          return PyRef::borrow(Py_None);
                                        }));
}

// Unlike run_load(), the lack of a local engine is no failure here: the answer is simply false.
rt::Task<bool> run_is_loaded(llm::LocalModelHandle local) {
  if (!local) co_return false;
  auto t = local->is_loaded();
  co_return co_await std::move(t);
}

// nullopt covers two cases, no local engine and an engine that reports no figure; both become None
// in Python.
rt::Task<std::optional<std::uint64_t>> run_vram(llm::LocalModelHandle local) {
  if (!local) co_return std::nullopt;
  auto t = local->vram_bytes();
  co_return co_await std::move(t);
}

nb::object is_loaded_call(nb::handle self) {
  llm::LocalModelHandle local = self_of(self).state.borrow()->local;
  SharedLocals locals = locals_or_throw();
  return future_or_throw(future_into_py(locals, run_is_loaded(std::move(local)),
                                        [](bool&& b) -> PyOutcome { return PyRef::borrow(b ? Py_True : Py_False); }));
}

nb::object vram_call(nb::handle self) {
  llm::LocalModelHandle local = self_of(self).state.borrow()->local;
  SharedLocals locals = locals_or_throw();
  return future_or_throw(future_into_py(locals, run_vram(std::move(local)),
                                        [](std::optional<std::uint64_t>&& v) -> PyOutcome {
                                          if (!v) return PyRef::borrow(Py_None);
                                          PyObject* o = PyLong_FromUnsignedLongLong(*v);
                                          // Creating the int can fail for want of memory; the
                                          // Python error is then moved into the outcome, so none
                                          // stays pending.
                                          if (!o) return unexpected(PyErrValue::fetch());
                                          return PyRef::steal(o);
                                        }));
}

void define_completion_model(nb_class_t<PyCompletionModel>& cls) {
  // The C++ state is built here and not in `__init__`, so a subclass whose own `__init__` does not
  // call super().__init__() is still a valid model, with an empty config. Its storage must be
  // filled before it is marked ready, since from then on nanobind treats it as a constructed
  // object and destroys it as one.
  cls.def_static(
      "__new__",
      [](nb::handle type, nb::args, nb::kwargs) {
        nb::object obj = nb::inst_alloc(type);
        if (!obj.is_valid()) throw nb::python_error();
        CompletionModelState st;
        st.config = llm::ProviderConfig{};
        new (nb::inst_ptr<PyCompletionModel>(obj)) PyCompletionModel(std::move(st));
        nb::inst_mark_ready(obj);
        return obj;
      });  // no parameter names: a subclass's own keywords (also one called "cls") pass through to its __init__
  // Keyword-only, and each argument is optional: CompletionModel() is allowed and has an empty id.
  cls.def("__init__", &completion_model_init, nb::kw_only(), nb::arg("model_id").none() = nb::none(),
          nb::arg("context_length").none() = nb::none(), nb::arg("base_url").none() = nb::none(),
          nb::arg("pricing").none() = nb::none(), nb::arg("vram_estimate_bytes").none() = nb::none(),
          nb::arg("max_output_tokens").none() = nb::none(),
          DROVIK_DOC("__init__($self, /, *, model_id=None, context_length=None, base_url=None, pricing=None, "
                     "vram_estimate_bytes=None, max_output_tokens=None)",
                     "Describe a model defined in Python (no effect on factory-made models)."));
  cls.def_prop_ro(
      "model_id", [](nb::handle self) { return model_id_string(self); }, "The model id.");
  cls.def("__repr__", [](nb::handle self) { return "CompletionModel(model_id='" + model_id_string(self) + "')"; });
  cls.def("complete", &completion_model_complete, nb::arg("messages").none(), nb::arg("options").none() = nb::none(),
          DROVIK_DOC("complete($self, messages, options=None)",
                     "Perform a chat completion; returns an awaitable resolving to a CompletionResponse."));
  cls.def("stream", &completion_model_stream, nb::arg("messages").none(), nb::arg("on_chunk").none() = nb::none(),
          nb::arg("options").none() = nb::none(),
          DROVIK_DOC("stream($self, messages, on_chunk=None, options=None)",
                     "Stream a chat completion.\n\nWith `on_chunk`, returns an awaitable that calls it with each "
                     "chunk dict (awaiting what an `async def` callback returns) and resolves to None at the end; "
                     "without it, returns a CompletionStream to iterate with `async for`."));
  cls.def("with_retry", &completion_model_with_retry, nb::arg("config").none() = nb::none(),
          DROVIK_DOC("with_retry($self, config=None)",
                     "A new model that retries transient failures of this one (RetryConfig, default RetryConfig())."));
  cls.def("with_cache", &completion_model_with_cache, nb::arg("config").none() = nb::none(),
          DROVIK_DOC("with_cache($self, config=None)",
                     "A new model that caches this one's responses in its own cache (CacheConfig, default "
                     "CacheConfig())."));
  // Static, since no model in the list is special: the caller writes
  // CompletionModel.with_fallback([a, b]), and `a` is tried first.
  cls.def_static("with_fallback", &completion_model_with_fallback, nb::arg("models").none(),
                 DROVIK_DOC("with_fallback(models)",
                            "A new model that tries each of `models` in order, moving on to the next only after a "
                            "transient failure (an outage, a rate limit, a time-out, a 429 or 5xx answer, an exception "
                            "of a Python-coded model); a permanent failure (a rejected key, an invalid request, a "
                            "policy refusal, another 4xx answer) is raised at once and later models are not called."));
  cls.def("load", &lifecycle_call<true>, DROVIK_DOC("load($self)", "Load a local model into memory (awaitable)."));
  cls.def("unload", &lifecycle_call<false>,
          DROVIK_DOC("unload($self)", "Release a local model's memory (awaitable)."));
  cls.def("is_loaded", &is_loaded_call,
          DROVIK_DOC("is_loaded($self)", "Whether a local model is loaded (awaitable; False for cloud models)."));
  cls.def("vram_bytes", &vram_call,
          DROVIK_DOC("vram_bytes($self)", "The memory a loaded local model uses, or None (awaitable)."));
}

// Open to subclassing, as the adapter relies on it: complete() and stream() of a derived Python
// class are looked up by name at each call.
constexpr ClassDef<PyCompletionModel> kCompletionModelDef{
    .doc = DROVIK_DOC("CompletionModel(*_args, **_kwargs)",
                      "A chat completion model.\n\nCreate one with a provider factory such as "
                      "`CompletionModel.openai(options=ProviderOptions(model=\"gpt-4o\"))`, or subclass it and "
                      "override `async def complete(self, messages, options=None)`."),
    .subclassable = true,
    .define = &define_completion_model};
DROVIK_PY_CLASS(PyCompletionModel, kCompletionModelDef);

}  // namespace

}  // namespace drovik::py

// ---- stub metadata ----------------------------------------------------------------------------------------------

#include "py/llm/options.hpp"
#include "py/llm/stream.hpp"

namespace drovik::py {
namespace {

// Named constants once more, because the stub templates below take these function pointers as
// template arguments.
constexpr StubTypeFn kCompletionModelModelStub = &stub_class_type<PyCompletionModel>;
constexpr StubTypeFn kCompletionModelMessageStub = &stub_class_type<PyChatMessage>;
constexpr StubTypeFn kCompletionModelOptionsStub = &stub_class_type<PyCompletionOptions>;
constexpr StubTypeFn kCompletionModelResponseStub = &stub_class_type<PyCompletionResponse>;
constexpr StubTypeFn kStreamStub = &stub_class_type<PyCompletionStream>;
constexpr StubTypeFn kPricingStub = &stub_class_type<PyModelPricing>;
constexpr StubTypeFn kRetryStub = &stub_class_type<PyRetryConfig>;
constexpr StubTypeFn kCacheStub = &stub_class_type<PyCacheConfig>;

// Says the same as the `__new__` binding: any arguments are accepted there, and `__init__` judges
// them.
constexpr ParameterStub kNewParams[] = {{"_args", ParamKind::VarPositional, stub_any},
                                        {"_kwargs", ParamKind::VarKeyword, stub_any}};
// Has to agree with the `__init__` binding in names and defaults; KeywordOnly stands for its
// nb::kw_only().
constexpr ParameterStub kInitParams[] = {
    {"model_id", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"context_length", ParamKind::KeywordOnly, &stub_optional<stub_int>, &stub_default_none},
    {"base_url", ParamKind::KeywordOnly, &stub_optional<stub_str>, &stub_default_none},
    {"pricing", ParamKind::KeywordOnly, &stub_optional<kPricingStub>, &stub_default_none},
    {"vram_estimate_bytes", ParamKind::KeywordOnly, &stub_optional<stub_int>, &stub_default_none},
    {"max_output_tokens", ParamKind::KeywordOnly, &stub_optional<stub_int>, &stub_default_none}};
constexpr ParameterStub kCompletionModelCompleteParams[] = {
    {"messages", ParamKind::PositionalOrKeyword, &stub_sequence<kCompletionModelMessageStub>},
    {"options", ParamKind::PositionalOrKeyword, &stub_optional<kCompletionModelOptionsStub>, &stub_default_none}};
constexpr ParameterStub kRetryParams[] = {
    {"config", ParamKind::PositionalOrKeyword, &stub_optional<kRetryStub>, &stub_default_none}};
constexpr ParameterStub kCacheParams[] = {
    {"config", ParamKind::PositionalOrKeyword, &stub_optional<kCacheStub>, &stub_default_none}};
constexpr ParameterStub kFallbackParams[] = {{"models", ParamKind::PositionalOrKeyword, &stub_sequence<kCompletionModelModelStub>}};

constexpr MemberStub kModelGetters[] = {{"model_id", stub_str, "The model id."}};
// `stream` is listed twice, as two overloads for type checkers: without `on_chunk` the result is
// an iterator, with it an awaitable. The binding has one method that covers both. Names and kinds
// here have to follow define_completion_model().
constexpr MethodStub kModelMethods[] = {
    {"__new__", kNewParams, nullptr, "", MethodKind::Constructor},
    {"__init__", kInitParams, stub_none, "Describe a model defined in Python."},
    {"complete", kCompletionModelCompleteParams, &stub_coroutine<kCompletionModelResponseStub>, "Perform a chat completion."},
    {"stream", kStreamIteratorParams, &stub_stream_iterator, "Stream a chat completion, chunk by chunk with `async for`."},
    {"stream", kStreamCallbackParams, &stub_stream_awaitable, "Stream a chat completion, handing each chunk to `on_chunk`."},
    {"with_retry", kRetryParams, kCompletionModelModelStub, "A new model that retries transient failures of this one."},
    {"with_cache", kCacheParams, kCompletionModelModelStub, "A new model that caches this one's responses."},
    {"with_fallback", kFallbackParams, kCompletionModelModelStub, "A new model that tries each model in order, moving on only after a transient failure.", MethodKind::Static},
    {"load", {}, &stub_coroutine<stub_none>, "Load a local model into memory."},
    {"unload", {}, &stub_coroutine<stub_none>, "Release a local model's memory."},
    {"is_loaded", {}, &stub_coroutine<stub_bool>, "Whether a local model is loaded."},
    {"vram_bytes", {}, &stub_coroutine<&stub_optional<stub_int>>, "The memory a loaded local model uses."},
};
DROVIK_STUB_METHOD_BLOCK(PyCompletionModel, .getters = kModelGetters, .methods = kModelMethods);

// Describes the result of stream() without a callback: `__aiter__` gives a stream, and each
// `__anext__` is awaited for one chunk dict.
constexpr MethodStub kStreamMethods[] = {
    {"__aiter__", {}, kStreamStub, ""},
    {"__anext__", {}, &stub_coroutine<stub_dict_any>, ""},
};
DROVIK_STUB_METHOD_BLOCK(PyCompletionStream, .methods = kStreamMethods);

}  // namespace
}  // namespace drovik::py
