// The append-only history of one workflow run: what started, arrived, ran, failed, paused and
// ended, in the order it happened. Python code fills it (WorkflowHistory.push) and moves it in and
// out as compact JSON text or as plain dicts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/record_reader.hpp"
#include "runtime/json.hpp"
#include "runtime/util.hpp"

namespace drovik::telemetry {

enum class PauseReason : std::uint8_t { Manual = 0, InputRequired = 1 };
std::string_view pause_reason_name(PauseReason r);

namespace history {
struct WorkflowStarted { drovik::Json input; bool operator==(const WorkflowStarted&) const = default; };
struct EventReceived {
  std::string event_type;
  std::optional<std::string> source_step;
  bool operator==(const EventReceived&) const = default;
};
struct StepDispatched { std::string step_name, event_type; bool operator==(const StepDispatched&) const = default; };
struct StepCompleted {
  std::string step_name;
  std::uint64_t duration_ms = 0;
  std::string output_type;
  bool operator==(const StepCompleted&) const = default;
};
struct StepFailed {
  std::string step_name, error;
  std::uint64_t duration_ms = 0;
  bool operator==(const StepFailed&) const = default;
};
struct LlmCallStarted { std::string provider, model; bool operator==(const LlmCallStarted&) const = default; };
struct LlmCallCompleted {
  std::string provider, model;
  std::uint32_t prompt_tokens = 0, completion_tokens = 0, total_tokens = 0;
  std::uint64_t duration_ms = 0;
  bool operator==(const LlmCallCompleted&) const = default;
};
struct LlmCallFailed {
  std::string provider, model, error;
  std::uint64_t duration_ms = 0;
  bool operator==(const LlmCallFailed&) const = default;
};
struct WorkflowPaused {
  PauseReason reason = PauseReason::Manual;
  std::uint64_t pending_count = 0;
  bool operator==(const WorkflowPaused&) const = default;
};
struct WorkflowResumed { bool operator==(const WorkflowResumed&) const = default; };
struct InputRequested { std::string request_id, prompt; bool operator==(const InputRequested&) const = default; };
struct InputReceived { std::string request_id; bool operator==(const InputReceived&) const = default; };
struct WorkflowCompleted { std::uint64_t duration_ms = 0; bool operator==(const WorkflowCompleted&) const = default; };
struct WorkflowFailed {
  std::string error;
  std::uint64_t duration_ms = 0;
  bool operator==(const WorkflowFailed&) const = default;
};
struct WorkflowTimedOut { std::uint64_t elapsed_ms = 0; bool operator==(const WorkflowTimedOut&) const = default; };
}  // namespace history

// The fifteen kinds, in declaration order (also the order of the names in reader errors).
using HistoryEventKind =
    std::variant<history::WorkflowStarted, history::EventReceived, history::StepDispatched, history::StepCompleted,
                 history::StepFailed, history::LlmCallStarted, history::LlmCallCompleted, history::LlmCallFailed,
                 history::WorkflowPaused, history::WorkflowResumed, history::InputRequested,
                 history::InputReceived, history::WorkflowCompleted, history::WorkflowFailed,
                 history::WorkflowTimedOut>;

inline constexpr std::size_t kHistoryKindCount = std::variant_size_v<HistoryEventKind>;
extern const std::string_view kHistoryKindNames[kHistoryKindCount];
std::string_view kind_name(const HistoryEventKind& k);
// The field names of a kind, in declaration order.
std::span<const std::string_view> kind_field_names(std::size_t variant);

struct HistoryEvent {
  rt::UtcTimestamp timestamp;
  std::uint64_t sequence = 0;
  HistoryEventKind kind;
  bool operator==(const HistoryEvent&) const = default;
};

struct WorkflowHistory {
  rt::Uuid run_id;
  std::string workflow_name;
  std::vector<HistoryEvent> events;

  // Appends `kind` stamped with the real-time clock; its sequence is the length before the append.
  void push(HistoryEventKind kind);
  void push(HistoryEventKind kind, rt::UtcTimestamp at);
  bool operator==(const WorkflowHistory&) const = default;
};

// Compact JSON text: members in declaration order, kinds tagged by "type", times in UTC with "Z".
std::string to_json_text(const WorkflowHistory& h);
nlohmann::ordered_json to_ordered_json(const HistoryEventKind& k);
nlohmann::ordered_json to_ordered_json(const HistoryEvent& e);
nlohmann::ordered_json to_ordered_json(const WorkflowHistory& h);

// Strict reader of the text above (and of the array forms of each record).
llm::Decoded<WorkflowHistory> history_from_json_text(std::string_view text);
// The same readers over a parsed value (a dynamic value or a text tree).
llm::Decoded<WorkflowHistory> read_history(llm::ValueRef v);
llm::Decoded<HistoryEvent> read_history_event(llm::ValueRef v);
llm::Decoded<HistoryEventKind> read_history_kind(llm::ValueRef v);
llm::Decoded<PauseReason> read_pause_reason(llm::ValueRef v);
// An RFC 3339 date and time with any offset ("Z", numeric, or the word UTC), converted to UTC.
llm::Decoded<rt::UtcTimestamp> read_history_timestamp(llm::ValueRef v);
rt::Expected<rt::UtcTimestamp, rt::Rfc3339Error> parse_history_timestamp(std::string_view text);

}  // namespace drovik::telemetry
