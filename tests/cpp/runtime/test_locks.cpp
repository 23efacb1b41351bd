#include "runtime/rwlock.hpp"
#include "runtime/semaphore.hpp"

#include "runtime/rt_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace drovik::rt;
using drovik::rt::testutil::Cancellable;
using drovik::rt::testutil::eventually;
using drovik::rt::testutil::run;
using drovik::rt::testutil::throws_aborted;
namespace tu = drovik::rt::testutil;

namespace {

// Records the order in which waiters were granted.
struct GrantLog {
  std::mutex mu;
  std::vector<std::string> order;
  void add(std::string s) {
    std::lock_guard lk(mu);
    order.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return order;
  }
};

Task<void> read_and_log(RwLock& lock, GrantLog& log, std::string name) {
  auto g = co_await lock.read();
  log.add(name);
}

Task<void> write_and_log(RwLock& lock, GrantLog& log, std::string name) {
  auto g = co_await lock.write();
  log.add(name);
}

TEST(RwLockTest, QueuedWriterBlocksLaterReaders) {
  RwLock lock;
  GrantLog log;
  auto r1 = lock.try_read();
  ASSERT_TRUE(r1);
  EXPECT_TRUE(lock.try_read());  // readers share while nobody waits
  Cancellable<void> w(write_and_log(lock, log, "W"));
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 1; }));
  EXPECT_FALSE(lock.try_read());  // a waiting writer holds back later readers
  EXPECT_FALSE(lock.try_write());
  Cancellable<void> r2(read_and_log(lock, log, "R2"));
  Cancellable<void> r3(read_and_log(lock, log, "R3"));
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 3; }));
  EXPECT_TRUE(log.get().empty());
  r1.reset();
  w.get();
  r2.get();
  r3.get();
  auto order = log.get();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "W");
  EXPECT_TRUE(lock.try_write());
}

TEST(RwLockTest, ReadersQueuedTogetherAreGrantedTogether) {
  RwLock lock;
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  Cancellable<ReadGuard> a(lock.read());
  Cancellable<ReadGuard> b(lock.read());
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 2; }));
  w.reset();
  auto ga = a.get();
  auto gb = b.get();  // both hold the lock at the same time
  EXPECT_EQ(lock.reader_count(), 2u);
}

// Plain threads queue in the same FIFO as tasks.
TEST(RwLockTest, BlockingAndAsyncWaitersShareOneQueue) {
  RwLock lock;
  GrantLog log;
  auto r1 = lock.try_read();
  std::thread plain_writer([&] {
    auto g = lock.write_blocking();
    log.add("plain-W");
  });
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 1; }));
  Cancellable<void> async_reader(read_and_log(lock, log, "async-R"));
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 2; }));
  std::thread plain_reader([&] {
    auto g = lock.read_blocking();
    log.add("plain-R");
  });
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 3; }));
  r1.reset();
  plain_writer.join();
  async_reader.get();
  plain_reader.join();
  auto order = log.get();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "plain-W");
  EXPECT_FALSE(lock.write_locked());
  EXPECT_EQ(lock.reader_count(), 0u);
}

// Blocking acquisitions made on worker threads step out of the scheduler, so
// other tasks keep running even when every worker is blocked on the lock.
TEST(RwLockTest, BlockingWaitOnWorkersDoesNotStarveTheRunTime) {
  RwLock lock;
  auto w = lock.try_write();
  auto& rt = Runtime::shared();
  const size_t n = rt.worker_count();
  std::atomic<size_t> done{0};
  for (size_t i = 0; i < n; ++i) {
    asio::post(rt.executor(), [&] {
      auto g = lock.read_blocking();
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == n; }));
  EXPECT_EQ(run([]() -> Task<int> {
              co_await yield_now();
              co_return 5;
            }()),
            5);
  w.reset();
  ASSERT_TRUE(eventually([&] { return done == n; }));
}

TEST(RwLockTest, CancelledWriterAtHeadReleasesReadersBehindIt) {
  RwLock lock;
  auto r1 = lock.try_read();
  Cancellable<WriteGuard> w(lock.write());
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 1; }));
  Cancellable<ReadGuard> r2(lock.read());
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 2; }));
  w.cancel();
  EXPECT_TRUE(throws_aborted([&] { w.get(); }));
  auto g2 = r2.get();  // granted while r1 is still held
  EXPECT_EQ(lock.reader_count(), 2u);
  EXPECT_EQ(lock.waiter_count(), 0u);
}

