#include "runtime/fifo.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

using drovik::rt::Fifo;

namespace {

// Random pushes, pops and put-backs (long runs of either, so that both the clearing and the compaction happen, and
// put-backs land both in a freed front slot and before an untouched front) against a standard deque: same front,
// same size, same items in order after every step.
TEST(FifoTest, MatchesADequeThroughPushesPopsAndCompactions) {
  std::mt19937 rng(7);
  Fifo<std::string> q;
  std::deque<std::string> ref;
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    const bool push = ref.empty() || ((step / 300) % 2 == 0 ? rng() % 4 != 0 : rng() % 4 == 0);
    if (push && rng() % 5 == 0) {
      q.push_front(std::to_string(next));
      ref.push_front(std::to_string(next++));
    } else if (push) {
      q.push_back(std::to_string(next));
      ref.push_back(std::to_string(next++));
    } else {
      ASSERT_EQ(q.front(), ref.front());
      q.pop_front();
      ref.pop_front();
    }
    ASSERT_EQ(q.size(), ref.size());
    ASSERT_EQ(q.empty(), ref.empty());
    if (step % 97 == 0) {
      ASSERT_EQ(std::vector<std::string>(q.begin(), q.end()), std::vector<std::string>(ref.begin(), ref.end()));
    }
  }
}

// Taking the front lets go of what the item held at once, also when the caller did not move it out; clear and
// swap keep the order of what is left.
TEST(FifoTest, PopReleasesTheItemAndSwapKeepsOrder) {
  auto held = std::make_shared<int>(1);
  Fifo<std::shared_ptr<int>> q;
  q.push_back(held);
  q.push_back(std::make_shared<int>(2));
  q.push_back(std::make_shared<int>(3));
  EXPECT_EQ(held.use_count(), 2);
  q.pop_front();
  EXPECT_EQ(held.use_count(), 1);
  Fifo<std::shared_ptr<int>> other;
  other.swap(q);
  EXPECT_TRUE(q.empty());
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(*other.front(), 2);
  other.pop_front();
  EXPECT_EQ(*other.front(), 3);
  other.clear();
  EXPECT_TRUE(other.empty());
  other.push_back(std::make_shared<int>(4));
  EXPECT_EQ(*other.front(), 4);
}

}  // namespace
