#include "py/module_init.hpp"

#include "py/gil.hpp"
#include "runtime/log.hpp"

namespace drovik::py {


// The filter and the colour decision are fixed by the import that installs the subscriber; a subscriber
// installed earlier in the process (by the host or an earlier import) stays in place.
void install_log_subscriber() { log::install_default_subscriber(); }

// The importing thread holds the interpreter lock: count it, and release what engine threads dropped meanwhile.
ExecGuard::ExecGuard() { gil_enter(); }
ExecGuard::~ExecGuard() { gil_exit(); }

}  // namespace drovik::py
