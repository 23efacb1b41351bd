// ModelManager, ModelStatus and LocalModel for Python, and the adaptor that lets the manager drive any Python
// object with callable `load` and `unload` (plain or `async def`).
#include <nanobind/stl/string.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manager/model_manager.hpp"
#include "py/bridge.hpp"
#include "py/class_registry.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/llm/completion_model.hpp"
#include "py/llm/host_call.hpp"
#include "py/llm/types/support.hpp"
#include "py/llm_error_map.hpp"
#include "runtime/keeping.hpp"
#include "runtime/log.hpp"

namespace drovik::py {

namespace nb = nanobind;
using drovik::manager::ModelManager;

// Gives Python a model manager whose operations return awaitables, and lets that manager drive
// models written in Python. A registered object either brings its own engine handle or is wrapped:
// make_wrapper examines its methods once, and the wrapper later calls them by name under the
// interpreter lock. A failing load or unload fails the manager's operation, while a failing
// is_loaded or vram_bytes falls back to a default. Operations start through manager_start, hold
// the manager while they run, and have their results converted at the end. LocalModel is the
// optional base class for such Python models.
struct PyModelManager {
  std::shared_ptr<ModelManager> mgr;
};
// A snapshot of one row from status(). It has no link back to the manager, so later loads and
// unloads do not show in it.
struct PyModelStatus {
  drovik::manager::ModelStatus row;
};
// Holds no state. It exists to be subclassed in Python, and probe_optional_method compares against
// its methods to tell an override from an inherited one.
struct PyLocalModelBase {};

template <>
struct ClassInfo<PyModelManager> : ClassInfoDefaults {
  static constexpr const char* name = "ModelManager";
};
template <>
struct ClassInfo<PyModelStatus> : ClassInfoDefaults {
  static constexpr const char* name = "ModelStatus";
};
template <>
struct ClassInfo<PyLocalModelBase> : ClassInfoDefaults {
  static constexpr const char* name = "LocalModel";
};

namespace {

// The provider name put into the error when a wrapped object's load or unload fails.
constexpr const char* kWrapperLabel = "python_local_model";

// `inspect.iscoroutinefunction(fn)`; an error or a non-bool counts as false.
bool is_coroutine_function(nb::handle inspect, nb::handle fn) {
  PyObject* r = PyObject_CallMethod(inspect.ptr(), "iscoroutinefunction", "O", fn.ptr());
  // Comparing with Py_True itself covers a null result too, and it happens before the reference to
  // the result is dropped.
  const bool yes = r == Py_True;
  Py_XDECREF(r);
  // A failed call leaves its exception pending, and unless cleared it would surface in some
  // unrelated later call.
  PyErr_Clear();
  return yes;
}

// The outcome of calling one method of the wrapped object.
struct CallOutcome {
  PyRef value;            // set on success
  std::string rendered;   // "QualName: text" on failure
  bool not_implemented = false;  // NotImplementedError or AttributeError (or a subclass)
};

// Has the outcome of `future` (an asyncio future that nobody awaits) read once it is done, so that a failure it ends
// with is not reported as never retrieved. Called with the interpreter lock held on any thread: the callback is
// added on the future's loop. An error on the way is cleared: the future is merely left as it was.
void take_outcome_when_done(PyObject* future) {
  nb::object loop = nb::steal(PyObject_CallMethod(future, "get_loop", nullptr));
  // Each step runs only if the one before it gave an object, so the first failure falls through to
  // the final PyErr_Clear.
  nb::object add = loop.is_valid() ? nb::steal(PyObject_GetAttrString(future, "add_done_callback")) : nb::object();
  if (add.is_valid()) {
    nb::object take = nb::cpp_function([](nb::handle f) {
      PyObject* cancelled = PyObject_CallMethod(f.ptr(), "cancelled", nullptr);
      // exception() raises on a cancelled future, so it is called only after cancelled() has
      // returned False. Asking for the exception is what makes asyncio treat the failure as
      // retrieved; the value itself is dropped.
      if (cancelled == Py_False) Py_XDECREF(PyObject_CallMethod(f.ptr(), "exception", nullptr));
      Py_XDECREF(cancelled);
      PyErr_Clear();
    });
    // Asyncio futures are not thread-safe, so add_done_callback is scheduled on the loop and not
    // called from this thread. The scheduled call holds its own references to `add` and `take`
    // after the locals here are gone.
    Py_XDECREF(PyObject_CallMethod(loop.ptr(), "call_soon_threadsafe", "OO", add.ptr(), take.ptr()));
  }
  PyErr_Clear();
}

// Presents a Python object to the manager as a llm::LocalModel. The overrides reach Python through
// call(), which hides whether a method is plain or a coroutine function, and each then decides
// what a failure means. The flags are fixed at registration while the method is looked up at each
// call, so a method swapped later has to stay of the same kind, plain or `async def`.
class PyLocalModelWrapper final : public llm::LocalModel {
 public:
  // Filled by make_wrapper. Only is_loaded and vram_bytes have a `has_` flag, because an object
  // without load or unload is refused at registration.
  struct Flags {
    bool load_async = false, unload_async = false;
    bool has_is_loaded = false, is_loaded_async = false;
    bool has_vram = false, vram_async = false;
    // `load` / `unload` is CompletionModel's own method, whose future the manager drops unawaited.
    bool load_own_future = false, unload_own_future = false;
  };
  PyLocalModelWrapper(PyRef object, std::uint64_t estimate, Flags flags)
      : object_(std::move(object)), estimate_(estimate), flags_(flags) {}