// Whichever of release and cancel wins, no lock is left granted to nobody.
TEST(RwLockTest, CancelRacingWithGrantLeavesNoAbandonedLock) {
  RwLock lock;
  for (int i = 0; i < 200; ++i) {
    auto held = lock.try_write();
    ASSERT_TRUE(held) << "abandoned lock before iteration " << i;
    Cancellable<WriteGuard> w(lock.write());
    if (i % 2) tu::settle();
    std::thread releaser([&] { held.reset(); });
    w.cancel();
    releaser.join();
    try {
      auto g = w.get();
      EXPECT_TRUE(g);
    } catch (const asio::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
  }
  EXPECT_TRUE(lock.try_write());
  EXPECT_EQ(lock.waiter_count(), 0u);
}

// Reads taken and given back without the lock's mutex (try_read while nobody is queued) and writes taken from
// other threads exclude each other: no reader ever sees a writer inside, no writer a reader or another writer,
// and the lock is free once all are done.
TEST(RwLockTest, FastReadsAndBlockingWritesExcludeEachOther) {
  RwLock lock;
  std::atomic<int> readers_in{0};
  std::atomic<int> writers_in{0};
  std::atomic<int> faults{0};
  std::atomic<long> fast_reads{0};
  auto reader = [&] {
    for (int i = 0; i < 3000; ++i) {
      auto fast = lock.try_read();
      ReadGuard g = fast ? std::move(*fast) : lock.read_blocking();
      if (fast) fast_reads.fetch_add(1);
      readers_in.fetch_add(1);
      if (writers_in.load() != 0) faults.fetch_add(1);
      readers_in.fetch_sub(1);
    }
  };
  auto writer = [&] {
    for (int i = 0; i < 300; ++i) {
      WriteGuard g = lock.write_blocking();
      if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) faults.fetch_add(1);
      std::this_thread::yield();
      writers_in.fetch_sub(1);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(reader);
  for (int i = 0; i < 2; ++i) threads.emplace_back(writer);
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(fast_reads.load(), 0);
  EXPECT_EQ(lock.reader_count(), 0u);
  EXPECT_EQ(lock.waiter_count(), 0u);
  EXPECT_FALSE(lock.write_locked());
  auto w = lock.try_write();
  EXPECT_TRUE(w);
  EXPECT_FALSE(lock.try_read());  // a held write keeps the fast path closed
  w.reset();
  EXPECT_TRUE(lock.try_read());
}

// Guards of reads that try_read granted, moved, assigned over one another and unlocked, give each read back
// exactly once: a writer queued behind them is granted when the last one goes, not before.
TEST(RwLockTest, TryReadGuardsGiveEachReadBackOnce) {
  RwLock lock;
  GrantLog log;
  auto a = lock.try_read();
  auto b = lock.try_read();
  ASSERT_TRUE(a && b);
  Cancellable<void> w(write_and_log(lock, log, "W"));
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 1; }));
  ReadGuard moved(std::move(*a));
  a.reset();  // moved from: holds nothing
  EXPECT_EQ(lock.reader_count(), 2u);
  *b = std::move(moved);  // gives b's own read back and takes over a's
  EXPECT_EQ(lock.reader_count(), 1u);
  moved.unlock();  // moved from: nothing to give back
  EXPECT_EQ(lock.reader_count(), 1u);
  EXPECT_TRUE(log.get().empty());
  b->unlock();
  w.get();
  EXPECT_EQ(log.get(), std::vector<std::string>{"W"});
  b.reset();  // unlocked already
  EXPECT_EQ(lock.reader_count(), 0u);
  EXPECT_EQ(lock.waiter_count(), 0u);
  EXPECT_FALSE(lock.write_locked());
}

// The guards that read(), write() and the blocking forms hand out keep the lock's state alive, so the lock may
// go first; whether granted at once or through the queue (the sanitizer build sees a guard that does not).
TEST(RwLockTest, AwaitedAndBlockingGuardsOutliveTheirLock) {
  auto lock = std::make_unique<RwLock>();
  ReadGuard at_once = run(lock->read());
  ReadGuard blocking = lock->read_blocking();
  lock.reset();
  at_once.unlock();
  blocking.unlock();

  lock = std::make_unique<RwLock>();
  auto held = lock->try_read();
  Cancellable<WriteGuard> queued(lock->write());
  ASSERT_TRUE(eventually([&] { return lock->waiter_count() == 1; }));
  held.reset();
  WriteGuard w = queued.get();
  lock.reset();
  EXPECT_TRUE(w);
  w.unlock();
}

