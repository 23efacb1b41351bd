#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task_set.hpp"

#include "runtime/rt_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <typeinfo>
#include <vector>

using namespace drovik::rt;
using drovik::rt::testutil::Cancellable;
using drovik::rt::testutil::eventually;
using drovik::rt::testutil::run;
namespace tu = drovik::rt::testutil;
using namespace std::chrono_literals;

namespace {

struct Outcomes {
  std::atomic<int> started{0};
  std::atomic<int> aborted{0};
  std::atomic<int> completed{0};
};

// Runs `wait` and records how it ended.
template <class F>
Task<void> observed(Outcomes& out, F wait) {
  ++out.started;
  try {
    co_await wait();
    ++out.completed;
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) ++out.aborted;
    throw;
  }
}

TEST(TaskSetTest, ReleaseCancelsTasksWaitingOnEveryPrimitive) {
  auto [tx, rx] = unbounded_channel<int>();
  Semaphore sem(0);
  Notify notify;
  Outcomes out;
  {
    TaskSet set(Runtime::shared().executor());
    set.spawn(observed(out, [] { return sleep_for(1h); }));
    set.spawn(observed(out, [&rx = rx]() -> Task<void> { co_await rx.recv(); }));
    set.spawn(observed(out, [&]() -> Task<void> { co_await sem.acquire(); }));
    set.spawn(observed(out, [&] { return notify.wait(); }));
    set.spawn(observed(
        out, [&]() -> Task<void> { co_await notify.wait_until(Notify::Clock::now() + 1h); }));
    set.spawn(observed(out, [] { return yield_now(); }));  // finishes on its own
    ASSERT_TRUE(eventually([&] { return out.started == 6 && out.completed == 1; }));
    ASSERT_TRUE(eventually([&] { return set.size() == 5; }));
    set.release();
    set.release();  // idempotent
    ASSERT_TRUE(eventually([&] { return set.size() == 0; }));
    EXPECT_EQ(out.aborted, 5);
  }
  EXPECT_EQ(sem.waiter_count(), 0u);
  tx.send(1);  // the cancelled receive consumed nothing
  int v;
  EXPECT_EQ(rx.try_recv(v), TryRecv::Value);
}

TEST(TaskSetTest, DestructionCancelsRunningTasks) {
  Outcomes out;
  {
    TaskSet set(Runtime::shared().executor());
    for (int i = 0; i < 8; ++i) set.spawn(observed(out, [] { return sleep_for(1h); }));
    ASSERT_TRUE(eventually([&] { return out.started == 8; }));
  }
  ASSERT_TRUE(eventually([&] { return out.aborted == 8; }));
}

TEST(TaskSetTest, AJoinOutlivesItsSet) {
  // The wait holds the set's state: it completes once the released tasks have unwound, after the set is gone.
  Outcomes out;
  std::optional<Cancellable<void>> join;
  {
    TaskSet set(Runtime::shared().executor());
    for (int i = 0; i < 4; ++i) set.spawn(observed(out, [] { return sleep_for(1h); }));
    ASSERT_TRUE(eventually([&] { return out.started == 4; }));
    join.emplace(set.join_all());
    tu::settle();
    EXPECT_FALSE(join->ready());
  }
  join->get();
  EXPECT_EQ(out.aborted, 4);
}

TEST(TaskSetTest, JoinAllWaitsForTasksToFinish) {
  TaskSet set(Runtime::shared().executor());
  Cancellable<void> empty_join(set.join_all());
  empty_join.get();  // nothing running: completes at once
  auto gate = std::make_shared<Notify>();
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    set.spawn([](std::shared_ptr<Notify> g, std::atomic<int>& d) -> Task<void> {
      co_await g->wait();
      ++d;
      g->notify();  // pass the wake-up on
    }(gate, done));
  }
  Cancellable<void> join(set.join_all());
  tu::settle();
  EXPECT_FALSE(join.ready());
  gate->notify();
  join.get();
  EXPECT_EQ(done, 4);
  EXPECT_EQ(set.size(), 0u);
}

// The executors a set is made on: one whose tasks each get a strand of their own, and a strand, whose tasks run on
// that strand itself.
std::vector<std::pair<const char*, asio::any_io_executor>> set_executors() {
  return {{"run time", Runtime::shared().executor()}, {"strand", make_strand(Runtime::shared().executor())}};
}

