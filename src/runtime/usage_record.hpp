// The usage record of one model call: who served it, what it counted and cost, how long it took. The model layer
// makes these records (its usage-recording wrappers and usage sinks receive them) and the workflow engine counts
// them into its runs' totals, as the UsageEvent that a run publishes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace drovik::rt {

struct UsageRecord {
  std::string provider;
  std::string model;
  std::string modality;  // the model layer's modality name: "Llm", "Embedding", ...
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_input_tokens = 0;
  std::uint32_t audio_input_tokens = 0;
  std::uint32_t audio_output_tokens = 0;
  std::optional<std::uint32_t> image_count;
  std::optional<double> audio_seconds;
  std::optional<double> video_seconds;
  std::optional<double> cost_usd;  // US dollars
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> run_id;
};

}  // namespace drovik::rt
