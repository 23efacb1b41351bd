// Step tasks: the dispatcher that starts one task per accepting step, the task
// of a regular step, and the small routines every step task shares
// (lifecycle and progress events, retry delays, waiting with a deadline).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/event.hpp"
#include "core/event_loop.hpp"
#include "core/input_ledger.hpp"
#include "runtime/retry.hpp"
#include "core/workflow.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_set.hpp"

namespace drovik::core {

inline constexpr std::string_view LIFECYCLE_EVENT_TYPE = "drovik::lifecycle";

// Shared counter of a run's successful step invocations (progress `current`).
using ProgressCounter = std::shared_ptr<std::atomic<std::uint32_t>>;

// What every step task of a run gets from the loop.
struct StepEnv {
  Context context;
  EventSender queue_tx;
  // The run's stream (the one its context publishes on), for the engine's own
  // lifecycle and progress events: sent directly, they cost no hop through
  // the context's lock.
  StreamSender stream_tx;
  ErrorSender error_tx;
  ProgressCounter progress;
  Uuid run_id;
  bool auto_publish_events = true;
  log::Span run_span;  // parent of the step spans
  // Level of the "step failed" logs: warn in a run whose failure its caller retries.
  log::Level failure_level = log::Level::Error;
  // The run's input ledger: the input requests among the output events of a step that notes them are recorded
  // here before they are queued (may be null).
  std::shared_ptr<InputLedger> inputs;
};

// Returns a new owned "drovik::lifecycle".
std::string lifecycle_event_type();

// The lifecycle event: {"kind", "step_name"?, "event_type"?, "duration_ms"?, "error"?}.
BoxedEvent make_lifecycle_event(std::string_view kind, std::optional<std::string_view> step_name,
                                std::optional<std::string_view> event_type,
                                std::optional<std::uint64_t> duration_ms, std::optional<std::string_view> error);

// Publishes the lifecycle event on the run's stream.
void emit_lifecycle_event(const StepEnv& env, std::string_view kind, std::optional<std::string_view> step_name,
                          std::optional<std::string_view> event_type, std::optional<std::uint64_t> duration_ms,
                          std::optional<std::string_view> error);

// Adds one to the run's counter and publishes a Workflow progress event
// labelled `label` with the new value as `current`.
void publish_step_progress(const StepEnv& env, std::string label);

// initial_delay_ms * 2^attempt, capped at max_delay_ms, varied by -25..+24 %
// with jitter.
Duration step_retry_delay(const RetryConfig& cfg, std::uint32_t attempt);
// The same with the wall clock given as nanoseconds since the Unix epoch
// (nullopt: before the epoch).
Duration step_retry_delay_at(const RetryConfig& cfg, std::uint32_t attempt,
                             std::optional<unsigned __int128> epoch_nanos);

// Whole milliseconds, saturating.
std::uint64_t whole_millis(Duration d);

// Starts one task per entry, in order, in `tasks`; returns without waiting.
// Regular steps share the loop's `env` (never changed once steps run); the others get a copy of it.
void dispatch_steps(const std::vector<std::shared_ptr<const StepKind>>& steps, const AnyEvent& event,
                    const std::shared_ptr<const StepEnv>& env, rt::TaskSet& tasks);

// The task of one regular step.
rt::Task<void> run_step_task(std::shared_ptr<const StepKind> step, BoxedEvent event,
                             std::shared_ptr<const StepEnv> env);

// Queues `events` in order with `source` as their source step; a closed queue
// drops them silently.
void queue_outputs(const EventSender& tx, std::vector<BoxedEvent> events, const std::string& source);

// ---------------------------------------------------------------------------
// Waiting with a deadline.

namespace detail {

template <class T>
using Raced = std::variant<std::monostate, T, std::exception_ptr>;

template <class T>
rt::Task<void> forward_outcome(rt::Task<T> t, rt::Sender<Raced<T>> tx) {
  Raced<T> out;
  try {
    out.template emplace<1>(co_await std::move(t));
  } catch (...) {
    out.template emplace<2>(std::current_exception());
  }
  tx.send(std::move(out));
}

}  // namespace detail

// Thrown out of race_until when the raced task ended without an outcome.
struct RaceAbandoned : std::runtime_error {
  RaceAbandoned() : std::runtime_error("task ended without a result") {}
};

namespace detail {

// race_until with the deadline asked of `deadline()` at every wake-up (nullopt: none for now; whatever moves it
// notifies `notify`).
template <class T, class Deadline>
rt::Task<std::optional<T>> race_with(rt::Task<T> t, std::shared_ptr<rt::Notify> notify, Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto ch = rt::unbounded_channel<Raced<T>>();
  ch.rx.set_notify(notify);
  rt::TaskSet child(ex);
  child.spawn(forward_outcome<T>(std::move(t), std::move(ch.tx)));
  bool yielded = false;
  for (;;) {
    Raced<T> out;
    auto r = ch.rx.try_recv(out);
    if (r == rt::TryRecv::Value) {
      if (out.index() == 2) std::rethrow_exception(std::get<2>(out));
      co_return std::optional<T>(std::move(std::get<1>(out)));
    }
    if (r == rt::TryRecv::Closed) throw RaceAbandoned();
    const std::optional<std::chrono::steady_clock::time_point> until = deadline();
    if (!until) {
      co_await notify->wait();
      continue;
    }
    if (std::chrono::steady_clock::now() >= *until) {
      if (!yielded) {  // let a child that is about to finish do so
        yielded = true;
        co_await rt::yield_now();
        continue;
      }
      child.release();
      co_return std::nullopt;
    }
    co_await notify->wait_until(*until);
  }
}

struct FixedDeadline {
  std::chrono::steady_clock::time_point at;
  std::optional<std::chrono::steady_clock::time_point> operator()() const noexcept { return at; }
};

}  // namespace detail

// Runs `t` as a child task and waits for its outcome until `deadline`. Each
// wake-up checks the outcome before the clock, so a ready outcome beats an
// expired deadline. nullopt: the deadline passed first; the child is then
// cancelled at its next suspension point. Exceptions of `t` are rethrown.
template <class T>
rt::Task<std::optional<T>> race_until(rt::Task<T> t, std::chrono::steady_clock::time_point deadline) {
  return detail::race_with(std::move(t), std::make_shared<rt::Notify>(), detail::FixedDeadline{deadline});
}

// ---------------------------------------------------------------------------
// Handles of spawned tasks.

// Lets one awaiter at a time wait for a spawned task to finish.
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(rt::OneShotReceiver<bool> rx) : rx_(std::move(rx)) {}
  // Completes when the task has finished (or was dropped unfinished).
  rt::Task<void> join();
  bool finished();
  bool valid() const { return rx_.valid(); }
  // Has `f` called once the task has finished (or was dropped unfinished): on the thread that ends it, or here at
  // once when it has ended already. Dropping the handle drops `f` unrun; one callback at a time.
  void on_finished(rt::detail::UniqueFunction f) {
    if (done_ || !rx_.valid()) {
      f();
      return;
    }
    rx_.on_ready(std::move(f));
  }

 private:
  rt::OneShotReceiver<bool> rx_;
  bool done_ = false;
};

// Spawns `t` detached on `ex` and returns a handle to wait for it.
JoinHandle spawn_joinable(asio::any_io_executor ex, rt::Task<void> t);

// True when the awaiting coroutine's cancellation slot has been emitted.
rt::Task<bool> is_cancelled();

}  // namespace drovik::core
