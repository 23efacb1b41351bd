/*
 * Writes a workflow checkpoint as MessagePack and reads one back from MessagePack or JSON text.
 * Both readers first build the same Node tree, which read_checkpoint then maps to the record, with
 * a Form argument telling which encodings a field may use. For JSON, the place table lets the
 * shared text reader build the free-form values directly; those Nodes only point at them, and
 * to_json moves them out once. Writing goes in a fixed order: head, state map, events, metadata
 * map. Failures travel as DecodeError results, and the first one met ends the reading.
 */
#include "persist/checkpoint.hpp"

#include "core/msgpack.hpp"
#include "runtime/json_reader.hpp"
#include "runtime/json_value.hpp"
#include "runtime/util.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace drovik::persist {
namespace {

// The order is part of the format: a position here is the field's index in an array-form record,
// its integer key in a MessagePack map, its offset from kField in the place table and its slot in
// read_checkpoint. Reordering the names changes how stored records are read.
constexpr const char* kFieldNames[6] = {"workflow_name", "run_id",         "timestamp",
                                        "state",         "pending_events", "metadata"};
// Same rule for an event: index 0 is its type and index 1 its payload, in read_checkpoint,
// write_stored_events and places::child.
constexpr const char* kEventFields[2] = {"event_type", "data"};
constexpr std::string_view kExpectRecord = "struct WorkflowCheckpoint";
constexpr std::string_view kExpectRecord6 = "struct WorkflowCheckpoint with 6 elements";
constexpr std::string_view kExpectEvent = "struct SerializedEvent";
constexpr std::string_view kExpectEvent2 = "struct SerializedEvent with 2 elements";

DecodeError err(std::string m) { return DecodeError{std::move(m)}; }

// ---------------------------------------------------------------------------------------------
// A parsed value, shared by both readers.

struct Node {
  // Tells which of the fields below holds the value. Nil is the default, so a fresh Node already
  // stands for null. MpReader uses Int for negative numbers only; a non-negative one is UInt
  // whatever its encoding.
  enum Kind : uint8_t { Nil, Bool, UInt, Int, Float, Str, Bin, Ext, Array, Map } kind = Nil;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string s;  // Str / Bin / Ext payload
  std::vector<Node> items;
  std::vector<std::pair<Node, Node>> members;
  std::optional<rt::JsonPos> end;  // read from JSON text: the value's last character
  // Read from JSON text at a place that holds a whole JSON value (kPlaces below): the value, read straight into its
  // dynamic form, which to_json takes (once); the fields above then tell nothing of it.
  Json* held = nullptr;
};

// Words a value for "invalid type" messages: scalars show their content, containers and binary
// data only their kind. A string of 42 characters is quoted in full, while a map is just "map".
std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Nil: return "unit value";
    case Node::Bool: return std::string("boolean `") + (n.b ? "true" : "false") + "`";
    case Node::UInt: return "integer `" + std::to_string(n.u) + "`";
    case Node::Int: return "integer `" + std::to_string(n.i) + "`";
    case Node::Float: return "floating point `" + Json(n.f).dump() + "`";
    // The text may not have been checked for UTF-8 yet when it is described, so invalid bytes are
    // replaced; the strict default of dump would throw on them.
    case Node::Str: return "string " + Json(n.s).dump(-1, ' ', false, Json::error_handler_t::replace);
    case Node::Bin: return "byte array";
    case Node::Ext: return "extension value";
    case Node::Array: return "sequence";
    case Node::Map: return "map";
  }
  return "value";
}

// A fault of the value `n`; read from JSON text, the text ends with its place, as every text reader's does.
DecodeError err_at(std::string m, const Node& n) {
  // A MessagePack node has no end position, so its message stays without a place.
  if (n.end) m += " at line " + std::to_string(n.end->line) + " column " + std::to_string(n.end->column);
  return err(std::move(m));
}

