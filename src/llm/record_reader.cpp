/*
 * Decodes JSON into typed fields and builds the error texts for input that does not fit. ValueRef
 * gives one view over a dynamic value or a parsed tree, and the scalar readers, read_record and
 * the enumeration readers go through it, so both sources follow the same rules. Errors come back
 * as values, and the first one ends the read. Positions exist just for parsed text and are added
 * to the message in decode_error. The functions at the end go the other way and produce ordered
 * JSON for writers.
 */
#include "llm/record_reader.hpp"
#include "runtime/json.hpp"
#include "runtime/util.hpp"
#include "runtime/shortest_float.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace drovik::llm {
namespace {

// Copies a parsed tree into a dynamic value by recursion, dropping positions and source order. The
// depth of the recursion follows the nesting of the tree.
drovik::Json node_to_json(const JsonNode& n) {
  switch (n.kind) {
    case ValueKind::Null: return nullptr;
    case ValueKind::Bool: return n.b;
    case ValueKind::UInt: return n.u;
    case ValueKind::Int: return n.i;
    case ValueKind::Float: return n.f;
    case ValueKind::String: return n.s;
    case ValueKind::Array: {
      drovik::Json a = drovik::Json::array();
      // Taking the underlying container allows one reservation up front instead of repeated growth
      // while the elements are added.
      auto& items = a.get_ref<drovik::Json::array_t&>();
      items.reserve(n.items.size());
      for (const auto& it : n.items) items.push_back(node_to_json(it));
      return a;
    }
    case ValueKind::Object: {
      drovik::Json o = drovik::Json::object();
      auto& members = o.get_ref<drovik::Json::object_t&>();
      members.reserve(n.members.size());
      // Keys in ascending order go in at the end without a search; a repeated key keeps the last value.
      for (const auto& m : n.members) members.insert_or_assign(members.end(), m.key, node_to_json(m.value));
      return o;
    }
  }
  return nullptr;
}

std::string float_text(double f) {
  return rt::shortest_float_text(f);
}

std::string quoted(std::string_view s) { return rt::debug_quote(s); }

// A wrong-type error on an array or object points at its opening, since its end may be many lines
// further on; a scalar is reported at its end. A dynamic value gives no position.
std::optional<SrcPos> report_pos(ValueRef v) {
  if (v.kind() == ValueKind::Array || v.kind() == ValueKind::Object) return v.start_pos();
  return v.end_pos();
}

// Shared by read_u8 to read_u64. A number outside the range of U is an invalid value, while a
// float or any non-number is an invalid type, so 3.0 is refused rather than converted.
template <class U>
Decoded<U> read_unsigned(ValueRef v, std::string_view type_name) {
  switch (v.kind()) {
    case ValueKind::UInt: {
      const std::uint64_t u = v.as_u64();
      // The check has to come before the narrowing cast: 300 read as u8 fails here with "invalid
      // value: integer `300`, expected u8" instead of wrapping to 44.
      if (u > std::numeric_limits<U>::max()) {
        return drovik::unexpected(invalid_value("integer `" + std::to_string(u) + "`", type_name, v.end_pos()));
      }
      return static_cast<U>(u);
    }
    // Int holds negative numbers, as ValueRef::kind sorts them, so no unsigned type can take one.
    case ValueKind::Int:
      return drovik::unexpected(
          invalid_value("integer `" + std::to_string(v.as_i64()) + "`", type_name, v.end_pos()));
    default: return drovik::unexpected(invalid_type(v, type_name));
  }
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Canonical form of a UUID text in one of its four forms, or an error reason.
std::optional<std::string> canonical_uuid(std::string_view s, std::string& reason) {
  // At most one wrapper is removed: the urn prefix, matched in lower case, or a pair of braces
  // around exactly 36 characters. What remains must be 32 or 36 characters long.
  std::string_view body = s;
  if (body.size() >= 9 && body.substr(0, 9) == "urn:uuid:") body.remove_prefix(9);
  else if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
  std::string hex;
  if (body.size() == 32) {
    hex = std::string(body);
  } else if (body.size() == 36) {
    // In the 36-character form, indexes 8, 13, 18 and 23 must be hyphens. The other 32 characters
    // are collected unchecked and tested below, so a hyphen in a wrong place fails as an invalid
    // character.
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash) {
        if (body[i] != '-') {
          // The position is 1-based and counted after the wrapper was removed, so a wrong first
          // separator is reported at 9.
          reason = "invalid group separator at " + std::to_string(i + 1);
          return std::nullopt;
        }
      } else {
        hex.push_back(body[i]);
      }
    }
  } else {
    // The length reported is that of the whole input, including any wrapper.
    reason = "invalid length: expected length 32 for simple format, found " + std::to_string(s.size());
    return std::nullopt;
  }
  for (char c : hex) {
    if (!is_hex(c)) {
      reason = std::string("invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `") + c + "`";
      return std::nullopt;
    }
  }
  // Both forms have become 32 hex digits by now. Hyphens go in before digits 8, 12, 16 and 20,
  // giving groups of 8, 4, 4, 4 and 12.
  std::string out;
  for (std::size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i]))));
  }
  return out;
}

}  // namespace

