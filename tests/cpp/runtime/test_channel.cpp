/*
 * Checks the contract of an unbounded channel whose Sender copies feed one Receiver. Items are
 * taken by awaiting recv, by polling try_recv, or in bulk with drain. Lifetime carries the end of
 * the stream: assigning an empty Sender drops a copy, and once the last is gone the receiver gets
 * what is still queued, then nullopt or Closed. Closing or destroying the receiver instead makes
 * sends return false. Waiting is covered too, through a Notify and through receives cancelled
 * while a send is under way.
 */
#include "runtime/channel.hpp"

#include "runtime/rt_test_util.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace drovik::rt;
using drovik::rt::testutil::Cancellable;
using drovik::rt::testutil::run;
using drovik::rt::testutil::throws_aborted;

namespace {

struct Msg {
  int producer;
  int seq;
};

// Producers on plain threads and on run-time tasks at once; one consumer.
TEST(ChannelTest, ManyProducersKeepPerProducerOrder) {
  constexpr int kThreads = 4, kTasks = 4, kPerProducer = 2000;
  auto [tx, rx] = unbounded_channel<Msg>();
  std::vector<std::thread> threads;
  for (int p = 0; p < kThreads; ++p) {
    threads.emplace_back([tx = tx, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send(Msg{p, i}));
    });
  }
  for (int p = kThreads; p < kThreads + kTasks; ++p) {
    // The coroutine lambda captures nothing and takes tx and p as parameters, because parameters
    // are copied into the coroutine frame while captures would die with the temporary lambda.
    Runtime::shared().spawn([](Sender<Msg> tx, int p) -> Task<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        tx.send(Msg{p, i});
        if (i % 100 == 0) co_await yield_now();
      }
    }(tx, p));
  }
  tx = Sender<Msg>();  // only the producers keep the channel open now

  auto seen = run([](Receiver<Msg> rx) -> Task<std::map<int, int>> {
    // A missing key starts at 0, the first seq of each producer. If seq 5 were lost, 6 would
    // arrive while 5 is expected.
    std::map<int, int> next;
    while (auto m = co_await rx.recv()) {
      EXPECT_EQ(next[m->producer], m->seq) << "producer " << m->producer;
      next[m->producer] = m->seq + 1;
    }
    co_return next;
  }(std::move(rx)));
  // Joined ahead of the ASSERT below, whose early return would otherwise destroy joinable threads
  // and terminate the process.
  for (auto& t : threads) t.join();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads + kTasks));
  for (auto& [p, n] : seen) EXPECT_EQ(n, kPerProducer) << "producer " << p;
}

TEST(ChannelTest, ClosesWhenLastSenderCopyIsGone) {
  auto [tx, rx] = unbounded_channel<int>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  tx = Sender<int>();
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), TryRecv::Value);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(rx.try_recv(v), TryRecv::Empty);  // a copy is still alive
  EXPECT_TRUE(tx2.send(2));
  tx2 = Sender<int>();
  EXPECT_EQ(run(rx.recv()), std::optional<int>(2));  // queued items survive the close
  EXPECT_EQ(run(rx.recv()), std::nullopt);
  EXPECT_EQ(rx.try_recv(v), TryRecv::Closed);
}

TEST(ChannelTest, ReceiverCloseRefusesSendsButKeepsQueue) {
  auto [tx, rx] = unbounded_channel<std::string>();
  EXPECT_TRUE(tx.send("a"));
  EXPECT_FALSE(tx.is_closed());
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("b"));
  // The refused "b" was not queued.
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(run(rx.recv()), std::optional<std::string>("a"));
  EXPECT_EQ(run(rx.recv()), std::nullopt);  // closed although a sender is alive
}

