#include "llm/record_reader.hpp"
#include "runtime/util.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace drovik::llm {
namespace {

// ---- JSON text parser ------------------------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Decoded<JsonNode> parse_document() {
    JsonNode root;
    if (auto st = parse_value(root, 0); !st) return drovik::unexpected(std::move(st).error());
    skip_ws();
    if (i_ < s_.size()) return drovik::unexpected(error_here("trailing characters"));
    return root;
  }

 private:
  SrcPos pos_of(std::size_t idx) const {
    return {line_, static_cast<std::uint32_t>(idx - line_start_ + 1)};
  }
  DecodeError error_here(std::string_view msg) const { return decode_error(std::string(msg), pos_of(i_)); }
  DecodeError error_eof(std::string_view msg) const {
    // Position of the last character read.
    SrcPos p{line_, static_cast<std::uint32_t>(i_ - line_start_)};
    return decode_error(std::string(msg), p);
  }

  void skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        break;
      }
      ++i_;
    }
  }

  DecodeStatus parse_value(JsonNode& out, std::size_t depth) {
    skip_ws();
    if (i_ >= s_.size()) return drovik::unexpected(error_eof("EOF while parsing a value"));
    out.start = pos_of(i_);
    const char c = s_[i_];
    switch (c) {
      case '{':
      case '[':
        if (depth + 1 > kMaxJsonDepth) return drovik::unexpected(error_here("recursion limit exceeded"));
        return c == '{' ? parse_object(out, depth + 1) : parse_array(out, depth + 1);
      case '"':
        out.kind = ValueKind::String;
        if (auto st = parse_string(out.s); !st) return st;
        out.end = pos_of(i_ - 1);
        return {};
      case 't': return parse_literal(out, "true", ValueKind::Bool, true);
      case 'f': return parse_literal(out, "false", ValueKind::Bool, false);
      case 'n': return parse_literal(out, "null", ValueKind::Null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return drovik::unexpected(error_here("expected value"));
    }
  }

  DecodeStatus parse_literal(JsonNode& out, std::string_view word, ValueKind kind, bool b) {
    for (char w : word) {
      if (i_ >= s_.size()) return drovik::unexpected(error_eof("EOF while parsing a value"));
      if (s_[i_] != w) return drovik::unexpected(error_here("expected ident"));
      ++i_;
    }
    out.kind = kind;
    out.b = b;
    out.end = pos_of(i_ - 1);
    return {};
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  DecodeStatus parse_number(JsonNode& out) {
    const std::size_t begin = i_;
    bool negative = false, integral = true;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= s_.size()) return drovik::unexpected(error_eof("EOF while parsing a value"));
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < s_.size() && digit(s_[i_])) return drovik::unexpected(error_here("invalid number"));
    } else if (digit(s_[i_])) {
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    } else {
      return drovik::unexpected(error_here("invalid number"));
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (i_ >= s_.size()) return drovik::unexpected(error_eof("EOF while parsing a value"));
      if (!digit(s_[i_])) return drovik::unexpected(error_here("invalid number"));
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return drovik::unexpected(error_eof("EOF while parsing a value"));
      if (!digit(s_[i_])) return drovik::unexpected(error_here("invalid number"));
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    const char* first = s_.data() + begin;
    const char* last = s_.data() + i_;
    out.end = pos_of(i_ - 1);
    if (integral) {
      if (!negative) {
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(first, last, u);
        if (ec == std::errc() && p == last) {
          out.kind = ValueKind::UInt;
          out.u = u;
          return {};
        }
      } else {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && p == last) {
          if (v == 0) {  // "-0" is the integer 0
            out.kind = ValueKind::UInt;
            out.u = 0;
          } else {
            out.kind = ValueKind::Int;
            out.i = v;
          }
          return {};
        }
      }
      // Out of the 64-bit ranges: the number is read as a float.
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // Too small reads as zero; too large fails.
      const std::string_view tok(first, static_cast<std::size_t>(last - first));
      const std::size_t e = tok.find_first_of("eE");
      const std::string_view mant = tok.substr(tok[0] == '-' ? 1 : 0);
      const bool underflow = e != std::string_view::npos ? tok[e + 1] == '-' : mant.substr(0, 2) == "0.";
      if (!underflow) return drovik::unexpected(decode_error("number out of range", out.end));
      d = negative ? -0.0 : 0.0;
    } else if (p != last || !std::isfinite(d)) {
      return drovik::unexpected(decode_error("number out of range", out.end));
    }
    out.kind = ValueKind::Float;
    out.f = d;
    return {};
  }

  static void put_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  Decoded<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return drovik::unexpected(error_eof("EOF while parsing a string"));
      const char c = s_[i_];
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
      else return drovik::unexpected(error_here("invalid escape"));
      v = v * 16 + d;
      ++i_;
    }
    return v;
  }

  // Length of a valid UTF-8 sequence starting at i_, or 0.
  std::size_t utf8_len() const {
    const auto b0 = static_cast<unsigned char>(s_[i_]);
    auto cont = [&](std::size_t k) {
      return i_ + k < s_.size() && (static_cast<unsigned char>(s_[i_ + k]) & 0xC0) == 0x80;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      const auto b1 = static_cast<unsigned char>(s_[i_ + 1]);
      if (b0 == 0xE0 && b1 < 0xA0) return 0;
      if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogates
      return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      const auto b1 = static_cast<unsigned char>(s_[i_ + 1]);
      if (b0 == 0xF0 && b1 < 0x90) return 0;
      if (b0 == 0xF4 && b1 >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  // At the opening quote; leaves i_ after the closing quote.
  DecodeStatus parse_string(std::string& out) {
    ++i_;
    while (true) {
      if (i_ >= s_.size()) return drovik::unexpected(error_eof("EOF while parsing a string"));
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) {
        return drovik::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return drovik::unexpected(error_eof("EOF while parsing a string"));
        const char e = s_[i_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            auto h = hex4();
            if (!h) return drovik::unexpected(std::move(h).error());
            std::uint32_t cp = *h;
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return drovik::unexpected(error_here("lone leading surrogate in hex escape"));
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                return drovik::unexpected(error_here("unexpected end of hex escape"));
              }
              i_ += 2;
              auto lo = hex4();
              if (!lo) return drovik::unexpected(std::move(lo).error());
              if (*lo < 0xDC00 || *lo > 0xDFFF) {
                return drovik::unexpected(error_here("lone leading surrogate in hex escape"));
              }
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            put_utf8(out, cp);
            break;
          }
          default: --i_; return drovik::unexpected(error_here("invalid escape"));
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      const std::size_t n = utf8_len();
      if (n == 0) return drovik::unexpected(error_here("invalid unicode code point"));
      out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  DecodeStatus parse_array(JsonNode& out, std::size_t depth) {
    out.kind = ValueKind::Array;
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) return drovik::unexpected(error_eof("EOF while parsing a list"));
    if (s_[i_] == ']') {
      out.end = pos_of(i_++);
      return {};
    }
    while (true) {
      out.items.emplace_back();
      if (auto st = parse_value(out.items.back(), depth); !st) return st;
      skip_ws();
      if (i_ >= s_.size()) return drovik::unexpected(error_eof("EOF while parsing a list"));
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ']') return drovik::unexpected(error_here("trailing comma"));
        continue;
      }
      if (s_[i_] == ']') {
        out.end = pos_of(i_++);
        return {};
      }
      return drovik::unexpected(error_here("expected `,` or `]`"));
    }
  }

  DecodeStatus parse_object(JsonNode& out, std::size_t depth) {
    out.kind = ValueKind::Object;
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) return drovik::unexpected(error_eof("EOF while parsing an object"));
    if (s_[i_] == '}') {
      out.end = pos_of(i_++);
      return {};
    }
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) return drovik::unexpected(error_eof("EOF while parsing an object"));
      if (s_[i_] != '"') return drovik::unexpected(error_here("key must be a string"));
      out.members.emplace_back();
      JsonNode::Member& m = out.members.back();
      if (auto st = parse_string(m.key); !st) return st;
      m.key_end = pos_of(i_ - 1);
      skip_ws();
      if (i_ >= s_.size()) return drovik::unexpected(error_eof("EOF while parsing an object"));
      if (s_[i_] != ':') return drovik::unexpected(error_here("expected `:`"));
      ++i_;
      if (auto st = parse_value(m.value, depth); !st) return st;
      skip_ws();
      if (i_ >= s_.size()) return drovik::unexpected(error_eof("EOF while parsing an object"));
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') return drovik::unexpected(error_here("trailing comma"));
        continue;
      }
      if (s_[i_] == '}') {
        out.end = pos_of(i_++);
        return {};
      }
      return drovik::unexpected(error_here("expected `,` or `}`"));
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

