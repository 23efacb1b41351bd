/*
 * Carries a Python method call from engine code to a finished value, and turns Python errors into
 * plain text that can leave the interpreter lock behind. host_await takes the lock once to call
 * the method and pick its loop, waits without the lock, and takes it again only to render what the
 * coroutine raised. PyHostDispatch builds on that path, adding JSON conversion on both sides and
 * mapping each failing phase to a provider error. A thread-local cancellation probe and the
 * installed task locals supply the call's surroundings, so the coroutines rely on an executor that
 * reinstalls both at every resumption.
 */
#include "py/llm/host_call.hpp"

#include <optional>
#include <utility>

#include "llm/middleware/usage_scope.hpp"
#include "llm/redact.hpp"
#include "py/convert.hpp"
#include "py/run_usage.hpp"
#include "runtime/json.hpp"

namespace drovik::py {

namespace {
// Borrowed: the LocalsExecutor function that installs the probe holds a shared pointer to it for
// as long as its scope lasts.
thread_local const CancelProbe* t_probe = nullptr;
}  // namespace

bool awaitable_cancelled() { return t_probe && t_probe->cancelled(); }

namespace detail {
// Both previous values are saved even when no probe is given, so the destructor can restore
// unconditionally; with a null probe it writes back what is already there. Scopes on one thread
// must end in reverse order of creation.
CancelProbeScope::CancelProbeScope(CancelProbe* probe) noexcept
    : previous_(t_probe), previous_hooks_(llm::current_given_up_hooks()) {
  if (probe) {
    t_probe = probe;
    llm::current_given_up_hooks() = probe;
  }
}
CancelProbeScope::~CancelProbeScope() {
  t_probe = previous_;
  llm::current_given_up_hooks() = previous_hooks_;
}
}  // namespace detail

// The choice between queueing and running at once is made under the mutex that fire() takes to set
// the flag, so a hook registered during a cancellation is either in the list fire() takes or run
// here, not lost. It runs after the lock is released, so a hook may itself register another
// without deadlocking.
void CancelProbe::when_given_up(std::function<void()> hook) {
  {
    std::lock_guard lk(mu_);
    if (!fired_) {
      hooks_.push_back(std::move(hook));
      return;
    }
  }
  try {
    hook();
  } catch (...) {
  }
}

void CancelProbe::fire() noexcept {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(mu_);
    fired_ = true;
    // Taking the list out lets the hooks run without the mutex and makes a second fire() find
    // nothing to run. Each hook has its own try block, so one that throws does not keep the later
    // ones from running.
    hooks.swap(hooks_);
  }
  for (auto& h : hooks) {
    try {
      h();
    } catch (...) {
    }
  }
}

// ---- rendering ------------------------------------------------------------------------------------------------

namespace {

std::string host_utf8_of(PyObject* s) { return str_utf8_shown(s); }

// The type's qualified name (__qualname__: "ValueError", "Outer.Inner").
std::string type_name_of(PyObject* exc) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  PyObject* qual = PyObject_GetAttrString(type, "__qualname__");
  // A failed attribute lookup must not stay pending, since rendering goes on to make further
  // Python calls. The empty name then selects tp_name below.
  if (!qual) PyErr_Clear();
  std::string name = qual ? host_utf8_of(qual) : std::string();
  Py_XDECREF(qual);
  if (name.empty()) name = Py_TYPE(exc)->tp_name;
  return name;
}

PyObject* new_exception(PyObject* type, const std::string& message) {
  // "replace" substitutes malformed UTF-8 instead of failing, so a message with broken bytes still
  // becomes an exception.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (!text) return nullptr;
  PyObject* exc = PyObject_CallOneArg(type, text);
  Py_DECREF(text);
  return exc;
}

}  // namespace

std::string render_exception(PyObject* exc) {
  if (!exc) return "<no exception>";
  std::string out = type_name_of(exc) + ": ";
  PyObject* s = PyObject_Str(exc);
  if (!s) {
    PyErr_Clear();
    return out + "<exception str() failed>";
  }
  out += host_utf8_of(s);
  Py_DECREF(s);
  // Masking is applied to the joined text, after the type name and the message have been put
  // together.
  return llm::mask_secrets(out);
}