  rt::Task<llm::LlmResult<void>> load() override {
    return lifecycle("load", flags_.load_async, flags_.load_own_future);
  }
  rt::Task<llm::LlmResult<void>> unload() override {
    return lifecycle("unload", flags_.unload_async, flags_.unload_own_future);
  }

  rt::Task<bool> is_loaded() override {
    // Without the method the answer is false, and Python is not entered at all.
    if (!flags_.has_is_loaded) co_return false;
    auto calling = call("is_loaded", flags_.is_loaded_async);
    CallOutcome out = co_await std::move(calling);
    if (!out.value) {
      // A method that is merely not implemented gives false silently, like an absent one. Any
      // other error gives false as well but is logged first.
      if (!out.not_implemented) DROVIK_WARN("drovik::manager", "PyLocalModelWrapper: is_loaded() raised: " + out.rendered);
      co_return false;
    }
    bool result = false;
    std::string bad;
    {
      with_gil_blocking([&] {
        // Only a real bool is accepted, with no truth test: a returned 1 leaves `result` false and
        // ends in the warning below.
        if (PyBool_Check(out.value.get())) {
          result = out.value.get() == Py_True;
        } else {
          bad = "'" + llmtypes::type_qualname(nb::handle(out.value.get())) + "' object cannot be converted to 'PyBool'";
        }
        // Dropping the last reference to an object can run Python code, so it is done here, where
        // the lock is held, and not left to the destructor of `out`.
        out.value.reset();
        return 0;
      });
    }
    if (!bad.empty()) DROVIK_WARN("drovik::manager", "PyLocalModelWrapper: is_loaded() returned non-bool or raised: " + bad);
    co_return result;
  }

  rt::Task<std::optional<std::uint64_t>> vram_bytes() override {
    if (!flags_.has_vram) co_return estimate_;
    auto calling = call("vram_bytes", flags_.vram_async);
    CallOutcome out = co_await std::move(calling);
    if (!out.value) {
      if (!out.not_implemented) DROVIK_WARN("drovik::manager", "PyLocalModelWrapper: vram_bytes() raised: " + out.rendered);
      co_return estimate_;
    }
    // Starting from the estimate means that an unusable return value changes nothing: `bad` is set
    // and the registered figure stands.
    std::optional<std::uint64_t> result = estimate_;
    std::string bad;
    with_gil_blocking([&] {
      PyObject* v = out.value.get();
      // None is a valid answer meaning that the size is unknown. It replaces the estimate with an
      // empty value and causes no warning.
      if (v == Py_None) {
        result = std::nullopt;
      } else if (PyLong_Check(v)) {
        unsigned long long n = PyLong_AsUnsignedLongLong(v);
        // The error marker is also a legal value, 2^64 - 1, so PyErr_Occurred has to settle which
        // it is. A negative int or one of 2^64 and above raises OverflowError; its text goes to
        // `bad` and the estimate is kept.
        if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
          bad = render_pending_error();
        } else {
          result = n;
        }
      } else {
        bad = "'" + llmtypes::type_qualname(nb::handle(v)) + "' object cannot be interpreted as an integer";
      }
      out.value.reset();
      return 0;
    });
    if (!bad.empty()) {
      DROVIK_WARN("drovik::manager", "PyLocalModelWrapper: vram_bytes() returned non-int / non-None or raised: " + bad);
    }
    co_return result;
  }