// The set keeps one running task apart from the rest; once that task has finished, a later one takes its place.
// Whichever place a task had, release cancels it, and a finished task's place is not cancelled again.
TEST(TaskSetTest, ReleaseCancelsTasksStartedAfterEarlierOnesFinished) {
  for (const auto& [name, ex] : set_executors()) {
    SCOPED_TRACE(name);
    Outcomes out;
    TaskSet set(ex);
    for (int i = 0; i < 2; ++i) set.spawn(observed(out, [] { return yield_now(); }));  // finish on their own
    ASSERT_TRUE(eventually([&] { return out.completed == 2 && set.size() == 0; }));
    Notify never;
    for (int i = 0; i < 3; ++i) {  // the first of these takes the place the finished ones had
      set.spawn(observed(out, [&] { return never.wait(); }));
    }
    ASSERT_TRUE(eventually([&] { return out.started == 5; }));
    EXPECT_EQ(set.size(), 3u);
    Cancellable<void> join(set.join_all());
    tu::settle();
    EXPECT_FALSE(join.ready());
    set.release();
    join.get();
    EXPECT_EQ(out.aborted, 3);
    EXPECT_EQ(out.completed, 2);
    EXPECT_EQ(set.size(), 0u);
  }
}

TEST(TaskSetTest, SpawnAfterReleaseDoesNotRun) {
  TaskSet set(Runtime::shared().executor());
  set.release();
  std::atomic<bool> ran{false};
  set.spawn([](std::atomic<bool>& r) -> Task<void> {
    r = true;
    co_return;
  }(ran));
  tu::settle();
  EXPECT_FALSE(ran);
  EXPECT_EQ(set.size(), 0u);
  run(set.join_all());
}

TEST(TaskSetTest, FailingTaskDoesNotDisturbTheOthers) {
  TaskSet set(Runtime::shared().executor());
  std::atomic<int> done{0};
  set.spawn([]() -> Task<void> {
    co_await yield_now();
    throw std::runtime_error("step failed");
  }());
  for (int i = 0; i < 3; ++i) {
    set.spawn([](std::atomic<int>& d) -> Task<void> {
      co_await yield_now();
      ++d;
    }(done));
  }
  run(set.join_all());
  EXPECT_EQ(done, 3);
}

// A task may release its own set (as a winning branch does).
TEST(TaskSetTest, TaskCanReleaseItsOwnSet) {
  Outcomes out;
  TaskSet set(Runtime::shared().executor());
  for (int i = 0; i < 3; ++i) set.spawn(observed(out, [] { return sleep_for(1h); }));
  ASSERT_TRUE(eventually([&] { return out.started == 3; }));
  set.spawn([](TaskSet& s) -> Task<void> {
    co_await yield_now();
    s.release();
  }(set));
  run(set.join_all());
  EXPECT_EQ(out.aborted, 3);
}

// Release racing with tasks that are starting, running and finishing.
TEST(TaskSetTest, ReleaseRacingWithRunningTasks) {
  const auto executors = set_executors();
  for (int round = 0; round < 100; ++round) {
    Outcomes out;
    auto set = std::make_unique<TaskSet>(executors[round % 2].second);
    auto sem = std::make_shared<Semaphore>(2);
    for (int i = 0; i < 16; ++i) {
      set->spawn([](std::shared_ptr<Semaphore> s, Outcomes& o, int i) -> Task<void> {
        auto p = co_await s->acquire();
        for (int k = 0; k < i % 4; ++k) co_await yield_now();
        if (i % 3 == 0) co_await sleep_for(1h);
        ++o.completed;
      }(sem, out, i));
    }
    std::thread releaser([&] { set->release(); });
    releaser.join();
    ASSERT_TRUE(eventually([&] { return set->size() == 0; })) << "round " << round;
    EXPECT_EQ(sem->available(), 2u);
    EXPECT_EQ(sem->waiter_count(), 0u);
  }
}

// An operation started in a set (start_then) rather than a task: its completion takes the outcome on the
// operation's strand, the set's release cancels it through the slot it was given, and the set counts it until
// its completion has run.
struct StartedOp {
  std::mutex mu;
  std::function<void(std::exception_ptr, int)> done;
  asio::any_io_executor strand;
  // Completes the operation once (later calls do nothing), on its strand.
  void finish(std::exception_ptr e, int v) {
    std::function<void(std::exception_ptr, int)> d;
    {
      std::lock_guard lk(mu);
      d = std::move(done);
      done = nullptr;
    }
    if (d) asio::post(strand, [d = std::move(d), e, v] { d(e, v); });
  }
};

struct OpOutcomes {
  std::atomic<int> started{0};
  std::atomic<int> values{0};     // sum of the values taken
  std::atomic<int> cancelled{0};  // cancellations taken with the set released
  std::atomic<int> other{0};      // anything else (never expected)
  std::atomic<int> off_strand{0};
};

