/*
 * Turns the event history of a workflow run into JSON and back, and appends new events to it. One
 * `fields` overload per event kind pairs JSON names with members; the writer, the reader and the
 * list of field names all walk these overloads, so a change there reaches all three. The variant
 * index ties the rest together: it picks the kind's name when writing, and the index of the tag
 * read from the text picks the type to fill when reading. Reading descends from the history to its
 * events to their kinds, and a failure is handed up as an error value with no partial result.
 */
#include "telemetry/history.hpp"

#include <array>
#include <cctype>
#include <functional>
#include <span>
#include <utility>

#include "runtime/json.hpp"

namespace drovik::telemetry {

using llm::Decoded;
using llm::DecodeStatus;
using llm::ValueKind;
using llm::ValueRef;
namespace h = history;

// The two names must stay equal to those in read_pause_reason, or a written history could not be
// read back.
std::string_view pause_reason_name(PauseReason r) {
  return r == PauseReason::Manual ? "Manual" : "InputRequired";
}

// Indexed by the variant's alternative, so the order must match HistoryEventKind: index 3 is both
// "StepCompleted" and history::StepCompleted. Swapping two names would still compile, but would
// write and read those kinds under each other's name.
const std::string_view kHistoryKindNames[kHistoryKindCount] = {
    "WorkflowStarted", "EventReceived",   "StepDispatched",    "StepCompleted",  "StepFailed",
    "LlmCallStarted",  "LlmCallCompleted", "LlmCallFailed",    "WorkflowPaused", "WorkflowResumed",
    "InputRequested",  "InputReceived",   "WorkflowCompleted", "WorkflowFailed", "WorkflowTimedOut"};

std::string_view kind_name(const HistoryEventKind& k) { return kHistoryKindNames[k.index()]; }

namespace {

// Each kind's fields in declaration order, visited as (name, member).
template <class F> void fields(h::WorkflowStarted& s, F&& f) { f("input", s.input); }
template <class F> void fields(h::EventReceived& s, F&& f) { f("event_type", s.event_type); f("source_step", s.source_step); }
template <class F> void fields(h::StepDispatched& s, F&& f) { f("step_name", s.step_name); f("event_type", s.event_type); }
template <class F> void fields(h::StepCompleted& s, F&& f) {
  f("step_name", s.step_name); f("duration_ms", s.duration_ms); f("output_type", s.output_type);
}
template <class F> void fields(h::StepFailed& s, F&& f) {
  f("step_name", s.step_name); f("error", s.error); f("duration_ms", s.duration_ms);
}
template <class F> void fields(h::LlmCallStarted& s, F&& f) { f("provider", s.provider); f("model", s.model); }
template <class F> void fields(h::LlmCallCompleted& s, F&& f) {
  f("provider", s.provider); f("model", s.model); f("prompt_tokens", s.prompt_tokens);
  f("completion_tokens", s.completion_tokens); f("total_tokens", s.total_tokens); f("duration_ms", s.duration_ms);
}
template <class F> void fields(h::LlmCallFailed& s, F&& f) {
  f("provider", s.provider); f("model", s.model); f("error", s.error); f("duration_ms", s.duration_ms);
}
template <class F> void fields(h::WorkflowPaused& s, F&& f) { f("reason", s.reason); f("pending_count", s.pending_count); }
// No fields, so the visitor is not called and the kind is written as its "type" member alone.
template <class F> void fields(h::WorkflowResumed&, F&&) {}
template <class F> void fields(h::InputRequested& s, F&& f) { f("request_id", s.request_id); f("prompt", s.prompt); }
template <class F> void fields(h::InputReceived& s, F&& f) { f("request_id", s.request_id); }
template <class F> void fields(h::WorkflowCompleted& s, F&& f) { f("duration_ms", s.duration_ms); }
template <class F> void fields(h::WorkflowFailed& s, F&& f) { f("error", s.error); f("duration_ms", s.duration_ms); }
template <class F> void fields(h::WorkflowTimedOut& s, F&& f) { f("elapsed_ms", s.elapsed_ms); }

nlohmann::ordered_json field_json(const std::string& s) { return s; }
// An empty optional is written as null, not left out, so "source_step" appears in the output in
// both cases.
nlohmann::ordered_json field_json(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}
nlohmann::ordered_json field_json(std::uint64_t v) { return v; }
nlohmann::ordered_json field_json(std::uint32_t v) { return v; }
nlohmann::ordered_json field_json(PauseReason r) { return std::string(pause_reason_name(r)); }
nlohmann::ordered_json field_json(const drovik::Json& j) { return llm::dynamic_json(j); }

// One overload per member type lets the generic visitor in read_variant pick the reader by type; a
// member of a new type needs both a read_field and a field_json.
DecodeStatus read_field(ValueRef v, std::string& out) { return llm::read_into(v, out); }
DecodeStatus read_field(ValueRef v, std::optional<std::string>& out) { return llm::read_into(v, out); }
DecodeStatus read_field(ValueRef v, std::uint64_t& out) { return llm::read_into(v, out); }
DecodeStatus read_field(ValueRef v, std::uint32_t& out) { return llm::read_into(v, out); }
DecodeStatus read_field(ValueRef v, drovik::Json& out) { return llm::read_into(v, out); }
// `out` is assigned only on success; on failure it keeps the value it had.
DecodeStatus read_field(ValueRef v, PauseReason& out) {
  auto r = read_pause_reason(v);
  if (!r) return drovik::unexpected(std::move(r).error());
  out = *r;
  return {};
}

template <class S>
std::vector<std::string_view> names_of() {
  std::vector<std::string_view> out;
  // A default-constructed S exists only to give the visitor members to bind to; their values are
  // ignored. The collected views point at string literals, so they outlive it.
  S s{};
  fields(s, [&](std::string_view n, auto&) { out.push_back(n); });
  return out;
}

template <std::size_t... I>
std::array<std::vector<std::string_view>, kHistoryKindCount> all_names(std::index_sequence<I...>) {
  return {names_of<std::variant_alternative_t<I, HistoryEventKind>>()...};
}

// Fills one S from the record `v`. `specs` and `readers` grow in step, so the position that
// read_record passes back for a field also finds the reader of its member.
template <class S>
Decoded<HistoryEventKind> read_variant(ValueRef v, std::size_t index) {
  S s{};
  std::vector<llm::FieldSpec> specs;
  std::vector<std::function<DecodeStatus(ValueRef)>> readers;
  fields(s, [&](std::string_view n, auto& member) {
    // A missing source step reads as none; every other field is required.
    specs.push_back({n, n == "source_step" ? llm::Presence::Optional : llm::Presence::Required});
    // The capture refers to the member inside `s`, not to the visitor's parameter, so it stays
    // valid after the visitor returns. `s` must therefore not move while the readers are in use.
    readers.emplace_back([&member](ValueRef f) { return read_field(f, member); });
  });
  auto name = llm::RecordName::variant("HistoryEventKind", kHistoryKindNames[index]);
  auto st = llm::read_record(v, name, specs, [&](std::size_t i, ValueRef f) { return readers[i](f); },
                             llm::variant_fields_options(v, "type"));
  if (!st) return drovik::unexpected(std::move(st).error());
  // Moved only here, once the readers that point into `s` have done their work.
  return HistoryEventKind(std::move(s));
}

// Turns a run-time index into a compile-time type through a table of function pointers: index 4
// calls read_variant for history::StepFailed. The lookup is unchecked, so `index` must be below
// kHistoryKindCount.
template <std::size_t... I>
Decoded<HistoryEventKind> read_variant_at(ValueRef v, std::size_t index, std::index_sequence<I...>) {
  using Fn = Decoded<HistoryEventKind> (*)(ValueRef, std::size_t);
  static constexpr Fn table[] = {&read_variant<std::variant_alternative_t<I, HistoryEventKind>>...};
  return table[index](v, index);
}

}  // namespace

std::span<const std::string_view> kind_field_names(std::size_t variant) {
  // Built once, on the first call, and kept until the program ends, so the returned span stays
  // valid. An index of 15 or more makes at() throw std::out_of_range.
  static const auto names = all_names(std::make_index_sequence<kHistoryKindCount>{});
  return names.at(variant);
}

void WorkflowHistory::push(HistoryEventKind kind) { push(std::move(kind), rt::UtcTimestamp::now()); }

void WorkflowHistory::push(HistoryEventKind kind, rt::UtcTimestamp at) {
  // Numbering starts at 0 and follows the vector's length, not the last event's number. Events
  // loaded by read_history keep the numbers they were read with, so a push after three loaded
  // events gets 3 whatever those say.
  const auto seq = static_cast<std::uint64_t>(events.size());
  events.push_back(HistoryEvent{at, seq, std::move(kind)});
}

// ---- writing ------------------------------------------------------------------------------------

nlohmann::ordered_json to_ordered_json(const HistoryEventKind& k) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // Set first because ordered_json keeps insertion order: a StepFailed becomes type, step_name,
  // error, duration_ms.
  o["type"] = std::string(kind_name(k));
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        // `fields` takes a mutable reference because the reader writes through it. The cast is
        // sound only while this visitor takes its members as const and changes nothing.
        fields(const_cast<S&>(s), [&](std::string_view n, const auto& m) { o[std::string(n)] = field_json(m); });
      },
      k);
  return o;
}

