// The saved state of a pipeline run and its JSON text (compact and indented layouts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/snapshot.hpp"
#include "pipeline/error.hpp"
#include "pipeline/records.hpp"

namespace drovik::pipeline {

// A workflow that was running inside a stage when the snapshot was taken.
struct ActiveWorkflowSnapshot {
  std::string stage_name;
  std::optional<std::string> branch_name;
  core::WorkflowSnapshot workflow_snapshot;
};

struct PipelineSnapshot {
  std::string pipeline_name;
  Uuid run_id;
  core::UtcTime timestamp{};
  std::uint64_t current_stage_index = 0;
  std::vector<StageResult> completed_stages;
  std::vector<ActiveWorkflowSnapshot> active_snapshots;
  SharedState shared_state;
  Json input;

  // A snapshot taken now (UTC) of a run standing at `stage_index`; never fails.
  static PipelineSnapshot capture(std::string pipeline_name, Uuid run_id, std::uint64_t stage_index,
                                  std::vector<StageResult> completed, const PipelineState& state);

  PResult<std::string> to_json() const;
  PResult<std::string> to_json_pretty() const;
  static PResult<PipelineSnapshot> from_json(std::string_view text);
};

// A 64-bit float in the snapshot's number form: plain decimal between 1e-5 and 1e16 (always with a
// fraction), scientific outside ("1e+16", "1.5e-7").
std::string snapshot_float_text(double d);

}  // namespace drovik::pipeline
