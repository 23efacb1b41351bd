/*
 * Returns a copy of the first non-null settings, trying the nearest scope first.
 */
#include "runtime/retry.hpp"

namespace drovik::rt {

RetryConfig RetryStack::resolve(const SharedRetryConfig& call) const {
  for (const SharedRetryConfig* s : {&call, &step, &workflow, &pipeline, &provider}) {
    if (*s) return **s;
  }
  return RetryConfig{};
}

}  // namespace drovik::rt
