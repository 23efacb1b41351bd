// Unbounded multi-producer, single-consumer channel.
//
// Sending never waits. The receiver can poll (try_recv), wait (recv) or attach
// a Notify that is signalled after every send and when the channel closes, so
// that one consumer can serve several channels in a fixed order.
#pragma once

#include "runtime/fifo.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace drovik::rt {

enum class TryRecv { Value, Empty, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChanState : WakeState {
  Fifo<T> queue;  // allocates nothing while nothing was sent
  bool rx_alive = true;       // the receiver exists
  bool rx_closed = false;     // the receiver refused further sends
  bool senders_gone = false;  // the last sender has been dropped
  std::shared_ptr<Notify> notify;
  // Whether try_recv may find something (an item, or the channel's end): set under `mu` with every change that
  // gives it something, cleared under `mu` by a receive that leaves the channel empty and open. A consumer that
  // polls several channels skips the lock of each one that is clear. A send that happens before the poll is
  // always seen; one racing with it is seen on the notification that follows it.
  std::atomic<bool> ready{false};
  // The senders that exist (copies of Sender): the state and the senders' count share one block, so that a channel
  // costs one allocation; the last one to go closes the channel for the receiver.
  std::atomic<std::size_t> senders{0};

  void mark() { ready.store(true, std::memory_order_release); }
  void unmark_if_idle() {
    if (queue.empty() && !finished()) ready.store(false, std::memory_order_relaxed);
  }

  bool refuses_sends() const { return !rx_alive || rx_closed; }
  bool finished() const { return queue.empty() && (senders_gone || rx_closed); }
};

// The last sender is gone (any thread): the receiver sees the channel's end.
template <class T>
void last_sender_gone(ChanState<T>& st) {
  std::shared_ptr<Notify> n;
  {
    std::lock_guard lk(st.mu);
    st.senders_gone = true;
    st.mark();
    wake_all(st.waiters);
    n = st.notify;
  }
  if (n) n->notify();
}

}  // namespace detail

template <class T>
struct Unbounded {
  Sender<T> tx;
  Receiver<T> rx;
};

template <class T>
Unbounded<T> unbounded_channel();

// Copyable; the channel closes for the receiver when the last copy is gone.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) noexcept : st_(o.st_) {
    if (st_) st_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) noexcept {
    if (this != &o) {
      if (o.st_) o.st_->senders.fetch_add(1, std::memory_order_relaxed);
      release();
      st_ = o.st_;
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `v`; false (and `v` is dropped) when the receiver is gone or closed.
  bool send(T v) const {
    if (!st_) return false;
    auto& st = *st_;
    std::shared_ptr<Notify> n;
    {
      std::lock_guard lk(st.mu);
      if (st.refuses_sends()) return false;
      st.queue.push_back(std::move(v));
      st.mark();
      detail::wake_all(st.waiters);
      n = st.notify;
    }
    if (n) n->notify();
    return true;
  }

  // True when a send would be refused.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return st_->refuses_sends();
  }

  bool valid() const { return st_ != nullptr; }

  // Whether both senders feed the same channel.
  bool same_channel(const Sender& other) const { return st_ && st_ == other.st_; }

 private:
  friend Unbounded<T> unbounded_channel<T>();
  // Takes `st` as one more sender.
  explicit Sender(std::shared_ptr<detail::ChanState<T>> st) noexcept : st_(std::move(st)) {
    st_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (!st_) return;
    if (st_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) detail::last_sender_gone(*st_);
    st_.reset();
  }
  std::shared_ptr<detail::ChanState<T>> st_;
};

// Move-only; one consumer.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // Never waits. Closed: the queue is empty and no further item can arrive
  // (all senders gone, or close() was called).
  TryRecv try_recv(T& out) {
    if (!st_) return TryRecv::Closed;
    if (!st_->ready.load(std::memory_order_acquire)) return TryRecv::Empty;
    std::lock_guard lk(st_->mu);
    if (!st_->queue.empty()) {
      out = std::move(st_->queue.front());
      st_->queue.pop_front();
      st_->unmark_if_idle();
      return TryRecv::Value;
    }
    if (st_->finished()) return TryRecv::Closed;
    st_->unmark_if_idle();
    return TryRecv::Empty;
  }

  // The next item; nullopt once the channel is finished. A cancelled recv
  // leaves every item in the queue.
  Task<std::optional<T>> recv() {
    auto st = st_;
    if (!st) co_return std::nullopt;
    for (;;) {
      {
        std::lock_guard lk(st->mu);
        if (!st->queue.empty()) {
          std::optional<T> v(std::move(st->queue.front()));
          st->queue.pop_front();
          st->unmark_if_idle();
          co_return v;
        }
        if (st->finished()) co_return std::nullopt;
      }
      co_await detail::cancellation_point();
      co_await detail::async_wake_wait(
          st, [](const detail::ChanState<T>& s) { return !s.queue.empty() || s.finished(); });
    }
  }

  // `n->notify()` after every send and when the channel closes.
  void set_notify(std::shared_ptr<Notify> n) {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    st_->notify = std::move(n);
  }

  // Refuses further sends; items already queued can still be received.
  void close() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    st_->rx_closed = true;
    st_->mark();
    detail::wake_all(st_->waiters);
  }

  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->mu);
    return st_->queue.size();
  }

  bool is_empty() const { return size() == 0; }

  // Takes everything queued right now, oldest first.
  std::vector<T> drain() {
    std::vector<T> out;
    if (!st_) return out;
    std::lock_guard lk(st_->mu);
    out.reserve(st_->queue.size());
    for (auto& v : st_->queue) out.push_back(std::move(v));
    st_->queue.clear();
    st_->unmark_if_idle();
    return out;
  }

  bool valid() const { return st_ != nullptr; }

 private:
  friend Unbounded<T> unbounded_channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChanState<T>> st) : st_(std::move(st)) {}

  void reset() {
    if (!st_) return;
    Fifo<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lk(st_->mu);
      st_->rx_alive = false;
      st_->notify.reset();
      dropped.swap(st_->queue);
      detail::wake_all(st_->waiters);
    }
    st_.reset();
  }

  std::shared_ptr<detail::ChanState<T>> st_;
};

template <class T>
Unbounded<T> unbounded_channel() {
  auto st = std::make_shared<detail::ChanState<T>>();
  Sender<T> tx(st);
  return Unbounded<T>{std::move(tx), Receiver<T>(std::move(st))};
}

}  // namespace drovik::rt