// The runtime parser's message and position are joined here, so syntax errors end in the same way
// as the field errors raised later.
Decoded<JsonNode> parse_json_text(std::string_view text) {
  auto r = rt::parse_json_text(text);
  if (!r) return drovik::unexpected(decode_error(std::move(r.error().message), r.error().pos));
  return std::move(*r);
}

// ---- ValueRef ----------------------------------------------------------------------------------

ValueKind ValueRef::kind() const {
  // Exactly one of the two pointers is set by the constructors, so a null node_ means that json_
  // is valid. The accessors below rely on this too.
  if (node_) return node_->kind;
  switch (json_->type()) {
    case drovik::Json::value_t::boolean: return ValueKind::Bool;
    case drovik::Json::value_t::number_unsigned: return ValueKind::UInt;
    case drovik::Json::value_t::number_integer:
      // A dynamic value built from a signed integer can hold a non-negative number, such as 5 from
      // an int. Calling it UInt leaves Int for negatives, which the integer readers depend on.
      return json_->get<std::int64_t>() < 0 ? ValueKind::Int : ValueKind::UInt;
    case drovik::Json::value_t::number_float: return ValueKind::Float;
    case drovik::Json::value_t::string: return ValueKind::String;
    case drovik::Json::value_t::array: return ValueKind::Array;
    case drovik::Json::value_t::object: return ValueKind::Object;
    // Null ends up here together with the library's binary and discarded types.
    default: return ValueKind::Null;
  }
}

bool ValueRef::as_bool() const { return node_ ? node_->b : json_->get<bool>(); }

// Call this when kind() is UInt. The signed branch serves non-negative numbers stored as signed,
// so the cast keeps their value.
std::uint64_t ValueRef::as_u64() const {
  if (node_) return node_->u;
  if (json_->is_number_unsigned()) return json_->get<std::uint64_t>();
  return static_cast<std::uint64_t>(json_->get<std::int64_t>());
}

std::int64_t ValueRef::as_i64() const { return node_ ? node_->i : json_->get<std::int64_t>(); }

double ValueRef::as_f64() const {
  // Integers are fetched through their own accessor and then converted, because a tree node keeps
  // each kind of number in a separate field. Above 2^53 the result may be rounded:
  // 9007199254740993 becomes 9007199254740992.
  switch (kind()) {
    case ValueKind::UInt: return static_cast<double>(as_u64());
    case ValueKind::Int: return static_cast<double>(as_i64());
    default: return node_ ? node_->f : json_->get<double>();
  }
}

// The view borrows from the value being read, so it must not outlive that value.
std::string_view ValueRef::as_string() const {
  if (node_) return node_->s;
  return json_->get_ref<const std::string&>();
}

std::size_t ValueRef::size() const {
  // For a tree node, any kind other than Array is measured by its members, so callers check the
  // kind first.
  if (node_) return node_->kind == ValueKind::Array ? node_->items.size() : node_->members.size();
  return json_->size();
}

