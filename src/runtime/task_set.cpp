#include "runtime/task_set.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace drovik::rt {

namespace detail {

void TaskSetState::finish(uint64_t id) {
  std::shared_ptr<asio::cancellation_signal> gone;  // destroyed outside the lock
  std::unique_ptr<asio::any_io_executor> strand;    // likewise
  std::lock_guard lk(mu);
  if (solo_live && solo_id == id) {
    // The task has unwound on its strand: nothing is connected to the signal any more, and a later task may
    // take the slot (and the signal) over.
    solo_live = false;
    strand = std::move(solo_strand);
  } else {
    if (!tasks) return;
    auto it = tasks->find(id);
    if (it == tasks->end()) return;
    gone = std::move(it->second.signal);
    tasks->erase(it);
  }
  live.store(count(), std::memory_order_release);
  if (count() == 0) wake_all(waiters);
}

asio::any_io_executor TaskSetState::strand_of(uint64_t id) {
  std::lock_guard lk(mu);
  if (solo_live && solo_id == id) return solo_strand ? *solo_strand : ex;
  if (!tasks) return {};
  if (auto it = tasks->find(id); it != tasks->end()) return it->second.strand;
  return {};
}

void TaskSetState::post_finish(std::shared_ptr<TaskSetState> self, uint64_t id) {
  asio::any_io_executor strand = strand_of(id);
  if (!strand) return;  // not counted (finished already): nothing to forget
  asio::post(strand, [st = std::move(self), id] { st->finish(id); });
}

namespace {

struct TaskDone {
  std::shared_ptr<TaskSetState> st;
  uint64_t id;

  void operator()(std::exception_ptr e) {
    if (e && !is_cancellation(e)) report_task_exception("task of a task set", e);
    // Forget the task only after the coroutine has fully unwound on its strand,
    // so its cancellation signal outlives every use of it.
    TaskSetState& state = *st;
    state.post_finish(std::move(st), id);
  }
};

}  // namespace

}  // namespace detail

TaskSet::TaskSet(asio::any_io_executor ex) : st_(std::make_shared<detail::TaskSetState>(std::move(ex))) {}

TaskSet::~TaskSet() {
  release();
}

bool TaskSet::enter(const asio::any_io_executor& strand, std::shared_ptr<asio::cancellation_signal>& signal,
                    uint64_t& id) {
  std::lock_guard lk(st_->mu);
  if (st_->released.load(std::memory_order_relaxed)) return false;
  id = st_->next_id++;
  if (!st_->solo_live) {
    st_->solo_live = true;
    st_->solo_id = id;
    if (strand != st_->ex) st_->solo_strand = std::make_unique<asio::any_io_executor>(strand);
  } else {
    signal = std::make_shared<asio::cancellation_signal>();
    if (!st_->tasks) st_->tasks = std::make_unique<std::unordered_map<uint64_t, detail::TaskSetState::Entry>>();
    st_->tasks->emplace(id, detail::TaskSetState::Entry{strand, signal});
  }
  st_->live.store(st_->count(), std::memory_order_release);
  return true;
}

void TaskSet::spawn(Task<void> t) {
  // (The solo signal is the state's: the state outlives the task (its completion holds it), and the slot is only
  // taken again once the task's finish has run on this strand.)
  start_counted([t = std::move(t)](std::shared_ptr<detail::TaskSetState> st, uint64_t id,
                                   const asio::any_io_executor& strand, asio::cancellation_signal& sig) mutable {
    asio::co_spawn(strand, std::move(t),
                   asio::bind_cancellation_slot(sig.slot(), detail::TaskDone{std::move(st), id}));
  });
}

void TaskSet::release() {
  std::vector<detail::TaskSetState::Entry> entries;
  std::optional<std::pair<asio::any_io_executor, uint64_t>> solo;
  {
    std::lock_guard lk(st_->mu);
    if (st_->released.load(std::memory_order_relaxed)) return;
    st_->released.store(true, std::memory_order_release);
    if (st_->solo_live) solo.emplace(st_->solo_strand ? *st_->solo_strand : st_->ex, st_->solo_id);
    if (st_->tasks && !st_->tasks->empty()) {
      entries.reserve(st_->tasks->size());
      for (auto& [id, e] : *st_->tasks) entries.push_back(e);
    }
  }
  if (solo) {
    // Emitted on the task's strand, where its finish also runs: the signal is still the task's when it is
    // emitted, unless the task has finished meanwhile (and nothing is connected to it then).
    asio::post(solo->first, [st = st_, id = solo->second] {
      bool live;
      {
        std::lock_guard lk(st->mu);
        live = st->solo_live && st->solo_id == id;
      }
      if (live) st->solo_signal.emit(asio::cancellation_type::all);
    });
  }
  for (auto& e : entries) {
    asio::post(e.strand, [sig = e.signal] { sig->emit(asio::cancellation_type::all); });
  }
}

bool TaskSet::is_released() const { return st_->released.load(std::memory_order_acquire); }

std::size_t TaskSet::size() const { return st_->live.load(std::memory_order_acquire); }

Task<void> TaskSet::join_all() {
  // Not a coroutine: the operation takes its copy of the state now, so the
  // wait may outlive the set.
  return detail::async_wake_wait(st_, [](const detail::TaskSetState& s) { return s.count() == 0; });
}

}  // namespace drovik::rt
