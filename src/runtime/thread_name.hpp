// A thread name for the threads a library starts.
#pragma once

namespace drovik::rt {

// Names the calling thread `name` (at most 15 characters) until the guard ends, then gives it its own name back.
// A thread takes its creator's name, so threads a library starts inside the guard carry `name`: an engine's
// compute threads then show as its own in tools that list threads.
class ThreadNameGuard {
 public:
  explicit ThreadNameGuard(const char* name);
  ~ThreadNameGuard();
  ThreadNameGuard(const ThreadNameGuard&) = delete;
  ThreadNameGuard& operator=(const ThreadNameGuard&) = delete;

 private:
  char old_[16] = {};
  bool named_ = false;
};

}  // namespace drovik::rt
