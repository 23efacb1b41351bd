// What the exporters still hold goes out when the interpreter exits: one exit hook starts every exporter's
// flush at once and then waits for them all within one shared time limit, so that a process with several
// exporters whose services do not answer waits that limit once, not once per exporter.
#pragma once

#include <chrono>
#include <functional>

namespace drovik::py::telemetry_exit {

// How long the exit waits, for all exporters together.
inline constexpr std::chrono::milliseconds kExitFlush{5000};

using Clock = std::chrono::steady_clock;
// Waits until `deadline` at most for the flush that its begin started, then says what was given up.
using Waiter = std::function<void(Clock::time_point deadline)>;
// Asks an exporter to send what it holds, without waiting; runs with the interpreter lock released.
using Begin = Waiter (*)();

// Adds an exporter to the exit hook, registering the hook on the first call. Needs the interpreter lock;
// raises the Python error when the hook cannot be registered. Adding the same `begin` again does nothing.
void add(Begin begin);

// The time left until `deadline`, never negative.
std::chrono::milliseconds left(Clock::time_point deadline);

}  // namespace drovik::py::telemetry_exit
