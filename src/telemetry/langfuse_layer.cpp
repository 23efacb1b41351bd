/*
 * Keeps one record per open span, keyed by span id, and turns it into at most one event when the
 * span closes. The trace and parent links are worked out at opening, from the enclosing span's
 * record, so that record must still be in the map then. Later field values are merged into the
 * record, and closing removes it, picks an event shape by name and passes the result to the sink.
 * Because events are made at closing, a step that ends before its run is handed over ahead of the
 * run's own trace event. One mutex guards the map; events are built and delivered outside it.
 */
#include "telemetry/langfuse_layer.hpp"

#include <cmath>
#include <utility>

#include "runtime/json.hpp"
#include "runtime/util.hpp"

namespace drovik::telemetry {

namespace {

bool is_root(std::string_view name) { return name == "workflow.run" || name == "pipeline.run"; }

std::optional<std::string> str_field(const drovik::Json& fields, const char* key) {
  auto it = fields.find(key);
  if (it == fields.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

drovik::Json field_json(const log::FieldValue& v) {
  struct V {
    drovik::Json operator()(std::monostate) const { return nullptr; }
    drovik::Json operator()(const std::string& s) const { return s; }
    drovik::Json operator()(std::int64_t i) const { return i; }
    drovik::Json operator()(std::uint64_t u) const { return u; }
    // JSON has no NaN or infinity, so such a value becomes null.
    drovik::Json operator()(double d) const { return std::isfinite(d) ? drovik::Json(d) : drovik::Json(nullptr); }
    drovik::Json operator()(bool b) const { return b; }
  };
  return std::visit(V{}, v);
}

void record_into(drovik::Json& fields, const log::Field& f) {
  if (std::holds_alternative<std::monostate>(f.value)) return;  // declared, not recorded
  fields[f.name] = field_json(f.value);
}

// The chosen field when present: used when it is a string, else `fallback`.
std::string name_from(const LangfuseSpanData& d, const char* first, const char* second) {
  // Presence alone picks the key: if `first` is there but holds a number, the result is the span's
  // name and `second` is not tried.
  const char* key = d.fields.contains(first) ? first : second;
  if (auto s = str_field(d.fields, key)) return *s;
  return d.name;
}

// The envelope id is new for each event and distinct from the id inside the body, which names the
// trace or observation. The timestamp is the span's start, not the time of sending.
drovik::Json envelope(const char* type, const std::string& start, drovik::Json body) {
  return {{"id", rt::uuid_v4()}, {"type", type}, {"timestamp", start}, {"body", std::move(body)}};
}

}  // namespace

std::string langfuse_time(std::chrono::system_clock::time_point t) {
  return rt::format_rfc3339(rt::UtcTimestamp::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)),
                            rt::SecondsFormat::Millis, true);
}

drovik::Json langfuse_metadata(const drovik::Json& fields, std::initializer_list<std::string_view> excluded) {
  drovik::Json out = drovik::Json::object();
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    const std::string& k = it.key();
    // Keys with a leading underscore are internal; this keeps "_langfuse_id" out of the metadata.
    if (!k.empty() && k[0] == '_') continue;
    bool skip = false;
    for (auto e : excluded) skip = skip || k == e;
    if (!skip) out[k] = it.value();
  }
  return out;
}

drovik::Json langfuse_trace_create(const LangfuseSpanData& d, const std::string& start) {
  drovik::Json body = {{"id", str_field(d.fields, "_langfuse_id").value_or("unknown")},
                         {"name", name_from(d, "workflow_name", "pipeline_name")},
                         {"timestamp", start},
                         {"metadata", langfuse_metadata(d.fields, {})}};
  return envelope("trace-create", start, std::move(body));
}

drovik::Json langfuse_span_create(const LangfuseSpanData& d, const std::string& start, const std::string& end) {
  std::string level = "DEFAULT";
  // Five is the length of "error", so other lengths skip the lowercase copy. "Error" gives ERROR;
  // "UNSET" also has five letters but fails the comparison and stays DEFAULT.
  if (auto code = str_field(d.fields, "otel.status_code"); code && code->size() == 5) {
    std::string low = *code;
    for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (low == "error") level = "ERROR";
  }
  drovik::Json body = {{"id", str_field(d.fields, "_langfuse_id").value_or("unknown")},
                         {"traceId", d.trace_id.value_or("unknown")},
                         {"name", d.nested_root ? name_from(d, "workflow_name", "pipeline_name")
                                                : name_from(d, "step_name", "stage_name")},
                         {"startTime", start},
                         {"endTime", end},
                         {"level", level},
                         {"metadata", langfuse_metadata(d.fields, {})}};
  // Left out altogether, rather than sent as null, when the span has no parent observation.
  if (d.parent_observation_id) body["parentObservationId"] = *d.parent_observation_id;
  return envelope("span-create", start, std::move(body));
}

