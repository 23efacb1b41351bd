/*
 * Builds the pipeline errors that carry a source error or a time limit, and turns an error into
 * text. The private constructor sets kind and detail, and the factories here then fill in the
 * source or the milliseconds. display() picks the wording by kind, and debug() wraps that same
 * wording in the kind's name.
 */
#include "pipeline/error.hpp"

#include <memory>

namespace drovik::pipeline {

PipelineError PipelineError::stage_failed(std::string stage, core::SharedError source) {
  PipelineError e(PipelineErrorKind::StageFailed, std::move(stage));
  e.source_ = std::move(source);
  return e;
}

PipelineError PipelineError::stage_failed(std::string stage, core::WorkflowError source) {
  return stage_failed(std::move(stage), std::make_shared<core::WorkflowError>(std::move(source)));
}

PipelineError PipelineError::workflow(core::WorkflowError err) {
  PipelineError e(PipelineErrorKind::Workflow, {});
  e.source_ = std::make_shared<core::WorkflowError>(std::move(err));
  return e;
}

PipelineError PipelineError::timeout(std::uint64_t ms) {
  PipelineError e(PipelineErrorKind::Timeout, {});
  e.ms_ = ms;
  return e;
}

std::string PipelineError::display() const {
  switch (kind_) {
    case PipelineErrorKind::ValidationFailed: return "pipeline validation failed: " + detail_;
    case PipelineErrorKind::StageFailed:
      // A null source leaves the text after the colon empty, so stage "load" without one reads
      // "stage 'load' failed: ".
      return "stage '" + detail_ + "' failed: " + (source_ ? source_->display() : std::string());
    case PipelineErrorKind::Workflow: return "workflow error: " + (source_ ? source_->display() : std::string());
    case PipelineErrorKind::Paused: return "pipeline was paused";
    case PipelineErrorKind::Aborted: return "pipeline was aborted";
    case PipelineErrorKind::Timeout: return "pipeline timed out after " + std::to_string(ms_) + "ms";
    case PipelineErrorKind::ChannelClosed: return "channel closed";
    case PipelineErrorKind::Serialization: return "serialization error: " + detail_;
    case PipelineErrorKind::PersistFailed: return "persist callback failed: " + detail_;
  }
  // Reached when kind_ holds none of the listed values, as the switch has no default.
  return {};
}

std::string PipelineError::debug() const {
  // Indexed by the numeric value of the kind, so the names must stay in the enum's order and a new
  // kind needs an entry here.
  static constexpr const char* kNames[] = {"ValidationFailed", "StageFailed", "Workflow", "Paused", "Aborted",
                                           "Timeout", "ChannelClosed", "Serialization", "PersistFailed"};
  return std::string(kNames[static_cast<int>(kind_)]) + "(" + core::debug_quote(display()) + ")";
}

}  // namespace drovik::pipeline
