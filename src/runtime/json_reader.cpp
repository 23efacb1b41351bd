#include "runtime/json_reader.hpp"

#include "runtime/float_tables.hpp"
#include "runtime/json.hpp"
#include "runtime/json_value.hpp"
#include "runtime/utf8.hpp"
#include "runtime/util.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The keys of the object closed last at one depth of a text, so that the next object there, when its keys come in
// the same order (records in a list do), is read without scanning its keys (each is compared as it stands in the
// text) and sorted without comparing them (the moves that sort it are those that sorted the last one).
struct JsonKeyLayout {
  static constexpr std::size_t kKeys = 16;      // objects with more members are not kept
  static constexpr std::size_t kKeyBytes = 31;  // nor those with a longer key or a key with an escape
  std::uint64_t read = 0;                       // the read it belongs to: it holds in that read only
  std::uint8_t size = 0;
  std::uint8_t length[kKeys];  // of each key in text order
  std::uint8_t slot[kKeys];    // where the key at each place in the text sorts to
  std::uint8_t order[kKeys];   // the place in the text of each sorted key
  std::uint32_t want[kKeys];   // of each key in text order: a bit for each byte to compare (its bytes and its quote)
  // The keys in text order: each one's bytes, its closing quote, then zeros.
  alignas(16) char key[kKeys][kKeyBytes + 1];
};

// The members and items of the dynamic value's open containers, kept by each thread, and the key layouts of the
// fast reader's last objects at the first depths.
struct JsonScratch {
  static constexpr std::size_t kLayoutDepths = 16;
  std::vector<JsonMember> members;
  std::vector<Json> items;
  std::vector<JsonKeyLayout> layouts;  // by depth, kLayoutDepths of them once one is kept
  std::uint64_t reads = 0;
};
thread_local JsonScratch t_scratch;

