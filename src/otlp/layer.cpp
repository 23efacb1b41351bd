/*
 * Builds one SpanRecord per open span and hands it to the batch processor when the span closes.
 * Records wait in a map keyed by the logging facility's span id: creation inserts one, later
 * fields and events change it in place, and closing takes it out. One mutex guards the map and the
 * processor pointer, since these callbacks may come from different threads. Masking and the
 * hand-over happen after that mutex is released, so they hold up no other span.
 */
#include "otlp/layer.hpp"

#include <algorithm>
#include <cctype>
#include <random>

#include "llm/redact.hpp"

namespace drovik::otlp {

namespace {

std::uint64_t unix_nanos(std::chrono::system_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Random, never all zero (an all-zero id is invalid in the protocol).
template <size_t N>
void random_id(std::array<std::uint8_t, N>& id) {
  // One generator per thread, seeded on first use, so drawing ids needs no lock.
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  do {
    // Each draw fills up to eight bytes, lowest byte first; a 16-byte id takes two draws. The
    // inner bound cuts the last draw short when N is not a multiple of 8.
    for (size_t i = 0; i < N; i += 8) {
      std::uint64_t v = gen();
      for (size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
  } while (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; }));
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Null for a value that is not a string, which makes apply_field ignore an otel.* field of another
// type.
const std::string* as_text(const log::FieldValue& v) { return std::get_if<std::string>(&v); }

// Applies one recorded field: the otel.* fields steer the span, the others become attributes (a field
// recorded again replaces its earlier value).
void apply_field(SpanRecord& rec, const log::Field& f) {
  // A field without a value is skipped, so it neither adds an attribute nor wipes one recorded
  // earlier.
  if (std::holds_alternative<std::monostate>(f.value)) return;
  if (f.name.starts_with("otel.")) {
    const std::string* text = as_text(f.value);
    if (f.name == "otel.name" && text) {
      rec.name = *text;
    } else if (f.name == "otel.status_code" && text) {
      // Case is ignored, so "ERROR" works as well; any other text leaves the status as it was.
      if (iequals(*text, "ok")) rec.status = StatusCode::Ok;
      else if (iequals(*text, "error")) rec.status = StatusCode::Error;
    } else if (f.name == "otel.status_message" && text) {
      rec.status_message = *text;
    } else if (f.name == "otel.kind" && text) {
      static constexpr std::pair<std::string_view, SpanKind> kKinds[] = {{"internal", SpanKind::Internal},
                                                                        {"server", SpanKind::Server},
                                                                        {"client", SpanKind::Client},
                                                                        {"producer", SpanKind::Producer},
                                                                        {"consumer", SpanKind::Consumer}};
      for (const auto& [name, kind] : kKinds)
        if (iequals(*text, name)) rec.kind = kind;
    }
    // Unknown otel.* names end here too and never become attributes.
    return;
  }
  for (auto& a : rec.attributes)
    if (a.name == f.name) {
      a.value = f.value;
      return;
    }
  rec.attributes.push_back(f);
}

// What leaves the process passes the mask that log lines pass: a field or an event may quote a URL with
// user info or a key parameter (a step's failure text), or a credential that this process sends.
void mask_text(log::FieldValue& v) {
  // Numbers and other non-text values pass unchanged.
  if (auto* s = std::get_if<std::string>(&v)) *s = llm::mask_secrets(*s);
}

void mask_record(SpanRecord& rec) {
  rec.name = llm::mask_secrets(rec.name);
  rec.status_message = llm::mask_secrets(rec.status_message);
  for (auto& a : rec.attributes) mask_text(a.value);
  for (auto& e : rec.events) {
    e.name = llm::mask_secrets(e.name);
    for (auto& a : e.attributes) mask_text(a.value);
  }
}

}  // namespace

void OtlpLayer::set_processor(std::shared_ptr<BatchSpanProcessor> p) {
  std::lock_guard lk(mu_);
  processor_ = std::move(p);
}

std::shared_ptr<BatchSpanProcessor> OtlpLayer::processor() const {
  std::lock_guard lk(mu_);
  return processor_;
}

void OtlpLayer::on_span_new(const log::SpanInfo& span) {
  Open o;
  o.rec.name = std::string(span.name());
  o.target = std::string(span.target());
  o.rec.start_unix_nano = unix_nanos(std::chrono::system_clock::now());
  // Applied after the name is set, so that an otel.name field given at creation replaces it.
  for (const auto& f : span.fields()) apply_field(o.rec, f);
  random_id(o.rec.span_id);
  std::lock_guard lk(mu_);
  bool parented = false;
  // A child copies its parent's ids now, so it stays linked even if the parent closes first. A
  // parent id of 0, or one that is not in the map, makes this span the root of a new trace.
  if (std::uint64_t pid = span.parent_id()) {
    if (auto it = open_.find(pid); it != open_.end()) {
      o.rec.trace_id = it->second.rec.trace_id;
      o.rec.parent_span_id = it->second.rec.span_id;
      parented = true;
    }
  }
  if (!parented) random_id(o.rec.trace_id);
  open_.insert_or_assign(span.id(), std::move(o));
}

void OtlpLayer::on_span_record(const log::SpanInfo& span, const log::Field& field) {
  std::lock_guard lk(mu_);
  if (auto it = open_.find(span.id()); it != open_.end()) apply_field(it->second.rec, field);
}

void OtlpLayer::on_event(const log::EventInfo& event) {
  auto parent = event.parent();
  // An event logged outside a span has no record to join and is left out.
  if (!parent) return;
  const std::uint64_t now = unix_nanos(event.time());
  std::lock_guard lk(mu_);
  auto it = open_.find(parent->id());
  if (it == open_.end()) return;
  SpanRecord& rec = it->second.rec;
  // The first events are kept and later ones only counted: after 130 events the record holds 128
  // and dropped_events is 2.
  if (rec.events.size() >= kMaxEventsPerSpan) {
    ++rec.dropped_events;
    return;
  }
  SpanEvent ev;
  ev.name = std::string(event.message());
  ev.time_unix_nano = now;
  ev.attributes.emplace_back("level", std::string(log::level_name(event.level())));
  ev.attributes.emplace_back("target", std::string(event.target()));
  // Appended as they come: unlike apply_field, this neither merges repeated names nor gives otel.*
  // fields a special meaning.
  for (const auto& f : event.fields()) ev.attributes.push_back(f);
  rec.events.push_back(std::move(ev));
}

void OtlpLayer::on_span_close(const log::SpanInfo& span, std::chrono::nanoseconds) {
  std::shared_ptr<BatchSpanProcessor> proc;
  SpanRecord rec;
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(span.id());
    if (it == open_.end()) return;
    rec = std::move(it->second.rec);
    rec.attributes.emplace_back("code.namespace", std::move(it->second.target));
    open_.erase(it);
    // The shared pointer keeps this processor alive through on_end even if set_processor replaces
    // it meanwhile.
    proc = processor_;
  }
  // The system clock can be set back while a span is open; the maximum keeps the end from falling
  // before the start.
  rec.end_unix_nano = std::max(rec.start_unix_nano, unix_nanos(std::chrono::system_clock::now()));
  // Checked after the erase, so spans leave the map even when no processor is set.
  if (!proc) return;
  // Masking once at the end covers the fields and events from the span's whole life.
  mask_record(rec);
  proc->on_end(std::move(rec));
}

}  // namespace drovik::otlp
