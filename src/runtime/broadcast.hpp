// Broadcast channel: a ring of the `capacity` most recent items; every receiver
// gets its own copy of each item sent after it subscribed. A receiver that
// falls behind by more than `capacity` items is told how many it missed
// (Lagged) and continues with the oldest item still kept. Sending never waits.
#pragma once

#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace drovik::rt {

template <class T>
struct BroadcastItem {
  enum Kind { Value, Lagged, Closed, Empty } kind = Empty;
  std::optional<T> value;
  uint64_t lagged = 0;  // for Lagged: the number of items this receiver missed
};

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity);

namespace detail {

template <class T>
struct BroadcastState : WakeState {
  struct Slot {
    std::optional<T> value;
    std::size_t remaining = 0;  // receivers that have yet to take this item
  };
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}

  std::size_t capacity;
  // Holds every item from oldest() on; grows as items arrive, up to `capacity` slots, so that a channel that
  // carries few items (most runs' streams) costs few. It grows eightfold: a burst that fills it moves few items.
  std::vector<Slot> ring;
  uint64_t tail = 0;  // sequence number of the next item sent
  std::size_t receivers = 0;
  bool senders_gone = false;

  uint64_t oldest() const { return tail > capacity ? tail - capacity : 0; }

  // Locked. The slot for the item `tail`, growing the ring first when that slot still holds a kept item.
  Slot& next_slot() {
    if (ring.size() < capacity && tail - oldest() >= ring.size()) {
      std::vector<Slot> bigger(std::min<std::size_t>(capacity, std::max<std::size_t>(8, ring.size() * 8)));
      for (uint64_t i = oldest(); i < tail; ++i) bigger[i % bigger.size()] = std::move(ring[i % ring.size()]);
      ring = std::move(bigger);
    }
    const std::size_t at = tail % ring.size();
    // A burst of sends fills slot after slot: the next one's line is asked for while this one is written.
    __builtin_prefetch(&ring[at + 1 < ring.size() ? at + 1 : 0], 1, 3);
    return ring[at];
  }

  // Locked. Takes the next item for a receiver positioned at `next`.
  BroadcastItem<T> take(uint64_t& next) {
    BroadcastItem<T> item;
    if (next == tail) {
      item.kind = senders_gone ? BroadcastItem<T>::Closed : BroadcastItem<T>::Empty;
      return item;
    }
    if (next < oldest()) {
      item.kind = BroadcastItem<T>::Lagged;
      item.lagged = oldest() - next;
      next = oldest();
      return item;
    }
    Slot& s = ring[next % ring.size()];
    item.kind = BroadcastItem<T>::Value;
    if (--s.remaining == 0) {
      item.value = std::move(s.value);
      s.value.reset();
    } else {
      item.value = *s.value;
    }
    ++next;
    return item;
  }

  // Locked. A receiver at `next` goes away: release its claim on kept items.
  std::vector<T> leave(uint64_t next) {
    std::vector<T> dropped;
    for (uint64_t i = std::max(next, oldest()); i < tail; ++i) {
      Slot& s = ring[i % ring.size()];
      if (--s.remaining == 0 && s.value) {
        dropped.push_back(std::move(*s.value));
        s.value.reset();
      }
    }
    --receivers;
    return dropped;
  }
};

template <class T>
struct BroadcastSenderToken {
  std::shared_ptr<BroadcastState<T>> st;
  explicit BroadcastSenderToken(std::shared_ptr<BroadcastState<T>> s) : st(std::move(s)) {}
  BroadcastSenderToken(const BroadcastSenderToken&) = delete;
  BroadcastSenderToken& operator=(const BroadcastSenderToken&) = delete;
  ~BroadcastSenderToken() {
    std::lock_guard lk(st->mu);
    st->senders_gone = true;
    wake_all(st->waiters);
  }
};

}  // namespace detail

