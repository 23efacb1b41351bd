/*
 * Converts a WorkflowSnapshot to and from JSON text and MessagePack bytes. Saving refuses values
 * nested deeper than the format's limit, so the error shows up at save time and not at load time.
 * JSON is first parsed into a tree with positions, which the j_ functions turn into record fields;
 * MessagePack is decoded straight from the byte stream by MpDecoder. Both readers take a record as
 * a map of named fields or as a positional array, and the snapshot_from functions finish with the
 * same version check.
 */
#include "core/snapshot_codec.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "core/json_out.hpp"
#include "runtime/json_reader.hpp"
#include "runtime/json_value.hpp"
#include "runtime/shortest_float.hpp"
#include "runtime/util.hpp"

namespace drovik::core {
namespace {

// The order is part of the format. A name's index selects the case in j_field and
// MpDecoder::field, gives the place number kField + i, and is the element's position in the array
// form, so moving a name means changing all of these together.
constexpr std::array<std::string_view, 8> kSnapshotFields = {
    "version",          "workflow_name",  "run_id",  "timestamp", "context_state",
    "collected_events", "pending_events", "metadata"};
// In the named form the first two are required and source_step may be absent; the checks that loop
// to 2 depend on this order.
constexpr std::array<std::string_view, 3> kEventFields = {"event_type", "data", "source_step"};
// Index 0 takes a JSON value and the other two take bytes. MessagePack input may also name a
// variant by this index, and the texts must equal those of state_value_kind_name.
constexpr std::array<std::string_view, 3> kVariants = {"Json", "Bytes", "Native"};
constexpr std::string_view kSnapshotRecord = "struct WorkflowSnapshot";
constexpr std::string_view kSnapshotWith8 = "struct WorkflowSnapshot with 8 elements";
constexpr std::string_view kEventRecord = "struct SerializedEvent";
constexpr std::string_view kEventWith3 = "struct SerializedEvent with 3 elements";
// Bounds the memory reserved on the word of an array header. A header that claims four billion
// elements reserves 4096 bytes, and the buffer grows further only as elements are really decoded.
constexpr std::size_t kByteArrayReserve = 4096;
static_assert(kSnapshotJsonDepth == rt::kMaxJsonDepth, "the JSON writer writes what the reader reads");

std::string timestamp_text(UtcTime t) { return rt::format_rfc3339(t, rt::SecondsFormat::Auto, true); }

// ---------------------------------------------------------------------------------------------
// Shared message pieces

std::string float_text(double d) {
  // These spellings appear in error messages only. The float_text parameter of write_json hides
  // this function there and is unrelated to it.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  return rt::shortest_float_text(d);
}

std::string quote_text(std::string_view s) { return rt::debug_quote(s); }

std::string ticked(std::string_view s) { return "`" + std::string(s) + "`"; }
std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view f) { return "missing field " + ticked(f); }
std::string duplicate_field(std::string_view f) { return "duplicate field " + ticked(f); }
std::string unknown_variant(std::string_view name) {
  return "unknown variant " + ticked(name) + ", expected one of `Json`, `Bytes`, `Native`";
}
std::string int_text(std::uint64_t u) { return "integer `" + std::to_string(u) + "`"; }
std::string int_text(std::int64_t i) { return "integer `" + std::to_string(i) + "`"; }

// The match is exact, including case, and the returned index serves as the field or variant
// number.
template <std::size_t N>
std::optional<std::size_t> name_index(const std::array<std::string_view, N>& names, std::string_view s) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == s) return i;
  return std::nullopt;
}