 private:
  // A coroutine `load` or `unload` is awaited to its end also when the manager's caller cancels meanwhile: one
  // that finished (or caught the cancellation and finished) counts as done, so that the manager records it.
  rt::Task<llm::LlmResult<void>> lifecycle(const char* name, bool is_async, bool own_future) {
    // The third argument asks for the await to the end described above. It matters for coroutine
    // methods only, as a plain method runs through in one go.
    auto calling = call(name, is_async, true, own_future);
    CallOutcome out = co_await std::move(calling);
    // The manager sees a provider error carrying the rendered Python exception, not the exception
    // object, so the original class survives only as text.
    if (!out.value) co_return drovik::unexpected(llm::DrovikError::provider(kWrapperLabel, out.rendered));
    // What load or unload returned is of no interest, but the reference still has to be given up
    // under the lock.
    with_gil_blocking([&] {
      out.value.reset();
      return 0;
    });
    co_return llm::LlmResult<void>{};
  }

  // Looks the method up by name at call time and calls it without arguments; a coroutine function's result is
  // awaited on the event loop of the Python call that started the manager operation.
  // `own_future`: the method hands back a future of this module that is dropped unawaited; what it fails with is
  // taken as seen, so that asyncio does not report it as never retrieved.
  rt::Task<CallOutcome> call(const char* name, bool is_async, bool to_end = false, bool own_future = false) {
    // A borrowed pointer: `object_` keeps the Python object alive, so the wrapper has to outlive
    // the task returned here. `name` is likewise kept as a pointer, and the callers pass string
    // literals.
    PyObject* obj = object_.get();
    if (is_async) {
      auto method = [obj, name]() -> PyObject* { return PyObject_CallMethod(obj, name, nullptr); };
      auto awaiting = to_end ? host_await_to_end(method) : host_await(method);
      auto r = co_await std::move(awaiting);
      CallOutcome out;
      if (r) {
        out.value = std::move(r).value();
      } else {
        out.rendered = r.error().rendered;
        // This path has only the rendered "QualName: text", so the class is read from its
        // beginning. "NotImplementedError: subclass must override is_loaded()" sets the flag.
        out.not_implemented = out.rendered.starts_with("NotImplementedError") || out.rendered.starts_with("AttributeError");
      }
      co_return out;
    }
    // A plain method is called within this one block and holds its thread until it returns.
    co_return with_gil_blocking([&] {
      CallOutcome out;
      if (awaitable_cancelled()) {
        // The caller gave the operation up before the method was reached: it is not called.
        out.rendered = "CancelledError: the awaitable was cancelled";
        return out;
      }
      // In the context of the code that started the operation, as a coroutine method's body runs.
      PyObject* r = call_in_caller_context([&] { return PyObject_CallMethod(obj, name, nullptr); });
      if (r) {
        // This must come before steal() hands `r` over to the outcome, whose reference is soon
        // dropped. The callback registered here then looks after the future's failure.
        if (own_future) take_outcome_when_done(r);
        out.value = PyRef::steal(r);
      } else {
        // Asked before the error is rendered, while the exception is still pending. Here its class
        // is at hand, so subclasses match too.
        out.not_implemented = PyErr_ExceptionMatches(PyExc_NotImplementedError) || PyErr_ExceptionMatches(PyExc_AttributeError);
        out.rendered = render_pending_error();
      }
      return out;
    });
  }

