// Model prices and the cost of model calls, in US dollars.
//
// One registry per process maps a normalised model id to its price. It starts
// with a built-in table and grows by registration; entries are replaced, never
// removed. Every id that goes in or is looked up passes through
// normalize_model_id first, so "openai/GPT-4o-2024-08-06" and "gpt-4o" meet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/usage.hpp"

namespace drovik::llm {

struct PricingEntry {
  double input_per_million = 0.0;   // one million prompt tokens
  double output_per_million = 0.0;  // one million completion tokens
  std::optional<double> per_image;   // one generated image
  std::optional<double> per_second;  // one second of audio or video

  bool operator==(const PricingEntry&) const = default;
};

// Lower-cases (full Unicode), drops a provider prefix ("vendor/"), then a
// trailing "-YYYYMMDD"-style number of 8 or more digits or else a trailing
// "-YYYY-MM-DD" date, and finally a "-v<digits.:>" version suffix.
std::string normalize_model_id(std::string_view model_id);

// A copy of the entry stored under exactly the normalised id.
std::optional<PricingEntry> lookup_pricing(std::string_view model_id);

// Stores the entry under the normalised id, replacing any entry there.
void register_pricing(std::string_view model_id, const PricingEntry& entry);

// prompt x input / 1e6 + completion x output / 1e6; none without an entry.
std::optional<double> completion_cost(std::string_view model_id, std::uint32_t prompt_tokens,
                                      std::uint32_t completion_tokens);
// The cost a provider attaches to a response: none without usage or without an entry.
std::optional<double> usage_cost(std::string_view model_id, const std::optional<TokenUsage>& usage);

// per_image x count; none without an entry or without a per-image price.
std::optional<double> compute_image_cost(std::string_view model_id, std::uint32_t image_count);
// per_second x seconds (audio and video share the one price); none without an
// entry or without a per-second price.
std::optional<double> compute_audio_cost(std::string_view model_id, double seconds);
std::optional<double> compute_video_cost(std::string_view model_id, double seconds);

}  // namespace drovik::llm
