#include "runtime/broadcast.hpp"

#include "runtime/rt_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace drovik::rt;
using drovik::rt::testutil::Cancellable;
using drovik::rt::testutil::run;
using drovik::rt::testutil::throws_aborted;
namespace tu = drovik::rt::testutil;

namespace {

using Item = BroadcastItem<int>;

TEST(BroadcastTest, SlowReceiverGetsLagNoticeThenOldestKept) {
  auto [tx, rx] = broadcast_channel<int>(256);
  for (int i = 1; i <= 300; ++i) ASSERT_EQ(tx.send(i), 1u);
  auto first = run(rx.recv());
  EXPECT_EQ(first.kind, Item::Lagged);
  EXPECT_EQ(first.lagged, 44u);
  auto next = run(rx.recv());
  ASSERT_EQ(next.kind, Item::Value);
  EXPECT_EQ(*next.value, 45);  // the 45th item sent
  for (int i = 46; i <= 300; ++i) {
    auto it = rx.try_recv();
    ASSERT_EQ(it.kind, Item::Value);
    ASSERT_EQ(*it.value, i);
  }
  EXPECT_EQ(rx.try_recv().kind, Item::Empty);
}

// The ring grows as items arrive (here past sizes that do not divide the capacity) and keeps what each receiver
// has yet to take: one reading as items come, one reading only at the end.
TEST(BroadcastTest, ReceiversAtDifferentPositionsKeepTheirItemsAsTheRingGrows) {
  auto [tx, fast] = broadcast_channel<int>(20);
  auto slow = tx.subscribe();
  std::vector<int> seen;
  for (int i = 1; i <= 50; ++i) {
    ASSERT_EQ(tx.send(i), 2u);
    if (i % 3 != 0) continue;  // the fast one reads in bursts, a few behind
    for (Item it = fast.try_recv(); it.kind == Item::Value; it = fast.try_recv()) seen.push_back(*it.value);
  }
  for (Item it = fast.try_recv(); it.kind == Item::Value; it = fast.try_recv()) seen.push_back(*it.value);
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(seen[i], i + 1);
  auto lag = slow.try_recv();
  ASSERT_EQ(lag.kind, Item::Lagged);
  EXPECT_EQ(lag.lagged, 30u);
  for (int i = 31; i <= 50; ++i) {
    auto it = slow.try_recv();
    ASSERT_EQ(it.kind, Item::Value);
    ASSERT_EQ(*it.value, i);
  }
  EXPECT_EQ(slow.try_recv().kind, Item::Empty);
}

TEST(BroadcastTest, SubscriberSeesOnlyLaterItems) {
  auto [tx, rx] = broadcast_channel<int>(8);
  tx.send(1);
  auto late = tx.subscribe();
  auto later = rx.resubscribe();
  EXPECT_EQ(tx.receiver_count(), 3u);
  tx.send(2);
  EXPECT_EQ(*rx.try_recv().value, 1);
  EXPECT_EQ(*rx.try_recv().value, 2);
  EXPECT_EQ(*late.try_recv().value, 2);
  EXPECT_EQ(*later.try_recv().value, 2);
  EXPECT_EQ(late.try_recv().kind, Item::Empty);
}

TEST(BroadcastTest, SendWithoutReceiversDropsTheItem) {
  auto [tx, rx] = broadcast_channel<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(1), 0u);
  auto fresh = tx.subscribe();
  EXPECT_EQ(fresh.try_recv().kind, Item::Empty);  // the dropped item is not replayed
}

TEST(BroadcastTest, ClosedOnlyAfterKeptItemsAreReceived) {
  auto [tx, rx] = broadcast_channel<std::string>(4);
  auto tx2 = tx;
  tx.send("a");
  tx = BroadcastSender<std::string>();
  tx2.send("b");
  tx2 = BroadcastSender<std::string>();
  auto a = run(rx.recv());
  auto b = run(rx.recv());
  ASSERT_EQ(a.kind, BroadcastItem<std::string>::Value);
  ASSERT_EQ(b.kind, BroadcastItem<std::string>::Value);
  EXPECT_EQ(*a.value + *b.value, "ab");
  EXPECT_EQ(run(rx.recv()).kind, BroadcastItem<std::string>::Closed);
  EXPECT_EQ(rx.try_recv().kind, BroadcastItem<std::string>::Closed);
}

TEST(BroadcastTest, ClosedAfterLagWhenSendersAreGone) {
  auto [tx, rx] = broadcast_channel<int>(2);
  for (int i = 0; i < 5; ++i) tx.send(i);
  tx = BroadcastSender<int>();
  EXPECT_EQ(run(rx.recv()).lagged, 3u);
  EXPECT_EQ(*run(rx.recv()).value, 3);
  EXPECT_EQ(*run(rx.recv()).value, 4);
  EXPECT_EQ(run(rx.recv()).kind, Item::Closed);
}

