#include "runtime/runtime.hpp"
#include "runtime/spin_watch.hpp"

#include "runtime/rt_test_util.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <sstream>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace drovik::rt;
using drovik::rt::testutil::Cancellable;
using drovik::rt::testutil::eventually;
using drovik::rt::testutil::run;
using drovik::rt::testutil::throws_aborted;
using namespace std::chrono_literals;

namespace {

std::string this_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Thread names of the process, counted.
std::map<std::string, int> process_thread_names() {
  std::map<std::string, int> names;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string n;
    std::getline(f, n);
    ++names[n];
  }
  return names;
}

int drovik_threads() {
  int n = 0;
  for (auto& [name, count] : process_thread_names()) {
    if (name.rfind("drovik", 0) == 0) n += count;
  }
  return n;
}

struct ThreadInfo {
  bool runtime;
  bool worker;
  std::string name;
};

ThreadInfo here() {
  return {on_runtime_thread(), on_worker_thread(), this_thread_name()};
}

// Runs in a fresh process: nothing may start a thread before the first use.
TEST(RuntimeDeathTest, StartsNoThreadBeforeFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = !Runtime::shared_started() && drovik_threads() == 0;
        auto& rt = Runtime::shared();
        // The two workers that wait inside the scheduler start at once; the others when first needed.
        ok = ok && Runtime::shared_started() && rt.worker_count() >= 2 && rt.started_workers() == 2 &&
             process_thread_names()["drovik-worker"] == 2 && process_thread_names()["drovik-blocking"] == 0;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Runs in a fresh process: as many jobs as the run time has workers, each blocking its worker until all of them
// run at once, need every worker; the ones not started yet come in for them, and no more than that.
TEST(RuntimeDeathTest, WorkersStartAsTheWorkNeedsThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto& rt = Runtime::shared();
        const std::size_t n = rt.worker_count();
        auto all = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(n) + 1);
        for (std::size_t i = 0; i < n; ++i) asio::post(rt.executor(), [all] { all->arrive_and_wait(); });
        all->arrive_and_wait();
        bool ok = rt.started_workers() == n &&
                  process_thread_names()["drovik-worker"] == static_cast<int>(n);
        // The run time still serves once they are done.
        ok = ok && run([]() -> Task<int> {
                     co_await yield_now();
                     co_return 7;
                   }()) == 7;
        ok = ok && rt.started_workers() == n;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeTest, BlockOnReturnsTheValueOrRethrows) {
  struct NoDefault {
    explicit NoDefault(int v) : v(v) {}
    int v;
  };
  EXPECT_EQ(run([]() -> Task<NoDefault> {
              co_await yield_now();
              co_return NoDefault(4);
            }())
                .v,
            4);
  EXPECT_THROW(run([]() -> Task<void> {
                 co_await yield_now();
                 throw std::runtime_error("boom");
               }()),
               std::runtime_error);
}

TEST(RuntimeTest, ThreadFlagsAndNames) {
  auto caller = here();
  EXPECT_FALSE(caller.runtime);
  EXPECT_FALSE(caller.worker);

  auto worker = run([]() -> Task<ThreadInfo> { co_return here(); }());
  EXPECT_TRUE(worker.runtime);
  EXPECT_TRUE(worker.worker);
  EXPECT_EQ(worker.name, "drovik-worker");

  auto pool = run(Runtime::shared().spawn_blocking([] { return here(); }));
  EXPECT_TRUE(pool.runtime);
  EXPECT_FALSE(pool.worker);
  EXPECT_EQ(pool.name, "drovik-pool");

  auto& b = Runtime::blocking_wrappers();
  EXPECT_NE(&b, &Runtime::shared());
  auto bw = b.block_on([]() -> Task<ThreadInfo> { co_return here(); }());
  EXPECT_TRUE(bw.worker);
  EXPECT_EQ(bw.name, "drovik-blocking");
  auto bp = b.block_on(b.spawn_blocking([] { return here(); }));
  EXPECT_FALSE(bp.worker);
  EXPECT_EQ(bp.name, "drovik-blocking");
}

