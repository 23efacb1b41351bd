#include "py/bridge.hpp"
#include "py/helper_module.hpp"
#include "py/class_registry.hpp"
#include "runtime/spin_watch.hpp"
#include "runtime/strand_maker.hpp"

#include <nanobind/nanobind.h>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace drovik::py {

namespace {

thread_local SharedLocals t_locals;
// What t_locals holds, as a plain pointer: the checks of whether this thread runs a step read it without the
// thread-local initialisation that t_locals' own accesses go through. Written only beside t_locals.
thread_local const TaskLocals* t_locals_here = nullptr;
// The bridge whose loop runs on this thread and has had engine work: a primitive's blocking wait made here (the
// interpreter lock let go, so the running loop cannot be asked) keeps that bridge's engine handlers running.
thread_local std::weak_ptr<LoopBridge> t_engine_bridge;
// The number of the bridge that t_engine_bridge was last set to (bridges are numbered from 1 and no number is
// used twice): a drain finds its bridge in place without locking the weak pointer.
thread_local std::uint64_t t_engine_bridge_number = 0;
std::atomic<std::uint64_t> g_bridge_numbers{0};
// The bridge whose engine handlers this thread runs right now (from a batch of them, interpreter lock let go).
thread_local const LoopBridge* t_engine_here = nullptr;
// The bridge of the loop whose coroutine step this thread is sending into right now (the loop's own thread,
// interpreter lock held): engine handlers queued for it meanwhile wait for the end of the send instead of waking
// the loop (see LoopBridge::post_engine).
thread_local const LoopBridge* t_step_send_bridge = nullptr;

constexpr const char* kFutureCapsule = "drovik.bridge.future";
constexpr const char* kCoroCapsule = "drovik.bridge.coroutine";

PyObject* asyncio_attr(PyOnceCell& cell, const char* name) {
  return cell.get_or_init([name]() -> PyObject* {
    PyObject* mod = PyImport_ImportModule("asyncio");
    if (!mod) return nullptr;
    PyObject* f = PyObject_GetAttrString(mod, name);
    Py_DECREF(mod);
    return f;
  });
}

PyObject* get_running_loop_fn() {
  static PyOnceCell cell;
  return asyncio_attr(cell, "get_running_loop");
}

// The running loop as asyncio's C accelerator keeps it for this thread: a holder object in the thread state's dict
// that names the loop and the process it was set in. Read here without asking asyncio.get_running_loop(), which
// calls getpid() every time (a system call per ask); the process id is the one taken at the first read and again
// in the child of every fork. The holder's layout is that of Python 3.11's accelerator; its type's name and size
// are checked first, and anything unexpected goes back to asking asyncio.
struct RunningLoopHolder {
  PyObject_HEAD
  PyObject* rl_loop;
  pid_t rl_pid;
};

pid_t g_process_id = 0;  // 0: not read yet, or reset in a forked child (interpreter lock held for every access)

// The running loop of this thread (a new reference), or nullptr: ask asyncio (no error is set either way).
PyObject* running_loop_read() {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
  static PyObject* key = PyUnicode_InternFromString("__asyncio_running_event_loop__");
  if (!key) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* dict = PyThreadState_GetDict();  // borrowed
  if (!dict) return nullptr;
  PyObject* holder = PyDict_GetItemWithError(dict, key);  // borrowed
  if (!holder) {
    PyErr_Clear();
    return nullptr;
  }
  PyTypeObject* type = Py_TYPE(holder);
  if (type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(RunningLoopHolder)) ||
      std::strcmp(type->tp_name, "_RunningLoopHolder") != 0)
    return nullptr;
  const auto* h = reinterpret_cast<const RunningLoopHolder*>(holder);
  if (!h->rl_loop || h->rl_loop == Py_None) return nullptr;
  if (g_process_id == 0) {
    static const bool at_fork = (pthread_atfork(nullptr, nullptr, [] { g_process_id = 0; }), true);
    (void)at_fork;
    g_process_id = ::getpid();
  }
  if (h->rl_pid != g_process_id) return nullptr;
  return Py_NewRef(h->rl_loop);
#else
  return nullptr;
#endif
}

// asyncio.get_running_loop(): a new reference, or nullptr with the error set.
PyObject* running_loop() {
  if (PyObject* loop = running_loop_read()) return loop;
  PyObject* fn = get_running_loop_fn();
  if (!fn) return nullptr;
  return PyObject_CallNoArgs(fn);
}

// The locals of the step whose body runs on this thread, or nullptr: none runs here, or the body runs an event
// loop of its own here (asyncio.run in a plain step) and the calling code is that loop's, so that what it makes
// belongs to the loop that awaits it (interpreter lock held; no error is left set).
const TaskLocals* step_locals_here() {
  if (!t_locals_here) return nullptr;
  PyObject* loop = running_loop_read();
  if (!loop) {
    // asyncio._get_running_loop() answers None when no loop runs, without raising as get_running_loop() does.
    static PyOnceCell cell;
    PyObject* fn = asyncio_attr(cell, "_get_running_loop");
    loop = fn ? PyObject_CallNoArgs(fn) : nullptr;
    if (!loop) PyErr_Clear();
    if (loop == Py_None) Py_CLEAR(loop);
  }
  if (!loop) return t_locals_here;
  const bool own_loop = loop != t_locals_here->loop.get();
  Py_DECREF(loop);
  return own_loop ? nullptr : t_locals_here;
}

// loop.call_soon_threadsafe(fn, *args, context=ctx); 0 or -1 with the error set.
int call_soon_threadsafe(const TaskLocals& locals, PyObject* fn, PyObject* args_tuple_tail) {
  PyObject* method = PyObject_GetAttrString(locals.loop.get(), "call_soon_threadsafe");
  if (!method) return -1;
  const Py_ssize_t n = args_tuple_tail ? PyTuple_GET_SIZE(args_tuple_tail) : 0;
  PyObject* args = PyTuple_New(n + 1);
  if (!args) {
    Py_DECREF(method);
    return -1;
  }
  PyTuple_SET_ITEM(args, 0, Py_NewRef(fn));
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(args, i + 1, Py_NewRef(PyTuple_GET_ITEM(args_tuple_tail, i)));
  PyObject* kwargs = locals.context ? Py_BuildValue("{sO}", "context", locals.context.get()) : nullptr;
  PyObject* r = (!locals.context || kwargs) ? PyObject_Call(method, args, kwargs) : nullptr;
  Py_XDECREF(kwargs);
  Py_DECREF(args);
  Py_DECREF(method);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// A callable bound to a heap object of type T (kept in a capsule that deletes it).
template <class T>
PyObject* make_bound_callable(PyMethodDef* def, const char* capsule_name, T* payload) {
  PyObject* cap = PyCapsule_New(payload, capsule_name, [](PyObject* c) {
    delete static_cast<T*>(PyCapsule_GetPointer(c, PyCapsule_GetName(c)));
  });
  if (!cap) {
    delete payload;
    return nullptr;
  }
  PyObject* fn = PyCFunction_New(def, cap);
  Py_DECREF(cap);
  return fn;
}

// The interned Python string of a method name given as a literal (interpreter lock held); kept for the process,
// so calls on the hot paths neither build a name nor a bound method. Null with the error set.
PyObject* method_name(const char* name) {
  static auto* names = new std::unordered_map<const char*, PyObject*>();
  auto [it, fresh] = names->try_emplace(name, nullptr);
  if (fresh) it->second = PyUnicode_InternFromString(name);
  PyObject* n = it->second;
  if (!n) names->erase(it);
  return n;
}

// obj.name(), obj.name(arg) (the argument passed as it is: a tuple is not spread).
PyObject* call_method(PyObject* obj, const char* name) {
  PyObject* n = method_name(name);
  return n ? PyObject_CallMethodNoArgs(obj, n) : nullptr;
}
PyObject* call_method_one_arg(PyObject* obj, const char* name, PyObject* arg) {
  PyObject* n = method_name(name);
  return n ? PyObject_CallMethodOneArg(obj, n, arg) : nullptr;
}

// ----- tasks and futures of asyncio's base event loop ------------------------------------------------------------
//
// asyncio's base event loop makes a task as `tasks.Task(coro, loop=self, name=name, context=context)` once it has
// checked that it is not closed and has no task factory, and a future as `futures.Future(loop=self)`; both are
// asyncio's C types. For a loop whose methods are those very functions (overridden neither by its class nor on
// the instance), the task or future is made here the same way, without the Python frames of those methods. Any
// other loop, a loop with a task factory and a closed loop are asked through their methods. (In debug mode the
// base loop drops its own frame from the task's creation traceback; made from here, there is no such frame.)

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
#define DROVIK_BASE_LOOP_FAST 1
#endif

struct BaseLoop {
  PyObject* create_task;    // the functions of asyncio.BaseEventLoop
  PyObject* create_future;
  PyObject* check_closed;
  PyObject* tasks_dict;     // the globals of asyncio.tasks and asyncio.futures, where those functions find the types
  PyObject* futures_dict;
  PyObject* task_type;      // _asyncio.Task, _asyncio.Future
  PyObject* future_type;
  PyObject* n_create_task;  // interned names
  PyObject* n_create_future;
  PyObject* n_check_closed;
  PyObject* n_task_factory;
  PyObject* n_closed;
  PyObject* n_task;
  PyObject* n_future;
  PyObject* kw_loop;          // ("loop",)
  PyObject* kw_loop_context;  // ("loop", "context")
  // The loop class found last to keep all three functions (a strong reference) and its version tag then: while the
  // class has that tag, it has not changed (interpreter lock held for every access).
  PyTypeObject* plain_type = nullptr;
  unsigned int plain_tag = 0;
};

// The pieces, found once and kept for the process (interpreter lock held); null when asyncio's base loop or its C
// types cannot be found (no error pending).
BaseLoop* base_loop() {
  static BaseLoop* found = nullptr;
  static PyOnceCell cell;
  PyObject* done = cell.get_or_init([]() -> PyObject* {
    auto* b = new BaseLoop{};
    auto attr = [](PyObject* obj, const char* name) { return obj ? PyObject_GetAttrString(obj, name) : nullptr; };
    PyObject* asyncio = PyImport_ImportModule("asyncio");
    PyObject* base = attr(asyncio, "BaseEventLoop");
    PyObject* tasks = PyImport_ImportModule("asyncio.tasks");
    PyObject* futures = PyImport_ImportModule("asyncio.futures");
    PyObject* c_module = PyImport_ImportModule("_asyncio");
    // The functions as the class holds them (not bound): what a loop's lookup finds on its type.
    auto fn = [&](const char* name) -> PyObject* {
      PyObject* dict = base && PyType_Check(base) ? reinterpret_cast<PyTypeObject*>(base)->tp_dict : nullptr;
      PyObject* f = dict ? PyDict_GetItemString(dict, name) : nullptr;
      return f && PyFunction_Check(f) ? Py_NewRef(f) : nullptr;
    };
    // Modules stay in sys.modules; their dicts are kept here too.
    auto globals = [](PyObject* m) { return m ? Py_XNewRef(PyModule_GetDict(m)) : nullptr; };
    *b = BaseLoop{
        .create_task = fn("create_task"),
        .create_future = fn("create_future"),
        .check_closed = fn("_check_closed"),
        .tasks_dict = globals(tasks),
        .futures_dict = globals(futures),
        .task_type = attr(c_module, "Task"),
        .future_type = attr(c_module, "Future"),
        .n_create_task = PyUnicode_InternFromString("create_task"),
        .n_create_future = PyUnicode_InternFromString("create_future"),
        .n_check_closed = PyUnicode_InternFromString("_check_closed"),
        .n_task_factory = PyUnicode_InternFromString("_task_factory"),
        .n_closed = PyUnicode_InternFromString("_closed"),
        .n_task = PyUnicode_InternFromString("Task"),
        .n_future = PyUnicode_InternFromString("Future"),
        .kw_loop = Py_BuildValue("(s)", "loop"),
        .kw_loop_context = Py_BuildValue("(ss)", "loop", "context"),
    };
    Py_XDECREF(asyncio);
    Py_XDECREF(base);
    Py_XDECREF(tasks);
    Py_XDECREF(futures);
    Py_XDECREF(c_module);
    const bool ok = b->create_task && b->create_future && b->check_closed && b->tasks_dict && b->futures_dict &&
                    b->task_type && PyType_Check(b->task_type) && b->future_type && PyType_Check(b->future_type) &&
                    b->n_create_task && b->n_create_future && b->n_check_closed && b->n_task_factory &&
                    b->n_closed && b->n_task && b->n_future && b->kw_loop && b->kw_loop_context;
    // A missing piece only leaves the loops' own methods to be asked; what was found is kept (a few objects).
    PyErr_Clear();
    if (ok) found = b;
    return Py_NewRef(Py_None);
  });
  if (!done) {
    PyErr_Clear();
    return nullptr;
  }
  return found;
}

// Whether the loop class `type` keeps the base loop's create_task, create_future and _check_closed, and reads its
// instances' attributes in the generic way.
bool plain_loop_type(BaseLoop& b, PyTypeObject* type) {
#ifdef DROVIK_BASE_LOOP_FAST
  if (type == b.plain_type && (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag == b.plain_tag)
    return true;
  if (type->tp_getattro != PyObject_GenericGetAttr) return false;
  if (_PyType_Lookup(type, b.n_create_task) != b.create_task ||
      _PyType_Lookup(type, b.n_create_future) != b.create_future ||
      _PyType_Lookup(type, b.n_check_closed) != b.check_closed)
    return false;
  // The lookups have given the class a version tag where it can have one.
  if (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) {
    PyTypeObject* old = std::exchange(b.plain_type, reinterpret_cast<PyTypeObject*>(Py_NewRef(type)));
    b.plain_tag = type->tp_version_tag;
    Py_XDECREF(old);
  }
  return true;
#else
  (void)b, (void)type;
  return false;
#endif
}

// Whether `loop`'s attribute `name` is its class's function `fn` (the instance holds no attribute of that name).
// No error is left pending.
bool instance_keeps(PyObject* loop, PyObject* name, PyObject* fn) {
#ifdef DROVIK_BASE_LOOP_FAST
  PyObject* method = nullptr;
  const int unbound = _PyObject_GetMethod(loop, name, &method);
  const bool same = unbound == 1 && method == fn;
  Py_XDECREF(method);
  if (!method) PyErr_Clear();
  return same;
#else
  (void)loop, (void)name, (void)fn;
  return false;
#endif
}

// Whether the attribute `name` of `loop` is the object `want`. No error is left pending.
bool attr_is(PyObject* loop, PyObject* name, PyObject* want) {
  PyObject* v = PyObject_GetAttr(loop, name);
  if (!v) {
    PyErr_Clear();
    return false;
  }
  const bool same = v == want;
  Py_DECREF(v);
  return same;
}

// Whether the global `name` of the module dict `dict` is `want`. No error is left pending.
bool global_is(PyObject* dict, PyObject* name, PyObject* want) {
  PyObject* v = PyDict_GetItemWithError(dict, name);  // borrowed
  if (!v) PyErr_Clear();
  return v == want;
}

// Whether loop.create_future() of `loop` makes a plain asyncio.Future: asyncio's own loop, with its own method.
bool loop_makes_plain_futures(PyObject* loop) {
  BaseLoop* b = base_loop();
  return b && plain_loop_type(*b, Py_TYPE(loop)) && instance_keeps(loop, b->n_create_future, b->create_future) &&
         global_is(b->futures_dict, b->n_future, b->future_type);
}

// loop.create_future(): a new reference, or nullptr with the error set.
PyObject* new_loop_future(PyObject* loop) {
  BaseLoop* b = base_loop();
  if (loop_makes_plain_futures(loop)) {
    PyObject* args[] = {nullptr, loop};
    return PyObject_Vectorcall(b->future_type, args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, b->kw_loop);
  }
  return call_method(loop, "create_future");
}

// loop.create_task(awaitable), or loop.create_task(awaitable, context=context) for a non-null `context`: a new
// reference, or nullptr with the error set.
PyObject* new_loop_task(PyObject* loop, PyObject* awaitable, PyObject* context) {
  BaseLoop* b = base_loop();
  if (b && plain_loop_type(*b, Py_TYPE(loop)) && instance_keeps(loop, b->n_create_task, b->create_task) &&
      instance_keeps(loop, b->n_check_closed, b->check_closed) && attr_is(loop, b->n_closed, Py_False) &&
      attr_is(loop, b->n_task_factory, Py_None) && global_is(b->tasks_dict, b->n_task, b->task_type)) {
    PyObject* args[] = {nullptr, awaitable, loop, context};
    return PyObject_Vectorcall(b->task_type, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                               context ? b->kw_loop_context : b->kw_loop);
  }
  PyObject* create = method_name("create_task");
  static PyObject* context_kw = nullptr;  // ("context",): made once (interpreter lock held), kept for the process
  if (!context_kw) context_kw = Py_BuildValue("(s)", "context");
  if (!create || !context_kw) return nullptr;
  PyObject* args[] = {loop, awaitable, context};
  return PyObject_VectorcallMethod(create, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, context ? context_kw : nullptr);
}

// Whether the queue of ready callbacks of `loop` (an asyncio loop, or null) is empty; a loop without such a queue
// says no. Interpreter lock held, no error pending.
bool loop_has_nothing_ready(PyObject* loop) {
  PyObject* name = method_name("_ready");
  PyObject* ready = loop && name ? PyObject_GetAttr(loop, name) : nullptr;
  if (!ready) {
    PyErr_Clear();
    return false;
  }
  const Py_ssize_t n = PyObject_Length(ready);
  Py_DECREF(ready);
  if (n < 0) PyErr_Clear();
  return n == 0;
}

// A method of asyncio's C Future called on one of its own instances (not a subclass's), with no attribute of the
// instance in the way: the type's method descriptor is called directly, without the lookup of the bound method.
// The type is immutable, so what its dict holds stays. `name` is a literal; null when the method is not there (no
// error set).
PyObject* c_future_method(PyObject* future, const char* name) {
#ifdef DROVIK_BASE_LOOP_FAST
  struct Entry {
    const char* name;
    PyObject* descr;
  };
  static Entry entries[8] = {};
  BaseLoop* b = base_loop();
  if (!b || Py_TYPE(future) != reinterpret_cast<PyTypeObject*>(b->future_type) ||
      Py_TYPE(future)->tp_getattro != PyObject_GenericGetAttr)
    return nullptr;
  const Py_ssize_t dict_at = Py_TYPE(future)->tp_dictoffset;
  if (dict_at > 0) {
    PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(future) + dict_at);
    if (dict && PyDict_GET_SIZE(dict) != 0) return nullptr;
  } else if (dict_at != 0) {
    return nullptr;
  }
  for (auto& e : entries) {
    if (e.name == name) return e.descr;
    if (!e.name) {
      PyObject* d = PyDict_GetItemString(Py_TYPE(future)->tp_dict, name);  // borrowed
      if (!d || !Py_IS_TYPE(d, &PyMethodDescr_Type)) return nullptr;
      e.descr = Py_NewRef(d);  // kept for the process
      e.name = name;
      return e.descr;
    }
  }
  return nullptr;
#else
  (void)future, (void)name;
  return nullptr;
#endif
}

// future.name() and future.name(arg) through c_future_method when it applies, else through the bound method.
PyObject* call_future_method(PyObject* future, const char* name) {
  if (PyObject* m = c_future_method(future, name)) return PyObject_Vectorcall(m, &future, 1, nullptr);
  return call_method(future, name);
}
PyObject* call_future_method(PyObject* future, const char* name, PyObject* arg) {
  if (PyObject* m = c_future_method(future, name)) {
    PyObject* args[] = {future, arg};
    return PyObject_Vectorcall(m, args, 2, nullptr);
  }
  return call_method_one_arg(future, name, arg);
}

// ----- the loop's bridge -----------------------------------------------------------------------------------------

}  // namespace