// Move-only; one consumer at a time.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::move(o.st_);
      next_ = o.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { reset(); }

  // Value, Lagged or Closed; waits while there is nothing. A cancelled recv
  // consumes nothing.
  Task<BroadcastItem<T>> recv() {
    auto st = st_;
    if (!st) co_return BroadcastItem<T>{BroadcastItem<T>::Closed, std::nullopt, 0};
    for (;;) {
      {
        std::lock_guard lk(st->mu);
        auto item = st->take(next_);
        if (item.kind != BroadcastItem<T>::Empty) co_return item;
      }
      co_await detail::cancellation_point();
      const uint64_t* next = &next_;
      co_await detail::async_wake_wait(st, [next](const detail::BroadcastState<T>& s) {
        return *next != s.tail || s.senders_gone;
      });
    }
  }

  // Value, Lagged, Closed or Empty; never waits.
  BroadcastItem<T> try_recv() {
    if (!st_) return BroadcastItem<T>{BroadcastItem<T>::Closed, std::nullopt, 0};
    std::lock_guard lk(st_->mu);
    return st_->take(next_);
  }

  // Takes what try_recv would give, one item after another under one hold of the lock, and hands each to
  // `keep` (a Value, Lagged or Closed item; Empty ends the taking without being handed over) until `keep` returns
  // false or the channel is closed. A reader that drains a burst pays for the lock once. `keep` runs with the
  // lock held: it must only store the item (no wait, no other lock of this channel, nothing that destroys a value).
  template <class F>
  void try_recv_each(F&& keep) {
    if (!st_) {
      (void)keep(BroadcastItem<T>{BroadcastItem<T>::Closed, std::nullopt, 0});
      return;
    }
    std::lock_guard lk(st_->mu);
    for (;;) {
      BroadcastItem<T> item = st_->take(next_);
      const auto kind = item.kind;
      if (kind == BroadcastItem<T>::Empty) return;
      if (!keep(std::move(item)) || kind == BroadcastItem<T>::Closed) return;
    }
  }

  // A new receiver that sees items sent from now on.
  BroadcastReceiver resubscribe() const {
    if (!st_) return BroadcastReceiver();
    return BroadcastReceiver(st_);
  }

  bool valid() const { return st_ != nullptr; }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel<T>(std::size_t);

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {
    std::lock_guard lk(st_->mu);
    next_ = st_->tail;
    ++st_->receivers;
  }

  void reset() {
    if (!st_) return;
    std::vector<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lk(st_->mu);
      dropped = st_->leave(next_);
    }
    st_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
  uint64_t next_ = 0;  // guarded by st_->mu
};

// Copyable; the channel closes when the last copy is gone.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;

  // Hands `v` to every current receiver; returns their number. 0 means nobody
  // was subscribed and the item was dropped.
  std::size_t send(T v) const {
    if (!tok_) return 0;
    auto& st = *tok_->st;
    std::optional<T> overwritten;  // destroyed outside the lock
    std::lock_guard lk(st.mu);
    const std::size_t receivers = st.receivers;
    if (receivers == 0) return 0;
    auto& slot = st.next_slot();
    if (slot.value) overwritten.emplace(std::move(*slot.value));  // the oldest item kept, which this one replaces
    slot.value.emplace(std::move(v));
    slot.remaining = receivers;
    ++st.tail;
    if (!st.waiters.empty()) detail::wake_all(st.waiters);
    return receivers;
  }

  BroadcastReceiver<T> subscribe() const {
    if (!tok_) return BroadcastReceiver<T>();
    return BroadcastReceiver<T>(tok_->st);
  }

  std::size_t receiver_count() const {
    if (!tok_) return 0;
    std::lock_guard lk(tok_->st->mu);
    return tok_->st->receivers;
  }

  bool valid() const { return tok_ != nullptr; }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastSenderToken<T>> tok)
      : tok_(std::move(tok)) {}
  std::shared_ptr<detail::BroadcastSenderToken<T>> tok_;
};

// `capacity` must be at least 1.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("broadcast channel capacity must be at least 1");
  auto st = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastReceiver<T> rx(st);
  auto tok = std::make_shared<detail::BroadcastSenderToken<T>>(st);
  return {BroadcastSender<T>(std::move(tok)), std::move(rx)};
}

}  // namespace drovik::rt
