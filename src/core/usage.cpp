/*
 * Sums token counts and cost over usage events, and renders a single event as JSON or as debug
 * text. Token sums stop at the 32-bit maximum instead of wrapping. The running totals are updated
 * and copied out under one mutex, so a reader gets tokens and cost that belong together.
 */
#include "core/usage.hpp"

#include <cmath>
#include <limits>

namespace drovik::core {

std::uint32_t saturating_add_u32(std::uint32_t a, std::uint32_t b) {
  // Unsigned addition wraps, and a wrapped sum is smaller than either operand: 4294967290 + 10
  // gives 4, so the maximum 4294967295 is returned.
  std::uint32_t r = a + b;
  return r < a ? std::numeric_limits<std::uint32_t>::max() : r;
}

// Each count saturates separately, and total_tokens adds up the reported totals instead of being
// recomputed from the other counts.
void TokenUsage::add_saturating(const TokenUsage& o) {
  prompt_tokens = saturating_add_u32(prompt_tokens, o.prompt_tokens);
  completion_tokens = saturating_add_u32(completion_tokens, o.completion_tokens);
  total_tokens = saturating_add_u32(total_tokens, o.total_tokens);
  reasoning_tokens = saturating_add_u32(reasoning_tokens, o.reasoning_tokens);
  cached_input_tokens = saturating_add_u32(cached_input_tokens, o.cached_input_tokens);
  audio_input_tokens = saturating_add_u32(audio_input_tokens, o.audio_input_tokens);
  audio_output_tokens = saturating_add_u32(audio_output_tokens, o.audio_output_tokens);
}

TokenUsage UsageEvent::tokens() const {
  // The values are matched by position, so their order must follow the member order of TokenUsage;
  // swapped counts would still compile.
  return TokenUsage{prompt_tokens,       completion_tokens,  total_tokens,       reasoning_tokens,
                    cached_input_tokens, audio_input_tokens, audio_output_tokens};
}

namespace {
template <class T>
Json opt_json(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_floating_point_v<T>) {
    // JSON has no NaN or infinity, so such a value is written as null, the same as an absent one.
    if (!std::isfinite(*v)) return nullptr;
  }
  return Json(*v);
}
template <class T>
std::string opt_debug(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return "Some(" + debug_quote(*v) + ")";
  } else {
    // Numbers go through the JSON writer: 1.5 becomes Some(1.5), while strings above are quoted.
    return "Some(" + Json(*v).dump() + ")";
  }
}
}  // namespace

std::string UsageEvent::debug() const {
  return "UsageEvent { provider: " + debug_quote(provider) + ", model: " + debug_quote(model) +
         ", modality: " + debug_quote(modality) + ", prompt_tokens: " + std::to_string(prompt_tokens) +
         ", completion_tokens: " + std::to_string(completion_tokens) +
         ", total_tokens: " + std::to_string(total_tokens) + ", reasoning_tokens: " + std::to_string(reasoning_tokens) +
         ", cached_input_tokens: " + std::to_string(cached_input_tokens) +
         ", audio_input_tokens: " + std::to_string(audio_input_tokens) +
         ", audio_output_tokens: " + std::to_string(audio_output_tokens) + ", image_count: " + opt_debug(image_count) +
         ", audio_seconds: " + opt_debug(audio_seconds) + ", video_seconds: " + opt_debug(video_seconds) +
         ", cost_usd: " + opt_debug(cost_usd) + ", latency_ms: " + opt_debug(latency_ms) +
         ", run_id: " + opt_debug(run_id) + " }";
}

Json UsageEvent::to_json() const {
  Json j = Json::object();
  j["provider"] = provider;
  j["model"] = model;
  j["modality"] = modality;
  j["prompt_tokens"] = prompt_tokens;
  j["completion_tokens"] = completion_tokens;
  j["total_tokens"] = total_tokens;
  j["reasoning_tokens"] = reasoning_tokens;
  j["cached_input_tokens"] = cached_input_tokens;
  j["audio_input_tokens"] = audio_input_tokens;
  j["audio_output_tokens"] = audio_output_tokens;
  // Optional fields keep their key when absent, with null as the value.
  j["image_count"] = opt_json(image_count);
  j["audio_seconds"] = opt_json(audio_seconds);
  j["video_seconds"] = opt_json(video_seconds);
  j["cost_usd"] = opt_json(cost_usd);
  j["latency_ms"] = opt_json(latency_ms);
  j["run_id"] = opt_json(run_id);
  return j;
}

UsageTotals::Reading UsageTotals::read() const {
  std::lock_guard lk(mu_);
  // The copy is made before the lock is released.
  return r_;
}

void UsageTotals::add(const UsageEvent& ev) {
  std::lock_guard lk(mu_);
  r_.usage_total.add_saturating(ev.tokens());
  // An event without a cost still adds its tokens, so the cost total covers just the events that
  // carry one.
  if (ev.cost_usd) r_.cost_total_usd += *ev.cost_usd;
}

}  // namespace drovik::core