std::string render_error(PyErrValue err) {
  if (err.is_lazy() && err.lazy_type()) {
    // No instance is needed to render a lazy error of a known class.
    PyObject* probe = new_exception(err.lazy_type(), err.lazy_message());
    if (probe) {
      std::string r = render_exception(probe);
      Py_DECREF(probe);
      return r;
    }
    // The error from the failed construction is dropped here so that it does not mix with the
    // original one, which is converted next.
    PyErr_Clear();
  }
  PyObject* exc = std::move(err).to_exception();
  if (!exc) return render_pending_error();
  std::string r = render_exception(exc);
  Py_DECREF(exc);
  return r;
}

std::string render_pending_error() {
  PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
  // Fetching clears the error indicator and hands over the references. The value may still be
  // missing or a bare argument rather than an instance, so it is normalized before being rendered.
  PyErr_Fetch(&type, &exc, &tb);
  if (!type) return "RuntimeError: unknown error";
  PyErr_NormalizeException(&type, &exc, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  if (!exc) return "RuntimeError: unknown error";
  std::string r = render_exception(exc);
  Py_DECREF(exc);
  return r;
}

// The text goes through the class's own str(), so it is not always the message unchanged: KeyError
// with message x renders as "KeyError: 'x'". If no instance can be made, the bare message is
// returned without a class name.
std::string render_as(PyObject* type, const std::string& message) {
  PyObject* exc = new_exception(type, message);
  if (!exc) {
    PyErr_Clear();
    return message;
  }
  std::string r = render_exception(exc);
  Py_DECREF(exc);
  return r;
}

std::string render_as_locked(PyObject* type, const std::string& message) {
  return with_gil_blocking([&]() { return render_as(type, message); });
}

// ---- the host call ----------------------------------------------------------------------------------------------

namespace {

// Outcome of the setup phase: either `failure` is set, or both `awaitable` and `locals` are, and
// the caller must look at `failure` first.
struct HostSetup {
  PyRef awaitable;
  SharedLocals locals;
  std::optional<HostFailure> failure;
};

}  // namespace

bool is_coroutine_object(PyObject* o) {
  // Native coroutines are answered here without importing or calling asyncio.
  if (PyCoro_CheckExact(o)) return true;
  // Generator-based and foreign coroutines: what asyncio.iscoroutine accepts.
  static PyOnceCell iscoro_cell;
  PyObject* fn = iscoro_cell.get_or_init([]() -> PyObject* {
    PyObject* mod = PyImport_ImportModule("asyncio");
    if (!mod) return nullptr;
    PyObject* f = PyObject_GetAttrString(mod, "iscoroutine");
    Py_DECREF(mod);
    return f;
  });
  if (!fn) {
    PyErr_Clear();
    return false;
  }
  PyObject* r = PyObject_CallOneArg(fn, o);
  if (!r) {
    PyErr_Clear();
    return false;
  }
  bool yes = r == Py_True;
  Py_DECREF(r);
  return yes;
}

namespace {

// `async def _drovik_await(a): return await a`: lets an awaitable that is not a coroutine (the object an async
// generator's __anext__ returns, a future, an object with __await__) run as a task.
PyObject* await_wrapper() {
  static PyOnceCell cell;
  return cell.get_or_init([]() -> PyObject* {
    PyObject* globals = PyDict_New();
    if (!globals) return nullptr;
    PyObject* builtins = PyEval_GetBuiltins();
    if (PyDict_SetItemString(globals, "__builtins__", builtins) < 0) {
      Py_DECREF(globals);
      return nullptr;
    }
    PyObject* r = PyRun_String("async def _drovik_await(a):\n    return await a\n", Py_file_input, globals, globals);
    if (!r) {
      Py_DECREF(globals);
      return nullptr;
    }
    Py_DECREF(r);
    PyObject* fn = PyDict_GetItemString(globals, "_drovik_await");
    // The dictionary lookup gives a borrowed reference, so the function needs one of its own
    // before `globals` is released.
    Py_XINCREF(fn);
    Py_DECREF(globals);
    return fn;
  });
}

}  // namespace

PyObject* schedulable_awaitable(PyObject* obj) {
  if (is_coroutine_object(obj)) return Py_NewRef(obj);
  if (PyObject_HasAttrString(obj, "__await__")) {
    PyObject* wrap = await_wrapper();
    if (!wrap) return nullptr;
    // Calling the wrapper only creates a coroutine; `obj` is first awaited when the loop steps it.
    return PyObject_CallOneArg(wrap, obj);
  }
  return Py_NewRef(obj);
}

namespace {

// Closing a coroutine that was never started avoids Python's "never awaited" warning. Whatever
// close() raises is discarded, so a caller must render any pending error beforehand.
void close_coroutine(PyObject* o) {
  if (PyObject* r = PyObject_CallMethod(o, "close", nullptr)) Py_DECREF(r);
  PyErr_Clear();
}

}  // namespace

namespace {

// The caller's context that the installed locals carry, if any (borrowed).
PyObject* caller_context(const SharedLocals& locals) {
  if (locals && locals->context && PyContext_CheckExact(locals->context.get())) return locals->context.get();
  return nullptr;
}

}  // namespace

SharedLocals locals_in_count_scope(SharedLocals locals) {
  llm::UsageCountScopeHandle scope = llm::current_usage_count_scope();
  if (!scope || !locals) return locals;
  PyObject* ctx = context_in_count_scope(caller_context(locals), scope);
  if (!ctx) {
    // Failing to build the scoped context does not fail the host call, which goes on with the
    // context it already had.
    PyErr_Clear();
    return locals;
  }
  return locals_with_context(locals, ctx);
}

SharedLocals locals_with_context(const SharedLocals& locals, PyObject* context) {
  // A new object is built because `locals` is shared: changing its context in place would change
  // it for every other holder too.
  auto own = std::make_shared<TaskLocals>();
  own->loop = PyRef::borrow(locals->loop.get());
  own->context = PyRef::steal(context);
  own->bridge = locals->bridge;
  return own;
}

PyObject* call_in_caller_context(const std::function<PyObject*()>& call) {
  return call_in_context_of(installed_task_locals(), call);
}

PyObject* call_in_context_of(const SharedLocals& locals, const std::function<PyObject*()>& call) {
  PyObject* base = caller_context(locals);
  // A copy of it: the caller's context itself may be running a task of the loop's thread whenever this thread
  // lets go of the interpreter lock. While the call of a counting wrapper is in progress on this thread, the copy
  // (of the current context when there is no caller's) hands the Python code its scope.
  PyRef ctx;
  llm::UsageCountScopeHandle scope = llm::current_usage_count_scope();
  if (scope || base) {
    ctx = PyRef::steal(scope ? context_in_count_scope(base, scope) : PyContext_Copy(base));
    // Entering fails if the context is already entered. The empty `ctx` then makes `leave` do
    // nothing, and the call runs in the current context.
    if (ctx && PyContext_Enter(ctx.get()) != 0) ctx = PyRef();
    if (!ctx) PyErr_Clear();
  }
  // A failed `call` returns nullptr with its Python error pending. That error is set aside while
  // the context is exited and put back afterwards, so the caller still sees it.
  auto leave = [&] {
    if (!ctx) return;
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    if (PyContext_Exit(ctx.get()) != 0) PyErr_Clear();
    PyErr_Restore(t, v, tb);
  };
  PyObject* r = nullptr;
  try {
    r = call();
  } catch (...) {
    // A C++ exception must not skip the exit, or this thread would go on running in the entered
    // context.
    leave();
    throw;
  }
  leave();
  return r;
}

namespace {

HostSetup host_setup(const std::function<PyObject*()>& call) {
  return with_gil_blocking([&]() -> HostSetup {
    HostSetup s;
    // Looked at under the lock and just before the call, because reading the future's state is
    // itself a Python call.
    if (awaitable_cancelled()) {
      // Nobody waits for the outcome any more: the method is not called.
      s.failure = HostFailure{HostPhase::Call, "CancelledError: the awaitable was cancelled"};
      return s;
    }
    PyObject* obj = nullptr;
    try {
      obj = call_in_caller_context(call);
    } catch (nb::python_error& e) {
      // Putting the error back as the pending one lets the !obj branch below render Python errors,
      // C++ exceptions and plain nullptr returns alike.
      e.restore();
      obj = nullptr;
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
      obj = nullptr;
    }
    if (!obj) {
      s.failure = HostFailure{HostPhase::Call, render_pending_error()};
      return s;
    }
    // Owns the result from here on, so the early returns below release it while the lock is still
    // held.
    PyRef owned = PyRef::steal(obj);
    if (!is_coroutine_object(obj)) {
      std::string what = Py_TYPE(obj)->tp_name;
      // For example, a plain `def` that returns 3 ends here with "TypeError: a coroutine was
      // expected, got int object". Other awaitables, such as futures, are refused as well; they
      // are not wrapped on this path.
      s.failure = HostFailure{HostPhase::Handover,
                              render_as(PyExc_TypeError, "a coroutine was expected, got " + what + " object")};
      return s;
    }
    // The locals recorded for the engine task come first; capturing from the current thread is
    // only the fallback.
    SharedLocals locals = installed_task_locals();
    if (!locals) locals = capture_task_locals();
    if (!locals) {
      // The error is rendered before the coroutine is closed, because close_coroutine clears the
      // pending error.
      s.failure = HostFailure{HostPhase::Loop, render_pending_error()};
      close_coroutine(obj);
      return s;
    }
    s.awaitable = std::move(owned);
    s.locals = locals_in_count_scope(std::move(locals));
    return s;
  });
}

// Takes the lock itself, as the awaiting engine coroutine resumes without it. The exception is
// reduced to text and released inside that section, so no Python reference travels on with the
// failure.
HostFailure raised_failure(PyErrValue err) {
  return with_gil_blocking([&]() -> HostFailure {
    HostFailure f{HostPhase::Raised, {}};
    PyObject* exc = std::move(err).to_exception();
    if (!exc) {
      f.rendered = render_pending_error();
      return f;
    }
    f.rendered = render_exception(exc);
    Py_DECREF(exc);
    return f;
  });
}

}  // namespace

namespace {

rt::Task<Result<PyRef, HostFailure>> host_await_with(std::function<PyObject*()> call, bool to_end) {
  // Tested first, since everything after it needs the interpreter lock.
  if (!interpreter_alive())
    co_return unexpected(HostFailure{HostPhase::Call, "RuntimeError: the interpreter is shutting down"});
  HostSetup s = host_setup(call);
  if (s.failure) co_return unexpected(std::move(*s.failure));
  auto wait = to_end ? await_py_to_end(s.locals, std::move(s.awaitable)) : await_py(s.locals, std::move(s.awaitable));
  PyOutcome out = co_await std::move(wait);
  if (!out) co_return unexpected(raised_failure(std::move(out).error()));
  co_return std::move(out).value();
}

}  // namespace

rt::Task<Result<PyRef, HostFailure>> host_await(std::function<PyObject*()> call) {
  return host_await_with(std::move(call), false);
}

rt::Task<Result<PyRef, HostFailure>> host_await_to_end(std::function<PyObject*()> call) {
  return host_await_with(std::move(call), true);
}

// ---- PyHostDispatch -------------------------------------------------------------------------------------------

namespace {

llm::DrovikError host_call_custom_error(std::string message) { return llm::DrovikError::provider("custom", std::move(message)); }

// Runs under the lock and reports both kinds of failure as a new Python error quoting the rendered
// first one. If method `chat` raises ValueError("bad") before returning, host_setup renders
// "RuntimeError: host method `chat` raised before yielding a coroutine: ValueError: bad", and
// call_method puts "dispatch setup failed: " in front.
PyObject* dispatch_call(PyObject* object, const std::string& method, const drovik::Json& payload) {
  PyObject* arg = json_to_py(payload);
  if (!arg) {
    std::string why = render_pending_error();
    std::string text = "failed to convert the request for `" + method + "` into a Python value: " + why;
    PyErr_SetString(PyExc_ValueError, text.c_str());
    return nullptr;
  }
  PyObject* name = PyUnicode_FromStringAndSize(method.data(), static_cast<Py_ssize_t>(method.size()));
  // If the name cannot be built, `r` is null with that error pending and is reported through the
  // same branch as a raising method.
  PyObject* r = name ? call_parking_at_exit([&] { return PyObject_CallMethodOneArg(object, name, arg); }) : nullptr;
  Py_XDECREF(name);
  Py_DECREF(arg);
  if (!r) {
    std::string inner = render_pending_error();
    std::string text = "host method `" + method + "` raised before yielding a coroutine: " + inner;
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return nullptr;
  }
  return r;
}

llm::LlmResult<drovik::Json> dispatch_convert(const std::string& method, PyRef result) {
  return with_gil_blocking([&]() -> llm::LlmResult<drovik::Json> {
    // Moved into a local of the locked section so that the last reference is dropped while the
    // lock is held. An empty reference or None becomes JSON null.
    PyRef held = std::move(result);
    if (!held || held.get() == Py_None) return drovik::Json(nullptr);
    drovik::Json out;
    if (!py_to_plain_json(held.get(), out)) {
      std::string why = render_pending_error();
      // The reader's own text, without its class name.
      auto colon = why.find(": ");
      // Cuts after the first ": ", so "ValueError: bad key" leaves "bad key". The text is then
      // rendered under a ValueError again, which would otherwise show the class name twice.
      std::string text = colon == std::string::npos ? why : why.substr(colon + 2);
      return unexpected(host_call_custom_error(
          "failed to convert result of `" + method + "` to JSON: " +
          render_as(PyExc_ValueError,
                    "failed to convert the result of `" + method + "` from a Python value: " + text)));
    }
    return out;
  });
}

}  // namespace

rt::Task<llm::LlmResult<drovik::Json>> PyHostDispatch::call_method(std::string method,
                                                                     drovik::Json payload) const {
  // Keeps the dispatcher and its Python object alive across the suspension; the object must
  // therefore be owned by a shared_ptr.
  auto self = shared_from_this();
  // `method` and `payload` are captured by reference, which holds because they live in this
  // coroutine's frame and the host call is awaited here to its end.
  std::function<PyObject*()> call = [self, &method, &payload]() -> PyObject* {
    return dispatch_call(self->object_.get(), method, payload);
  };
  auto wait = host_await(std::move(call));
  auto r = co_await std::move(wait);
  if (!r) {
    HostFailure f = std::move(r).error();
    // Every phase returns from its own case, so the conversion below is reached only with a value.
    switch (f.phase) {
      case HostPhase::Call:
      case HostPhase::Loop:
        co_return unexpected(host_call_custom_error("dispatch setup failed: " + f.rendered));
      case HostPhase::Handover: {
        std::string text = "host method `" + method +
                           "` did not return an awaitable coroutine (custom providers require `async def` "
                           "methods): " +
                           f.rendered;
        // The locked variant is needed because this coroutine does not hold the interpreter lock
        // after resuming.
        std::string rendered = render_as_locked(PyExc_TypeError, text);
        co_return unexpected(host_call_custom_error("dispatch setup failed: " + rendered));
      }
      case HostPhase::Raised:
        co_return unexpected(host_call_custom_error("host method `" + method + "` raised: " + f.rendered));
    }
  }
  co_return dispatch_convert(method, std::move(r).value());
}

}  // namespace drovik::py