// The view borrows the bytes, so it must not outlive the buffer behind the span.
std::string_view as_chars(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// ---------------------------------------------------------------------------------------------
// JSON writing

void write_bytes(JsonOut& o, const Bytes& b) {
  o.open('[', b.size());
  bool first = true;
  // Each byte is written as a decimal number, not as a character: the bytes 0 and 255 become
  // [0,255]. j_bytes reads this form back.
  for (std::uint8_t x : b) {
    o.item(first);
    first = false;
    o.raw(std::to_string(x));
  }
  o.close(']', b.size());
}

// The levels of containers in `v` (0 for a scalar), counted no further than `cap` levels below it. Only the
// containers among the items are visited: the scalars of a large value need no call each.
std::size_t depth_of(const Json& v, std::size_t cap) {
  // The result never exceeds cap + 1, which is enough to tell that the cap was passed without
  // walking the rest. For [[1],[[2]]] a cap of 5 gives 3; a cap of 1 stops after [1] and gives 2.
  if (!v.is_array() && !v.is_object()) return 0;
  std::size_t deepest = 0;
  if (cap > 0) {
    // True once nothing deeper can change the answer.
    auto visit = [&](const Json& e) {
      if (e.is_array() || e.is_object()) deepest = std::max(deepest, depth_of(e, cap - 1));
      return deepest >= cap;
    };
    if (v.is_array()) {
      for (const Json& e : v.get_ref<const Json::array_t&>())
        if (visit(e)) break;
    } else {
      for (const auto& member : v.get_ref<const Json::object_t&>())
        if (visit(member.second)) break;
    }
  }
  return deepest + 1;
}

// The first place of the snapshot whose JSON value nests deeper than `limit` allows, counting the containers
// around it; none when every value fits.
std::optional<std::string> too_deep(const WorkflowSnapshot& s, std::size_t limit) {
  const std::size_t around = kSnapshotValueLevels;
  // With a limit of 10 and 3 levels around it, a value may have 7 levels of its own. depth_of then
  // stops counting at 8, and 8 + 3 is over the limit.
  auto fits = [&](const Json& v, std::size_t levels) { return depth_of(v, limit - levels) + levels <= limit; };
  // as_json() parses a value that is held as text, so this search costs a full read of such state.
  // The plain compact writer avoids it unless it has already met a value that is too deep.
  for (const auto& [k, v] : s.context_state)
    if (const Json* j = v.as_json(); j && !fits(*j, around)) return "context state `" + k + "`";
  for (const auto& [k, list] : s.collected_events)
    for (const auto& e : list)
      if (!fits(e, around)) return "collected events `" + k + "`";
  for (const auto& ev : s.pending_events)
    if (!fits(ev.data, around)) return "pending event `" + ev.event_type + "`";
  // A metadata value sits inside the root and the metadata map only, one container fewer than a
  // state value, which also has its variant object around it.
  for (const auto& [k, v] : s.metadata)
    if (!fits(v, around - 1)) return "metadata `" + k + "`";
  return std::nullopt;
}

WfResult<std::string> too_deep_error(const std::string& where) {
  return drovik::unexpected(WorkflowError::serialization(JsonCodecError(
      "recursion limit exceeded: " + where + " nests deeper than the " + std::to_string(kSnapshotJsonDepth) +
      " levels a JSON snapshot reads back")));
}

WfResult<std::string> write_json(const WorkflowSnapshot& s, bool pretty, rt::utf8::Census* census = nullptr,
                                 JsonOut::FloatText float_text = nullptr,
                                 std::vector<JsonSplice>* splices = nullptr) {
  // The compact writer of its own float form counts the levels of each value as it writes it; the others are
  // checked first.
  if (pretty || float_text) {
    if (auto where = too_deep(s, kSnapshotJsonDepth)) return too_deep_error(*where);
  }
  // Set when the writer refuses a value. Writing carries on regardless, and the finished text is
  // discarded at the end in favour of an error.
  bool deep = false;
  JsonOut o = float_text ? JsonOut(pretty, float_text) : JsonOut(pretty, JsonOut::ToCharsFloats{});
  // A value inside `levels` levels of the snapshot's own containers.
  auto value = [&](const Json& v, std::size_t levels) {
    if (!o.json_within(v, kSnapshotJsonDepth - levels)) deep = true;
  };
  const std::size_t around = kSnapshotValueLevels;
  if (!pretty && !float_text && !splices) {
    // Room for the state held as text, which is most of a large snapshot, and the rest of the snapshot besides.
    std::size_t held = 0;
    for (const auto& [k, v] : s.context_state)
      if (const JsonStateText* t = v.json_text()) held += t->text().size();
    // The extra eighth and 4096 bytes cover keys, punctuation and the other fields: 8000 bytes of
    // held text reserve 8000 + 1000 + 4096 = 13096. With no held text nothing is reserved.
    if (held > 0) o.reserve(held + held / 8 + 4096);
  }
  // The eight keys below follow the order of kSnapshotFields. A new field has to change this
  // count, the one in the closing call, and both readers.
  o.open('{', 8);
  o.key("version", true);
  o.raw(std::to_string(s.version));
  o.key("workflow_name", false);
  o.str(s.workflow_name);
  o.key("run_id", false);
  o.str(s.run_id.to_string());
  o.key("timestamp", false);
  o.str(timestamp_text(s.timestamp));

  o.key("context_state", false);
  o.open('{', s.context_state.size());
  bool first = true;
  for (const auto& [k, v] : s.context_state) {
    o.key(k, first);
    first = false;
    o.open('{', 1);
    o.key(state_value_kind_name(v.kind()), true);
    // Held text can be reused only for compact output with the default float form, because that is
    // the form it was written in. Pretty output or a caller's float form falls through to
    // as_json(), which parses the text so that it can be written anew.
    if (const JsonStateText* t = v.json_text(); t && !pretty && !float_text) {
      // The text of this very form, nesting no deeper than it may.
      if (splices) {
        o.splice(t->text(), t->census(), *splices);
      } else {
        o.raw(t->text(), t->census());
      }
    } else if (const Json* j = v.as_json()) {
      value(*j, around);
    } else {
      write_bytes(o, v.kind() == StateValue::Kind::Bytes ? *v.as_bytes() : *v.as_native());
    }
    o.close('}', 1);
  }
  o.close('}', s.context_state.size());

  o.key("collected_events", false);
  o.open('{', s.collected_events.size());
  first = true;
  for (const auto& [k, list] : s.collected_events) {
    o.key(k, first);
    first = false;
    o.open('[', list.size());
    bool f2 = true;
    for (const auto& e : list) {
      o.item(f2);
      f2 = false;
      value(e, around);
    }
    o.close(']', list.size());
  }
  o.close('}', s.collected_events.size());

  o.key("pending_events", false);
  o.open('[', s.pending_events.size());
  first = true;
  for (const auto& ev : s.pending_events) {
    o.item(first);
    first = false;
    o.open('{', 3);
    o.key("event_type", true);
    o.str(ev.event_type);
    o.key("data", false);
    value(ev.data, around);
    o.key("source_step", false);
    if (ev.source_step) {
      o.str(*ev.source_step);
    } else {
      // An absent step is written as null and not left out, so an event has three members, as the
      // count given to open says.
      o.raw("null");
    }
    o.close('}', 3);
  }
  o.close(']', s.pending_events.size());

  o.key("metadata", false);
  o.open('{', s.metadata.size());
  first = true;
  for (const auto& [k, v] : s.metadata) {
    o.key(k, first);
    first = false;
    value(v, around - 1);
  }
  o.close('}', s.metadata.size());
  o.close('}', 8);
  // A value the writer refused is missing from the text: the text is never handed out then, even where the search
  // for the place to name finds none.
  if (deep) return too_deep_error(too_deep(s, kSnapshotJsonDepth).value_or("a value"));
  if (census) *census = o.census();
  return o.take();
}

// ---------------------------------------------------------------------------------------------
// JSON reading: the shared strict parser (runtime/json_reader.hpp) gives a tree that keeps
// positions and repeated keys; the record reader works over that tree.

using Pos = rt::JsonPos;
using Node = rt::JsonNode;

using JErr = JsonCodecError;
template <class T>
using JR = drovik::Result<T, JErr>;

// Callers choose the position by what is at fault: the end of a value for a bad value, the end of
// a key for a duplicate field or unknown variant, and the start of the first surplus element of an
// array.
JErr jerr(std::string message, Pos p) { return JErr(std::move(message), p.line, p.column); }

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "unit value";
    case Node::Kind::Bool: return n.b ? "boolean `true`" : "boolean `false`";
    case Node::Kind::UInt: return int_text(n.u);
    case Node::Kind::Int: return int_text(n.i);
    case Node::Kind::Float: return "floating point `" + float_text(n.f) + "`";
    case Node::Kind::String: return "string " + quote_text(n.s);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

drovik::Unexpected<JErr> type_error(const Node& n, std::string_view expected) {
  return drovik::unexpected(jerr(invalid_type(describe(n), expected), n.end));
}

// The dynamic values of the tree's value nodes (see kPlaces below).
using Values = std::vector<Json>;

// The value of a node of the tree, whose texts move into it (the readers take each value once, and drop the tree).
Json to_dynamic(Node& n, Values& values) {
  // A nonzero n.value is a one-based index of a value the parser has already built, so 3 takes
  // values[2]; 0 marks an ordinary node that is converted below. The value is moved out, so a node
  // must be converted only once.
  if (n.value != 0) return std::move(values[n.value - 1]);
  switch (n.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return n.b;
    case Node::Kind::UInt: return n.u;
    case Node::Kind::Int: return n.i;
    case Node::Kind::Float: return n.f;
    case Node::Kind::String: return std::move(n.s);
    case Node::Kind::Array: {
      Json a = Json::array();
      a.get_ref<Json::array_t&>().reserve(n.items.size());
      for (auto& e : n.items) a.push_back(to_dynamic(e, values));
      return a;
    }
    case Node::Kind::Object: {
      Json o = Json::object();
      o.get_ref<Json::object_t&>().reserve(n.members.size());  // text the writer wrote is in key order: appended
      // Assignment through the key means that a repeated key keeps its last value, while a
      // repeated field of the record itself is an error.
      for (auto& m : n.members) o[std::move(m.key)] = to_dynamic(m.value, values);
      return o;
    }
  }
  return nullptr;
}

JR<std::string> j_string(const Node& n) {
  if (n.kind != Node::Kind::String) return type_error(n, "a string");
  return n.s;
}

JR<std::uint32_t> j_u32(const Node& n) {
  if (n.kind == Node::Kind::UInt) {
    // 4294967295 is accepted and 4294967296 is refused as an invalid value. An Int node is refused
    // below whatever it holds, and a float or a string gets a type error instead.
    if (n.u <= 0xffffffffULL) return static_cast<std::uint32_t>(n.u);
    return drovik::unexpected(jerr(invalid_value(int_text(n.u), "u32"), n.end));
  }
  if (n.kind == Node::Kind::Int) return drovik::unexpected(jerr(invalid_value(int_text(n.i), "u32"), n.end));
  return type_error(n, "u32");
}

JR<Uuid> j_uuid(const Node& n) {
  if (n.kind != Node::Kind::String) return type_error(n, "a formatted UUID string");
  auto r = rt::parse_uuid(n.s);
  if (!r) return drovik::unexpected(jerr("UUID parsing failed: " + r.error().message(), n.end));
  return *r;
}

JR<UtcTime> j_time(const Node& n) {
  if (n.kind != Node::Kind::String) return type_error(n, "an RFC 3339 formatted date and time string");
  auto r = rt::parse_rfc3339(n.s);
  // The record holds a 64-bit count of nanoseconds: an instant beyond it is refused, never moved to its edge.
  if (r && !r->fits_sys()) r = drovik::unexpected(rt::Rfc3339Error::OutOfRange);
  // Both a text that does not parse and an instant that does not fit arrive here as an error in r,
  // so they share one exit.
  if (!r) return drovik::unexpected(jerr(std::string(rt::message(r.error())), n.end));
  return r->to_sys();
}

JR<Bytes> j_bytes(const Node& n) {
  // A string stands for its own raw bytes, with no decoding: "AB" gives 65 and 66.
  if (n.kind == Node::Kind::String) return Bytes(n.s.begin(), n.s.end());
  if (n.kind != Node::Kind::Array) return type_error(n, "byte array");
  Bytes out;
  out.reserve(n.items.size());
  for (const auto& e : n.items) {
    // 255 is taken, 256 and -1 are reported as invalid values, and 1.5 or a string as an invalid
    // type. The position is that of the offending element, not of the whole array.
    if (e.kind == Node::Kind::UInt && e.u <= 255) {
      out.push_back(static_cast<std::uint8_t>(e.u));
    } else if (e.kind == Node::Kind::UInt) {
      return drovik::unexpected(jerr(invalid_value(int_text(e.u), "u8"), e.end));
    } else if (e.kind == Node::Kind::Int) {
      return drovik::unexpected(jerr(invalid_value(int_text(e.i), "u8"), e.end));
    } else {
      return type_error(e, "u8");
    }
  }
  return out;
}

JR<StateValue> j_state_value(Node& n, Values& values) {
  if (n.kind == Node::Kind::String) {
    // A bare string is refused even when it names a variant, because each variant carries a
    // payload. "Json" gets the unit-variant message and "Other" the unknown-variant one.
    if (name_index(kVariants, n.s)) return drovik::unexpected(jerr(invalid_type("unit variant", "newtype variant"), n.end));
    return drovik::unexpected(jerr(unknown_variant(n.s), n.end));
  }
  if (n.kind != Node::Kind::Object) return type_error(n, "enum StateValue");
  // The object must hold exactly one member, so both {} and an object with two variants end here.
  if (n.members.size() != 1) {
    return drovik::unexpected(jerr(invalid_length(n.members.size(), "map with a single key"), n.end));
  }
  auto& m = n.members[0];
  auto idx = name_index(kVariants, m.key);
  if (!idx) return drovik::unexpected(jerr(unknown_variant(m.key), m.key_end));
  if (*idx == 0) return StateValue::json(to_dynamic(m.value, values));
  auto b = j_bytes(m.value);
  if (!b) return drovik::unexpected(b.error());
  return *idx == 1 ? StateValue::bytes(std::move(*b)) : StateValue::native(std::move(*b));
}

JR<std::vector<Json>> j_json_list(Node& n, Values& values) {
  if (n.kind != Node::Kind::Array) return type_error(n, "a sequence");
  std::vector<Json> out;
  out.reserve(n.items.size());
  for (auto& e : n.items) out.push_back(to_dynamic(e, values));
  return out;
}

JR<std::optional<std::string>> j_opt_string(const Node& n) {
  // Null and an absent key end up the same, since the event's source_step starts out as nullopt.
  if (n.kind == Node::Kind::Null) return std::optional<std::string>();
  auto s = j_string(n);
  if (!s) return drovik::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

JR<SerializedEvent> j_event(Node& n, Values& values) {
  SerializedEvent ev;
  if (n.kind == Node::Kind::Object) {
    // seen serves two checks: a field met twice fails at once, and a required field never met
    // fails after the loop. Unknown keys are passed over before they reach it, so they may repeat.
    std::array<bool, 3> seen{};
    for (auto& m : n.members) {
      auto idx = name_index(kEventFields, m.key);
      if (!idx) continue;
      if (seen[*idx]) return drovik::unexpected(jerr(duplicate_field(kEventFields[*idx]), m.key_end));
      seen[*idx] = true;
      if (*idx == 0) {
        auto s = j_string(m.value);
        if (!s) return drovik::unexpected(s.error());
        ev.event_type = std::move(*s);
      } else if (*idx == 1) {
        ev.data = to_dynamic(m.value, values);
      } else {
        auto s = j_opt_string(m.value);
        if (!s) return drovik::unexpected(s.error());
        ev.source_step = std::move(*s);
      }
    }
    for (std::size_t i = 0; i < 2; ++i)
      if (!seen[i]) return drovik::unexpected(jerr(missing_field(kEventFields[i]), n.end));
    return ev;
  }
  if (n.kind == Node::Kind::Array) {
    // The positional form is stricter than the named one: all three elements must be there, with
    // null standing for no source step.
    if (n.items.size() < 3) return drovik::unexpected(jerr(invalid_length(n.items.size(), kEventWith3), n.end));
    if (n.items.size() > 3) return drovik::unexpected(jerr("trailing characters", n.items[3].start));
    auto s = j_string(n.items[0]);
    if (!s) return drovik::unexpected(s.error());
    ev.event_type = std::move(*s);
    ev.data = to_dynamic(n.items[1], values);
    auto st = j_opt_string(n.items[2]);
    if (!st) return drovik::unexpected(st.error());
    ev.source_step = std::move(*st);
    return ev;
  }
  return type_error(n, kEventRecord);
}

// Stores one field, chosen by its index in kSnapshotFields; an index of 7 reaches the default
// case. The maps and lists are built in a local and moved in only when complete, so an error never
// leaves a half-filled container in the snapshot.
drovik::Result<void, JErr> j_field(WorkflowSnapshot& s, std::size_t idx, Node& v, Values& values) {
  auto fail = [](JErr e) { return drovik::Result<void, JErr>(drovik::unexpected(std::move(e))); };
  switch (idx) {
    case 0: {
      auto r = j_u32(v);
      if (!r) return fail(r.error());
      s.version = *r;
      return {};
    }
    case 1: {
      auto r = j_string(v);
      if (!r) return fail(r.error());
      s.workflow_name = std::move(*r);
      return {};
    }
    case 2: {
      auto r = j_uuid(v);
      if (!r) return fail(r.error());
      s.run_id = *r;
      return {};
    }
    case 3: {
      auto r = j_time(v);
      if (!r) return fail(r.error());
      s.timestamp = *r;
      return {};
    }
    case 4: {
      if (v.kind != Node::Kind::Object) return fail(jerr(invalid_type(describe(v), "a map"), v.end));
      StateMap m;
      for (auto& mem : v.members) {
        auto sv = j_state_value(mem.value, values);
        if (!sv) return fail(sv.error());
        // A repeated state key keeps its last value; only the record's own field names are checked
        // for duplicates.
        m.insert_or_assign(mem.key, std::move(*sv));
      }
      s.context_state = std::move(m);
      return {};
    }
    case 5: {
      if (v.kind != Node::Kind::Object) return fail(jerr(invalid_type(describe(v), "a map"), v.end));
      CollectedEvents m;
      for (auto& mem : v.members) {
        auto l = j_json_list(mem.value, values);
        if (!l) return fail(l.error());
        m.insert_or_assign(mem.key, std::move(*l));
      }
      s.collected_events = std::move(m);
      return {};
    }
    case 6: {
      if (v.kind != Node::Kind::Array) return fail(jerr(invalid_type(describe(v), "a sequence"), v.end));
      std::vector<SerializedEvent> evs;
      evs.reserve(v.items.size());
      for (auto& e : v.items) {
        auto ev = j_event(e, values);
        if (!ev) return fail(ev.error());
        evs.push_back(std::move(*ev));
      }
      s.pending_events = std::move(evs);
      return {};
    }
    default: {
      if (v.kind != Node::Kind::Object) return fail(jerr(invalid_type(describe(v), "a map"), v.end));
      MetadataMap m;
      for (auto& mem : v.members) m.insert_or_assign(mem.key, to_dynamic(mem.value, values));
      s.metadata = std::move(m);
      return {};
    }
  }
}

JR<WorkflowSnapshot> j_snapshot(Node& n, Values& values) {
  WorkflowSnapshot s;
  if (n.kind == Node::Kind::Object) {
    std::array<bool, 8> seen{};
    for (auto& m : n.members) {
      auto idx = name_index(kSnapshotFields, m.key);
      if (!idx) continue;
      if (seen[*idx]) return drovik::unexpected(jerr(duplicate_field(kSnapshotFields[*idx]), m.key_end));
      seen[*idx] = true;
      if (auto st = j_field(s, *idx, m.value, values); !st) return drovik::unexpected(st.error());
    }
    // Only the version may be missing. It is then taken as the current one, so the snapshot passes
    // the version check that follows.
    if (!seen[0]) s.version = SNAPSHOT_VERSION;
    for (std::size_t i = 1; i < 8; ++i)
      if (!seen[i]) return drovik::unexpected(jerr(missing_field(kSnapshotFields[i]), n.end));
    return s;
  }
  if (n.kind == Node::Kind::Array) {
    // An empty array gets the default version at index 0 and fails at index 1 with "invalid length
    // 1"; an array of seven elements fails at index 7. Surplus elements are looked at only after
    // the eight fields have been read.
    for (std::size_t i = 0; i < 8; ++i) {
      if (i >= n.items.size()) {
        if (i == 0) {
          s.version = SNAPSHOT_VERSION;
          continue;
        }
        return drovik::unexpected(jerr(invalid_length(i, kSnapshotWith8), n.end));
      }
      if (auto st = j_field(s, i, n.items[i], values); !st) return drovik::unexpected(st.error());
    }
    if (n.items.size() > 8) return drovik::unexpected(jerr("trailing characters", n.items[8].start));
    return s;
  }
  return type_error(n, kSnapshotRecord);
}

// Where a snapshot's text holds JSON values that the record takes whole (context state of the `Json` variant,
// collected events, pending events' data, metadata): the reader keeps positions for the record's own structure,
// which its errors name, and reads those values without them. The places follow the named and the positional
// forms alike; anything else (an unknown field, a value of the wrong kind) is read as a plain tree.
namespace places {
constexpr std::uint32_t kPlain = 0, kRoot = 1, kField = 2;  // kField + i: the field kSnapshotFields[i]
// The places must not overlap: the fields take 2 to 9, so these three become 10, 11 and 12.
// Another snapshot field would need the 8 here raised.
constexpr std::uint32_t kStateEntry = kField + 8, kEventList = kStateEntry + 1, kEvent = kEventList + 1;
constexpr std::uint32_t kValue = rt::kJsonValuePlace;

// Gives the place of one child from the place of its container. For a Json state value the path is
// kRoot, "context_state" to kField + 4, any key to kStateEntry, then "Json" to kValue. Under
// "Bytes" it is kPlain, so the elements keep the positions that u8 errors report.
std::uint32_t child(std::uint32_t parent, bool in_object, std::string_view key, std::size_t index) {
  switch (parent) {
    case kRoot:
      if (in_object) {
        const auto idx = name_index(kSnapshotFields, key);
        return idx ? kField + static_cast<std::uint32_t>(*idx) : kPlain;
      }
      return index < kSnapshotFields.size() ? kField + static_cast<std::uint32_t>(index) : kPlain;
    case kField + 4: return in_object ? kStateEntry : kPlain;             // context_state: {key: {variant: ...}}
    case kStateEntry: return in_object && key == kVariants[0] ? kValue : kPlain;
    case kField + 5: return in_object ? kEventList : kPlain;              // collected_events: {key: [...]}
    case kEventList: return in_object ? kPlain : kValue;
    case kField + 6: return in_object ? kPlain : kEvent;                  // pending_events: [event, ...]
    // The data of an event is found by name in the object form and by index 1 in the array form.
    case kEvent: return (in_object ? key == kEventFields[1] : index == 1) ? kValue : kPlain;
    case kField + 7: return in_object ? kValue : kPlain;                  // metadata: {key: value}
    default: return kPlain;
  }
}
}  // namespace places

constexpr rt::JsonValuePlaces kPlaces{places::kRoot, &places::child};

WfResult<WorkflowSnapshot> version_checked(WorkflowSnapshot s);

// The version is checked after the whole record has been read, so a snapshot of a newer version
// whose fields do not fit is reported by its field error, not by the version mismatch.
WfResult<WorkflowSnapshot> json_snapshot(rt::JsonNode& root, Values& values) {
  auto s = j_snapshot(root, values);
  if (!s) return drovik::unexpected(WorkflowError::serialization(s.error()));
  return version_checked(std::move(*s));
}

// ---------------------------------------------------------------------------------------------
// MessagePack reading

using msgpack::Head;
using msgpack::Kind;
template <class T>
using MR = drovik::Result<T, std::string>;
using MStatus = drovik::Result<void, std::string>;

// Expands to several statements, so it needs a braced block when used under an if or a loop. It
// also declares var_r beside var, so a name can be used only once in a scope. The value is moved
// out of the result.
#define DROVIK_TRY(var, expr)                                   \
  auto var##_r = (expr);                                        \
  if (!var##_r) return drovik::unexpected(var##_r.error());     \
  auto var = std::move(*var##_r)
#define DROVIK_CHECK(expr)                                      \
  if (auto st_ = (expr); !st_) return drovik::unexpected(st_.error())

std::string marker_error(const Head& h) { return "wrong msgpack marker " + msgpack::marker_name(h.marker); }

// A sequence being read: the elements of an array, or the bytes of a bin taken as integers.
struct Seq {
  bool from_bin = false;
  std::span<const std::uint8_t> bytes;
  std::uint64_t count = 0;
  // Index of the element to read next. Callers compare it or their own position with count before
  // calling seq_head, which does no range check itself.
  std::uint64_t next = 0;
};

// Decodes by pulling from the reader. Most methods receive a head that was already read and must
// consume the rest of that value, so that the next head() lands on the following one. Containers
// are bracketed by enter() and leave(), except the one-entry map of a state value. An error
// returns without leave(), so a reader is not fit for further decoding after a failure.
class MpDecoder {
 public:
  explicit MpDecoder(msgpack::Reader& r) : r_(r) {}

  MR<WorkflowSnapshot> snapshot() {
    DROVIK_TRY(h, r_.head());
    WorkflowSnapshot s;
    if (h.kind == Kind::Map) {
      DROVIK_CHECK(r_.enter());
      std::array<bool, 8> seen{};
      for (std::uint64_t k = 0; k < h.len; ++k) {
        DROVIK_TRY(idx, identifier(kSnapshotFields));
        if (!idx) {
          // The value of an unknown key still has to be consumed, or it would be read as the next
          // key.
          DROVIK_CHECK(r_.skip_value());
          continue;
        }
        if (seen[*idx]) return drovik::unexpected(duplicate_field(kSnapshotFields[*idx]));
        seen[*idx] = true;
        DROVIK_TRY(vh, r_.head());
        DROVIK_CHECK(field(s, *idx, vh));
      }
      r_.leave();
      if (!seen[0]) s.version = SNAPSHOT_VERSION;
      for (std::size_t i = 1; i < 8; ++i)
        if (!seen[i]) return drovik::unexpected(missing_field(kSnapshotFields[i]));
      return s;
    }
    if (h.kind == Kind::Array || h.kind == Kind::Bin) {
      DROVIK_TRY(seq, open_seq(h));
      for (std::size_t i = 0; i < 8; ++i) {
        if (seq.next >= seq.count) {
          if (i == 0) {
            s.version = SNAPSHOT_VERSION;
            continue;
          }
          return drovik::unexpected(invalid_length(i, kSnapshotWith8));
        }
        DROVIK_TRY(eh, seq_head(seq));
        DROVIK_CHECK(field(s, i, eh));
      }
      // Checked only after the eight fields are stored, so a bad field is reported before a
      // surplus element. This applies to bin input too, where each byte counts as an element.
      if (seq.count > 8) return drovik::unexpected("array had incorrect length, expected 8");
      close_seq(seq);
      return s;
    }
    return wrong_type(h, kSnapshotRecord);
  }

 private:
  // --- sequences
  MR<Seq> open_seq(const Head& h) {
    Seq s;
    if (h.kind == Kind::Bin) {
      // The whole payload is taken at once and its bytes are handed out later from the span.
      // Nothing was entered for it, which is why close_seq calls leave() only for real arrays.
      DROVIK_TRY(p, r_.payload(h.len));
      s.from_bin = true;
      s.bytes = p;
      s.count = p.size();
      return s;
    }
    DROVIK_CHECK(r_.enter());
    s.count = h.len;
    return s;
  }
  void close_seq(const Seq& s) {
    if (!s.from_bin) r_.leave();
  }
  MR<Head> seq_head(Seq& s) {
    std::uint64_t i = s.next++;
    if (s.from_bin) {
      // Builds the head the byte would have had as an encoded integer, so the scalar readers need
      // no special case and marker errors read the same. 0x7f keeps itself as marker, a positive
      // fixint; 0x80 gets 0xcc, the uint 8 marker.
      Head h;
      h.kind = Kind::UInt;
      h.u = s.bytes[static_cast<std::size_t>(i)];
      h.marker = static_cast<std::uint8_t>(h.u <= 0x7f ? h.u : 0xcc);
      return h;
    }
    return r_.head();
  }

  // --- found texts and errors
  // Consumes what is left of a value that is being refused and describes it.
  MR<std::string> found(const Head& h) {
    // Strings and binary values have their payload read; arrays and maps are described from the
    // head alone. A payload that cannot be read, or a string that is not UTF-8, produces an error
    // of its own.
    switch (h.kind) {
      case Kind::Nil: return std::string("unit value");
      case Kind::Bool: return std::string(h.b ? "boolean `true`" : "boolean `false`");
      case Kind::UInt: return int_text(h.u);
      case Kind::Int: return int_text(h.i);
      case Kind::F32:
      case Kind::F64: return "floating point `" + float_text(h.f) + "`";
      case Kind::Str: {
        DROVIK_TRY(p, r_.payload(h.len));
        if (auto e = msgpack::utf8_error(p)) return drovik::unexpected(utf8_message(*e));
        return "string " + quote_text(as_chars(p));
      }
      case Kind::Bin: {
        DROVIK_TRY(p, r_.payload(h.len));
        (void)p;
        return std::string("byte array");
      }
      case Kind::Array: return std::string("sequence");
      case Kind::Map: return std::string("map");
      case Kind::Ext: return std::string("newtype struct");
      case Kind::Reserved: break;
    }
    return drovik::unexpected(marker_error(h));
  }
  static std::string utf8_message(const std::string& e) { return "string found to be invalid utf8: " + e; }

  drovik::Unexpected<std::string> fail(std::string m) { return drovik::unexpected(std::move(m)); }
  drovik::Unexpected<std::string> wrong_type(const Head& h, std::string_view expected) {
    // If describing the value fails, that error is returned in place of the type message, so
    // cut-off input is reported as such.
    auto f = found(h);
    if (!f) return drovik::unexpected(f.error());
    return drovik::unexpected(invalid_type(*f, expected));
  }

  // --- identifiers: a key of the snapshot or of an event. nullopt = unknown key.
  template <std::size_t N>
  MR<std::optional<std::size_t>> identifier(const std::array<std::string_view, N>& names) {
    // A key may be a name or a field index. For a snapshot, 1 means workflow_name, while 8 is out
    // of range and is treated as unknown, so the caller skips its value. A negative index is a
    // type error.
    DROVIK_TRY(h, r_.head());
    if (h.kind == Kind::Str || h.kind == Kind::Bin) {
      DROVIK_TRY(p, r_.payload(h.len));
      return name_index(names, as_chars(p));
    }
    if (h.kind == Kind::UInt) return h.u < N ? std::optional<std::size_t>(h.u) : std::nullopt;
    if (h.kind == Kind::Int && h.i >= 0) {
      return static_cast<std::uint64_t>(h.i) < N ? std::optional<std::size_t>(h.i) : std::nullopt;
    }
    return wrong_type(h, "field identifier");
  }

  // --- scalar places
  MR<std::uint64_t> unsigned_in(const Head& h, std::uint64_t max, std::string_view expected) {
    // The encoding's signedness does not matter, only the value: with a maximum of 255, a signed
    // 200 is accepted while 256 and -1 are invalid values. Strings and containers are refused by
    // their marker, without reading their payload.
    if (h.kind == Kind::UInt) {
      if (h.u <= max) return h.u;
      return fail(invalid_value(int_text(h.u), expected));
    }
    if (h.kind == Kind::Int) {
      if (h.i >= 0 && static_cast<std::uint64_t>(h.i) <= max) return static_cast<std::uint64_t>(h.i);
      return fail(invalid_value(int_text(h.i), expected));
    }
    if (h.kind == Kind::Nil || h.kind == Kind::Bool || h.kind == Kind::F32 || h.kind == Kind::F64) {
      return wrong_type(h, expected);
    }
    return fail(marker_error(h));
  }

  MR<std::string> text(const Head& h) {
    // Text may arrive as str or as bin, and both must be valid UTF-8; only the error message
    // differs.
    if (h.kind == Kind::Str) {
      DROVIK_TRY(p, r_.payload(h.len));
      if (auto e = msgpack::utf8_error(p)) return fail(utf8_message(*e));
      return std::string(as_chars(p));
    }
    if (h.kind == Kind::Bin) {
      DROVIK_TRY(p, r_.payload(h.len));
      if (!msgpack::is_utf8(p)) return fail(invalid_value("byte array", "a string"));
      return std::string(as_chars(p));
    }
    return wrong_type(h, "a string");
  }
  MR<std::string> text() {
    DROVIK_TRY(h, r_.head());
    return text(h);
  }

  MR<Uuid> uuid(const Head& h) {
    if (h.kind == Kind::Bin || h.kind == Kind::Str) {
      DROVIK_TRY(p, r_.payload(h.len));
      if (h.kind == Kind::Str) {
        auto e = msgpack::utf8_error(p);
        if (!e) return fail(invalid_type("string " + quote_text(as_chars(p)), "a 16 byte array"));
        if (p.size() != 16) return fail(utf8_message(*e));
      } else if (p.size() != 16) {
        return fail("UUID parsing failed: invalid length: expected 16 bytes, found " + std::to_string(p.size()));
      }
      Uuid u;
      std::copy(p.begin(), p.end(), u.bytes.begin());
      return u;
    }
    return wrong_type(h, "a 16 byte array");
  }

  MR<UtcTime> timestamp(const Head& h) {
    if (h.kind != Kind::Str) return wrong_type(h, "an RFC 3339 formatted date and time string");
    DROVIK_TRY(p, r_.payload(h.len));
    if (auto e = msgpack::utf8_error(p)) return fail(utf8_message(*e));
    auto t = rt::parse_rfc3339(as_chars(p));
    if (t && !t->fits_sys()) t = drovik::unexpected(rt::Rfc3339Error::OutOfRange);
    if (!t) return fail(std::string(rt::message(t.error())));
    return t->to_sys();
  }

  MR<Bytes> bytes(const Head& h) {
    if (h.kind == Kind::Bin || h.kind == Kind::Str) {
      // A bin or str payload is copied whole, with no UTF-8 check, because the result is bytes.
      // The array form below is checked element by element.
      DROVIK_TRY(p, r_.payload(h.len));
      return Bytes(p.begin(), p.end());
    }
    if (h.kind != Kind::Array) return wrong_type(h, "byte array");
    DROVIK_CHECK(r_.enter());
    Bytes out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(h.len, kByteArrayReserve)));
    for (std::uint64_t k = 0; k < h.len; ++k) {
      DROVIK_TRY(eh, r_.head());
      DROVIK_TRY(b, unsigned_in(eh, 255, "u8"));
      out.push_back(static_cast<std::uint8_t>(b));
    }
    r_.leave();
    return out;
  }

  // --- JSON values
  MR<Json> json(const Head& h) {
    switch (h.kind) {
      case Kind::Nil: return Json(nullptr);
      case Kind::Bool: return Json(h.b);
      case Kind::UInt: return Json(h.u);
      case Kind::Int:
        // A non-negative integer is always stored as unsigned, so 5 gives the same kind of JSON
        // number whichever way it was encoded.
        if (h.i >= 0) return Json(static_cast<std::uint64_t>(h.i));
        return Json(h.i);
      case Kind::F32:
      case Kind::F64:
        // JSON has no NaN or infinity, so such a number is read as null and not refused.
        if (!std::isfinite(h.f)) return Json(nullptr);
        return Json(h.f);
      case Kind::Str: {
        DROVIK_TRY(p, r_.payload(h.len));
        if (auto e = msgpack::utf8_error(p)) return fail(utf8_message(*e));
        return Json(std::string(as_chars(p)));
      }
      case Kind::Array: {
        // enter() is checked before any child is read, so a refusal there stops the recursion at
        // this level. No space is reserved from h.len, which is only what the input claims.
        DROVIK_CHECK(r_.enter());
        Json a = Json::array();
        for (std::uint64_t k = 0; k < h.len; ++k) {
          DROVIK_TRY(eh, r_.head());
          DROVIK_TRY(v, json(eh));
          a.push_back(std::move(v));
        }
        r_.leave();
        return a;
      }
      case Kind::Map: {
        DROVIK_CHECK(r_.enter());
        Json o = Json::object();
        for (std::uint64_t k = 0; k < h.len; ++k) {
          DROVIK_TRY(kh, r_.head());
          // JSON objects need text keys, so an integer or bin key is refused even though
          // MessagePack allows it. A repeated key keeps its last value.
          if (kh.kind != Kind::Str) return wrong_type(kh, "a string key");
          DROVIK_TRY(kp, r_.payload(kh.len));
          if (auto e = msgpack::utf8_error(kp)) return fail(utf8_message(*e));
          std::string key(as_chars(kp));
          DROVIK_TRY(vh, r_.head());
          DROVIK_TRY(v, json(vh));
          o[key] = std::move(v);
        }
        r_.leave();
        return o;
      }
      default:
        return wrong_type(h, "any valid JSON value");
    }
  }
  MR<Json> json() {
    DROVIK_TRY(h, r_.head());
    return json(h);
  }

  // --- state values
  // The variant named by a str/bin or an index. A bare name (a value that is not the one-entry
  // map) always fails: with the unit-variant message when the name is known.
  MR<std::size_t> variant_of(const Head& h, bool bare) {
    std::optional<std::size_t> idx;
    if (h.kind == Kind::Str || h.kind == Kind::Bin) {
      DROVIK_TRY(p, r_.payload(h.len));
      idx = name_index(kVariants, as_chars(p));
      if (!idx) return fail(unknown_variant(as_chars(p)));
    } else if (h.kind == Kind::UInt || (h.kind == Kind::Int && h.i >= 0)) {
      std::uint64_t u = h.kind == Kind::UInt ? h.u : static_cast<std::uint64_t>(h.i);
      // An index of 0, 1 or 2 selects Json, Bytes or Native; 3 and above are refused here, so idx
      // is a valid position in kVariants from this point on.
      if (u >= 3) return fail(invalid_value(int_text(u), "variant index 0 <= i < 3"));
      idx = static_cast<std::size_t>(u);
    } else {
      return wrong_type(h, "variant identifier");
    }
    if (bare) return fail(invalid_type("unit variant", "newtype variant"));
    return *idx;
  }

  MR<StateValue> state_value(const Head& h) {
    // Taking error() without a check relies on variant_of failing in every case when bare is true.
    // If it ever returned a value for a bare name, this line would read an error that is not
    // there.
    if (h.kind != Kind::Map) return drovik::unexpected(variant_of(h, true).error());
    if (h.len != 1) return fail("array had incorrect length, expected " + std::to_string(h.len));
    DROVIK_TRY(kh, r_.head());
    DROVIK_TRY(idx, variant_of(kh, false));
    DROVIK_TRY(vh, r_.head());
    if (idx == 0) {
      DROVIK_TRY(j, json(vh));
      return StateValue::json(std::move(j));
    }
    DROVIK_TRY(b, bytes(vh));
    return idx == 1 ? StateValue::bytes(std::move(b)) : StateValue::native(std::move(b));
  }

  // --- events
  MR<std::optional<std::string>> opt_text(const Head& h) {
    if (h.kind == Kind::Nil) return std::optional<std::string>();
    DROVIK_TRY(s, text(h));
    return std::optional<std::string>(std::move(s));
  }

  MR<SerializedEvent> event(const Head& h) {
    SerializedEvent ev;
    if (h.kind == Kind::Map) {
      DROVIK_CHECK(r_.enter());
      std::array<bool, 3> seen{};
      for (std::uint64_t k = 0; k < h.len; ++k) {
        DROVIK_TRY(idx, identifier(kEventFields));
        if (!idx) {
          DROVIK_CHECK(r_.skip_value());
          continue;
        }
        if (seen[*idx]) return fail(duplicate_field(kEventFields[*idx]));
        seen[*idx] = true;
        DROVIK_TRY(vh, r_.head());
        if (*idx == 0) {
          DROVIK_TRY(s, text(vh));
          ev.event_type = std::move(s);
        } else if (*idx == 1) {
          DROVIK_TRY(j, json(vh));
          ev.data = std::move(j);
        } else {
          DROVIK_TRY(s, opt_text(vh));
          ev.source_step = std::move(s);
        }
      }
      r_.leave();
      for (std::size_t i = 0; i < 2; ++i)
        if (!seen[i]) return fail(missing_field(kEventFields[i]));
      return ev;
    }
    if (h.kind == Kind::Array || h.kind == Kind::Bin) {
      DROVIK_TRY(seq, open_seq(h));
      // The count is tested before each element, so the message gives the number found and an
      // earlier bad element wins. A lone integer in the array fails as a non-string type, not as a
      // short array; j_event tests the length first.
      if (seq.count < 1) return fail(invalid_length(0, kEventWith3));
      DROVIK_TRY(h0, seq_head(seq));
      DROVIK_TRY(s, text(h0));
      ev.event_type = std::move(s);
      if (seq.count < 2) return fail(invalid_length(1, kEventWith3));
      DROVIK_TRY(h1, seq_head(seq));
      DROVIK_TRY(j, json(h1));
      ev.data = std::move(j);
      if (seq.count < 3) return fail(invalid_length(2, kEventWith3));
      DROVIK_TRY(h2, seq_head(seq));
      DROVIK_TRY(st, opt_text(h2));
      ev.source_step = std::move(st);
      if (seq.count > 3) return fail("array had incorrect length, expected 3");
      close_seq(seq);
      return ev;
    }
    return wrong_type(h, kEventRecord);
  }

  // --- maps keyed by text
  template <class F>
  MStatus text_map(const Head& h, F&& per_entry) {
    // per_entry is given the head of the value and has to consume that value, because the loop
    // goes straight on to the next key. Returning an error ends the map at once.
    if (h.kind != Kind::Map) return wrong_type(h, "a map");
    DROVIK_CHECK(r_.enter());
    for (std::uint64_t k = 0; k < h.len; ++k) {
      DROVIK_TRY(key, text());
      DROVIK_TRY(vh, r_.head());
      DROVIK_CHECK(per_entry(std::move(key), vh));
    }
    r_.leave();
    return {};
  }

  MR<std::vector<Json>> json_list(const Head& h) {
    if (h.kind != Kind::Array && h.kind != Kind::Bin) return wrong_type(h, "a sequence");
    DROVIK_TRY(seq, open_seq(h));
    std::vector<Json> out;
    // A bin is read as a list of integers, so the bytes 01 02 give the JSON values 1 and 2. The
    // list grows as elements are decoded, without trusting the claimed count.
    while (seq.next < seq.count) {
      DROVIK_TRY(eh, seq_head(seq));
      DROVIK_TRY(j, json(eh));
      out.push_back(std::move(j));
    }
    close_seq(seq);
    return out;
  }

  // The counterpart of j_field, with the same indices. It must consume the field's value
  // completely, since the caller reads the next key or element right after it, and it moves
  // containers into the snapshot only once they are complete.
  MStatus field(WorkflowSnapshot& s, std::size_t idx, const Head& h) {
    switch (idx) {
      case 0: {
        DROVIK_TRY(v, unsigned_in(h, 0xffffffffULL, "u32"));
        s.version = static_cast<std::uint32_t>(v);
        return {};
      }
      case 1: {
        DROVIK_TRY(v, text(h));
        s.workflow_name = std::move(v);
        return {};
      }
      case 2: {
        DROVIK_TRY(v, uuid(h));
        s.run_id = v;
        return {};
      }
      case 3: {
        DROVIK_TRY(v, timestamp(h));
        s.timestamp = v;
        return {};
      }
      case 4: {
        StateMap m;
        DROVIK_CHECK(text_map(h, [&](std::string key, const Head& vh) -> MStatus {
          DROVIK_TRY(sv, state_value(vh));
          m.insert_or_assign(std::move(key), std::move(sv));
          return {};
        }));
        s.context_state = std::move(m);
        return {};
      }
      case 5: {
        CollectedEvents m;
        DROVIK_CHECK(text_map(h, [&](std::string key, const Head& vh) -> MStatus {
          DROVIK_TRY(l, json_list(vh));
          m.insert_or_assign(std::move(key), std::move(l));
          return {};
        }));
        s.collected_events = std::move(m);
        return {};
      }
      case 6: {
        if (h.kind != Kind::Array && h.kind != Kind::Bin) return wrong_type(h, "a sequence");
        DROVIK_TRY(seq, open_seq(h));
        std::vector<SerializedEvent> evs;
        while (seq.next < seq.count) {
          DROVIK_TRY(eh, seq_head(seq));
          DROVIK_TRY(ev, event(eh));
          evs.push_back(std::move(ev));
        }
        close_seq(seq);
        s.pending_events = std::move(evs);
        return {};
      }
      default: {
        MetadataMap m;
        DROVIK_CHECK(text_map(h, [&](std::string key, const Head& vh) -> MStatus {
          DROVIK_TRY(j, json(vh));
          m.insert_or_assign(std::move(key), std::move(j));
          return {};
        }));
        s.metadata = std::move(m);
        return {};
      }
    }
  }

  // Borrowed, so the reader must outlive the decoder. All progress through the input is kept in
  // it.
  msgpack::Reader& r_;
};

#undef DROVIK_TRY
#undef DROVIK_CHECK

WfResult<WorkflowSnapshot> version_checked(WorkflowSnapshot s) {
  // Only a newer version is refused. With SNAPSHOT_VERSION at 1, versions 0 and 1 pass with their
  // number unchanged and 2 fails.
  if (s.version > SNAPSHOT_VERSION) return drovik::unexpected(WorkflowError::snapshot_version_mismatch(s.version, SNAPSHOT_VERSION));
  return s;
}

}  // namespace

std::size_t json_nesting_depth(const Json& v, std::size_t cap) { return depth_of(v, cap); }

// ---------------------------------------------------------------------------------------------

WfResult<std::string> snapshot_to_json(const WorkflowSnapshot& snapshot) { return write_json(snapshot, false); }

WfResult<std::string> snapshot_to_json(const WorkflowSnapshot& snapshot, rt::utf8::Census& census) {
  // census is assigned only on success; after a depth error it still holds what the caller put
  // there.
  return write_json(snapshot, false, &census);
}

WfResult<std::string> snapshot_to_json_spliced(const WorkflowSnapshot& snapshot, rt::utf8::Census& census,
                                               std::vector<JsonSplice>& splices) {
  return write_json(snapshot, false, &census, nullptr, &splices);
}

WfResult<std::string> snapshot_to_json_pretty(const WorkflowSnapshot& snapshot) {
  return write_json(snapshot, true);
}

WfResult<std::string> snapshot_to_json(const WorkflowSnapshot& snapshot, bool pretty,
                                       std::string (*float_text)(double)) {
  // Passing a float form makes write_json check the depth of all values first, and makes it parse
  // and rewrite state that is held as text.
  return write_json(snapshot, pretty, nullptr, float_text);
}

WfResult<WorkflowSnapshot> snapshot_from_json(std::string_view text) {
  // With kPlaces, values the record takes whole are built directly and end up in tree->values,
  // which the nodes refer to by index. Root and values therefore belong together and are passed on
  // as a pair.
  auto tree = rt::parse_json_text(text, kPlaces);
  if (!tree) return drovik::unexpected(WorkflowError::serialization(jerr(tree.error().message, tree.error().pos)));
  return json_snapshot(tree->root, tree->values);
}

WfResult<WorkflowSnapshot> snapshot_from_json_tree(std::string_view text) {
  auto node = rt::parse_json_text(text);
  if (!node) return drovik::unexpected(WorkflowError::serialization(jerr(node.error().message, node.error().pos)));
  // Parsing without places builds no separate values, so the list stays empty and to_dynamic
  // converts each value from its tree nodes.
  Values none;
  return json_snapshot(*node, none);
}

void write_serialized_event_msgpack(msgpack::Writer& w, const SerializedEvent& ev) {
  // A map header with its size in the low bits: 0x80 + 3 entries. The number has to match the
  // pairs written below, which is why an absent step is written as nil instead of being left out.
  w.raw(0x83);
  w.str("event_type");
  w.str(ev.event_type);
  w.str("data");
  w.json(ev.data);
  w.str("source_step");
  if (ev.source_step) {
    w.str(*ev.source_step);
  } else {
    w.nil();
  }
}

void write_snapshot_msgpack(msgpack::Writer& w, const WorkflowSnapshot& s) {
  // 0x80 + 8 entries, one for each field below. Depth is not checked in this function;
  // snapshot_to_msgpack does that before it calls here.
  w.raw(0x88);
  w.str("version");
  w.uint(s.version);
  w.str("workflow_name");
  w.str(s.workflow_name);
  w.str("run_id");
  // The run id is stored as its raw bytes, unlike JSON, which stores its text form.
  w.bin(s.run_id.bytes);
  w.str("timestamp");
  w.str(timestamp_text(s.timestamp));
  w.str("context_state");
  w.map_header(s.context_state.size());
  for (const auto& [k, v] : s.context_state) {
    w.str(k);
    // A map of one entry whose key is the variant name, the shape that state_value expects.
    w.raw(0x81);
    w.str(state_value_kind_name(v.kind()));
    // as_json() gives nullptr only for the two byte kinds, so the other branch always has a
    // payload to write. State held as text is parsed here, since the text is of no use in this
    // format.
    if (const Json* j = v.as_json()) {
      w.json(*j);
    } else {
      w.bin(v.kind() == StateValue::Kind::Bytes ? *v.as_bytes() : *v.as_native());
    }
  }
  w.str("collected_events");
  w.map_header(s.collected_events.size());
  for (const auto& [k, list] : s.collected_events) {
    w.str(k);
    w.array_header(list.size());
    for (const auto& e : list) w.json(e);
  }
  w.str("pending_events");
  w.array_header(s.pending_events.size());
  for (const auto& ev : s.pending_events) write_serialized_event_msgpack(w, ev);
  w.str("metadata");
  w.map_header(s.metadata.size());
  for (const auto& [k, v] : s.metadata) {
    w.str(k);
    w.json(v);
  }
}

WfResult<Bytes> snapshot_to_msgpack(const WorkflowSnapshot& snapshot) {
  // Checked before the first byte is written, so a refused snapshot yields no partial output. The
  // limit is this format's own, separate from the one for JSON.
  if (auto where = too_deep(snapshot, kSnapshotMsgpackDepth)) {
    return drovik::unexpected(WorkflowError::binary_serialization(
        std::string(msgpack::kDepthExceeded) + ": " + *where + " nests deeper than the " +
        std::to_string(kSnapshotMsgpackDepth) + " levels a MessagePack snapshot reads back"));
  }
  msgpack::Writer w;
  write_snapshot_msgpack(w, snapshot);
  return w.take();
}

// Reads one snapshot from the reader's current position and, on success, leaves the reader just
// after it. The version is not checked here; snapshot_from_msgpack adds that step, and a direct
// caller gets the version as it was stored.
drovik::Result<WorkflowSnapshot, std::string> read_snapshot_msgpack(msgpack::Reader& r) {
  MpDecoder d(r);
  return d.snapshot();
}

WfResult<WorkflowSnapshot> snapshot_from_msgpack(std::span<const std::uint8_t> data) {
  msgpack::Reader r(data, kSnapshotMsgpackDepth + 1);
  auto s = read_snapshot_msgpack(r);
  if (!s) return drovik::unexpected(WorkflowError::binary_serialization(std::move(s.error())));
  return version_checked(std::move(*s));
}

}  // namespace drovik::core
