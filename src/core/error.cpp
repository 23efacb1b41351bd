/*
 * Turns the engine's error values into text and exposes the error that lies beneath another.
 * Display text is the short message for people, while debug text names the alternative and its
 * fields. Errors nest through shared pointers, so both forms of a workflow error call the same
 * virtual method on the error it carries, and a chain is rendered from the outside in. The two
 * visitors over the variant must stay in step with the alternatives declared in the header.
 */
#include "core/error.hpp"

#include "core/event.hpp"
#include "runtime/util.hpp"

namespace drovik::core {

// Recurses through the virtual debug() of the cause, so a whole chain appears in one text, whereas
// display() gives the outer message alone. A present cause is wrapped in Some(...), an absent one
// prints None.
std::string GeneralError::debug() const {
  return "GeneralError { message: " + debug_quote(message_) +
         ", cause: " + (cause_ ? "Some(" + cause_->debug() + ")" : std::string("None")) + " }";
}

std::string JsonCodecError::display() const {
  if (line && column) return message + " at line " + std::to_string(*line) + " column " + std::to_string(*column);
  return message;
}

std::string JsonCodecError::debug() const {
  std::string out = "Error(" + debug_quote(message);
  if (line && column) out += ", line: " + std::to_string(*line) + ", column: " + std::to_string(*column);
  return out + ")";
}

// The separator goes before each item except the first, so an empty list gives "[]" and no comma
// trails.
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(items[i]);
  }
  return out + "]";
}

namespace {

// A null error becomes empty text, so a failed step without a source reads "step 'x' failed: "
// with nothing after the colon.
std::string shown(const SharedError& e) { return e ? e->display() : std::string(); }
// Unlike GeneralError's cause, a present error is printed bare, without Some(...).
std::string debugged(const SharedError& e) { return e ? e->debug() : std::string("None"); }

// Merges the lambdas' call operators into one overload set, from which std::visit picks by the
// alternative's type. An alternative that no lambda accepts is a compile error, so a new one needs
// a branch in both visitors.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets Overloaded{...} deduce its base types from the lambdas given.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// std::visit needs one return type from all branches, hence the std::string around plain literals.
// A step "load" that failed with other("disk full") reads "step 'load' failed: disk full".
std::string WorkflowError::display() const {
  using W = WorkflowError;
  return std::visit(
      Overloaded{
          [](const W::EventDowncastFailed& e) {
            // `expected` is a string_view, which has to become a std::string before it can be
            // joined with +.
            return "event downcast failed: expected " + std::string(e.expected) + ", got " + e.got;
          },
          [](const W::NoHandler& e) { return "no handler for event type: " + e.event_type; },
          [](const W::Timeout& e) { return "workflow timed out after " + rt::format_duration(e.elapsed); },
          [](const W::StepFailed& e) { return "step '" + e.step_name + "' failed: " + shown(e.source); },
          [](const W::ChannelClosed&) { return std::string("internal channel closed"); },
          [](const W::ValidationFailed& e) { return "workflow validation failed: " + e.message; },
          [](const W::Context& e) { return "context error: " + e.message; },
          [](const W::Serialization& e) { return "serialization error: " + e.error.display(); },
          [](const W::BinarySerialization& e) { return "binary serialization error: " + e.message; },
          [](const W::SnapshotVersionMismatch& e) {
            return "snapshot version " + std::to_string(e.snapshot) + " is newer than supported version " +
                   std::to_string(e.supported);
          },
          [](const W::Paused&) { return std::string("workflow paused"); },
          [](const W::InputRequired& e) { return "workflow paused for input: request_id=" + e.request_id; },
          [](const W::SessionRefsNotSerializable& e) {
            return "session refs cannot be serialized for snapshot: " + debug_list(e.keys);
          },
          [](const W::UnknownStep& e) {
            return "unknown step id `" + e.step_id + "` \u2014 not found in step deserializer registry";
          },
          [](const W::Other& e) { return shown(e.error); },
          [](const W::StepTimeout& e) {
            return "step '" + e.step_name + "' timed out after " + std::to_string(e.elapsed_ms) + "ms";
          },
          [](const W::SubWorkflowFailed& e) { return "sub-workflow '" + e.step_name + "' failed: " + e.message; },
          [](const W::Aborted&) { return std::string("workflow aborted"); },
      },
      v_);
}

std::string WorkflowError::debug() const {
  using W = WorkflowError;
  return std::visit(
      Overloaded{
          [](const W::EventDowncastFailed& e) {
            return "EventDowncastFailed { expected: " + debug_quote(e.expected) + ", got: " + debug_quote(e.got) +
                   " }";
          },
          [](const W::NoHandler& e) { return "NoHandler { event_type: " + debug_quote(e.event_type) + " }"; },
          [](const W::Timeout& e) { return "Timeout { elapsed: " + rt::format_duration(e.elapsed) + " }"; },
          [](const W::StepFailed& e) {
            return "StepFailed { step_name: " + debug_quote(e.step_name) + ", source: " + debugged(e.source) + " }";
          },
          [](const W::ChannelClosed&) { return std::string("ChannelClosed"); },
          [](const W::ValidationFailed& e) { return "ValidationFailed(" + debug_quote(e.message) + ")"; },
          [](const W::Context& e) { return "Context(" + debug_quote(e.message) + ")"; },
          [](const W::Serialization& e) { return "Serialization(" + e.error.debug() + ")"; },
          [](const W::BinarySerialization& e) { return "BinarySerialization(" + debug_quote(e.message) + ")"; },
          [](const W::SnapshotVersionMismatch& e) {
            return "SnapshotVersionMismatch { snapshot: " + std::to_string(e.snapshot) +
                   ", supported: " + std::to_string(e.supported) + " }";
          },
          [](const W::Paused&) { return std::string("Paused"); },
          [](const W::InputRequired& e) {
            // Prompt and metadata appear only here; the display text gives just the request id.
            return "InputRequired { request_id: " + debug_quote(e.request_id) + ", prompt: " + debug_quote(e.prompt) +
                   ", metadata: " + json_debug(e.metadata) + " }";
          },
          [](const W::SessionRefsNotSerializable& e) {
            return "SessionRefsNotSerializable { keys: " + debug_list(e.keys) + " }";
          },
          [](const W::UnknownStep& e) { return "UnknownStep { step_id: " + debug_quote(e.step_id) + " }"; },
          [](const W::Other& e) { return "Other(" + debugged(e.error) + ")"; },
          [](const W::StepTimeout& e) {
            return "StepTimeout { step_name: " + debug_quote(e.step_name) +
                   ", elapsed_ms: " + std::to_string(e.elapsed_ms) + " }";
          },
          [](const W::SubWorkflowFailed& e) {
            return "SubWorkflowFailed { step_name: " + debug_quote(e.step_name) +
                   ", message: " + debug_quote(e.message) + " }";
          },
          [](const W::Aborted&) { return std::string("Aborted"); },
      },
      v_);
}

// The result is borrowed. For Serialization it points into this object's own variant, so it must
// not outlive this error; for StepFailed and Other it points to the shared error and is null when
// none was given. SubWorkflowFailed keeps only a message, so it has no cause to return.
const ErrorValue* WorkflowError::cause() const {
  if (auto* e = get_if<StepFailed>()) return e->source.get();
  if (auto* e = get_if<Serialization>()) return &e->error;
  if (auto* e = get_if<Other>()) return e->error.get();
  return nullptr;
}

}  // namespace drovik::core