nlohmann::ordered_json to_ordered_json(const HistoryEvent& e) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["timestamp"] = rt::format_rfc3339(e.timestamp, rt::SecondsFormat::Auto, true);
  o["sequence"] = e.sequence;
  o["kind"] = to_ordered_json(e.kind);
  return o;
}

nlohmann::ordered_json to_ordered_json(const WorkflowHistory& hist) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["run_id"] = hist.run_id.to_string();
  o["workflow_name"] = hist.workflow_name;
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const auto& e : hist.events) events.push_back(to_ordered_json(e));
  o["events"] = std::move(events);
  return o;
}

std::string to_json_text(const WorkflowHistory& hist) {
  // The -1 gives text without line breaks, and false leaves non-ASCII characters as UTF-8. With
  // `replace`, invalid UTF-8, say in an error message, becomes U+FFFD; the default handler would
  // throw and lose the whole text.
  return to_ordered_json(hist).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- reading ------------------------------------------------------------------------------------

rt::Expected<rt::UtcTimestamp, rt::Rfc3339Error> parse_history_timestamp(std::string_view text) {
  // The word UTC (any letter case, optionally after a space) stands for "Z".
  if (text.size() >= 3) {
    // The size test above keeps this substr in range. The casts below matter because toupper is
    // undefined for negative char values, which bytes of non-ASCII text can have.
    std::string_view tail = text.substr(text.size() - 3);
    const bool utc = std::toupper(static_cast<unsigned char>(tail[0])) == 'U' &&
                     std::toupper(static_cast<unsigned char>(tail[1])) == 'T' &&
                     std::toupper(static_cast<unsigned char>(tail[2])) == 'C';
    if (utc) {
      std::string_view head = text.substr(0, text.size() - 3);
      // Drops one space at most: "10:00:00 utc" becomes "10:00:00Z", while with two spaces one
      // stays in front of the "Z" and parse_rfc3339 has to judge it. A bare "UTC" is passed on as
      // "Z".
      if (!head.empty() && head.back() == ' ') head.remove_suffix(1);
      return rt::parse_rfc3339(std::string(head) + "Z");
    }
  }
  return rt::parse_rfc3339(text);
}

Decoded<rt::UtcTimestamp> read_history_timestamp(ValueRef v) {
  if (v.kind() != ValueKind::String) {
    return drovik::unexpected(llm::invalid_type(v, "an RFC 3339 formatted date and time string"));
  }
  auto t = parse_history_timestamp(v.as_string());
  // The parser's message is kept and placed at the end position of the value.
  if (!t) return drovik::unexpected(llm::decode_error(std::string(rt::message(t.error())), v.end_pos()));
  return *t;
}

Decoded<PauseReason> read_pause_reason(ValueRef v) {
  // The position is cast straight to PauseReason below, so the order must follow the enum's
  // values: "InputRequired" sits at 1, as PauseReason::InputRequired does.
  static constexpr std::string_view kReasons[] = {"Manual", "InputRequired"};
  auto c = llm::read_external_enum(v, kReasons);
  if (!c) return drovik::unexpected(std::move(c).error());
  // A reason carries no data of its own, so only absent data, null or an empty object pass; an
  // empty array is refused too.
  if (c->data && !c->data->is_null() && !(c->data->kind() == ValueKind::Object && c->data->size() == 0)) {
    return drovik::unexpected(llm::invalid_type(*c->data, "unit variant"));
  }
  return static_cast<PauseReason>(c->index);
}

Decoded<HistoryEventKind> read_history_kind(ValueRef v) {
  // The tag comes first because it decides which fields to expect. Its index into
  // kHistoryKindNames is used directly as the variant index.
  auto tag = llm::read_tag(v, "type", "internally tagged enum HistoryEventKind", kHistoryKindNames);
  if (!tag) return drovik::unexpected(std::move(tag).error());
  return read_variant_at(v, *tag, std::make_index_sequence<kHistoryKindCount>{});
}

Decoded<HistoryEvent> read_history_event(ValueRef v) {
  // The callback below tells fields apart by their position here, with the last one as the
  // fall-through, so reordering or adding an entry means changing its branches as well.
  static constexpr llm::FieldSpec kFields[] = {{"timestamp"}, {"sequence"}, {"kind"}};
  HistoryEvent e;
  auto st = llm::read_record(v, llm::RecordName::structure("HistoryEvent"), kFields, [&](std::size_t i, ValueRef f) -> DecodeStatus {
    if (i == 0) return llm::take(read_history_timestamp(f), e.timestamp);
    if (i == 1) return llm::read_into(f, e.sequence);
    return llm::take(read_history_kind(f), e.kind);
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return e;
}

Decoded<WorkflowHistory> read_history(ValueRef v) {
  static constexpr llm::FieldSpec kFields[] = {{"run_id"}, {"workflow_name"}, {"events"}};
  WorkflowHistory out;
  auto st = llm::read_record(v, llm::RecordName::structure("WorkflowHistory"), kFields, [&](std::size_t i, ValueRef f) -> DecodeStatus {
    if (i == 0) {
      auto id = llm::read_uuid(f);
      if (!id) return drovik::unexpected(std::move(id).error());
      // Dereferenced without a test: this relies on read_uuid succeeding only with a value that
      // parse_uuid accepts.
      out.run_id = *rt::parse_uuid(*id);
      return {};
    }
    if (i == 1) return llm::read_into(f, out.workflow_name);
    return llm::take(llm::read_list<HistoryEvent>(f, read_history_event), out.events);
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return out;
}

Decoded<WorkflowHistory> history_from_json_text(std::string_view text) {
  return llm::read_json_text<WorkflowHistory>(text, read_history);
}

}  // namespace drovik::telemetry
