/*
 * Counts running computations so that process exit can refuse new ones and wait for the rest.
 * Admission and counting share one mutex with the stop flag, so a computation is either refused or
 * seen by the wait. Separately, a per-thread pointer to the caller's check tells the logger
 * whether that caller gave up.
 */
#include "local/ggml_work.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace drovik::local {

namespace {

struct GgmlWorkCount {
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
};
// Never torn down: computations may still end while the process exits.
GgmlWorkCount& ggml_work_count() {
  static GgmlWorkCount* w = new GgmlWorkCount();
  return *w;
}
std::atomic<bool> g_ggml_stopping{false};  // set under ggml_work_count().mu
thread_local const std::function<bool()>* t_given_up = nullptr;

}  // namespace

GgmlWork::GgmlWork() {
  GgmlWorkCount& w = ggml_work_count();
  std::lock_guard lk(w.mu);
  admitted_ = !g_ggml_stopping.load(std::memory_order_relaxed);
  if (admitted_) ++w.running;
}

GgmlWork::~GgmlWork() {
  if (!admitted_) return;
  GgmlWorkCount& w = ggml_work_count();
  {
    std::lock_guard lk(w.mu);
    --w.running;
  }
  w.idle.notify_all();
}

bool GgmlWork::stopping() { return g_ggml_stopping.load(std::memory_order_relaxed); }

GivenUpCheck::GivenUpCheck(const std::function<bool()>& given_up) : outer_(t_given_up) {
  // An empty check leaves the enclosing scope's check in force.
  if (given_up) t_given_up = &given_up;
}

GivenUpCheck::~GivenUpCheck() { t_given_up = outer_; }

bool GivenUpCheck::given_up_here() { return t_given_up && (*t_given_up)(); }

bool GivenUpCheck::abort_callback(void* given_up) {
  if (GgmlWork::stopping()) return true;
  const auto* f = static_cast<const std::function<bool()>*>(given_up);
  return f && *f && (*f)();
}

void stop_ggml_work(std::chrono::milliseconds limit) {
  GgmlWorkCount& w = ggml_work_count();
  std::unique_lock lk(w.mu);
  g_ggml_stopping.store(true, std::memory_order_relaxed);
  // Waiting releases the mutex, which ending computations need to lower the count.
  w.idle.wait_for(lk, limit, [&] { return w.running == 0; });
}

}  // namespace drovik::local