nlohmann::json node_to_json(const JsonNode& n) {
  switch (n.kind) {
    case ValueKind::Null: return nullptr;
    case ValueKind::Bool: return n.b;
    case ValueKind::UInt: return n.u;
    case ValueKind::Int: return n.i;
    case ValueKind::Float: return n.f;
    case ValueKind::String: return n.s;
    case ValueKind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& it : n.items) a.push_back(node_to_json(it));
      return a;
    }
    case ValueKind::Object: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& m : n.members) o[m.key] = node_to_json(m.value);
      return o;
    }
  }
  return nullptr;
}

std::string float_text(double f) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f);
  std::string s(buf, p);
  if (std::isfinite(f) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string quoted(std::string_view s) { return rt::debug_quote(s); }

std::optional<SrcPos> report_pos(ValueRef v) {
  if (v.kind() == ValueKind::Array || v.kind() == ValueKind::Object) return v.start_pos();
  return v.end_pos();
}

template <class U>
Decoded<U> read_unsigned(ValueRef v, std::string_view type_name) {
  switch (v.kind()) {
    case ValueKind::UInt: {
      const std::uint64_t u = v.as_u64();
      if (u > std::numeric_limits<U>::max()) {
        return drovik::unexpected(invalid_value("integer `" + std::to_string(u) + "`", type_name, v.end_pos()));
      }
      return static_cast<U>(u);
    }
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
  std::string_view body = s;
  if (body.size() >= 9 && body.substr(0, 9) == "urn:uuid:") body.remove_prefix(9);
  else if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
  std::string hex;
  if (body.size() == 32) {
    hex = std::string(body);
  } else if (body.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash) {
        if (body[i] != '-') {
          reason = "invalid group separator at " + std::to_string(i + 1);
          return std::nullopt;
        }
      } else {
        hex.push_back(body[i]);
      }
    }
  } else {
    reason = "invalid length: expected length 32 for simple format, found " + std::to_string(s.size());
    return std::nullopt;
  }
  for (char c : hex) {
    if (!is_hex(c)) {
      reason = std::string("invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `") + c + "`";
      return std::nullopt;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i]))));
  }
  return out;
}

}  // namespace

