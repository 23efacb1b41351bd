/*
 * Writes stored entries as compact JSON text and reads them back. The writers append to one output
 * string, with write_json_value recursing through arrays and objects and passing strings and
 * floats to their own helpers. stored_entry_json does not check nesting itself, so a store has to
 * ask unreadable_when_stored first. parse_stored_entry is the way back, and its field table has to
 * name the same members as the writer.
 */
#include "memory/entry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "llm/record_reader.hpp"

namespace drovik::memory {

namespace {

// Takes the shortest round-trip digits and the exponent from to_chars, then lays them out anew.
// 1234.5 arrives as 1.2345e+03, becomes digits 12345 with exponent 3, and leaves as 1234.5.
void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  // The sign is taken from the text, not from a comparison with zero, so negative zero keeps it
  // and prints as -0.0.
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  auto epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos))
    if (c != '.') digits += c;
  // Going through an int drops the plus sign and the zero padding of the exponent: e-07 ends up as
  // e-7.
  int exp = std::atoi(std::string(s.substr(epos + 1)).c_str());
  if (neg) out += '-';
  double mag = std::fabs(d);
  if (mag == 0.0 || (mag >= 1e-5 && mag < 1e16)) {
    int n = static_cast<int>(digits.size());
    if (mag == 0.0) {
      out += "0.0";
    } else if (exp >= 0) {
      // No digit falls behind the point, so zeros fill up to the exponent and .0 marks the value
      // as a float: 1e15 has the one digit 1 and gets 15 zeros.
      if (n <= exp + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exp + 1 - n), '0');
        out += ".0";
      } else {
        out += digits.substr(0, static_cast<std::size_t>(exp + 1));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(exp + 1));
      }
    } else {
      out += "0.";
      // 0.00012 has digits 12 and exponent -4, hence three zeros after the point.
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  out += std::to_string(exp < 0 ? -exp : exp);
}

}  // namespace

void write_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // With a signed char, bytes of multi-byte UTF-8 would be negative and pass the control
    // character test below; as unsigned they are copied unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void write_json_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    // Kept apart from the signed case so that values above the signed 64-bit maximum print
    // correctly.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_float: write_double(out, v.get<double>()); break;
    case Json::value_t::string: write_json_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& x : v) {
        if (!first) out += ',';
        first = false;
        write_json_value(out, x);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      // Nothing is sorted here; the key order of the text is the iteration order of the Json
      // object.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, it.key());
        out += ':';
        write_json_value(out, it.value());
      }
      out += '}';
      break;
    }
    default: out += "null"; break;
  }
}

namespace {
// Nesting depth of a value (a scalar 0, [] 1, [[1]] 2), counted up to `cap` + 1 at most.
std::size_t depth_of(const Json& v, std::size_t cap) {
  if (!v.is_array() && !v.is_object()) return 0;
  // Stops without looking at the children, which bounds the recursion however deep the value is.
  // For [[[1]]] with cap 1, the inner call returns 1 and the result is 2, meaning over the cap.
  if (cap == 0) return 1;
  std::size_t deepest = 0;
  for (const auto& item : v) {
    deepest = std::max(deepest, depth_of(item, cap - 1));
    // Once a child reaches cap the result is already cap + 1, so the other children cannot change
    // it.
    if (deepest >= cap) break;
  }
  return deepest + 1;
}
}  // namespace

std::optional<MemoryError> unreadable_when_stored(const StoredEntry& e) {
  // Passing the limit as the cap is enough: a value that nests too deeply comes back as limit + 1,
  // whatever its real depth.
  if (depth_of(e.metadata, kMaxStoredMetadataDepth) <= kMaxStoredMetadataDepth) return std::nullopt;
  return memory_error_from_json("recursion limit exceeded: metadata nests deeper than the " +
                                std::to_string(kMaxStoredMetadataDepth) + " levels a stored entry reads back");
}

std::string stored_entry_json(const StoredEntry& e) {
  std::string out;
  out.reserve(128 + e.text.size());
  // An absent value is written as null, not left out, so the text has all seven members for every
  // entry.
  auto opt = [&](const std::optional<std::string>& s) {
    if (s) write_json_string(out, *s);
    else out += "null";
  };
  out += "{\"id\":";
  write_json_string(out, e.id);
  out += ",\"text\":";
  write_json_string(out, e.text);
  out += ",\"elid\":";
  opt(e.elid);
  out += ",\"simhash_hex\":";
  opt(e.simhash_hex);
  out += ",\"text_simhash\":";
  out += std::to_string(e.text_simhash);
  out += ",\"bands\":[";
  for (std::size_t i = 0; i < e.bands.size(); ++i) {
    if (i) out += ',';
    write_json_string(out, e.bands[i]);
  }
  out += "],\"metadata\":";
  write_json_value(out, e.metadata);
  out += '}';
  return out;
}

drovik::Result<StoredEntry, std::string> parse_stored_entry(std::string_view text) {
  using namespace drovik::llm;
  // The position in this table is the index i that the switch below receives, so the two have to
  // change together. Metadata, the last one, is handled by the default case.
  static constexpr FieldSpec kFields[] = {
      {"id", Presence::Required},          {"text", Presence::Required},
      {"elid", Presence::Optional},        {"simhash_hex", Presence::Optional},
      {"text_simhash", Presence::Required}, {"bands", Presence::Required},
      {"metadata", Presence::Required},
  };
  static const RecordName kName = RecordName::structure("StoredEntry");
  auto r = read_json_text<StoredEntry>(text, [&](ValueRef v) -> Decoded<StoredEntry> {
    StoredEntry e;
    auto st = read_record(v, kName, kFields, [&](std::size_t i, ValueRef f) -> DecodeStatus {
      switch (i) {
        case 0: return read_into(f, e.id);
        case 1: return read_into(f, e.text);
        case 2: return read_into(f, e.elid);
        case 3: return read_into(f, e.simhash_hex);
        case 4: return read_into(f, e.text_simhash);
        case 5: {
          auto l = read_list<std::string>(f, [](ValueRef x) { return read_string(x); });
          return take(std::move(l), e.bands);
        }
        default: return read_into(f, e.metadata);
      }
    });
    if (!st) return drovik::unexpected(std::move(st).error());
    return e;
  });
  // Callers get just the message text of the reader's error.
  if (!r) return drovik::unexpected(std::move(r).error().message);
  return std::move(r).value();
}

}  // namespace drovik::memory
