/*
 * Swaps the calling thread's name through pthreads for a guard's lifetime.
 */
#include "runtime/thread_name.hpp"

#include <pthread.h>

#include <cstring>

namespace drovik::rt {

ThreadNameGuard::ThreadNameGuard(const char* name) {
  if (pthread_getname_np(pthread_self(), old_, sizeof old_) != 0) return;
  char n[16] = {};
  // Cuts longer names, which pthread_setname_np would refuse with ERANGE.
  std::strncpy(n, name, sizeof n - 1);
  named_ = pthread_setname_np(pthread_self(), n) == 0;
}

ThreadNameGuard::~ThreadNameGuard() {
  // Renames whichever thread destroys the guard, so that must be the constructing one.
  if (named_) pthread_setname_np(pthread_self(), old_);
}

}  // namespace drovik::rt