// There is no bounds check: the value must be an array and i must be below size().
ValueRef ValueRef::element(std::size_t i) const {
  if (node_) return ValueRef(node_->items[i]);
  return ValueRef((*json_)[i]);
}

// Builds a new vector on each call, but its keys and values still refer to the underlying JSON.
// They stay usable after the vector is gone, as long as that JSON lives.
std::vector<ValueRef::Member> ValueRef::members() const {
  std::vector<Member> out;
  if (node_) {
    out.reserve(node_->members.size());
    for (const auto& m : node_->members) out.push_back(Member{m.key, ValueRef(m.value), m.key_end});
  } else {
    out.reserve(json_->size());
    for (auto it = json_->begin(); it != json_->end(); ++it) {
      // A dynamic value has no source positions, so a duplicate or unknown key error from it
      // carries none.
      out.push_back(Member{it.key(), ValueRef(it.value()), std::nullopt});
    }
  }
  return out;
}

drovik::Json ValueRef::to_json() const { return node_ ? node_to_json(*node_) : *json_; }

std::optional<SrcPos> ValueRef::start_pos() const {
  if (node_) return node_->start;
  return std::nullopt;
}
std::optional<SrcPos> ValueRef::end_pos() const {
  if (node_) return node_->end;
  return std::nullopt;
}

// ---- errors -----------------------------------------------------------------------------------

DecodeError decode_error(std::string message, std::optional<SrcPos> pos) {
  if (pos) message += " at line " + std::to_string(pos->line) + " column " + std::to_string(pos->column);
  return DecodeError{std::move(message)};
}

// Scalars are shown with their value, while arrays and objects give just their kind, which keeps
// messages short for large input.
std::string describe_value(ValueRef v) {
  switch (v.kind()) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case ValueKind::UInt: return "integer `" + std::to_string(v.as_u64()) + "`";
    case ValueKind::Int: return "integer `" + std::to_string(v.as_i64()) + "`";
    case ValueKind::Float: return "floating point `" + float_text(v.as_f64()) + "`";
    case ValueKind::String: return "string " + quoted(v.as_string());
    case ValueKind::Array: return "sequence";
    case ValueKind::Object: return "map";
  }
  return "null";
}

DecodeError missing_field(std::string_view field, std::optional<SrcPos> pos) {
  return decode_error("missing field `" + std::string(field) + "`", pos);
}
DecodeError duplicate_field(std::string_view field, std::optional<SrcPos> pos) {
  return decode_error("duplicate field `" + std::string(field) + "`", pos);
}
DecodeError invalid_length(std::size_t n, std::string_view expected, std::optional<SrcPos> pos) {
  return decode_error("invalid length " + std::to_string(n) + ", expected " + std::string(expected), pos);
}
DecodeError invalid_type(ValueRef found, std::string_view expected) {
  return decode_error("invalid type: " + describe_value(found) + ", expected " + std::string(expected),
                      report_pos(found));
}
DecodeError invalid_value(std::string_view found, std::string_view expected, std::optional<SrcPos> pos) {
  return decode_error("invalid value: " + std::string(found) + ", expected " + std::string(expected), pos);
}
// The wording depends on the number of variants: two give "expected `a` or `b`", three give
// "expected one of `a`, `b`, `c`", in the order of the span.
DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> variants,
                            std::optional<SrcPos> pos) {
  std::string msg = "unknown variant `" + std::string(name) + "`, ";
  if (variants.empty()) {
    msg += "there are no variants";
  } else if (variants.size() == 1) {
    msg += "expected `" + std::string(variants[0]) + "`";
  } else if (variants.size() == 2) {
    msg += "expected `" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
  } else {
    msg += "expected one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i) msg += ", ";
      msg += "`" + std::string(variants[i]) + "`";
    }
  }
  return decode_error(std::move(msg), pos);
}

// ---- field values -----------------------------------------------------------------------------