// ---- private test entry points (helper module) -------------------------------------------------------------------

#include <nanobind/stl/string.h>

#include "py/helper_module.hpp"
#include "py/llm_error_map.hpp"

namespace drovik::py {
namespace {

rt::Task<llm::LlmResult<drovik::Json>> run_host_call(SharedLocals locals, std::shared_ptr<PyHostDispatch> d,
                                                       std::string method, drovik::Json payload) {
  // Creating the task does not start its body. It first runs inside with_task_locals, so
  // host_setup finds the caller's loop, and `d` in this frame keeps the dispatcher alive until
  // call_method takes its own reference.
  auto call = d->call_method(std::move(method), std::move(payload));
  auto scoped = with_task_locals(std::move(locals), std::move(call));
  co_return co_await std::move(scoped);
}

// host_call(obj, method, payload_json): awaitable of the method's JSON result as text; a failure raises
// RuntimeError with the engine error's display text.
nb::object helper_host_call(nb::handle obj, const std::string& method, const std::string& payload) {
  drovik::Json p = drovik::parse_json_text_library(payload);
  // Obtained on the calling Python thread and used twice: for the future returned to Python and
  // for the engine task that makes the host call.
  SharedLocals locals = locals_or_throw();
  auto d = std::make_shared<PyHostDispatch>(PyRef::borrow(obj.ptr()));
  return future_or_throw(future_into_py(locals, run_host_call(locals, std::move(d), method, std::move(p)),
                                        [](llm::LlmResult<drovik::Json>&& r) -> PyOutcome {
                                          if (!r)
                                            return unexpected(PyErrValue::lazy(PyExc_RuntimeError, r.error().to_string()));
                                          std::string text = r->dump();
                                          PyObject* s =
                                              PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
                                          if (!s) return unexpected(PyErrValue::fetch());
                                          return PyRef::steal(s);
                                        }));
}

int add_host_call_helpers(PyObject* m, const char*) {
  return guarded_item_add([m] {
    nb::module_ mod = nb::borrow<nb::module_>(m);
    mod.def("host_call", &helper_host_call, nb::arg("obj"), nb::arg("method"), nb::arg("payload"));
    return 0;
  });
}
DROVIK_HELPER_ITEM("model_host_call_helpers", &add_host_call_helpers);

}  // namespace
}  // namespace drovik::py
