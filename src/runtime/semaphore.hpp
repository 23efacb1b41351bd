// FIFO counting semaphore. Permits are granted in arrival order; a permit is
// returned by its destructor.
#pragma once

#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace drovik::rt {

namespace detail {
struct SemState;
}

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept : st_(std::move(o.st_)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  explicit operator bool() const { return st_ != nullptr; }
  // Returns the permit now.
  void release();
  // Drops the permit without returning it (the semaphore has one permit less).
  void forget() { st_.reset(); }

 private:
  friend struct detail::SemState;
  explicit SemaphorePermit(std::shared_ptr<detail::SemState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::SemState> st_;
};

namespace detail {

struct SemNode : QueueLink<SemNode> {
  ErasedHandler<std::error_code, SemaphorePermit> handler;
};

struct SemState : std::enable_shared_from_this<SemState> {
  std::mutex mu;
  std::size_t permits = 0;
  bool closed = false;
  WaitQueue<SemNode> waiters;

  SemaphorePermit make_permit() { return SemaphorePermit(shared_from_this()); }
  void grant();  // locked
  void release(std::size_t n);
  void cancel(const std::shared_ptr<SemNode>& n);
};

}  // namespace detail

class Semaphore {
 public:
  static constexpr std::size_t kMaxPermits = (std::size_t{1} << 61) - 1;

  // Throws std::invalid_argument above kMaxPermits.
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  auto async_acquire() {
    return asio::async_initiate<const asio::use_awaitable_t<>&,
                                void(std::error_code, SemaphorePermit)>(
        [st = st_](auto handler) {
          auto n = std::make_shared<detail::SemNode>();
          detail::connect_cancel(handler, st, n);
          std::lock_guard lk(st->mu);
          if (st->closed) {
            detail::ErasedHandler<std::error_code, SemaphorePermit>(std::move(handler))
                .post(asio::error::shut_down, SemaphorePermit());
            return;
          }
          if (st->permits > 0 && st->waiters.empty()) {
            --st->permits;
            detail::ErasedHandler<std::error_code, SemaphorePermit>(std::move(handler))
                .post(std::error_code{}, st->make_permit());
            return;
          }
          n->handler = detail::ErasedHandler<std::error_code, SemaphorePermit>(std::move(handler));
          st->waiters.push(std::move(n));
        },
        asio::use_awaitable);
  }

  // Waits for one permit, FIFO. On a closed semaphore (also when it closes
  // while waiting) throws asio::system_error with asio::error::shut_down.
  Task<SemaphorePermit> acquire() { co_return co_await async_acquire(); }
  // A permit at once, only when one is free and nobody is queued.
  std::optional<SemaphorePermit> try_acquire();

  std::size_t available() const;
  std::size_t waiter_count() const;
  void add_permits(std::size_t n);
  // Fails every current and later acquire; permits already handed out stay valid.
  void close();
  bool is_closed() const;

 private:
  std::shared_ptr<detail::SemState> st_;
};

}  // namespace drovik::rt
