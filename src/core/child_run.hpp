// Helpers of the places that run a workflow as part of a larger one (sub-workflow steps, pipeline stages).
#pragma once

#include <exception>
#include <string>

#include "core/event_loop.hpp"

namespace drovik::core {

// A child run that its caller abandons (its step or stage timed out, or the caller ended and dropped the
// wait) is aborted when the guard goes, so it does not run on unobserved until its own limit. Disarm the
// guard once the run has delivered its outcome.
struct AbandonGuard {
  ControlSender tx;
  bool armed = true;
  ~AbandonGuard() {
    if (armed) tx.send(ControlCommand::Abort{});
  }
};

// The what() text of a task's exception (a child run's, a step handler's); "unknown exception" for one that is no
// std::exception.
inline std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace drovik::core
