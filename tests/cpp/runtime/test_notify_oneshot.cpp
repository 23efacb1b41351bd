#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"

#include "runtime/rt_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace drovik::rt;
using drovik::rt::testutil::Cancellable;
using drovik::rt::testutil::run;
using drovik::rt::testutil::throws_aborted;
namespace tu = drovik::rt::testutil;
using namespace std::chrono_literals;

namespace {

TEST(NotifyTest, NotificationsWithoutWaiterLeaveOnePermit) {
  Notify n;
  n.notify();
  n.notify();
  EXPECT_TRUE(run(n.wait_for(0s)));   // the permit
  EXPECT_FALSE(run(n.wait_for(0s)));  // only one was stored
}

TEST(NotifyTest, WaitUntilGivesUpAtTheDeadline) {
  Notify n;
  EXPECT_FALSE(run(n.wait_until(Notify::Clock::now() + 5ms)));
  EXPECT_FALSE(run(n.wait_until(Notify::Clock::now() - 1s)));
  n.notify();
  EXPECT_TRUE(
      run(n.wait_until(Notify::Clock::now() - 1s)));  // a stored permit beats a passed deadline
}

TEST(NotifyTest, NotifyWakesWaitersOneAtATimeInOrder) {
  Notify n;
  std::vector<std::unique_ptr<Cancellable<bool>>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::make_unique<Cancellable<bool>>(n.wait_until(Notify::Clock::now() + 1h)));
    // Each wait is queued before the next starts: the order under test is the order of queueing.
    for (int spin = 0; spin < 2000 && n.waiting() < static_cast<std::size_t>(i + 1); ++spin) tu::settle();
    ASSERT_EQ(n.waiting(), static_cast<std::size_t>(i + 1));
  }
  n.notify();
  ASSERT_TRUE(waiters[0]->get());
  tu::settle();
  EXPECT_FALSE(waiters[1]->ready());
  EXPECT_FALSE(n.has_permit());
  n.notify_waiters();
  EXPECT_TRUE(waiters[1]->get());
  EXPECT_TRUE(waiters[2]->get());
  EXPECT_FALSE(n.has_permit());
}

// The fixed-priority wait over several sources: sources are checked in order
// before waiting, so a ready first source always wins.
TEST(NotifyTest, FixedPriorityWaitOverChannels) {
  auto [hi_tx, hi_rx] = unbounded_channel<int>();
  auto [lo_tx, lo_rx] = unbounded_channel<int>();
  auto n = std::make_shared<Notify>();
  hi_rx.set_notify(n);
  lo_rx.set_notify(n);
  for (int i = 0; i < 3; ++i) lo_tx.send(100 + i);
  hi_tx.send(1);
  std::thread late([hi_tx = hi_tx, &lo_rx = lo_rx] {
    tu::eventually([&] { return lo_rx.size() == 0; });  // after the consumer has taken the rest
    hi_tx.send(2);
  });
  auto order = run([](Receiver<int>& hi, Receiver<int>& lo,
                      std::shared_ptr<Notify> n) -> Task<std::vector<int>> {
    std::vector<int> out;
    while (out.size() < 5) {
      int v;
      if (hi.try_recv(v) == TryRecv::Value || lo.try_recv(v) == TryRecv::Value) {
        out.push_back(v);
        continue;
      }
      co_await n->wait();
    }
    co_return out;
  }(hi_rx, lo_rx, n));
  late.join();
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], 1);  // the high-priority item came first although it was sent last
  EXPECT_EQ(std::vector<int>(order.begin() + 1, order.begin() + 4),
            (std::vector<int>{100, 101, 102}));
  EXPECT_EQ(order[4], 2);
}

// The wait started from the awaiting coroutine's own frame: its outcome comes back in the error code, and it keeps
// the wait's contract (a permit is taken at once, a cancelled wait leaves its notification as the permit).
Task<bool> wait_here(Notify& n) {
  std::error_code ec = asio::error::would_block;  // overwritten by every outcome
  co_await n.wait_in_frame(ec);
  if (ec) throw asio::system_error(ec);
  co_return true;
}

TEST(NotifyTest, WaitInFrameTakesThePermitOrTheNextNotification) {
  Notify n;
  n.notify();
  EXPECT_TRUE(run(wait_here(n)));  // the stored permit
  EXPECT_FALSE(n.has_permit());
  for (int i = 0; i < 200; ++i) {
    Cancellable<bool> w(wait_here(n));
    if (i % 2) tu::eventually([&] { return n.waiting() == 1; });
    std::thread t([&] { n.notify(); });
    EXPECT_TRUE(w.get());
    t.join();
    EXPECT_FALSE(n.has_permit());
  }
}

// A cancelled wait, in either form, either consumed the notification or left it as the permit.
TEST(NotifyTest, CancelledWaitNeverSwallowsANotification) {
  for (bool in_frame : {false, true}) {
    Notify n;
    for (int i = 0; i < 200; ++i) {
      Cancellable<bool> w(in_frame ? wait_here(n) : n.wait_until(Notify::Clock::now() + 1h));
      if (i % 2) tu::settle();
      std::thread t([&] { n.notify(); });
      w.cancel();
      t.join();
      bool woke = false;
      if (!throws_aborted([&] { woke = w.get(); })) {
        EXPECT_TRUE(woke);
        EXPECT_FALSE(n.has_permit());
      } else {
        EXPECT_TRUE(n.has_permit()) << "notification lost at iteration " << i << " (in_frame " << in_frame << ")";
        EXPECT_TRUE(run(n.wait_for(0s)));
      }
    }
  }
}

