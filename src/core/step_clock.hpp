// The instant a step's time limit counts from.
#pragma once

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>

#include "runtime/notify.hpp"

namespace drovik::core {

// Where a step with a time limit stands: its limit counts from the moment its handler is called, unless the handler
// first has to wait for something that is no part of the step's own work (a place among the steps allowed to run at
// once, as a wait for the step's concurrency permit is none); the handler then holds the clock for that wait, and
// the limit counts from the moment it lets go. Shared by the step's task, which races the handler against the
// limit, and the handler, which may go on after the task gave up on it.
class StepClock {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StepClock(Clock::time_point start) noexcept : at_(start.time_since_epoch().count()) {}
  StepClock(const StepClock&) = delete;
  StepClock& operator=(const StepClock&) = delete;

  // The handler waits for something outside its work: no time counts until begin().
  void hold() noexcept { at_.store(kHeld, std::memory_order_release); }
  // The handler's work begins now: the limit counts from here, and the task that waits is woken to see it.
  void begin() {
    at_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    wake.notify();
  }
  // The instant the limit counts from; nullopt while the handler holds the clock.
  std::optional<Clock::time_point> start() const noexcept {
    const Clock::rep at = at_.load(std::memory_order_acquire);
    if (at == kHeld) return std::nullopt;
    return Clock::time_point(Clock::duration(at));
  }

  // What the task racing the handler waits on: the handler's outcome and begin() both notify it.
  rt::Notify wake;

 private:
  static constexpr Clock::rep kHeld = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> at_;
};

}  // namespace drovik::core
