// The records of a running and a finished pipeline run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/event.hpp"
#include "core/usage.hpp"

namespace drovik::pipeline {

using core::Json;
using core::TokenUsage;
using core::Uuid;

// The outcome of one completed (or skipped) stage.
struct StageResult {
  std::string name;
  Json output;
  bool skipped = false;
  std::uint64_t duration_ms = 0;
  std::optional<TokenUsage> usage;
  std::optional<double> cost_usd;
};

using SharedState = std::unordered_map<std::string, Json>;

// The final output of a completed run.
struct PipelineResult {
  std::string pipeline_name;
  Uuid run_id;
  Json final_output;
  std::vector<StageResult> stage_results;
  SharedState shared_state;
  TokenUsage usage_total;
  double cost_total_usd = 0.0;
};

// One event of a run's stream: a progress report of the executor or a forwarded workflow event.
struct PipelineEvent {
  std::string stage_name;
  std::optional<std::string> branch_name;
  Uuid workflow_run_id;  // always the nil UUID
  core::EventBox event;
};

// The run state the executor keeps between stages; stage callables see a copy of it.
class PipelineState {
 public:
  PipelineState() = default;
  PipelineState(Json input, Json shared) : input_(std::move(input)), shared_(std::move(shared)) {}

  const Json& input() const { return input_; }
  const Json& shared_state() const { return shared_; }
  const TokenUsage& usage_total() const { return usage_; }
  double cost_total_usd() const { return cost_; }

  // Inserts or replaces (a present name keeps its place).
  void record_output(const std::string& name, Json output);
  const Json* stage_output(std::string_view name) const;
  // The last recorded output, or the input when nothing is recorded.
  const Json& last_result() const;
  const std::vector<std::pair<std::string, Json>>& outputs() const { return outputs_; }
  void add_usage(const TokenUsage& u, double cost) {
    usage_.add_saturating(u);
    cost_ += cost;
  }

 private:
  std::vector<std::pair<std::string, Json>> outputs_;
  std::unordered_map<std::string, std::size_t> index_;
  Json input_;
  Json shared_ = Json::object();
  TokenUsage usage_;
  double cost_ = 0.0;
};

// What one stage hands back to the executor.
struct StageOutcome {
  bool skipped = false;
  Json output;
  TokenUsage usage;
  double cost_usd = 0.0;
};

// The 36-character form of the nil UUID.
inline constexpr std::string_view NIL_UUID_TEXT = "00000000-0000-0000-0000-000000000000";

}  // namespace drovik::pipeline
