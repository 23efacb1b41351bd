#include "runtime/deadline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "rt_test_util.hpp"

namespace drovik::rt {
namespace {

using namespace std::chrono_literals;
using DClock = std::chrono::steady_clock;

// An io_context of the test's own, run by one thread until the fixture ends.
class DeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  std::thread thread_;
};

TEST_F(DeadlineTest, FiresInDeadlineOrderWhateverTheOrderOfAdding) {
  // The earliest deadline is added last: the one timer must be moved forward for it.
  std::mutex mu;
  std::vector<int> fired;
  auto note = [&](int i) {
    return [&, i] {
      std::lock_guard lk(mu);
      fired.push_back(i);
    };
  };
  const auto now = DClock::now();
  auto c = add_deadline(ex(), now + 60ms, note(3));
  auto b = add_deadline(ex(), now + 40ms, note(2));
  auto a = add_deadline(ex(), now + 20ms, note(1));
  ASSERT_TRUE(testutil::eventually([&] {
    std::lock_guard lk(mu);
    return fired.size() == 3;
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

TEST_F(DeadlineTest, ADroppedDeadlineNeverFiresAndTheOthersStillDo) {
  std::atomic<int> dropped{0}, kept{0};
  const auto now = DClock::now();
  auto gone = add_deadline(ex(), now + 10ms, [&] { ++dropped; });
  auto moved = add_deadline(ex(), now + 15ms, [&] { ++dropped; });
  auto stays = add_deadline(ex(), now + 30ms, [&] { ++kept; });
  gone.reset();
  DeadlineHandle taken = std::move(moved);  // moving keeps it listed; dropping the new owner takes it out
  taken = DeadlineHandle();
  ASSERT_TRUE(testutil::eventually([&] { return kept.load() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(dropped.load(), 0);
  stays.reset();  // after it fired: nothing to take out
}

TEST_F(DeadlineTest, DeadlinesOfTheSameTimeAreTakenOutOneByOneAndATargetGoneFirstIsNotCalled) {
  struct Target {
    std::atomic<int> calls{0};
  };
  auto kept = std::make_shared<Target>();
  auto lost = std::make_shared<Target>();
  auto bump = [](void* t) { ++static_cast<Target*>(t)->calls; };
  std::atomic<int> plain{0};
  const auto at = DClock::now() + 20ms;
  // Four entries at one time: dropping one handle takes out its own entry only.
  auto a = add_deadline(ex(), at, std::weak_ptr<void>(kept), bump);
  auto b = add_deadline(ex(), at, [&] { ++plain; });
  auto c = add_deadline(ex(), at, std::weak_ptr<void>(lost), bump);
  auto d = add_deadline(ex(), at, [&] { plain += 10; });
  b.reset();
  lost.reset();  // its entry stays listed, but finds no target when it comes
  ASSERT_TRUE(testutil::eventually([&] { return kept->calls.load() == 1 && plain.load() == 10; }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(kept->calls.load(), 1);
  EXPECT_EQ(plain.load(), 10);
}

TEST_F(DeadlineTest, ADeadlineInThePastFiresAtOnceAndHandlesMayOutliveTheContext) {
  std::atomic<int> fired{0};
  auto past = add_deadline(ex(), DClock::now() - 1s, [&] { ++fired; });
  ASSERT_TRUE(testutil::eventually([&] { return fired.load() == 1; }));
  // One that never comes: the context goes first, the handle is dropped afterwards.
  auto far = std::make_unique<DeadlineHandle>(add_deadline(ex(), DClock::now() + 1h, [&] { ++fired; }));
  {
    asio::io_context own;
    auto held = add_deadline(own.get_executor(), DClock::now() + 1h, [&] { ++fired; });
    *far = std::move(held);
  }
  far.reset();
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace drovik::rt