// Taking a burst in one go gives what try_recv would give one by one: the lag notice first, the items in order,
// the close once (when the senders are gone) and nothing after it; `keep` returning false stops the taking with
// the rest left for later. The other receiver keeps its own copies.
TEST(BroadcastTest, TakingABurstInOneGoMatchesTakingItOneByOne) {
  struct Case {
    const char* name;
    int sent;           // into a channel of capacity 4
    bool close;         // the senders are gone afterwards
    std::size_t stop_after;  // keep returns false after this many items (0: never)
    std::vector<std::string> first;  // what one try_recv_each hands over ("lag N", "v N", "closed")
    std::vector<std::string> rest;   // what a second one hands over
  };
  const Case cases[] = {
      {"nothing sent", 0, false, 0, {}, {}},
      {"all kept", 3, false, 0, {"v 1", "v 2", "v 3"}, {}},
      {"lagged", 6, false, 0, {"lag 2", "v 3", "v 4", "v 5", "v 6"}, {}},
      {"closed after the items", 2, true, 0, {"v 1", "v 2", "closed"}, {"closed"}},
      {"stopped by keep", 4, true, 2, {"v 1", "v 2"}, {"v 3", "v 4", "closed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = broadcast_channel<int>(4);
    auto other = tx.subscribe();
    for (int i = 1; i <= c.sent; ++i) tx.send(i);
    if (c.close) tx = BroadcastSender<int>();
    auto take = [&rx](std::size_t stop_after) {
      std::vector<std::string> got;
      rx.try_recv_each([&](Item&& it) {
        switch (it.kind) {
          case Item::Value: got.push_back("v " + std::to_string(*it.value)); break;
          case Item::Lagged: got.push_back("lag " + std::to_string(it.lagged)); break;
          case Item::Closed: got.push_back("closed"); break;
          case Item::Empty: got.push_back("empty"); break;
        }
        return stop_after == 0 || got.size() < stop_after;
      });
      return got;
    };
    EXPECT_EQ(take(c.stop_after), c.first);
    EXPECT_EQ(take(0), c.rest);
    int seen = 0;
    for (Item it = other.try_recv(); it.kind == Item::Value || it.kind == Item::Lagged; it = other.try_recv()) {
      if (it.kind == Item::Value) ++seen;
    }
    EXPECT_EQ(seen, std::min(c.sent, 4));
  }
}

TEST(BroadcastTest, WaitingReceiversWakeOnSendAndClose) {
  auto [tx, rx] = broadcast_channel<int>(4);
  auto rx2 = tx.subscribe();
  Cancellable<Item> w1(rx.recv());
  Cancellable<Item> w2(rx2.recv());
  tu::settle();
  EXPECT_FALSE(w1.ready());
  tx.send(5);
  EXPECT_EQ(*w1.get().value, 5);
  EXPECT_EQ(*w2.get().value, 5);
  Cancellable<Item> w3(rx.recv());
  tu::settle();
  tx = BroadcastSender<int>();
  EXPECT_EQ(w3.get().kind, Item::Closed);
}

// Each receiver gets its own copy; the kept value is moved out to the last one.
TEST(BroadcastTest, EveryReceiverGetsItsOwnCopy) {
  auto [tx, rx] = broadcast_channel<std::shared_ptr<int>>(4);
  auto rx2 = tx.subscribe();
  auto p = std::make_shared<int>(1);
  tx.send(p);
  EXPECT_EQ(p.use_count(), 2);
  auto a = rx.try_recv();
  EXPECT_EQ(p.use_count(), 3);  // copied for the first receiver, still kept
  auto b = rx2.try_recv();
  EXPECT_EQ(p.use_count(), 3);  // moved out for the last one: nothing kept
  EXPECT_EQ(*a.value, p);
  EXPECT_EQ(*b.value, p);
  tx.send(p);
  { auto gone = std::move(rx2); }
  EXPECT_EQ(p.use_count(), 4);  // still kept for rx
  { auto gone = std::move(rx); }
  EXPECT_EQ(p.use_count(), 3);  // released when its last receiver left
}

TEST(BroadcastTest, CancelledRecvConsumesNothing) {
  auto [tx, rx] = broadcast_channel<int>(8);
  for (int i = 0; i < 200; ++i) {
    Cancellable<Item> w(rx.recv());
    if (i % 2) tu::settle();
    std::thread t([&tx = tx, i] { tx.send(i); });
    w.cancel();
    t.join();
    Item got;
    if (throws_aborted([&] { got = w.get(); })) got = rx.try_recv();
    ASSERT_EQ(got.kind, Item::Value) << "iteration " << i;
    EXPECT_EQ(*got.value, i);
  }
}

TEST(BroadcastTest, ConcurrentPublishersAndReceiversSeeOneOrder) {
  constexpr int kPublishers = 4, kEach = 500;
  auto [tx, rx] = broadcast_channel<int>(4096);
  auto rx2 = tx.subscribe();
  std::vector<std::thread> pubs;
  for (int p = 0; p < kPublishers; ++p) {
    pubs.emplace_back([tx = tx, p] {
      for (int i = 0; i < kEach; ++i) tx.send(p * kEach + i);
    });
  }
  tx = BroadcastSender<int>();
  auto collect = [](BroadcastReceiver<int>& r) -> Task<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto it = co_await r.recv();
      if (it.kind == Item::Closed) break;
      EXPECT_EQ(it.kind, Item::Value);
      out.push_back(*it.value);
    }
    co_return out;
  };
  auto a = run(collect(rx));
  for (auto& t : pubs) t.join();
  auto b = run(collect(rx2));
  ASSERT_EQ(a.size(), static_cast<size_t>(kPublishers * kEach));
  EXPECT_EQ(a, b);  // both receivers saw the same single order
}

}  // namespace
