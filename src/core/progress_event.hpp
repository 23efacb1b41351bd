// Progress reports published on a run's stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/event.hpp"

namespace drovik::core {

inline constexpr std::string_view PROGRESS_EVENT_TYPE = "drovik::ProgressEvent";

enum class ProgressKind : std::uint8_t { Pipeline = 0, Workflow = 1, SubWorkflow = 2, Stage = 3 };

// "Pipeline", "Workflow", "SubWorkflow", "Stage".
std::string_view progress_kind_name(ProgressKind k);

// JSON form: {"current", "kind", "label", "percent"?, "run_id", "total"?};
// "total" and "percent" only when present; a non-finite percent is null.
class ProgressEvent final : public EventBase<ProgressEvent> {
 public:
  ProgressEvent() = default;
  ProgressEvent(ProgressKind kind, std::uint32_t current, std::optional<std::uint32_t> total,
                std::optional<float> percent, std::string label, Uuid run_id)
      : kind(kind), current(current), total(total), percent(percent), label(std::move(label)), run_id(run_id) {}

  ProgressKind kind = ProgressKind::Pipeline;
  std::uint32_t current = 0;
  std::optional<std::uint32_t> total;
  std::optional<float> percent;
  std::string label;
  Uuid run_id;

  std::string debug() const override;
  std::string_view event_type() const override { return PROGRESS_EVENT_TYPE; }
  Json to_json() const override;
};

}  // namespace drovik::core
