// The process-global step-builder registry: step id -> builder of a fresh
// StepRegistration.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace drovik::core {

struct StepRegistration;  // core/workflow.hpp

// A plain function without captured state that returns a new registration
// each time it is called. It runs while its shard is read-locked, so it must
// not register steps.
using StepBuilder = StepRegistration (*)();

// Adds `builder` under `step_id` (a text that lives as long as the process);
// an id that is already registered gets the new builder. True when the id was new.
bool register_step_builder(std::string_view step_id, StepBuilder builder);

// A fresh registration from the builder registered under `step_id`, or nothing.
std::optional<StepRegistration> lookup_step_builder(std::string_view step_id);

// Every registered id, in the map's iteration order (no order is promised).
std::vector<std::string_view> registered_step_ids();

}  // namespace drovik::core