// The jobs queued for one event loop. Guarded by `mu`; `loop` is read and cleared with the interpreter lock held.
//
// A loop that watches file descriptors (`add_reader`) is woken through an event descriptor of its own bridge:
// an engine thread writes to it without taking the interpreter lock, and the loop's reader drains the bridge.
// The reader is added by the first drain, on the loop's thread; until then, and for loops that cannot watch a
// descriptor, `call_soon_threadsafe` wakes the loop. A closed loop drops its readers: the bridge notices it when
// its reader is freed and goes back to `call_soon_threadsafe`, which fails the queued jobs of a closed loop.
class LoopBridge final : public rt::ThreadPump {
 public:
  explicit LoopBridge(PyObject* loop) : loop_(loop) {}
  ~LoopBridge() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void post(std::unique_ptr<LoopJob> job) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
      expected_locked_posted();
      if (scheduled_) return;  // a batch is pending or running: it takes this job too
      scheduled_ = true;
    }
    wake();
  }

  // Queues an engine handler (any thread, interpreter lock not needed).
  void post_engine(EngineHandler f) {
    bool notify = false;
    bool need_wake = false;
    {
      std::lock_guard lk(mu_);
      if (handed_on_ && engine_running_ == 0) {
        // The loop cannot run it: the bridge's strand takes it, after those handed on before it.
        asio::post(strand_locked(), std::move(f));
        return;
      }
      engine_jobs_.push_back(std::move(f));
      // Handed on already: the thread running engine handlers here hands it on with the rest when it is done.
      if (handed_on_) return;
      expected_locked_posted();
      notify = pumping_ > 0;
      need_wake = !scheduled_;
      scheduled_ = true;
      // Queued from a step that this loop's thread sends into: the loop cannot run it before the send is over,
      // and the send's end drains the bridge in place when the step has ended (else it wakes the loop then).
      if (need_wake && t_step_send_bridge == this) {
        drain_owed_ = true;
        need_wake = false;
      }
    }
    if (notify) pump_cv_.notify_all();
    if (need_wake && !fd_wake()) {
      // Waking without the descriptor needs the interpreter lock, which the caller may not take here.
      asio::post(rt::Runtime::shared().fork_executor(), [weak = self_] {
        if (auto b = weak.lock()) b->wake();
      });
    }
  }

  // What a drain sets up on the loop's thread for its time: the mark that a drain runs further up this thread's
  // stack (which run_then_drain reads), asio's recycling of handler memory, the watch of the wake-up descriptor and
  // this thread's engine bridge.
  class DrainScope {
   public:
    explicit DrainScope(LoopBridge& b) : flag_(b.draining_), was_(std::exchange(b.draining_, true)) {
      if (!b.reader_tried_ && b.shared_ && b.loop_) b.watch_wake_fd();
      if (b.engine_used_.load(std::memory_order_relaxed) && t_engine_bridge_number != b.number_)
        b.become_engine_bridge();
    }
    ~DrainScope() { flag_ = was_; }
    DrainScope(const DrainScope&) = delete;
    DrainScope& operator=(const DrainScope&) = delete;

   private:
    bool& flag_;
    bool was_;
    AsioRecycling recycling_;
  };

  // Runs the queued jobs (loop thread, interpreter lock held), including those queued meanwhile, for a bounded
  // number of rounds; what is left then goes into a batch of its own, so other callbacks of the loop get their turn.
  // Engine handlers run with the interpreter lock let go.
  void drain() {
    DrainScope scope(*this);
    // The lists of one round go back to the queue emptied, so the next round's jobs are queued without growing
    // a new list; the drain starts with the spare lists of the last one, which the queues take in its first round
    // (jobs queued meanwhile then go into a list that has room already).
    std::vector<std::unique_ptr<LoopJob>> batch;
    std::vector<EngineHandler> engine;
    batch.swap(spare_jobs_);
    engine.swap(spare_engine_);
    EngineRun running(*this);
    for (int round = 0; round < 8; ++round) {
      batch.clear();
      engine.clear();
      {
        std::lock_guard lk(mu_);
        running.start_locked();
        if (jobs_.empty() && (engine_jobs_.empty() || handed_on_)) return finish_drain_locked(running, batch, engine);
        batch.swap(jobs_);
        if (!handed_on_) engine.swap(engine_jobs_);
      }
      for (auto& job : batch) run_job(*job, true);
      batch.clear();  // with the interpreter lock held: the jobs let go of what they hold
      if (!engine.empty()) {
        GilRelease nogil;
        EngineHere here(*this);
        for (auto& f : engine) run_engine(f);
        // Engine work that these handlers queued runs in the same spell without the interpreter lock, while no
        // loop job waits: a chain of engine handlers then costs one release of the lock, not one per link.
        for (int more = 0; more < 8; ++more) {
          {
            std::lock_guard lk(mu_);
            // Nothing queued at all: the drain ends here, under this hold (no look of its own at the empty queues).
            if (jobs_.empty() && (engine_jobs_.empty() || handed_on_)) {
              engine.clear();
              return finish_drain_locked(running, batch, engine);
            }
            if (engine_jobs_.empty() || !jobs_.empty()) break;
            engine.clear();
            engine.swap(engine_jobs_);
          }
          for (auto& f : engine) run_engine(f);
        }
      }
    }
    running.end();
    wake();
  }

  // Claims the bridge's drain for what `f` queues, runs `f`, then `finish` (also when `f` fails, so that what it
  // queued before it failed still runs). Inside a drain, or once the bridge is gone, `f` just runs.
  // With `owed`, the drain that a step's send left owed (take_owed_drain) is this one.
  template <class F>
  void run_then(F&& f, void (LoopBridge::*finish)(), bool owed = false) {
    bool claimed = false;
    if (!draining_) {
      std::lock_guard lk(mu_);
      if (!gone_ && (!scheduled_ || owed)) {
        scheduled_ = true;  // what `f` queues waits for the drain below instead of waking the loop
        claimed = true;
      }
    }
    if (!claimed) {
      f();
      return;
    }
    try {
      f();
    } catch (...) {
      (this->*finish)();
      throw;
    }
    (this->*finish)();
  }

  // Runs `f` on the loop's thread (interpreter lock held, from a callback of the loop), then, in place, what it
  // queued for this bridge: a callback that completes engine work lets that work go on at once, without waking
  // the loop through its descriptor and a turn of the loop later. Inside a drain `f` just runs (the drain takes
  // what it queues).
  template <class F>
  void run_then_drain(F&& f, bool owed = false) {
    run_then(std::forward<F>(f), &LoopBridge::drain, owed);
  }

  // Whether engine handlers were queued during the step send that just ended on this thread without waking the
  // loop (loop thread, interpreter lock held): the caller then owes the bridge its drain, either in place
  // (run_then_drain with `owed`) or through pay_owed_drain.
  bool take_owed_drain() { return std::exchange(drain_owed_, false); }
  // Wakes the loop for the drain that a step's send left owed, as the queueing would have (interpreter lock held).
  void pay_owed_drain() { wake(); }

  // As run_then_drain, but of what `f` queued only the engine handlers run in place; the loop jobs (through
  // which every outcome reaches Python) run in a drain on the loop's next turn (`loop.call_soon`), as they would
  // after a wake-up, without writing to the loop's descriptor: an outcome it makes reaches Python no sooner than it
  // did. With no loop job left, no drain is queued at all (loop thread, interpreter lock held).
  template <class F>
  void run_then_drain_soon(F&& f) {
    run_then(std::forward<F>(f), &LoopBridge::drain_engine_then_soon);
  }

  // The finish of run_then_drain_soon: the queued engine handlers (and those they queue) run here with the
  // interpreter lock let go, for a bounded number of rounds; what is left then, loop jobs included, goes to a
  // drain on the loop's next turn.
  void drain_engine_then_soon() {
    DrainScope scope(*this);
    std::vector<EngineHandler> engine;
    engine.swap(spare_engine_);
    EngineRun running(*this);
    for (int round = 0;; ++round) {
      {
        std::lock_guard lk(mu_);
        if (round == 8 || engine_jobs_.empty() || handed_on_) {
          running.end_locked();
          engine.clear();  // run already: the list goes back to the queue, emptied, or is kept as the spare
          if (engine_jobs_.empty() && engine_jobs_.capacity() < engine.capacity()) engine_jobs_.swap(engine);
          spare_engine_.swap(engine);
          if (jobs_.empty() && (engine_jobs_.empty() || handed_on_)) {
            scheduled_ = false;  // nothing left: what is queued from now on wakes the loop as usual
            return;
          }
          break;
        }
        running.start_locked();
        engine.clear();
        engine.swap(engine_jobs_);
      }
      GilRelease nogil;
      EngineHere here(*this);
      for (auto& f : engine) run_engine(f);
    }
    drain_soon();
  }

  // Runs engine handlers on this (the loop's) thread until `ready()` holds. Python jobs stay queued for the next
  // batch: the thread is inside a call of Python code here.
  void run_until(const std::function<bool()>& ready) override {
    AsioRecycling recycling;
    std::unique_lock lk(mu_);
    ++pumping_;
    for (;;) {
      poked_ = false;
      lk.unlock();
      const bool done = ready();
      lk.lock();
      if (done) break;
      if (!engine_jobs_.empty() && !handed_on_) {
        std::vector<EngineHandler> engine;
        engine.swap(engine_jobs_);
        ++engine_running_;
        lk.unlock();
        {
          EngineHere here(*this);
          for (auto& f : engine) run_engine(f);
        }
        lk.lock();
        end_engine_run_locked();
        continue;
      }
      if (!poked_) pump_cv_.wait(lk);
    }
    --pumping_;
  }

  void poke() override {
    std::lock_guard lk(mu_);
    poked_ = true;
    pump_cv_.notify_all();  // under the lock: the waiter may let the bridge go once its condition holds
  }

  // Prepares the loop for engine handlers (loop thread, interpreter lock held): true when they can be queued
  // without the interpreter lock.
  bool prepare_engine() {
    if (!shared_ || !loop_) return false;
    if (!reader_tried_) watch_wake_fd();
    // Only whether the descriptor can wake the loop: writing to it here would wake the loop for nothing.
    if (!fd_wake_.load(std::memory_order_acquire)) return false;
    engine_used_.store(true, std::memory_order_release);
    become_engine_bridge();
    return true;
  }
  // Makes this bridge the thread's engine bridge.
  void become_engine_bridge() {
    t_engine_bridge = self_;
    t_engine_bridge_number = number_;
  }
  // Whether the loop has gone (its engine handlers run on the run time now).
  bool gone() {
    std::lock_guard lk(mu_);
    return gone_;
  }
  bool engine_used() const { return engine_used_.load(std::memory_order_acquire); }

  // The loop is gone (interpreter lock held): every job queued now or later runs its failure path.
  void detach() {
    loop_ = nullptr;
    {
      std::lock_guard lk(mu_);
      gone_ = true;
    }
    fd_wake_.store(false, std::memory_order_release);
    fail_pending();
  }

  // The loop let go of a wake-up before running it (interpreter lock held): the batch it announced is handed to
  // the loop again (or failed, when the loop is closed).
  void wake_lost() {
    bool pending = false;
    {
      std::lock_guard lk(mu_);
      pending = scheduled_;
    }
    if (pending) wake();
  }

  // The loop's reader of the event descriptor was freed (interpreter lock held): the descriptor wakes no one now.
  void reader_gone() {
    fd_wake_.store(false, std::memory_order_release);
    wake_lost();
  }

  // The reader's call: clears the descriptor, then runs the batch (loop thread, interpreter lock held).
  void drain_from_fd() {
    std::uint64_t count = 0;
    while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    await_announced();
    drain();
  }

  // A job is about to be posted (any thread, interpreter lock not needed): wakes the loop now, ahead of it, and
  // the drain that this wake-up runs waits for it a short while (see await_announced). Nothing happens for a loop
  // that cannot be woken through its descriptor.
  void announce();
  // See await_loop_job_here (loop thread, interpreter lock held).
  void await_job_here();

  static std::shared_ptr<LoopBridge> of(PyObject* loop);

 private:
  static void run_job(LoopJob& job, bool on_loop) {
    GilEntered entered;
    job.run(on_loop);
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  }

  // Marks this thread as running the bridge's engine handlers for the scope's length (see dispatch_engine_handler).
  class EngineHere {
   public:
    explicit EngineHere(const LoopBridge& b) : was_(std::exchange(t_engine_here, &b)) {}
    ~EngineHere() { t_engine_here = was_; }
    EngineHere(const EngineHere&) = delete;
    EngineHere& operator=(const EngineHere&) = delete;

   private:
    const LoopBridge* was_;
  };

 public:
  static void run_engine(EngineHandler& f) {
    try {
      f();
    } catch (...) {
      rt::detail::report_task_exception("loop engine handler", std::current_exception());
    }
  }

 private:
  bool fd_wake() {
    if (!fd_wake_.load(std::memory_order_acquire)) return false;
    const std::uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(wake_fd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    return n == sizeof one || errno == EAGAIN;  // EAGAIN: the count is full, so the loop is awake anyway
  }

  // The loop cannot run what is queued: Python jobs run their failure paths, and engine handlers go to the
  // bridge's strand on the run time, now and from now on (once a thread running engine handlers here is done).
  void fail_pending() {
    std::vector<std::unique_ptr<LoopJob>> batch;
    {
      std::lock_guard lk(mu_);
      batch.swap(jobs_);
      scheduled_ = false;
      handed_on_ = true;
      if (engine_running_ == 0) hand_on_locked();
    }
    for (auto& job : batch) run_job(*job, false);
  }

  // The strand that runs the engine handlers once the loop cannot (mu_ held): one for the bridge, so that its
  // handlers still run one at a time and in order.
  const asio::strand<rt::RuntimeExecutor>& strand_locked() {
    if (!strand_) {
      strand_.emplace(rt::RuntimeExecutor(rt::Runtime::shared().context(), false, rt::RuntimeExecutor::Relation::fork));
    }
    return *strand_;
  }
  // Hands the queued engine handlers to the strand, in order (mu_ held).
  void hand_on_locked() {
    for (auto& f : engine_jobs_) asio::post(strand_locked(), std::move(f));
    engine_jobs_.clear();
  }
  // A thread stops running this bridge's engine handlers (mu_ held): once they are handed on, what was queued
  // meanwhile follows them.
  void end_engine_run_locked() {
    if (--engine_running_ == 0 && handed_on_) hand_on_locked();
  }
  // Counts the drain as a thread running the bridge's engine handlers for as long as it lasts.
  // The count is taken and given back under holds of mu_ that the drain takes anyway (its first and last look at
  // the queues); the destructor gives it back should the drain leave otherwise.
  struct EngineRun {
    LoopBridge& b;
    bool open = false;
    explicit EngineRun(LoopBridge& bridge) : b(bridge) {}
    // mu_ held.
    void start_locked() {
      if (std::exchange(open, true)) return;
      ++b.engine_running_;
    }
    void end_locked() {
      if (std::exchange(open, false)) b.end_engine_run_locked();
    }
    void end() {
      if (!open) return;
      std::lock_guard lk(b.mu_);
      end_locked();
    }
    ~EngineRun() { end(); }
  };

  // The end of a drain that found nothing queued (mu_ held): the drain's lists, emptied, go back to the queue.
  void finish_drain_locked(EngineRun& running, std::vector<std::unique_ptr<LoopJob>>& batch,
                           std::vector<EngineHandler>& engine) {
    running.end_locked();
    scheduled_ = false;
    if (jobs_.capacity() < batch.capacity()) jobs_.swap(batch);
    if (engine_jobs_.capacity() < engine.capacity()) engine_jobs_.swap(engine);
    spare_jobs_.swap(batch);
    spare_engine_.swap(engine);
  }

  // A job or an engine handler was queued (mu_ held): whatever was announced has come, or something else did
  // first; either way the drain has something to run and waits no longer.
  void expected_locked_posted();
  // The drain of an announced wake-up that finds nothing queued waits, with the interpreter lock let go, until a
  // job is posted or the announcement runs out (loop thread, interpreter lock held).
  void await_announced();

  // Schedules one drain on the loop; a closed or vanished loop fails the queued jobs instead.
  void wake();
  // Schedules one drain with loop.call_soon (loop thread, interpreter lock held); wake() when that fails.
  void drain_soon();
  bool queue_drain(const char* method_name, PyObject*& method);
  // Adds the loop's reader of a new event descriptor (loop thread, interpreter lock held); a loop that refuses it
  // keeps being woken with call_soon_threadsafe.
  void watch_wake_fd();

  std::mutex mu_;
  std::vector<std::unique_ptr<LoopJob>> jobs_;
  std::vector<EngineHandler> engine_jobs_;
  std::condition_variable pump_cv_;  // a blocked loop thread waits here for engine handlers (pump_until)
  int pumping_ = 0;
  bool poked_ = false;  // poke() was called since run_until last checked its condition
  bool gone_ = false;  // detached: the loop has been freed
  // The loop cannot run engine handlers any more (gone, or it refused a wake-up): they go to `strand_`.
  bool handed_on_ = false;
  int engine_running_ = 0;  // threads running this bridge's engine handlers right now (the loop's own)
  std::optional<asio::strand<rt::RuntimeExecutor>> strand_;
  std::atomic<bool> engine_used_{false};
  bool scheduled_ = false;
  bool draining_ = false;  // a drain runs on the loop's thread (loop thread only)
  // An engine handler was queued during a step's send on the loop's thread, which then owes the drain (written
  // and read by the loop's thread only).
  bool drain_owed_ = false;
  // Emptied lists that the last drain kept for the next one (loop thread, interpreter lock held).
  std::vector<std::unique_ptr<LoopJob>> spare_jobs_;
  std::vector<EngineHandler> spare_engine_;
  PyObject* loop_;  // borrowed: the bridge is detached before the loop is freed
  std::weak_ptr<LoopBridge> self_;
  const std::uint64_t number_ = g_bridge_numbers.fetch_add(1, std::memory_order_relaxed) + 1;
  bool shared_ = false;         // the loop's one bridge (kept in the map until the loop is freed)
  bool reader_tried_ = false;   // watch_wake_fd has run (loop thread only)
  int wake_fd_ = -1;            // open until the bridge goes: a late write never reaches a reused number
  std::atomic<bool> fd_wake_{false};  // the loop's reader of wake_fd_ is in place
  // Until when (steady clock, nanoseconds) a drain waits for an announced job; 0: none announced. Written with
  // mu_ held.
  std::atomic<std::int64_t> expect_until_{0};
  // Until when (steady clock, nanoseconds) await_job_here does not wait (loop thread only).
  std::int64_t here_held_off_until_ = 0;
  friend struct BridgeEntry;
};

