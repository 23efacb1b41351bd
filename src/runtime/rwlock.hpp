// FIFO-fair asynchronous read/write lock.
//
// Acquisitions are granted in arrival order: a waiting writer holds back every
// reader that arrives after it, and a group of readers queued behind each other
// is granted together. Plain threads take the same lock through
// read_blocking()/write_blocking(), which queue in the same FIFO.
#pragma once

#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <utility>

namespace drovik::rt {

namespace detail {

struct RwState;

// Ownership of a granted acquisition; releases it on destruction. A hold made from the shared state keeps the
// state alive for as long as it lasts; one made from a plain pointer (a read granted at once by
// RwLock::try_read) costs no reference count and must not outlive the lock.
class RwHold {
 public:
  RwHold() = default;
  RwHold(std::shared_ptr<RwState> st, bool write) noexcept : st_(st.get()), keep_(std::move(st)), write_(write) {}
  RwHold(RwState* st, bool write) noexcept : st_(st), write_(write) {}
  RwHold(RwHold&& o) noexcept : st_(std::exchange(o.st_, nullptr)), keep_(std::move(o.keep_)), write_(o.write_) {}
  RwHold& operator=(RwHold&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::exchange(o.st_, nullptr);
      keep_ = std::move(o.keep_);
      write_ = o.write_;
    }
    return *this;
  }
  RwHold(const RwHold&) = delete;
  RwHold& operator=(const RwHold&) = delete;
  ~RwHold() { release(); }
  void release();
  // Turns a write hold into a read hold without letting go of the lock (see WriteGuard::downgrade).
  void downgrade();
  explicit operator bool() const { return st_ != nullptr; }

 private:
  RwState* st_ = nullptr;
  std::shared_ptr<RwState> keep_;  // null for a hold by plain pointer
  bool write_ = false;
};

struct RwNode : QueueLink<RwNode> {
  bool write = false;
  ErasedHandler<std::error_code, RwHold> handler;  // async waiter
  std::condition_variable* cv = nullptr;           // blocking waiter
  std::shared_ptr<ThreadPump> pump;                // blocking waiter on a pumped thread (instead of cv)
  bool granted = false;                            // blocking waiter: set when granted
};

// The number of readers is an atomic word, so that a read taken and given back while no writer holds the lock and
// nobody is queued (the common case: a step publishing an event reads the context) costs no mutex. Its top bit,
// kClosed, is set while a writer holds the lock or anyone is queued; it changes only under `mu`. A reader takes
// the lock without `mu` only while kClosed is clear; a writer takes it only when the whole word is 0 (no reader,
// kClosed clear). While kClosed is set the count can only fall, so the queue's grants under `mu` see a count no
// fast reader can raise behind their back; a reader that gives back its read while kClosed is set grants under
// `mu`, as every release did before.
struct RwState : std::enable_shared_from_this<RwState> {
  static constexpr std::size_t kClosed = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);

  std::mutex mu;
  std::atomic<std::size_t> word{0};  // readers | kClosed
  bool writer = false;               // guarded by `mu`
  WaitQueue<RwNode> waiters;         // guarded by `mu`

  std::size_t readers() const { return word.load(std::memory_order_acquire) & ~kClosed; }