drovik::Json langfuse_generation_create(const LangfuseSpanData& d, const std::string& start, const std::string& end) {
  const std::string model = str_field(d.fields, "model").value_or("unknown");
  const auto provider = str_field(d.fields, "provider");
  drovik::Json body = {{"id", str_field(d.fields, "_langfuse_id").value_or("unknown")},
                         {"traceId", d.trace_id.value_or("unknown")},
                         {"name", provider ? *provider + "/" + model : model},
                         {"startTime", start},
                         {"endTime", end},
                         {"model", model},
                         {"metadata", langfuse_metadata(d.fields, {"prompt_tokens", "completion_tokens", "total_tokens",
                                                                   "model", "provider"})}};
  drovik::Json usage = drovik::Json::object();
  // Values are copied as recorded and no total is computed: prompt_tokens 12 and completion_tokens
  // 5 give {"input": 12, "output": 5}. With none of the three recorded, the body has no usage at
  // all.
  for (auto [field, key] : {std::pair{"prompt_tokens", "input"}, {"completion_tokens", "output"}, {"total_tokens", "total"}}) {
    if (auto it = d.fields.find(field); it != d.fields.end()) usage[key] = *it;
  }
  if (!usage.empty()) body["usage"] = std::move(usage);
  if (d.parent_observation_id) body["parentObservationId"] = *d.parent_observation_id;
  return envelope("generation-create", start, std::move(body));
}

void LangfuseLayer::on_span_new(const log::SpanInfo& span) {
  LangfuseSpanData d;
  d.name = std::string(span.name());
  d.start_time = std::chrono::system_clock::now();
  for (const auto& f : span.fields()) record_into(d.fields, f);
  const std::uint64_t parent = span.parent_id();
  std::lock_guard lk(mu_);
  // Zero means no parent. A parent that is absent from the map leaves both links unset, just as
  // for a top-level span.
  if (parent != 0) {
    if (auto it = spans_.find(parent); it != spans_.end()) {
      const LangfuseSpanData& p = it->second;
      if (is_root(p.name)) {
        auto id = str_field(p.fields, "run_id");
        if (!id) id = str_field(p.fields, "_langfuse_id");
        // A run nested in another trace passes that trace on to what it encloses.
        d.trace_id = p.nested_root ? p.trace_id : id;
        d.parent_observation_id = id;
      } else {
        // An ordinary parent passes on the trace it belongs to. Spans of every name are stored,
        // even those that yield no event, so the trace id also reaches spans nested beneath them.
        d.trace_id = p.trace_id;
        d.parent_observation_id = str_field(p.fields, "_langfuse_id");
      }
    }
  }
  std::string id;
  // Only a run span takes its id from "run_id"; another span carrying that field still gets a
  // generated id.
  if (auto run = str_field(d.fields, "run_id"); run && is_root(d.name)) id = *run;
  else id = rt::uuid_v4();
  d.fields["_langfuse_id"] = id;
  // Must follow the parent lookup, since an inherited trace id is what marks a run as nested. For
  // example, run "r1" at the top gets trace r1, and so does its step; run "r2" inside that step
  // keeps trace r1 and becomes nested, and r2's own steps get trace r1 with r2 as their parent
  // observation.
  if (is_root(d.name)) {
    if (!d.trace_id) d.trace_id = id;
    else d.nested_root = true;
  }
  spans_[span.id()] = std::move(d);
}

void LangfuseLayer::on_span_record(const log::SpanInfo& span, const log::Field& field) {
  std::lock_guard lk(mu_);
  // A repeated field replaces the earlier value; a span that isn't in the map is ignored.
  if (auto it = spans_.find(span.id()); it != spans_.end()) record_into(it->second.fields, field);
}

void LangfuseLayer::on_span_close(const log::SpanInfo& span, std::chrono::nanoseconds) {
  LangfuseSpanData d;
  {
    std::lock_guard lk(mu_);
    auto it = spans_.find(span.id());
    if (it == spans_.end()) return;
    // The record is moved out and erased under the lock, so a second close of the same id finds
    // nothing. The sink then runs unlocked and can't hold up other spans or deadlock by opening
    // one itself.
    d = std::move(it->second);
    spans_.erase(it);
  }
  const std::string start = langfuse_time(d.start_time);
  const std::string end = langfuse_time(std::chrono::system_clock::now());
  drovik::Json event;
  // A nested run has a root name too, so the flag decides: without it the run would open a second
  // trace instead of becoming a span.
  if (is_root(d.name) && !d.nested_root) {
    event = langfuse_trace_create(d, start);
  } else if (d.nested_root || d.name == "workflow.step" || d.name == "pipeline.stage" || d.name == "pipeline.stage.parallel" ||
             d.name == "pipeline.stage.sequential") {
    event = langfuse_span_create(d, start, end);
  } else if (d.name == "llm.complete" || d.name == "llm.stream") {
    event = langfuse_generation_create(d, start, end);
  } else {
    return;
  }
  if (sink_) sink_(std::move(event));
}

}  // namespace drovik::telemetry