// An executor that counts outstanding work (an io_context's own) is held by a waiting handler: the context's run()
// goes on while the wait is pending, in both forms of the wait, and returns once the woken coroutine has ended.
TEST(NotifyTest, PendingWaitKeepsAnIoContextRunning) {
  for (bool in_frame : {false, true}) {
    asio::io_context ctx;
    Notify n;
    std::atomic<bool> woke{false};
    asio::co_spawn(
        ctx,
        [](Notify& n, std::atomic<bool>& woke, bool in_frame) -> Task<void> {
          if (in_frame) {
            std::error_code ec;
            co_await n.wait_in_frame(ec);
            if (!ec) woke = true;
          } else {
            co_await n.wait();
            woke = true;
          }
        }(n, woke, in_frame),
        asio::detached);
    std::atomic<bool> returned{false};
    std::thread runner([&] {
      ctx.run();
      returned = true;
    });
    ASSERT_TRUE(tu::eventually([&] { return n.waiting() == 1; })) << in_frame;
    tu::settle();
    EXPECT_FALSE(returned) << "run() returned while a wait was pending (in_frame " << in_frame << ")";
    n.notify();
    runner.join();
    EXPECT_TRUE(woke) << in_frame;
  }
}

TEST(OneShotTest, DeliversTheValueOnce) {
  auto [tx, rx] = oneshot_channel<std::string>();
  std::string v;
  EXPECT_EQ(rx.try_recv(v), TryRecv::Empty);
  EXPECT_TRUE(tx.send("done"));
  EXPECT_FALSE(tx.send("again"));  // the sender is spent
  EXPECT_EQ(run(rx.recv()), std::optional<std::string>("done"));
  EXPECT_EQ(run(rx.recv()), std::nullopt);
  EXPECT_EQ(rx.try_recv(v), TryRecv::Closed);
}

TEST(OneShotTest, DroppedSenderClosesTheChannel) {
  auto [tx, rx] = oneshot_channel<int>();
  Cancellable<std::optional<int>> waiter(rx.recv());
  tu::settle();
  { auto gone = std::move(tx); }
  EXPECT_EQ(waiter.get(), std::nullopt);
  int v;
  EXPECT_EQ(rx.try_recv(v), TryRecv::Closed);
}

TEST(OneShotTest, SendToDroppedReceiverReportsFalse) {
  auto [tx, rx] = oneshot_channel<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShotTest, CancelledRecvLeavesTheValueForTheNextAwaiter) {
  auto [tx, rx] = oneshot_channel<int>();
  Cancellable<std::optional<int>> first(rx.recv());
  tu::settle();
  first.cancel();
  EXPECT_TRUE(throws_aborted([&] { first.get(); }));
  Cancellable<std::optional<int>> second(rx.recv());
  tx.send(42);
  EXPECT_EQ(second.get(), std::optional<int>(42));
}

// The ready callback runs once, after the channel's lock is let go (it may read the value), on whichever side makes
// the channel ready; a receiver that goes first drops it unrun.
TEST(OneShotTest, ReadyCallbackRunsOnceWhenTheChannelIsReady) {
  enum class Then { Send, DropSender, SendFirst, DropReceiver };
  struct Case {
    Then then;
    int runs;
    TryRecv seen;  // what the callback's try_recv gives
  };
  for (const Case c : {Case{Then::Send, 1, TryRecv::Value}, Case{Then::DropSender, 1, TryRecv::Closed},
                       Case{Then::SendFirst, 1, TryRecv::Value}, Case{Then::DropReceiver, 0, TryRecv::Empty}}) {
    auto ch = oneshot_channel<int>();
    std::optional<OneShotSender<int>> tx(std::move(ch.tx));
    std::optional<OneShotReceiver<int>> rx(std::move(ch.rx));
    int runs = 0;
    int value = 0;
    TryRecv seen = TryRecv::Empty;
    auto kept = std::make_shared<int>(0);  // the callback's capture is freed once it has run or been dropped
    std::weak_ptr<int> watch = kept;
    auto callback = [&, kept = std::move(kept)] {
      ++runs;
      seen = rx->try_recv(value);
    };
    if (c.then == Then::SendFirst) tx->send(7);
    rx->on_ready(std::move(callback));
    switch (c.then) {
      case Then::Send:
        EXPECT_EQ(runs, 0);
        tx->send(7);
        break;
      case Then::DropSender:
        tx.reset();
        break;
      case Then::SendFirst:
        break;
      case Then::DropReceiver:
        rx.reset();
        EXPECT_FALSE(tx->send(7));
        break;
    }
    EXPECT_EQ(runs, c.runs) << static_cast<int>(c.then);
    EXPECT_EQ(seen, c.seen) << static_cast<int>(c.then);
    EXPECT_EQ(value, c.seen == TryRecv::Value ? 7 : 0);
    EXPECT_TRUE(watch.expired()) << static_cast<int>(c.then);
  }
}

TEST(OneShotTest, ReadyCallbackRunsOnTheSendingThread) {
  auto [tx, rx] = oneshot_channel<int>();
  std::atomic<std::thread::id> ran_on{};
  rx.on_ready([&] { ran_on = std::this_thread::get_id(); });
  std::thread sender([tx = std::move(tx)]() mutable { tx.send(1); });
  const auto sender_id = sender.get_id();
  sender.join();
  EXPECT_EQ(ran_on.load(), sender_id);
}

}  // namespace
