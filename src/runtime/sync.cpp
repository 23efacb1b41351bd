// Read/write lock and semaphore bookkeeping.
#include "runtime/rwlock.hpp"
#include "runtime/semaphore.hpp"

#include <stdexcept>

namespace drovik::rt {

namespace detail {

void RwHold::release() {
  RwState* st = std::exchange(st_, nullptr);
  if (!st) return;
  st->release(write_);
  keep_.reset();  // after the release: it may free the state
}

void RwHold::downgrade() {
  if (!st_ || !write_) return;
  st_->downgrade();
  write_ = false;
}

void RwState::downgrade() {
  std::lock_guard lk(mu);
  writer = false;
  word.fetch_add(1, std::memory_order_acq_rel);
  grant();
}

void RwState::grant() {
  while (!waiters.empty()) {
    RwNode& head = waiters.front();
    if (head.write) {
      if (writer || readers() > 0) break;
      writer = true;
    } else {
      if (writer) break;
      word.fetch_add(1, std::memory_order_acq_rel);
    }
    auto n = waiters.pop_front();
    if (n->pump) {
      n->granted = true;
      n->pump->poke();
    } else if (n->cv) {
      n->granted = true;
      n->cv->notify_one();
    } else {
      n->handler.post(std::error_code{}, RwHold(shared_from_this(), n->write));
    }
    if (n->write) break;
  }
  if (writer || !waiters.empty()) {
    word.fetch_or(kClosed, std::memory_order_acq_rel);
  } else {
    word.fetch_and(~kClosed, std::memory_order_acq_rel);
  }
}

void RwState::release(bool write) {
  if (!write) {
    // With kClosed clear there is no writer and no queue: nothing to grant.
    if (!(word.fetch_sub(1, std::memory_order_acq_rel) & kClosed)) return;
    std::lock_guard lk(mu);
    grant();
    return;
  }
  std::lock_guard lk(mu);
  writer = false;
  grant();
}

void RwState::cancel(const std::shared_ptr<RwNode>& n) {
  std::lock_guard lk(mu);
  if (!waiters.remove(*n)) return;  // already granted: the grant is delivered
  n->handler.post(asio::error::operation_aborted, RwHold());
  grant();  // a cancelled writer at the head may have held back readers
}

void RwState::acquire_blocking(bool write) {
  auto take_now = [&] { return try_take(write); };
  {
    std::lock_guard lk(mu);
    if (take_now()) return;
  }
  // A thread that runs an executor's handlers (an event loop's thread) keeps running them while it waits: the
  // holder of the lock may be one of them. The pump is looked up without the lock's mutex held.
  std::shared_ptr<ThreadPump> pump = current_pump();
  std::unique_lock lk(mu);
  if (take_now()) return;  // it came free meanwhile
  auto n = std::make_shared<RwNode>();
  n->write = write;
  if (pump) {
    n->pump = pump;
    enqueue(n);
    lk.unlock();
    pump->run_until([&] {
      std::lock_guard g(mu);
      return n->granted;
    });
    return;
  }
  std::condition_variable cv;
  n->cv = &cv;
  enqueue(n);
  auto wait = [&] { cv.wait(lk, [&] { return n->granted; }); };
  if (on_worker_thread()) {
    Runtime::block_in_place(wait);
  } else {
    wait();
  }
}

void SemState::grant() {
  while (permits > 0 && !waiters.empty()) {
    auto n = waiters.pop_front();
    --permits;
    n->handler.post(std::error_code{}, make_permit());
  }
}

void SemState::release(std::size_t count) {
  std::lock_guard lk(mu);
  permits += count;
  grant();
}

void SemState::cancel(const std::shared_ptr<SemNode>& n) {
  std::lock_guard lk(mu);
  if (!waiters.remove(*n)) return;  // already granted: the permit is delivered
  n->handler.post(asio::error::operation_aborted, SemaphorePermit());
  grant();
}

}  // namespace detail

detail::RwState& RwLock::make_state() const {
  auto made = std::make_shared<detail::RwState>();
  detail::RwState* expected = nullptr;
  if (raw_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    st_ = std::move(made);  // only the destructor reads it; others reach the state through raw_
    return *st_;
  }
  return *expected;  // another thread made it first
}

std::optional<ReadGuard> RwLock::try_read() {
  detail::RwState& st = state();
  if (!st.try_take_read()) return std::nullopt;
  return ReadGuard(detail::RwHold(&st, false));
}

std::optional<WriteGuard> RwLock::try_write() {
  detail::RwState& st = state();
  std::lock_guard lk(st.mu);
  if (!st.try_take(true)) return std::nullopt;
  return WriteGuard(detail::RwHold(st.shared_from_this(), true));
}

ReadGuard RwLock::read_blocking() {
  detail::RwState& st = state();
  st.acquire_blocking(false);
  return ReadGuard(detail::RwHold(st.shared_from_this(), false));
}

WriteGuard RwLock::write_blocking() {
  detail::RwState& st = state();
  st.acquire_blocking(true);
  return WriteGuard(detail::RwHold(st.shared_from_this(), true));
}

std::size_t RwLock::reader_count() const {
  detail::RwState* st = raw_.load(std::memory_order_acquire);
  if (!st) return 0;  // never taken
  return st->readers();
}

bool RwLock::write_locked() const {
  detail::RwState* st = raw_.load(std::memory_order_acquire);
  if (!st) return false;  // never taken
  std::lock_guard lk(st->mu);
  return st->writer;
}

std::size_t RwLock::waiter_count() const {
  detail::RwState* st = raw_.load(std::memory_order_acquire);
  if (!st) return 0;  // never taken
  std::lock_guard lk(st->mu);
  return st->waiters.size();
}

void SemaphorePermit::release() {
  if (auto st = std::move(st_)) st->release(1);
}

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<detail::SemState>()) {
  if (permits > kMaxPermits)
    throw std::invalid_argument("semaphore permit count exceeds the maximum");
  st_->permits = permits;
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lk(st_->mu);
  if (st_->closed || st_->permits == 0 || !st_->waiters.empty()) return std::nullopt;
  --st_->permits;
  return st_->make_permit();
}

std::size_t Semaphore::available() const {
  std::lock_guard lk(st_->mu);
  return st_->permits;
}

std::size_t Semaphore::waiter_count() const {
  std::lock_guard lk(st_->mu);
  return st_->waiters.size();
}

void Semaphore::add_permits(std::size_t n) {
  st_->release(n);
}

void Semaphore::close() {
  std::lock_guard lk(st_->mu);
  st_->closed = true;
  while (!st_->waiters.empty()) {
    st_->waiters.pop_front()->handler.post(asio::error::shut_down, SemaphorePermit());
  }
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(st_->mu);
  return st_->closed;
}

}  // namespace drovik::rt
