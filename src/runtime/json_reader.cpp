#include "runtime/json_reader.hpp"

#include "runtime/json.hpp"
#include "runtime/json_value.hpp"
#include "runtime/util.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

namespace drovik::rt {
namespace {

using Status = Result<void, JsonTextError>;
using Json = drovik::Json;

// A number read from the text.
struct Number {
  JsonKind kind = JsonKind::UInt;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// Node is JsonNode (the tree with positions) or the dynamic value itself; both read the same text with the same
// errors.
template <class Node>
class Parser {
  static constexpr bool kTree = std::is_same_v<Node, JsonNode>;

 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Node, JsonTextError> parse_document() {
    Node root;
    if (auto st = parse_value(root, 0); !st) return drovik::unexpected(std::move(st).error());
    skip_ws();
    if (i_ < s_.size()) return drovik::unexpected(error_here("trailing characters"));
    return root;
  }

 private:
  JsonPos pos_of(std::size_t idx) const { return {line_, static_cast<std::uint32_t>(idx - line_start_ + 1)}; }
  static JsonTextError error_at(std::string_view msg, JsonPos p) { return {std::string(msg), p}; }
  JsonTextError error_here(std::string_view msg) const { return error_at(msg, pos_of(i_)); }
  // At the end of input: the position of the last character read.
  JsonTextError error_eof(std::string_view msg) const {
    return error_at(msg, JsonPos{line_, static_cast<std::uint32_t>(i_ - line_start_)});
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

  Status parse_value(Node& out, std::size_t depth) {
    skip_ws();
    if (i_ >= s_.size()) return drovik::unexpected(error_eof("EOF while parsing a value"));
    if constexpr (kTree) out.start = pos_of(i_);
    const char c = s_[i_];
    switch (c) {
      case '{':
      case '[':
        if (depth + 1 > kMaxJsonDepth) return drovik::unexpected(error_here("recursion limit exceeded"));
        return c == '{' ? parse_container<true>(out, depth + 1) : parse_container<false>(out, depth + 1);
      case '"':
        if constexpr (kTree) {
          out.kind = JsonKind::String;
          if (auto st = parse_string(out.s); !st) return st;
          out.end = pos_of(i_ - 1);
        } else {
          out = Json::string_t();
          if (auto st = parse_string(out.template get_ref<Json::string_t&>()); !st) return st;
        }
        return {};
      case 't': return parse_literal(out, "true", JsonKind::Bool, true);
      case 'f': return parse_literal(out, "false", JsonKind::Bool, false);
      case 'n': return parse_literal(out, "null", JsonKind::Null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return drovik::unexpected(error_here("expected value"));
    }
  }

  Status parse_literal(Node& out, std::string_view word, JsonKind kind, bool b) {
    for (char w : word) {
      if (i_ >= s_.size()) return drovik::unexpected(error_eof("EOF while parsing a value"));
      if (s_[i_] != w) return drovik::unexpected(error_here("expected ident"));
      ++i_;
    }
    if constexpr (kTree) {
      out.kind = kind;
      out.b = b;
      out.end = pos_of(i_ - 1);
    } else if (kind == JsonKind::Bool) {
      out = b;
    } else {
      out = nullptr;
    }
    return {};
  }

  Status parse_number(Node& out) {
    Number n;
    JsonPos end;
    if (auto st = parse_number(n, end); !st) return st;
    if constexpr (kTree) {
      out.kind = n.kind;
      out.u = n.u;
      out.i = n.i;
      out.f = n.f;
      out.end = end;
    } else if (n.kind == JsonKind::UInt) {
      out = n.u;
    } else if (n.kind == JsonKind::Int) {
      out = n.i;
    } else {
      out = n.f;
    }
    return {};
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  Status parse_number(Number& out, JsonPos& out_end) {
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
    out_end = pos_of(i_ - 1);
    if (integral) {
      if (!negative) {
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(first, last, u);
        if (ec == std::errc() && p == last) {
          out.kind = JsonKind::UInt;
          out.u = u;
          return {};
        }
      } else {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && p == last) {
          if (v == 0) {  // "-0" is the integer 0
            out.kind = JsonKind::UInt;
            out.u = 0;
          } else {
            out.kind = JsonKind::Int;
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
      if (!underflow) return drovik::unexpected(error_at("number out of range", out_end));
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != last || !std::isfinite(d)) {
      return drovik::unexpected(error_at("number out of range", out_end));
    }
    out.kind = JsonKind::Float;
    out.f = d;
    return {};
  }

  Result<std::uint32_t, JsonTextError> hex4() {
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
  Status parse_string(std::string& out) {
    ++i_;
    while (true) {
      skip_plain_run(out);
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
            append_utf8(out, cp);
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

  // Appends the bytes from i_ up to the next quote, backslash, control character or malformed UTF-8 sequence.
  void skip_plain_run(std::string& out) {
    const std::size_t start = i_;
    const std::size_t n = s_.size();
    const auto* u = reinterpret_cast<const unsigned char*>(s_.data());
    while (i_ < n) {
      while (i_ + 8 <= n) {  // eight ASCII bytes at a time
        std::uint64_t w;
        std::memcpy(&w, u + i_, 8);
        if (detail::json_special_word(w)) break;
        i_ += 8;
      }
      if (i_ >= n) break;
      const unsigned char c = u[i_];
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        ++i_;
      } else if (c >= 0x80) {
        const std::size_t len = utf8_len();
        if (len == 0) break;
        i_ += len;
      } else {
        break;
      }
    }
    out.append(s_.data() + start, i_ - start);
  }

  // Arrays and objects of both node types: one loop, the same grammar and the same errors.
  template <bool kObject>
  Status parse_container(Node& out, std::size_t depth) {
    constexpr char kClose = kObject ? '}' : ']';
    constexpr std::string_view kEof = kObject ? "EOF while parsing an object" : "EOF while parsing a list";
    constexpr std::string_view kExpected = kObject ? "expected `,` or `}`" : "expected `,` or `]`";
    if constexpr (kTree) {
      out.kind = kObject ? JsonKind::Object : JsonKind::Array;
    } else if constexpr (kObject) {
      out = Json::object();
    } else {
      out = Json::array();
    }
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) return drovik::unexpected(error_eof(kEof));
    if (s_[i_] == kClose) return close(out);
    [[maybe_unused]] std::conditional_t<kObject, std::string, char> key{};
    while (true) {
      Node* slot = nullptr;
      if constexpr (kObject) {
        skip_ws();
        if (i_ >= s_.size()) return drovik::unexpected(error_eof(kEof));
        if (s_[i_] != '"') return drovik::unexpected(error_here("key must be a string"));
        key.clear();
        if (auto st = parse_string(key); !st) return st;
        const JsonPos key_end = kTree ? pos_of(i_ - 1) : JsonPos{};  // the closing quote
        skip_ws();
        if (i_ >= s_.size()) return drovik::unexpected(error_eof(kEof));
        if (s_[i_] != ':') return drovik::unexpected(error_here("expected `:`"));
        ++i_;
        slot = &new_member(out, std::move(key), key_end);
      } else {
        slot = &new_item(out);
      }
      if (auto st = parse_value(*slot, depth); !st) return st;
      skip_ws();
      if (i_ >= s_.size()) return drovik::unexpected(error_eof(kEof));
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == kClose) return drovik::unexpected(error_here("trailing comma"));
        continue;
      }
      if (s_[i_] == kClose) return close(out);
      return drovik::unexpected(error_here(kExpected));
    }
  }

  // At the closing bracket of an array or object.
  Status close(Node& out) {
    if constexpr (kTree) out.end = pos_of(i_);
    ++i_;
    return {};
  }

  static Node& new_item(Node& array) {
    if constexpr (kTree) {
      return array.items.emplace_back();
    } else {
      return array.template get_ref<Json::array_t&>().emplace_back();
    }
  }

  // The tree keeps every member in source order; the dynamic value keeps the last of a repeated key, and keys in
  // ascending order (what the writer writes) go in at the end without a search.
  Node& new_member(Node& object, std::string&& key, JsonPos key_end) {
    if constexpr (kTree) {
      return object.members.emplace_back(JsonNode::Member{std::move(key), key_end, JsonNode{}}).value;
    } else {
      auto& members = object.template get_ref<Json::object_t&>();
      return members.try_emplace(members.end(), std::move(key))->second;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

}  // namespace

Result<JsonNode, JsonTextError> parse_json_text(std::string_view text) {
  return Parser<JsonNode>(text).parse_document();
}

Result<drovik::Json, JsonTextError> parse_json_value(std::string_view text) {
  return Parser<drovik::Json>(text).parse_document();
}

}  // namespace drovik::rt
