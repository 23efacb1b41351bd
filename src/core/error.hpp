// The workflow engine's error enumeration and the general error values it carries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "runtime/json.hpp"

namespace drovik::core {

// A general error object: display text, debug text and an optional cause.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
  virtual const ErrorValue* cause() const { return nullptr; }
};

using SharedError = std::shared_ptr<const ErrorValue>;

// A message with an optional chain of causes.
class GeneralError final : public ErrorValue {
 public:
  explicit GeneralError(std::string message, SharedError cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  static SharedError make(std::string message, SharedError cause = nullptr) {
    return std::make_shared<GeneralError>(std::move(message), std::move(cause));
  }

  const std::string& message() const { return message_; }
  std::string display() const override { return message_; }
  // `GeneralError { message: "..", cause: <debug of cause> | None }`
  std::string debug() const override;
  const ErrorValue* cause() const override { return cause_.get(); }

 private:
  std::string message_;
  SharedError cause_;
};

// An error of the JSON codec: its message and, when known, the line and column.
struct JsonCodecError final : ErrorValue {
  JsonCodecError() = default;
  explicit JsonCodecError(std::string message, std::optional<std::size_t> line = std::nullopt,
                          std::optional<std::size_t> column = std::nullopt)
      : message(std::move(message)), line(line), column(column) {}

  std::string message;
  std::optional<std::size_t> line;
  std::optional<std::size_t> column;

  // message, then " at line L column C" when there is a position.
  std::string display() const override;
  // Error("message", line: L, column: C)
  std::string debug() const override;
};

// ["a", "b"]: each element quoted with quote, backslash and control characters escaped.
std::string debug_list(const std::vector<std::string>& items);

enum class WorkflowErrorKind : std::uint8_t {
  EventDowncastFailed = 0,
  NoHandler,
  Timeout,
  StepFailed,
  ChannelClosed,
  ValidationFailed,
  Context,
  Serialization,
  BinarySerialization,
  SnapshotVersionMismatch,
  Paused,
  InputRequired,
  SessionRefsNotSerializable,
  UnknownStep,
  Other,
  StepTimeout,
  SubWorkflowFailed,
  Aborted,  // appended last so that the kinds above keep their indices
};

// The engine's error. Copyable (carried errors are shared, read-only); usable
// as a general error object itself.
class WorkflowError final : public ErrorValue {
 public:
  struct EventDowncastFailed { std::string_view expected; std::string got; };
  struct NoHandler { std::string event_type; };
  struct Timeout { std::chrono::nanoseconds elapsed; };
  struct StepFailed { std::string step_name; SharedError source; };
  struct ChannelClosed {};
  struct ValidationFailed { std::string message; };
  struct Context { std::string message; };
  struct Serialization { JsonCodecError error; };
  struct BinarySerialization { std::string message; };
  struct SnapshotVersionMismatch { std::uint32_t snapshot; std::uint32_t supported; };
  struct Paused {};
  struct InputRequired { std::string request_id; std::string prompt; drovik::Json metadata; };
  struct SessionRefsNotSerializable { std::vector<std::string> keys; };
  struct UnknownStep { std::string step_id; };
  struct Other { SharedError error; };
  struct StepTimeout { std::string step_name; std::uint64_t elapsed_ms; };
  struct SubWorkflowFailed { std::string step_name; std::string message; };
  // The run was aborted through its handler ("workflow aborted").
  struct Aborted {};

  // Alternatives in declaration order (index == WorkflowErrorKind).
  using Variant = std::variant<EventDowncastFailed, NoHandler, Timeout, StepFailed, ChannelClosed,
                               ValidationFailed, Context, Serialization, BinarySerialization,
                               SnapshotVersionMismatch, Paused, InputRequired, SessionRefsNotSerializable,
                               UnknownStep, Other, StepTimeout, SubWorkflowFailed, Aborted>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  WorkflowError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(implicit)

  // Shorthands.
  static WorkflowError no_handler(std::string event_type) { return NoHandler{std::move(event_type)}; }
  static WorkflowError timeout(std::chrono::nanoseconds elapsed) { return Timeout{elapsed}; }
  static WorkflowError step_failed(std::string step, SharedError source) {
    return StepFailed{std::move(step), std::move(source)};
  }
  static WorkflowError step_failed(std::string step, WorkflowError source) {
    return StepFailed{std::move(step), std::make_shared<WorkflowError>(std::move(source))};
  }
  static WorkflowError channel_closed() { return ChannelClosed{}; }
  static WorkflowError validation_failed(std::string m) { return ValidationFailed{std::move(m)}; }
  static WorkflowError context(std::string m) { return Context{std::move(m)}; }
  static WorkflowError serialization(JsonCodecError e) { return Serialization{std::move(e)}; }
  static WorkflowError binary_serialization(std::string m) { return BinarySerialization{std::move(m)}; }
  static WorkflowError snapshot_version_mismatch(std::uint32_t snapshot, std::uint32_t supported) {
    return SnapshotVersionMismatch{snapshot, supported};
  }
  static WorkflowError paused() { return Paused{}; }
  static WorkflowError session_refs_not_serializable(std::vector<std::string> keys) {
    return SessionRefsNotSerializable{std::move(keys)};
  }
  static WorkflowError unknown_step(std::string id) { return UnknownStep{std::move(id)}; }
  static WorkflowError other(SharedError e) { return Other{std::move(e)}; }
  static WorkflowError other(std::string message) { return Other{GeneralError::make(std::move(message))}; }
  static WorkflowError step_timeout(std::string step, std::uint64_t elapsed_ms) {
    return StepTimeout{std::move(step), elapsed_ms};
  }
  static WorkflowError sub_workflow_failed(std::string step, std::string message) {
    return SubWorkflowFailed{std::move(step), std::move(message)};
  }
  static WorkflowError aborted() { return Aborted{}; }

  WorkflowErrorKind kind() const { return static_cast<WorkflowErrorKind>(v_.index()); }
  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  template <class V>
  bool is() const { return std::holds_alternative<V>(v_); }

  std::string display() const override;
  std::string debug() const override;
  const ErrorValue* cause() const override;

 private:
  Variant v_;
};

// Engine results: a value or a WorkflowError.
template <class T = void>
using WfResult = Result<T, WorkflowError>;

}  // namespace drovik::core