namespace {

constexpr const char* kBridgeCapsule = "drovik.bridge.loop";

// One drain handed to call_soon_threadsafe. A loop that closes before running it drops it: the bridge then hands
// its batch over again, and a closed loop fails the jobs (otherwise they would wait for ever).
constexpr const char* kTicketCapsule = "drovik.bridge.drain";

// Runs `f` from a destructor that Python may call while an exception is pending (interpreter lock held): the
// pending exception is kept as it was.
template <class F>
void keep_error_state(F f) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  f();
  PyErr_Restore(type, value, tb);
}

struct DrainTicket {
  std::weak_ptr<LoopBridge> bridge;
  bool pending = false;  // handed to the loop and not run yet (interpreter lock held for every access)
  ~DrainTicket() {
    if (!pending) return;
    if (auto b = bridge.lock()) keep_error_state([&] { b->wake_lost(); });
  }
};

PyObject* drain_bridge(PyObject* self, PyObject*) {
  auto* ticket = static_cast<DrainTicket*>(PyCapsule_GetPointer(self, kTicketCapsule));
  if (!ticket) return nullptr;
  ticket->pending = false;
  if (auto bridge = ticket->bridge.lock()) bridge->drain();
  Py_RETURN_NONE;
}
PyMethodDef g_drain_bridge{"_drain_bridge", &drain_bridge, METH_NOARGS, nullptr};

constexpr const char* kReaderCapsule = "drovik.bridge.reader";

// The payload of the loop's reader: when the loop lets go of the reader (closed, or its selector freed), the
// bridge learns that the descriptor no longer wakes it.
struct WakeReader {
  std::weak_ptr<LoopBridge> bridge;
  ~WakeReader() {
    if (auto b = bridge.lock()) keep_error_state([&] { b->reader_gone(); });
  }
};

PyObject* drain_bridge_fd(PyObject* self, PyObject*) {
  auto* reader = static_cast<WakeReader*>(PyCapsule_GetPointer(self, kReaderCapsule));
  if (!reader) return nullptr;
  if (auto bridge = reader->bridge.lock()) bridge->drain_from_fd();
  Py_RETURN_NONE;
}
PyMethodDef g_drain_bridge_fd{"_drain_bridge_fd", &drain_bridge_fd, METH_NOARGS, nullptr};

// The bridges by loop (interpreter lock held for every access). An entry goes when its loop is freed.
std::unordered_map<PyObject*, std::pair<PyRef, std::shared_ptr<LoopBridge>>>& bridges() {
  static auto* map = new std::unordered_map<PyObject*, std::pair<PyRef, std::shared_ptr<LoopBridge>>>();
  return *map;
}

