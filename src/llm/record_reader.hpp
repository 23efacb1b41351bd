// One strict reader for every record the model layer (and its neighbours) reads from JSON.
//
// A record is read from a `ValueRef`, which looks either at the engine's dynamic JSON value
// (drovik::Json) or at a `JsonNode` tree parsed from JSON text by `parse_json_text`. The tree
// keeps what the dynamic value loses: member order, repeated keys, and the line and column of
// every value, so that errors of a text read end in " at line L column C".
//
// Reading a record:
//
//   static constexpr FieldSpec kFields[] = {{"id", Presence::Required}, {"size", Presence::Optional}};
//   Thing t;
//   auto st = read_record(v, RecordName::structure("Thing"), kFields, [&](std::size_t i, ValueRef f) {
//     return i == 0 ? read_into(f, t.id) : read_into(f, t.size);
//   });
//
// A record is a mapping by field name (unknown keys skipped, a repeated key fails, missing required
// fields are reported in declared order) or an array of its fields in declared order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/json.hpp"
#include "runtime/json_reader.hpp"

namespace drovik::llm {

// Arrays and objects nest at most this deep in every reader.
inline constexpr std::size_t kMaxJsonDepth = rt::kMaxJsonDepth;

struct DecodeError {
  std::string message;  // full text; for a text read it ends with the position

  bool operator==(const DecodeError&) const = default;
};

template <class T>
using Decoded = drovik::Result<T, DecodeError>;
using DecodeStatus = drovik::Result<void, DecodeError>;

// The tree parsed from JSON text (see runtime/json_reader.hpp).
using SrcPos = rt::JsonPos;
using ValueKind = rt::JsonKind;
using JsonNode = rt::JsonNode;

// Parses one JSON value; only whitespace may follow it ("trailing characters" otherwise).
Decoded<JsonNode> parse_json_text(std::string_view text);

struct ValueMember;

class ValueRef {
 public:
  ValueRef(const drovik::Json& j) : json_(&j) {}  // NOLINT(implicit)
  ValueRef(const JsonNode& n) : node_(&n) {}        // NOLINT(implicit)

  ValueKind kind() const;
  bool is_null() const { return kind() == ValueKind::Null; }
  // True when the value came from JSON text: errors then carry positions.
  bool from_text() const { return node_ != nullptr; }

  bool as_bool() const;
  std::uint64_t as_u64() const;  // UInt
  std::int64_t as_i64() const;   // Int (negative)
  double as_f64() const;         // any number
  std::string_view as_string() const;

  std::size_t size() const;  // elements of an array, members of an object
  ValueRef element(std::size_t i) const;

  using Member = ValueMember;
  std::vector<ValueMember> members() const;  // in source order (a dynamic value: ascending key order)

  // The value as the engine's dynamic JSON value (objects sorted; a repeated key keeps the last).
  drovik::Json to_json() const;

  std::optional<SrcPos> start_pos() const;
  std::optional<SrcPos> end_pos() const;

 private:
  const drovik::Json* json_ = nullptr;
  const JsonNode* node_ = nullptr;
};

struct ValueMember {
  std::string_view key;
  ValueRef value;
  std::optional<SrcPos> key_end;
};

// ---- error texts -------------------------------------------------------------------------------

// Appends " at line L column C" when a position is given.
DecodeError decode_error(std::string message, std::optional<SrcPos> pos = std::nullopt);
// What was found, as in "integer `5`", "string \"x\"", "null", "sequence", "map".
std::string describe_value(ValueRef v);
DecodeError missing_field(std::string_view field, std::optional<SrcPos> pos = std::nullopt);
DecodeError duplicate_field(std::string_view field, std::optional<SrcPos> pos = std::nullopt);
DecodeError invalid_length(std::size_t n, std::string_view expected, std::optional<SrcPos> pos = std::nullopt);
DecodeError invalid_type(ValueRef found, std::string_view expected);
DecodeError invalid_value(std::string_view found, std::string_view expected, std::optional<SrcPos> pos);
DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> variants,
                            std::optional<SrcPos> pos = std::nullopt);

// ---- field values ------------------------------------------------------------------------------

Decoded<std::string> read_string(ValueRef v);
Decoded<bool> read_bool(ValueRef v);
Decoded<std::uint8_t> read_u8(ValueRef v);
Decoded<std::uint16_t> read_u16(ValueRef v);
Decoded<std::uint32_t> read_u32(ValueRef v);
Decoded<std::uint64_t> read_u64(ValueRef v);
Decoded<std::int64_t> read_i64(ValueRef v);
Decoded<double> read_f64(ValueRef v);
Decoded<float> read_f32(ValueRef v);
// A UUID in any of its four text forms, given back hyphenated in lower case.
Decoded<std::string> read_uuid(ValueRef v);