TEST(ChannelTest, DroppedReceiverRefusesSends) {
  auto [tx, rx] = unbounded_channel<int>();
  { auto gone = std::move(rx); }
  // The inner block took over the receiver and destroyed it, so the channel is closed although tx
  // is alive.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(ChannelTest, DrainTakesEverythingInOrder) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 5; ++i) tx.send(i);
  EXPECT_EQ(rx.drain(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(rx.size(), 0u);
  int v;
  // Empty rather than Closed: draining does not end the channel while tx lives.
  EXPECT_EQ(rx.try_recv(v), TryRecv::Empty);
}

// A poll that found the channel empty skips the lock next time only while nothing changed: every change that gives
// try_recv something must show on the next poll.
TEST(ChannelTest, PollAfterAnEmptyPollSeesEveryChange) {
  struct Case {
    const char* name;
    void (*change)(Sender<int>&, Receiver<int>&);
    TryRecv expected;
  };
  const Case cases[] = {
      {"send", [](Sender<int>& tx, Receiver<int>&) { tx.send(1); }, TryRecv::Value},
      {"last sender dropped", [](Sender<int>& tx, Receiver<int>&) { tx = Sender<int>(); }, TryRecv::Closed},
      {"receiver closed", [](Sender<int>&, Receiver<int>& rx) { rx.close(); }, TryRecv::Closed},
      {"send after a drain",
       [](Sender<int>& tx, Receiver<int>& rx) {
         tx.send(1);
         (void)rx.drain();
         tx.send(2);
       },
       TryRecv::Value},
      {"send after a recv emptied it",
       [](Sender<int>& tx, Receiver<int>& rx) {
         tx.send(1);
         (void)run(rx.recv());
         tx.send(2);
       },
       TryRecv::Value},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = unbounded_channel<int>();
    int v = 0;
    ASSERT_EQ(rx.try_recv(v), TryRecv::Empty) << c.name;
    c.change(tx, rx);
    EXPECT_EQ(rx.try_recv(v), c.expected) << c.name;
    // Exactly one item may be left. In the drain case 1 went with the drain and 2 with the poll
    // above, so this poll finds nothing.
    if (c.expected == TryRecv::Value) EXPECT_EQ(rx.try_recv(v), TryRecv::Empty) << c.name;
  }
}

// A consumer that polls and, when the poll finds nothing, waits on the channel's Notify, against a producer on
// another thread: no item and not the end is ever missed.
TEST(ChannelTest, PollingConsumerWithNotifyMissesNothing) {
  constexpr int kItems = 20000;
  auto [tx, rx] = unbounded_channel<int>();
  auto n = std::make_shared<Notify>();
  // Set before the producer starts, so that no send can happen without a signal.
  rx.set_notify(n);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kItems; ++i) {
      tx.send(i);
      if (i % 64 == 0) std::this_thread::yield();
    }
    tx = Sender<int>();
  });
  const int got = run([](Receiver<int> rx, std::shared_ptr<Notify> n) -> Task<int> {
    int next = 0;
    for (;;) {
      // No item is -1, so a poll that reports Value without writing v fails the comparison below.
      int v = -1;
      const auto r = rx.try_recv(v);
      // Closed reported ahead of queued items would end the count below kItems.
      if (r == TryRecv::Closed) co_return next;
      if (r == TryRecv::Value) {
        EXPECT_EQ(v, next);
        ++next;
        continue;
      }
      // A send between the empty poll and this wait leaves a permit, so the wait still returns.
      // Waking only means polling again, not that an item is there.
      co_await n->wait();
    }
  }(std::move(rx), n));
  producer.join();
  EXPECT_EQ(got, kItems);
}

TEST(ChannelTest, RecvWaitsForALaterSend) {
  auto [tx, rx] = unbounded_channel<int>();
  Cancellable<std::optional<int>> waiter(rx.recv());
  testutil::settle();
  EXPECT_FALSE(waiter.ready());
  tx.send(7);
  EXPECT_EQ(waiter.get(), std::optional<int>(7));
}

TEST(ChannelTest, NotifyIsSignalledOnSendAndOnClose) {
  auto [tx, rx] = unbounded_channel<int>();
  auto n = std::make_shared<Notify>();
  rx.set_notify(n);
  tx.send(1);
  EXPECT_TRUE(n->has_permit());
  EXPECT_TRUE(run(n->wait_for(std::chrono::seconds(0))));  // the stored permit is consumed
  EXPECT_FALSE(n->has_permit());
  // The permit from the send was consumed above, so the one seen next can only come from the
  // close.
  tx = Sender<int>();
  EXPECT_TRUE(n->has_permit());
}

// A cancelled receive never consumes an item, whichever of cancel and send
// wins the race.
TEST(ChannelTest, CancelledRecvNeverLosesAnItem) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 300; ++i) {
    Cancellable<std::optional<int>> waiter(rx.recv());
    // Settling in rounds 0, 3, 6 and so on varies how far the receive has got when cancel and send
    // meet.
    if (i % 3 == 0) testutil::settle();
    std::thread sender([&tx = tx, i] { tx.send(i); });
    waiter.cancel();
    // The send must be finished before the outcome is read: if the receive was aborted, a single
    // try_recv has to find the item.
    sender.join();
    int got = -1;
    try {
      auto v = waiter.get();
      ASSERT_TRUE(v.has_value());
      got = *v;
    } catch (const asio::system_error& e) {
      ASSERT_EQ(e.code(), asio::error::operation_aborted);
      ASSERT_EQ(rx.try_recv(got), TryRecv::Value) << "item lost at iteration " << i;
    }
    // Comparing with i also catches an item left over from an earlier round.
    EXPECT_EQ(got, i);
    EXPECT_EQ(rx.size(), 0u);
  }
}

TEST(ChannelTest, CancelledRecvThrowsOperationAborted) {
  auto [tx, rx] = unbounded_channel<int>();
  Cancellable<std::optional<int>> waiter(rx.recv());
  testutil::settle();
  waiter.cancel();
  EXPECT_TRUE(throws_aborted([&] { waiter.get(); }));
  tx.send(3);
  EXPECT_EQ(run(rx.recv()), std::optional<int>(3));  // the receiver stays usable
}

}  // namespace