PyObject* on_loop_freed(PyObject* self, PyObject*) {
  auto* key = static_cast<PyObject*>(PyCapsule_GetPointer(self, kBridgeCapsule));
  if (!key) return nullptr;
  auto it = bridges().find(key);
  if (it != bridges().end()) {
    std::shared_ptr<LoopBridge> bridge = std::move(it->second.second);
    PyRef weak = std::move(it->second.first);
    bridges().erase(it);
    bridge->detach();
  }
  Py_RETURN_NONE;
}
PyMethodDef g_on_loop_freed{"_on_loop_freed", &on_loop_freed, METH_O, nullptr};

}  // namespace

struct BridgeEntry {
  static std::shared_ptr<LoopBridge> make(PyObject* loop) {
    auto bridge = std::make_shared<LoopBridge>(loop);
    bridge->self_ = bridge;
    return bridge;
  }
};

std::shared_ptr<LoopBridge> LoopBridge::of(PyObject* loop) {
  auto& map = bridges();
  if (auto it = map.find(loop); it != map.end()) return it->second.second;
  auto bridge = BridgeEntry::make(loop);
  PyObject* cap = PyCapsule_New(loop, kBridgeCapsule, nullptr);
  PyObject* cb = cap ? PyCFunction_New(&g_on_loop_freed, cap) : nullptr;
  Py_XDECREF(cap);
  PyObject* weak = cb ? PyWeakref_NewRef(loop, cb) : nullptr;
  Py_XDECREF(cb);
  if (!weak) {
    // A loop without weak references keeps a bridge of its own per operation: nothing is shared, nothing is kept.
    PyErr_Clear();
    return bridge;
  }
  bridge->shared_ = true;
  map.emplace(loop, std::make_pair(PyRef::steal(weak), bridge));
  return bridge;
}

void LoopBridge::watch_wake_fd() {
  reader_tried_ = true;
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return;
  PyObject* reader = make_bound_callable(&g_drain_bridge_fd, kReaderCapsule, new WakeReader{self_});
  PyObject* fd = reader ? PyLong_FromLong(wake_fd_) : nullptr;
  PyObject* r = fd ? PyObject_CallMethod(loop_, "add_reader", "OO", fd, reader) : nullptr;
  Py_XDECREF(fd);
  if (!r) {
    PyErr_Clear();  // a loop without readers: call_soon_threadsafe it is
    if (reader) {
      // This reader never woke anything: freeing it must not look like a closed loop.
      if (auto* payload = static_cast<WakeReader*>(PyCapsule_GetPointer(PyCFunction_GET_SELF(reader), kReaderCapsule)))
        payload->bridge.reset();
      PyErr_Clear();
      Py_DECREF(reader);
    }
    return;
  }
  Py_DECREF(r);
  Py_DECREF(reader);  // the loop holds the reader now
  fd_wake_.store(true, std::memory_order_release);
}

// Queues a drain of this bridge through `loop.<method>(drain)`; false when the loop refuses it (closed). Interpreter
// lock held; the loop cannot run the drain before this thread lets go of the lock.
bool LoopBridge::queue_drain(const char* method_name, PyObject*& method) {
  auto* ticket = new DrainTicket{self_};
  PyObject* drain = make_bound_callable(&g_drain_bridge, kTicketCapsule, ticket);
  if (!method) method = PyUnicode_InternFromString(method_name);
  bool queued = false;
  if (drain && method) {
    PyObject* args[] = {loop_, drain};
    PyObject* r = PyObject_VectorcallMethod(method, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    queued = r != nullptr;
    Py_XDECREF(r);
  }
  if (drain) {
    ticket->pending = queued;
    Py_DECREF(drain);
  }
  if (!queued) PyErr_Clear();
  return queued;
}

void LoopBridge::wake() {
  if (fd_wake()) return;
  if (!interpreter_alive()) return;  // the jobs stay queued: nothing runs Python any more
  GilAcquire gil;
  // loop.call_soon_threadsafe(drain): kept short, since the loop wakes while this thread holds the lock
  static PyObject* method = nullptr;
  if (!(loop_ && queue_drain("call_soon_threadsafe", method))) fail_pending();
}

void LoopBridge::drain_soon() {
  static PyObject* method = nullptr;  // interpreter lock held
  if (!(loop_ && queue_drain("call_soon", method))) wake();
}

namespace {
// How long an announcement holds, and how long one drain waits for the job at most: the announcing thread posts
// it within some microseconds (a plain step's run winding down, more with cold caches), about when the loop's
// thread has woken up; one that does not come by then is not waited for (nobody may be waiting for that result on
// this loop yet), and the loop goes on with its other work.
constexpr std::int64_t kAnnouncedWaitNs = 100'000;
constexpr std::int64_t kDrainWaitNs = 40'000;
// How long the loop's thread waits in await_job_here at most (a cold worker takes some 150 us from the hand-off of
// a one-step run to its result), and for how long it waits there no more once a wait ran out or lost its
// processor: a loop that awaits longer runs spends at most about 1 % of its time waiting in vain.
constexpr std::int64_t kHereWaitNs = 250'000;
constexpr std::int64_t kHereHoldOffNs = 20'000'000;

inline void pause_briefly() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

std::int64_t steady_ns(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}
}  // namespace

void LoopBridge::announce() {
  if (!fd_wake_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lk(mu_);
    if (gone_ || handed_on_) return;
    expect_until_.store(steady_ns() + kAnnouncedWaitNs, std::memory_order_relaxed);
    if (scheduled_) return;  // a drain is pending or running: it waits for the job, or the job wakes the loop
    scheduled_ = true;
  }
  if (!fd_wake()) {
    // As post_engine: waking without the descriptor needs the interpreter lock.
    asio::post(rt::Runtime::shared().fork_executor(), [weak = self_] {
      if (auto b = weak.lock()) b->wake();
    });
  }
}

void LoopBridge::expected_locked_posted() { expect_until_.store(0, std::memory_order_relaxed); }

void LoopBridge::await_announced() {
  std::int64_t until = expect_until_.load(std::memory_order_relaxed);
  if (until == 0) return;
  {
    std::lock_guard lk(mu_);
    if (!jobs_.empty() || (!engine_jobs_.empty() && !handed_on_)) return;
    until = expect_until_.load(std::memory_order_relaxed);
  }
  const std::int64_t start = steady_ns();
  if (until == 0 || start >= until) return;
  GilRelease nogil;
  for (;;) {
    for (int i = 0; i < 16; ++i) pause_briefly();
    const std::int64_t now_until = expect_until_.load(std::memory_order_acquire);
    if (now_until == 0) return;  // posted
    const std::int64_t now = steady_ns();
    if (now >= now_until || now - start >= kDrainWaitNs) return;  // not coming soon
  }
}

// The posting side is post() and post_engine(): each sets expect_until_ to 0 under mu_. Meanwhile the announcement
// of the job (by a worker whose plain step just ended the run) finds the drain claimed by the caller (the result()
// that waits here runs inside run_then) and writes nothing to the loop's descriptor.
void LoopBridge::await_job_here() {
  if (draining_ || !fd_wake_.load(std::memory_order_acquire)) return;
  const std::int64_t start = steady_ns();
  if (start < here_held_off_until_) return;
  // Other callbacks of the loop are ready to run: they go first, as they would with the loop asleep in its selector.
  if (!loop_has_nothing_ready(loop_)) return;
  // At most one thread spins at a time: a worker that spins for work holds off this wait (and ends it).
  asio::io_context& workers = rt::Runtime::shared().context();
  if (rt::detail::worker_spinning(workers)) return;
  const std::int64_t until = start + kHereWaitNs;
  std::int64_t announced = 0;
  {
    std::lock_guard lk(mu_);
    if (gone_ || handed_on_ || !jobs_.empty() || !engine_jobs_.empty()) return;
    announced = expect_until_.load(std::memory_order_relaxed);
    if (announced < until) expect_until_.store(until, std::memory_order_relaxed);
  }
  GilRelease nogil;
  rt::SpinWatch watch;
  for (;;) {
    for (int i = 0; i < 16; ++i) pause_briefly();
    if (expect_until_.load(std::memory_order_acquire) == 0) return;  // posted
    const auto now_tp = std::chrono::steady_clock::now();
    const std::int64_t now = steady_ns(now_tp);
    const bool lost = watch.lost_processor(now_tp);
    const bool spinner = rt::detail::worker_spinning(workers);
    if (!lost && !spinner && now < until) continue;
    if (!spinner) here_held_off_until_ = now + kHereHoldOffNs;
    // Not posted: an announcement made meanwhile stands, and so does one made before that still holds.
    std::lock_guard lk(mu_);
    if (expect_until_.load(std::memory_order_relaxed) == until)
      expect_until_.store(announced > now ? announced : 0, std::memory_order_relaxed);
    return;
  }
}

void announce_loop_job(const TaskLocals& locals) {
  if (locals.bridge) locals.bridge->announce();
}

void await_loop_job_here(const TaskLocals& locals) {
  if (locals.bridge && !t_locals_here && !rt::on_runtime_thread()) locals.bridge->await_job_here();
}

void post_to_loop(const TaskLocals& locals, std::unique_ptr<LoopJob> job) {
  std::shared_ptr<LoopBridge> bridge = locals.bridge;
  if (!bridge) {
    if (!interpreter_alive()) return;
    GilAcquire gil;
    bridge = LoopBridge::of(locals.loop.get());
  }
  bridge->post(std::move(job));
}

void detail::run_then_drain_erased(const TaskLocals& locals, void (*fn)(void*), void* arg, bool next_turn) {
  LoopBridge* bridge = locals.bridge.get();
  if (!bridge || t_locals_here) {
    fn(arg);
  } else if (next_turn) {
    bridge->run_then_drain_soon([&] { fn(arg); });
  } else {
    bridge->run_then_drain([&] { fn(arg); });
  }
}

void post_engine_handler(const std::shared_ptr<LoopBridge>& bridge, EngineHandler f) {
  bridge->post_engine(std::move(f));
}

void dispatch_engine_handler(const std::shared_ptr<LoopBridge>& bridge, EngineHandler f) {
  // Inside one of the bridge's handlers: nothing else of the bridge runs meanwhile, so the handler runs now. (Not
  // while this thread holds the interpreter lock, which engine handlers never keep.)
  if (t_engine_here == bridge.get() && !PyGILState_Check()) return LoopBridge::run_engine(f);
  bridge->post_engine(std::move(f));
}

void pump_until(LoopBridge& bridge, const std::atomic<bool>& done) {
  bridge.run_until([&] { return done.load(std::memory_order_acquire); });
}
void pump_signal(LoopBridge& bridge, std::atomic<bool>& done) {
  done.store(true, std::memory_order_release);
  bridge.poke();
}

namespace {
std::atomic<bool> g_loop_engine{true};
}  // namespace

bool loop_engine_enabled() noexcept { return g_loop_engine.load(std::memory_order_relaxed); }
void set_loop_engine_enabled(bool on) noexcept { g_loop_engine.store(on, std::memory_order_relaxed); }

std::optional<asio::any_io_executor> loop_engine_executor(const SharedLocals& locals) {
  if (!loop_engine_enabled() || !locals || !locals->loop || !locals->bridge || t_locals_here) return std::nullopt;
  if (!locals->bridge->prepare_engine()) return std::nullopt;
  return asio::any_io_executor(LoopExecutor(locals->bridge));
}

LoopExecutor::LoopExecutor(std::shared_ptr<LoopBridge> bridge)
    : t_(new Target{.bridge = std::move(bridge), .ctx = &rt::Runtime::shared().context()}) {}

AsioRecycling::AsioRecycling() {
  // One block cache per thread; a run-time thread (inside io_context::run) has its own already.
  thread_local asio::detail::thread_info_base cache;
  static Stack key;
  if (!asio::detail::thread_context::top_of_thread_call_stack()) entry_.emplace(&key, cache);
}

AsioRecycling::~AsioRecycling() = default;

std::shared_ptr<LoopBridge> bridge_to_pump() {
  if (t_locals_here) return nullptr;  // a worker or pool thread running a step, not a loop's own
  std::shared_ptr<LoopBridge> bridge = t_engine_bridge.lock();
  if (!bridge || bridge->gone()) return nullptr;
  return bridge;
}

namespace {
// The pump of a loop thread that blocks in a primitive (with or without the interpreter lock: a blocking context
// access lets it go first).
std::shared_ptr<rt::ThreadPump> provide_pump() { return bridge_to_pump(); }
[[maybe_unused]] const bool g_pump_installed = (rt::set_pump_provider(&provide_pump), true);

// A loop's executor is its own strand: it runs its handlers one at a time and in the order given, on the loop or,
// once the loop cannot, on its bridge's one strand of the run time.
asio::any_io_executor loop_strand(const asio::any_io_executor& ex) {
  if (ex.target_type() != typeid(LoopExecutor)) return {};
  return ex;
}
[[maybe_unused]] const bool g_strand_installed = (rt::set_strand_maker(&loop_strand), true);
}  // namespace

// (py/bridge.hpp) The engine call an iteration is under way in, by its number (LoopCallState::id; 0: none), and
// what ends the iteration's run. Guarded by the interpreter lock.
struct CallIteration {
  std::uint64_t call = 0;
  std::function<void()> end;
};

namespace {

// ----- engine -> Python ------------------------------------------------------------------------------------------

// What the done callback of a loop's future holds: the body's state while it lives.
struct FutureWatch {
  std::weak_ptr<detail::FutureState> state;
};

// Done callback of the loop's future: a cancelled future cancels the engine body, on the body's strand.
PyObject* on_future_done(PyObject* self, PyObject* future) {
  auto* watch = static_cast<FutureWatch*>(PyCapsule_GetPointer(self, kFutureCapsule));
  if (!watch) return nullptr;
  auto st = watch->state.lock();
  const bool body_running = st && !st->finished.load(std::memory_order_acquire);
  if (body_running && is_true_method(future, "cancelled")) {
    st->cancelled.store(true, std::memory_order_release);
    if (st->on_cancelled) st->on_cancelled();
    asio::post(st->strand, [st] { st->signal.emit(asio::cancellation_type::all); });
  }
  Py_RETURN_NONE;
}
PyMethodDef g_on_future_done{"_on_future_done", &on_future_done, METH_O, nullptr};

// ----- Python -> engine ------------------------------------------------------------------------------------------

std::atomic<std::uint64_t> g_last_call_id{0};

struct LoopCallState {
  // Tells this call from every other of the process, also from a later one made where this one was.
  const std::uint64_t id = g_last_call_id.fetch_add(1, std::memory_order_relaxed) + 1;
  std::mutex mu;
  bool completed = false;         // the engine side has been resumed, or is about to be (outcome or cancellation)
  bool cancel_requested = false;  // the engine side went away (or, with to_end, asked for the task's cancellation)
  // The engine side waits for the task's own outcome also when it is cancelled: the cancellation cancels the task,
  // and the engine side is resumed once the task has ended (with its result, or with the CancelledError it ended
  // with), so that it learns what the task did before it gave up.
  bool to_end = false;
  // The asyncio task, once the loop has created it. The task holds the call's state (through its coroutine or its
  // done callback), so a strong reference makes a cycle that the collector cannot see: most calls hold a weak one,
  // so that a task their closing loop drops unfinished is freed and the call ends. A step's call waits for its task
  // even then (to its run's time limit), and holds it strongly until the task has ended or a cancellation finds the
  // loop closed: the loop itself keeps a task only while it is ready to run or what it awaits is reachable, and the
  // collector would otherwise destroy a step that awaits something nobody else holds (`await asyncio.Future()`
  // until the run is aborted) while its run goes on.
  PyRef task;
  std::shared_ptr<LoopCall> call;
  rt::detail::ErasedHandler<std::error_code> handler;
  SharedLocals locals;
  // The iterations that the call's code has asked for items (py/bridge.hpp, CallIteration); each counts only while
  // its `call` is still this one. Ended by the engine's cancellation of the call.
  std::vector<std::weak_ptr<CallIteration>> iterations;
};

// The call's task, while it lives (interpreter lock held; st.mu held by the caller).
PyRef task_of_locked(const LoopCallState& st) {
  if (!st.task) return PyRef();
  if (!PyWeakref_CheckRef(st.task.get())) return PyRef::borrow(st.task.get());
  PyObject* t = PyWeakref_GetObject(st.task.get());
  if (!t || t == Py_None) {
    PyErr_Clear();
    return PyRef();
  }
  return PyRef::borrow(t);
}

// The call's strong reference to its task, taken out of `st` to be let go once st.mu is (st.mu held).
PyRef take_held_task_locked(LoopCallState& st) {
  if (st.task && !PyWeakref_CheckRef(st.task.get())) return std::move(st.task);
  return PyRef();
}

// Hands the outcome to the call and resumes the engine side, unless it was cancelled (interpreter lock held).
void finish(const std::shared_ptr<LoopCallState>& st, PyOutcome outcome) {
  PyRef held;  // the task has ended: let go after the lock
  {
    std::lock_guard lk(st->mu);
    held = take_held_task_locked(*st);
    if (st->completed) return;  // the outcome is released (deferred if need be) on return
    st->completed = true;
  }
  st->call->done(std::move(outcome));
  std::lock_guard lk(st->mu);
  st->handler.post(std::error_code{});
}

// What holds the call's state on the task's side (its coroutine or its done callback) was freed before the outcome
// was handed over: the loop dropped the task unfinished, as a loop that is closed does. The engine side would
// otherwise wait for ever (interpreter lock held).
void finish_dropped(const std::shared_ptr<LoopCallState>& st) {
  {
    std::lock_guard lk(st->mu);
    if (st->completed || !st->task) return;  // done, or the task was never handed over (its start reports)
  }
  if (st->call->waits_for_dropped_task()) return;
  finish(st, unexpected(PyErrValue::lazy(PyExc_RuntimeError, "the event loop is closed")));
}

// The payload of a task's done callback.
struct TaskDoneWatch {
  std::shared_ptr<LoopCallState> st;
  ~TaskDoneWatch() {
    if (st) keep_error_state([&] { finish_dropped(st); });
  }
};

// Task done callback: hands the task's result or exception to the engine.
PyObject* on_task_done(PyObject* self, PyObject* task) {
  auto* watch = static_cast<TaskDoneWatch*>(PyCapsule_GetPointer(self, kCoroCapsule));
  if (!watch) return nullptr;
  const std::shared_ptr<LoopCallState>& st = watch->st;
  auto complete = [&] {
    PyObject* r = call_method(task, "result");
    if (r) {
      finish(st, PyRef::steal(r));
    } else {
      finish(st, unexpected(PyErrValue::fetch()));
    }
  };
  // The task ran on the loop of the call's locals: the engine work its outcome resumes runs right here.
  if (LoopBridge* bridge = st->locals ? st->locals->bridge.get() : nullptr) {
    bridge->run_then_drain(complete);
  } else {
    complete();
  }
  Py_RETURN_NONE;
}
PyMethodDef g_on_task_done{"_on_task_done", &on_task_done, METH_O, nullptr};

void cancel_task(PyObject* task) {
  if (PyObject* c = call_method(task, "cancel")) Py_DECREF(c);
  PyErr_Clear();
}

// ----- waits that the engine's cancellation of a call passes on ---------------------------------------------------

// The engine call whose coroutine this thread drives now (so its task is the current task), or null.
thread_local LoopCallState* t_driven_call = nullptr;
// Above zero while the engine cancels a call's task: whatever that cancels on the way (the future the task awaits,
// the children of a gather it awaits) is cancelled by the engine.
thread_local int t_engine_cancelling = 0;

// Whether a cancellation made here comes from the engine's cancellation of a call's task: made while the engine
// cancels it, or by the cancelled task itself on its way out (wait_for cancels what it waits for then).
bool engine_cancels_here() {
  if (t_engine_cancelling > 0) return true;
  LoopCallState* st = t_driven_call;
  if (!st) return false;
  std::lock_guard lk(st->mu);
  return st->cancel_requested;
}

// The engine cancels the task of a call (on the loop's thread, interpreter lock held).
void engine_cancel_task(PyObject* task) {
  ++t_engine_cancelling;
  cancel_task(task);
  --t_engine_cancelling;
}

// The engine has cancelled the task of `st`: the iterations still under way in it end (on the loop's thread,
// interpreter lock held).
void end_iterations(LoopCallState& st) {
  std::vector<std::weak_ptr<CallIteration>> iterations;
  {
    std::lock_guard lk(st.mu);
    iterations.swap(st.iterations);
  }
  for (const std::weak_ptr<CallIteration>& weak : iterations) {
    std::shared_ptr<CallIteration> it = weak.lock();
    if (!it || it->call != st.id) continue;
    it->call = 0;
    if (std::function<void()> end = std::exchange(it->end, nullptr)) end();
  }
}

// What a wait's cancellation runs: `end` where the engine cancels it, `given_up` (if any) where anything else does.
struct RunWaitEnds {
  std::function<void()> end;
  std::function<void()> given_up;
};

// asyncio.Future with one more field: what its cancellation runs (owned; null: nothing).
struct RunWaitType {
  PyTypeObject* base = nullptr;
  PyObject* cancel = nullptr;  // asyncio.Future.cancel
  Py_ssize_t end_at = 0;
};
RunWaitType g_run_wait;

RunWaitEnds*& run_wait_end(PyObject* self) {
  return *reinterpret_cast<RunWaitEnds**>(reinterpret_cast<char*>(self) + g_run_wait.end_at);
}

PyObject* run_wait_cancel(PyObject* self, PyObject* args, PyObject* kwargs) {
  const bool by_engine = engine_cancels_here();
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  PyObject* full = PyTuple_New(n + 1);
  if (!full) return nullptr;
  PyTuple_SET_ITEM(full, 0, Py_NewRef(self));
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(full, i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
  PyObject* r = PyObject_Call(g_run_wait.cancel, full, kwargs);
  Py_DECREF(full);
  if (r == Py_True) {
    if (RunWaitEnds* ends = std::exchange(run_wait_end(self), nullptr)) {
      std::function<void()>& run = by_engine ? ends->end : ends->given_up;
      if (run) run();
      delete ends;
    }
  }
  return r;
}

void run_wait_dealloc(PyObject* self) {
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // brought back to life by its finalizer
  delete std::exchange(run_wait_end(self), nullptr);
  PyTypeObject* type = Py_TYPE(self);
  g_run_wait.base->tp_dealloc(self);
  Py_DECREF(type);
}

PyMethodDef kRunWaitMethods[] = {
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run_wait_cancel)),
     METH_VARARGS | METH_KEYWORDS, "Cancel the future and schedule callbacks."},
    {nullptr, nullptr, 0, nullptr}};