  PyRef object_;
  // The size given at registration, 0 if none was. vram_bytes answers with it when the object has
  // no such method or gives nothing usable.
  std::uint64_t estimate_;
  Flags flags_;
};

// Whether `obj.name` is the method of CompletionModel itself (not one of a subclass or of the object): a plain
// method that hands back a future of this module.
bool is_own_future_method(nb::handle obj, const char* name) {
  if (!is_instance<PyCompletionModel>(obj)) return false;
  nb::object attr = nb::steal(PyObject_GetAttrString(obj.ptr(), name));
  // Reading a method from an instance gives a bound method, so the comparison goes through
  // `__func__` to the function behind it. If a subclass overrides `load`, that function differs
  // from CompletionModel's and the answer is false.
  nb::object fn = attr.is_valid() ? nb::steal(PyObject_GetAttrString(attr.ptr(), "__func__")) : nb::object();
  nb::object own = nb::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(type_object_or_abort<PyCompletionModel>()), name));
  // A lookup that failed above has left an invalid object, which makes the answer false; only its
  // pending error remains to be cleared.
  PyErr_Clear();
  return fn.is_valid() && own.is_valid() && fn.ptr() == own.ptr();
}

// A callable attribute, or none; a base method inherited from LocalModel counts as absent.
std::optional<bool> probe_optional_method(nb::handle obj, const char* name, nb::handle inspect, nb::handle base) {
  nb::object attr = nb::steal(PyObject_GetAttrString(obj.ptr(), name));
  if (!attr.is_valid()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!PyCallable_Check(attr.ptr())) return std::nullopt;
  // Without a base class to compare with, an inherited method counts as present. Calling it raises
  // NotImplementedError, which the wrapper treats like an absent method, so the manager gets the
  // same default.
  if (base.is_valid()) {
    int inst = PyObject_IsInstance(obj.ptr(), base.ptr());
    // An instance check that itself raises is taken as "not a LocalModel", and the method counts
    // as the object's own.
    if (inst < 0) {
      PyErr_Clear();
    } else if (inst == 1) {
      nb::object fn = nb::steal(PyObject_GetAttrString(attr.ptr(), "__func__"));
      nb::object base_fn = nb::steal(PyObject_GetAttrString(base.ptr(), name));
      // An attribute without `__func__`, such as a function stored on the instance, cannot be the
      // inherited method. The lookup error is cleared and the attribute counts as present.
      if (!fn.is_valid() || !base_fn.is_valid()) PyErr_Clear();
      else if (fn.ptr() == base_fn.ptr()) return std::nullopt;
    }
  }
  return is_coroutine_function(inspect, attr);
}

// Examines the model once, at registration, with the interpreter lock held. A load or unload that
// is missing or not callable raises TypeError; the absence of is_loaded or vram_bytes is only
// recorded in the flags.
std::shared_ptr<PyLocalModelWrapper> make_wrapper(nb::handle model, std::uint64_t estimate) {
  nb::object inspect = nb::module_::import_("inspect");
  PyLocalModelWrapper::Flags f;
  auto required = [&](const char* name, const char* missing, const char* not_callable) {
    nb::object attr = nb::steal(PyObject_GetAttrString(model.ptr(), name));
    if (!attr.is_valid()) {
      // The AttributeError is cleared so that the caller sees only the TypeError, which says what
      // a model object needs.
      PyErr_Clear();
      throw nb::type_error(missing);
    }
    if (!PyCallable_Check(attr.ptr())) throw nb::type_error(not_callable);
    return is_coroutine_function(inspect, attr);
  };
  f.load_async = required("load",
                          "model object must have a callable `load` method (or be a CompletionModel with local model "
                          "support)",
                          "model.load must be callable");
  f.unload_async = required("unload", "model object must have a callable `unload` method", "model.unload must be callable");
  f.load_own_future = is_own_future_method(model, "load");
  f.unload_own_future = is_own_future_method(model, "unload");
  nb::object base;
  // If the import or the lookup fails, `base` stays invalid and the probes below skip the check
  // for inherited methods; registration goes on.
  if (PyObject* mod = PyImport_ImportModule("drovik")) {
    base = nb::steal(PyObject_GetAttrString(mod, "LocalModel"));
    Py_DECREF(mod);
  }
  if (!base.is_valid()) PyErr_Clear();
  // A set optional means that the method exists, and the value in it says whether it is a
  // coroutine function. A plain is_loaded gives an optional holding false, which still passes this
  // test.
  if (auto p = probe_optional_method(model, "is_loaded", inspect, base)) {
    f.has_is_loaded = true;
    f.is_loaded_async = *p;
  }
  if (auto p = probe_optional_method(model, "vram_bytes", inspect, base)) {
    f.has_vram = true;
    f.vram_async = *p;
  }
  // The wrapper takes its own reference, so the Python model stays alive for as long as the
  // manager holds the handle.
  return std::make_shared<PyLocalModelWrapper>(PyRef::borrow(model.ptr()), estimate, f);
}

