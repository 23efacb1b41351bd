/*
 * Adds up token counters and converts them and request timings to and from structured values.
 * Tables of field names and presence rules are paired by index with arrays of member pointers:
 * read_record hands its callback an index, which selects the member to fill. One counter array
 * serves addition, reading and writing.
 */
#include "llm/usage.hpp"

#include <array>
#include <limits>

namespace drovik::llm {
namespace {

// Entry i names the member at kCounters[i], so both lists must change together; otherwise a count
// is read and written under another counter's key.
constexpr std::array<FieldSpec, 7> kUsageFields = {{
    {"prompt_tokens", Presence::Required},
    {"completion_tokens", Presence::Required},
    {"total_tokens", Presence::Required},
    {"reasoning_tokens", Presence::Defaulted},
    {"cached_input_tokens", Presence::Defaulted},
    {"audio_input_tokens", Presence::Defaulted},
    {"audio_output_tokens", Presence::Defaulted},
}};

constexpr std::array<FieldSpec, 3> kTimingFields = {{
    {"queue_ms", Presence::Optional},
    {"execution_ms", Presence::Optional},
    {"total_ms", Presence::Optional},
}};

// Adds in 64 bits, where two 32-bit values cannot overflow, then clamps: 4294967290 + 10 gives
// 4294967295, where a 32-bit sum would wrap to 4.
std::uint32_t sat(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                      : static_cast<std::uint32_t>(s);
}

std::uint32_t TokenUsage::*const kCounters[7] = {
    &TokenUsage::prompt_tokens,       &TokenUsage::completion_tokens,  &TokenUsage::total_tokens,
    &TokenUsage::reasoning_tokens,    &TokenUsage::cached_input_tokens, &TokenUsage::audio_input_tokens,
    &TokenUsage::audio_output_tokens,
};

}  // namespace

TokenUsage TokenUsage::saturating_add(const TokenUsage& a, const TokenUsage& b) {
  TokenUsage r;
  // The total is summed like the other counters, not derived from them, so it keeps whatever the
  // two inputs reported.
  for (auto m : kCounters) r.*m = sat(a.*m, b.*m);
  return r;
}

void TokenUsage::accumulate(std::optional<TokenUsage>& total, const std::optional<TokenUsage>& addend) {
  if (!addend) return;
  if (!total) {
    total = addend;
    return;
  }
  *total = saturating_add(*total, *addend);
}

Decoded<std::optional<TokenUsage>> TokenUsage::deserialize(ValueRef v) {
  // Null is handled before the record is read, so it gives a successful result holding no usage,
  // distinct from an error.
  if (v.is_null()) return std::optional<TokenUsage>{};
  // Counters start at 0, and one the callback is never run for keeps that value.
  TokenUsage u;
  auto st = read_record(v, RecordName::structure("TokenUsage"), kUsageFields,
                        [&](std::size_t i, ValueRef f) { return read_into(f, u.*kCounters[i]); });
  if (!st) return drovik::unexpected(std::move(st).error());
  return std::optional<TokenUsage>{u};
}

Decoded<std::optional<TokenUsage>> TokenUsage::deserialize_json(std::string_view text) {
  return read_json_text<std::optional<TokenUsage>>(text, [](ValueRef v) { return deserialize(v); });
}

nlohmann::ordered_json TokenUsage::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < kUsageFields.size(); ++i) o[std::string(kUsageFields[i].name)] = this->*kCounters[i];
  return o;
}

Decoded<RequestTiming> RequestTiming::deserialize(ValueRef v) {
  RequestTiming t;
  // Same order as kTimingFields, since the callback picks the member by table index.
  std::optional<std::uint64_t> RequestTiming::*const members[3] = {&RequestTiming::queue_ms,
                                                                    &RequestTiming::execution_ms,
                                                                    &RequestTiming::total_ms};
  auto st = read_record(v, RecordName::structure("RequestTiming"), kTimingFields,
                        [&](std::size_t i, ValueRef f) { return read_into(f, t.*members[i]); });
  if (!st) return drovik::unexpected(std::move(st).error());
  return t;
}

nlohmann::ordered_json RequestTiming::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // Presence is tested, not the value: a duration of 0 is still written, and a timing with nothing
  // set gives an empty object.
  if (queue_ms) o["queue_ms"] = *queue_ms;
  if (execution_ms) o["execution_ms"] = *execution_ms;
  if (total_ms) o["total_ms"] = *total_ms;
  return o;
}

}  // namespace drovik::llm
