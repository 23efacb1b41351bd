// A set of running tasks. Releasing (or destroying) the set cancels every task
// still running: each task runs on its own strand and its cancellation signal
// is emitted on that strand, so emission never races with the task itself.
#pragma once

#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace drovik::rt {

namespace detail {

struct TaskSetState : WakeState {
  explicit TaskSetState(asio::any_io_executor ex) : ex(std::move(ex)) {}

  // The set's executor. Its tasks' strands are most often this very executor (a strand's strand is itself): a task
  // that runs on it keeps no copy of its own.
  const asio::any_io_executor ex;
  struct Entry {
    asio::any_io_executor strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  // Set once, under `mu`; read with or without it (a look without the lock is only ever a moment's view).
  std::atomic<bool> released{false};
  uint64_t next_id = 0;
  // The first task of the set while it runs (most sets only ever hold one at a time): its signal lives here, in
  // the state that every handler of the task holds, so that it takes no allocation and no node of the map.
  bool solo_live = false;
  uint64_t solo_id = 0;
  std::unique_ptr<asio::any_io_executor> solo_strand;  // null: the solo task runs on `ex`
  asio::cancellation_signal solo_signal;
  // The tasks started while the solo slot was taken; made for the first of them (most sets never have one).
  std::unique_ptr<std::unordered_map<uint64_t, Entry>> tasks;
  // count() as last written under `mu`, for the readers that need no hold: a count read without the lock is only
  // ever a moment's view anyway.
  std::atomic<std::size_t> live{0};

  std::size_t count() const { return (tasks ? tasks->size() : 0) + (solo_live ? 1 : 0); }
  void finish(uint64_t id);
  // Has finish(id) run on the strand of task `id` (counted, not finished yet), after what is queued there: a task's
  // completion needs no copy of the strand of its own, which the state holds for as long as the task is counted.
  // `self` is this state.
  void post_finish(std::shared_ptr<TaskSetState> self, uint64_t id);
  // The strand of task `id` while it is counted; an empty executor once it is not.
  asio::any_io_executor strand_of(uint64_t id);
};

// The completion of a task started with TaskSet::spawn_then: `then` gets the task's outcome and whether the set
// had been released by then, on the task's strand; the task is forgotten after that, as spawn's are.
template <class T, class F>
struct TaskThen {
  std::shared_ptr<TaskSetState> st;
  uint64_t id;
  F then;

  void operator()(std::exception_ptr e, T value) {
    try {
      then(std::move(e), std::move(value), st->released.load(std::memory_order_acquire));
    } catch (...) {
      report_task_exception("task of a task set", std::current_exception());
    }
    TaskSetState& state = *st;
    state.post_finish(std::move(st), id);
  }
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
  // As spawn, for a task whose outcome `then(std::exception_ptr, T, bool released)` takes on the task's strand
  // when it ends (a task dropped unstarted after release() calls nothing): a task needs no coroutine of its own
  // around it to act on its outcome. `then` must not throw (what it throws is logged and dropped).
  template <class T, class F>
  void spawn_then(Task<T> t, F then) {
    start_counted([t = std::move(t), then = std::move(then)](std::shared_ptr<detail::TaskSetState> st, uint64_t id,
                                                            const asio::any_io_executor& strand,
                                                            asio::cancellation_signal& sig) mutable {
      asio::co_spawn(strand, std::move(t),
                     asio::bind_cancellation_slot(sig.slot(), detail::TaskThen<T, F>{std::move(st), id, std::move(then)}));
    });
  }
  // As spawn_then, for an operation that `start(strand, slot, done)` starts on the task's strand instead of a
  // task: `done(std::exception_ptr, T)` must be called once, on that strand, and a cancellation emitted on `slot`
  // (the set's release) must end the operation. `start` must not throw. Nothing of a coroutine is made.
  template <class T, class S, class F>
  void start_then(S start, F then) {
    start_counted([start = std::move(start), then = std::move(then)](std::shared_ptr<detail::TaskSetState> st,
                                                                    uint64_t id, const asio::any_io_executor& strand,
                                                                    asio::cancellation_signal& sig) mutable {
      std::move(start)(strand, sig.slot(), detail::TaskThen<T, F>{std::move(st), id, std::move(then)});
    });
  }
  // Cancels every task still running; idempotent. Tasks stop at their next
  // cancellable suspension point; size() drops as they finish.
  void release();
  bool is_released() const;
  // Tasks still running.
  std::size_t size() const;
  // Completes when no task is running (at once when the set is empty). The
  // returned wait shares the set's state and may outlive the set.
  Task<void> join_all();

  asio::any_io_executor executor() const { return st_->ex; }

 private:
  // Counts a task that is about to start on `strand`: its id, and the signal it gets when the solo slot is taken
  // (none: the solo one). False when the set has been released (the task is dropped).
  bool enter(const asio::any_io_executor& strand, std::shared_ptr<asio::cancellation_signal>& signal, uint64_t& id);
  // Counts a task and runs `begin(state, id, strand, signal)` on a strand of its own, unless the set is released
  // first (the task is then dropped without a call). Starting on the strand keeps connecting the signal serialised
  // with release(), which emits on the same strand (a release after the look emits after the task is connected).
  template <class B>
  void start_counted(B begin) {
    auto strand = make_strand(st_->ex);
    std::shared_ptr<asio::cancellation_signal> signal;
    uint64_t id = 0;
    if (!enter(strand, signal, id)) return;
    asio::dispatch(strand, [st = st_, id, strand, signal = std::move(signal), begin = std::move(begin)]() mutable {
      if (st->released.load(std::memory_order_acquire)) {  // released before the task could start: drop it
        st->finish(id);
        return;
      }
      asio::cancellation_signal& sig = signal ? *signal : st->solo_signal;
      std::move(begin)(st, id, strand, sig);
    });
  }

  std::shared_ptr<detail::TaskSetState> st_;  // never null; holds the set's executor
};

}  // namespace drovik::rt
