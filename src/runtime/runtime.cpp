#include "runtime/runtime.hpp"

#include "runtime/log.hpp"
#include "runtime/spin_watch.hpp"
#include "runtime/strand_maker.hpp"
#include "runtime/util.hpp"

#include <pthread.h>
#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <deque>
#include <typeinfo>

namespace drovik::rt {

namespace {

thread_local bool t_runtime_thread = false;  // worker or pool thread of any run time
thread_local bool t_worker = false;          // currently driving a scheduler
thread_local Runtime* t_current = nullptr;   // the run time whose worker this thread is

// A worker's own queues (see detail::HandlerScope): continuations, and behind them jobs that block in place.
struct LocalQueues {
  std::deque<detail::LocalJob> next;
  std::deque<detail::LocalJob> in_place;
  int depth = 0;  // handler scopes open on this thread
};
thread_local LocalQueues t_local;

// The hand-offs a thread holds (see HeldHandOffs): each with the context it goes to.
struct HeldJobs {
  bool open = false;
  std::vector<std::pair<asio::io_context*, detail::LocalJob>> jobs;
};
thread_local HeldJobs t_held;

std::atomic<bool> g_shared_started{false};

// Set in the child of a fork made once a run time had started its threads: none of them exists in the child, so
// nothing handed to a run time there would ever run.
std::atomic<bool> g_forked_after_start{false};
void note_fork_in_child() { g_forked_after_start.store(true, std::memory_order_relaxed); }

// Every run time, so that its executor (which carries only the context) reaches its idle workers.
std::atomic<Runtime*> g_runtimes[4];

thread_local bool t_inside = false;  // this worker counts as waiting inside its run time's scheduler

// Named by the creator, so the name is in place as soon as the thread exists.
void name_thread(std::thread& t, const std::string& name) {
  // Linux limits thread names to 15 characters.
  std::string n = name.substr(0, 15);
  pthread_setname_np(t.native_handle(), n.c_str());
}

std::size_t default_workers() {
  unsigned n = available_processors();
  return n < 2 ? 2 : n;
}

}  // namespace

bool on_runtime_thread() {
  return t_runtime_thread;
}
bool on_worker_thread() {
  return t_worker;
}

Runtime* Runtime::current() {
  return t_current;
}

namespace detail {

void report_task_exception(std::string_view where, std::exception_ptr e) noexcept {
  if (!e) return;
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  try {
    log::event("drovik::runtime", log::Level::Error, "task ended with an exception",
               {{"task", where}, {"error", what}});
  } catch (...) {
  }
}

bool is_cancellation(std::exception_ptr e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

LeaveWorker::LeaveWorker() : was_worker_(t_worker) {
  t_worker = false;
}
LeaveWorker::~LeaveWorker() {
  t_worker = was_worker_;
}

struct BlockingPool::State {
  std::string name;
  std::size_t max_threads;
  std::chrono::milliseconds idle_timeout;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<UniqueFunction> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
};

namespace {

void pool_thread_main(std::shared_ptr<BlockingPool::State> st) {
  t_runtime_thread = true;
  t_worker = false;
  std::unique_lock lk(st->mu);
  for (;;) {
    while (st->jobs.empty()) {
      ++st->idle;
      bool got = st->cv.wait_for(lk, st->idle_timeout, [&] { return !st->jobs.empty(); });
      --st->idle;
      if (!got) {
        --st->threads;
        return;
      }
    }
    {
      UniqueFunction job = std::move(st->jobs.front());
      st->jobs.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
        report_task_exception("blocking job", std::current_exception());
      }
    }  // the job is destroyed before the lock is taken again
    lk.lock();
  }
}

}  // namespace

BlockingPool::BlockingPool(std::string thread_name, std::size_t max_threads,
                           std::chrono::milliseconds idle_timeout)
    : st_(std::make_shared<State>()) {
  st_->name = std::move(thread_name);
  st_->max_threads = max_threads == 0 ? 1 : max_threads;
  st_->idle_timeout = idle_timeout;
}

void BlockingPool::submit(UniqueFunction job) {
  std::lock_guard lk(st_->mu);
  st_->jobs.push_back(std::move(job));
  if (st_->jobs.size() > st_->idle && st_->threads < st_->max_threads) {
    ++st_->threads;
    try {
      std::thread t(pool_thread_main, st_);
      name_thread(t, st_->name);
      t.detach();
    } catch (const std::system_error& e) {
      --st_->threads;
      report_task_exception("starting a blocking-pool thread", std::current_exception());
    }
  } else {
    st_->cv.notify_one();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lk(st_->mu);
  return st_->threads;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lk(st_->mu);
  return st_->idle;
}

}  // namespace detail

// The stand-ins of workers that block in place. `blocked` counts the workers blocked in place now. Up to
// `allowance` of them (half the workers, rounded down) need no stand-in: the other half go on driving the
// scheduler, and waking a spare for every short blocking call (each plain step runs in one) would cost a thread
// wake-up each time. Beyond that, one spare thread serves the scheduler per blocked worker, and parks
// otherwise. A spare that is serving stays while the run time keeps it busy, so a worker that blocks in place
// again soon after finds its stand-in still serving and wakes nobody.
struct Runtime::Spares {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t blocked = 0;    // workers blocked in place
  std::size_t allowance = 0;  // blocked workers that need no stand-in
  std::size_t serving = 0;    // spares driving the scheduler
  std::size_t parked = 0;     // spares waiting on `cv`
  std::size_t called = 0;     // spares notified or started that have not looked at the counts yet
  std::string name;
  std::size_t wanted() const { return blocked > allowance ? blocked - allowance : 0; }
};

// See the class comment. `inside` counts the workers that wait inside the scheduler, or are on their way there;
// it only changes under `mu` (and is read without it on the path that queues work). Whenever a worker is
// parked, at least one counts as inside, so work queued for any thread always reaches one that takes it.
struct Runtime::Idle {
  static constexpr int kInside = 2;
  struct Parked {
    std::condition_variable cv;
    bool woken = false;
  };
  std::mutex mu;
  std::atomic<int> inside{0};
  std::vector<Parked*> parked;  // the most recently parked last
  std::atomic<std::chrono::steady_clock::rep> spin_held_off_until{0};  // no worker spins before then

