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

#include <memory>
#include <optional>

namespace drovik::rt::detail {

template <class Node>
class WaitQueue;

// The queue's links live in the node itself, and a queued node holds the queue's reference to itself: queueing a
// waiter allocates nothing beyond the node.
template <class Node>
struct QueueLink {
  bool queued = false;

 private:
  friend class WaitQueue<Node>;
  std::shared_ptr<Node> self_;  // the queue's reference, set while queued
  Node* prev_ = nullptr;
  Node* next_ = nullptr;
};

template <class Node>
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue() {
    while (!empty()) pop_front();
  }

  void push(std::shared_ptr<Node> n) {
    Node* p = n.get();
    p->queued = true;
    p->prev_ = tail_;
    p->next_ = nullptr;
    p->self_ = std::move(n);
    if (tail_) {
      tail_->next_ = p;
    } else {
      head_ = p;
    }
    tail_ = p;
    ++size_;
  }
  // Takes `n` out of the queue; false when it was not queued (already granted
  // or cancelled). The caller keeps its own reference to `n`.
  bool remove(Node& n) {
    if (!n.queued) return false;
    unlink(n).reset();
    return true;
  }
  std::shared_ptr<Node> pop_front() { return unlink(*head_); }
  Node& front() { return *head_; }
  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }

 private:
  std::shared_ptr<Node> unlink(Node& n) {
    n.queued = false;
    (n.prev_ ? n.prev_->next_ : head_) = n.next_;
    (n.next_ ? n.next_->prev_ : tail_) = n.prev_;
    n.prev_ = n.next_ = nullptr;
    --size_;
    return std::move(n.self_);
  }

  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  std::size_t size_ = 0;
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

// A waiter node with its completion handler built in (one allocation per wait, not one for the node and one for
// its type-erased handler). `Base` declares `virtual void post(Args...)`; post completes the handler as
// ErasedHandler::post does (through its own executor, never inline, its work count kept up until then), once.
template <class Base, class H, class... Args>
struct HandlerNode final : Base {
  explicit HandlerNode(H&& hh) : h(std::move(hh)), work(asio::get_associated_executor(h)) {}
  void post(Args... args) override {
    if (completed) return;
    completed = true;
    auto ex = asio::get_associated_executor(h);
    asio::post(ex, [h = std::move(h), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
    work.reset();
  }
  H h;
  WorkHold<asio::associated_executor_t<H>> work;
  bool completed = false;
};

// The plain "something changed, look again" waiter used by the channels.
struct WakeNode : QueueLink<WakeNode> {
  virtual ~WakeNode() = default;
  virtual void post(std::error_code ec) = 0;
};

// Wakes every queued waiter (they re-check their condition themselves).
inline void wake_all(WaitQueue<WakeNode>& q) {
  while (!q.empty()) q.pop_front()->post(std::error_code{});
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
    if (waiters.remove(*n)) n->post(asio::error::operation_aborted);
  }
};

// Suspends until woken through `st->waiters`, unless `ready(*st)` already holds
// (checked under st->mu). Completes with operation_aborted when cancelled.
template <class State, class Ready>
auto async_wake_wait(std::shared_ptr<State> st, Ready ready) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [st = std::move(st), ready = std::move(ready)](auto handler) mutable {
        auto node = std::make_shared<HandlerNode<WakeNode, decltype(handler), std::error_code>>(std::move(handler));
        auto& h = node->h;
        std::shared_ptr<WakeNode> n = std::move(node);
        connect_cancel<WakeState>(h, std::shared_ptr<WakeState>(st), n);
        std::lock_guard lk(st->mu);
        if (ready(*st)) {
          n->post(std::error_code{});
          return;
        }
        st->waiters.push(std::move(n));
      },
      asio::use_awaitable);
}

}  // namespace drovik::rt::detail