// Validation and authentication failures raise ValueError, a time-out TimeoutError (each with the error's
// display text), everything else RuntimeError "LLM error: " and the display text.
PyErrValue manager_error_to_py(const llm::DrovikError& err) {
  BindingError b = into_bridge_error(err);
  // Only the general kind is retagged, which gives it the "LLM error: " prefix. The kinds that map
  // to ValueError and TimeoutError pass through as they are.
  if (b.kind == BindingError::Kind::General) b = BindingError::llm(std::move(b.text));
  return binding_error_to_py_err(std::move(b));
}

// The conversion step of register, load, unload and ensure_loaded. Success gives an empty tuple,
// which the stubs declare as `tuple[()]`.
PyOutcome manager_unit_outcome(llm::LlmResult<void>&& r) {
  if (!r) return unexpected(manager_error_to_py(r.error()));
  PyObject* t = PyTuple_New(0);
  if (!t) return unexpected(PyErrValue::fetch());
  return PyRef::steal(t);
}

PyOutcome empty_tuple() {
  PyObject* t = PyTuple_New(0);
  if (!t) return unexpected(PyErrValue::fetch());
  return PyRef::steal(t);
}

// Starts the operation at the call, carrying the caller's loop for any `async def` method it reaches. The
// operation watches its awaitable: a model method it reaches after the caller cancelled is not called.
template <class T, class ToPy>
nb::object manager_start(rt::Task<T> op, ToPy to_py) {
  SharedLocals locals = locals_or_throw();
  return future_or_throw(future_into_py_with_locals(std::move(locals), std::move(op), std::move(to_py)));
}

// Turns the two constructor arguments into bytes. `budget_gb` wins when both are given, and with
// neither the budget is unlimited. Both are read first, so a wrong type in the losing one still
// raises.
std::uint64_t budget_from(nb::handle budget_gb, nb::handle budget_bytes) {
  std::optional<double> gb = llmtypes::arg_opt_f64(budget_gb, "budget_gb");
  std::optional<std::uint64_t> bytes = llmtypes::arg_opt_u64(budget_bytes, "budget_bytes");
  if (gb) {
    // A gigabyte counts as 2^30 bytes and a fraction of a byte is cut off: 1.5 gives 1610612736
    // and 24 gives 25769803776.
    const double v = std::trunc(*gb * 1073741824.0);
    // NaN, zero and negative budgets become 0 bytes, not unlimited. This also keeps them from the
    // cast below, which is undefined for NaN and negative values of -1 or less.
    if (std::isnan(v) || v <= 0) return 0;
    // As a double this constant rounds up to 2^64, so whatever reaches the cast is smaller and
    // fits. A budget of 17179869184 GB is exactly 2^64 bytes and becomes kUnlimited, as does
    // infinity.
    if (v >= 18446744073709551615.0) return ModelManager::kUnlimited;
    return static_cast<std::uint64_t>(v);
  }
  return bytes.value_or(ModelManager::kUnlimited);
}