Decoded<std::string> read_string(ValueRef v) {
  // There is no coercion: a number or a boolean is refused even though it could be turned into
  // text.
  if (v.kind() != ValueKind::String) return drovik::unexpected(invalid_type(v, "a string"));
  return std::string(v.as_string());
}
Decoded<bool> read_bool(ValueRef v) {
  if (v.kind() != ValueKind::Bool) return drovik::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}
Decoded<std::uint8_t> read_u8(ValueRef v) { return read_unsigned<std::uint8_t>(v, "u8"); }
Decoded<std::uint16_t> read_u16(ValueRef v) { return read_unsigned<std::uint16_t>(v, "u16"); }
Decoded<std::uint32_t> read_u32(ValueRef v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Decoded<std::uint64_t> read_u64(ValueRef v) { return read_unsigned<std::uint64_t>(v, "u64"); }
Decoded<std::int64_t> read_i64(ValueRef v) {
  switch (v.kind()) {
    case ValueKind::UInt: {
      const std::uint64_t u = v.as_u64();
      // An unsigned value may exceed the signed maximum, so it is tested before the cast:
      // 9223372036854775807 passes and 9223372036854775808 is an invalid value.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return drovik::unexpected(invalid_value("integer `" + std::to_string(u) + "`", "i64", v.end_pos()));
      }
      return static_cast<std::int64_t>(u);
    }
    case ValueKind::Int: return v.as_i64();
    default: return drovik::unexpected(invalid_type(v, "i64"));
  }
}
// Integers are accepted as well, so 1 and 1.0 both read as 1.0; numeric text such as "1" is an
// invalid type.
Decoded<double> read_f64(ValueRef v) {
  switch (v.kind()) {
    case ValueKind::UInt:
    case ValueKind::Int:
    case ValueKind::Float: return v.as_f64();
    default: return drovik::unexpected(invalid_type(v, "f64"));
  }
}
Decoded<float> read_f32(ValueRef v) {
  switch (v.kind()) {
    case ValueKind::UInt:
    case ValueKind::Int:
    case ValueKind::Float: return static_cast<float>(v.as_f64());
    default: return drovik::unexpected(invalid_type(v, "f32"));
  }
}
// A non-string fails on its type before parsing; a string that is not a UUID fails with the reason
// set by canonical_uuid.
Decoded<std::string> read_uuid(ValueRef v) {
  if (v.kind() != ValueKind::String) return drovik::unexpected(invalid_type(v, "a UUID string"));
  std::string reason;
  auto c = canonical_uuid(v.as_string(), reason);
  if (!c) return drovik::unexpected(decode_error("UUID parsing failed: " + reason, v.end_pos()));
  return *c;
}

namespace {
// Common body of the read_into overloads. The destination is written after the read has succeeded,
// so a failure leaves its earlier value in place.
template <class T, class F>
DecodeStatus assign(F&& read, ValueRef v, T& out) {
  auto r = read(v);
  if (!r) return drovik::unexpected(std::move(r).error());
  out = std::move(r).value();
  return {};
}
}  // namespace

DecodeStatus read_into(ValueRef v, std::string& out) { return assign(read_string, v, out); }
DecodeStatus read_into(ValueRef v, bool& out) { return assign(read_bool, v, out); }
DecodeStatus read_into(ValueRef v, std::uint8_t& out) { return assign(read_u8, v, out); }
DecodeStatus read_into(ValueRef v, std::uint16_t& out) { return assign(read_u16, v, out); }
DecodeStatus read_into(ValueRef v, std::uint32_t& out) { return assign(read_u32, v, out); }
DecodeStatus read_into(ValueRef v, std::uint64_t& out) { return assign(read_u64, v, out); }
DecodeStatus read_into(ValueRef v, std::int64_t& out) { return assign(read_i64, v, out); }
DecodeStatus read_into(ValueRef v, double& out) { return assign(read_f64, v, out); }
DecodeStatus read_into(ValueRef v, float& out) { return assign(read_f32, v, out); }
// Every kind is accepted, null included, so this overload has no failure result.
DecodeStatus read_into(ValueRef v, drovik::Json& out) {
  out = v.to_json();
  return {};
}