// The members above `base` as an object, taken off the stack: keys in ascending order, the last of a repeated
// key kept. Text the writer wrote is in order already and goes in as it is.
// `ordered`: whether the keys above `base` are strictly ascending already.
Json::object_t take_members(std::vector<JsonMember>& pending, std::size_t base, bool ordered) {
  const auto first = pending.begin() + static_cast<std::ptrdiff_t>(base);
  const auto less = [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; };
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

// Reads one value of `text` from `at` on (its first byte), nested `depth` levels deep, with the reader without
// positions (ValueReader below); `at` moves past it. False where that reader leaves the value to Parser.
bool read_value_at(std::string_view text, std::size_t& at, std::size_t depth, Json& out);

// Node is JsonNode (the tree with positions) or the dynamic value itself; both read the same text with the same
// errors. The tree may be given value places (JsonValuePlaces): the values there are read without positions.
template <class Node>
class Parser {
  static constexpr bool kTree = std::is_same_v<Node, JsonNode>;

 public:
  explicit Parser(std::string_view s) : s_(s) {}
  Parser(std::string_view s, const JsonValuePlaces& places, std::vector<Json>& values)
      : s_(s), places_(&places), values_(&values) {}

  Result<Node, JsonTextError> parse_document() {
    Node root;
    auto st = parse_value(root, 0, places_ != nullptr ? places_->root : 0);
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

  // `place`: of the value in the tree's value places (0 when there are none, or none below it).
  Status parse_value(Node& out, std::size_t depth, std::uint32_t place = 0) {
    skip_ws();
    if (i_ >= s_.size()) return drovik::unexpected(error_eof("EOF while parsing a value"));
    if constexpr (kTree) {
      out.start = pos_of(i_);
      if (place == kJsonValuePlace) {
        if (read_value(out, depth)) return {};
        place = 0;  // read as a tree, as a value elsewhere is
      }
    }
    const char c = s_[i_];
    switch (c) {
      case '{':
      case '[':
        if (depth + 1 > kMaxJsonDepth) return drovik::unexpected(error_here("recursion limit exceeded"));
        return c == '{' ? parse_container<true>(out, depth + 1, place) : parse_container<false>(out, depth + 1, place);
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

  // At the first byte of a value at a value place: the value read without positions into the tree's values, the
  // lines it spans counted. False (nothing read) where the reader without positions leaves it to this one.
  bool read_value(JsonNode& out, std::size_t depth) {
    std::size_t end = i_;
    Json v;
    if (!read_value_at(s_, end, depth, v)) return false;
    // Only whitespace holds line breaks in a text that reads (a string holds no control character).
    const char* const text = s_.data();
    for (const void* nl = std::memchr(text + i_, '\n', end - i_); nl != nullptr;) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - text);
      ++line_;
      line_start_ = at + 1;
      nl = std::memchr(text + at + 1, '\n', end - at - 1);
    }
    i_ = end;
    out.end = pos_of(i_ - 1);
    values_->push_back(std::move(v));
    out.value = static_cast<std::uint32_t>(values_->size());
    return true;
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

  // Length of a well-formed UTF-8 sequence starting at i_, or 0.
  std::size_t utf8_len() const { return utf8::decode(s_, i_).length; }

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
  Status parse_container(Node& out, std::size_t depth, [[maybe_unused]] std::uint32_t place) {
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
        const std::uint32_t inner = place == 0 ? 0 : places_->child(place, true, key, out.members.size());
        Node& slot = out.members.emplace_back(JsonNode::Member{std::move(key), key_end, JsonNode{}}).value;
        if (auto st = parse_value(slot, depth, inner); !st) return st;
      } else if constexpr (kTree) {
        const std::uint32_t inner = place == 0 ? 0 : places_->child(place, false, {}, out.items.size());
        if (auto st = parse_value(out.items.emplace_back(), depth, inner); !st) return st;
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
      const auto first = scratch_.members.begin() + static_cast<std::ptrdiff_t>(base);
      const bool ordered = std::adjacent_find(first, scratch_.members.end(), [](const JsonMember& a, const JsonMember& b) {
                             return !(a.first < b.first);
                           }) == scratch_.members.end();
      out.template get_ref<Json::object_t&>() = take_members(scratch_.members, base, ordered);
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

  std::string_view s_;
  const JsonValuePlaces* places_ = nullptr;
  std::vector<Json>* values_ = nullptr;
  JsonScratch& scratch_ = t_scratch;
  std::size_t members_base_ = scratch_.members.size();
  std::size_t items_base_ = scratch_.items.size();
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

// The dynamic value straight from the text, without positions: for a text that reads without an error, the value
// Parser<Json> makes, each value built in its final place. It stops at the first byte the grammar refuses and at
// what it leaves to Parser<Json> (nesting past the bound, a float out of range), and the caller then reads the
// text again with Parser<Json>, which finds the error and its position: both accept the same texts and give the
// same values, and only the reader with positions keeps lines and columns.
class ValueReader {
 public:
  explicit ValueReader(std::string_view s, std::size_t from = 0)
      : p_(s.data() + from), end_(s.data() + s.size()), items_base_(scratch_.items.size()), read_(++scratch_.reads) {}

  // Whether the text reads; `out` holds the value if so. The stack is left as it was found either way.
  bool read(Json& out) {
    bool ok = value(0, Root{out});
    if (ok) {
      ws();
      ok = p_ == end_;
    }
    scratch_.items.resize(items_base_);
    constexpr std::size_t kKeep = std::size_t{1} << 12;  // a stack that grew larger is given back
    if (scratch_.items.empty() && scratch_.items.capacity() > kKeep) std::vector<Json>().swap(scratch_.items);
    return ok;
  }

  // One value from where the reader starts, nested `depth` levels deep; nothing is asked of what follows it. The
  // offset past it in `text` on success; the stack is left as it was found either way.
  bool read_one(std::string_view text, std::size_t depth, Json& out, std::size_t& end) {
    const bool ok = value(depth, Root{out});
    scratch_.items.resize(items_base_);
    constexpr std::size_t kKeep = std::size_t{1} << 12;  // as read() gives a large stack back
    if (scratch_.items.empty() && scratch_.items.capacity() > kKeep) std::vector<Json>().swap(scratch_.items);
    if (ok) end = static_cast<std::size_t>(p_ - text.data());
    return ok;
  }

 private:
  static bool digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
  static bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

  // Compact text has no whitespace: one look at the next byte decides most calls.
  [[gnu::always_inline]] void ws() {
    if (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ') ws_run();
  }
  void ws_run() {
    while (p_ < end_) {
      const char c = *p_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++p_;
    }
  }

  // `place(args...)` makes the value from `args` where it belongs: the document, a member or an item (types of
  // their own, so that the nesting of containers does not nest template arguments).
  struct Root {
    Json& out;
    template <class... A>
    void operator()(A&&... a) const {
      out = Json(std::forward<A>(a)...);
    }
  };
  struct Member {
    Json::object_t::Container& members;
    std::string_view key;
    template <class... A>
    void operator()(A&&... a) const {
      members.emplace_back(std::piecewise_construct, std::forward_as_tuple(key.data(), key.size()),
                           std::forward_as_tuple(std::forward<A>(a)...));
    }
  };
  struct Item {
    std::vector<Json>& items;
    template <class... A>
    void operator()(A&&... a) const {
      items.emplace_back(std::forward<A>(a)...);
    }
  };

  template <class Place>
  bool value(std::size_t depth, const Place& place) {
    ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view view;
        std::string decoded;
        switch (string(view, decoded)) {
          case 1: place(view); return true;
          case 2: place(std::move(decoded)); return true;
          default: return false;
        }
      }
      case '{':
        if (depth + 1 > kMaxJsonDepth) return false;
        return object(depth + 1, place);
      case '[':
        if (depth + 1 > kMaxJsonDepth) return false;
        return array(depth + 1, place);
      case 't':
        if (!word("true")) return false;
        place(true);
        return true;
      case 'f':
        if (!word("false")) return false;
        place(false);
        return true;
      case 'n':
        if (!word("null")) return false;
        place(nullptr);
        return true;
      default: return number(place);
    }
  }

  template <std::size_t N>
  bool word(const char (&w)[N]) {
    if (static_cast<std::size_t>(end_ - p_) < N - 1 || std::memcmp(p_, w, N - 1) != 0) return false;
    p_ += N - 1;
    return true;
  }

  template <class Place>
  bool number(const Place& place) {
    const char* const start = p_;
    const bool negative = *p_ == '-';
    p_ += negative;
    if (p_ == end_) return false;
    const char* const whole = p_;
    std::uint64_t u = 0;
    bool fits = true;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && digit(*p_)) return false;
    } else if (digit(*p_)) {
      sum_digits(u);
      if (p_ - whole > 19) {  // more digits than 2^64 - 1 has, or as many: again with a check
        fits = p_ - whole == 20;
        u = 0;
        for (const char* d = whole; fits && d < p_; ++d) {
          fits = !__builtin_mul_overflow(u, 10, &u) && !__builtin_add_overflow(u, static_cast<unsigned>(*d - '0'), &u);
        }
      }
    } else {
      return false;
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) {
      // The digits summed on (they wrap past 19 digits, and are then not used) and the power of ten they scale by.
      std::uint64_t w = u;
      std::ptrdiff_t digits = p_ - whole;
      std::int64_t scale = 0;
      if (*p_ == '.') {
        ++p_;
        if (p_ == end_ || !digit(*p_)) return false;
        const char* const fraction = p_;
        sum_digits(w);
        digits += p_ - fraction;
        scale = -(p_ - fraction);
      }
      if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        const bool down = p_ < end_ && *p_ == '-';
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_ || !digit(*p_)) return false;
        std::int64_t e = 0;
        do {
          if (e < 100000) e = e * 10 + (*p_ - '0');
          ++p_;
        } while (p_ < end_ && digit(*p_));
        scale += down ? -e : e;
      }
      // Digits that a double holds exactly, scaled by a power of ten that it holds exactly: one multiplication or
      // division rounds to the nearest double, which is what std::from_chars reads.
      if (digits <= 19) {
        if (w <= std::uint64_t{1} << 53 && scale >= -22 && scale <= 22) {
          static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
          const double m = static_cast<double>(w);
          const double d = scale < 0 ? m / kPow10[-scale] : m * kPow10[scale];
          place(negative ? -d : d);
          return true;
        }
        double d;
        if (w != 0 && scaled(w, scale, d)) {
          place(negative ? -d : d);
          return true;
        }
      }
    } else if (fits && !negative) {
      place(u);
      return true;
    } else if (fits && u == 0) {  // "-0" is the integer 0
      place(std::uint64_t{0});
      return true;
    } else if (fits && u <= std::uint64_t{1} << 63) {
      place(static_cast<std::int64_t>(~u + 1));
      return true;
    }
    // A float, or an integer outside both 64-bit ranges read as one.
    double d = 0;
    const auto [q, ec] = std::from_chars(start, p_, d);
    if (ec != std::errc() || q != p_ || !std::isfinite(d)) return false;  // out of range: Parser<Json> decides
    place(d);
    return true;
  }

  // The bytes of `v` that are not digits: each such byte is not 0, and the lowest one that is not is the first of
  // them in the text (a carry out of a byte runs into the bytes above it, never below).
  static std::uint64_t non_digits(std::uint64_t v) {
    return ((v & 0xF0F0F0F0F0F0F0F0ull) | (((v + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ^
           0x3333333333333333ull;
  }
  // The number that eight digits loaded little-endian (the first one in the lowest byte) write.
  static std::uint32_t eight_digit_value(std::uint64_t v) {
    v -= 0x3030303030303030ull;
    v = v * 10 + (v >> 8);  // each even byte: the two digits from it on
    return static_cast<std::uint32_t>((((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
                                       (((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
                                      32);
  }
  // Sums the digits from p_ on onto `w` (which wraps past 19 digits), up to eight at a time while eight bytes are
  // left: a run of fewer than eight is moved to the top of the word with zeros before it.
  [[gnu::always_inline]] void sum_digits(std::uint64_t& w) {
    if constexpr (std::endian::native == std::endian::little) {
      static constexpr std::uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
      while (end_ - p_ >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p_, 8);
        const std::uint64_t other = non_digits(v);
        if (other == 0) {
          w = w * 100000000 + eight_digit_value(v);
          p_ += 8;
          continue;
        }
        const int n = std::countr_zero(other) / 8;
        if (n != 0) {
          v = v << (64 - 8 * n) | 0x3030303030303030ull >> 8 * n;
          w = w * kPow10[n] + eight_digit_value(v);
          p_ += n;
        }
        return;
      }
    }
    while (p_ < end_ && digit(*p_)) {
      w = w * 10 + static_cast<unsigned>(*p_ - '0');
      ++p_;
    }
  }

  // w * 10^scale rounded to the nearest double (w not 0, of at most 19 digits), or false where the power-of-five
  // tables do not decide it: a value below the normal range or out of range, or one too near a halfway point
  // between two doubles. The product of w with a 125-bit table entry places the exact value within an interval of
  // three units of the product's last bit kept; the result is taken when every value in that interval rounds to it.
  static bool scaled(std::uint64_t w, std::int64_t scale, double& out) {
    using U128 = unsigned __int128;
    if (scale < -341 || scale > 325) return false;
    const int lz = std::countl_zero(w);
    const std::uint64_t wn = w << lz;
    const std::uint64_t* entry;
    std::int64_t exp;  // the value is (exact product / 2^64) * 2^exp
    if (scale >= 0) {  // 5^scale is entry * 2^(pow5bits - 125), the entry rounded down: the value is in [h, h + 2)
      entry = pow5_tables::kPow5[scale];
      exp = 64 + static_cast<std::int64_t>(pow5_tables::pow5bits(static_cast<std::int32_t>(scale))) - 125 + scale - lz;
    } else {  // 5^scale is entry * 2^-(pow5bits + 124), the entry rounded up: the value is in (h - 1, h + 1)
      entry = pow5_tables::kPow5Inv[-scale];
      exp = 64 - static_cast<std::int64_t>(pow5_tables::pow5bits(static_cast<std::int32_t>(-scale))) - 124 + scale - lz;
    }
    const U128 h = static_cast<U128>(wn) * entry[1] + (static_cast<U128>(wn) * entry[0] >> 64);  // 2^123 <= h < 2^125
    const int top = 127 - (static_cast<std::uint64_t>(h >> 64) != 0 ? std::countl_zero(static_cast<std::uint64_t>(h >> 64))
                                                                    : 64 + std::countl_zero(static_cast<std::uint64_t>(h)));
    const int cut = top - 52;  // the bits below the 53 a double keeps
    const U128 block = U128{1} << cut;
    const U128 half = block >> 1;
    const U128 rest = h & (block - 1);
    // The exact value lies in (h - 1, h + 2): it must stay within the same 53 leading bits, off their halfway point.
    if (rest < 1 || rest + 2 >= block || (rest + 2 >= half && rest <= half + 1)) return false;
    std::uint64_t m = static_cast<std::uint64_t>(h >> cut) + (rest > half);
    exp += cut;
    if (m == std::uint64_t{1} << 53) {
      m >>= 1;
      ++exp;
    }
    const std::int64_t biased = exp + 52 + 1023;
    if (biased < 1 || biased > 2046) return false;
    out = std::bit_cast<double>(static_cast<std::uint64_t>(biased) << 52 | (m & ((std::uint64_t{1} << 52) - 1)));
    return true;
  }

  // Length of a well-formed UTF-8 sequence at p_, or 0.
  std::size_t utf8_len() const { return utf8::decode(p_, end_).length; }

  // Moves p_ to the first byte from it on that is not copied as it is (or to the end of the text).
  [[gnu::always_inline]] void to_special() {
#if defined(__SSE2__)
    // Sixteen bytes at a time: a signed compare below ' ' finds control characters and the bytes of multi-byte
    // sequences at once.
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                       _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
      if (const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(special))) {
        p_ += std::countr_zero(mask);
        return;
      }
      p_ += 16;
    }
#endif
    while (end_ - p_ >= 8) {  // eight bytes at a time
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      if (const std::uint64_t special = detail::json_special_mask(w)) {
        if constexpr (std::endian::native == std::endian::little) {
          p_ += std::countr_zero(special) / 8;  // the first byte that needs a look
          return;
        }
        break;
      }
      p_ += 8;
    }
    while (p_ < end_ && plain(static_cast<unsigned char>(*p_))) ++p_;
  }

  // Moves over bytes copied as they are; true at a quote or a backslash, false at the end of the text, at a control
  // character or at a malformed UTF-8 sequence.
  bool scan() {
    while (true) {
      to_special();
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\') return true;
      if (c < 0x80) return false;
      const std::size_t n = utf8_len();
      if (n == 0) return false;
      p_ += n;
    }
  }

  bool hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = *p_++;
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
      v = v * 16 + d;
    }
    return true;
  }

  // At a backslash: appends what the escape stands for.
  bool escape(std::string& out) {
    ++p_;
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': {
        std::uint32_t cp;
        if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t lo;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
      }
      default: return false;
    }
  }

  // At the opening quote; leaves p_ after the closing one. 1: the string is `view`, its bytes in the text as they
  // are; 2: it had escapes and is `decoded`; 0: it does not read.
  int string(std::string_view& view, std::string& decoded) {
    const char* const start = ++p_;
    if (!scan()) return 0;
    if (*p_ == '"') {
      view = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return 1;
    }
    decoded.assign(start, p_);
    while (true) {
      if (!escape(decoded)) return 0;
      const char* const run = p_;
      if (!scan()) return 0;
      decoded.append(run, p_);
      if (*p_ == '"') {
        ++p_;
        return 2;
      }
    }
  }

  // Whether key `a` sorts before key `b` (the first bytes decide most pairs).
  [[gnu::always_inline]] static bool before(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    return a < b;
  }

  // The layout of the object closed last at `depth` in this read, or null.
  JsonKeyLayout* layout_at(std::size_t depth) {
    if (depth >= scratch_.layouts.size() || scratch_.layouts[depth].read != read_) return nullptr;
    return &scratch_.layouts[depth];
  }

  // Whether the text at `at` starts with the key `k` of a layout and its closing quote.
  [[gnu::always_inline]] bool same_key(const char* at, const JsonKeyLayout& layout, std::size_t k) const {
#if defined(__SSE2__)
    if (end_ - at >= 32) {
      const char* const block = layout.key[k];
      const __m128i lo = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)),
                                        _mm_load_si128(reinterpret_cast<const __m128i*>(block)));
      std::uint32_t equal = static_cast<std::uint32_t>(_mm_movemask_epi8(lo));
      const std::uint32_t want = layout.want[k];
      if (want > 0xFFFF) {
        const __m128i hi = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16)),
                                          _mm_load_si128(reinterpret_cast<const __m128i*>(block + 16)));
        equal |= static_cast<std::uint32_t>(_mm_movemask_epi8(hi)) << 16;
      }
      return (equal & want) == want;
    }
