// Pieces of the module's initialisation shared with other binding files.
#pragma once

#include <array>
#include <utility>

namespace drovik::py {

// Installs the process-wide log subscriber once; a subscriber installed earlier stays in place.
void install_log_subscriber();

// Entered for the duration of the module's execution step: the interpreter-lock accounting of the bridges
// (nesting count of the importing thread, deferred reference releases) hooks in here.
struct ExecGuard {
  ExecGuard();
  ~ExecGuard();
};

}  // namespace drovik::py
