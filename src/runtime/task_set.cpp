#include "runtime/task_set.hpp"

#include <vector>

namespace drovik::rt {

namespace detail {

void TaskSetState::finish(uint64_t id) {
  std::shared_ptr<asio::cancellation_signal> gone;  // destroyed outside the lock
  std::lock_guard lk(mu);
  auto it = tasks.find(id);
  if (it == tasks.end()) return;
  gone = std::move(it->second.signal);
  tasks.erase(it);
  if (tasks.empty()) wake_all(waiters);
}

namespace {

struct TaskDone {
  std::shared_ptr<TaskSetState> st;
  uint64_t id;
  asio::any_io_executor strand;

  void operator()(std::exception_ptr e) {
    if (e && !is_cancellation(e)) report_task_exception("task of a task set", e);
    // Forget the task only after the coroutine has fully unwound on its strand,
    // so its cancellation signal outlives every use of it.
    asio::post(strand, [st = std::move(st), id = id] { st->finish(id); });
  }
};

}  // namespace

}  // namespace detail

TaskSet::TaskSet(asio::any_io_executor ex)
    : ex_(std::move(ex)), st_(std::make_shared<detail::TaskSetState>()) {}

TaskSet::~TaskSet() {
  release();
}

void TaskSet::spawn(Task<void> t) {
  auto strand = make_strand(ex_);
  auto signal = std::make_shared<asio::cancellation_signal>();
  uint64_t id;
  {
    std::lock_guard lk(st_->mu);
    if (st_->released) return;
    id = st_->next_id++;
    st_->tasks.emplace(id, detail::TaskSetState::Entry{strand, signal});
  }
  // Start on the strand: connecting the signal there keeps it serialised with
  // release(), which emits on the same strand.
  asio::dispatch(strand, [st = st_, id, strand, signal, t = std::move(t)]() mutable {
    bool released;
    {
      std::lock_guard lk(st->mu);
      released = st->released;
    }
    if (released) {  // released before the task could start: drop it unstarted
      st->finish(id);
      return;
    }
    asio::co_spawn(strand, std::move(t),
                   asio::bind_cancellation_slot(signal->slot(), detail::TaskDone{st, id, strand}));
  });
}

void TaskSet::release() {
  std::vector<detail::TaskSetState::Entry> entries;
  {
    std::lock_guard lk(st_->mu);
    if (st_->released) return;
    st_->released = true;
    entries.reserve(st_->tasks.size());
    for (auto& [id, e] : st_->tasks) entries.push_back(e);
  }
  for (auto& e : entries) {
    asio::post(e.strand, [sig = e.signal] { sig->emit(asio::cancellation_type::all); });
  }
}

bool TaskSet::is_released() const {
  std::lock_guard lk(st_->mu);
  return st_->released;
}

std::size_t TaskSet::size() const {
  std::lock_guard lk(st_->mu);
  return st_->tasks.size();
}

Task<void> TaskSet::join_all() {
  // Not a coroutine: the operation takes its copy of the state now, so the
  // wait may outlive the set.
  return detail::async_wake_wait(st_, [](const detail::TaskSetState& s) { return s.tasks.empty(); });
}

}  // namespace drovik::rt
