// The error of every pipeline operation: nine kinds, each with a fixed display text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/event.hpp"
#include "core/result.hpp"

namespace drovik::pipeline {

// The values run from 0 without gaps because debug() uses them as an index into its table of
// names; a kind that is inserted or moved must be moved there too.
enum class PipelineErrorKind : std::uint8_t {
  ValidationFailed = 0,
  StageFailed,
  Workflow,
  Paused,
  Aborted,
  Timeout,
  ChannelClosed,
  Serialization,
  PersistFailed,
};

// A value that can be copied, with the source held through a shared pointer. Which of detail,
// source and milliseconds carry something depends on the kind; the factories are the way to get a
// matching set.
class PipelineError final : public core::ErrorValue {
 public:
  static PipelineError validation_failed(std::string message) { return {PipelineErrorKind::ValidationFailed, std::move(message)}; }
  static PipelineError stage_failed(std::string stage, core::SharedError source);
  static PipelineError stage_failed(std::string stage, core::WorkflowError source);
  static PipelineError workflow(core::WorkflowError e);
  static PipelineError paused() { return {PipelineErrorKind::Paused, {}}; }
  static PipelineError aborted() { return {PipelineErrorKind::Aborted, {}}; }
  static PipelineError timeout(std::uint64_t ms);
  static PipelineError channel_closed() { return {PipelineErrorKind::ChannelClosed, {}}; }
  // `text`: the reader's message with its position, or the writer's message.
  static PipelineError serialization(std::string text) { return {PipelineErrorKind::Serialization, std::move(text)}; }
  static PipelineError persist_failed(std::string message) { return {PipelineErrorKind::PersistFailed, std::move(message)}; }

  PipelineErrorKind kind() const { return kind_; }
  // ValidationFailed, PersistFailed: the message; StageFailed: the stage name; Serialization: the JSON error.
  const std::string& detail() const { return detail_; }
  // Filled by the stage_failed and workflow factories; the other kinds leave it null.
  const core::SharedError& source() const { return source_; }
  // Stays 0 unless the error was made by timeout().
  std::uint64_t timeout_ms() const { return ms_; }

  std::string display() const override;
  std::string debug() const override;
  // Borrowed from source_, so the pointer must not outlive this error and its copies; null when
  // there is no source.
  const core::ErrorValue* cause() const override { return source_.get(); }

 private:
  PipelineError(PipelineErrorKind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  PipelineErrorKind kind_;
  std::string detail_;
  core::SharedError source_;
  std::uint64_t ms_ = 0;
};

template <class T>
using PResult = drovik::Result<T, PipelineError>;

}  // namespace drovik::pipeline