Decoded<JsonNode> parse_json_text(std::string_view text) { return Parser(text).parse_document(); }

// ---- ValueRef ----------------------------------------------------------------------------------

ValueKind ValueRef::kind() const {
  if (node_) return node_->kind;
  switch (json_->type()) {
    case nlohmann::json::value_t::boolean: return ValueKind::Bool;
    case nlohmann::json::value_t::number_unsigned: return ValueKind::UInt;
    case nlohmann::json::value_t::number_integer:
      return json_->get<std::int64_t>() < 0 ? ValueKind::Int : ValueKind::UInt;
    case nlohmann::json::value_t::number_float: return ValueKind::Float;
    case nlohmann::json::value_t::string: return ValueKind::String;
    case nlohmann::json::value_t::array: return ValueKind::Array;
    case nlohmann::json::value_t::object: return ValueKind::Object;
    default: return ValueKind::Null;
  }
}

bool ValueRef::as_bool() const { return node_ ? node_->b : json_->get<bool>(); }

std::uint64_t ValueRef::as_u64() const {
  if (node_) return node_->u;
  if (json_->is_number_unsigned()) return json_->get<std::uint64_t>();
  return static_cast<std::uint64_t>(json_->get<std::int64_t>());
}

std::int64_t ValueRef::as_i64() const { return node_ ? node_->i : json_->get<std::int64_t>(); }

double ValueRef::as_f64() const {
  switch (kind()) {
    case ValueKind::UInt: return static_cast<double>(as_u64());
    case ValueKind::Int: return static_cast<double>(as_i64());
    default: return node_ ? node_->f : json_->get<double>();
  }
}

std::string_view ValueRef::as_string() const {
  if (node_) return node_->s;
  return json_->get_ref<const std::string&>();
}

std::size_t ValueRef::size() const {
  if (node_) return node_->kind == ValueKind::Array ? node_->items.size() : node_->members.size();
  return json_->size();
}

ValueRef ValueRef::element(std::size_t i) const {
  if (node_) return ValueRef(node_->items[i]);
  return ValueRef((*json_)[i]);
}

std::vector<ValueRef::Member> ValueRef::members() const {
  std::vector<Member> out;
  if (node_) {
    out.reserve(node_->members.size());
    for (const auto& m : node_->members) out.push_back(Member{m.key, ValueRef(m.value), m.key_end});
  } else {
    out.reserve(json_->size());
    for (auto it = json_->begin(); it != json_->end(); ++it) {
      out.push_back(Member{it.key(), ValueRef(it.value()), std::nullopt});
    }
  }
  return out;
}

