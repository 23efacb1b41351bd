// Deadlines that share one timer per execution context.
//
// A run's time limit is long and almost never reached: giving each run a timer of its own costs a timer start and,
// when the run ends first, a cancellation whose completion wakes a worker thread. Here every deadline of a context
// goes into one ordered list watched by a single timer: adding a deadline later than the earliest one touches no
// timer, and dropping one only takes it out of the list.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace drovik::rt {

namespace detail {
struct DeadlineList;
// Where a deadline sits in its list: its time, and a number that tells deadlines of the same time apart.
struct DeadlineKey {
  std::chrono::steady_clock::time_point at;
  std::uint64_t seq = 0;
  friend bool operator<(const DeadlineKey& a, const DeadlineKey& b) {
    return a.at < b.at || (a.at == b.at && a.seq < b.seq);
  }
};
}  // namespace detail

// A deadline that has been added; dropping it (or reset()) takes it out of the list unless it has fired already.
class DeadlineHandle {
 public:
  DeadlineHandle() = default;
  DeadlineHandle(std::shared_ptr<detail::DeadlineList> list, detail::DeadlineKey key)
      : list_(std::move(list)), key_(key) {}
  DeadlineHandle(DeadlineHandle&&) noexcept = default;
  DeadlineHandle& operator=(DeadlineHandle&& o) noexcept {
    if (this != &o) {
      reset();
      list_ = std::move(o.list_);
      key_ = o.key_;
    }
    return *this;
  }
  DeadlineHandle(const DeadlineHandle&) = delete;
  DeadlineHandle& operator=(const DeadlineHandle&) = delete;
  ~DeadlineHandle() { reset(); }
  void reset() noexcept;

 private:
  std::shared_ptr<detail::DeadlineList> list_;  // none: nothing listed
  detail::DeadlineKey key_;
};

// Calls `fire` once, on a thread running the io_context of `ex`, at or soon after `at`, unless the handle has been
// dropped first. `fire` runs with no lock held and must be cheap (it typically wakes a waiter).
DeadlineHandle add_deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point at,
                            std::function<void()> fire);
// The same with `fire(target)` called instead, if `target` still lives then: the entry is all a deadline of this
// form allocates.
DeadlineHandle add_deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point at,
                            std::weak_ptr<void> target, void (*fire)(void*));

}  // namespace drovik::rt