// Binds the manager's methods. Each one reads its arguments during the Python call, so a wrong
// type raises there and not from the awaitable that manager_start returns.
void define_model_manager(nb_class_t<PyModelManager>& cls) {
  cls.def(
      "__init__",
      [](PyModelManager* self, nb::handle budget_gb, nb::handle budget_bytes) {
        new (self) PyModelManager{ModelManager::create(budget_from(budget_gb, budget_bytes))};
      },
      nb::kw_only(), nb::arg("budget_gb").none() = nb::none(), nb::arg("budget_bytes").none() = nb::none());
  cls.def(
      "register",
      [](const PyModelManager& self, nb::handle id, nb::handle model, nb::handle vram_estimate_bytes) {
        std::string name = llmtypes::arg_str(id, "id");
        // An omitted estimate counts as 0 bytes, both for the manager and as the fallback of a
        // wrapped object's vram_bytes.
        const std::uint64_t estimate = llmtypes::arg_opt_u64(vram_estimate_bytes, "vram_estimate_bytes").value_or(0);
        // A local engine's object (a CompletionModel over one, or the engine's own class) brings its engine's
        // LocalModel, whose load and unload the manager awaits; any other object is driven through its methods.
        llm::LocalModelHandle handle = local_model_of(model);
        if (!handle) handle = make_wrapper(model, estimate);
        // The lambda is called on the spot, so what the task needs goes in as parameters, which
        // the coroutine frame keeps. The shared pointer `m` holds the manager, as rt::keeping does
        // for the other methods. register_model reports no failure, so the result is success once
        // it has finished.
        auto op = [](std::shared_ptr<ModelManager> m, std::string n, llm::LocalModelHandle h,
                     std::uint64_t e) -> rt::Task<llm::LlmResult<void>> {
          auto registering = m->register_model(std::move(n), std::move(h), e);
          co_await std::move(registering);
          co_return llm::LlmResult<void>{};
        }(self.mgr, std::move(name), std::move(handle), estimate);
        return manager_start(std::move(op), &manager_unit_outcome);
      },
      nb::arg("id").none(), nb::arg("model").none(), nb::arg("vram_estimate_bytes").none() = nb::none(),
      DROVIK_DOC("register($self, id, model, vram_estimate_bytes=None)",
                 "Register a model with its estimated VRAM footprint."));
  // This helper is used only while the class is being defined, so it may refer to `cls`. The bound
  // function lives on after that and therefore captures the member pointer by value.
  auto by_id = [&cls](const char* name, auto method, const char* doc) {
    cls.def(
        name,
        [method](const PyModelManager& self, nb::handle id) {
          std::string n = llmtypes::arg_str(id, "id");
          // rt::keeping holds a shared pointer next to the task, so the manager outlives the
          // operation even if Python drops its ModelManager object before the awaitable is done.
          return manager_start(rt::keeping(self.mgr, (self.mgr.get()->*method)(std::move(n))), &manager_unit_outcome);
        },
        nb::arg("id").none(), doc);
  };
  by_id("load", &ModelManager::load, DROVIK_DOC("load($self, id)", "Load a model, evicting LRU models if needed."));
  by_id("unload", &ModelManager::unload, DROVIK_DOC("unload($self, id)", "Unload a model, freeing its VRAM budget."));
  by_id("ensure_loaded", &ModelManager::ensure_loaded,
        DROVIK_DOC("ensure_loaded($self, id)", "Ensure a model is loaded (load if not, update LRU if already loaded)."));
  cls.def(
      "is_loaded",
      [](const PyModelManager& self, nb::handle id) {
        std::string n = llmtypes::arg_str(id, "id");
        // Py_True and Py_False are existing objects and no new reference is handed out here, so
        // the result is borrowed and not stolen.
        return manager_start(rt::keeping(self.mgr, self.mgr->is_loaded(std::move(n))), [](bool b) -> PyOutcome { return PyRef::borrow(b ? Py_True : Py_False); });
      },
      nb::arg("id").none(), DROVIK_DOC("is_loaded($self, id)", "Check if a model is currently loaded."));
  // Shared by used_bytes and available_bytes. The conversion is unsigned, so a value above 2^63
  // does not turn negative in Python.
  auto count = [](std::uint64_t v) -> PyOutcome {
    PyObject* n = PyLong_FromUnsignedLongLong(v);
    if (!n) return unexpected(PyErrValue::fetch());
    return PyRef::steal(n);
  };
  cls.def(
      "used_bytes", [count](const PyModelManager& self) { return manager_start(rt::keeping(self.mgr, self.mgr->used_bytes()), count); },
      DROVIK_DOC("used_bytes($self)", "Total VRAM currently used by loaded models."));
  cls.def(
      "available_bytes", [count](const PyModelManager& self) { return manager_start(rt::keeping(self.mgr, self.mgr->available_bytes()), count); },
      DROVIK_DOC("available_bytes($self)", "Available VRAM within the budget."));
  cls.def(
      "status",
      [](const PyModelManager& self) {
        return manager_start(rt::keeping(self.mgr, self.mgr->status()), [](std::vector<drovik::manager::ModelStatus>&& rows) -> PyOutcome {
          try {
            nb::list out;
            // The row is moved into the new Python object, which works because the converter owns
            // `rows`. The list keeps the order in which the manager returned them.
            for (auto& r : rows) out.append(make_instance<PyModelStatus>(PyModelStatus{std::move(r)}));
            return PyRef::steal(out.release().ptr());
          } catch (nb::python_error& e) {
            // A converter reports failure through its return value, so the exception is made
            // pending again and fetched into a PyErrValue.
            e.restore();
            return unexpected(PyErrValue::fetch());
          }
        });
      },
      DROVIK_DOC("status($self)", "Status of all registered models."));
}

