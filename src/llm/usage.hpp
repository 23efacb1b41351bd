// Token counts and durations of one model call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/record_reader.hpp"

namespace drovik::llm {

struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;  // as reported; never recomputed
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_input_tokens = 0;
  std::uint32_t audio_input_tokens = 0;
  std::uint32_t audio_output_tokens = 0;

  bool operator==(const TokenUsage&) const = default;

  // Counter by counter, held at 4294967295 instead of wrapping.
  static TokenUsage saturating_add(const TokenUsage& a, const TokenUsage& b);
  // Running total: an absent addend changes nothing; an absent total becomes the addend.
  static void accumulate(std::optional<TokenUsage>& total, const std::optional<TokenUsage>& addend);

  // Null gives none. Object (prompt, completion and total required) or array of 3 to 7 counters.
  static Decoded<std::optional<TokenUsage>> deserialize(ValueRef v);
  static Decoded<std::optional<TokenUsage>> deserialize_json(std::string_view text);

  // All seven keys in declaration order.
  nlohmann::ordered_json to_json() const;
};

struct RequestTiming {
  std::optional<std::uint64_t> queue_ms;
  std::optional<std::uint64_t> execution_ms;
  std::optional<std::uint64_t> total_ms;

  bool operator==(const RequestTiming&) const = default;

  // The record itself: null fails. Object of three optional keys or array of exactly three.
  static Decoded<RequestTiming> deserialize(ValueRef v);

  // Present fields only, in declaration order.
  nlohmann::ordered_json to_json() const;
};

}  // namespace drovik::llm
