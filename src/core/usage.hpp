// Token usage counters and the usage record of one model call.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/event.hpp"
#include "runtime/usage_record.hpp"

namespace drovik::core {

// Seven unsigned 32-bit counters, all zero by default.
struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_input_tokens = 0;
  std::uint32_t audio_input_tokens = 0;
  std::uint32_t audio_output_tokens = 0;

  // Adds every counter of `o`, saturating at 4294967295 instead of wrapping.
  void add_saturating(const TokenUsage& o);

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

std::uint32_t saturating_add_u32(std::uint32_t a, std::uint32_t b);

inline constexpr std::string_view USAGE_EVENT_TYPE = "drovik::UsageEvent";

// The usage record of one successful model call (the run time's record, which the model layer makes) as an event
// of a run's stream. As an event its JSON form is an object with every field (absent optionals are null).
class UsageEvent final : public EventBase<UsageEvent>, public rt::UsageRecord {
 public:
  UsageEvent() = default;
  explicit UsageEvent(rt::UsageRecord record) : rt::UsageRecord(std::move(record)) {}

  // The seven token counters as a TokenUsage.
  TokenUsage tokens() const;

  std::string debug() const override;
  std::string_view event_type() const override { return USAGE_EVENT_TYPE; }
  Json to_json() const override;
};

// Token and cost totals of one run, summed from the UsageEvents it publishes.
class UsageTotals {
 public:
  struct Reading {
    TokenUsage usage_total;
    double cost_total_usd = 0.0;
  };
  Reading read() const;
  void add(const UsageEvent& ev);

 private:
  mutable std::mutex mu_;
  Reading r_;
};

}  // namespace drovik::core