DecodeError invalid_type(const Node& n, std::string_view expected) {
  return err_at("invalid type: " + describe(n) + ", expected " + std::string(expected), n);
}

// MessagePack reader into a Node tree with a bounded depth and length checks against the input.
class MpReader {
 public:
  // Keeps a view of the input, which must outlive the reader. The Nodes copy their bytes out, so
  // the finished tree does not depend on it.
  explicit MpReader(std::span<const uint8_t> b) : b_(b) {}

  // Reads one value, going through array and map back into itself for nested ones. `depth` is the
  // number of containers already around the value: 0 for the outermost. The marker byte either
  // holds a small value or length itself or tells how many big-endian bytes of length or number
  // follow.
  Decoded<Node> value(size_t depth) {
    if (pos_ >= b_.size()) return drovik::unexpected(eof());
    uint8_t t = b_[pos_++];
    Node n;
    if (t <= 0x7F) { n.kind = Node::UInt; n.u = t; return n; }
    // The marker is the number itself in two's complement: 0xFF is -1 and 0xE0 is -32.
    if (t >= 0xE0) { n.kind = Node::Int; n.i = static_cast<int8_t>(t); return n; }
    if ((t & 0xF0) == 0x80) return map(t & 0x0F, depth);
    if ((t & 0xF0) == 0x90) return array(t & 0x0F, depth);
    if ((t & 0xE0) == 0xA0) return bytes(Node::Str, t & 0x1F);
    uint64_t v = 0;
    switch (t) {
      case 0xC0: return n;
      case 0xC2: case 0xC3: n.kind = Node::Bool; n.b = t == 0xC3; return n;
      case 0xC4: case 0xC5: case 0xC6:
        // The width of the length doubles with each marker: 0xC4 has 1 byte, 0xC5 has 2, 0xC6 has
        // 4. The ext, integer and str markers below use the same shift.
        if (!be(v, 1u << (t - 0xC4))) return drovik::unexpected(eof());
        return bytes(Node::Bin, v);
      case 0xC7: case 0xC8: case 0xC9:
        if (!be(v, 1u << (t - 0xC7))) return drovik::unexpected(eof());
        // The extra byte is the extension's type, which stands before the payload and is not
        // counted in the length. It is kept as the first byte of `s`.
        return bytes(Node::Ext, v + 1);
      case 0xCA: {
        if (!be(v, 4)) return drovik::unexpected(eof());
        // The four bytes are taken as the bit pattern of a float and then widened to double, which
        // loses nothing.
        uint32_t bits = static_cast<uint32_t>(v);
        float f;
        std::memcpy(&f, &bits, 4);
        n.kind = Node::Float; n.f = f; return n;
      }
      case 0xCB: {
        if (!be(v, 8)) return drovik::unexpected(eof());
        double d;
        std::memcpy(&d, &v, 8);
        n.kind = Node::Float; n.f = d; return n;
      }
      case 0xCC: case 0xCD: case 0xCE: case 0xCF:
        if (!be(v, 1u << (t - 0xCC))) return drovik::unexpected(eof());
        n.kind = Node::UInt; n.u = v; return n;
      case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
        unsigned w = 1u << (t - 0xD0);
        if (!be(v, w)) return drovik::unexpected(eof());
        int64_t s;
        if (w == 8) s = static_cast<int64_t>(v);
        else {
          uint64_t sign = uint64_t{1} << (8 * w - 1);
          // Extends the sign from w bytes to 64 bits. For the one byte 0xFE, sign is 0x80: 0xFE ^
          // 0x80 is 126, and 126 - 128 gives -2. For 0x05 it is 133 - 128, which gives 5.
          s = static_cast<int64_t>((v ^ sign)) - static_cast<int64_t>(sign);
        }
        // A non-negative number written with a signed marker becomes UInt, so field_index and the
        // byte check in read_uuid need to look at one kind only.
        if (s >= 0) { n.kind = Node::UInt; n.u = static_cast<uint64_t>(s); }
        else { n.kind = Node::Int; n.i = s; }
        return n;
      }
      case 0xD4: case 0xD5: case 0xD6: case 0xD7: case 0xD8:
        // The fixed sizes are 1, 2, 4, 8 and 16 bytes, plus the type byte: 0xD4 takes 2 bytes and
        // 0xD8 takes 17.
        return bytes(Node::Ext, (1u << (t - 0xD4)) + 1);
      case 0xD9: case 0xDA: case 0xDB:
        if (!be(v, 1u << (t - 0xD9))) return drovik::unexpected(eof());
        return bytes(Node::Str, v);
      case 0xDC: case 0xDD:
        if (!be(v, t == 0xDC ? 2 : 4)) return drovik::unexpected(eof());
        return array(v, depth);
      case 0xDE: case 0xDF:
        if (!be(v, t == 0xDE ? 2 : 4)) return drovik::unexpected(eof());
        return map(v, depth);
      default:
        // Only 0xC1 arrives here; the ranges and cases above cover every other byte.
        return drovik::unexpected(err("invalid MessagePack marker 0xc1"));
    }
  }

 private:
  static DecodeError eof() { return err("unexpected end of MessagePack input"); }
  bool be(uint64_t& v, unsigned n) {
    // pos_ never passes the end, so the subtraction cannot wrap; pos_ + n compared with the size
    // would have to consider overflow. On failure neither v nor pos_ changes.
    if (b_.size() - pos_ < n) return false;
    v = 0;
    for (unsigned k = 0; k < n; ++k) v = (v << 8) | b_[pos_++];
    return true;
  }
  Decoded<Node> bytes(Node::Kind k, uint64_t len) {
    // Compared before the copy, so a length field larger than the remaining input ends as an error
    // and not as a huge allocation.
    if (b_.size() - pos_ < len) return drovik::unexpected(eof());
    Node n;
    n.kind = k;
    n.s.assign(reinterpret_cast<const char*>(b_.data() + pos_), len);
    pos_ += len;
    return n;
  }
  Decoded<Node> array(uint64_t count, size_t depth) {
    // With the outermost container at depth 0, level 1023 is still read and level 1024 is refused.
    // The limit bounds the recursion, which the input controls.
    if (depth + 1 > kMaxMsgpackDepth) return drovik::unexpected(err("depth limit exceeded"));
    // The test must come before reserve: a five-byte header can announce about four billion
    // elements.
    if (count > b_.size() - pos_) return drovik::unexpected(eof());  // every element takes a byte
    Node n;
    n.kind = Node::Array;
    n.items.reserve(count);
    for (uint64_t k = 0; k < count; ++k) {
      auto e = value(depth + 1);
      if (!e) return e;
      n.items.push_back(std::move(*e));
    }
    return n;
  }
  Decoded<Node> map(uint64_t count, size_t depth) {
    if (depth + 1 > kMaxMsgpackDepth) return drovik::unexpected(err("depth limit exceeded"));
    // An entry takes at least two bytes, one for the key and one for the value. With 5 bytes left,
    // at most 2 entries can follow.
    if (count > (b_.size() - pos_) / 2) return drovik::unexpected(eof());
    Node n;
    n.kind = Node::Map;
    n.members.reserve(count);
    for (uint64_t k = 0; k < count; ++k) {
      auto key = value(depth + 1);
      if (!key) return key;
      auto val = value(depth + 1);
      if (!val) return val;
      n.members.emplace_back(std::move(*key), std::move(*val));
    }
    return n;
  }

  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// JSON text: the shared reader's tree, as the Node tree the record mapping reads (member order and repeats kept); its