PyObject* make_run_wait_type() {
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  PyObject* base = asyncio ? PyObject_GetAttrString(asyncio, "Future") : nullptr;
  Py_XDECREF(asyncio);
  if (!base) return nullptr;
  auto* bt = PyType_Check(base) ? reinterpret_cast<PyTypeObject*>(base) : nullptr;
  PyObject* cancel = bt && bt->tp_dealloc ? PyObject_GetAttrString(base, "cancel") : nullptr;
  if (!cancel) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "asyncio.Future cannot be extended here");
    Py_DECREF(base);
    return nullptr;
  }
  g_run_wait.base = bt;  // both kept for the process's life
  g_run_wait.cancel = cancel;
  g_run_wait.end_at = bt->tp_basicsize;
  PyType_Slot slots[] = {{Py_tp_methods, kRunWaitMethods},
                         {Py_tp_dealloc, reinterpret_cast<void*>(&run_wait_dealloc)},
                         {0, nullptr}};
  PyType_Spec spec{"drovik._RunWaitFuture", static_cast<int>(bt->tp_basicsize + sizeof(void*)), 0,
                   Py_TPFLAGS_DEFAULT, slots};
  return PyType_FromSpecWithBases(&spec, base);  // kept for the process's life
}

// ----- the coroutine a call's task runs --------------------------------------------------------------------------
//
// A call's coroutine is handed to its task inside a thin coroutine object of the module's own that passes every
// send, throw and close on unchanged and hands the coroutine's outcome to the engine the moment the coroutine
// returns or raises, inside that last step of the task: the engine goes on in that same turn of the loop instead
// of a turn later, from the task's done callback. It does so only while no other callback of the loop is ready
// (which the done callback would come after); otherwise the outcome goes through the task's done callback as it
// always did. The task itself ends as it would have with the coroutine alone
// (result, exception or cancellation), and a task that ends with an exception has that exception retrieved, as
// the done callback did.

struct CallCoroutine {
  PyObject_HEAD
  PyObject* inner;
  std::shared_ptr<LoopCallState> st;  // until the outcome has been handed over
};

// Task done callback for a call whose coroutine raised: the task's exception counts as retrieved (the engine has
// it), so that the task is not reported for it when it is freed.
PyObject* retrieve_task_exception(PyObject*, PyObject* task) {
  if (PyObject* e = call_method(task, "exception")) Py_DECREF(e);
  PyErr_Clear();
  Py_RETURN_NONE;
}
PyMethodDef g_retrieve_task_exception{"_retrieve_exception", &retrieve_task_exception, METH_O, nullptr};

// Hands `outcome` to the engine and lets the engine work it resumes run right here (loop thread, interpreter lock
// held, no error pending).
void settle_call(std::shared_ptr<LoopCallState> st, PyOutcome outcome, bool owed = false) {
  auto complete = [&] { finish(st, std::move(outcome)); };
  if (LoopBridge* bridge = st->locals ? st->locals->bridge.get() : nullptr) {
    bridge->run_then_drain(complete, owed);
  } else {
    complete();
  }
}

// Whether nothing else waits in the loop's queue of ready callbacks (the rest of this turn's and those queued since):
// the engine then goes on right here in the same order as from the task's done callback, which would run next
// before anything new. A loop without such a queue says no. Interpreter lock held, no error pending.
bool loop_has_nothing_ready(const LoopCallState& st) {
  return loop_has_nothing_ready(st.locals ? st.locals->loop.get() : nullptr);
}

// Other callbacks are ready: the outcome goes to the engine through the task's done callback, after them, as it
// would for the coroutine alone (interpreter lock held, no error pending).
void settle_through_task(const std::shared_ptr<LoopCallState>& st) {
  PyRef task;
  {
    std::lock_guard lk(st->mu);
    task = task_of_locked(*st);
  }
  if (!task) return;  // the engine side has gone: nobody takes the outcome
  PyObject* done_cb = make_bound_callable(&g_on_task_done, kCoroCapsule, new TaskDoneWatch{st});
  PyObject* r = done_cb ? call_method_one_arg(task.get(), "add_done_callback", done_cb) : nullptr;
  Py_XDECREF(done_cb);
  if (r) {
    Py_DECREF(r);
    return;
  }
  finish(st, unexpected(PyErrValue::fetch()));
}

// The coroutine returned `value` (borrowed). `owed`: the bridge whose drain the send left owed, or null.
void call_returned(CallCoroutine* c, PyObject* value, LoopBridge* owed = nullptr) {
  std::shared_ptr<LoopCallState> st = std::move(c->st);
  if (!st || !loop_has_nothing_ready(*st)) {
    if (owed) owed->pay_owed_drain();
    if (st) settle_through_task(st);
    return;
  }
  settle_call(std::move(st), PyRef::borrow(value ? value : Py_None), owed != nullptr);
}

