#include "py/gil.hpp"

#include "local/ggml_work.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace drovik::py {

namespace {

thread_local int t_nesting = 0;

std::atomic<bool> g_closed{false};    // the interpreter is shutting down: engine threads keep out
std::atomic<int> g_acquiring{0};      // acquisitions from threads that did not hold the lock, under way
std::thread::id g_closing_thread;     // written before g_closed is set

PyObject* close_to_engine_threads(PyObject*, PyObject*) {
  g_closing_thread = std::this_thread::get_id();
  g_closed.store(true, std::memory_order_seq_cst);
  // A process forked once the run time had started has none of its threads: the counts it inherited name
  // acquisitions and computations under way in the parent, which nothing here would ever end.
  if (rt::forked_after_start()) Py_RETURN_NONE;
  Py_BEGIN_ALLOW_THREADS
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (g_acquiring.load(std::memory_order_seq_cst) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A local engine's computation still running when the process's exit handlers free the engine libraries' data
  // would crash the process: the running ones stop, and the exit waits for them.
  local::stop_ggml_work(std::chrono::seconds(10));
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef g_exit_hook_def = {"_drovik_exit_guard", &close_to_engine_threads, METH_NOARGS, nullptr};

struct DeferredQueue {
  std::mutex mu;
  std::vector<PyObject*> items;
  std::atomic<bool> pending{false};
  std::atomic<bool> pending_call_scheduled{false};
};

DeferredQueue& queue() {
  static DeferredQueue* q = new DeferredQueue();  // never torn down: engine threads may push at exit
  return *q;
}

int drain_pending_call(void*) {
  queue().pending_call_scheduled.store(false, std::memory_order_release);
  drain_deferred_releases();
  return 0;
}

}  // namespace

void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool interpreter_alive() noexcept {
  if (g_closed.load(std::memory_order_acquire)) return false;
  if (!Py_IsInitialized()) return false;
#if PY_VERSION_HEX >= 0x030D0000
  return !Py_IsFinalizing();
#else
  return !_Py_IsFinalizing();
#endif
}

int gil_nesting() noexcept { return t_nesting; }

void gil_enter() noexcept {
  ++t_nesting;
  drain_deferred_releases();
}

void gil_exit() noexcept { --t_nesting; }

void release_later(PyObject* obj) noexcept {
  if (!obj) return;
  if (!interpreter_alive()) return;  // the interpreter is gone or going: leak
  if (PyGILState_Check()) {
    Py_DECREF(obj);
    return;
  }
  DeferredQueue& q = queue();
  {
    std::lock_guard lk(q.mu);
    q.items.push_back(obj);
    q.pending.store(true, std::memory_order_release);
  }
  // Make sure the queue is drained even if no module code runs for a while.
  if (!q.pending_call_scheduled.exchange(true, std::memory_order_acq_rel)) {
    if (Py_AddPendingCall(&drain_pending_call, nullptr) != 0) {
      q.pending_call_scheduled.store(false, std::memory_order_release);
    }
  }
}

void drain_deferred_releases() noexcept {
  DeferredQueue& q = queue();
  if (!q.pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> items;
  {
    std::lock_guard lk(q.mu);
    items.swap(q.items);
    q.pending.store(false, std::memory_order_release);
  }
  // Releasing may run finalisers that drop more objects; those go straight through (the lock is held).
  for (PyObject* o : items) Py_DECREF(o);
}

std::size_t deferred_release_count() noexcept {
  DeferredQueue& q = queue();
  std::lock_guard lk(q.mu);
  return q.items.size();
}

namespace {

// A run-time thread keeps the interpreter's state for it from its first acquisition until it ends: creating and
// deleting that state on every acquisition (what a bare PyGILState_Ensure/Release pair does on a thread that has
// none) maps and unmaps the state's frame stack each time, and a plain step runs one acquisition per call.
// The state is held by one extra, never-released PyGILState_Ensure; the thread's end releases it (the lock is
// taken for that, unless the interpreter has gone or is closing, when the state is left to the interpreter).
struct KeptThreadState {
  bool kept = false;
  ~KeptThreadState() {
    if (!kept) return;
    g_acquiring.fetch_add(1, std::memory_order_seq_cst);
    if (!g_closed.load(std::memory_order_seq_cst) && interpreter_alive()) {
      (void)PyGILState_Ensure();
      PyGILState_Release(PyGILState_LOCKED);    // keeps the lock: the state must be current for the next one
      PyGILState_Release(PyGILState_UNLOCKED);  // the kept one: deletes the state and lets the lock go
    }
    g_acquiring.fetch_sub(1, std::memory_order_seq_cst);
  }
};

thread_local KeptThreadState t_kept_state;

// A run-time thread that finds the lock held waits for it a short while by spinning before it waits on the lock
// itself: the holder is most often the loop's thread about to let go of it in its selector (it has just handed this
// thread its work), and a thread asleep on the lock takes a wake-up, several times that wait, to get going again.
// One thread spins at a time (the others wait on the lock as before), and a spin that runs out means a holder that
// keeps the lock: that thread then waits on the lock at once for a while.
constexpr auto kHolderSpin = std::chrono::microseconds(50);
constexpr auto kNoSpinAfterMiss = std::chrono::milliseconds(20);
thread_local std::chrono::steady_clock::time_point t_spin_again{};
std::atomic<bool> g_spinning{false};

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

void spin_for_holder() noexcept {
#if PY_VERSION_HEX < 0x030C0000
  // Up to 3.11 the holder's thread state is process-wide: null while no thread holds the lock.
  if (!_PyThreadState_UncheckedGet()) return;
  if (g_spinning.load(std::memory_order_relaxed) || g_spinning.exchange(true, std::memory_order_acquire)) return;
  const auto start = std::chrono::steady_clock::now();
  if (start >= t_spin_again) {
    const auto until = start + kHolderSpin;
    for (;;) {
      for (int i = 0; i < 32; ++i) cpu_relax();
      if (!_PyThreadState_UncheckedGet()) break;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) {
        t_spin_again = now + kNoSpinAfterMiss;
        break;
      }
    }
  }
  g_spinning.store(false, std::memory_order_release);
#endif
}

}  // namespace

// Not noexcept: should a thread still be ended by the interpreter from inside the acquisition, its stack
// unwinds through here.
GilAcquire::GilAcquire() : counted_(!PyGILState_Check()) {
  if (counted_) {
    g_acquiring.fetch_add(1, std::memory_order_seq_cst);
    if (g_closed.load(std::memory_order_seq_cst)) {
      g_acquiring.fetch_sub(1, std::memory_order_seq_cst);
      park_forever();
    }
  }
  // The lock's holder may be waiting for a handler this worker has queued behind the current one.
  if (counted_) rt::hand_over_continuations();
  if (counted_ && rt::on_runtime_thread()) spin_for_holder();
  const bool keep = counted_ && rt::on_runtime_thread() && PyGILState_GetThisThreadState() == nullptr;
  state_ = PyGILState_Ensure();
  if (keep) {
    (void)PyGILState_Ensure();
    t_kept_state.kept = true;
  }
  gil_enter();
}

GilAcquire::~GilAcquire() {
  gil_exit();
  // A call made while the lock was held may have let it go and been ended while taking it back: another
  // thread's state is then the current one, and there is nothing to release.
  if (PyGILState_GetThisThreadState() == _PyThreadState_UncheckedGet()) PyGILState_Release(state_);
  if (counted_) g_acquiring.fetch_sub(1, std::memory_order_seq_cst);
}

int install_exit_guard() {
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (!atexit) return -1;
  PyObject* hook = PyCFunction_New(&g_exit_hook_def, nullptr);
  PyObject* r = hook ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(r);
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  return r ? 0 : -1;
}

GilRelease::GilRelease() noexcept {
  if (PyGILState_Check()) {
    nesting_ = std::exchange(t_nesting, 0);
    saved_ = PyEval_SaveThread();
  }
}

GilRelease::~GilRelease() {
  if (saved_) {
    // Taking the lock back after shutdown began would let the interpreter end this thread inside a
    // destructor; only the thread that shuts the interpreter down goes on.
    if (g_closed.load(std::memory_order_seq_cst) && std::this_thread::get_id() != g_closing_thread) park_forever();
    PyEval_RestoreThread(saved_);
    t_nesting = nesting_;
    drain_deferred_releases();
  }
}

PyObject* PyOnceCell::slow_path(PyObject* (*call)(void*), void* f) {
  const auto me = std::this_thread::get_id();
  {
    std::unique_lock lk(mu_);
    if (PyObject* v = peek()) return v;
    if (busy_ && owner_ != me) {
      // Another thread is creating the object: wait without the interpreter lock, which that thread may need.
      lk.unlock();
      {
        GilRelease nogil;
        std::unique_lock wait_lk(mu_);
        cv_.wait(wait_lk, [&] { return !busy_; });
      }
      if (PyObject* v = peek()) return v;
      lk.lock();
      if (PyObject* v = peek()) return v;
    }
    if (!busy_) {
      busy_ = true;
      owner_ = me;
    }
  }
  // Runs with the interpreter lock held; a re-entrant call on this thread comes back here and runs `init` itself.
  PyObject* made = call(f);
  std::lock_guard lk(mu_);
  if (PyObject* v = peek()) {
    Py_XDECREF(made);  // a re-entrant call stored first
    if (owner_ == me) {
      busy_ = false;
      owner_ = {};
      cv_.notify_all();
    }
    return v;
  }
  if (owner_ == me) {
    busy_ = false;
    owner_ = {};
  }
  if (made) value_.store(made, std::memory_order_release);
  cv_.notify_all();
  return made;
}

}  // namespace drovik::py