#endif
    const std::size_t n = layout.length[k] + std::size_t{1};
    return static_cast<std::size_t>(end_ - at) >= n && std::memcmp(at, layout.key[k], n) == 0;
  }

  // Makes a value in a member made beforehand with a null value, which holds nothing to free.
  struct Slot {
    Json& value;
    template <class... A>
    void operator()(A&&... a) const {
      std::construct_at(&value, std::forward<A>(a)...);
    }
  };

  // How the members in a layout's order ended: all of them and the object closed, a failure, or a key that was not
  // the layout's or a close before its last key: the members read so far are in text order then, and p_ is at that
  // key's quote or at the closing brace.
  enum class LayoutRead { Closed, Failed, Left };

  // At the first key's opening quote, which is the layout's first key: the members, with their keys, are made in
  // sorted order first and each value is then read straight into its slot.
  LayoutRead members_in_layout(std::size_t depth, const JsonKeyLayout& layout, Json::object_t::Container& members) {
    const std::size_t n = layout.size;
    members.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t at = layout.order[k];
      members.emplace_back(std::piecewise_construct, std::forward_as_tuple(layout.key[at], layout.length[at]),
                           std::forward_as_tuple());
    }
    std::size_t read = 0;  // values read
    while (true) {
      p_ += layout.length[read] + std::size_t{2};
      ws();
      if (p_ == end_ || *p_ != ':') return LayoutRead::Failed;
      ++p_;
      if (!value(depth, Slot{members[layout.slot[read]].second})) return LayoutRead::Failed;
      ++read;
      ws();
      if (p_ == end_) return LayoutRead::Failed;
      if (*p_ == ',') {
        ++p_;
        ws();
        if (p_ == end_ || *p_ != '"') return LayoutRead::Failed;
        if (read < n && same_key(p_ + 1, layout, read)) {
          continue;
        }
      } else if (*p_ == '}') {
        if (read == n) {
          ++p_;
          return LayoutRead::Closed;
        }
      } else {
        return LayoutRead::Failed;
      }
      // Not the layout: the members read so far go back into text order.
      Json::object_t::Container in_text;
      in_text.reserve(read + 4);
      for (std::size_t k = 0; k < read; ++k) in_text.push_back(std::move(members[layout.slot[k]]));
      members = std::move(in_text);
      return LayoutRead::Left;
    }
  }

  // Members go straight into the object's own vector, reserved at the size of the object closed last at the same
  // depth (records in a list have the same size: the guess is right from the second one on); one that was not is
  // shrunk to its size at the end, so that every object holds what it needs, as one read through a stack would.
  // An object whose keys start as those of the object closed last at the same depth (kept when it could be) is
  // read in that one's layout while its keys follow it.
  template <class Place>
  bool object(std::size_t depth, const Place& place) {
    ++p_;
    ws();
    if (p_ == end_) return false;
    if (*p_ == '}') {
      ++p_;
      place(Json::object_t());
      return true;
    }
    Json::object_t::Container members;
    bool ordered = true;  // whether the keys ascend strictly
    bool keep = true;     // whether every key can go into a layout
    const JsonKeyLayout* const layout = layout_at(depth);
    if (layout != nullptr && *p_ == '"' && same_key(p_ + 1, *layout, 0)) {
      switch (members_in_layout(depth, *layout, members)) {
        case LayoutRead::Closed:
          if (members.capacity() != members.size()) members.shrink_to_fit();
          place(Json::object_t::from_sorted(std::move(members)));
          return true;
        case LayoutRead::Failed: return false;
        case LayoutRead::Left: ordered = ascending(members); break;
      }
    } else {
      members.reserve(guess_[depth] != 0 ? guess_[depth] : 4);
    }
    std::string decoded;  // a key with escapes
    while (*p_ != '}') {
      if (*p_ != '"') return false;
      std::string_view key;
      const int k = string(key, decoded);
      if (k == 0) return false;
      if (k == 2) key = decoded;
      keep = keep && k == 1 && key.size() <= JsonKeyLayout::kKeyBytes;
      if (!members.empty()) ordered = ordered && before(members.back().first, key);
      ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value(depth, Member{members, key})) return false;
      ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        ws();
        if (p_ == end_) return false;
        if (*p_ == '}') return false;
        continue;
      }
      if (*p_ != '}') return false;
    }
    ++p_;
    guess_[depth] = static_cast<std::uint32_t>(std::min<std::size_t>(members.size(), std::size_t{1} << 16));
    sort_and_learn(members, depth, ordered, keep);
    if (members.capacity() != members.size()) members.shrink_to_fit();
    place(Json::object_t::from_sorted(std::move(members)));
    return true;
  }

  static bool ascending(const Json::object_t::Container& members) {
    for (std::size_t k = 1; k < members.size(); ++k) {
      if (!(members[k - 1].first < members[k].first)) return false;
    }
    return true;
  }

  // Sorts the members (keys ascending, the last of a repeated key kept) and, when they can, keeps their keys and
  // where each sorts to as the layout of `depth`.
  void sort_and_learn(Json::object_t::Container& members, std::size_t depth, bool ordered, bool keep) {
    const std::size_t n = members.size();
    if (!keep || n > JsonKeyLayout::kKeys || depth >= JsonScratch::kLayoutDepths) {
      if (!ordered) sort_members(members);
      return;
    }
    // order[k]: the member that sorts to k, by a stable insertion sort.
    std::uint8_t order[JsonKeyLayout::kKeys];
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t to = k;
      if (!ordered) {
        while (to > 0 && members[k].first < members[order[to - 1]].first) {
          order[to] = order[to - 1];
          --to;
        }
      }
      order[to] = static_cast<std::uint8_t>(k);
    }
    if (!ordered) {
      for (std::size_t k = 1; k < n; ++k) {
        if (members[order[k - 1]].first == members[order[k]].first) {  // a repeated key: no layout
          sort_members(members);
          return;
        }
      }
    }
    // All depths at once: an object being read holds its layout while those below it learn theirs.
    if (scratch_.layouts.empty()) scratch_.layouts.resize(JsonScratch::kLayoutDepths);
    JsonKeyLayout& layout = scratch_.layouts[depth];
    layout.read = read_;
    layout.size = static_cast<std::uint8_t>(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::string& key = members[k].first;
      layout.length[k] = static_cast<std::uint8_t>(key.size());
      std::memset(layout.key[k], 0, sizeof layout.key[k]);
      std::memcpy(layout.key[k], key.data(), key.size());
      layout.key[k][key.size()] = '"';
      layout.want[k] = key.size() + 1 == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << (key.size() + 1)) - 1;
      layout.order[k] = order[k];
      layout.slot[order[k]] = static_cast<std::uint8_t>(k);
    }
    if (ordered) return;
    // Position k takes the member at order[k]: along each cycle of that permutation.
    std::uint32_t done = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (order[k] == k || (done >> k & 1) != 0) continue;
      JsonMember first = std::move(members[k]);
      std::size_t at = k;
      while (true) {
        done |= std::uint32_t{1} << at;
        const std::size_t from = order[at];
        if (from == k) break;
        members[at] = std::move(members[from]);
        at = from;
      }
      members[at] = std::move(first);
    }
  }

  // Keys in ascending order, the last of a repeated key kept.
  static void sort_members(Json::object_t::Container& members) {
    std::stable_sort(members.begin(), members.end(),
                     [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; });
    auto kept = members.begin();
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it + 1 != members.end() && it->first == (it + 1)->first) continue;  // a later one of the same key wins
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
    members.erase(kept, members.end());
  }

  template <class Place>
  bool array(std::size_t depth, const Place& place) {
    ++p_;
    ws();
    if (p_ == end_) return false;
    if (*p_ == ']') {
      ++p_;
      place(Json::array_t());
      return true;
    }
    auto& items = scratch_.items;
    const std::size_t base = items.size();
    while (true) {
      if (!value(depth, Item{items})) return false;
      ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      Json::array_t out;
      out.reserve(items.size() - base);
      out.insert(out.end(), std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(base)),
                 std::make_move_iterator(items.end()));
      items.resize(base);
      place(std::move(out));
      return true;
    }
  }

  const char* p_;
  const char* const end_;
  JsonScratch& scratch_ = t_scratch;
  const std::size_t items_base_;
  const std::uint64_t read_;  // this read's number on the thread: layouts of other reads do not hold
  std::uint32_t guess_[kMaxJsonDepth + 1] = {};  // members of the object closed last at each depth
};

bool read_value_at(std::string_view text, std::size_t& at, std::size_t depth, Json& out) {
  return ValueReader(text, at).read_one(text, depth, out, at);
}

}  // namespace

Result<JsonNode, JsonTextError> parse_json_text(std::string_view text) {
  return Parser<JsonNode>(text).parse_document();
}

Result<JsonTree, JsonTextError> parse_json_text(std::string_view text, const JsonValuePlaces& places) {
  Result<JsonTree, JsonTextError> out(std::in_place);
  auto root = Parser<JsonNode>(text, places, out->values).parse_document();
  if (!root) return drovik::unexpected(std::move(root).error());
  out->root = std::move(*root);
  return out;
}

Result<drovik::Json, JsonTextError> parse_json_value(std::string_view text) {
  Result<drovik::Json, JsonTextError> out(std::in_place);
  if (ValueReader(text).read(*out)) return out;
  return Parser<drovik::Json>(text).parse_document();  // the text has an error: this finds it and its position
}

}  // namespace drovik::rt
