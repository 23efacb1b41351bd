#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/json.hpp"

using drovik::Json;
// The cache itself, also in the sanitizer build (whose value type goes straight to the allocator): the leak
// checker then reports every block a thread's lists fail to give back.
using CachedBlocks = drovik::rt::JsonBlockLists<true>;

namespace {

std::size_t rounded_block_size(std::size_t bytes) { return (bytes + CachedBlocks::kGrain - 1) / CachedBlocks::kGrain * CachedBlocks::kGrain; }

struct CachedBlock {
  void* p;
  std::size_t bytes;
};

std::vector<CachedBlock> make_block_burst(std::size_t count) {
  std::vector<CachedBlock> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t bytes = 1 + (i * 37) % CachedBlocks::kLargest;  // every size class, odd sizes within each
    out.push_back({CachedBlocks::allocate(bytes), bytes});
  }
  return out;
}

// Frees a block in the thread's teardown, after the thread's lists were given back (it was made first, so it is
// destroyed last).
struct BlockFreedAtThreadEnd {
  CachedBlock block{nullptr, 0};
  ~BlockFreedAtThreadEnd() {
    const CachedBlocks::Burst scope;
    if (block.p != nullptr) CachedBlocks::deallocate(block.p, block.bytes);
  }
};
thread_local BlockFreedAtThreadEnd t_block_freed_late;

}  // namespace

// A burst freed on a thread is handed out again by that thread, block for block and size class for size class;
// what a thread keeps stays within its bound, and blocks beyond it go back to the allocator. Blocks freed outside
// a Burst scope are not kept.
TEST(JsonBlocks, ReusesABurstWithinTheThreadsBound) {
  std::thread([] {
    EXPECT_EQ(CachedBlocks::kept_bytes(), 0u);
    for (const CachedBlock& b : make_block_burst(100)) CachedBlocks::deallocate(b.p, b.bytes);
    EXPECT_EQ(CachedBlocks::kept_bytes(), 0u);
    const CachedBlocks::Burst scope;
    // Every size once, on average half the largest: a burst that fits in the bound.
    constexpr std::size_t kBurst = CachedBlocks::kKeepBytes / CachedBlocks::kLargest;
    std::vector<CachedBlock> burst = make_block_burst(kBurst);
    std::size_t bytes = 0;
    std::set<std::pair<std::size_t, void*>> freed;  // size class and block
    for (const CachedBlock& b : burst) {
      bytes += rounded_block_size(b.bytes);
      freed.insert({rounded_block_size(b.bytes), b.p});
      CachedBlocks::deallocate(b.p, b.bytes);
    }
    ASSERT_LE(bytes, CachedBlocks::kKeepBytes);
    EXPECT_EQ(CachedBlocks::kept_bytes(), bytes);
    std::vector<CachedBlock> again = make_block_burst(kBurst);
    for (const CachedBlock& b : again) EXPECT_EQ(freed.erase({rounded_block_size(b.bytes), b.p}), 1u) << b.bytes;
    EXPECT_EQ(CachedBlocks::kept_bytes(), 0u);
    for (const CachedBlock& b : again) CachedBlocks::deallocate(b.p, b.bytes);

    // Far more than the bound: the lists keep what fits, the rest is freed at once.
    std::vector<CachedBlock> large;
    for (std::size_t i = 0; i < 2 * CachedBlocks::kKeepBytes / CachedBlocks::kLargest; ++i) {
      large.push_back({CachedBlocks::allocate(CachedBlocks::kLargest), CachedBlocks::kLargest});
    }
    for (const CachedBlock& b : large) CachedBlocks::deallocate(b.p, b.bytes);
    EXPECT_LE(CachedBlocks::kept_bytes(), CachedBlocks::kKeepBytes);
    EXPECT_GE(CachedBlocks::kept_bytes(), CachedBlocks::kKeepBytes - CachedBlocks::kLargest);
    // Sizes above the cached ones and zero go to the allocator both ways.
    for (std::size_t n : {std::size_t{0}, CachedBlocks::kLargest + 1, std::size_t{4096}}) {
      void* p = CachedBlocks::allocate(n);
      const std::size_t kept = CachedBlocks::kept_bytes();
      CachedBlocks::deallocate(p, n);
      EXPECT_EQ(CachedBlocks::kept_bytes(), kept) << n;
    }
  }).join();
}

