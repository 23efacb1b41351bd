// Strands of executor types that a layer above the run time defines (the Python binding's loop executor): a strand
// of the concrete type keeps the strand's own queries and hand-offs free of type-erased calls and allocations, as
// make_strand does for the run time's executor.
#pragma once

#include <asio.hpp>

namespace drovik::rt {

// Returns the strand of `ex` when it knows the type of `ex`'s target, else an empty executor.
using StrandMaker = asio::any_io_executor (*)(const asio::any_io_executor& ex);

// Installs the one maker that make_strand asks before it falls back to asio's strand of a type-erased executor.
void set_strand_maker(StrandMaker maker) noexcept;

}  // namespace drovik::rt
