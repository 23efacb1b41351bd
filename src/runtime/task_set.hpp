// A set of running tasks. Releasing (or destroying) the set cancels every task
// still running: each task runs on its own strand and its cancellation signal
// is emitted on that strand, so emission never races with the task itself.
#pragma once

#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace drovik::rt {

namespace detail {

struct TaskSetState : WakeState {
  struct Entry {
    asio::any_io_executor strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  bool released = false;
  uint64_t next_id = 0;
  std::unordered_map<uint64_t, Entry> tasks;

  void finish(uint64_t id);
};

}  // namespace detail

class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor ex);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet();  // release()

  // Starts `t` on the executor (on a strand of its own). After release() the
  // task is dropped without running.
  void spawn(Task<void> t);
  // Cancels every task still running; idempotent. Tasks stop at their next
  // cancellable suspension point; size() drops as they finish.
  void release();
  bool is_released() const;
  // Tasks still running.
  std::size_t size() const;
  // Completes when no task is running (at once when the set is empty). The
  // returned wait shares the set's state and may outlive the set.
  Task<void> join_all();

  asio::any_io_executor executor() const { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<detail::TaskSetState> st_;
};

}  // namespace drovik::rt