// The coroutine raised the pending error: the engine gets the exception, and it stays pending for the task.
// `owed` as for call_returned.
void call_raised(CallCoroutine* c, LoopBridge* owed = nullptr) {
  std::shared_ptr<LoopCallState> st = std::move(c->st);
  if (!st) {
    if (owed) {
      PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
      PyErr_Fetch(&type, &value, &tb);
      owed->pay_owed_drain();
      PyErr_Restore(type, value, tb);
    }
    return;
  }
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && tb) PyException_SetTraceback(value, tb);
  if (!loop_has_nothing_ready(*st)) {
    if (owed) owed->pay_owed_drain();
    settle_through_task(st);  // whose result() takes the exception from the task
    PyErr_Restore(type, value, tb);
    return;
  }
  PyRef task;
  {
    std::lock_guard lk(st->mu);
    task = task_of_locked(*st);
  }
  if (task) {
    if (PyObject* cb = PyCFunction_New(&g_retrieve_task_exception, nullptr)) {
      if (PyObject* r = call_method_one_arg(task.get(), "add_done_callback", cb)) Py_DECREF(r);
      Py_DECREF(cb);
    }
    PyErr_Clear();
  }
  PyOutcome outcome = value ? PyOutcome(unexpected(PyErrValue::from_instance(PyRef::borrow(value))))
                            : PyOutcome(unexpected(PyErrValue::lazy(PyExc_RuntimeError, "unknown error")));
  settle_call(std::move(st), std::move(outcome), owed != nullptr);
  PyErr_Restore(type, value, tb);
}

PySendResult call_coro_send(PyObject* self, PyObject* arg, PyObject** result) {
  auto* c = reinterpret_cast<CallCoroutine*>(self);
  if (!c->inner) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    *result = nullptr;
    return PYGEN_ERROR;
  }
  // Engine handlers the step queues for its own loop meanwhile are run from here once the send is over (see
  // LoopBridge::post_engine): in the drain that settles the step's end, or through a wake-up of the loop.
  LoopBridge* bridge = c->st && c->st->locals ? c->st->locals->bridge.get() : nullptr;
  const LoopBridge* outer = std::exchange(t_step_send_bridge, bridge);
  LoopCallState* outer_call = std::exchange(t_driven_call, c->st.get());
  PySendResult r = PyIter_Send(c->inner, arg ? arg : Py_None, result);
  t_driven_call = outer_call;
  t_step_send_bridge = outer;
  LoopBridge* owed = bridge && bridge != outer && bridge->take_owed_drain() ? bridge : nullptr;
  if (r == PYGEN_RETURN) {
    call_returned(c, *result, owed);
  } else if (r == PYGEN_ERROR) {
    call_raised(c, owed);
  } else if (owed) {
    owed->pay_owed_drain();
  }
  return r;
}

// The end of a send or throw as Python sees it: the yielded value, or StopIteration carrying the returned one.
PyObject* send_result(PySendResult r, PyObject* result) {
  if (r == PYGEN_NEXT) return result;
  if (r == PYGEN_RETURN) {
    if (result == Py_None) {
      PyErr_SetNone(PyExc_StopIteration);
    } else {
      _PyGen_SetStopIterationValue(result);
    }
    Py_DECREF(result);
  }
  return nullptr;
}

PyObject* call_coro_send_method(PyObject* self, PyObject* arg) {
  PyObject* result = nullptr;
  PySendResult r = call_coro_send(self, arg, &result);
  return send_result(r, result);
}

PyObject* call_coro_next(PyObject* self) {
  PyObject* result = nullptr;
  PySendResult r = call_coro_send(self, Py_None, &result);
  if (r == PYGEN_RETURN && result == Py_None) {  // a plain end of iteration
    Py_DECREF(result);
    return nullptr;
  }
  return send_result(r, result);
}

PyObject* call_coro_throw(PyObject* self, PyObject* args) {
  auto* c = reinterpret_cast<CallCoroutine*>(self);
  if (!c->inner) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return nullptr;
  }
  PyObject* method = PyObject_GetAttrString(c->inner, "throw");
  LoopCallState* outer_call = std::exchange(t_driven_call, c->st.get());
  PyObject* r = method ? PyObject_Call(method, args, nullptr) : nullptr;
  t_driven_call = outer_call;
  Py_XDECREF(method);
  if (r) return r;  // yielded again
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyObject* value = nullptr;
    if (_PyGen_FetchStopIterationValue(&value) == 0) {
      call_returned(c, value);
      return send_result(PYGEN_RETURN, value);
    }
  }
  call_raised(c);
  return nullptr;
}

PyObject* call_coro_close(PyObject* self, PyObject*) {
  auto* c = reinterpret_cast<CallCoroutine*>(self);
  if (!c->inner) Py_RETURN_NONE;
  return call_method(c->inner, "close");
}

PyObject* call_coro_await(PyObject* self) { return Py_NewRef(self); }

// Any other attribute is the coroutine's own (its name, code and frame), so that the task's repr and stack read as
// they do for the coroutine alone.
PyObject* call_coro_getattr(PyObject* self, PyObject* name) {
  PyObject* r = PyObject_GenericGetAttr(self, name);
  auto* c = reinterpret_cast<CallCoroutine*>(self);
  if (r || !c->inner || !PyErr_ExceptionMatches(PyExc_AttributeError)) return r;
  PyErr_Clear();
  return PyObject_GetAttr(c->inner, name);
}

int call_coro_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<CallCoroutine*>(self)->inner);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int call_coro_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<CallCoroutine*>(self)->inner);
  return 0;
}

void call_coro_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  auto* c = reinterpret_cast<CallCoroutine*>(self);
  Py_CLEAR(c->inner);
  // Freed before it handed its outcome over: its task was dropped unfinished (its loop closed under it).
  if (std::shared_ptr<LoopCallState> st = std::move(c->st)) keep_error_state([&] { finish_dropped(st); });
  c->st.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef g_call_coro_methods[] = {
    {"send", &call_coro_send_method, METH_O, nullptr},
    {"throw", &call_coro_throw, METH_VARARGS, nullptr},
    {"close", &call_coro_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The type, made and registered as a Coroutine once (borrowed; null when that failed, with no error pending).
PyTypeObject* call_coroutine_type() {
  static PyOnceCell cell;
  PyObject* type = cell.get_or_init([]() -> PyObject* {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&call_coro_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(&call_coro_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&call_coro_clear)},
        {Py_tp_iter, reinterpret_cast<void*>(&call_coro_await)},
        {Py_tp_iternext, reinterpret_cast<void*>(&call_coro_next)},
        {Py_am_await, reinterpret_cast<void*>(&call_coro_await)},
        {Py_am_send, reinterpret_cast<void*>(&call_coro_send)},
        {Py_tp_methods, g_call_coro_methods},
        {Py_tp_getattro, reinterpret_cast<void*>(&call_coro_getattr)},
        {0, nullptr},
    };
    static PyType_Spec spec{"drovik._CallCoroutine", sizeof(CallCoroutine), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) return nullptr;
    PyObject* abc = PyImport_ImportModule("collections.abc");
    PyObject* coroutine = abc ? PyObject_GetAttrString(abc, "Coroutine") : nullptr;
    PyObject* r = coroutine ? PyObject_CallMethod(coroutine, "register", "O", t) : nullptr;
    Py_XDECREF(abc);
    Py_XDECREF(coroutine);
    if (!r) {
      Py_DECREF(t);
      return nullptr;
    }
    Py_DECREF(r);
    return t;
  });
  if (!type) PyErr_Clear();
  return reinterpret_cast<PyTypeObject*>(type);
}

// `coro` (a new reference, taken) inside a call coroutine for `st`: a new reference, or `coro` itself when the
// wrapper cannot be made (`wrapped` tells which).
PyObject* wrap_call_coroutine(PyObject* coro, const std::shared_ptr<LoopCallState>& st, bool& wrapped) {
  wrapped = false;
  PyTypeObject* type = call_coroutine_type();
  if (!type) return coro;
  auto* c = reinterpret_cast<CallCoroutine*>(type->tp_alloc(type, 0));
  if (!c) {
    PyErr_Clear();
    return coro;
  }
  c->inner = coro;
  new (&c->st) std::shared_ptr<LoopCallState>(st);
  wrapped = true;
  return reinterpret_cast<PyObject*>(c);
}

// On the loop: makes the awaitable and wraps it into a task of the captured context.
void start_task(const std::shared_ptr<LoopCallState>& st, bool on_loop) {
  if (!on_loop) {
    // The task is never made: what it would have run (a coroutine that a tool, a store callback or a model's
    // complete() handed back) is closed, not left to be reported as never awaited.
    st->call->discard();
    finish(st, unexpected(PyErrValue::lazy(PyExc_RuntimeError, "the event loop is closed")));
    return;
  }
  bool cancelled = false;
  {
    std::lock_guard lk(st->mu);
    cancelled = st->cancel_requested;
  }
  if (cancelled) {
    st->call->discard();
    if (st->to_end) finish(st, unexpected(PyErrValue::lazy(PyExc_RuntimeError, "the awaitable was cancelled before it started")));
    return;
  }
  PyObject* awaitable = st->call->start();
  if (!awaitable) {
    finish(st, unexpected(PyErrValue::fetch()));
    return;
  }
  // A coroutine hands its outcome over itself, from inside the task; anything else through the task's done
  // callback.
  PyObject* inner = awaitable;  // borrowed from here on when wrapped
  bool wrapped = false;
  if (PyCoro_CheckExact(awaitable)) awaitable = wrap_call_coroutine(awaitable, st, wrapped);
  // loop.create_task(awaitable, context=context)
  PyObject* context = st->call->task_context();
  PyObject* task = new_loop_task(st->locals->loop.get(), awaitable, context ? context : st->locals->context.get());
  if (!task) {
    PyErrValue err = PyErrValue::fetch();
    if (PyCoro_CheckExact(inner)) {  // never awaited: closed, so that it is not reported as forgotten
      if (PyObject* closed = call_method(inner, "close")) Py_DECREF(closed);
      PyErr_Clear();
    }
    if (wrapped) reinterpret_cast<CallCoroutine*>(awaitable)->st.reset();
    Py_DECREF(awaitable);
    finish(st, unexpected(std::move(err)));
    return;
  }
  Py_DECREF(awaitable);
  if (!wrapped) {  // the outcome comes from the task's done callback
    PyObject* done_cb = make_bound_callable(&g_on_task_done, kCoroCapsule, new TaskDoneWatch{st});
    PyObject* r = done_cb ? call_method_one_arg(task, "add_done_callback", done_cb) : nullptr;
    Py_XDECREF(done_cb);
    if (!r) {
      finish(st, unexpected(PyErrValue::fetch()));
      cancel_task(task);
      Py_DECREF(task);
      return;
    }
    Py_DECREF(r);
  }
  bool cancel_now = false;
  {
    std::lock_guard lk(st->mu);
    st->task = st->call->waits_for_dropped_task() ? PyRef() : PyRef::steal(PyWeakref_NewRef(task, nullptr));
    if (!st->task) {  // a step's task, or one of a factory's own that takes no weak reference: held as it is
      PyErr_Clear();
      st->task = PyRef::borrow(task);
    }
    cancel_now = st->cancel_requested;
  }
  if (cancel_now) cancel_task(task);
  Py_DECREF(task);
}

// The engine side was cancelled: resume it with operation_aborted at once and cancel the task on its loop.
struct LoopCallCancel {
  std::weak_ptr<LoopCallState> weak;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto st = weak.lock();
    if (!st) return;
    {
      std::lock_guard lk(st->mu);
      if (st->completed) return;
      st->cancel_requested = true;
      if (!st->to_end) {
        st->completed = true;
        st->handler.post(asio::error::operation_aborted);
      }
    }
    // Not started yet: the start job sees the request and makes nothing.
    post_to_loop(*st->locals, make_loop_job([st](bool on_loop) {
      PyRef task;
      PyRef held;
      {
        std::lock_guard lk(st->mu);
        // An engine side that waits for the outcome still takes it through the task, unless the loop has closed.
        task = task_of_locked(*st);
        if (!st->to_end || !on_loop) held = take_held_task_locked(*st);
        if (!st->to_end) st->task.reset();
      }
      if (on_loop && task) {
        engine_cancel_task(task.get());
        end_iterations(*st);
      }
    }));
  }
};

// Queues the start of the call on the loop; `handler` is completed when the call is done (or `slot` cancels it).
void begin_loop_call(const std::shared_ptr<LoopCallState>& st, rt::detail::ErasedHandler<std::error_code> handler,
                     asio::cancellation_slot slot) {
  if (slot.is_connected()) slot.template emplace<LoopCallCancel>(LoopCallCancel{st});
  {
    std::lock_guard lk(st->mu);
    st->handler = std::move(handler);
  }
  if (!st->locals || !st->locals->loop) {
    if (!interpreter_alive()) return;
    GilAcquire gil;
    finish(st, unexpected(PyErrValue::lazy(PyExc_RuntimeError, "no running event loop")));
    return;
  }
  post_to_loop(*st->locals, make_loop_job([st](bool on_loop) { start_task(st, on_loop); }));
}

// Completes when the call is done (or the awaiting side is cancelled). Kept out of the coroutine body: the
// operation object is built in a plain function and awaited as a named value.
auto start_on_loop(std::shared_ptr<LoopCallState> st) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [st](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        begin_loop_call(st, rt::detail::ErasedHandler<std::error_code>(std::move(handler)), slot);
      },
      asio::use_awaitable);
}

// await_py's call: a ready awaitable, and its outcome kept as it is.
struct AwaitableCall final : LoopCall {
  PyRef awaitable;
  std::optional<PyOutcome> outcome;
  PyObject* start() override { return awaitable.release(); }
  void done(PyOutcome o) override { outcome.emplace(std::move(o)); }
  void discard() override {
    PyRef dropped = std::move(awaitable);
    if (!dropped || !PyCoro_CheckExact(dropped.get())) return;
    // Never awaited: closed, so that it is not reported as forgotten.
    if (PyObject* closed = call_method(dropped.get(), "close")) Py_DECREF(closed);
    PyErr_Clear();
  }
};

}  // namespace

namespace {
// The type, made at the first use (borrowed; null when it cannot be made: such waits then end nothing more than
// any other wait).
PyObject* run_wait_type() {
  static PyObject* const type = [] {
    PyObject* t = make_run_wait_type();
    if (!t) PyErr_Clear();
    return t;
  }();
  return type;
}
}  // namespace