nlohmann::json ValueRef::to_json() const { return node_ ? node_to_json(*node_) : *json_; }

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
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return drovik::unexpected(invalid_value("integer `" + std::to_string(u) + "`", "i64", v.end_pos()));
      }
      return static_cast<std::int64_t>(u);
    }
    case ValueKind::Int: return v.as_i64();
    default: return drovik::unexpected(invalid_type(v, "i64"));
  }
}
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
Decoded<std::string> read_uuid(ValueRef v) {
  if (v.kind() != ValueKind::String) return drovik::unexpected(invalid_type(v, "a UUID string"));
  std::string reason;
  auto c = canonical_uuid(v.as_string(), reason);
  if (!c) return drovik::unexpected(decode_error("UUID parsing failed: " + reason, v.end_pos()));
  return *c;
}

namespace {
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
DecodeStatus read_into(ValueRef v, nlohmann::json& out) {
  out = v.to_json();
  return {};
}

// ---- records ------------------------------------------------------------------------------------

std::string RecordName::with_count(std::size_t n) const {
  return text + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

DecodeStatus read_record(ValueRef v, const RecordName& name, std::span<const FieldSpec> fields,
                         const FieldReader& on_field, const RecordOptions& opts) {
  const std::size_t n = fields.size();
  if (v.kind() == ValueKind::Object) {
    std::vector<bool> seen(n, false);
    for (const auto& m : v.members()) {
      if (!opts.skip_key.empty() && m.key == opts.skip_key) continue;
      std::size_t idx = n;
      for (std::size_t k = 0; k < n; ++k) {
        if (fields[k].name == m.key) {
          idx = k;
          break;
        }
      }
      if (idx == n) continue;  // unknown keys are skipped with their values
      if (seen[idx]) return drovik::unexpected(duplicate_field(m.key, m.key_end));
      seen[idx] = true;
      if (auto st = on_field(idx, m.value); !st) return st;
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (!seen[k] && fields[k].presence == Presence::Required) {
        return drovik::unexpected(missing_field(fields[k].name, v.end_pos()));
      }
    }
    return {};
  }
  if (v.kind() == ValueKind::Array && opts.allow_array) {
    const std::size_t len = v.size();
    const std::size_t off = std::min(opts.array_offset, len);
    const std::size_t avail = len - off;
    for (std::size_t k = 0; k < n; ++k) {
      if (k < avail) {
        if (auto st = on_field(k, v.element(off + k)); !st) return st;
      } else if (fields[k].presence != Presence::Defaulted) {
        return drovik::unexpected(invalid_length(k, name.with_count(n), v.end_pos()));
      }
    }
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
      if (tag) return drovik::unexpected(duplicate_field(tag_key, m.key_end));
      tag = m.value;
    }
    if (!tag) return drovik::unexpected(missing_field(tag_key, v.end_pos()));
  } else if (v.kind() == ValueKind::Array) {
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

RecordOptions variant_fields_options(ValueRef v, std::string_view tag_key) {
  RecordOptions o;
  if (v.kind() == ValueKind::Object) o.skip_key = tag_key;
  else o.array_offset = 1;
  return o;
}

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
  if (c->data && !c->data->is_null()) return drovik::unexpected(invalid_type(*c->data, "unit variant"));
  return c->index;
}

// ---- writing ------------------------------------------------------------------------------------

nlohmann::ordered_json f32_json(float f) {
  if (!std::isfinite(f)) return nullptr;
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, p, d);
  return d;
}

nlohmann::ordered_json f64_json(double f) {
  if (!std::isfinite(f)) return nullptr;
  return f;
}

nlohmann::ordered_json dynamic_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = dynamic_json(it.value());
      return o;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const auto& e : j) a.push_back(dynamic_json(e));
      return a;
    }
    case nlohmann::json::value_t::boolean: return j.get<bool>();
    case nlohmann::json::value_t::number_unsigned: return j.get<std::uint64_t>();
    case nlohmann::json::value_t::number_integer: return j.get<std::int64_t>();
    case nlohmann::json::value_t::number_float: return f64_json(j.get<double>());
    case nlohmann::json::value_t::string: return j.get_ref<const std::string&>();
    default: return nullptr;
  }
}

}  // namespace drovik::llm