// Strings with a buffer of their own are kept whole inside a Burst and handed to the next request of at most
// their capacity; strings in their header, longer ones, and any outside a Burst are not kept. Strings still kept
// when the thread ends are freed with it (the leak checker sees any that are not).
TEST(JsonBlocks, KeepsStringsWholeForTheNextOfTheirCapacity) {
  std::thread([] {
    auto make = [](std::size_t n) {
      return ::new (CachedBlocks::allocate(sizeof(std::string))) std::string(n, 'x');
    };
    auto free_now = [](std::string* s) {
      std::destroy_at(s);
      CachedBlocks::deallocate(s, sizeof(std::string));
    };
    const std::size_t longest = CachedBlocks::kTextGrain * (CachedBlocks::kTextClasses + 1) - 1;
    const std::vector<std::size_t> lengths = {0, 15, 16, 17, 31, 32, 33, 100, longest, longest + 1, 1000};
    for (std::size_t n : lengths) {
      std::string* s = make(n);
      EXPECT_FALSE(CachedBlocks::keep_text(s)) << n;  // no Burst
      free_now(s);
    }
    EXPECT_EQ(CachedBlocks::kept_bytes(), 0u);
    const CachedBlocks::Burst scope;
    const std::size_t header = rounded_block_size(sizeof(std::string));
    for (std::size_t n : lengths) {
      std::string* s = make(n);
      const std::size_t cap = s->capacity();
      const bool keeps = cap >= CachedBlocks::kTextGrain && cap <= longest;
      const std::size_t before = CachedBlocks::kept_bytes();
      ASSERT_EQ(CachedBlocks::keep_text(s), keeps) << n;
      EXPECT_EQ(CachedBlocks::kept_bytes() - before, keeps ? header + cap + 1 : 0) << n;
      if (!keeps) free_now(s);  // its header block is kept as any block
    }
    EXPECT_EQ(CachedBlocks::take_text(longest + 1), nullptr);
    // Requests from the largest down: each gets a string that holds it, as long as one is left.
    auto take = [&](std::size_t n) {
      const std::size_t before = CachedBlocks::kept_bytes();
      std::string* s = CachedBlocks::take_text(n);
      if (s != nullptr) {
        EXPECT_GE(s->capacity(), n);
        EXPECT_EQ(before - CachedBlocks::kept_bytes(), header + s->capacity() + 1);
      }
      return s;
    };
    for (std::size_t n : {longest, std::size_t{99}, std::size_t{33}, std::size_t{32}, std::size_t{20}, std::size_t{16}}) {
      std::string* s = take(n);
      ASSERT_NE(s, nullptr) << n;
      const std::size_t cap = s->capacity();
      s->assign(n, 'y');
      EXPECT_EQ(s->capacity(), cap) << n;  // no new buffer
      EXPECT_EQ(*s, std::string(n, 'y'));
      free_now(s);
    }
    // Left: the string of 16. A request it cannot hold finds none in the next list either.
    EXPECT_EQ(take(17), nullptr);
    std::string* last = take(16);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->capacity(), 16u);
    free_now(last);
    EXPECT_EQ(take(16), nullptr);
    // Kept when the thread ends: given back with its lists.
    ASSERT_TRUE(CachedBlocks::keep_text(make(40)));
  }).join();
}

// Within a Small scope a thread keeps what it frees only up to the smaller bound (blocks past it go to the
// allocator), hands those blocks out again, and a Burst scope inside one still keeps up to the larger bound.
TEST(JsonBlocks, SmallScopeKeepsUpToItsOwnBound) {
  std::thread([] {
    std::size_t bytes = 0;
    std::vector<CachedBlock> burst;
    while (bytes < 2 * CachedBlocks::kSmallKeepBytes) {
      burst.push_back({CachedBlocks::allocate(64), 64});
      bytes += 64;
    }
    std::set<void*> kept;
    {
      const CachedBlocks::Small scope;
      for (const CachedBlock& b : burst) {
        const std::size_t before = CachedBlocks::kept_bytes();
        CachedBlocks::deallocate(b.p, b.bytes);
        if (CachedBlocks::kept_bytes() > before) kept.insert(b.p);
      }
    }
    EXPECT_EQ(CachedBlocks::kept_bytes(), CachedBlocks::kSmallKeepBytes);
    EXPECT_EQ(kept.size(), CachedBlocks::kSmallKeepBytes / 64);
    // Outside any scope nothing more is kept.
    void* outside = CachedBlocks::allocate(300);
    CachedBlocks::deallocate(outside, 300);
    EXPECT_EQ(CachedBlocks::kept_bytes(), CachedBlocks::kSmallKeepBytes);
    std::vector<CachedBlock> again;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      again.push_back({CachedBlocks::allocate(50), 50});
      EXPECT_EQ(kept.count(again.back().p), 1u) << i;
    }
    EXPECT_EQ(CachedBlocks::kept_bytes(), 0u);
    {
      const CachedBlocks::Small scope;
      const CachedBlocks::Burst inner;
      for (const CachedBlock& b : make_block_burst(3000)) CachedBlocks::deallocate(b.p, b.bytes);
      EXPECT_GT(CachedBlocks::kept_bytes(), CachedBlocks::kSmallKeepBytes);
      for (const CachedBlock& b : again) CachedBlocks::deallocate(b.p, b.bytes);
    }
  }).join();
}

