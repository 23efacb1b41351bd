// Internal machinery of the waiting primitives: an intrusive FIFO of waiters
// and the hook that connects a waiter to its operation's cancellation slot.
//
// Every primitive follows the same protocol:
//   * a waiter node is owned (shared_ptr) by the primitive's queue while it is
//     queued; the cancellation hook holds weak references only;
//   * the cancellation hook is connected before the node is published, on the
//     thread that starts the operation, so a completion on another thread can
//     never race with the slot;
//   * granting and cancelling both happen under the primitive's mutex and both
//     take the node out of the queue first, so exactly one of them completes it;
//   * completions are posted to the waiter's own executor (ErasedHandler).
#pragma once

#include "runtime/runtime.hpp"

#include <list>
#include <memory>

namespace drovik::rt::detail {

template <class Node>
class WaitQueue;

template <class Node>
struct QueueLink {
  bool queued = false;

 private:
  friend class WaitQueue<Node>;
  typename std::list<std::shared_ptr<Node>>::iterator pos_{};
};

template <class Node>
class WaitQueue {
 public:
  void push(std::shared_ptr<Node> n) {
    n->queued = true;
    list_.push_back(std::move(n));
    list_.back()->pos_ = std::prev(list_.end());
  }
  // Takes `n` out of the queue; false when it was not queued (already granted
  // or cancelled). The caller keeps its own reference to `n`.
  bool remove(Node& n) {
    if (!n.queued) return false;
    n.queued = false;
    list_.erase(n.pos_);
    return true;
  }
  std::shared_ptr<Node> pop_front() {
    auto n = std::move(list_.front());
    list_.pop_front();
    n->queued = false;
    return n;
  }
  Node& front() { return *list_.front(); }
  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }

 private:
  std::list<std::shared_ptr<Node>> list_;
};

// Installed in a cancellation slot; calls `State::cancel(node)` if both still
// exist. State::cancel must lock, remove the node if still queued and, only in
// that case, complete it with operation_aborted.
template <class State, class Node>
struct CancelHook {
  std::weak_ptr<State> state;
  std::weak_ptr<Node> node;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto s = state.lock();
    auto n = node.lock();
    if (s && n) s->cancel(n);
  }
};

template <class State, class Node, class Handler>
void connect_cancel(Handler& handler, const std::shared_ptr<State>& st,
                    const std::shared_ptr<Node>& n) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.template emplace<CancelHook<State, Node>>(CancelHook<State, Node>{st, n});
  }
}

// The plain "something changed, look again" waiter used by the channels.
struct WakeNode : QueueLink<WakeNode> {
  ErasedHandler<std::error_code> handler;
};

// Wakes every queued waiter (they re-check their condition themselves).
inline void wake_all(WaitQueue<WakeNode>& q) {
  while (!q.empty()) q.pop_front()->handler.post(std::error_code{});
}

// Awaiting this throws operation_aborted when the awaiting coroutine has been
// cancelled since its last suspension (a cancellation emitted while no wait was
// connected to the slot would otherwise go unnoticed by the next wait).
inline Task<void> cancellation_point() {
  co_return;
}

// Base of a primitive whose waiters only need a wake-up ("look again").
struct WakeState {
  std::mutex mu;
  WaitQueue<WakeNode> waiters;

  void cancel(const std::shared_ptr<WakeNode>& n) {
    std::lock_guard lk(mu);
    if (waiters.remove(*n)) n->handler.post(asio::error::operation_aborted);
  }
};

// Suspends until woken through `st->waiters`, unless `ready(*st)` already holds
// (checked under st->mu). Completes with operation_aborted when cancelled.
template <class State, class Ready>
auto async_wake_wait(std::shared_ptr<State> st, Ready ready) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [st = std::move(st), ready = std::move(ready)](auto handler) mutable {
        auto n = std::make_shared<WakeNode>();
        connect_cancel<WakeState>(handler, std::shared_ptr<WakeState>(st), n);
        std::lock_guard lk(st->mu);
        if (ready(*st)) {
          ErasedHandler<std::error_code>(std::move(handler)).post(std::error_code{});
          return;
        }
        n->handler = ErasedHandler<std::error_code>(std::move(handler));
        st->waiters.push(std::move(n));
      },
      asio::use_awaitable);
}

}  // namespace drovik::rt::detail