// texts move into it. A node at a value place refers to its value in `values`.
Node node_of(rt::JsonNode& j, std::vector<Json>& values) {
  Node n;
  n.end = j.end;
  // The number counts from 1, with 0 meaning no held value: 1 refers to values[0]. Such a Node
  // keeps the kind Nil whatever its value is, so `held` must be looked at before `kind`.
  if (j.value != 0) {
    n.held = &values[j.value - 1];
    return n;
  }
  switch (j.kind) {
    case rt::JsonKind::Null: break;
    case rt::JsonKind::Bool: n.kind = Node::Bool; n.b = j.b; break;
    case rt::JsonKind::UInt: n.kind = Node::UInt; n.u = j.u; break;
    case rt::JsonKind::Int: n.kind = Node::Int; n.i = j.i; break;
    case rt::JsonKind::Float: n.kind = Node::Float; n.f = j.f; break;
    case rt::JsonKind::String: n.kind = Node::Str; n.s = std::move(j.s); break;
    case rt::JsonKind::Array:
      n.kind = Node::Array;
      n.items.reserve(j.items.size());
      for (auto& e : j.items) n.items.push_back(node_of(e, values));
      break;
    case rt::JsonKind::Object:
      n.kind = Node::Map;
      n.members.reserve(j.members.size());
      for (auto& m : j.members) {
        Node k;
        k.kind = Node::Str;
        k.s = std::move(m.key);
        // The key keeps its own position, so that a duplicate field is reported at the repeated
        // key and not at its value.
        k.end = m.key_end;
        n.members.emplace_back(std::move(k), node_of(m.value, values));
      }
      break;
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// Record mapping, shared by both readers.

enum class Form { Msgpack, Json };

// Converts a free-form value, whose shape the record does not prescribe. Unlike read_text it takes
// no binary data as text, not even from MessagePack.
Decoded<Json> to_json(const Node& n, Form form) {
  // Moves the value out although the Node is const, since `held` points to a mutable Json. A
  // second call for the same Node would find only what the move left behind.
  if (n.held != nullptr) return std::move(*n.held);
  switch (n.kind) {
    case Node::Nil: return Json(nullptr);
    case Node::Bool: return Json(n.b);
    case Node::UInt: return Json(n.u);
    case Node::Int: return Json(n.i);
    // JSON has no NaN or infinity, so a MessagePack float with such a value becomes null instead
    // of failing the record.
    case Node::Float: return std::isfinite(n.f) ? Json(n.f) : Json(nullptr);
    case Node::Str:
      if (!rt::is_valid_utf8(n.s)) return drovik::unexpected(err("invalid UTF-8 in string"));
      return Json(n.s);
    case Node::Bin:
    case Node::Ext: return drovik::unexpected(invalid_type(n, "any valid JSON value"));
    case Node::Array: {
      Json a = Json::array();
      for (const auto& e : n.items) {
        auto v = to_json(e, form);
        if (!v) return v;
        a.push_back(std::move(*v));
      }
      return a;
    }
    case Node::Map: {
      Json o = Json::object();
      for (const auto& [k, v] : n.members) {
        // Nested object keys must be true strings here; the outermost keys of state and metadata
        // go through read_text, which also takes binary ones from MessagePack.
        if (k.kind != Node::Str) return drovik::unexpected(err("key must be a string"));
        if (!rt::is_valid_utf8(k.s)) return drovik::unexpected(err("invalid UTF-8 in string"));
        auto jv = to_json(v, form);
        if (!jv) return jv;
        o[k.s] = std::move(*jv);  // a later repeat replaces the earlier
      }
      return o;
    }
  }
  return Json(nullptr);
}

// Reads a text field. MessagePack may carry it as str or bin; both must be valid UTF-8, because
// the bytes come from the input unchecked.
Decoded<std::string> read_text(const Node& n, Form form) {
  if (n.kind == Node::Str || (form == Form::Msgpack && n.kind == Node::Bin)) {
    if (!rt::is_valid_utf8(n.s)) return drovik::unexpected(err("invalid UTF-8 in string"));
    return n.s;
  }
  return drovik::unexpected(invalid_type(n, "a string"));
}

// Reads state or metadata. A repeated key is no error here, and its last value stays, while a
// repeated field of the record itself is refused by record_fields.
Decoded<std::map<std::string, Json>> read_json_map(const Node& n, Form form) {
  if (n.kind != Node::Map) return drovik::unexpected(invalid_type(n, "a map"));
  std::map<std::string, Json> out;
  for (const auto& [k, v] : n.members) {
    auto key = read_text(k, form);
    if (!key) return drovik::unexpected(key.error());
    auto jv = to_json(v, form);
    if (!jv) return drovik::unexpected(jv.error());
    out[*key] = std::move(*jv);
  }
  return out;
}

// Takes a UUID as text in either format, and from MessagePack also as 16 raw bytes, the form
// write_stored_head writes, or as an array of 16 integers.
Decoded<rt::Uuid> read_uuid(const Node& n, Form form) {
  if (n.kind == Node::Str) {
    auto u = rt::parse_uuid(n.s);
    if (!u) return drovik::unexpected(err_at("UUID parsing failed: " + u.error().message(), n));
    return *u;
  }
  if (form == Form::Msgpack && n.kind == Node::Bin) {
    if (n.s.size() != 16)
      return drovik::unexpected(err("UUID parsing failed: invalid length: expected 16 bytes, found " +
                                    std::to_string(n.s.size())));
    rt::Uuid u;
    std::memcpy(u.bytes.data(), n.s.data(), 16);
    return u;
  }
  if (form == Form::Msgpack && n.kind == Node::Array) {
    if (n.items.size() != 16)
      return drovik::unexpected(err("invalid length " + std::to_string(n.items.size()) +
                                    ", expected an array of length 16"));
    rt::Uuid u;
    for (size_t k = 0; k < 16; ++k) {
      const Node& e = n.items[k];
      // Each element has to fit one byte: 255 is taken, 256 and -1 are refused with the element
      // named in the error.
      if (e.kind != Node::UInt || e.u > 255) return drovik::unexpected(invalid_type(e, "u8"));
      u.bytes[k] = static_cast<uint8_t>(e.u);
    }
    return u;
  }
  return drovik::unexpected(invalid_type(n, "a formatted UUID string"));
}

// Reads the timestamp as text first, so a wrong kind is reported as such and only real text
// reaches the RFC 3339 parser.
Decoded<rt::UtcTimestamp> read_timestamp(const Node& n, Form form) {
  auto s = read_text(n, form);
  if (!s) return drovik::unexpected(s.error());
  auto t = rt::parse_rfc3339(*s);
  if (!t) return drovik::unexpected(err_at(std::string(rt::message(t.error())), n));
  return *t;
}

// Which field a map key names: its index, or -1 for an unknown key (skipped).
int field_index(const Node& k, Form form, const char* const* names, int count) {
  if (k.kind == Node::Str || (form == Form::Msgpack && k.kind == Node::Bin)) {
    for (int i = 0; i < count; ++i)
      if (k.s == names[i]) return i;
    return -1;
  }
  // The key is compared as 64 bits before it is narrowed; cast first, 4294967296 would turn into 0
  // and name the first field. JSON keys are strings, so "3" there is an unknown name and not an
  // index.
  if (form == Form::Msgpack && k.kind == Node::UInt) return k.u < static_cast<uint64_t>(count) ? static_cast<int>(k.u) : -1;
  return -1;
}

// Collects the field values of a record given as a map or an array; nullptr entries never occur
// on success.
template <int N>
Decoded<std::array<const Node*, N>> record_fields(const Node& n, Form form, const char* const* names,
                                                   std::string_view expect, std::string_view expect_n) {
  // The entries point into `n`, which must outlive the result. While a map is read, a null entry
  // means that the field has not been seen yet, which serves both the duplicate and the missing
  // check.
  std::array<const Node*, N> f{};
  if (n.kind == Node::Array) {
    if (n.items.size() < N)
      return drovik::unexpected(err_at("invalid length " + std::to_string(n.items.size()) + ", expected " +
                                    std::string(expect_n), n));
    if (n.items.size() > N)
      return drovik::unexpected(err_at("invalid length " + std::to_string(n.items.size()) + ", expected " +
                                    std::string(expect_n) + " (trailing elements)", n));
    // In the array form the position alone names the field, so the length had to match exactly
    // before this point.
    for (int i = 0; i < N; ++i) f[i] = &n.items[i];
    return f;
  }
  if (n.kind != Node::Map) return drovik::unexpected(invalid_type(n, expect));
  for (const auto& [k, v] : n.members) {
    int i = field_index(k, form, names, N);
    // An unknown field is skipped, so a record with additional fields still reads.
    if (i < 0) continue;
    if (f[i]) return drovik::unexpected(err_at(std::string("duplicate field `") + names[i] + "`", k));
    f[i] = &v;
  }
  // Absence is reported in the order of `names`: if both run_id and state are absent, the error
  // names run_id.
  for (int i = 0; i < N; ++i)
    if (!f[i]) return drovik::unexpected(err_at(std::string("missing field `") + names[i] + "`", n));
  return f;
}

// Maps the tree to the record. The fields are checked in the order of kFieldNames whatever order
// the input has, so with several bad values the earliest field in that order gives the error.
Decoded<WorkflowCheckpoint> read_checkpoint(const Node& n, Form form) {
  auto f = record_fields<6>(n, form, kFieldNames, kExpectRecord, kExpectRecord6);
  if (!f) return drovik::unexpected(f.error());
  WorkflowCheckpoint cp;
  auto name = read_text(*(*f)[0], form);
  if (!name) return drovik::unexpected(name.error());
  cp.workflow_name = std::move(*name);
  auto id = read_uuid(*(*f)[1], form);
  if (!id) return drovik::unexpected(id.error());
  cp.run_id = *id;
  auto ts = read_timestamp(*(*f)[2], form);
  if (!ts) return drovik::unexpected(ts.error());
  cp.timestamp = *ts;
  auto st = read_json_map(*(*f)[3], form);
  if (!st) return drovik::unexpected(st.error());
  cp.state = std::move(*st);
  const Node& evs = *(*f)[4];
  if (evs.kind != Node::Array) return drovik::unexpected(invalid_type(evs, "a sequence"));
  for (const Node& e : evs.items) {
    // Each event may itself be a map or a two-element array, independent of the form of the record
    // around it.
    auto ef = record_fields<2>(e, form, kEventFields, kExpectEvent, kExpectEvent2);
    if (!ef) return drovik::unexpected(ef.error());
    auto type = read_text(*(*ef)[0], form);
    if (!type) return drovik::unexpected(type.error());
    auto data = to_json(*(*ef)[1], form);
    if (!data) return drovik::unexpected(data.error());
    cp.pending_events.push_back(PersistedEvent{std::move(*type), std::move(*data)});
  }
  auto md = read_json_map(*(*f)[5], form);
  if (!md) return drovik::unexpected(md.error());
  cp.metadata = std::move(*md);
  return cp;
}

}  // namespace

// The stored form is written with the shared packer (shortest headers, floats always 64 bits, object members in
// their own ascending order), so its bytes are fixed by the record's content.
void write_stored_head(core::msgpack::Writer& p, const WorkflowCheckpoint& cp) {
  // The six entries are counted here for the whole record, though this function writes only three
  // of them and the key of the fourth. The caller must write the state map next, then call
  // write_stored_events and write the metadata map; otherwise the bytes are not a complete record.
  p.map_header(6);
  p.str(kFieldNames[0]);
  p.str(cp.workflow_name);
  p.str(kFieldNames[1]);
  // Written as raw bytes rather than text; read_uuid takes them back through its 16-byte branch.
  p.bin(std::span<const std::uint8_t>(cp.run_id.bytes.data(), cp.run_id.bytes.size()));
  p.str(kFieldNames[2]);
  p.str(rt::format_rfc3339(cp.timestamp, rt::SecondsFormat::Auto, true));
  p.str(kFieldNames[3]);
}

void write_stored_events(core::msgpack::Writer& p, const WorkflowCheckpoint& cp) {
  p.str(kFieldNames[4]);
  p.array_header(cp.pending_events.size());
  for (const auto& e : cp.pending_events) {
    p.map_header(2);
    p.str(kEventFields[0]);
    p.str(e.event_type);
    p.str(kEventFields[1]);
    p.json(e.data);
  }
  // Ends on a key without its value: the metadata map has to follow directly.
  p.str(kFieldNames[5]);
}

namespace {
// std::map iterates in ascending key order, so equal maps give equal bytes however they were
// filled.
void write_map(core::msgpack::Writer& p, const std::map<std::string, Json>& m) {
  p.map_header(m.size());
  for (const auto& [k, v] : m) {
    p.str(k);
    p.json(v);
  }
}
}  // namespace

Bytes WorkflowCheckpoint::to_msgpack() const {
  core::msgpack::Writer p;
  write_stored_head(p, *this);
  write_map(p, state);
  write_stored_events(p, *this);
  write_map(p, metadata);
  return p.take();
}

// Reads the whole value before judging its kind, so truncated input is reported as such even when
// it does not start with a container.
Decoded<WorkflowCheckpoint> WorkflowCheckpoint::from_msgpack(std::span<const std::uint8_t> bytes) {
  MpReader r(bytes);
  if (bytes.empty()) return drovik::unexpected(err("unexpected end of MessagePack input"));
  uint8_t t = bytes[0];
  // True for the short map and array markers (0x80 to 0x8F, 0x90 to 0x9F) and the longer ones
  // (0xDC to 0xDF). Any other first byte cannot begin a record: 0x05 gives "invalid type: integer
  // `5`, expected struct WorkflowCheckpoint".
  bool container = (t & 0xF0) == 0x80 || (t & 0xF0) == 0x90 || (t >= 0xDC && t <= 0xDF);
  auto n = r.value(0);
  if (!n) return drovik::unexpected(n.error());
  if (!container) return drovik::unexpected(invalid_type(*n, kExpectRecord));
  return read_checkpoint(*n, Form::Msgpack);
}

namespace {

// Where a checkpoint's text holds JSON values that the record takes whole (state values, pending events' data,
// metadata values): the reader keeps positions for the record's own structure, which its errors name, and reads
// those values without them. The places follow the map and the array forms alike; anything else (an unknown field,
// a value of the wrong kind) is read as a plain tree.
namespace places {
// The numbers must stay distinct. The fields take 2 to 7, so state is 5, pending_events 6 and
// metadata 7, and kEvent follows as 8.
constexpr std::uint32_t kPlain = 0, kRoot = 1, kField = 2;  // kField + i: the field kFieldNames[i]
constexpr std::uint32_t kEvent = kField + 6;
constexpr std::uint32_t kValue = rt::kJsonValuePlace;

// Gives the place of a child from its parent's place and its key or index. The payload of an event
// goes kRoot, 6 for "pending_events", kEvent for the element, kValue for "data". Only places that
// read_checkpoint passes straight to to_json may become kValue: a held Node shows kind Nil, so a
// kind check on it would fail.
std::uint32_t child(std::uint32_t parent, bool in_object, std::string_view key, std::size_t index) {
  switch (parent) {
    case kRoot:
      if (in_object) {
        for (std::uint32_t i = 0; i < 6; ++i)
          if (key == kFieldNames[i]) return kField + i;
        return kPlain;
      }
      return index < 6 ? kField + static_cast<std::uint32_t>(index) : kPlain;
    // State given as an array stays plain, so that read_json_map can refuse it with its real kind
    // and position.
    case kField + 3: return in_object ? kValue : kPlain;   // state: {key: value}
    case kField + 4: return in_object ? kPlain : kEvent;   // pending_events: [event, ...]
    case kEvent: return (in_object ? key == kEventFields[1] : index == 1) ? kValue : kPlain;
    case kField + 5: return in_object ? kValue : kPlain;   // metadata: {key: value}
    default: return kPlain;
  }
}
}  // namespace places

constexpr rt::JsonValuePlaces kPlaces{places::kRoot, &places::child};

// Uses the same wording for the place as err_at, so syntax errors and record errors end alike.
DecodeError text_error(const rt::JsonTextError& e) {
  return err(e.message + " at line " + std::to_string(e.pos.line) + " column " + std::to_string(e.pos.column));
}

// `values` must live until this returns, since the Nodes of `root` point into it. The values are
// moved into the record, which afterwards depends on neither argument.
Decoded<WorkflowCheckpoint> json_checkpoint(rt::JsonNode& tree, std::vector<Json>& values) {
  Node root = node_of(tree, values);
  if (root.kind != Node::Map && root.kind != Node::Array) return drovik::unexpected(invalid_type(root, kExpectRecord));
  return read_checkpoint(root, Form::Json);
}

}  // namespace

// The text is read by the reader every JSON path shares, so its syntax errors are worded and placed as theirs.
Decoded<WorkflowCheckpoint> WorkflowCheckpoint::from_json(std::string_view text) {
  auto tree = rt::parse_json_text(text, kPlaces);
  if (!tree) return drovik::unexpected(text_error(tree.error()));
  return json_checkpoint(tree->root, tree->values);
}

Decoded<WorkflowCheckpoint> checkpoint_from_json_tree(std::string_view text) {
  auto tree = rt::parse_json_text(text);
  if (!tree) return drovik::unexpected(text_error(tree.error()));
  // Stays empty: without a place table no value is held apart, and to_json converts the Nodes
  // themselves.
  std::vector<Json> none;
  return json_checkpoint(*tree, none);
}

// JSON text does not pass as MessagePack: its opening '{' is the byte 0x7B, which reads as the
// integer 123, and from_msgpack refuses a record that is no container. The text reader then gets
// the same bytes.
Decoded<WorkflowCheckpoint> decode_stored_checkpoint(std::span<const std::uint8_t> bytes) {
  auto mp = WorkflowCheckpoint::from_msgpack(bytes);
  if (mp) return mp;
  return WorkflowCheckpoint::from_json(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void sort_newest_first(std::vector<WorkflowCheckpoint>& list) {
  // The comparison has to be strict: with >=, two equal timestamps would each come before the
  // other, which std::stable_sort does not allow.
  std::stable_sort(list.begin(), list.end(),
                   [](const WorkflowCheckpoint& a, const WorkflowCheckpoint& b) { return a.timestamp > b.timestamp; });
}

// Joins a prefix for the kind with the payload, so a missing run reads "checkpoint not found: "
// followed by its id. The switch has no default: a new kind needs its own case here, or its text
// has no prefix.
std::string PersistError::display() const {
  std::string_view prefix;
  switch (kind_) {
    case PersistErrorKind::Storage: prefix = "storage error: "; break;
    case PersistErrorKind::Serialization: prefix = "serialization error: "; break;
    case PersistErrorKind::NotFound: prefix = "checkpoint not found: "; break;
    case PersistErrorKind::Database: prefix = "database error: "; break;
    case PersistErrorKind::BinarySerialization: prefix = "binary serialization error: "; break;
    case PersistErrorKind::Redis: prefix = "redis error: "; break;
  }
  return std::string(prefix) + payload_;
}

}  // namespace drovik::persist