TEST(RuntimeTest, BlockOnIsRefusedOnAWorkerThread) {
  auto refused = run([]() -> Task<bool> {
    try {
      Runtime::blocking_wrappers().block_on(yield_now());
    } catch (const std::logic_error& e) {
      co_return std::string(e.what()) == Runtime::kBlockOnRefused;
    }
    co_return false;
  }());
  EXPECT_TRUE(refused);

  // Allowed after stepping out of the scheduler, and on blocking-pool threads.
  auto in_place = run([]() -> Task<int> {
    co_return Runtime::block_in_place(
        [] { return Runtime::shared().block_on([]() -> Task<int> { co_return 7; }()); });
  }());
  EXPECT_EQ(in_place, 7);
  auto from_pool = run(Runtime::shared().spawn_blocking(
      [] { return Runtime::shared().block_on([]() -> Task<int> { co_return 8; }()); }));
  EXPECT_EQ(from_pool, 8);
  EXPECT_TRUE(on_worker_thread() == false);
}

TEST(RuntimeTest, SpawnBlockingReturnsAndRethrows) {
  auto& rt = Runtime::shared();
  EXPECT_EQ(run(rt.spawn_blocking([] { return std::string("done"); })), "done");
  EXPECT_THROW(run(rt.spawn_blocking([]() -> int { throw std::runtime_error("x"); })),
               std::runtime_error);
  std::atomic<bool> ran{false};
  run(rt.spawn_blocking([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

// The pool grows to run every job at once: these jobs only finish together.
TEST(RuntimeTest, BlockingPoolGrowsOnDemand) {
  constexpr int kJobs = 12;
  std::latch all(kJobs);
  std::vector<std::unique_ptr<Cancellable<void>>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(std::make_unique<Cancellable<void>>(
        Runtime::shared().spawn_blocking([&] { all.arrive_and_wait(); })));
  }
  for (auto& j : jobs) j->get();
  EXPECT_GE(Runtime::shared().blocking_pool().thread_count(), static_cast<size_t>(kJobs));
}

TEST(RuntimeTest, IdlePoolThreadsExit) {
  detail::BlockingPool pool("drovik-test", 4, std::chrono::milliseconds(20));
  std::promise<void> done;
  pool.submit([&] { done.set_value(); });
  done.get_future().wait();
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  std::promise<void> again;
  pool.submit([&] { again.set_value(); });  // a new thread is started for new work
  again.get_future().wait();
}

// Cancelling the awaiter ends the await at once; the running job finishes on
// its own and its result is dropped. `spawn` is spawn_blocking or spawn_in_place.
template <class Spawn>
void expect_cancel_drops_the_result(Spawn spawn) {
  std::promise<void> started, release;
  auto release_f = release.get_future().share();
  std::atomic<bool> finished{false};
  Cancellable<int> awaiter(spawn([&, release_f] {
    started.set_value();
    release_f.wait();
    finished = true;
    return 1;
  }));
  started.get_future().wait();
  awaiter.cancel();
  EXPECT_TRUE(throws_aborted([&] { awaiter.get(); }));
  EXPECT_FALSE(finished);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

TEST(RuntimeTest, CancelledSpawnBlockingDropsTheResult) {
  expect_cancel_drops_the_result([](auto job) { return Runtime::shared().spawn_blocking(std::move(job)); });
}

// An in-place job runs on a worker that has left the scheduler, and the awaiter's strand is free meanwhile: the
// job waits for a handler of that very strand.
TEST(RuntimeTest, SpawnInPlaceRunsOnAWorkerAndLeavesTheStrandFree) {
  auto strand = asio::make_strand(Runtime::shared().executor());
  auto seen = std::make_shared<std::promise<std::pair<ThreadInfo, int>>>();
  auto outcome = seen->get_future();
  asio::co_spawn(
      strand,
      [strand, seen]() -> Task<void> {
        auto freed = std::make_shared<std::promise<void>>();
        asio::post(strand, [freed] { freed->set_value(); });
        auto job = Runtime::shared().spawn_in_place([freed] {
          bool strand_ran = freed->get_future().wait_for(30s) == std::future_status::ready;
          ThreadInfo info = here();
          return std::make_pair(info, strand_ran ? 1 : 0);
        });
        seen->set_value(co_await std::move(job));
      },
      asio::detached);
  ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
  auto [info, strand_ran] = outcome.get();
  EXPECT_EQ(strand_ran, 1);
  EXPECT_TRUE(info.runtime);
  EXPECT_FALSE(info.worker);  // left the scheduler: block_on is allowed there
  EXPECT_EQ(info.name, "drovik-worker");

  auto& rt = Runtime::shared();
  EXPECT_EQ(run(rt.spawn_in_place([] { return std::string("done"); })), "done");
  EXPECT_THROW(run(rt.spawn_in_place([]() -> int { throw std::runtime_error("x"); })), std::runtime_error);
}

// More in-place jobs than workers, which only finish together and then each wait on the run time: the workers
// blocked in place are stood in for, so the later jobs start and the waits are served.
TEST(RuntimeTest, InPlaceJobsBeyondTheWorkerCountAreStoodInFor) {
  auto& rt = Runtime::shared();
  const int jobs = static_cast<int>(rt.worker_count()) * 2 + 1;
  auto all = std::make_shared<std::latch>(jobs);
  std::vector<std::unique_ptr<Cancellable<int>>> running;
  for (int i = 0; i < jobs; ++i) {
    running.push_back(std::make_unique<Cancellable<int>>(rt.spawn_in_place([all, i] {
      all->arrive_and_wait();
      return Runtime::shared().block_on([](int v) -> Task<int> {
        co_await yield_now();
        co_return v;
      }(i));
    })));
  }
  for (int i = 0; i < jobs; ++i) {
    ASSERT_EQ(running[i]->future().wait_for(60s), std::future_status::ready) << "job " << i;
    EXPECT_EQ(running[i]->get(), i);
  }
  // Once they are done the run time serves as before, with or without its stand-ins.
  EXPECT_EQ(run([]() -> Task<int> {
              co_await yield_now();
              co_return 3;
            }()),
            3);
}

TEST(RuntimeTest, ContinuationsQueuedBeforeBlockingInPlaceRunWhileItBlocks) {
  // A worker queues a continuation, then blocks in place until that continuation has run: it must be handed to
  // the stand-in instead of waiting for the blocked handler to return.
  auto ran = std::make_shared<std::promise<void>>();
  auto outcome = std::make_shared<std::promise<bool>>();
  asio::post(Runtime::shared().executor(), [ran, outcome] {
    asio::defer(Runtime::shared().executor(), [ran] { ran->set_value(); });
    auto seen = ran->get_future();
    outcome->set_value(Runtime::block_in_place(
        [&] { return seen.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }));
  });
  EXPECT_TRUE(outcome->get_future().get());
}

TEST(RuntimeTest, AWorkerHandsItsContinuationsOverBeforeABlockingWait) {
  // Work a worker hands on from inside a handler waits in its own queue; a worker that then blocks outside
  // block_in_place (on a lock whose holder waits for that work) hands it over first, and another worker runs it.
  auto ran = std::make_shared<std::promise<void>>();
  auto outcome = std::make_shared<std::promise<bool>>();
  asio::post(Runtime::shared().executor(), [ran, outcome] {
    asio::execution::execute(asio::require(Runtime::shared().executor(), asio::execution::blocking.never),
                             [ran] { ran->set_value(); });
    hand_over_continuations();
    auto seen = ran->get_future();
    outcome->set_value(seen.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
  });
  EXPECT_TRUE(outcome->get_future().get());
  hand_over_continuations();  // elsewhere it does nothing
}

// Jobs handed to the run time one after the other, each once the one before has ended, go to the worker that
// went idle last, not round every worker in turn; and jobs that can only end together (each waits for all) still
// reach every worker, parked ones included.
TEST(RuntimeTest, IdleWorkersAreWokenMostRecentlyIdleFirstAndAllWhenNeeded) {
  Runtime& rt = Runtime::shared();
  // Two wait inside the scheduler (one on its reactor, one for queued work); a recently parked one may stand in
  // for a moment, and on a loaded machine a worker that loses its processor lets others stand in for longer. So a
  // round counts when it keeps to a few workers, and a few rounds are allowed: waking the longest idle instead goes
  // round every worker in every round.
  // Stand-ins left serving by earlier blocking calls take jobs too until they find nothing to do for a while:
  // start from a run time that has been quiet long enough for them to park.
  std::this_thread::sleep_for(100ms);
  std::size_t fewest = SIZE_MAX;
  for (int round = 0; round < 5 && fewest > 4; ++round) {
    std::map<std::thread::id, int> used;
    for (int i = 0; i < 80; ++i) {
      std::promise<std::thread::id> where;
      asio::post(rt.executor(), [&where] { where.set_value(std::this_thread::get_id()); });
      auto id = where.get_future().get();
      if (i >= 40) ++used[id];  // the first ones find the workers still settling
      std::this_thread::sleep_for(1ms);  // the worker goes idle again before the next job comes
    }
    fewest = std::min(fewest, used.size());
  }
  EXPECT_LE(fewest, 4u);

  const auto n = static_cast<std::ptrdiff_t>(rt.worker_count());
  auto all = std::make_shared<std::latch>(n);
  auto met = std::make_shared<std::atomic<int>>(0);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    asio::post(rt.executor(), [all, met] {
      all->arrive_and_wait();
      met->fetch_add(1);
    });
  }
  EXPECT_TRUE(eventually([&] { return met->load() == n; }));
}

// A handler's continuations run on its own worker once it returns, in the order queued (those they queue in turn
// after them), and a job that blocks in place waits behind all of them.
using Seen = std::vector<std::pair<std::string, std::thread::id>>;

// From inside a handler of `rt`: queues a job that blocks in place (which notes "in place", then runs `in_place`)
// and two continuations, the first of which queues a third; then notes "handler".
template <class F>
void queue_every_kind(Runtime& rt, std::shared_ptr<Seen> seen, F in_place) {
  RuntimeExecutor ex(rt.context(), true);
  auto note = [seen](const char* what) { seen->emplace_back(what, std::this_thread::get_id()); };
  ex.execute_in_place([note, in_place = std::move(in_place)] {
    note("in place");
    in_place();
  });
  ex.execute([note, ex] {
    note("first");
    ex.execute([note] { note("third"); });
  });
  ex.execute([note] { note("second"); });
  note("handler");
}

// What queue_every_kind queued ran in order after the handler, all on the handler's worker.
void expect_continuation_order(const Seen& seen, int round) {
  ASSERT_EQ(seen.size(), 5u) << round;
  const char* order[] = {"handler", "first", "second", "third", "in place"};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, order[i]) << round;
    EXPECT_EQ(seen[i].second, seen[0].second) << round << " " << seen[i].first;
  }
}

TEST(RuntimeTest, AHandlersContinuationsRunOnItsWorkerInOrderAfterIt) {
  auto seen = std::make_shared<Seen>();
  auto done = std::make_shared<std::promise<void>>();
  asio::post(Runtime::shared().executor(),
             [seen, done] { queue_every_kind(Runtime::shared(), seen, [done] { done->set_value(); }); });
  ASSERT_EQ(done->get_future().wait_for(60s), std::future_status::ready);
  expect_continuation_order(*seen, 0);
}

// CPU time (in clock ticks) that the process's threads named `name` have used so far.
long thread_cpu_ticks(const std::string& name) {
  long ticks = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // After "pid (comm) ": state, then 10 fields, then utime and stime.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 11; ++i) rest >> field;
    long utime = 0, stime = 0;
    rest >> utime >> stime;
    ticks += utime + stime;
  }
  return ticks;
}

// Jobs handed to the run time one right after the other, each once the one before has ended (as a caller that
// awaits one short job after another does), with continuations of every kind: each job's continuations run in
// order on its worker, a job that blocks in place after them, and asio's own continuations too. Then the idle
// run time goes quiet: its workers wait without running.
TEST(RuntimeTest, JobsHandedOverBackToBackRunWithTheirContinuationsAndAnIdleRunTimeGoesQuiet) {
  Runtime& rt = Runtime::shared();
  for (int round = 0; round < 300; ++round) {
    auto seen = std::make_shared<Seen>();
    auto done = std::make_shared<std::promise<void>>();
    auto asio_ran = std::make_shared<std::atomic<int>>(0);
    asio::post(rt.executor(), [seen, done, asio_ran, &rt] {
      asio::defer(rt.context().get_executor(), [asio_ran] { asio_ran->fetch_add(1); });
      queue_every_kind(rt, seen, [done, asio_ran] {
        asio_ran->fetch_add(Runtime::block_in_place([] { return 1; }));
        done->set_value();
      });
    });
    ASSERT_EQ(done->get_future().wait_for(60s), std::future_status::ready) << round;
    expect_continuation_order(*seen, round);
    EXPECT_TRUE(eventually([&] { return asio_ran->load() == 2; })) << round;
  }
  // A worker that spins on while idle would use the whole of such a window (20 ticks); an idle one next to
  // nothing. Other tests' leftovers may still run for a while.
  bool quiet = false;
  for (int i = 0; i < 50 && !quiet; ++i) {
    const long before = thread_cpu_ticks("drovik-worker");
    std::this_thread::sleep_for(200ms);
    quiet = thread_cpu_ticks("drovik-worker") - before <= 2;
  }
  EXPECT_TRUE(quiet);
}

long involuntary_switches_now() {
  rusage use{};
  getrusage(RUSAGE_THREAD, &use);
  return use.ru_nivcsw;
}

// A round's gap alone does not make a lost processor: one of interrupt size, with no context switch of the
// thread meanwhile, does not count; one longer than a processor's loss explains does; no gap never does.
TEST(SpinWatchTest, AGapCountsOnlyWithASwitchOrWhenVeryLong) {
  struct Case {
    std::chrono::microseconds gap;
    bool lost;
  } cases[] = {{0us, false}, {5us, false}, {SpinWatch::kGap * 3 / 2, false}, {400us, false},
               {SpinWatch::kLost, true}, {SpinWatch::kLost * 20, true}};
  for (const Case& c : cases) {
    // The thread may really be switched out meanwhile on a busy machine: such a try tells nothing, and is made again.
    bool told = false;
    for (int attempt = 0; attempt < 100 && !told; ++attempt) {
      const long before = involuntary_switches_now();
      SpinWatch watch;
      (void)watch.lost_processor(SpinWatch::Clock::now());
      const bool lost = watch.lost_processor(SpinWatch::Clock::now() + c.gap);
      if (involuntary_switches_now() != before) continue;
      EXPECT_EQ(lost, c.lost) << c.gap.count() << " us";
      told = true;
    }
    EXPECT_TRUE(told) << c.gap.count() << " us";
  }
}

// A spinning thread that shares its processor with a thread that wakes up often and runs for a while each time
// (more threads ready than processors) is told that it lost its processor.
TEST(SpinWatchTest, ASpinnerSharingItsProcessorIsToldItLostIt) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  ASSERT_LT(cpu, CPU_SETSIZE);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  std::atomic<bool> done{false};
  std::atomic<bool> told{false};
  std::thread spinner([&] {
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    SpinWatch watch;
    const auto until = SpinWatch::Clock::now() + 20s;
    while (SpinWatch::Clock::now() < until && !told.load()) {
      if (watch.lost_processor(SpinWatch::Clock::now())) told = true;
    }
    done = true;
  });
  std::thread other([&] {
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    while (!done.load()) {
      std::this_thread::sleep_for(1ms);
      const auto busy = SpinWatch::Clock::now() + 200us;
      while (SpinWatch::Clock::now() < busy) {
      }
    }
  });
  spinner.join();
  other.join();
  EXPECT_TRUE(told.load());
}

