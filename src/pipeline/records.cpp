/*
 * Stores stage outputs in insertion order, with a map from name to slot whose indexes stay valid
 * because no slot is ever removed.
 */
#include "pipeline/records.hpp"

namespace drovik::pipeline {

void PipelineState::record_output(const std::string& name, Json output) {
  auto it = index_.find(name);
  if (it != index_.end()) {
    // Replacing keeps the slot, so last_result() may still return another stage's output.
    outputs_[it->second].second = std::move(output);
    return;
  }
  index_.emplace(name, outputs_.size());
  outputs_.emplace_back(name, std::move(output));
}

const Json* PipelineState::stage_output(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &outputs_[it->second].second;
}

const Json& PipelineState::last_result() const { return outputs_.empty() ? input_ : outputs_.back().second; }

}  // namespace drovik::pipeline