constexpr ClassDef<PyModelManager> kModelManagerDef{
    .doc = DROVIK_DOC("ModelManager(*, budget_gb=None, budget_bytes=None)",
                      "VRAM budget-aware model manager with LRU eviction.\n\n"
                      "Register local models with their estimated footprint; loading a model that does not fit "
                      "unloads the least recently used loaded models first. Without a budget it is unlimited.\n\n"
                      "    mgr = ModelManager(budget_gb=24)\n"
                      "    await mgr.register(\"llama\", model, vram_estimate_bytes=8 * 2**30)\n"
                      "    await mgr.load(\"llama\")"),
    .subclassable = false,
    .define = &define_model_manager};
DROVIK_PY_CLASS(PyModelManager, kModelManagerDef);

void define_model_status(nb_class_t<PyModelStatus>& cls) {
  cls.def_prop_ro("id", [](const PyModelStatus& s) { return llmtypes::str_of(s.row.id); });
  cls.def_prop_ro("loaded", [](const PyModelStatus& s) { return s.row.loaded; });
  cls.def_prop_ro("vram_estimate", [](const PyModelStatus& s) { return s.row.vram_estimate; });
  cls.def("__repr__", [](const PyModelStatus& s) {
    return "ModelStatus(id=" + llmtypes::debug_quoted(s.row.id) + ", loaded=" + llmtypes::bool_word(s.row.loaded) +
           ", vram_estimate=" + std::to_string(s.row.vram_estimate) + ")";
  });
}

constexpr ClassDef<PyModelStatus> kModelStatusDef{
    .doc = "Status of a registered model.", .subclassable = false, .define = &define_model_status};
DROVIK_PY_CLASS(PyModelStatus, kModelStatusDef);

// Being `[[noreturn]]` lets the lambdas below declare an nb::object result without returning one.
[[noreturn]] void not_overridden(const char* text) {
  PyErr_SetString(PyExc_NotImplementedError, text);
  throw nb::python_error();
}

// The four methods are placeholders that raise NotImplementedError. An inherited load or unload
// passes the callable check at registration and fails only when the manager runs it, whereas an
// inherited is_loaded or vram_bytes is treated as absent.
void define_local_model(nb_class_t<PyLocalModelBase>& cls) {
  cls.def(nb::new_([]() { return PyLocalModelBase{}; }));
  cls.def(
      "load", [](nb::handle) -> nb::object { not_overridden("subclass must override load()"); },
      DROVIK_DOC("load($self)", "Load the model into memory / VRAM. Idempotent."));
  cls.def(
      "unload", [](nb::handle) -> nb::object { not_overridden("subclass must override unload()"); },
      DROVIK_DOC("unload($self)", "Drop the loaded model. Idempotent."));
  cls.def(
      "is_loaded", [](nb::handle) -> nb::object { not_overridden("subclass must override is_loaded()"); },
      DROVIK_DOC("is_loaded($self)", "Whether the model is currently loaded."));
  cls.def(
      "vram_bytes", [](nb::handle) -> nb::object { not_overridden("subclass must override vram_bytes()"); },
      DROVIK_DOC("vram_bytes($self)", "Approximate VRAM footprint in bytes, if available."));
}