// ---- records ------------------------------------------------------------------------------------

std::string RecordName::with_count(std::size_t n) const {
  // Gives, for example, "struct Thing with 1 element" or "struct Thing with 3 elements".
  return text + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Passes each field's index in `fields` and its value to on_field, whose first error ends the
// read. Fields handled before that error have already been stored, so the target may be partly
// filled after a failure.
DecodeStatus read_record(ValueRef v, const RecordName& name, std::span<const FieldSpec> fields,
                         const FieldReader& on_field, const RecordOptions& opts) {
  const std::size_t n = fields.size();
  if (v.kind() == ValueKind::Object) {
    std::vector<bool> seen(n, false);
    for (const auto& m : v.members()) {
      // An empty skip_key means that nothing is skipped. The test comes before the field lookup,
      // so a tag key is not delivered as a field even if a field has the same name.
      if (!opts.skip_key.empty() && m.key == opts.skip_key) continue;
      std::size_t idx = n;
      for (std::size_t k = 0; k < n; ++k) {
        if (fields[k].name == m.key) {
          idx = k;
          break;
        }
      }
      if (idx == n) continue;  // unknown keys are skipped with their values
      // Each key is checked before its value is read, so the second occurrence is not passed to
      // on_field.
      if (seen[idx]) return drovik::unexpected(duplicate_field(m.key, m.key_end));
      seen[idx] = true;
      if (auto st = on_field(idx, m.value); !st) return st;
    }
    // Missing fields are looked for after the whole mapping was read, so a bad value or a repeated
    // key is reported first. A key with a null value counts as seen.
    for (std::size_t k = 0; k < n; ++k) {
      if (!seen[k] && fields[k].presence == Presence::Required) {
        return drovik::unexpected(missing_field(fields[k].name, v.end_pos()));
      }
    }
    return {};
  }
  if (v.kind() == ValueKind::Array && opts.allow_array) {
    const std::size_t len = v.size();
    // Clamping the offset keeps the subtraction from wrapping when the array is shorter than the
    // part already consumed.
    const std::size_t off = std::min(opts.array_offset, len);
    const std::size_t avail = len - off;
    for (std::size_t k = 0; k < n; ++k) {
      if (k < avail) {
        if (auto st = on_field(k, v.element(off + k)); !st) return st;
      } else if (fields[k].presence != Presence::Defaulted) {
        // The length counts fields after the offset. With three Required fields and the array [1,
        // 2], k is 2 and the error reads "invalid length 2", expecting "with 3 elements".
        // Defaulted fields past the end are passed over.
        return drovik::unexpected(invalid_length(k, name.with_count(n), v.end_pos()));
      }
    }
    // Surplus elements are refused once the known fields were read. Text input points at the first
    // extra element; a dynamic value reports its full length, including any consumed tag.
    if (avail > n) {
      if (v.from_text()) return drovik::unexpected(decode_error("trailing characters", v.element(off + n).start_pos()));
      return drovik::unexpected(invalid_length(len, "fewer elements in array"));
    }
    return {};
  }
  return drovik::unexpected(invalid_type(v, name.text));
}

Decoded<std::size_t> read_tag(ValueRef v, std::string_view tag_key, std::string_view enum_text,
                              std::span<const std::string_view> variants) {
  std::optional<ValueRef> tag;
  if (v.kind() == ValueKind::Object) {
    for (const auto& m : v.members()) {
      if (m.key != tag_key) continue;
      // The scan does not stop at the first tag, because a second one must fail rather than be
      // ignored.
      if (tag) return drovik::unexpected(duplicate_field(tag_key, m.key_end));
      tag = m.value;
    }
    if (!tag) return drovik::unexpected(missing_field(tag_key, v.end_pos()));
  } else if (v.kind() == ValueKind::Array) {
    // An empty array has no first element to act as the tag, so it is reported as a missing field
    // and element(0) is not reached.
    if (v.size() == 0) return drovik::unexpected(missing_field(tag_key, v.end_pos()));
    tag = v.element(0);
  } else {
    return drovik::unexpected(invalid_type(v, enum_text));
  }
  if (tag->kind() != ValueKind::String) return drovik::unexpected(invalid_type(*tag, "variant identifier"));
  const std::string_view name = tag->as_string();
  for (std::size_t k = 0; k < variants.size(); ++k) {
    if (variants[k] == name) return k;
  }
  return drovik::unexpected(unknown_variant(name, variants, tag->end_pos()));
}

// Must get the same value that read_tag examined: the mapping form hides the tag by key, the array
// form by starting at element 1.
RecordOptions variant_fields_options(ValueRef v, std::string_view tag_key) {
  RecordOptions o;
  if (v.kind() == ValueKind::Object) o.skip_key = tag_key;
  else o.array_offset = 1;
  return o;
}

// The returned data refers into the value behind v, which must outlive the EnumChoice. Plain text
// gives no data, while {"a": null} gives data that is null.
Decoded<EnumChoice> read_external_enum(ValueRef v, std::span<const std::string_view> variants) {
  auto find = [&](std::string_view name, std::optional<SrcPos> pos) -> Decoded<std::size_t> {
    for (std::size_t k = 0; k < variants.size(); ++k) {
      if (variants[k] == name) return k;
    }
    return drovik::unexpected(unknown_variant(name, variants, pos));
  };
  if (v.kind() == ValueKind::String) {
    auto idx = find(v.as_string(), v.end_pos());
    if (!idx) return drovik::unexpected(std::move(idx).error());
    return EnumChoice{*idx, std::nullopt};
  }
  if (v.kind() == ValueKind::Object) {
    // The size test also guarantees that members[0] exists below. Empty mappings and those with
    // several keys fail at the start of the mapping.
    if (v.size() != 1) return drovik::unexpected(invalid_value("map", "map with a single key", v.start_pos()));
    const auto members = v.members();
    auto idx = find(members[0].key, members[0].key_end);
    if (!idx) return drovik::unexpected(std::move(idx).error());
    return EnumChoice{*idx, members[0].value};
  }
  return drovik::unexpected(invalid_type(v, "string or map"));
}

Decoded<std::size_t> read_unit_enum(ValueRef v, std::span<const std::string_view> variants) {
  auto c = read_external_enum(v, variants);
  if (!c) return drovik::unexpected(std::move(c).error());
  // Both "a" and {"a": null} name the same variant, while {"a": 1} fails with "invalid type:
  // integer `1`, expected unit variant".
  if (c->data && !c->data->is_null()) return drovik::unexpected(invalid_type(*c->data, "unit variant"));
  return c->index;
}

// ---- writing ------------------------------------------------------------------------------------

nlohmann::ordered_json f32_json(float f) {
  // JSON has no number form for infinity or NaN, so these are turned into null before the shortest
  // form is computed.
  if (!std::isfinite(f)) return nullptr;
  return rt::f32_shortest(f);
}

nlohmann::ordered_json f64_json(double f) {
  if (!std::isfinite(f)) return nullptr;
  return f;
}

// Rebuilds the value recursively, since the two JSON types keep their objects in different
// containers. Members are added in iteration order, which the ordered type preserves.
nlohmann::ordered_json dynamic_json(const drovik::Json& j) {
  switch (j.type()) {
    case drovik::Json::value_t::object: {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = dynamic_json(it.value());
      return o;
    }
    case drovik::Json::value_t::array: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const auto& e : j) a.push_back(dynamic_json(e));
      return a;
    }
    case drovik::Json::value_t::boolean: return j.get<bool>();
    case drovik::Json::value_t::number_unsigned: return j.get<std::uint64_t>();
    case drovik::Json::value_t::number_integer: return j.get<std::int64_t>();
    // Going through f64_json turns a non-finite number into null at any depth.
    case drovik::Json::value_t::number_float: return f64_json(j.get<double>());
    case drovik::Json::value_t::string: return j.get_ref<const std::string&>();
    default: return nullptr;
  }
}

}  // namespace drovik::llm