PyObject* engine_call_wait_type() { return t_driven_call ? run_wait_type() : nullptr; }

PyObject* run_wait_future_type(PyObject* loop) {
  if (t_driven_call) return run_wait_type();
  return loop && loop_makes_plain_futures(loop) ? run_wait_type() : nullptr;
}

void end_with_engine_cancel(PyObject* future, std::function<void()> end, std::function<void()> given_up) {
  if (!future || !g_run_wait.base || Py_TYPE(future) != reinterpret_cast<PyTypeObject*>(run_wait_type())) return;
  delete std::exchange(run_wait_end(future), new RunWaitEnds{std::move(end), std::move(given_up)});
}

std::shared_ptr<CallIteration> make_call_iteration(std::function<void()> end) {
  auto it = std::make_shared<CallIteration>();
  it->end = std::move(end);
  return it;
}

void call_iteration_asked(const std::shared_ptr<CallIteration>& it) {
  LoopCallState* call = t_driven_call;
  const std::uint64_t id = call ? call->id : 0;
  if (!it || it->call == id) return;
  it->call = id;
  if (!call) return;
  std::lock_guard lk(call->mu);
  std::erase_if(call->iterations, [](const std::weak_ptr<CallIteration>& w) { return w.expired(); });
  call->iterations.push_back(it);
}

void call_iteration_stopped(CallIteration& it) { it.call = 0; }

void call_iteration_end(CallIteration& it) {
  it.call = 0;
  if (std::function<void()> end = std::exchange(it.end, nullptr)) end();
}

void end_item_wait_with_engine_cancel(PyObject* future, std::weak_ptr<CallIteration> it, std::function<void()> end_run) {
  end_with_engine_cancel(
      future,
      [it, end_run = std::move(end_run)] {
        if (std::shared_ptr<CallIteration> held = it.lock()) return call_iteration_end(*held);
        end_run();
      },
      [it] {
        if (std::shared_ptr<CallIteration> held = it.lock()) call_iteration_stopped(*held);
      });
}

// ----- locals ---------------------------------------------------------------------------------------------------

SharedLocals installed_task_locals() { return t_locals; }

SharedLocals capture_task_locals() {
  // In a process forked once the run time had started, nothing handed to it would ever run: refused, so that the
  // caller fails at once rather than waits for good.
  const bool forked = rt::forked_after_start();
  if (!forked && step_locals_here()) return t_locals;
  PyObject* loop = running_loop();
  if (!loop) return nullptr;
  if (forked) {
    Py_DECREF(loop);
    PyErr_SetString(PyExc_RuntimeError, rt::kForkedRefused);
    return nullptr;
  }
  PyObject* ctx = PyContext_CopyCurrent();
  if (!ctx) {
    Py_DECREF(loop);
    return nullptr;
  }
  auto locals = std::make_shared<TaskLocals>();
  locals->bridge = LoopBridge::of(loop);
  locals->loop = PyRef::steal(loop);
  locals->context = PyRef::steal(ctx);
  return locals;
}

SharedLocals locals_or_throw() {
  SharedLocals locals = capture_task_locals();
  if (!locals) throw nanobind::python_error();
  return locals;
}

TaskLocalsScope::TaskLocalsScope(SharedLocals locals) : previous_(std::exchange(t_locals, std::move(locals))) {
  t_locals_here = t_locals.get();
}
TaskLocalsScope::~TaskLocalsScope() {
  t_locals = std::move(previous_);
  t_locals_here = t_locals.get();
}

PyErrValue error_from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (nanobind::python_error& pe) {
    pe.restore();
    return PyErrValue::fetch();
  } catch (const asio::system_error& se) {
    if (se.code() == asio::error::operation_aborted) {
      return PyErrValue::lazy(PyExc_RuntimeError, "the operation was cancelled");
    }
    return PyErrValue::lazy(PyExc_RuntimeError, se.what());
  } catch (const std::exception& ex) {
    return PyErrValue::lazy(PyExc_RuntimeError, ex.what());
  } catch (...) {
    return PyErrValue::lazy(PyExc_RuntimeError, "unknown error in an engine operation");
  }
}

namespace detail {

std::shared_ptr<FutureState> make_future_state(SharedLocals locals) {
  return make_future_state(std::move(locals), rt::Runtime::shared().executor());
}

namespace {

// A new future of `loop` of the asyncio.Future subclass `type`: type(loop=loop). Nullptr with the error set.
PyObject* new_future_of_type(PyObject* type, PyObject* loop) {
  PyObject* kwargs = PyDict_New();
  if (!kwargs) return nullptr;
  PyObject* future = nullptr;
  if (PyDict_SetItemString(kwargs, "loop", loop) == 0) {
    PyObject* no_args = PyTuple_New(0);
    if (no_args) future = PyObject_Call(type, no_args, kwargs);
    Py_XDECREF(no_args);
  }
  Py_DECREF(kwargs);
  return future;
}

// The loop's future in a new state: with a strand over `ex` when one is given, of `future_type` when one is given
// (else the loop's own kind, loop.create_future()).
std::shared_ptr<FutureState> new_future_state(SharedLocals locals, const asio::any_io_executor* ex,
                                              PyObject* future_type = nullptr) {
  if (!locals || !locals->loop) {
    PyErr_SetString(PyExc_RuntimeError, "no running event loop");
    return nullptr;
  }
  PyObject* future = future_type ? new_future_of_type(future_type, locals->loop.get())
                                 : new_loop_future(locals->loop.get());
  if (!future) return nullptr;
  auto st = ex ? std::make_shared<FutureState>(*ex) : std::make_shared<FutureState>();
  st->locals = std::move(locals);
  st->future = PyRef::steal(future);
  return st;
}

}  // namespace

std::shared_ptr<FutureState> make_unwatched_future_state(SharedLocals locals, PyObject* future_type) {
  return new_future_state(std::move(locals), nullptr, future_type);
}

std::shared_ptr<FutureState> make_future_state(SharedLocals locals, asio::any_io_executor ex) {
  return make_future_state_of(std::move(locals), std::move(ex), nullptr);
}

std::shared_ptr<FutureState> make_future_state_of(SharedLocals locals, asio::any_io_executor ex,
                                                  PyObject* future_type) {
  auto st = new_future_state(std::move(locals), &ex, future_type);
  if (!st) return nullptr;
  PyObject* future = st->future.get();
  PyObject* cb = make_bound_callable(&g_on_future_done, kFutureCapsule, new FutureWatch{st});
  PyObject* r = cb ? call_method_one_arg(future, "add_done_callback", cb) : nullptr;
  if (!r) {
    Py_XDECREF(cb);
    return nullptr;
  }
  Py_DECREF(r);
  st->watch = PyRef::steal(cb);
  return st;
}

void complete_future(const std::shared_ptr<FutureState>& st, PyOutcome outcome, bool known_pending) {
  PyObject* future = st->future.get();
  if (!known_pending && is_true_method(future, "done")) return;  // cancelled meanwhile
  // Completed here, the future can no longer be cancelled: its watch would only be scheduled to find that out, a
  // callback and a turn of the loop's queue for nothing.
  if (PyRef watch = std::move(st->watch)) {
    if (PyObject* removed = call_future_method(future, "remove_done_callback", watch.get())) {
      Py_DECREF(removed);
    } else {
      PyErr_Clear();
    }
  }
  const bool ok = outcome.has_value();
  PyObject* value = nullptr;
  if (ok) {
    value = std::move(outcome).value().release();
    if (!value) value = Py_NewRef(Py_None);
  } else {
    value = std::move(outcome).error().to_exception();
    if (!value) value = std::move(PyErrValue::fetch()).to_exception();
  }
  PyObject* r = value ? call_future_method(future, ok ? "set_result" : "set_exception", value) : nullptr;
  Py_XDECREF(value);
  if (!r) {
    PyErr_Clear();
    return;
  }
  Py_DECREF(r);
}

}  // namespace detail

bool is_true_method(PyObject* obj, const char* name) {
  PyObject* r = call_future_method(obj, name);
  if (!r) {
    PyErr_Clear();
    return false;
  }
  const bool t = r == Py_True;
  Py_DECREF(r);
  return t;
}

namespace {
constexpr const char* kCallbackCapsule = "drovik.bridge.callback";
PyObject* call_callback(PyObject* self, PyObject* arg) {
  auto* fn = static_cast<std::function<void(PyObject*)>*>(PyCapsule_GetPointer(self, kCallbackCapsule));
  if (!fn) return nullptr;
  (*fn)(arg);
  Py_RETURN_NONE;
}
PyMethodDef g_call_callback{"_callback", &call_callback, METH_O, nullptr};
}  // namespace

bool add_done_callback(PyObject* future, std::function<void(PyObject*)> fn) {
  PyObject* cb = make_bound_callable(&g_call_callback, kCallbackCapsule, new std::function<void(PyObject*)>(std::move(fn)));
  PyObject* r = cb ? call_method_one_arg(future, "add_done_callback", cb) : nullptr;
  Py_XDECREF(cb);
  if (!r) return false;
  Py_DECREF(r);
  return true;
}

PyObject* done_future(PyOutcome outcome) {
  PyObject* loop = nullptr;
  if (const TaskLocals* step = step_locals_here(); step && step->loop) {
    loop = step->loop.new_ref();
  } else {
    loop = running_loop();
    if (!loop) return nullptr;
  }
  PyObject* future = new_loop_future(loop);
  Py_DECREF(loop);
  if (!future) return nullptr;
  const bool ok = outcome.has_value();
  PyObject* value = ok ? std::move(outcome).value().release() : std::move(outcome).error().to_exception();
  if (ok && !value) value = Py_NewRef(Py_None);
  PyObject* r = value ? call_future_method(future, ok ? "set_result" : "set_exception", value) : nullptr;
  Py_XDECREF(value);
  if (!r) {
    Py_DECREF(future);
    return nullptr;
  }
  Py_DECREF(r);
  return future;
}

// Not a coroutine: the caller awaits the operation itself, one frame less on every call.
static std::shared_ptr<LoopCallState> loop_call_state(SharedLocals locals, std::shared_ptr<LoopCall> call) {
  auto st = std::make_shared<LoopCallState>();
  st->locals = std::move(locals);
  st->call = std::move(call);
  return st;
}

rt::Task<void> run_on_loop(SharedLocals locals, std::shared_ptr<LoopCall> call) {
  return start_on_loop(loop_call_state(std::move(locals), std::move(call)));
}

void start_loop_call(SharedLocals locals, std::shared_ptr<LoopCall> call, rt::detail::ErasedHandler<std::error_code> done,
                     asio::cancellation_slot slot) {
  begin_loop_call(loop_call_state(std::move(locals), std::move(call)), std::move(done), slot);
}

rt::Task<PyOutcome> await_py_to_end(SharedLocals locals, PyRef awaitable) {
  auto call = std::make_shared<AwaitableCall>();
  call->awaitable = std::move(awaitable);
  auto st = loop_call_state(std::move(locals), call);
  st->to_end = true;
  auto running = start_on_loop(std::move(st));
  co_await std::move(running);
  if (!call->outcome) co_return unexpected(PyErrValue::lazy(PyExc_RuntimeError, "the awaitable did not complete"));
  co_return std::move(*call->outcome);
}

rt::Task<PyOutcome> await_py(SharedLocals locals, PyRef awaitable) {
  auto call = std::make_shared<AwaitableCall>();
  call->awaitable = std::move(awaitable);
  auto running = run_on_loop(std::move(locals), call);
  co_await std::move(running);
  if (!call->outcome) co_return unexpected(PyErrValue::lazy(PyExc_RuntimeError, "the awaitable did not complete"));
  co_return std::move(*call->outcome);
}

}  // namespace drovik::py

// =================================================================================================================
// The bridge's helper module `_drovik_asyncio`: the library's second exported module. It carries the bridge's
// internal callables and the entry points through which the test suite exercises the conversion, the error
// mapping and both bridges without adding names to `drovik` itself. Load it from the library file:
//   importlib.machinery.ExtensionFileLoader("_drovik_asyncio", drovik.__file__)
// =================================================================================================================

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <condition_variable>

#include "core/event_registry.hpp"
#include "core/session_ref.hpp"
#include "llm/record_reader.hpp"
#include "py/convert.hpp"
#include "py/llm_error_map.hpp"
#include "py/session_payload.hpp"
#include "py/sync.hpp"
#include "runtime/util.hpp"
#include "runtime/json_reader.hpp"
#include "runtime/json_value.hpp"