  // The run time's workers are started as they are first needed: those beyond the first kInside come in where a
  // parked worker would be woken and none is parked. A process whose engine work all runs on its own threads
  // (runs of coroutine steps on the caller's loop) thus keeps two, not one per processor. `unstarted` counts the
  // workers not started yet (mu held).
  Runtime* rt = nullptr;
  std::size_t unstarted = 0;

  // Whether a worker can be woken (or started) to count as inside (mu held).
  bool can_wake() const { return !parked.empty() || unstarted > 0; }
  // Wakes the most recently parked worker, or starts one when none is parked; it counts as inside from now on
  // (mu held).
  void wake_top() {
    if (parked.empty()) {
      start_worker();
      return;
    }
    Parked* p = parked.back();
    parked.pop_back();
    inside.fetch_add(1);
    p->woken = true;
    p->cv.notify_one();
  }
  void start_worker() noexcept;
  // Counts the calling worker as inside, or parks it until it is woken so (mu held through `lk`).
  void wait_turn(std::unique_lock<std::mutex>& lk, Parked& self) {
    if (inside.load() < kInside) {
      inside.fetch_add(1);
    } else {
      self.woken = false;
      parked.push_back(&self);
      self.cv.wait(lk, [&] { return self.woken; });
    }
    t_inside = true;
  }
  // The calling worker no longer waits inside: one parked worker takes its place when none is left there.
  void leave() noexcept {
    t_inside = false;
    std::lock_guard lk(mu);
    if (inside.fetch_sub(1) == 1 && can_wake()) wake_top();
  }
};

void Runtime::Idle::start_worker() noexcept {
  if (unstarted == 0) return;
  --unstarted;
  inside.fetch_add(1);
  try {
    Runtime* r = rt;
    std::thread t([r] { r->worker_main(true); });
    name_thread(t, r->name_);
    t.detach();
  } catch (...) {
    inside.fetch_sub(1);
    ++unstarted;
    detail::report_task_exception("starting a run-time worker", std::current_exception());
  }
}

namespace {
// How long a serving spare waits for one handler before it looks at the counts again, and how long a parked
// spare stays before its thread ends.
constexpr auto kSpareServeSlice = std::chrono::milliseconds(20);
constexpr auto kSpareIdleLife = std::chrono::seconds(10);
// How long a worker that ran out of work spins for more before it waits (see Runtime).
constexpr auto kSpinFor = std::chrono::microseconds(100);

// Once a spinning worker lost its processor (see SpinWatch), no worker spins for kSpinHoldOff.
constexpr auto kSpinHoldOff = std::chrono::milliseconds(20);

// How often at most a worker that goes to sleep hands the heap's free pages back to the system (see
// hand_back_free_pages).
constexpr auto kHandBackEvery = std::chrono::seconds(1);

// glibc gives each thread that allocates an arena of its own (up to eight per processor), and memory freed in an
// arena stays with the process until it is trimmed: over a long run, blocks that one thread allocates and
// another frees leave free pages scattered in every arena. A worker about to sleep (the process has nothing for it
// to do just now) hands them back for all arenas, at most once per kHandBackEvery over the process, so that the
// resident set follows what is in use instead of the most that ever was.
void hand_back_free_pages() noexcept {
#if defined(__GLIBC__)
  static std::atomic<std::int64_t> next{0};
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t due = next.load(std::memory_order_relaxed);
  if (now < due) return;
  const std::int64_t later = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kHandBackEvery).count();
  if (!next.compare_exchange_strong(due, later, std::memory_order_relaxed)) return;
  malloc_trim(0);
#endif
}

long involuntary_switches() noexcept {
  rusage use{};
  return getrusage(RUSAGE_THREAD, &use) == 0 ? use.ru_nivcsw : -1;
}

// Tells the processor that the calling thread busy-waits (lets a sibling hyper-thread run, saves power).
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

Runtime* runtime_of(const asio::io_context& ctx) noexcept {
  for (auto& slot : g_runtimes) {
    Runtime* rt = slot.load(std::memory_order_acquire);
    if (!rt || &rt->context() == &ctx) return rt;
  }
  return nullptr;
}
}  // namespace

Runtime::Runtime(std::string name, std::string pool_name, std::size_t workers)
    : name_(std::move(name)),
      ctx_(static_cast<int>(workers)),
      guard_(asio::make_work_guard(ctx_)),
      pool_(std::make_unique<detail::BlockingPool>(std::move(pool_name), 512,
                                                   std::chrono::seconds(10))),
      spares_(std::make_unique<Spares>()),
      idle_(std::make_unique<Idle>()),
      workers_(workers) {
  for (auto& slot : g_runtimes) {
    Runtime* none = nullptr;
    if (slot.compare_exchange_strong(none, this)) break;
  }
  static const bool at_fork = (pthread_atfork(nullptr, nullptr, &note_fork_in_child), true);
  (void)at_fork;
  spares_->name = name_;
  spares_->allowance = workers / 2;
  // The workers that wait inside the scheduler from the start; the others come in when first needed (see Idle).
  const std::size_t initial = std::min<std::size_t>(workers, Idle::kInside);
  idle_->rt = this;
  idle_->unstarted = workers - initial;
  for (std::size_t i = 0; i < initial; ++i) {
    std::thread t([this] { worker_main(false); });
    name_thread(t, name_);
    t.detach();
  }
}

void Runtime::worker_main(bool counted_inside) {
  t_runtime_thread = true;
  t_worker = true;
  t_current = this;
  Idle& idle = *idle_;
  Idle::Parked self;
  if (counted_inside) {
    // Started in place of a parked worker: it counts as inside already and goes straight to the scheduler.
    t_inside = true;
    try {
      ctx_.run_one();
    } catch (...) {
      detail::report_task_exception("run-time handler", std::current_exception());
    }
    if (t_inside) idle.leave();
  }
  for (;;) {
    try {
      ctx_.poll();  // what is ready now, before this worker counts as idle
      if (spin_for_work()) continue;
      hand_back_free_pages();
      {
        std::unique_lock lk(idle.mu);
        idle.wait_turn(lk, self);
      }
      ctx_.run_one();  // waits inside the scheduler; the handler it runs ends the wait (see HandlerScope)
    } catch (...) {
      detail::report_task_exception("run-time handler", std::current_exception());
    }
    if (t_inside) idle.leave();  // a handler that did not come through the run time's executor, or an exception
  }
}

std::size_t Runtime::started_workers() const {
  std::lock_guard lk(idle_->mu);
  return workers_ - idle_->unstarted;
}

bool Runtime::spin_for_work() {
  // Only while another worker waits inside the scheduler, which takes what is queued there meanwhile, and not
  // for a while after a spin was cut short by the system.
  if (idle_->inside.load() == 0) return false;
  auto now = std::chrono::steady_clock::now();
  if (now.time_since_epoch().count() < idle_->spin_held_off_until.load(std::memory_order_relaxed)) return false;
  std::uintptr_t got = 0;
  if (!spin_.compare_exchange_strong(got, kSpinning, std::memory_order_acq_rel)) return false;
  const auto until = now + kSpinFor;
  SpinWatch watch;
  for (unsigned i = 1;; ++i) {
    cpu_relax();
    got = spin_.load(std::memory_order_acquire);
    if (got != kSpinning) break;
    if (i % 16 != 0) continue;
    now = std::chrono::steady_clock::now();
    const bool preempted = watch.lost_processor(now);
    if (preempted) {
      idle_->spin_held_off_until.store((now + kSpinHoldOff).time_since_epoch().count(), std::memory_order_relaxed);
    }
    if (preempted || now >= until) {
      if (spin_.compare_exchange_strong(got, 0, std::memory_order_acq_rel)) return false;
      break;  // a job came in just now: `got` holds it
    }
  }
  spin_.store(0, std::memory_order_release);
  std::unique_ptr<detail::LocalJob> job(reinterpret_cast<detail::LocalJob*>(got));
  run_handed_job(*job);
  return true;
}

// Runs a job handed to this worker as the scheduler would run a handler it took from its queue: inside the
// scheduler's thread context, so that the job's continuations queue on this thread and its handler memory is
// recycled here. What the job queues as continuations runs here next; should one of them throw, the rest go to
// the shared queue.
void Runtime::run_handed_job(detail::LocalJob& job) {
  auto& sched = asio::use_service<asio::detail::scheduler>(ctx_);
  asio::detail::scheduler_thread_info info;
  info.private_outstanding_work = 0;
  asio::detail::call_stack<asio::detail::thread_context, asio::detail::thread_info_base>::context here(&sched, info);
  struct HandOver {
    asio::detail::scheduler& sched;
    asio::detail::scheduler_thread_info& info;
    asio::io_context& ctx;
    ~HandOver() {
      if (info.private_op_queue.empty()) return;
      for (; info.private_outstanding_work > 0; --info.private_outstanding_work) sched.work_started();
      sched.post_deferred_completions(info.private_op_queue);
      detail::after_fork(ctx);
    }
  } hand_over{sched, info, ctx_};
  job();
  // Each continuation counts as work of this thread's own until it has run.
  while (!info.private_op_queue.empty()) {
    asio::detail::scheduler_operation* op = info.private_op_queue.front();
    info.private_op_queue.pop();
    --info.private_outstanding_work;
    op->complete(&sched, asio::error_code(), 0);
    info.rethrow_pending_exception();
  }
}

bool SpinWatch::lost_processor(Clock::time_point now) noexcept {
  if (switches_ < 0) {
    switches_ = involuntary_switches();
    last_ = Clock::now();
    return false;
  }
  const auto gap = now - std::exchange(last_, now);
  if (gap < kGap) return false;
  if (gap >= kLost) return true;
  const long switches = involuntary_switches();
  last_ = Clock::now();  // the call's own time is no gap
  return switches != switches_;
}

Runtime& Runtime::shared() {
  // Leaked on purpose: lives for the process, so nothing races at exit.
  static Runtime* rt = [] {
    auto* r = new Runtime("drovik-worker", "drovik-pool", default_workers());
    g_shared_started.store(true, std::memory_order_release);
    return r;
  }();
  return *rt;
}

Runtime& Runtime::blocking_wrappers() {
  static Runtime* rt = new Runtime("drovik-blocking", "drovik-blocking", default_workers());
  return *rt;
}

bool Runtime::shared_started() {
  return g_shared_started.load(std::memory_order_acquire);
}

bool forked_after_start() noexcept { return g_forked_after_start.load(std::memory_order_relaxed); }


// Wakes or starts one spare when the spares serving and on their way fall short of `wanted` (lock held).
void Runtime::call_spare(std::unique_lock<std::mutex>& lk) {
  Spares& sp = *spares_;
  if (sp.serving + sp.called >= sp.wanted()) return;
  if (sp.parked > sp.called) {
    ++sp.called;
    sp.cv.notify_one();
    return;
  }
  ++sp.called;
  try {
    std::thread t(&Runtime::spare_main, this);
    name_thread(t, sp.name);
    t.detach();
  } catch (const std::system_error&) {
    --sp.called;
    lk.unlock();
    detail::report_task_exception("starting a run-time spare thread", std::current_exception());
    lk.lock();
  }
}

void Runtime::spare_main(Runtime* rt) {
  t_runtime_thread = true;
  t_worker = true;
  t_current = rt;
  Spares& sp = *rt->spares_;
  std::unique_lock lk(sp.mu);
  if (sp.called) --sp.called;
  for (;;) {
    while (sp.serving >= sp.wanted()) {
      ++sp.parked;
      bool timed_out = sp.cv.wait_for(lk, kSpareIdleLife) == std::cv_status::timeout;
      --sp.parked;
      if (sp.called) --sp.called;
      if (timed_out && sp.serving >= sp.wanted()) return;
    }
    ++sp.serving;
    rt->call_spare(lk);  // more may be wanted than this one (a notification can be lost to a spurious wake-up)
    // A spare leaves the scheduler only after a slice in which it ran nothing: after a handler, the handler's
    // continuations sit in the queue without any thread woken for them, and only a thread that goes on
    // serving takes them.
    for (;;) {
      lk.unlock();
      std::size_t ran = 1;
      try {
        ran = rt->ctx_.run_one_for(kSpareServeSlice);
      } catch (...) {
        detail::report_task_exception("run-time handler", std::current_exception());
      }
      lk.lock();
      if (ran == 0 && sp.serving > sp.wanted()) break;
    }
    --sp.serving;
  }
}

namespace {

// Handlers that this thread queued as continuations of its current handler wait in the thread's own queue until
// that handler returns. A thread about to block in place hands them (and the work they count for) to the shared
// queue, where its stand-in takes them: one of them may be what the blocking call waits for.
void hand_over_continuations(asio::io_context& ctx) {
  auto& sched = asio::use_service<asio::detail::scheduler>(ctx);
  auto* info = static_cast<asio::detail::scheduler_thread_info*>(
      asio::detail::call_stack<asio::detail::thread_context, asio::detail::thread_info_base>::contains(&sched));
  if (!info || info->private_op_queue.empty()) return;
  for (; info->private_outstanding_work > 0; --info->private_outstanding_work) sched.work_started();
  sched.post_deferred_completions(info->private_op_queue);
  detail::after_fork(ctx);
}

// Queues `job` for, and wakes, an idle worker of `ctx`.
void fork_to(asio::io_context& ctx, detail::LocalJob job) {
  RuntimeExecutor(ctx, true, RuntimeExecutor::Relation::fork).execute(std::move(job));
}

// Hands the calling worker's own queues to the shared queue, each job waking an idle worker.
void hand_over_local(asio::io_context& ctx) {
  for (auto* q : {&t_local.next, &t_local.in_place}) {
    while (!q->empty()) {
      detail::LocalJob job = std::move(q->front());
      q->pop_front();
      fork_to(ctx, std::move(job));
    }
  }
}

// Everything the calling worker holds for later: asio's continuations of its handler and its own queues.
void hand_over_all(asio::io_context& ctx) {
  hand_over_continuations(ctx);
  hand_over_local(ctx);
}

}  // namespace

namespace detail {

void after_fork(asio::io_context& ctx) noexcept {
  Runtime* rt = runtime_of(ctx);
  if (!rt) return;
  Runtime::Idle& idle = *rt->idle_;
  if (idle.inside.load() > 0) return;  // the scheduler wakes one of those
  try {
    std::lock_guard lk(idle.mu);
    if (idle.inside.load() == 0 && idle.can_wake()) idle.wake_top();
  } catch (...) {
  }
}

bool worker_spinning(const asio::io_context& ctx) noexcept {
  Runtime* rt = runtime_of(ctx);
  return rt && rt->spin_.load(std::memory_order_relaxed) == Runtime::kSpinning;
}

void fork_to_spinner(asio::io_context& ctx, LocalJob job) {
  if (Runtime* rt = runtime_of(ctx)) {
    auto held = std::make_unique<LocalJob>(std::move(job));
    std::uintptr_t spinning = Runtime::kSpinning;
    if (rt->spin_.compare_exchange_strong(spinning, reinterpret_cast<std::uintptr_t>(held.get()),
                                          std::memory_order_acq_rel)) {
      held.release();  // the spinning worker's now
      return;
    }
    asio::execution::execute(asio::require(ctx.get_executor(), asio::execution::blocking.never), std::move(*held));
  } else {
    asio::execution::execute(asio::require(ctx.get_executor(), asio::execution::blocking.never), std::move(job));
  }
  after_fork(ctx);
}

bool local_queue_open(const asio::io_context& ctx) noexcept {
  return t_local.depth > 0 && t_current && &t_current->context() == &ctx;
}

void queue_local(LocalJob job, bool in_place) {
  (in_place ? t_local.in_place : t_local.next).push_back(std::move(job));
}

HandlerScope::HandlerScope() noexcept : outer_(t_local.depth == 0), exceptions_(std::uncaught_exceptions()) {
  ++t_local.depth;
  if (t_inside && t_current) t_current->idle_->leave();
}

HandlerScope::~HandlerScope() {
  if (outer_ && std::uncaught_exceptions() > exceptions_ && t_current) {
    try {
      hand_over_local(t_current->context());
    } catch (...) {
    }
  }
  --t_local.depth;
}

void HandlerScope::drain() {
  if (!outer_) return;
  for (;;) {
    auto& q = !t_local.next.empty() ? t_local.next : t_local.in_place;
    if (q.empty()) return;
    LocalJob job = std::move(q.front());
    q.pop_front();
    job();
  }
}

}  // namespace detail

HeldHandOffs::HeldHandOffs() noexcept : open_(!t_worker && !t_held.open) {
  if (open_) t_held.open = true;
}

HeldHandOffs::~HeldHandOffs() {
  if (open_) release();
}

void HeldHandOffs::release() {
  if (!t_held.open) return;
  t_held.open = false;
  auto jobs = std::move(t_held.jobs);
  t_held.jobs.clear();
  for (auto& [ctx, job] : jobs) fork_to(*ctx, std::move(job));
}

namespace detail {
bool holding_hand_offs() noexcept { return t_held.open; }
void hold_hand_off(asio::io_context& ctx, LocalJob job) { t_held.jobs.emplace_back(&ctx, std::move(job)); }
}  // namespace detail

namespace {
std::atomic<StrandMaker> g_strand_maker{nullptr};
}  // namespace

void set_strand_maker(StrandMaker maker) noexcept { g_strand_maker.store(maker, std::memory_order_release); }

asio::any_io_executor make_strand(const asio::any_io_executor& ex) {
  // (target<>() does not check the type: it only casts.)
  if (ex && ex.target_type() == typeid(RuntimeExecutor)) return asio::strand<RuntimeExecutor>(*ex.target<RuntimeExecutor>());
  // A strand of such a strand is that strand itself: the handlers of a strand over it would run inside its own
  // handlers anyway, one at a time and in the order given (a strand over a type-erased executor would also keep
  // its target on the heap and go through two strands' queues for every hand-off).
  if (ex && ex.target_type() == typeid(asio::strand<RuntimeExecutor>)) return ex;
  if (StrandMaker maker = g_strand_maker.load(std::memory_order_acquire); maker && ex) {
    if (asio::any_io_executor s = maker(ex)) return s;
  }
  return asio::make_strand(ex);
}

void hand_over_continuations() {
  if (!t_worker || !t_current) return;
  hand_over_all(t_current->context());
}

Runtime::Replacement::Replacement(Runtime& rt) : rt_(rt) {
  {
    std::unique_lock lk(rt_.spares_->mu);
    ++rt_.spares_->blocked;
    rt_.call_spare(lk);
  }
  hand_over_all(rt_.ctx_);
}

Runtime::Replacement::~Replacement() {
  std::lock_guard lk(rt_.spares_->mu);
  --rt_.spares_->blocked;
}

Task<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(d));
  co_await timer.async_wait(asio::use_awaitable);
}

// Not a coroutine itself: the post completes on the awaiting coroutine's own executor.
Task<void> yield_now() { return asio::post(asio::use_awaitable); }

namespace {
std::atomic<PumpProvider> g_pump_provider{nullptr};
}  // namespace

void set_pump_provider(PumpProvider provider) noexcept { g_pump_provider.store(provider, std::memory_order_release); }

std::shared_ptr<ThreadPump> current_pump() {
  PumpProvider p = g_pump_provider.load(std::memory_order_acquire);
  return p ? p() : nullptr;
}

}  // namespace drovik::rt