// Blocks made on one thread and freed on another join the freeing thread's lists; every thread gives its lists
// back when it ends, and a block freed in its teardown after that goes to the allocator.
TEST(JsonBlocks, BlocksFreedOnOtherThreadsAndAtThreadEnd) {
  std::vector<CachedBlock> burst;
  std::thread([&] { burst = make_block_burst(500); }).join();
  std::thread([&] {
    t_block_freed_late.block = {CachedBlocks::allocate(40), 40};  // made before the lists are first used
    const CachedBlocks::Burst scope;
    for (const CachedBlock& b : burst) CachedBlocks::deallocate(b.p, b.bytes);
    EXPECT_GT(CachedBlocks::kept_bytes(), 0u);
  }).join();

  // Values of the engine's type, built on one thread and freed on several others while they build their own.
  std::vector<Json> values;
  for (int i = 0; i < 8; ++i) {
    Json rows = Json::array();
    for (int r = 0; r < 300; ++r) {
      rows.push_back(Json{{"id", r}, {"name", "n" + std::to_string(r)}, {"note", std::string(40, 'x')}});
    }
    values.push_back(std::move(rows));
  }
  std::vector<std::thread> threads;
  for (Json& v : values) {
    threads.emplace_back([v = std::move(v)]() mutable {
      Json own = Json::parse(v.dump());
      EXPECT_EQ(own, v);
      v = nullptr;
    });
  }
  for (auto& t : threads) t.join();
}

// The member list of an object against std::vector under the same edits (appends, ranges inserted anywhere,
// erasures, growth and shrinking, copies and moves): the same members in the same order.
TEST(JsonBlocks, MemberListEditsMatchAVector) {
  using Member = Json::object_t::value_type;
  using List = Json::object_t::Container;
  std::mt19937 rng(3);
  for (int round = 0; round < 100; ++round) {
    List ours;
    std::vector<Member> theirs;
    for (int op = 0; op < 30; ++op) {
      const std::string key = "k" + std::to_string(rng() % 50) + (rng() % 3 == 0 ? std::string(20, 'x') : "");
      const Json value = rng() % 2 ? Json(key) : Json(static_cast<int>(rng() % 9));
      switch (rng() % 6) {
        case 0: ours.emplace_back(key, value); theirs.emplace_back(key, value); break;
        case 1: {  // a member appended from one already in the list
          if (theirs.empty()) break;
          const std::size_t i = rng() % theirs.size();
          ours.push_back(ours[i]);
          theirs.push_back(theirs[i]);
          break;
        }
        case 2: {
          std::vector<Member> more = {{key, value}, {key + "2", Json::array({value})}};
          const std::size_t at = theirs.empty() ? 0 : rng() % (theirs.size() + 1);
          ours.insert(ours.begin() + at, more.begin(), more.end());
          theirs.insert(theirs.begin() + static_cast<std::ptrdiff_t>(at), more.begin(), more.end());
          break;
        }
        case 3: {
          if (theirs.empty()) break;
          const std::size_t from = rng() % theirs.size(), n = rng() % (theirs.size() - from + 1);
          ours.erase(ours.begin() + from, ours.begin() + from + n);
          theirs.erase(theirs.begin() + static_cast<std::ptrdiff_t>(from),
                       theirs.begin() + static_cast<std::ptrdiff_t>(from + n));
          break;
        }
        case 4: ours.shrink_to_fit(); EXPECT_EQ(ours.capacity(), ours.size()); break;
        default: {
          List copy = ours;
          List moved = std::move(copy);
          ours = moved;
          EXPECT_TRUE(ours == moved);
          ours = std::move(moved);
        }
      }
      ASSERT_EQ(ours.size(), theirs.size());
      for (std::size_t i = 0; i < theirs.size(); ++i) {
        ASSERT_EQ(ours[i].first, theirs[i].first);
        ASSERT_EQ(ours[i].second, theirs[i].second);
      }
    }
    List other;
    other.emplace_back("k", Json(1));
    const std::vector<Member> other_vector = {{"k", Json(1)}};
    EXPECT_EQ(ours < other, theirs < other_vector);
  }
}