// Stores a read value into `out`, or passes its error on; `out` is untouched on failure.
template <class T>
DecodeStatus take(Decoded<T> r, T& out) {
  if (!r) return drovik::unexpected(std::move(r).error());
  out = std::move(r).value();
  return {};
}

DecodeStatus read_into(ValueRef v, std::string& out);
DecodeStatus read_into(ValueRef v, bool& out);
DecodeStatus read_into(ValueRef v, std::uint8_t& out);
DecodeStatus read_into(ValueRef v, std::uint16_t& out);
DecodeStatus read_into(ValueRef v, std::uint32_t& out);
DecodeStatus read_into(ValueRef v, std::uint64_t& out);
DecodeStatus read_into(ValueRef v, std::int64_t& out);
DecodeStatus read_into(ValueRef v, double& out);
DecodeStatus read_into(ValueRef v, float& out);
DecodeStatus read_into(ValueRef v, drovik::Json& out);  // any value, taken unchanged

// Optional field: null reads as none.
template <class T>
DecodeStatus read_into(ValueRef v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T tmp{};
  if (auto st = read_into(v, tmp); !st) return st;
  out = std::move(tmp);
  return {};
}

// A list: a JSON array, elements read in order; the first failing element ends the read.
template <class T, class F>
Decoded<std::vector<T>> read_list(ValueRef v, F&& read_one) {
  if (v.kind() != ValueKind::Array) return drovik::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  const std::size_t n = v.size();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Decoded<T> r = read_one(v.element(i));
    if (!r) return drovik::unexpected(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

// ---- records -------------------------------------------------------------------------------

enum class Presence : std::uint8_t {
  Required,   // missing key fails; array must reach it
  Optional,   // missing key reads as none; array must still reach it
  Defaulted,  // missing key or end of array keeps the default
};

struct FieldSpec {
  std::string_view name;
  Presence presence = Presence::Required;
};

// "struct X" / "struct variant E::V"; the invalid-length expectation adds " with N elements".
struct RecordName {
  std::string text;
  static RecordName structure(std::string_view name) { return {"struct " + std::string(name)}; }
  static RecordName variant(std::string_view enum_name, std::string_view v) {
    return {"struct variant " + std::string(enum_name) + "::" + std::string(v)};
  }
  std::string with_count(std::size_t n) const;
};

using FieldReader = std::function<DecodeStatus(std::size_t field, ValueRef value)>;

struct RecordOptions {
  bool allow_array = true;            // accept the array form
  std::string_view skip_key;          // a mapping key already consumed (an enumeration's tag)
  std::size_t array_offset = 0;       // array elements already consumed (an enumeration's tag)
};

// Reads a record into whatever `on_field` writes to. Fields not seen keep their initial value.
DecodeStatus read_record(ValueRef v, const RecordName& name, std::span<const FieldSpec> fields,
                         const FieldReader& on_field, const RecordOptions& opts = {});

// An internally tagged enumeration: finds the tag ("type", "kind") in a mapping, or as the first
// element of an array, and gives the variant's index. `enum_text` names the whole value, as in
// "internally tagged enum ImageSource". The variant's fields are then read with `read_record`
// and `variant_fields_options`.
Decoded<std::size_t> read_tag(ValueRef v, std::string_view tag_key, std::string_view enum_text,
                              std::span<const std::string_view> variants);
RecordOptions variant_fields_options(ValueRef v, std::string_view tag_key);

// An externally tagged enumeration: text names a variant; a mapping with exactly one key names the
// variant by the key and holds its data.
struct EnumChoice {
  std::size_t index = 0;
  std::optional<ValueRef> data;  // the single key's value
};
Decoded<EnumChoice> read_external_enum(ValueRef v, std::span<const std::string_view> variants);
// A variant without data, read from either form (its data, when given, must be null).
Decoded<std::size_t> read_unit_enum(ValueRef v, std::span<const std::string_view> variants);

// Reads a whole JSON text with `reader`: positions in errors, only whitespace after the value.
template <class T, class F>
Decoded<T> read_json_text(std::string_view text, F&& reader) {
  auto node = parse_json_text(text);
  if (!node) return drovik::unexpected(std::move(node).error());
  return reader(ValueRef(*node));
}

// ---- writing -------------------------------------------------------------------------------

// A 32-bit float as the number whose shortest decimal reads back as the same float (0.7f gives
// 0.7, not 0.699999988079071); null when not finite.
nlohmann::ordered_json f32_json(float f);
// A 64-bit float; null when not finite.
nlohmann::ordered_json f64_json(double f);
// A dynamic value placed inside a record writer; nested objects stay in ascending key order.
nlohmann::ordered_json dynamic_json(const drovik::Json& j);

}  // namespace drovik::llm
