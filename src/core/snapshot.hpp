// Workflow snapshots: the saved state of a run, and snapshot capture.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/event.hpp"
#include "core/session_ref.hpp"
#include "runtime/runtime.hpp"
#include "runtime/utf8.hpp"

namespace drovik::core {

class Context;

inline constexpr std::uint32_t SNAPSHOT_VERSION = 1;

// Metadata keys written by snapshot capture.
inline constexpr std::string_view DROPPED_SESSION_REFS_KEY = "__drovik_dropped_session_refs";
inline constexpr std::string_view SERIALIZED_SESSION_REFS_KEY = "__drovik_serialized_session_refs";

using Bytes = std::vector<std::uint8_t>;

// A JSON value held as its compact text, as the snapshot's JSON form writes it (runtime/json_records_text.hpp), with
// what its strings hold; the value itself is read from the text the first time it is asked for.
class JsonStateText {
 public:
  JsonStateText(std::string text, rt::utf8::Census census) : text_(std::move(text)), census_(census) {}
  const std::string& text() const { return text_; }
  const rt::utf8::Census& census() const { return census_; }
  // The value (read once, by whichever thread asks first).
  const core::Json& value() const;

 private:
  std::string text_;
  rt::utf8::Census census_;
  mutable std::once_flag read_;
  mutable core::Json value_;
};

// A context state value: a JSON value, raw bytes or natively serialised bytes.
//
// A value never changes once made, so its copies share one JSON value (a state read, a snapshot's copy of the
// state map and the StateValue objects handed to Python copy a pointer, not the tree); the last copy frees it, on
// whichever thread lets it go.
class StateValue {
 public:
  enum class Kind : std::uint8_t { Json = 0, Bytes = 1, Native = 2 };

  StateValue() = default;  // Json null
  static StateValue json(core::Json v) {
    return StateValue(Kind::Json, std::make_shared<const core::Json>(std::move(v)), {});
  }
  // A JSON value given as its text (made by a writer of the snapshot's compact form, nesting no deeper than a
  // snapshot's values may).
  static StateValue json_text(std::string text, rt::utf8::Census census) {
    StateValue v(Kind::Json, nullptr, {});
    v.text_ = std::make_shared<const JsonStateText>(std::move(text), census);
    return v;
  }
  static StateValue bytes(core::Bytes b) { return StateValue(Kind::Bytes, nullptr, std::move(b)); }
  static StateValue native(core::Bytes b) { return StateValue(Kind::Native, nullptr, std::move(b)); }

  Kind kind() const { return kind_; }
  // The payload of the matching form, or nullptr for another form.
  const core::Json* as_json() const {
    if (kind_ != Kind::Json) return nullptr;
    if (text_) return &text_->value();
    return json_ ? json_.get() : &null_json();
  }
  // The text of a JSON value made from its text, nullptr for any other.
  const JsonStateText* json_text() const { return text_.get(); }
  const core::Bytes* as_bytes() const { return kind_ == Kind::Bytes ? &bytes_ : nullptr; }
  const core::Bytes* as_native() const { return kind_ == Kind::Native ? &bytes_ : nullptr; }

  friend bool operator==(const StateValue& a, const StateValue& b) {
    if (a.kind_ != b.kind_) return false;
    if (a.kind_ == Kind::Json) {
      if (a.text_ && b.text_ && (a.text_ == b.text_ || a.text_->text() == b.text_->text())) return true;
      return (!a.text_ && !b.text_ && a.json_ == b.json_) || *a.as_json() == *b.as_json();
    }
    return a.bytes_ == b.bytes_;
  }

 private:
  StateValue(Kind k, std::shared_ptr<const core::Json> j, core::Bytes b)
      : kind_(k), json_(std::move(j)), bytes_(std::move(b)) {}
  static const core::Json& null_json() {
    static const core::Json null;
    return null;
  }
  Kind kind_ = Kind::Json;
  std::shared_ptr<const core::Json> json_;  // null for Json null made by the default constructor
  std::shared_ptr<const JsonStateText> text_;  // a value made from its text
  core::Bytes bytes_;
};

std::string_view state_value_kind_name(StateValue::Kind k);  // "Json", "Bytes", "Native"

using StateMap = std::unordered_map<std::string, StateValue>;
using CollectedEvents = std::unordered_map<std::string, std::vector<Json>>;
using MetadataMap = std::unordered_map<std::string, Json>;

// An event saved inside a snapshot.
struct SerializedEvent {
  std::string event_type;
  Json data;
  std::optional<std::string> source_step;

  // event_type(), to_json() and the envelope's source step.
  static SerializedEvent from_envelope(const EventEnvelope& env);

  friend bool operator==(const SerializedEvent&, const SerializedEvent&) = default;
};

// The saved state of a run (fields in declaration order).
struct WorkflowSnapshot {
  std::uint32_t version = SNAPSHOT_VERSION;
  std::string workflow_name;
  Uuid run_id;
  UtcTime timestamp{};
  StateMap context_state;
  CollectedEvents collected_events;
  std::vector<SerializedEvent> pending_events;  // in queue order
  MetadataMap metadata;
};

// Captures a snapshot of a running run.
//
// `pending` are the events waiting in the run's queue at capture time, in
// queue order (the event loop drains its queue, passes the envelopes here and
// queues them again afterwards); they are saved as `pending_events`. The
// caller keeps them alive until the capture completes.
//
// The context's state, collected events and metadata (and its pause policy
// and registry handle) are copied under one hold of the context's lock, so
// the three maps are one consistent cut. The session-reference step runs
// after that hold is released (the context's and the registry's locks never
// nest): UntilSnapshot references are purged, then the pause policy is
// applied to the rest, writing the dropped / serialised reference keys into
// the snapshot's copy of the metadata. HardError with live references left
// fails with SessionRefsNotSerializable.
rt::Task<WfResult<WorkflowSnapshot>> capture_snapshot(const Context& context, std::string workflow_name,
                                                      Uuid run_id, std::span<const EventEnvelope> pending = {});

// The session-reference step of capture_snapshot: reads the context's policy
// and registry, then works on `metadata` (the snapshot's copy).
rt::Task<WfResult<void>> apply_session_pause_policy(const Context& context, MetadataMap& metadata);
// With `run`, only the entries that run created (or that carry no creator) are touched: a registry shared by
// several runs keeps the others' entries out of this snapshot.
rt::Task<WfResult<void>> apply_session_pause_policy(SessionPausePolicy policy, SharedRegistry registry,
                                                    MetadataMap& metadata, std::optional<Uuid> run = std::nullopt);

// Removes every UntilSnapshot entry of the registry that belongs to `run` (every one when nullopt).
rt::Task<void> purge_until_snapshot_refs(SessionRefRegistry& registry, std::optional<Uuid> run = std::nullopt);

}  // namespace drovik::core
