#include "runtime/json_reader.hpp"

#include "runtime/json.hpp"
#include "runtime/json_value.hpp"
#include "runtime/util.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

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

using JsonMember = Json::object_t::value_type;

// The members and items of the dynamic value's open containers, kept by each thread.
struct JsonScratch {
  std::vector<JsonMember> members;
  std::vector<Json> items;
};
thread_local JsonScratch t_scratch;

// Node is JsonNode (the tree with positions) or the dynamic value itself; both read the same text with the same
// errors.
template <class Node>
class Parser {
  static constexpr bool kTree = std::is_same_v<Node, JsonNode>;

 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Node, JsonTextError> parse_document() {
    Node root;
    auto st = parse_value(root, 0);
    if constexpr (!kTree) release_scratch();
    if (!st) return drovik::unexpected(std::move(st).error());
    skip_ws();
    if (i_ < s_.size()) return drovik::unexpected(error_here("trailing characters"));
    return root;
  }

 private:
  // After a document: what a failed one left on the stacks is dropped, and a stack that grew large is given back.
  void release_scratch() {
    constexpr std::size_t kKeep = std::size_t{1} << 12;
    scratch_.members.resize(members_base_);
    scratch_.items.resize(items_base_);
    if (scratch_.members.empty() && scratch_.members.capacity() > kKeep) std::vector<JsonMember>().swap(scratch_.members);
    if (scratch_.items.empty() && scratch_.items.capacity() > kKeep) std::vector<Json>().swap(scratch_.items);
  }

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
        if (const std::uint64_t special = detail::json_special_mask(w)) {
          // Straight to the first byte that needs a look (the rest of a short string is skipped in one step).
          if constexpr (std::endian::native == std::endian::little) {
            i_ += static_cast<std::size_t>(std::countr_zero(special)) / 8;
          }
          break;
        }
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
    }
    // The dynamic value's members and items wait on the scratch stacks until the container closes, so that it is
    // allocated once at its size.
    [[maybe_unused]] const std::size_t base = kTree ? 0 : kObject ? scratch_.members.size() : scratch_.items.size();
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) return drovik::unexpected(error_eof(kEof));
    if (s_[i_] == kClose) return close<kObject>(out, base);
    [[maybe_unused]] std::conditional_t<kObject, std::string, char> key{};
    while (true) {
      [[maybe_unused]] JsonPos key_end{};
      if constexpr (kObject) {
        skip_ws();
        if (i_ >= s_.size()) return drovik::unexpected(error_eof(kEof));
        if (s_[i_] != '"') return drovik::unexpected(error_here("key must be a string"));
        key.clear();
        if (auto st = parse_string(key); !st) return st;
        if constexpr (kTree) key_end = pos_of(i_ - 1);  // the closing quote
        skip_ws();
        if (i_ >= s_.size()) return drovik::unexpected(error_eof(kEof));
        if (s_[i_] != ':') return drovik::unexpected(error_here("expected `:`"));
        ++i_;
      }
      if constexpr (kTree && kObject) {
        Node& slot = out.members.emplace_back(JsonNode::Member{std::move(key), key_end, JsonNode{}}).value;
        if (auto st = parse_value(slot, depth); !st) return st;
      } else if constexpr (kTree) {
        if (auto st = parse_value(out.items.emplace_back(), depth); !st) return st;
      } else {
        Json value;
        if (auto st = parse_value(value, depth); !st) return st;
        if constexpr (kObject) {
          scratch_.members.emplace_back(std::move(key), std::move(value));
        } else {
          scratch_.items.push_back(std::move(value));
        }
      }
      skip_ws();
      if (i_ >= s_.size()) return drovik::unexpected(error_eof(kEof));
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == kClose) return drovik::unexpected(error_here("trailing comma"));
        continue;
      }
      if (s_[i_] == kClose) return close<kObject>(out, base);
      return drovik::unexpected(error_here(kExpected));
    }
  }

  // At the closing bracket of an array or object; the dynamic value's container takes what waits above `base`.
  template <bool kObject>
  Status close(Node& out, std::size_t base) {
    if constexpr (kTree) {
      out.end = pos_of(i_);
    } else if constexpr (kObject) {
      out = Json(Json::value_t::object);
      out.template get_ref<Json::object_t&>() = take_members(scratch_.members, base);
    } else {
      auto& pending = scratch_.items;
      Json::array_t items;
      items.reserve(pending.size() - base);
      items.insert(items.end(), std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(base)),
                   std::make_move_iterator(pending.end()));
      pending.resize(base);
      out = Json(Json::value_t::array);
      out.template get_ref<Json::array_t&>() = std::move(items);
    }
    ++i_;
    return {};
  }

  // The members above `base` as an object, taken off the stack: keys in ascending order, the last of a repeated
  // key kept. Text the writer wrote is in order already and goes in as it is.
  static Json::object_t take_members(std::vector<JsonMember>& pending, std::size_t base) {
    const auto first = pending.begin() + static_cast<std::ptrdiff_t>(base);
    const auto less = [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; };
    bool ordered = true;
    for (auto it = first; it + 1 < pending.end(); ++it) {
      if (!less(*it, *(it + 1))) {
        ordered = false;
        break;
      }
    }
    Json::object_t::Container members;
    if (ordered) {
      members.reserve(static_cast<std::size_t>(pending.end() - first));
      members.insert(members.end(), std::make_move_iterator(first), std::make_move_iterator(pending.end()));
    } else {
      std::stable_sort(first, pending.end(), less);
      std::size_t unique = 0;
      for (auto it = first; it < pending.end(); ++it) unique += it + 1 == pending.end() || it->first != (it + 1)->first;
      members.reserve(unique);
      for (auto it = first; it < pending.end(); ++it) {
        if (it + 1 < pending.end() && it->first == (it + 1)->first) continue;  // a later one of the same key wins
        members.push_back(std::move(*it));
      }
    }
    pending.resize(base);
    return Json::object_t::from_sorted(std::move(members));
  }

  std::string_view s_;
  JsonScratch& scratch_ = t_scratch;
  std::size_t members_base_ = scratch_.members.size();
  std::size_t items_base_ = scratch_.items.size();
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