constexpr ClassDef<PyLocalModelBase> kLocalModelDef{
    .doc = DROVIK_DOC("LocalModel()",
                      "Base class for in-process models with explicit load and unload.\n\n"
                      "Subclass it and override every method (plain or `async def`); register instances with "
                      "ModelManager.register."),
    .subclassable = true,
    .define = &define_local_model};
DROVIK_PY_CLASS(PyLocalModelBase, kLocalModelDef);

// ---- stub records ------------------------------------------------------------------------------------------

constexpr StubTypeFn kStatusStub = &stub_class_type<PyModelStatus>;
constexpr StubTypeFn kEmptyTupleStub = &stub_text<"tuple[()]">;
// These records repeat the argument names, defaults and keyword-only marks of
// define_model_manager, so a changed signature has to be changed in both places.
constexpr ParameterStub kManagerCtorParams[] = {
    {"budget_gb", ParamKind::KeywordOnly, &stub_optional<stub_float>, &stub_default_none},
    {"budget_bytes", ParamKind::KeywordOnly, &stub_optional<stub_int>, &stub_default_none}};
constexpr ParameterStub kManagerRegisterParams[] = {
    {"id", ParamKind::PositionalOrKeyword, stub_str},
    {"model", ParamKind::PositionalOrKeyword, stub_any},
    {"vram_estimate_bytes", ParamKind::PositionalOrKeyword, &stub_optional<stub_int>, &stub_default_none}};
constexpr ParameterStub kIdParams[] = {{"id", ParamKind::PositionalOrKeyword, stub_str}};
// Apart from the constructor each entry is typed as a coroutine, because the bound functions,
// though plain, return awaitables.
constexpr MethodStub kManagerMethods[] = {
    {"__init__", kManagerCtorParams, stub_none, ""},
    {"register", kManagerRegisterParams, &stub_coroutine<kEmptyTupleStub>, "Register a model with its estimated VRAM footprint."},
    {"load", kIdParams, &stub_coroutine<kEmptyTupleStub>, "Load a model, evicting LRU models if needed."},
    {"unload", kIdParams, &stub_coroutine<kEmptyTupleStub>, "Unload a model, freeing its VRAM budget."},
    {"is_loaded", kIdParams, &stub_coroutine<stub_bool>, "Check if a model is currently loaded."},
    {"ensure_loaded", kIdParams, &stub_coroutine<kEmptyTupleStub>,
     "Ensure a model is loaded (load if not, update LRU if already loaded)."},
    {"used_bytes", {}, &stub_coroutine<stub_int>, "Total VRAM currently used by loaded models."},
    {"available_bytes", {}, &stub_coroutine<stub_int>, "Available VRAM within the budget."},
    {"status", {}, &stub_coroutine<&stub_list<kStatusStub>>, "Status of all registered models."}};
DROVIK_STUB_METHOD_BLOCK(PyModelManager, .methods = kManagerMethods);

// Listed as getters only, since the properties of ModelStatus are read-only.
constexpr MemberStub kStatusGetters[] = {{"id", stub_str}, {"loaded", stub_bool}, {"vram_estimate", stub_int}};
DROVIK_STUB_METHOD_BLOCK(PyModelStatus, .getters = kStatusGetters);

// The stubs show plain methods, but an override may also be `async def`, which the wrapper finds
// out at registration. For vram_bytes, None stands for an unknown size.
constexpr MethodStub kLocalModelMethods[] = {
    {"__new__", {}, nullptr, "", MethodKind::Constructor},
    {"load", {}, stub_none, "Load the model into memory / VRAM. Idempotent."},
    {"unload", {}, stub_none, "Drop the loaded model. Idempotent."},
    {"is_loaded", {}, stub_bool, "Whether the model is currently loaded."},
    {"vram_bytes", {}, &stub_optional<stub_int>, "Approximate VRAM footprint in bytes, if available."}};
DROVIK_STUB_METHOD_BLOCK(PyLocalModelBase, .methods = kLocalModelMethods);

}  // namespace

}  // namespace drovik::py
