// Deadlines that share one timer per execution context.
//
// A run's time limit is long and almost never reached: giving each run a timer of its own costs a timer start and,
// when the run ends first, a cancellation whose completion wakes a worker thread. Here every deadline of a context
// goes into one ordered list watched by a single timer: adding a deadline later than the earliest one touches no
// timer, and dropping one only takes it out of the list.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace drovik::rt {

namespace detail {
struct DeadlineList;
struct DeadlineItem;
}  // namespace detail

// A deadline that has been added; dropping it (or reset()) takes it out of the list unless it has fired already.
class DeadlineHandle {
 public:
  DeadlineHandle() = default;
  DeadlineHandle(std::shared_ptr<detail::DeadlineList> list, std::shared_ptr<detail::DeadlineItem> item)
      : list_(std::move(list)), item_(std::move(item)) {}
  DeadlineHandle(DeadlineHandle&&) noexcept = default;
  DeadlineHandle& operator=(DeadlineHandle&& o) noexcept {
    if (this != &o) {
      reset();
      list_ = std::move(o.list_);
      item_ = std::move(o.item_);
    }
    return *this;
  }
  DeadlineHandle(const DeadlineHandle&) = delete;
  DeadlineHandle& operator=(const DeadlineHandle&) = delete;
  ~DeadlineHandle() { reset(); }
  void reset() noexcept;

 private:
  std::shared_ptr<detail::DeadlineList> list_;
  std::shared_ptr<detail::DeadlineItem> item_;
};

// Calls `fire` once, on a thread running the io_context of `ex`, at or soon after `at`, unless the handle has been
// dropped first. `fire` runs with no lock held and must be cheap (it typically wakes a waiter).
DeadlineHandle add_deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point at,
                            std::function<void()> fire);

}  // namespace drovik::rt
