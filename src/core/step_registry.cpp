/*
 * Keeps step builders in one sharded map that registration, lookup and listing all reach through
 * builders(), which creates it on the first call.
 */
#include "core/step_registry.hpp"

#include <random>

#include "core/event_registry.hpp"
#include "core/workflow.hpp"

namespace drovik::core {

namespace {

std::size_t random_seed() {
  std::random_device rd;
  return (static_cast<std::size_t>(rd()) << 32) ^ rd();
}

// Created on first use, never torn down.
detail::ShardedTextMap<StepBuilder>& builders() {
  // Held by a pointer that is never deleted, so code running during static destruction can still
  // use the map.
  static auto* reg = new detail::ShardedTextMap<StepBuilder>(random_seed());
  return *reg;
}

}  // namespace

bool register_step_builder(std::string_view step_id, StepBuilder builder) {
  return builders().upsert(step_id, builder);
}

std::optional<StepRegistration> lookup_step_builder(std::string_view step_id) {
  // The builder runs under the shard's read lock.
  return builders().with_read(step_id, [](const StepBuilder* b) -> std::optional<StepRegistration> {
    // Covers both an id with no entry and a null function pointer stored as its builder.
    if (!b || !*b) return std::nullopt;
    return (*b)();
  });
}

std::vector<std::string_view> registered_step_ids() {
  std::vector<std::string_view> ids;
  builders().for_each([&](std::string_view id, const StepBuilder&) { ids.push_back(id); });
  return ids;
}

}  // namespace drovik::core
