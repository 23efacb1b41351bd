// One-shot channel: a single value from one sender to one receiver.
#pragma once

#include "runtime/channel.hpp"  // TryRecv
#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

#include <memory>
#include <optional>

namespace drovik::rt {

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {

template <class T>
struct OneShotState : WakeState {
  std::optional<T> value;
  bool tx_done = false;  // sent, or the sender was dropped unsent
  bool rx_alive = true;
  bool taken = false;  // the value has been received
  // Called once the channel is ready (sent, or the sender dropped), on the thread that makes it so, outside the
  // lock; dropped unrun with the receiver.
  UniqueFunction on_ready;

  bool ready() const { return value.has_value() || tx_done; }
};

}  // namespace detail

template <class T>
struct OneShot {
  OneShotSender<T> tx;
  OneShotReceiver<T> rx;
};

template <class T>
OneShot<T> oneshot_channel();

// Move-only. Dropping it unsent closes the channel.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { reset(); }

  // Delivers `v`; false (and `v` is dropped) when the receiver is gone or the
  // sender was already used.
  bool send(T v) {
    if (!st_) return false;
    auto st = std::move(st_);
    detail::UniqueFunction ready;
    {
      std::lock_guard lk(st->mu);
      st->tx_done = true;
      if (!st->rx_alive) {
        detail::wake_all(st->waiters);
        return false;
      }
      st->value.emplace(std::move(v));
      detail::wake_all(st->waiters);
      ready = std::move(st->on_ready);
    }
    if (ready) ready();
    return true;
  }

  // True when the receiver is gone (a send would be dropped).
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return !st_->rx_alive;
  }

  bool valid() const { return st_ != nullptr; }

 private:
  friend OneShot<T> oneshot_channel<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  void reset() {
    if (!st_) return;
    detail::UniqueFunction ready;
    {
      std::lock_guard lk(st_->mu);
      st_->tx_done = true;
      detail::wake_all(st_->waiters);
      ready = std::move(st_->on_ready);
    }
    st_.reset();
    if (ready) ready();
  }
  std::shared_ptr<detail::OneShotState<T>> st_;
};

// Move-only. recv() may be awaited by several awaiters in sequence; a
// cancelled recv() loses nothing.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { reset(); }

  // The value; nullopt when the sender was dropped unsent (or the value was
  // already received).
  Task<std::optional<T>> recv() {
    auto st = st_;
    if (!st) co_return std::nullopt;
    for (;;) {
      {
        std::lock_guard lk(st->mu);
        if (st->value) {
          std::optional<T> v(std::move(st->value));
          st->value.reset();
          st->taken = true;
          co_return v;
        }
        if (st->tx_done) co_return std::nullopt;
      }
      co_await detail::cancellation_point();
      co_await detail::async_wake_wait(st,
                                       [](const detail::OneShotState<T>& s) { return s.ready(); });
    }
  }

  TryRecv try_recv(T& out) {
    if (!st_) return TryRecv::Closed;
    std::lock_guard lk(st_->mu);
    if (st_->value) {
      out = std::move(*st_->value);
      st_->value.reset();
      st_->taken = true;
      return TryRecv::Value;
    }
    return st_->tx_done ? TryRecv::Closed : TryRecv::Empty;
  }

  // Has `f` called once the channel is ready (a value sent, or the sender dropped unsent): on the thread that makes
  // it so, after the channel's lock is let go, or here at once when it is ready already. One callback at a time (a
  // second replaces the first); dropping the receiver drops it unrun. `f` may receive the value with try_recv.
  void on_ready(detail::UniqueFunction f) {
    if (!st_) {
      f();
      return;
    }
    detail::UniqueFunction replaced;  // destroyed outside the lock
    {
      std::lock_guard lk(st_->mu);
      if (!st_->ready()) {
        replaced = std::exchange(st_->on_ready, std::move(f));
        return;
      }
    }
    f();
  }

  // Refuses the value from now on (the sender's send() returns false).
  void close() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    st_->rx_alive = false;
  }

  bool valid() const { return st_ != nullptr; }

 private:
  friend OneShot<T> oneshot_channel<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  void reset() {
    if (!st_) return;
    std::optional<T> dropped;  // destroyed outside the lock
    detail::UniqueFunction unrun;
    {
      std::lock_guard lk(st_->mu);
      st_->rx_alive = false;
      dropped.swap(st_->value);
      unrun = std::move(st_->on_ready);
    }
    st_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
OneShot<T> oneshot_channel() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return OneShot<T>{OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

}  // namespace drovik::rt
