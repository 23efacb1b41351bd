#pragma once
// The hand-laid JSON text writer of the snapshot forms: compact, or pretty with two-space indentation, object
// members in the order they are written. Each snapshot form brings its own number text for finite floats, or takes
// std::to_chars's shortest digits with ".0" added where they have no point or exponent (ToCharsFloats,
// runtime/shortest_float.hpp); the compact values of such a form are written by the engine's JSON writer, which
// gives the same text (runtime/json_records_text.hpp).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/json_records_text.hpp"
#include "runtime/shortest_float.hpp"
#include "runtime/utf8.hpp"
namespace drovik::core {

// Text that belongs at byte `at` of a writer's text, left out of it (see JsonOut::splice).
struct JsonSplice {
  std::size_t at;
  std::string_view text;
};

class JsonOut {
 public:
  using FloatText = std::string (*)(double);

  struct ToCharsFloats {};

  JsonOut(bool pretty, FloatText float_text) : pretty_(pretty), float_text_(float_text) { s_.reserve(128); }
  JsonOut(bool pretty, ToCharsFloats) : JsonOut(pretty, &rt::shortest_float_text) { to_chars_floats_ = true; }
  std::string take() { return std::move(s_); }
  void reserve(std::size_t n) { s_.reserve(n); }
  bool pretty() const { return pretty_; }
  // What the text written so far holds, for making a str of it without looking at its bytes once more.
  const rt::utf8::Census& census() const { return census_; }

  void raw(std::string_view t) {
    census_.add_unchecked(t);
    s_ += t;
  }
  // Text whose strings hold what `census` says.
  void raw(std::string_view t, const rt::utf8::Census& census) {
    census_.add(census);
    s_ += t;
  }
  // As raw(t, census), with `t` left out of the text and noted in `splices` at its place instead (it must outlive
  // the text's use): for a reader that puts the parts together itself.
  void splice(std::string_view t, const rt::utf8::Census& census, std::vector<JsonSplice>& splices) {
    census_.add(census);
    splices.push_back(JsonSplice{s_.size(), t});
  }
  void str(std::string_view t) {
    static constexpr char hex[] = "0123456789abcdef";
    s_ += '"';
    std::size_t run = 0;  // start of the bytes not yet copied: runs that need no escape are copied whole
    for (std::size_t i = 0; i < t.size(); ++i) {
      const auto c = static_cast<unsigned char>(t[i]);
      if (c >= 0x80) {  // copied as it stands; counted when it begins a well-formed sequence
        const std::size_t len = rt::utf8::decode(t, i).length;
        if (len == 0) {
          census_.unchecked = true;
          continue;
        }
        census_.add(c, len);
        i += len - 1;
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      s_.append(t.data() + run, i - run);
      run = i + 1;
      switch (c) {
        case '"': s_ += "\\\""; break;
        case '\\': s_ += "\\\\"; break;
        case '\b': s_ += "\\b"; break;
        case '\t': s_ += "\\t"; break;
        case '\n': s_ += "\\n"; break;
        case '\f': s_ += "\\f"; break;
        case '\r': s_ += "\\r"; break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
          s_.append(esc, 6);
        }
      }
    }
    s_.append(t.data() + run, t.size() - run);
    s_ += '"';
  }
  // Containers: open(c, n), then item(first) before each element / key(k, first) before each
  // member, then close(c, n).
  void open(char c, std::size_t n) {
    s_ += c;
    if (n != 0) ++level_;
  }
  void close(char c, std::size_t n) {
    if (n != 0) {
      --level_;
      newline();
    }
    s_ += c;
  }
  void item(bool first) {
    if (!first) s_ += ',';
    newline();
  }
  void key(std::string_view k, bool first) {
    item(first);
    str(k);
    s_ += pretty_ ? ": " : ":";
  }
  // Non-finite floats are written as null.
  void number(double d) { raw(std::isfinite(d) ? float_text_(d) : "null"); }

  void json(const drovik::Json& v) {
    using T = drovik::Json::value_t;
    if (!pretty_ && to_chars_floats_ && v.is_structured()) {
      rt::append_json_text_as_records(s_, v, std::numeric_limits<std::size_t>::max(), census_);
      return;
    }
    switch (v.type()) {
      case T::boolean: return raw(v.get<bool>() ? "true" : "false");
      case T::number_unsigned: return raw(std::to_string(v.get<std::uint64_t>()));
      case T::number_integer: return raw(std::to_string(v.get<std::int64_t>()));
      case T::number_float: return number(v.get<double>());
      case T::string: return str(v.get_ref<const std::string&>());
      case T::array: {
        open('[', v.size());
        bool first = true;
        for (const auto& e : v) {
          item(first);
          first = false;
          json(e);
        }
        return close(']', v.size());
      }
      case T::object: {
        open('{', v.size());
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          key(it.key(), first);
          first = false;
          json(it.value());
        }
        return close('}', v.size());
      }
      default: return raw("null");  // null, discarded, binary
    }
  }

  // Compact with ToCharsFloats: writes `v` unless it holds more than `max_levels` levels of containers (0 for a
  // scalar), counted as it is written; false then, with nothing written. Other forms check the levels beforehand.
  bool json_within(const drovik::Json& v, std::size_t max_levels) {
    if (!pretty_ && to_chars_floats_ && v.is_structured())
      return rt::append_json_text_as_records(s_, v, max_levels, census_);
    json(v);
    return true;
  }

  // A nested text written by another writer of the same layout: indented to this level.
  void nested(std::string_view text) {
    if (!pretty_) return raw(text);
    census_.add_unchecked(text);
    const std::string pad(2 * level_, ' ');
    for (char c : text) {
      s_ += c;
      if (c == '\n') s_ += pad;
    }
  }

 private:
  void newline() {
    if (!pretty_) return;
    s_ += '\n';
    s_.append(2 * level_, ' ');
  }
  std::string s_;
  bool pretty_;
  FloatText float_text_;
  bool to_chars_floats_ = false;
  std::size_t level_ = 0;
  rt::utf8::Census census_;
};

}  // namespace drovik::core
