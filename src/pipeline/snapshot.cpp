/*
 * Turns a pipeline snapshot into JSON text and back, and builds a snapshot from a run's state.
 * Writing first measures how deep the stored values nest, then emits eight fields through one
 * writer that is given snapshot_float_text for its floats. Reading parses the whole text into a
 * node tree and fills the records by field index, but cuts each embedded workflow snapshot out of
 * the original text for its own reader. That is why a LineIndex over the same text travels down
 * the read calls. Both directions stop at the first error and return it as a serialization error.
 */
#include "pipeline/snapshot.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "core/json_out.hpp"
#include "core/snapshot_codec.hpp"
#include "llm/record_reader.hpp"
#include "runtime/util.hpp"

namespace drovik::pipeline {

namespace {

namespace rr = drovik::llm;

// ---- writing ------------------------------------------------------------------------------------

using Out = core::JsonOut;

// The 7 is the number of entries in f and goes to both open() and close(). A new counter has to
// change it here and be added to both tables in read_usage.
void write_usage(Out& o, const TokenUsage& u) {
  o.open('{', 7);
  const std::pair<const char*, std::uint32_t> f[] = {
      {"prompt_tokens", u.prompt_tokens},           {"completion_tokens", u.completion_tokens},
      {"total_tokens", u.total_tokens},             {"reasoning_tokens", u.reasoning_tokens},
      {"cached_input_tokens", u.cached_input_tokens}, {"audio_input_tokens", u.audio_input_tokens},
      {"audio_output_tokens", u.audio_output_tokens}};
  bool first = true;
  for (const auto& [k, v] : f) {
    o.key(k, first);
    first = false;
    o.raw(std::to_string(v));
  }
  o.close('}', 7);
}

void write_stage(Out& o, const StageResult& r) {
  // Four members are always written, usage and cost_usd only when present: a stage with usage but
  // no cost gives n = 5. The count has to agree with the two ifs below.
  const std::size_t n = 4 + (r.usage ? 1 : 0) + (r.cost_usd ? 1 : 0);
  o.open('{', n);
  o.key("name", true);
  o.str(r.name);
  o.key("output", false);
  o.json(r.output);
  o.key("skipped", false);
  o.raw(r.skipped ? "true" : "false");
  o.key("duration_ms", false);
  o.raw(std::to_string(r.duration_ms));
  if (r.usage) {
    o.key("usage", false);
    write_usage(o, *r.usage);
  }
  if (r.cost_usd) {
    o.key("cost_usd", false);
    o.number(*r.cost_usd);
  }
  o.close('}', n);
}

// The workflow snapshot is rendered before the record is opened, so when that fails nothing of
// this record has been written to o.
PResult<void> write_active(Out& o, const ActiveWorkflowSnapshot& a) {
  // The nested snapshot's numbers take this record's form, as the rest of its values do.
  auto text = core::snapshot_to_json(a.workflow_snapshot, o.pretty(), &snapshot_float_text);
  if (!text) return unexpected(PipelineError::serialization(text.error().display()));
  o.open('{', 3);
  o.key("stage_name", true);
  o.str(a.stage_name);
  o.key("branch_name", false);
  // An absent branch becomes an explicit null instead of being left out, so the member count is 3
  // in both cases.
  if (a.branch_name) {
    o.str(*a.branch_name);
  } else {
    o.raw("null");
  }
  o.key("workflow_snapshot", false);
  o.nested(*text);
  o.close('}', 3);
  return {};
}

// The first value of the snapshot that nests deeper than its reader takes there, counting the containers around
// it (a stage's output sits inside the snapshot, its list of stages and its record, an active workflow's values
// inside its own containers as well); none when every value fits.
std::optional<std::string> too_deep(const PipelineSnapshot& s) {
  constexpr std::size_t limit = core::kSnapshotJsonDepth;
  // `around` counts the containers enclosing v and must not exceed limit, since the subtraction is
  // unsigned. A stage output has 3 around it, so it may use at most limit - 3 levels itself.
  auto fits = [&](const Json& v, std::size_t around) { return core::json_nesting_depth(v, limit - around) + around <= limit; };
  for (const auto& r : s.completed_stages)
    if (!fits(r.output, 3)) return "stage `" + r.name + "` output";
  for (const auto& [k, v] : s.shared_state)
    if (!fits(v, 2)) return "shared state `" + k + "`";
  if (!fits(s.input, 1)) return std::string("input");
  // A workflow snapshot's values sit inside its own containers, and those inside the snapshot, its list of active
  // workflows and their record: the nested writer counts only its own.
  constexpr std::size_t nested = 3 + core::kSnapshotValueLevels;
  for (const auto& a : s.active_snapshots) {
    const auto& w = a.workflow_snapshot;
    const std::string owner = "active workflow of stage `" + a.stage_name + "`: ";
    // Context values for which as_json() gives null are skipped; only those with a JSON form are
    // measured.
    for (const auto& [k, v] : w.context_state)
      if (const Json* j = v.as_json(); j && !fits(*j, nested)) return owner + "context state `" + k + "`";
    for (const auto& [k, list] : w.collected_events)
      for (const auto& e : list)
        if (!fits(e, nested)) return owner + "collected events `" + k + "`";
    for (const auto& ev : w.pending_events)
      if (!fits(ev.data, nested)) return owner + "pending event `" + ev.event_type + "`";
    // Metadata values have one container fewer around them than the workflow values above, hence
    // nested - 1.
    for (const auto& [k, v] : w.metadata)
      if (!fits(v, nested - 1)) return owner + "metadata `" + k + "`";
  }
  return std::nullopt;
}

// Both public writers end here and differ only in `pretty`. The text is handed out by take() at
// the very end, so an error from an active workflow discards everything written before it.
PResult<std::string> write_snapshot(const PipelineSnapshot& s, bool pretty) {
  // Text that the reader would refuse is not written: a checkpoint made of it could never be resumed.
  if (auto where = too_deep(s))
    return unexpected(PipelineError::serialization("recursion limit exceeded: " + *where + " nests deeper than the " +
                                                   std::to_string(core::kSnapshotJsonDepth) +
                                                   " levels a pipeline snapshot reads back"));
  Out o(pretty, &snapshot_float_text);
  o.open('{', 8);
  o.key("pipeline_name", true);
  o.str(s.pipeline_name);
  o.key("run_id", false);
  o.str(s.run_id.to_string());
  o.key("timestamp", false);
  o.str(rt::format_rfc3339(s.timestamp, rt::SecondsFormat::Auto, true));
  o.key("current_stage_index", false);
  o.raw(std::to_string(s.current_stage_index));
  o.key("completed_stages", false);
  o.open('[', s.completed_stages.size());
  for (std::size_t i = 0; i < s.completed_stages.size(); ++i) {
    o.item(i == 0);
    write_stage(o, s.completed_stages[i]);
  }
  o.close(']', s.completed_stages.size());
  o.key("active_snapshots", false);
  o.open('[', s.active_snapshots.size());
  for (std::size_t i = 0; i < s.active_snapshots.size(); ++i) {
    o.item(i == 0);
    if (auto st = write_active(o, s.active_snapshots[i]); !st) return unexpected(std::move(st).error());
  }
  o.close(']', s.active_snapshots.size());
  o.key("shared_state", false);
  o.open('{', s.shared_state.size());
  bool first = true;
  for (const auto& [k, v] : s.shared_state) {
    o.key(k, first);
    first = false;
    o.json(v);
  }
  o.close('}', s.shared_state.size());
  o.key("input", false);
  o.json(s.input);
  o.close('}', 8);
  return o.take();
}

// ---- reading ------------------------------------------------------------------------------------

using rr::DecodeStatus;
using rr::FieldSpec;
using rr::Presence;
using rr::RecordName;
using rr::ValueRef;

// Byte offsets of line starts, to cut a nested value out of the text by its positions.
class LineIndex {
 public:
  // Line one starts at offset 0 even in an empty text, so starts_ is never empty. Only a view is
  // kept: the text must outlive this object.
  explicit LineIndex(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts_.push_back(i + 1);
  }
  std::size_t offset(rt::JsonPos p) const {
    const std::size_t line = p.line == 0 ? 0 : p.line - 1;
    const std::size_t base = line < starts_.size() ? starts_[line] : text_.size();
    return base + (p.column == 0 ? 0 : p.column - 1);
  }
  // `end` is the position of the value's last byte, not the one after it, hence the + 1: offsets 4
  // and 6 give a = 4, b = 7 and a slice of three bytes. Positions outside the text or in reverse
  // order give an empty view, so substr is never called out of range.
  std::string_view slice(rt::JsonPos start, rt::JsonPos end) const {
    const std::size_t a = offset(start), b = offset(end) + 1;
    if (a >= text_.size() || b > text_.size() || b <= a) return {};
    return text_.substr(a, b - a);
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// Adds no check of its own: which numbers are accepted is decided by read_into for std::uint64_t.
DecodeStatus read_u64_strict(ValueRef v, std::uint64_t& out) { return rr::read_into(v, out); }

DecodeStatus read_usage(ValueRef v, TokenUsage& u) {
  static constexpr FieldSpec kFields[] = {{"prompt_tokens"},
                                          {"completion_tokens"},
                                          {"total_tokens"},
                                          {"reasoning_tokens", Presence::Defaulted},
                                          {"cached_input_tokens", Presence::Defaulted},
                                          {"audio_input_tokens", Presence::Defaulted},
                                          {"audio_output_tokens", Presence::Defaulted}};
  // Entry i here receives field i of kFields, so both tables must keep the same order; index 3,
  // for example, is reasoning_tokens in each.
  std::uint32_t* slots[] = {&u.prompt_tokens,       &u.completion_tokens,  &u.total_tokens,
                            &u.reasoning_tokens,    &u.cached_input_tokens, &u.audio_input_tokens,
                            &u.audio_output_tokens};
  return rr::read_record(v, RecordName::structure("TokenUsage"), kFields,
                         [&](std::size_t i, ValueRef f) { return rr::read_into(f, *slots[i]); });
}

DecodeStatus read_stage(ValueRef v, StageResult& r) {
  static constexpr FieldSpec kFields[] = {{"name"},
                                          {"output"},
                                          {"skipped"},
                                          {"duration_ms"},
                                          {"usage", Presence::Defaulted},
                                          {"cost_usd", Presence::Defaulted}};
  return rr::read_record(v, RecordName::structure("StageResult"), kFields, [&](std::size_t i, ValueRef f) -> DecodeStatus {
    // The case numbers are positions in kFields, so inserting or moving a field there means
    // renumbering here. The default case is index 5, cost_usd.
    switch (i) {
      case 0: return rr::read_into(f, r.name);
      case 1: r.output = f.to_json(); return {};
      case 2: return rr::read_into(f, r.skipped);
      case 3: return read_u64_strict(f, r.duration_ms);
      case 4: {
        // A null counts as no usage. Otherwise the counters go into a local record first, so
        // r.usage is set only once all of them have been read.
        if (f.is_null()) {
          r.usage.reset();
          return {};
        }
        TokenUsage u;
        if (auto st = read_usage(f, u); !st) return st;
        r.usage = u;
        return {};
      }
      default: {
        if (f.is_null()) {
          r.cost_usd.reset();
          return {};
        }
        double d = 0;
        if (auto st = rr::read_into(f, d); !st) return st;
        r.cost_usd = d;
        return {};
      }
    }
  });
}

// The embedded workflow snapshot, read by the workflow snapshot reader from its own slice of the text;
// its error positions are given back in the coordinates of the whole text.
DecodeStatus read_workflow_snapshot(ValueRef v, const LineIndex& lines, core::WorkflowSnapshot& out) {
  auto start = v.start_pos();
  auto end = v.end_pos();
  if (!start || !end) return unexpected(rr::decode_error("invalid workflow snapshot"));
  // A scalar is refused here with a type error. An array is let through, and the workflow snapshot
  // reader decides about it.
  if (v.kind() != rt::JsonKind::Object && v.kind() != rt::JsonKind::Array)
    return unexpected(rr::invalid_type(v, "struct WorkflowSnapshot"));
  auto snap = core::snapshot_from_json(lines.slice(*start, *end));
  if (snap) {
    out = std::move(*snap);
    return {};
  }
  const auto* ser = std::get_if<core::WorkflowError::Serialization>(&snap.error().variant());
  // Other kinds of error give no position to translate, so they are reported at the start of the
  // embedded value.
  if (!ser) return unexpected(rr::decode_error(snap.error().display(), start));
  rt::JsonPos p{static_cast<std::uint32_t>(ser->error.line.value_or(1)),
                static_cast<std::uint32_t>(ser->error.column.value_or(0))};
  if (p.line <= 1) p.column += start->column - 1;
  p.line += start->line - 1;
  return unexpected(rr::decode_error(ser->error.message, p));
}

DecodeStatus read_active(ValueRef v, const LineIndex& lines, ActiveWorkflowSnapshot& a) {
  static constexpr FieldSpec kFields[] = {{"stage_name"}, {"branch_name", Presence::Defaulted}, {"workflow_snapshot"}};
  return rr::read_record(v, RecordName::structure("ActiveWorkflowSnapshot"), kFields,
                         [&](std::size_t i, ValueRef f) -> DecodeStatus {
                           if (i == 0) return rr::read_into(f, a.stage_name);
                           if (i == 1) return rr::read_into(f, a.branch_name);
                           return read_workflow_snapshot(f, lines, a.workflow_snapshot);
                         });
}

// Replaces the contents of `out` with one item per array element, each read into a fresh value so
// that nothing carries over from the one before. The first failing element ends the loop and
// leaves the earlier items in `out`; the caller has to discard them on error.
template <class T, class F>
DecodeStatus read_vec(ValueRef v, std::vector<T>& out, F&& one) {
  if (v.kind() != rt::JsonKind::Array) return unexpected(rr::invalid_type(v, "a sequence"));
  out.clear();
  for (std::size_t i = 0; i < v.size(); ++i) {
    T item{};
    if (auto st = one(v.element(i), item); !st) return st;
    out.push_back(std::move(item));
  }
  return {};
}

DecodeStatus read_snapshot(ValueRef v, const LineIndex& lines, PipelineSnapshot& s) {
  static constexpr FieldSpec kFields[] = {{"pipeline_name"},    {"run_id"},           {"timestamp"},
                                          {"current_stage_index"}, {"completed_stages"}, {"active_snapshots"},
                                          {"shared_state"},     {"input"}};
  return rr::read_record(v, RecordName::structure("PipelineSnapshot"), kFields, [&](std::size_t i, ValueRef f) -> DecodeStatus {
    // As in read_stage, the cases follow the order of kFields; the default case is index 7, input.
    switch (i) {
      case 0: return rr::read_into(f, s.pipeline_name);
      case 1: {
        if (f.kind() != rt::JsonKind::String) return unexpected(rr::invalid_type(f, "a formatted UUID string"));
        auto u = rt::parse_uuid(f.as_string());
        if (!u) return unexpected(rr::decode_error("UUID parsing failed: " + u.error().message(), f.start_pos()));
        s.run_id = *u;
        return {};
      }
      case 2: {
        if (f.kind() != rt::JsonKind::String) return unexpected(rr::invalid_type(f, "an RFC 3339 formatted date and time string"));
        auto t = rt::parse_rfc3339(f.as_string());
        // A well-formed timestamp can still be out of range. Turning that into an error in t lets
        // the next line report both failures, and to_sys() runs only on a value that fits.
        if (t && !t->fits_sys()) t = unexpected(rt::Rfc3339Error::OutOfRange);  // beyond the record's range
        if (!t) return unexpected(rr::decode_error(std::string(rt::message(t.error())), f.start_pos()));
        s.timestamp = t->to_sys();
        return {};
      }
      case 3: return read_u64_strict(f, s.current_stage_index);
      case 4: return read_vec(f, s.completed_stages, [](ValueRef e, StageResult& r) { return read_stage(e, r); });
      case 5:
        return read_vec(f, s.active_snapshots,
                        [&](ValueRef e, ActiveWorkflowSnapshot& a) { return read_active(e, lines, a); });
      case 6: {
        if (f.kind() != rt::JsonKind::Object) return unexpected(rr::invalid_type(f, "a map"));
        // Old entries are dropped first. If members() yields a key twice, the later value replaces
        // the earlier one.
        s.shared_state.clear();
        for (const auto& m : f.members()) s.shared_state[std::string(m.key)] = m.value.to_json();
        return {};
      }
      default: s.input = f.to_json(); return {};
    }
  });
}

}  // namespace

// Formats a double so that it always shows a fraction or an exponent and therefore never looks
// like an integer. Magnitudes from 1e-5 up to but excluding 1e16 are written in plain decimal
// form, others with an exponent.
std::string snapshot_float_text(double d) {
  // Negative zero compares equal to 0, so its sign has to be taken from signbit.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that read back as the same
  // double. The code below only moves the point and adds zeros, so that property is kept.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // d[.ddd]e[+-]XX
  const auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  const int exp = std::atoi(sci.c_str() + epos + 1);
  const bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  const double mag = std::fabs(d);
  std::string out = neg ? "-" : "";
  if (mag >= 1e-5 && mag < 1e16) {
    if (exp >= 0) {
      const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      // 1500 arrives as digits 15 with exp 3, so int_len is 4 and two zeros are added: 1500.0. For
      // 123.45 the digits are 12345 and exp is 2, so the point goes after the third digit.
      if (digits.size() <= int_len) {
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    } else {
      // For 0.00012 the digits are 12 and exp is -4, so three zeros stand between the point and
      // the digits.
      out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
    return out;
  }
  // Exponent form omits the point for a single digit and does not pad the exponent: 1e16 gives
  // 1e+16, and 0.00000015 gives 1.5e-7.
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += exp < 0 ? "e-" : "e+";
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

// Takes only the input and the shared state from `state`; stage outputs come from `completed`, and
// active_snapshots is not filled here. The timestamp is the moment of this call.
PipelineSnapshot PipelineSnapshot::capture(std::string pipeline_name, Uuid run_id, std::uint64_t stage_index,
                                           std::vector<StageResult> completed, const PipelineState& state) {
  PipelineSnapshot s;
  s.pipeline_name = std::move(pipeline_name);
  s.run_id = run_id;
  s.timestamp = core::utc_now();
  s.current_stage_index = stage_index;
  s.completed_stages = std::move(completed);
  // A shared state that is not a JSON object has no keys to copy, so the snapshot's map gets no
  // entries.
  if (state.shared_state().is_object())
    for (auto it = state.shared_state().begin(); it != state.shared_state().end(); ++it) s.shared_state[it.key()] = it.value();
  s.input = state.input();
  return s;
}

PResult<std::string> PipelineSnapshot::to_json() const { return write_snapshot(*this, false); }
PResult<std::string> PipelineSnapshot::to_json_pretty() const { return write_snapshot(*this, true); }

// Checks only the form of the text; whether the snapshot suits a given pipeline is for
// Pipeline::check_snapshot. The partly filled s is dropped when a read fails.
PResult<PipelineSnapshot> PipelineSnapshot::from_json(std::string_view text) {
  auto node = rr::parse_json_text(text);
  if (!node) return unexpected(PipelineError::serialization(node.error().message));
  // Must be built from the very text that was parsed, because the node positions are turned into
  // offsets in it.
  LineIndex lines(text);
  PipelineSnapshot s;
  if (auto st = read_snapshot(ValueRef(*node), lines, s); !st) return unexpected(PipelineError::serialization(st.error().message));
  return s;
}

}  // namespace drovik::pipeline