namespace drovik::py {
namespace {

namespace nb = nanobind;

std::atomic<int> g_engine_cancellations{0};

struct TestRegistry {
  core::SharedRegistry reg = core::SessionRefRegistry::create();
};

core::SharedRegistry read_test_registry(PyObject* value) {
  TestRegistry* tr = nullptr;
  if (!nb::try_cast<TestRegistry*>(nb::handle(value), tr) || !tr) return nullptr;
  return tr->reg;
}

core::RegistryKey parse_key(const std::string& text) {
  auto parsed = rt::parse_uuid(text);
  if (!parsed) throw nb::value_error(parsed.error().message().c_str());
  return *parsed;
}

[[noreturn]] void raise(PyErrValue e) { throw_py_err(std::move(e)); }

core::WorkflowError make_workflow_error(const std::string& name, const std::string& text) {
  using WE = core::WorkflowError;
  if (name == "timeout") return WE::timeout(std::chrono::milliseconds(std::stoll(text)));
  if (name == "validation") return WE::validation_failed(text);
  if (name == "paused") return WE::paused();
  if (name == "channel_closed") return WE::channel_closed();
  if (name == "no_handler") return WE::no_handler(text);
  if (name == "snapshot_version") return WE::snapshot_version_mismatch(static_cast<std::uint32_t>(std::stoul(text)), 1);
  return WE::other(text);
}

// The text of `value` as bytes, copied into them from where the writer wrote it.
nb::bytes json_bytes(const Json& value) {
  nb::bytes out;
  auto copy = [&out](std::string_view text) { out = nb::bytes(text.data(), text.size()); };
  rt::with_json_text(value, rt::InvalidUtf8::Strict, copy);
  return out;
}

void define_helpers(nb::module_ m) {
  m.def("to_json", [](nb::handle obj) { return rt::json_text(py_to_json(obj)); }, nb::arg("obj").none());
  m.def("dict_to_json", [](nb::handle obj) { return rt::json_text(py_dict_to_json(obj)); }, nb::arg("obj").none());
  m.def("plain_to_json", [](nb::handle obj) { return rt::json_text(py_to_plain_json(obj)); }, nb::arg("obj").none());
  m.def("from_json", [](std::string_view text) {
    auto v = rt::parse_json_value(text);
    if (!v) throw nb::value_error(v.error().message.c_str());
    return json_to_py_object(*v);
  });
  m.def("roundtrip", [](nb::handle obj) { return json_to_py_object(py_to_json(obj)); }, nb::arg("obj").none());
  // A value nested `depth` arrays deep, built without Python recursion.
  m.def("deep_json", [](int depth) {
    Json v = 1;
    for (int i = 0; i < depth; ++i) v = Json::array({std::move(v)});
    return json_to_py_object(v);
  });

  // An engine value held without a Python form, to time the engine's own JSON writer and reader.
  struct HeldJson {
    Json value;
  };
  if (nb::handle existing = nb::type<HeldJson>(); existing.is_valid()) {
    m.attr("_HeldJson") = existing;
  } else {
    nb::class_<HeldJson>(m, "_HeldJson")
        // The text as bytes, as JSON libraries hand it out: no str made of it (its UTF-8 check and copy).
        .def("dump", [](const HeldJson& h) { return json_bytes(h.value); })
        .def("to_py", [](const HeldJson& h) { return json_to_py_object(h.value); });
  }
  m.def("held_json", [](nb::handle obj) { return HeldJson{py_to_json(obj)}; }, nb::arg("obj").none());
  // The two halves of what a snapshot of Python state does, with the text as bytes (as JSON libraries take and
  // give it): Python -> engine value -> text, and text -> engine value -> Python.
  m.def(
      "dump_json",
      [](nb::handle obj) { return json_bytes(py_to_json(obj)); },
      nb::arg("obj").none());
  m.def("load_json", [](nb::bytes text) {
    auto v = rt::parse_json_value(std::string_view(text.c_str(), text.size()));
    if (!v) throw nb::value_error(v.error().message.c_str());
    return json_to_py_object(*v);
  });
  m.def("held_json_parse", [](nb::bytes text) {
    auto value = rt::parse_json_value(std::string_view(text.c_str(), text.size()));
    if (!value) throw nb::value_error(value.error().message.c_str());
    return HeldJson{std::move(*value)};
  });

  // ----- session references ---------------------------------------------------------------------------------
  if (nb::handle existing = nb::type<TestRegistry>(); existing.is_valid()) {
    m.attr("_TestRegistry") = existing;
  } else {
    nb::class_<TestRegistry>(m, "_TestRegistry")
        .def(nb::init<>())
        // Calls fn() with this registry installed in the thread's registry slot.
        .def("run",
             [](TestRegistry& self, nb::callable fn) {
               auto r = core::with_session_registry(self.reg, [&] { return fn(); });
               if (!r) throw std::runtime_error(r.error());
               return std::move(*r);
             })
        .def("__len__", [](TestRegistry& self) { return block_on_context(self.reg->len()); })
        .def("keys",
             [](TestRegistry& self) {
               std::vector<std::string> out;
               for (const auto& k : block_on_context(self.reg->keys())) out.push_back(k.to_string());
               return out;
             })
        .def("remove",
             [](TestRegistry& self, const std::string& key) {
               return block_on_context(self.reg->remove(parse_key(key))).has_value();
             })
        .def("add_remote",
             [](TestRegistry& self, const std::string& key, const std::string& node) {
               block_on_context(self.reg->add_remote(parse_key(key), core::RemoteRefDescriptor{"t", 0, node}));
             })
        // Stores an engine value that is not a Python object; returns its key.
        .def("insert_foreign",
             [](TestRegistry& self) {
               auto key = block_on_context(self.reg->insert(core::AnyObject::make<int>(7)));
               if (!key) throw std::runtime_error(key.error().display());
               return key->to_string();
             })
        .def("fill",
             [](TestRegistry& self, int n) {
               for (int i = 0; i < n; ++i) {
                 auto key = self.reg->insert_blocking(core::AnyObject::make<int>(i));
                 if (!key) throw std::runtime_error(key.error().display());
               }
             })
        .def("is_serializable",
             [](TestRegistry& self, const std::string& key) {
               return block_on_context(self.reg->get_serializable(parse_key(key))) != nullptr;
             })
        .def("payload", [](TestRegistry& self, const std::string& key) -> nb::object {
          auto ser = block_on_context(self.reg->get_serializable(parse_key(key)));
          if (!ser) return nb::none();
          auto bytes = ser->serialize();
          if (!bytes) throw std::runtime_error(bytes.error().display());
          return nb::bytes(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        });
  }
  m.attr("registry_var") = nb::borrow(session_registry_contextvar());
  m.def("serialize_session_ref", [](nb::handle obj) {
    auto ref = serialize_py_session_ref(obj.ptr());
    if (!ref) throw nb::python_error();
    auto bytes = ref->serialize();
    if (!bytes) throw std::runtime_error(bytes.error().display());
    return nb::bytes(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  });
  m.def("deserialize_session_ref", [](nb::bytes data) {
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    auto ref = deserialize_py_session_ref(std::span<const std::uint8_t>(p, data.size()));
    if (!ref) throw std::runtime_error(ref.error().display());
    return nb::borrow((*ref)->object());
  });
  m.def("intern_type_tag", [](const std::string& tag) {
    return reinterpret_cast<std::uintptr_t>(intern_type_tag(tag).data());
  });

  // ----- errors -------------------------------------------------------------------------------------------------
  m.def("raise_binding_error", [](int kind, const std::string& text) {
    raise(binding_error_to_py_err(BindingError{static_cast<BindingError::Kind>(kind), text}));
  });
  m.def("raise_workflow_error", [](const std::string& name, const std::string& text) {
    raise(binding_error_to_py_err(workflow_error_to_binding(make_workflow_error(name, text))));
  });
  // Raises the module's exception for a real model-layer error of `kind` (its index), built from `text` (the
  // variant's message: a stream error for completion, a failed job for compute, invalid media for media) and the
  // detail arguments its kind uses.
  m.def(
      "raise_llm_error",
      [](int kind, std::string text, std::string provider, std::optional<int> status, std::string endpoint,
         std::optional<std::string> request_id, std::optional<std::string> detail, std::string raw_body,
         std::optional<std::uint64_t> retry_after_ms, std::uint64_t elapsed_ms) {
        using E = llm::DrovikError;
        using K = E::Kind;
        auto status16 = status ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*status)) : std::nullopt;
        auto make = [&]() -> E {
          switch (static_cast<K>(kind)) {
            case K::Auth: return E::auth(std::move(text));
            case K::RateLimit: return E::rate_limit(retry_after_ms);
            case K::Timeout: return E::timeout(elapsed_ms);
            case K::Provider: return E::provider(std::move(provider), std::move(text), status16);
            case K::ProviderHttp:
              return E::provider_http(llm::ProviderHttpDetails{std::move(provider), status16.value_or(0),
                                                               std::move(endpoint), std::move(request_id),
                                                               std::move(detail), std::move(raw_body),
                                                               retry_after_ms});
            case K::Validation: return E::validation(std::move(text));
            case K::ContentPolicy: return E::content_policy(std::move(text));
            case K::Unsupported: return E::unsupported(std::move(text));
            case K::Serialization: return E::serialization(std::move(text));
            case K::Request: return E::request(std::move(text));
            case K::Completion: return E::stream(std::move(text));
            case K::Compute: return E::job_failed(std::move(text));
            case K::Media: return E::media_invalid(std::move(text));
            case K::Tool: return E::tool(std::move(text));
          }
          throw nb::value_error("unknown error kind");
        };
        raise(llm_error_to_py(make()));
      },
      nb::arg("kind"), nb::arg("text") = "", nb::arg("provider") = "", nb::arg("status") = nb::none(),
      nb::arg("endpoint") = "", nb::arg("request_id") = nb::none(), nb::arg("detail") = nb::none(),
      nb::arg("raw_body") = "", nb::arg("retry_after_ms") = nb::none(), nb::arg("elapsed_ms") = 0);

  // ----- asynchronous bridge ----------------------------------------------------------------------------------
  m.def("engine_sleep", [](double seconds, nb::handle value) {
    SharedLocals locals = locals_or_throw();
    auto keep = std::make_shared<PyRef>(PyRef::borrow(value.ptr()));
    auto body = [](double s) -> rt::Task<void> {
      try {
        co_await rt::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s)));
      } catch (const asio::system_error& e) {
        if (e.code() == asio::error::operation_aborted) g_engine_cancellations.fetch_add(1);
        throw;
      }
    };
    return future_or_throw(
        future_into_py(std::move(locals), body(seconds), [keep]() -> PyOutcome { return PyRef::borrow(keep->get()); }));
  }, nb::arg("seconds"), nb::arg("value").none());
  m.def("engine_cancellations", [] { return g_engine_cancellations.load(); });
  // Whether runs of coroutine steps do their engine work on the caller's loop (returns the previous setting).
  m.def("set_loop_engine", [](bool on) {
    const bool was = loop_engine_enabled();
    set_loop_engine_enabled(on);
    return was;
  });
  m.def("engine_fail", [](const std::string& message) {
    auto body = [](std::string msg) -> rt::Task<int> {
      co_await rt::yield_now();
      throw std::runtime_error(msg);
    };
    return future_or_throw(future_into_py(locals_or_throw(), body(message), [](int) -> PyOutcome { return PyRef(); }));
  });
  m.def("engine_binding_error", [](int kind, const std::string& text) {
    auto body = [](BindingError e) -> rt::Task<BindingError> {
      co_await rt::yield_now();
      co_return e;
    };
    return future_or_throw(future_into_py(locals_or_throw(),
                                          body(BindingError{static_cast<BindingError::Kind>(kind), text}),
                                          [](BindingError e) -> PyOutcome {
                                            return unexpected(binding_error_to_py_err(std::move(e)));
                                          }));
  });
  // The engine awaits `awaitable` on the caller's loop and hands its outcome back.
  m.def("engine_await", [](nb::handle awaitable) {
    SharedLocals locals = locals_or_throw();
    rt::Task<PyOutcome> body = await_py(locals, PyRef::borrow(awaitable.ptr()));
    return future_or_throw(future_into_py(std::move(locals), std::move(body), [](PyOutcome o) { return o; }));
  });
  // As engine_await, but the engine gives up after `seconds` (dropping its side) and returns "timeout".
  m.def("engine_await_with_timeout", [](nb::handle awaitable, double seconds) {
    using namespace asio::experimental::awaitable_operators;
    SharedLocals locals = locals_or_throw();
    auto body = [](SharedLocals l, PyRef a, double s) -> rt::Task<PyOutcome> {
      auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
      // Built as a named value first: a temporary inside the co_await expression is unsafe with GCC 12.
      auto race = (await_py(std::move(l), std::move(a)) || rt::sleep_for(d));
      auto r = co_await std::move(race);
      if (r.index() == 0) co_return std::move(std::get<0>(r));
      GilAcquire gil;
      co_return PyRef::steal(PyUnicode_FromString("timeout"));
    };
    return future_or_throw(future_into_py(locals, body(locals, PyRef::borrow(awaitable.ptr()), seconds),
                                          [](PyOutcome o) { return o; }));
  });

  // ----- synchronous bridge and the interpreter lock ----------------------------------------------------------
  m.def("block_on_sleep", [](double seconds) {
    block_on_context(rt::sleep_for(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds))));
  });
  m.def("blocking_wrapper_sleep", [](double seconds) {
    auto r = block_on_blocking_runtime(rt::sleep_for(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds))));
    if (!r) throw std::runtime_error(r.error());
  });
  // Drops a reference to `obj` on an engine thread (without the interpreter lock); returns the size of the
  // deferred-release queue right after the drop.
  m.def("drop_on_engine_thread", [](nb::handle obj) {
    auto ref = std::make_shared<PyRef>(PyRef::borrow(obj.ptr()));
    auto body = [](std::shared_ptr<PyRef> r) -> rt::Task<std::size_t> {
      co_await rt::yield_now();
      r->reset();
      co_return deferred_release_count();
    };
    auto task = body(std::move(ref));
    return block_on_context(std::move(task));
  });
  m.def("deferred_release_count", [] { return deferred_release_count(); });
}

int helper_exec(PyObject* module) {
  GilEntered entered;
  nanobind::detail::init(nullptr);
  try {
    // The test registry stands in for the workflow API's registry handle in the context variable.
    add_context_registry_reader(&read_test_registry);
    define_helpers(nb::borrow<nb::module_>(module));
    // The binding's other private items (stub metadata, self-test probes) live on the same module.
    init_class_support();
    return add_helper_items(module);
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return -1;
}

PyModuleDef_Slot g_helper_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&helper_exec)},
    {0, nullptr},
};

PyModuleDef g_helper_def = {
    PyModuleDef_HEAD_INIT, "_drovik_asyncio", "Private helpers of drovik: the asyncio bridge, stub metadata and self-test probes.", 0, nullptr,
    g_helper_slots,        nullptr,           nullptr,                                   nullptr,
};

}  // namespace
}  // namespace drovik::py

extern "C" PyMODINIT_FUNC PyInit__drovik_asyncio(void) { return PyModuleDef_Init(&drovik::py::g_helper_def); }
