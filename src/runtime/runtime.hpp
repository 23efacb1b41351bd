// The shared asynchronous run time: a process-wide multi-threaded io_context,
// a blocking-thread pool and the small machinery that the channel and lock
// primitives of this directory share (type-erased completion handlers that are
// always completed through their own executor).
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace drovik::rt {

template <class T = void>
using Task = asio::awaitable<T>;

// True on every thread that belongs to a run time: the async workers of either
// run time and the threads of their blocking pools.
bool on_runtime_thread();

// True in a process forked from one whose run time had started: the run time's threads did not come along, so
// the process cannot use it (callers refuse with kForkedRefused rather than hand it work that never runs).
bool forked_after_start() noexcept;
inline constexpr const char* kForkedRefused =
    "drovik cannot be used in a process forked after its run time started; start such processes with "
    "multiprocessing's 'spawn' or 'forkserver' method";

// True while the calling thread is driving a run time's scheduler (an async
// worker thread, outside `Runtime::block_in_place`). `Runtime::block_on`
// refuses to start on such a thread.
bool on_worker_thread();

// Handlers queued as continuations of the calling worker's current handler wait, in the thread's own queues,
// until that handler returns. A worker about to block outside Runtime::block_in_place (taking a lock whose
// holder may be waiting for one of those handlers) hands them to the shared queue first. Does nothing on other
// threads or when nothing is queued.
void hand_over_continuations();

// A thread that runs the handlers of an executor of its own (an event loop's thread that runs engine work) must
// keep running them while it blocks in a primitive's blocking wait: what it waits for may be queued behind it.
// Such a thread is served by a pump, found through the provider installed by the code that owns those threads.
class ThreadPump {
 public:
  virtual ~ThreadPump() = default;
  // Runs this thread's queued handlers until `ready()` returns true; `ready` is checked again whenever poke() has
  // been called meanwhile. `ready` must not be called with a lock held that a poking thread holds.
  virtual void run_until(const std::function<bool()>& ready) = 0;
  // Wakes run_until to check its condition again (any thread, any lock held).
  virtual void poke() = 0;
};

using PumpProvider = std::shared_ptr<ThreadPump> (*)();
// Installs the provider (once, at start-up); it returns the calling thread's pump, or null.
void set_pump_provider(PumpProvider provider) noexcept;
// The calling thread's pump, or null.
std::shared_ptr<ThreadPump> current_pump();

namespace detail {

// Move-only `void()` callable (std::function needs copyable targets).
class UniqueFunction {
 public:
  UniqueFunction() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
  UniqueFunction(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  void operator()() { impl_->call(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    template <class G>
    explicit Impl(G&& g) : f(std::forward<G>(g)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// A waiting handler's hold on its executor's outstanding work, kept only where it counts something: an executor
// that counts no work (the run time's own and a loop's, and strands of them) gives itself back unchanged when
// tracked work is preferred, and the handler's own copy of it is then all there is to hold. (A copy of its own
// would cost every waiting handler an executor's size.)
template <class Executor>
class WorkHold {
 public:
  using Work = std::decay_t<decltype(asio::prefer(std::declval<Executor>(), asio::execution::outstanding_work.tracked))>;

  explicit WorkHold(const Executor& ex) {
    Work work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    if constexpr (std::is_same_v<Work, Executor>) {
      if (work == ex) return;
    }
    work_ = std::make_unique<Work>(std::move(work));
  }
  void reset() noexcept { work_.reset(); }

 private:
  std::unique_ptr<Work> work_;
};


// count up while it waits, and `post` always runs the handler through its own
// associated executor (never inline), so a primitive may complete a waiter
// while holding its own mutex. It is posted, not deferred: a deferred handler
// waits in the completing thread's own queue until that thread's current
// handler returns, and a handler that then blocks in place (Python code
// called from a worker waiting on the run time) would wait for it for ever.
template <class... Args>
class ErasedHandler {
 public:
  ErasedHandler() = default;
  template <class H, class = std::enable_if_t<!std::is_same_v<std::decay_t<H>, ErasedHandler>>>
  explicit ErasedHandler(H&& h)
      : impl_(std::make_unique<Impl<std::decay_t<H>>>(std::forward<H>(h))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  // Completes the handler exactly once; later calls do nothing.
  void post(Args... args) {
    if (auto impl = std::move(impl_)) impl->post(Mode::post, std::move(args)...);
  }

  // As post, queued as a continuation of the calling thread's current handler: on a worker thread it runs
  // there once that handler returns, without waking another thread. Only for a completion made as the last act
  // of a handler that blocks no more (the trap described above).
  void defer(Args... args) {
    if (auto impl = std::move(impl_)) impl->post(Mode::defer, std::move(args)...);
  }

  // As defer, but run at once on the calling thread when its executor allows that (a strand that is free, from a
  // worker of its run time), else queued as defer does. Only with no lock held, as the last act of a handler that
  // blocks no more.
  void dispatch(Args... args) {
    if (auto impl = std::move(impl_)) impl->post(Mode::dispatch, std::move(args)...);
  }

 private:
  enum class Mode : unsigned char { post, defer, dispatch };
  struct Base {
    virtual ~Base() = default;
    virtual void post(Mode mode, Args&&... args) = 0;
  };
  template <class H>
  struct Impl final : Base {
    using Executor = asio::associated_executor_t<H>;
    explicit Impl(H&& hh) : h(std::move(hh)), work(asio::get_associated_executor(h)) {}
    void post(Mode mode, Args&&... args) override {
      auto ex = asio::get_associated_executor(h);
      auto run = [h = std::move(h), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); };
      switch (mode) {
        case Mode::post:
          asio::post(ex, std::move(run));
          break;
        case Mode::defer:
          asio::defer(ex, std::move(run));
          break;
        case Mode::dispatch:
          asio::dispatch(ex, std::move(run));
          break;
      }
    }
    H h;
    WorkHold<Executor> work;
  };
  std::unique_ptr<Base> impl_;
};

// Reports an exception that escaped a detached task (logged, then dropped).
void report_task_exception(std::string_view where, std::exception_ptr e) noexcept;

// True when `e` holds an asio::system_error with operation_aborted (the way a
// cancelled wait ends).
bool is_cancellation(std::exception_ptr e) noexcept;

// A pool of plain threads for blocking work. Grows by one thread whenever a job
// arrives and no thread is idle; a thread that stays idle for `idle_timeout`
// exits. Threads are detached and carry the run-time thread flag.
class BlockingPool {
 public:
  BlockingPool(std::string thread_name, std::size_t max_threads,
               std::chrono::milliseconds idle_timeout);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(UniqueFunction job);
  std::size_t thread_count() const;
  std::size_t idle_count() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

template <class R>
struct BlockingJob {
  std::mutex mu;
  bool claimed = false;  // the awaiter has been completed (result or cancellation)
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  ErasedHandler<std::error_code> handler;
};

template <class T>
struct BlockOnState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
};

template <class T>
Task<void> block_on_body(Task<T> t, BlockOnState<T>* st) {
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
    } else {
      value.emplace(co_await std::move(t));
    }
  } catch (...) {
    error = std::current_exception();
  }
  std::lock_guard lk(st->mu);
  st->error = error;
  st->value = std::move(value);
  st->done = true;
  st->cv.notify_all();  // under the lock: the waiter owns `st` once it sees done
}

template <class T>
Task<void> detached_body(Task<T> t) {
  try {
    co_await std::move(t);
  } catch (...) {
    report_task_exception("spawned task", std::current_exception());
  }
}

// Marks the calling thread for `block_in_place`; restores on destruction.
class LeaveWorker {
 public:
  LeaveWorker();
  ~LeaveWorker();
  LeaveWorker(const LeaveWorker&) = delete;
  LeaveWorker& operator=(const LeaveWorker&) = delete;
  bool was_worker() const { return was_worker_; }

 private:
  bool was_worker_;
};

}  // namespace detail

namespace detail {

// The continuations a worker queues while it runs a handler that came through a run time's executor wait in the
// worker's own queue, and the worker runs them, in order, as soon as that handler returns, before it looks at the
// shared queue again: a run's chain of hand-offs (a strand's next batch, a resumed coroutine) stays on one thread
// and wakes nobody. Jobs that block in place wait behind the other continuations. A worker that is about to
// block (see hand_over_continuations) hands what it holds to the shared queue, where idle workers take it.
using LocalJob = asio::detail::executor_function;

// True on a worker of `ctx`'s run time that is inside such a handler.
bool local_queue_open(const asio::io_context& ctx) noexcept;
// Called after work was queued on `ctx` for any thread to take: wakes a parked worker of its run time when no
// worker waits inside the scheduler (see Runtime).
void after_fork(asio::io_context& ctx) noexcept;
// Whether a worker of `ctx`'s run time is spinning for work (see Runtime) right now: a hint, read without a lock.
bool worker_spinning(const asio::io_context& ctx) noexcept;
// Hands `job` to the worker that spins for work, or, when none is left spinning, queues it for, and wakes, an idle
// worker (as a fork does).
void fork_to_spinner(asio::io_context& ctx, LocalJob job);
// Whether the calling thread holds its hand-offs to a run time (see HeldHandOffs), and holding one.
bool holding_hand_offs() noexcept;
void hold_hand_off(asio::io_context& ctx, LocalJob job);
// Queues a continuation (or, with `in_place`, a job that blocks in place) for the calling worker.
void queue_local(LocalJob job, bool in_place);

// Marks the calling thread as running a handler whose continuations it runs itself. The outermost scope of a
// thread runs them in drain(); one left by an exception hands them over instead.
class HandlerScope {
 public:
  HandlerScope() noexcept;
  ~HandlerScope();
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;
  void drain();

 private:
  bool outer_;
  int exceptions_;
};

template <class F>
struct Draining {
  F f;
  void operator()() {
    HandlerScope scope;
    f();
    scope.drain();
  }
};

}  // namespace detail

// The executor of a run time. Work that a worker hands on from inside a handler is its continuation: it waits in
// that worker's own queue and the worker runs it next, instead of waking another thread to take it (which the
// worker would mostly beat to it). Work handed on from any other thread, or from a worker blocked in place
// (whose handler does not return soon), is queued for, and wakes, an idle worker. An explicit preference for
// either relationship (asio::post, asio::defer) is kept on a worker.
class RuntimeExecutor {
 public:
  enum class Relation : unsigned char { automatic, fork, continuation };

  explicit RuntimeExecutor(asio::io_context& ctx, bool never = false, Relation rel = Relation::automatic) noexcept
      : bits_(reinterpret_cast<std::uintptr_t>(&ctx) | (never ? kNever : 0) |
              (static_cast<std::uintptr_t>(rel) << kRelShift)) {}

  asio::io_context& query(asio::execution::context_t) const noexcept { return context(); }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never() ? asio::execution::blocking_t(asio::execution::blocking.never)
                   : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  RuntimeExecutor require(asio::execution::blocking_t::never_t) const noexcept {
    return RuntimeExecutor(context(), true, relation());
  }
  RuntimeExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
    return RuntimeExecutor(context(), false, relation());
  }
  RuntimeExecutor prefer(asio::execution::relationship_t::fork_t) const noexcept {
    return RuntimeExecutor(context(), never(), Relation::fork);
  }
  RuntimeExecutor prefer(asio::execution::relationship_t::continuation_t) const noexcept {
    return RuntimeExecutor(context(), never(), Relation::continuation);
  }

  template <class F>
  void execute(F&& f) const {
    asio::io_context& ctx = context();
    const bool continuation = relation() != Relation::fork && on_worker_thread();
    if (continuation && never() && detail::local_queue_open(ctx)) {
      detail::queue_local(detail::LocalJob(std::forward<F>(f), std::allocator<void>()), false);
      return;
    }
    if (!continuation && detail::holding_hand_offs()) {
      detail::hold_hand_off(ctx, detail::LocalJob(std::forward<F>(f), std::allocator<void>()));
      return;
    }
    detail::Draining<std::decay_t<F>> job{std::forward<F>(f)};
    auto run = [&](const auto& ex) {
      if (never()) {
        asio::execution::execute(asio::require(ex, asio::execution::blocking.never), std::move(job));
      } else {
        asio::execution::execute(ex, std::move(job));
      }
    };
    if (continuation) {
      run(asio::prefer(ctx.get_executor(), asio::execution::relationship.continuation));
    } else if (detail::worker_spinning(ctx) && (never() || !ctx.get_executor().running_in_this_thread())) {
      // A worker that spins for work takes it straight away, and nobody needs waking. (A job that may run in
      // place, handed on from inside the scheduler, still does so.)
      detail::fork_to_spinner(ctx, detail::LocalJob(std::move(job), std::allocator<void>()));
    } else {
      run(ctx.get_executor());
      detail::after_fork(ctx);
    }
  }

  // Queues a job that blocks in place (see Runtime::spawn_in_place): on a worker, after its other continuations.
  template <class F>
  void execute_in_place(F&& f) const {
    if (on_worker_thread() && detail::local_queue_open(context())) {
      detail::queue_local(detail::LocalJob(std::forward<F>(f), std::allocator<void>()), true);
      return;
    }
    asio::require(*this, asio::execution::blocking.never).execute(std::forward<F>(f));
  }

  friend bool operator==(const RuntimeExecutor& a, const RuntimeExecutor& b) noexcept { return a.bits_ == b.bits_; }
  friend bool operator!=(const RuntimeExecutor& a, const RuntimeExecutor& b) noexcept { return !(a == b); }

 private:
  // One word, so that a strand of this executor fits in an any_io_executor without a heap block of its own: the
  // context's address with the blocking property and the relationship in its low bits.
  static constexpr std::uintptr_t kNever = 1;
  static constexpr unsigned kRelShift = 1;
  static constexpr std::uintptr_t kFlags = 7;
  static_assert(alignof(asio::io_context) > kFlags);

  asio::io_context& context() const noexcept { return *reinterpret_cast<asio::io_context*>(bits_ & ~kFlags); }
  bool never() const noexcept { return (bits_ & kNever) != 0; }
  Relation relation() const noexcept { return static_cast<Relation>((bits_ >> kRelShift) & 3); }

  std::uintptr_t bits_;
};

// Holds the work the calling thread (not a worker) hands to a run time while it lives, and hands it over when
// it ends or release() is called, whichever is first: a thread that sets something up in several parts can
// wake the worker that takes it once it is done, not after the first part. Code inside must not wait for that
// work; Runtime::block_on releases it first.
class HeldHandOffs {
 public:
  HeldHandOffs() noexcept;
  ~HeldHandOffs();
  HeldHandOffs(const HeldHandOffs&) = delete;
  HeldHandOffs& operator=(const HeldHandOffs&) = delete;
  // Hands over what the calling thread holds and stops holding (does nothing when it holds nothing).
  static void release();

 private:
  bool open_;
};

// A strand over `ex`. Over a run time's own executor it is a strand of that executor's concrete type, so that
// handing work to the strand neither allocates nor goes through a second type-erased executor; over any other
// executor, asio's strand of it.
asio::any_io_executor make_strand(const asio::any_io_executor& ex);

// A multi-threaded run time. Two exist per process, both built on first use
// and never torn down (leaked deliberately so that nothing races at exit).
//
// Idle workers: two wait inside the scheduler (one on its reactor, one for queued work, which the scheduler
// wakes first); the others park outside it, most recently idle on top. Work queued from outside a worker goes
// to the workers waiting inside; when none is left there, the most recently parked worker is woken, and so is
// one whenever a worker that waited inside starts a handler and leaves none waiting; a worker that has never run
// is started at that point instead when none is parked (the run time starts with the two that wait inside, and
// the rest come in as the work first needs them). Runs that follow one
// another thus go to the same worker, whose processor and caches are still warm, instead of rotating through
// every worker, each waking from a long sleep.
//
// A worker that runs out of work first spins for a moment (kSpinFor, holding no lock) before it waits like the
// others, while another worker waits inside the scheduler to take what is queued there meanwhile. At most one
// worker spins at a time. Work handed to the run time from outside its scheduler goes straight to the spinning
// worker, with no thread to wake: a caller that hands over one short job after another, each once the one before
// has ended, finds the worker that ran the last one still awake. Once the moment is over, an idle run time is
// quiet: every worker waits without running.
class Runtime {
 public:
  // The shared run time: up to max(2, hardware concurrency) workers named
  // "drovik-worker" (two at first, more as they are needed); its blocking pool threads are named "drovik-pool".
  static Runtime& shared();
  // The dedicated run time of the blocking wrappers: workers and pool threads
  // are all named "drovik-blocking".
  static Runtime& blocking_wrappers();
  // Whether shared() has been built already (does not build it).
  static bool shared_started();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return RuntimeExecutor(ctx_); }
  // The executor for work that should not wait behind the calling worker's own: from a worker as from any other
  // thread, it is queued for, and wakes, an idle worker.
  asio::any_io_executor fork_executor() { return RuntimeExecutor(ctx_, false, RuntimeExecutor::Relation::fork); }
  asio::io_context& context() { return ctx_; }
  // The workers the run time has at most; they are started as they are first needed (two at once).
  std::size_t worker_count() const { return workers_; }
  // The workers started so far.
  std::size_t started_workers() const;
  const std::string& thread_name() const { return name_; }
  detail::BlockingPool& blocking_pool() { return *pool_; }

  // Runs `t` detached on the run time; an escaping exception is logged and dropped.
  template <class T>
  void spawn(Task<T> t) {
    asio::co_spawn(fork_executor(), detail::detached_body(std::move(t)), asio::detached);
  }

  // Runs `t` on the run time and blocks the calling thread until it completes;
  // returns its value or rethrows its exception. Throws std::logic_error on a
  // thread that drives a run time's scheduler (see on_worker_thread()); use
  // block_in_place there first. Blocking-pool threads may call it.
  template <class T>
  T block_on(Task<T> t) {
    if (on_worker_thread()) throw std::logic_error(kBlockOnRefused);
    if (forked_after_start()) throw std::runtime_error(kForkedRefused);
    HeldHandOffs::release();
    detail::BlockOnState<T> st;
    asio::co_spawn(fork_executor(), detail::block_on_body(std::move(t), &st), asio::detached);
    std::unique_lock lk(st.mu);
    st.cv.wait(lk, [&] { return st.done; });
    if (st.error) std::rethrow_exception(st.error);
    if constexpr (!std::is_void_v<T>) return std::move(*st.value);
  }

  // Runs `f` on the calling thread. When that thread is an async worker of a
  // run time, a temporary replacement worker serves that run time meanwhile and
  // the thread counts as a non-worker (so block_on is allowed inside `f`).
  template <class F>
  static std::invoke_result_t<F> block_in_place(F&& f) {
    detail::LeaveWorker leave;
    std::optional<Replacement> repl;
    if (leave.was_worker()) {
      if (Runtime* rt = current()) repl.emplace(*rt);
    }
    return std::forward<F>(f)();
  }

  // Runs `f` on this run time's blocking pool and completes with its result
  // (or rethrows its exception). Cancelling the awaiter completes the await at
  // once with operation_aborted; a job that has not started by then is not run,
  // a running one runs to its end and its result is dropped.
  template <class F>
  Task<std::invoke_result_t<F>> spawn_blocking(F f) {
    using R = std::invoke_result_t<F>;
    auto job = std::make_shared<detail::BlockingJob<R>>();
    co_await start_blocking<R>(job, std::move(f), false);
    if (job->error) std::rethrow_exception(job->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
  }

  // As spawn_blocking, but `f` runs on a worker of this run time through block_in_place, queued as a
  // continuation: called from a worker, the job usually runs on that same worker once its current handler
  // returns, and the awaiter is resumed there too, so a short blocking call costs no thread hand-off. The
  // awaiter's executor (a strand, say) is free while `f` runs, as with the pool.
  template <class F>
  Task<std::invoke_result_t<F>> spawn_in_place(F f) {
    using R = std::invoke_result_t<F>;
    auto job = std::make_shared<detail::BlockingJob<R>>();
    co_await start_blocking<R>(job, std::move(f), true);
    if (job->error) std::rethrow_exception(job->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
  }

  // What spawn_in_place awaits, for a coroutine that keeps `job` and reads its outcome itself (`job->error`, then
  // `job->value`) once the await completes: one coroutine frame less per call. A cancelled await completes with
  // operation_aborted, as spawn_in_place's does.
  template <class R, class F>
  auto await_in_place(std::shared_ptr<detail::BlockingJob<R>> job, F f) {
    static_assert(std::is_same_v<std::invoke_result_t<F>, R>);
    return start_blocking<R>(std::move(job), std::move(f), true);
  }

  static constexpr const char* kBlockOnRefused =
      "cannot block on a task from a thread that is driving the run time's scheduler";

 private:
  Runtime(std::string name, std::string pool_name, std::size_t workers);
  ~Runtime() = default;
  void worker_main(bool counted_inside);
  // Spins for a job handed over meanwhile (see the class comment) and runs it: false when none came in time.
  bool spin_for_work();
  void run_handed_job(detail::LocalJob& job);

  // Keeps one more thread running the scheduler while it lives: a spare thread of the run time, woken or
  // started only when no spare that is already serving can stand in.
  class Replacement {
   public:
    explicit Replacement(Runtime& rt);
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

   private:
    Runtime& rt_;
  };
  struct Spares;
  static void spare_main(Runtime* rt);
  struct Idle;
  friend void detail::after_fork(asio::io_context& ctx) noexcept;
  friend bool detail::worker_spinning(const asio::io_context& ctx) noexcept;
  friend void detail::fork_to_spinner(asio::io_context& ctx, detail::LocalJob job);
  friend class detail::HandlerScope;
  void call_spare(std::unique_lock<std::mutex>& lk);

  template <class R, class F>
  auto start_blocking(std::shared_ptr<detail::BlockingJob<R>> job, F&& f, bool in_place) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [this, job, in_place, f = std::forward<F>(f)](auto handler) mutable {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.template emplace<BlockingCancel<R>>(std::weak_ptr<detail::BlockingJob<R>>(job));
          }
          {
            std::lock_guard lk(job->mu);
            job->handler = detail::ErasedHandler<std::error_code>(std::move(handler));
          }
          auto body = [job, in_place, f = std::move(f)]() mutable {
            {
              std::lock_guard lk(job->mu);
              if (job->claimed) return;  // abandoned before it started
            }
            std::exception_ptr error;
            try {
              if constexpr (std::is_void_v<R>) {
                if (in_place) {
                  block_in_place(f);
                } else {
                  f();
                }
              } else {
                job->value.emplace(in_place ? block_in_place(f) : f());
              }
            } catch (...) {
              error = std::current_exception();
            }
            detail::ErasedHandler<std::error_code> done;
            {
              std::lock_guard lk(job->mu);
              if (job->claimed) return;
              job->claimed = true;
              job->error = error;
              done = std::move(job->handler);
            }
            // The job's last act: its worker goes on with the awaiter, right here when the awaiter's executor is
            // free (no queue between the call's end and the code that reads its result). Only a thread that is
            // driving the scheduler does so: a thread that is itself blocked in place (running this handler
            // inline through a dispatch) would hold the awaiter until its own call returns.
            if (in_place && on_worker_thread()) {
              done.dispatch(std::error_code{});
            } else {
              done.post(std::error_code{});
            }
          };
          if (in_place) {
            // From a worker the job is its continuation; from any other thread it wakes an idle worker.
            RuntimeExecutor(ctx_).execute_in_place(std::move(body));
          } else {
            pool_->submit(std::move(body));
          }
        },
        asio::use_awaitable);
  }

  template <class R>
  struct BlockingCancel {
    std::weak_ptr<detail::BlockingJob<R>> job;
    void operator()(asio::cancellation_type_t type) {
      if (type == asio::cancellation_type::none) return;
      auto j = job.lock();
      if (!j) return;
      std::lock_guard lk(j->mu);
      if (j->claimed) return;
      j->claimed = true;
      j->handler.post(asio::error::operation_aborted);
    }
  };

  static Runtime* current();  // the run time whose worker this thread is

  std::string name_;
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::unique_ptr<detail::BlockingPool> pool_;
  std::unique_ptr<Spares> spares_;
  std::unique_ptr<Idle> idle_;
  // The spinning worker's mailbox: 0 while no worker spins, kSpinning while one spins for work, else the job
  // handed to it (a detail::LocalJob* it owns from then on).
  static constexpr std::uintptr_t kSpinning = 1;
  std::atomic<std::uintptr_t> spin_{0};
  std::size_t workers_;
};

// Completes after `d` on the awaiting coroutine's executor (cancellable).
Task<void> sleep_for(std::chrono::nanoseconds d);

// `d` in nanoseconds, saturating: a duration beyond their range is the longest wait they can count (a plain
// conversion would wrap a very long wait, such as a server's huge retry-after, round to one in the past), and a
// negative or NaN one is no wait.
template <class Rep, class Period>
std::chrono::nanoseconds saturating_nanos(std::chrono::duration<Rep, Period> d) {
  using std::chrono::nanoseconds;
  const std::chrono::duration<long double, std::nano> wide = d;
  if (!(wide.count() > 0)) return nanoseconds::zero();
  if (wide.count() >= static_cast<long double>(nanoseconds::max().count())) return nanoseconds::max();
  return std::chrono::duration_cast<nanoseconds>(d);
}

// A wait of any other unit: held in nanoseconds without wrapping (see saturating_nanos).
template <class Rep, class Period>
  requires(!std::is_same_v<std::chrono::duration<Rep, Period>, std::chrono::nanoseconds>)
Task<void> sleep_for(std::chrono::duration<Rep, Period> d) {
  return sleep_for(saturating_nanos(d));
}
// Reschedules the awaiting coroutine behind the work already queued.
Task<void> yield_now();

}  // namespace drovik::rt
