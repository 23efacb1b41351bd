// Interpreter-lock accounting shared by every binding file.
//
// - The calling thread's lock-nesting count: how many module entry points on this thread currently hold the
//   interpreter lock (an execution step, a GilAcquire). A GilRelease parks the count while the lock is away.
// - The deferred-release queue: Python objects dropped on a thread that does not hold the interpreter lock (an
//   engine worker releasing the last handle to a live object) are queued and released the next time module code
//   holds the lock, or by a pending call that the interpreter runs on its main thread, whichever comes first.
// - PyRef: an owned strong reference that may be dropped on any thread.
// - PyOnceCell: a process-global cell for an object created once (exception classes, cached modules); a thread that
//   finds another thread initialising it waits with the interpreter lock released.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>

namespace drovik::py {

// True while the interpreter can run code (initialised and not finalising).
bool interpreter_alive() noexcept;

// The calling thread's lock-nesting count.
int gil_nesting() noexcept;
// Entered whenever module code starts holding the lock; drains the deferred releases.
void gil_enter() noexcept;
void gil_exit() noexcept;

// Releases `obj` now when the calling thread holds the interpreter lock, else queues it. Never fails; after
// the interpreter has gone the reference is leaked on purpose.
void release_later(PyObject* obj) noexcept;
// Releases everything queued (interpreter lock held). Cheap when the queue is empty.
void drain_deferred_releases() noexcept;
// Number of references waiting in the queue.
std::size_t deferred_release_count() noexcept;

// Takes the interpreter lock for its lifetime (re-entrant: nothing happens to a lock already held).
//
// Once the interpreter has begun to shut down (see install_exit_guard), a thread that does not hold the lock
// never takes it again: it parks for good instead, because the interpreter would end it from inside the
// acquisition and the unwinding of an engine thread cannot be survived.
class GilAcquire {
 public:
  GilAcquire();
  ~GilAcquire();
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  bool counted_ = false;  // an acquisition from a thread that did not hold the lock
  PyGILState_STATE state_;
};

// Registers, at import, the exit hook that closes the interpreter to engine threads: from then on
// interpreter_alive() is false, new acquisitions park, and the hook waits (the lock let go, at most two
// seconds) for the acquisitions already under way to finish. Returns -1 with an exception set on failure.
int install_exit_guard();

// Never returns: the calling thread sleeps for the rest of the process.
[[noreturn]] void park_forever();

// Runs `call`, a call of Python code made on an engine thread with the interpreter lock held. An interpreter that
// shuts down ends every other thread that takes its lock back, from inside the acquisition (a Python function that
// sleeps, waits or is told to let the lock go does so all the time), by unwinding the thread's stack; the engine's
// frames above cannot be unwound (they let go of Python objects and need the lock to do so). Such a thread parks for
// good here instead, holding nothing: the interpreter lets go of its lock before it ends a thread. Wrap the bare
// Python call, with no object of its own inside `call` that unwinding would have to release.
template <class F>
auto call_parking_at_exit(F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
}

// Lets go of the interpreter lock for its lifetime when the calling thread holds it (else does nothing).
class GilRelease {
 public:
  GilRelease() noexcept;
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* saved_ = nullptr;
  int nesting_ = 0;
};

// Marks a module entry point that already holds the lock (counted, drains the queue).
class GilEntered {
 public:
  GilEntered() noexcept { gil_enter(); }
  ~GilEntered() { gil_exit(); }
  GilEntered(const GilEntered&) = delete;
  GilEntered& operator=(const GilEntered&) = delete;
};

// One owned strong reference. Creating and reading need the interpreter lock; dropping does not.
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* o) noexcept { return PyRef(o); }
  static PyRef borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // A new strong reference (interpreter lock held).
  PyObject* new_ref() const noexcept {
    Py_XINCREF(p_);
    return p_;
  }
  // Hands the reference over to the caller.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept {
    if (PyObject* o = std::exchange(p_, nullptr)) release_later(o);
  }

 private:
  explicit PyRef(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

// A process-global object created once. `get_or_init(init)` runs `init()` (returning a new reference, or nullptr
// with a Python error set) on the first call; later calls return the stored object (borrowed; it is never
// released). A thread that finds another thread initialising waits with the interpreter lock released; a
// re-entrant call on the initialising thread runs `init` again and the first value stored wins.
class PyOnceCell {
 public:
  PyOnceCell() = default;
  PyOnceCell(const PyOnceCell&) = delete;
  PyOnceCell& operator=(const PyOnceCell&) = delete;

  PyObject* peek() const noexcept { return value_.load(std::memory_order_acquire); }

  template <class F>
  PyObject* get_or_init(F&& init) {
    if (PyObject* v = peek()) return v;
    return slow_path(&invoke<F>, &init);
  }

 private:
  template <class F>
  static PyObject* invoke(void* f) {
    return (*static_cast<F*>(f))();
  }
  PyObject* slow_path(PyObject* (*call)(void*), void* f);

  std::atomic<PyObject*> value_{nullptr};
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  std::thread::id owner_{};
};

}  // namespace drovik::py
