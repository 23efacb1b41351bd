// Notify: wake one waiter, or keep a single permit for the next wait.
//
// Used for waiting on several sources in a fixed order: every source calls
// notify() when it changes; the consumer checks its sources in order and only
// then waits on the Notify (a notification that arrived in between is kept as
// the permit, so it is never lost).
#pragma once

#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

#include <chrono>
#include <memory>
#include <optional>

namespace drovik::rt {

namespace detail {

struct NotifyNode : QueueLink<NotifyNode> {
  virtual ~NotifyNode() = default;
  virtual void post(std::error_code ec, bool notified) = 0;  // completes the wait (once)
  std::unique_ptr<asio::steady_timer> timer;  // only for a wait with a deadline: most waits have none
};

struct NotifyState {
  std::mutex mu;
  bool permit = false;
  WaitQueue<NotifyNode> waiters;

  void cancel(const std::shared_ptr<NotifyNode>& n) {
    std::lock_guard lk(mu);
    if (!waiters.remove(*n)) return;
    if (n->timer) n->timer->cancel();
    n->post(asio::error::operation_aborted, false);
  }
  void expire(const std::shared_ptr<NotifyNode>& n) {
    std::lock_guard lk(mu);
    if (waiters.remove(*n)) n->post(std::error_code{}, false);
  }
};

// The completion of Notify::wait_in_frame: it holds the awaiting coroutine's thread of execution, and resumes that
// coroutine where it waits, with the outcome in `ec` (as an operation awaited with use_awaitable resumes its
// initiation's frame, which then hands the outcome on).
class ResumeFrame : public asio::detail::awaitable_thread<asio::any_io_executor> {
 public:
  ResumeFrame(asio::detail::awaitable_thread<asio::any_io_executor>* thread, std::error_code& ec)
      : awaitable_thread(std::move(*thread)), ec_(&ec) {}
  ResumeFrame(ResumeFrame&&) noexcept = default;

  void operator()(std::error_code ec, bool /*notified*/) {
    *ec_ = ec;
    get_cancellation_slot().clear();
    launch();
  }

 private:
  std::error_code* ec_;
};

}  // namespace detail

class Notify {
 public:
  using Clock = std::chrono::steady_clock;

  Notify() : st_(std::make_shared<detail::NotifyState>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // The underlying operation, completing with (error_code, notified).
  auto async_wait(std::optional<Clock::time_point> deadline) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, bool)>(
        [st = st_](auto handler, std::optional<Clock::time_point> deadline) {
          start_wait(st, std::move(handler), deadline);
        },
        asio::use_awaitable, deadline);
  }

  // The wait with no deadline, for `co_await` in a coroutine of the run time's tasks: the waiting coroutine's own
  // frame is what the wake-up resumes, so the wait makes no coroutine frame of its own (an operation awaited with
  // use_awaitable makes one for its initiation, which lives for as long as the wait). `ec` is set to the wait's
  // outcome before the coroutine resumes (operation_aborted when it was cancelled): check it after the co_await.
  auto wait_in_frame(std::error_code& ec) {
    return [st = st_, &ec](asio::detail::awaitable_frame_base<asio::any_io_executor>* frame)
               -> asio::detail::awaitable_thread<asio::any_io_executor>* {
      start_wait(st, detail::ResumeFrame(frame->detach_thread(), ec), std::nullopt);
      return nullptr;
    };
  }

  // Wakes the longest-waiting waiter, or stores one permit when nobody waits
  // (several notifications without a waiter still leave a single permit).
  void notify() {
    std::shared_ptr<detail::NotifyNode> n;
    std::lock_guard lk(st_->mu);
    if (st_->waiters.empty()) {
      st_->permit = true;
      return;
    }
    n = st_->waiters.pop_front();
    if (n->timer) n->timer->cancel();
    n->post(std::error_code{}, true);
  }

  // Wakes every current waiter; stores no permit.
  void notify_waiters() {
    std::lock_guard lk(st_->mu);
    while (!st_->waiters.empty()) {
      auto n = st_->waiters.pop_front();
      if (n->timer) n->timer->cancel();
      n->post(std::error_code{}, true);
    }
  }

  // Consumes the permit, or waits for notify().
  Task<void> wait() { co_await async_wait(std::nullopt); }

  // Like wait(), but gives up at `deadline`: true when notified, false when the
  // deadline passed first (a stored permit wins over a passed deadline).
  Task<bool> wait_until(Clock::time_point deadline) { co_return co_await async_wait(deadline); }

  Task<bool> wait_for(Clock::duration d) { co_return co_await async_wait(Clock::now() + d); }

  // How many waits are queued right now (diagnostics and tests).
  std::size_t waiting() const {
    std::lock_guard lk(st_->mu);
    return st_->waiters.size();
  }

  // Whether a permit is stored right now (diagnostics and tests).
  bool has_permit() const {
    std::lock_guard lk(st_->mu);
    return st_->permit;
  }

 private:
  // Starts a wait whose completion is `handler(error_code, notified)`, posted through its associated executor.
  template <class H>
  static void start_wait(const std::shared_ptr<detail::NotifyState>& st, H handler,
                         std::optional<Clock::time_point> deadline) {
    // The node carries the handler: one allocation per wait.
    auto node = std::make_shared<detail::HandlerNode<detail::NotifyNode, H, std::error_code, bool>>(std::move(handler));
    auto& h = node->h;
    std::shared_ptr<detail::NotifyNode> n = std::move(node);
    detail::connect_cancel(h, st, n);
    std::lock_guard lk(st->mu);
    if (st->permit) {
      st->permit = false;
      n->post(std::error_code{}, true);
      return;
    }
    if (deadline && *deadline <= Clock::now()) {
      n->post(std::error_code{}, false);
      return;
    }
    if (deadline) {
      n->timer = std::make_unique<asio::steady_timer>(asio::get_associated_executor(h), *deadline);
      n->timer->async_wait([ws = std::weak_ptr<detail::NotifyState>(st),
                            wn = std::weak_ptr<detail::NotifyNode>(n)](std::error_code ec) {
        if (ec) return;
        auto s = ws.lock();
        auto node = wn.lock();
        if (s && node) s->expire(node);
      });
    }
    st->waiters.push(std::move(n));
  }

  std::shared_ptr<detail::NotifyState> st_;
};

}  // namespace drovik::rt