// Starts an operation that completes with `value` at once when `value` > 0, else waits for `ops` to finish it or
// for its cancellation.
void start_op(TaskSet& set, OpOutcomes& out, std::vector<std::shared_ptr<StartedOp>>& ops, std::mutex& ops_mu,
              int value) {
  set.start_then<int>(
      [&out, &ops, &ops_mu, value](const asio::any_io_executor& strand, asio::cancellation_slot slot, auto done) {
        ++out.started;
        auto op = std::make_shared<StartedOp>();
        op->strand = strand;
        op->done = [strand, done = std::move(done), &out](std::exception_ptr e, int v) mutable {
          const bool typed = strand.target_type() == typeid(asio::strand<RuntimeExecutor>);
          if (!typed || !strand.target<asio::strand<RuntimeExecutor>>()->running_in_this_thread()) ++out.off_strand;
          done(std::move(e), v);
        };
        slot.assign([w = std::weak_ptr<StartedOp>(op)](asio::cancellation_type_t) {
          if (auto o = w.lock()) o->finish(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)), 0);
        });
        if (value > 0) {
          op->finish(nullptr, value);
        } else {
          std::lock_guard lk(ops_mu);
          ops.push_back(std::move(op));
        }
      },
      [&out](std::exception_ptr e, int v, bool released) {
        if (!e) {
          out.values += v;
        } else if (released && detail::is_cancellation(e)) {
          ++out.cancelled;
        } else {
          ++out.other;
        }
      });
}

TEST(TaskSetTest, StartedOperationsEndAsTasksDo) {
  OpOutcomes out;
  std::vector<std::shared_ptr<StartedOp>> ops;
  std::mutex ops_mu;
  TaskSet set(Runtime::shared().executor());
  for (int v : {1, 2, 0, 0, 0}) start_op(set, out, ops, ops_mu, v);  // two complete on their own, three wait
  ASSERT_TRUE(eventually([&] { return out.values == 3 && set.size() == 3; }));
  Cancellable<void> join(set.join_all());
  tu::settle();
  EXPECT_FALSE(join.ready());
  set.release();
  join.get();
  EXPECT_EQ(out.cancelled, 3);
  start_op(set, out, ops, ops_mu, 4);  // after release: never started
  tu::settle();
  EXPECT_EQ(out.started, 5);
  EXPECT_EQ(out.values, 3);
  EXPECT_EQ(out.other, 0);
  EXPECT_EQ(out.off_strand, 0);
  EXPECT_EQ(set.size(), 0u);
}

// Operations finishing on other threads while the set is released: each completion runs once, as a value or as
// a cancellation, and the set empties.
TEST(TaskSetTest, StartedOperationsFinishingWhileReleased) {
  for (int round = 0; round < 100; ++round) {
    OpOutcomes out;
    std::vector<std::shared_ptr<StartedOp>> ops;
    std::mutex ops_mu;
    auto set = std::make_unique<TaskSet>(Runtime::shared().executor());
    for (int i = 0; i < 8; ++i) start_op(*set, out, ops, ops_mu, 0);
    ASSERT_TRUE(eventually([&] { return out.started == 8; })) << "round " << round;
    std::thread finisher([&] {
      std::lock_guard lk(ops_mu);
      for (auto& op : ops) op->finish(nullptr, 1);
    });
    std::thread releaser([&] { set->release(); });
    finisher.join();
    releaser.join();
    ASSERT_TRUE(eventually([&] { return set->size() == 0; })) << "round " << round;
    EXPECT_EQ(out.values + out.cancelled, 8) << "round " << round;
    EXPECT_EQ(out.other + out.off_strand, 0) << "round " << round;
  }
}

// The set works on any executor; pending waits keep a private io_context's
// run() going until the tasks have been cancelled.
TEST(TaskSetTest, WorksOnAPrivateIoContext) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded_channel<int>();
  Outcomes out;
  auto set = std::make_unique<TaskSet>(ctx.get_executor());
  for (int i = 0; i < 4; ++i) {
    set->spawn(observed(out, [&rx = rx]() -> Task<void> { co_await rx.recv(); }));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ctx.run(); });
  tx.send(1);
  ASSERT_TRUE(eventually([&] { return out.completed == 1; }));
  set->release();
  for (auto& t : threads) t.join();               // run() returns once nothing waits any more
  EXPECT_EQ(out.aborted + (4 - out.started), 3);  // a task cancelled before it started never ran
  EXPECT_EQ(set->size(), 0u);
}

}  // namespace