  // A read without `mu`: only while kClosed is clear.
  bool try_take_read() {
    std::size_t w = word.load(std::memory_order_relaxed);
    while (!(w & kClosed)) {
      if (word.compare_exchange_weak(w, w + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  // Locked. Takes the lock at once when that overtakes no queued waiter.
  bool try_take(bool write) {
    if (!write) return try_take_read();
    std::size_t idle = 0;
    if (!word.compare_exchange_strong(idle, kClosed, std::memory_order_acquire, std::memory_order_relaxed))
      return false;
    writer = true;
    return true;
  }
  // Locked. Queues `n` (which has its way of being told set) and grants what can be granted, `n` included: a
  // reader that gave back its read before kClosed was set has not granted anything.
  void enqueue(std::shared_ptr<RwNode> n) {
    waiters.push(std::move(n));
    word.fetch_or(kClosed, std::memory_order_acq_rel);
    grant();
  }
  // Locked. Grants from the head of the queue as far as FIFO order allows, then sets kClosed to match.
  void grant();
  // Takes `mu` for a write, and for a read while kClosed is set.
  void release(bool write);
  // Locked by the caller's write hold: the writer becomes one reader, and the readers queued at the head join it.
  void downgrade();
  void cancel(const std::shared_ptr<RwNode>& n);
  // Blocks the calling (plain) thread until granted.
  void acquire_blocking(bool write);
};

}  // namespace detail

class ReadGuard {
 public:
  ReadGuard() = default;
  explicit ReadGuard(detail::RwHold h) : h_(std::move(h)) {}
  explicit operator bool() const { return static_cast<bool>(h_); }
  void unlock() { h_.release(); }

 private:
  detail::RwHold h_;
};

class WriteGuard {
 public:
  WriteGuard() = default;
  explicit WriteGuard(detail::RwHold h) : h_(std::move(h)) {}
  explicit operator bool() const { return static_cast<bool>(h_); }
  void unlock() { h_.release(); }
  // Keeps the lock for reading: no writer queued meanwhile gets it in between (it waits until the read is given
  // back); the readers queued at the head of the queue are granted beside it.
  ReadGuard downgrade() && {
    h_.downgrade();
    return ReadGuard(std::move(h_));
  }

 private:
  detail::RwHold h_;
};

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // The underlying operation, completing with (error_code, hold).
  template <class Token = const asio::use_awaitable_t<>&>
  auto async_acquire(bool write, Token&& token = asio::use_awaitable) {
    return asio::async_initiate<Token, void(std::error_code, detail::RwHold)>(
        [st = shared_state()](auto handler, bool write) {
          auto n = std::make_shared<detail::RwNode>();
          n->write = write;
          detail::connect_cancel(handler, st, n);
          std::lock_guard lk(st->mu);
          if (st->try_take(write)) {
            detail::ErasedHandler<std::error_code, detail::RwHold>(std::move(handler))
                .post(std::error_code{}, detail::RwHold(st, write));
            return;
          }
          n->handler = detail::ErasedHandler<std::error_code, detail::RwHold>(std::move(handler));
          st->enqueue(std::move(n));
        },
        token, write);
  }

  // A lock that is free with nobody queued is granted without suspending (no completion to post); otherwise the
  // acquisition queues in FIFO order.
  // The guard keeps the lock's state alive (unlike try_read's).
  Task<ReadGuard> read() {
    detail::RwState& st = state();
    if (st.try_take_read()) co_return ReadGuard(detail::RwHold(st.shared_from_this(), false));
    co_return ReadGuard(co_await async_acquire(false));
  }
  Task<WriteGuard> write() {
    if (auto g = try_write()) co_return std::move(*g);
    co_return WriteGuard(co_await async_acquire(true));
  }
  // As write(), for a step that must follow the work before it whatever happens (recording what a call did): the
  // queued acquisition is not connected to the awaiting coroutine's cancellation and keeps its place until granted.
  // The awaiting coroutine turns off throw_if_cancelled around the await, so that a cancellation it has already
  // seen does not end it here either (its next await then ends with it).
  Task<WriteGuard> write_past_cancellation() {
    if (auto g = try_write()) co_return std::move(*g);
    co_return WriteGuard(
        co_await async_acquire(true, asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable)));
  }

  // Succeed only when the lock could be granted at once without overtaking a
  // queued waiter. A guard from try_read holds the lock by a plain pointer (a step publishing an event takes one
  // per event): it must not outlive the lock. Every other guard keeps the lock's state alive.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  // For plain (non-run-time) threads; same FIFO queue as read()/write(). On a
  // run-time worker thread the wait runs in Runtime::block_in_place.
  ReadGuard read_blocking();
  WriteGuard write_blocking();

  // Diagnostics and tests: current readers, writer and queue length.
  std::size_t reader_count() const;
  bool write_locked() const;
  std::size_t waiter_count() const;

 private:
  // The state is made when the lock is first taken: a lock that is never taken (most of a run's
  // registry locks, say) costs no allocation.
  detail::RwState& state() const {
    if (detail::RwState* st = raw_.load(std::memory_order_acquire)) return *st;
    return make_state();
  }
  std::shared_ptr<detail::RwState> shared_state() const { return state().shared_from_this(); }
  detail::RwState& make_state() const;

  mutable std::atomic<detail::RwState*> raw_{nullptr};
  mutable std::shared_ptr<detail::RwState> st_;  // owns *raw_ once made; written once, by the thread that made it
};

// A value guarded by an RwLock. The cell must outlive its guards.
template <class T>
class RwCell {
 public:
  template <class... A>
  explicit RwCell(A&&... a) : value_(std::forward<A>(a)...) {}
  RwCell(const RwCell&) = delete;
  RwCell& operator=(const RwCell&) = delete;

  class ReadGuard {
   public:
    const T& operator*() const { return *v_; }
    const T* operator->() const { return v_; }
    const T& get() const { return *v_; }

   private:
    friend class RwCell;
    ReadGuard(::drovik::rt::ReadGuard g, const T* v) : g_(std::move(g)), v_(v) {}
    ::drovik::rt::ReadGuard g_;
    const T* v_;
  };

  class WriteGuard {
   public:
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }
    T& get() const { return *v_; }

    // As rt::WriteGuard::downgrade.
    ReadGuard downgrade() && { return ReadGuard(std::move(g_).downgrade(), v_); }

   private:
    friend class RwCell;
    WriteGuard(::drovik::rt::WriteGuard g, T* v) : g_(std::move(g)), v_(v) {}
    ::drovik::rt::WriteGuard g_;
    T* v_;
  };

  Task<ReadGuard> read() { co_return ReadGuard(co_await lock_.read(), &value_); }
  Task<WriteGuard> write() { co_return WriteGuard(co_await lock_.write(), &value_); }
  std::optional<ReadGuard> try_read() {
    if (auto g = lock_.try_read()) return ReadGuard(std::move(*g), &value_);
    return std::nullopt;
  }
  std::optional<WriteGuard> try_write() {
    if (auto g = lock_.try_write()) return WriteGuard(std::move(*g), &value_);
    return std::nullopt;
  }
  ReadGuard read_blocking() { return ReadGuard(lock_.read_blocking(), &value_); }
  WriteGuard write_blocking() { return WriteGuard(lock_.write_blocking(), &value_); }

  RwLock& lock() { return lock_; }

 private:
  RwLock lock_;
  T value_;
};

}  // namespace drovik::rt