TEST(RwLockTest, CellGuardsGiveAccessToTheValue) {
  RwCell<std::vector<int>> cell(3, 7);
  run([](RwCell<std::vector<int>>& c) -> Task<void> {
    auto w = co_await c.write();
    w->push_back(8);
  }(cell));
  auto r = cell.read_blocking();
  EXPECT_EQ(*r, (std::vector<int>{7, 7, 7, 8}));
  EXPECT_FALSE(cell.try_write());
}

Task<void> acquire_and_log(Semaphore& sem, GrantLog& log, std::string name) {
  auto p = co_await sem.acquire();
  log.add(name);
}

TEST(SemaphoreTest, PermitsAreGrantedInArrivalOrder) {
  Semaphore sem(1);
  GrantLog log;
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(sem.try_acquire());
  std::vector<std::unique_ptr<Cancellable<void>>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(
        std::make_unique<Cancellable<void>>(acquire_and_log(sem, log, std::to_string(i))));
    ASSERT_TRUE(eventually([&] { return sem.waiter_count() == static_cast<size_t>(i + 1); }));
  }
  held.reset();
  for (auto& t : tasks) t->get();
  EXPECT_EQ(log.get(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(SemaphoreTest, CancelledWaiterLeavesTheQueueAndPassesNoPermit) {
  Semaphore sem(1);
  GrantLog log;
  auto held = sem.try_acquire();
  Cancellable<void> a(acquire_and_log(sem, log, "A"));
  ASSERT_TRUE(eventually([&] { return sem.waiter_count() == 1; }));
  Cancellable<void> b(acquire_and_log(sem, log, "B"));
  ASSERT_TRUE(eventually([&] { return sem.waiter_count() == 2; }));
  Cancellable<void> c(acquire_and_log(sem, log, "C"));
  ASSERT_TRUE(eventually([&] { return sem.waiter_count() == 3; }));
  b.cancel();
  EXPECT_TRUE(throws_aborted([&] { b.get(); }));
  EXPECT_EQ(sem.waiter_count(), 2u);
  held.reset();
  a.get();
  c.get();
  EXPECT_EQ(log.get(), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(SemaphoreTest, CancelRacingWithReleaseLosesNoPermit) {
  Semaphore sem(1);
  for (int i = 0; i < 200; ++i) {
    auto held = sem.try_acquire();
    ASSERT_TRUE(held) << "permit lost before iteration " << i;
    Cancellable<SemaphorePermit> w(sem.acquire());
    if (i % 2) tu::settle();
    std::thread releaser([&] { held.reset(); });
    w.cancel();
    releaser.join();
    try {
      auto p = w.get();
      EXPECT_TRUE(p);
    } catch (const asio::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
  }
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(sem.waiter_count(), 0u);
}

TEST(SemaphoreTest, BoundsConcurrencyAcrossManyTasks) {
  Semaphore sem(3);
  std::atomic<int> active{0}, peak{0}, finished{0};
  for (int i = 0; i < 64; ++i) {
    Runtime::shared().spawn([](Semaphore& s, std::atomic<int>& a, std::atomic<int>& p,
                               std::atomic<int>& f) -> Task<void> {
      {
        auto permit = co_await s.acquire();
        int now = ++a;
        int prev = p.load();
        while (now > prev && !p.compare_exchange_weak(prev, now)) {
        }
        co_await yield_now();
        --a;
      }
      ++f;
    }(sem, active, peak, finished));
  }
  ASSERT_TRUE(eventually([&] { return finished == 64; }));
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
  EXPECT_EQ(sem.available(), 3u);
}

TEST(SemaphoreTest, CloseFailsWaitersAndLaterAcquires) {
  Semaphore sem(0);
  Cancellable<SemaphorePermit> w(sem.acquire());
  ASSERT_TRUE(eventually([&] { return sem.waiter_count() == 1; }));
  sem.close();
  auto is_shut_down = [](auto&& f) {
    try {
      f();
    } catch (const asio::system_error& e) {
      return e.code() == asio::error::shut_down;
    }
    return false;
  };
  EXPECT_TRUE(is_shut_down([&] { w.get(); }));
  EXPECT_TRUE(is_shut_down([&] { run(sem.acquire()); }));
  sem.add_permits(1);
  EXPECT_FALSE(sem.try_acquire());
}

TEST(SemaphoreTest, PermitLimit) {
  EXPECT_EQ(Semaphore(Semaphore::kMaxPermits).available(), Semaphore::kMaxPermits);
  EXPECT_THROW(Semaphore(Semaphore::kMaxPermits + 1), std::invalid_argument);
  Semaphore sem(2);
  auto p = sem.try_acquire();
  p->forget();
  EXPECT_EQ(sem.available(), 1u);  // a forgotten permit is never returned
}

}  // namespace
