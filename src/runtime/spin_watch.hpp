#pragma once

#include <chrono>

namespace drovik::rt {

// Watches a busy-wait for the system taking the processor away from the waiting thread (more threads ready to
// run than there are processors), which should end the wait: spinning on keeps a ready thread from running, and
// work handed to a thread that waits for a processor waits too. A round of the wait that took far longer than its
// few instructions is the sign, but not every such gap is one: an interrupt, or the host of a virtual machine
// (its timer, mostly), holds up a running thread for some tens of microseconds, several hundred times a second on
// some machines. So a gap counts only when the thread's count of involuntary context switches moved meanwhile, or
// when it is too long for anything but a lost processor.
class SpinWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // A gap between two rounds that is looked into, and one that counts without looking.
  static constexpr auto kGap = std::chrono::microseconds(20);
  static constexpr auto kLost = std::chrono::milliseconds(1);

  // Call once per round of the wait (every few busy-wait instructions) with the current time: true when the
  // thread lost its processor since the round before. The first call starts the watch (a system call, which the
  // rounds after it need only after a gap).
  bool lost_processor(Clock::time_point now) noexcept;

 private:
  Clock::time_point last_{};
  long switches_ = -1;  // the thread's involuntary context switches when the watch started
};

}  // namespace drovik::rt