// Two in-place jobs queued by one handler, each waiting for the other: the worker that starts the first hands the
// second to another worker instead of holding it behind a job that does not return.
TEST(RuntimeTest, AWorkerBlockedInPlaceHandsOverTheJobsQueuedBehindIt) {
  struct Meet {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    bool arrive() {
      std::unique_lock lk(mu);
      ++arrived;
      cv.notify_all();
      return cv.wait_for(lk, 20s, [&] { return arrived == 2; });
    }
  };
  auto meet = std::make_shared<Meet>();
  auto met = std::make_shared<std::promise<bool>>();
  auto other = std::make_shared<std::promise<bool>>();
  asio::post(Runtime::shared().executor(), [meet, met, other] {
    RuntimeExecutor ex(Runtime::shared().context(), true);
    ex.execute_in_place([meet, met] { met->set_value(Runtime::block_in_place([&] { return meet->arrive(); })); });
    ex.execute_in_place([meet, other] { other->set_value(Runtime::block_in_place([&] { return meet->arrive(); })); });
  });
  EXPECT_TRUE(met->get_future().get());
  EXPECT_TRUE(other->get_future().get());
}

// An executor of another kind: its handlers go to an io_context of the test's own.
class ForeignExecutor {
 public:
  explicit ForeignExecutor(asio::io_context& ctx) : tag_(std::make_shared<int>(7)), ctx_(&ctx) {}
  asio::io_context& query(asio::execution::context_t) const noexcept { return *ctx_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  ForeignExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <class F>
  void execute(F&& f) const {
    asio::post(ctx_->get_executor(), std::forward<F>(f));
  }
  friend bool operator==(const ForeignExecutor& a, const ForeignExecutor& b) noexcept { return a.ctx_ == b.ctx_; }
  friend bool operator!=(const ForeignExecutor& a, const ForeignExecutor& b) noexcept { return a.ctx_ != b.ctx_; }

 private:
  std::shared_ptr<int> tag_;
  asio::io_context* ctx_;
};

// A strand over the run time's own executor, over a strand of it (whose handlers it must not overlap either),
// and over executors of other kinds: each runs its handlers on that executor's threads, one at a time.
TEST(RuntimeTest, StrandsRunTheirHandlersOneAtATimeOnTheirExecutor) {
  asio::io_context other;
  asio::any_io_executor rt_ex = Runtime::shared().executor();
  asio::any_io_executor rt_strand = make_strand(rt_ex);
  struct Case {
    const char* name;
    asio::any_io_executor base;  // handlers posted here too must not overlap the strand's (when it is a strand)
    bool base_is_strand;
    bool on_runtime;
  };
  const Case cases[] = {{"run time", rt_ex, false, true},
                        {"strand of a strand", rt_strand, true, true},
                        {"io_context", asio::any_io_executor(other.get_executor()), false, false},
                        {"another executor", asio::any_io_executor(ForeignExecutor(other)), false, false}};
  for (const auto& c : cases) {
    constexpr int kJobs = 200;
    asio::any_io_executor strand = make_strand(c.base);
    auto busy = std::make_shared<std::atomic<int>>(0);
    auto overlaps = std::make_shared<std::atomic<int>>(0);
    auto off = std::make_shared<std::atomic<int>>(0);
    auto left = std::make_shared<std::latch>(kJobs);
    for (int i = 0; i < kJobs; ++i) {
      const auto& target = (c.base_is_strand && i % 2) ? c.base : strand;
      asio::post(target, [=, on_runtime = c.on_runtime] {
        if (busy->fetch_add(1) != 0) ++*overlaps;
        if (on_worker_thread() != on_runtime) ++*off;
        std::this_thread::yield();
        busy->fetch_sub(1);
        left->count_down();
      });
    }
    if (!c.on_runtime) {
      other.restart();
      other.run();
    }
    left->wait();
    EXPECT_EQ(overlaps->load(), 0) << c.name;
    EXPECT_EQ(off->load(), 0) << c.name;
  }
}

// Work a thread hands to the run time inside a HeldHandOffs scope starts when the scope ends (or is released), in
// the order handed over; a block_on inside the scope releases it first, so it does not wait for held work.
TEST(RuntimeTest, HeldHandOffsReachTheRunTimeWhenTheScopeEnds) {
  auto ran = std::make_shared<std::vector<int>>();
  auto mu = std::make_shared<std::mutex>();
  auto all = std::make_shared<std::latch>(2);
  auto strand = make_strand(Runtime::shared().executor());
  {
    HeldHandOffs held;
    for (int i = 0; i < 2; ++i) {
      asio::post(strand, [=] {
        std::lock_guard lk(*mu);
        ran->push_back(i);
        all->count_down();
      });
    }
    std::this_thread::sleep_for(20ms);
    std::lock_guard lk(*mu);
    EXPECT_TRUE(ran->empty());
  }
  all->wait();
  EXPECT_EQ(*ran, (std::vector<int>{0, 1}));

  HeldHandOffs held;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  asio::post(Runtime::shared().executor(), [flag] { flag->store(true); });
  EXPECT_EQ(Runtime::shared().block_on([]() -> Task<int> { co_return 5; }()), 5);
  EXPECT_TRUE(eventually([&] { return flag->load(); }));
}

TEST(RuntimeTest, CancelledSpawnInPlaceDropsTheResult) {
  expect_cancel_drops_the_result([](auto job) { return Runtime::shared().spawn_in_place(std::move(job)); });
}

// The caller of await_in_place keeps the job and reads its outcome itself.
template <class R, class F>
Task<R> awaited_in_place(F f) {
  auto job = std::make_shared<detail::BlockingJob<R>>();
  auto running = Runtime::shared().await_in_place(job, std::move(f));
  co_await std::move(running);
  if (job->error) std::rethrow_exception(job->error);
  co_return std::move(*job->value);
}

TEST(RuntimeTest, AwaitInPlaceGivesTheJobsOutcomeAndItsCancellation) {
  EXPECT_EQ(run(awaited_in_place<std::string>([] { return std::string("done"); })), "done");
  EXPECT_THROW(run(awaited_in_place<int>([]() -> int { throw std::runtime_error("x"); })), std::runtime_error);
  expect_cancel_drops_the_result([](auto job) { return awaited_in_place<int>(std::move(job)); });
}

// An in-place job that ends while its awaiter's strand is busy on another thread: the awaiter goes on once that
// strand's handler is done, never beside it (the job's worker does not take the awaiter over while it is busy).
TEST(RuntimeTest, AnInPlaceJobsAwaiterWaitsForItsBusyStrand) {
  auto strand = asio::make_strand(Runtime::shared().executor());
  auto busy = std::make_shared<std::atomic<bool>>(false);
  auto seen = std::make_shared<std::promise<bool>>();
  auto outcome = seen->get_future();
  asio::co_spawn(
      strand,
      [strand, busy, seen]() -> Task<void> {
        auto job = Runtime::shared().spawn_in_place([strand, busy] {
          // A handler of the awaiter's strand on another worker, still running when the job returns.
          auto entered = std::make_shared<std::promise<void>>();
          auto in = entered->get_future();
          asio::post(Runtime::shared().fork_executor(), [strand, busy, entered] {
            asio::dispatch(strand, [busy, entered] {
              busy->store(true);
              entered->set_value();
              std::this_thread::sleep_for(50ms);
              busy->store(false);
            });
          });
          in.wait();
          return 7;
        });
        int v = co_await std::move(job);
        seen->set_value(v == 7 && !busy->load());
      },
      asio::detached);
  ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
}

TEST(RuntimeTest, SleepIsCancellable) {
  Cancellable<void> sleeper(sleep_for(1h));
  sleeper.cancel();
  EXPECT_TRUE(throws_aborted([&] { sleeper.get(); }));
  run(sleep_for(1ms));
}

TEST(RuntimeTest, DetachedTaskExceptionIsSwallowed) {
  std::promise<void> after;
  Runtime::shared().spawn([]() -> Task<void> {
    co_await yield_now();
    throw std::runtime_error("detached failure");
  }());
  Runtime::shared().spawn([](std::promise<void>& p) -> Task<void> {
    co_await yield_now();
    p.set_value();
  }(after));
  after.get_future().wait();  // the run time keeps working
}

}  // namespace
