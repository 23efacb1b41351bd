// A small MessagePack packer and a bounds-checked cursor for reading.
//
// The packer always takes the smallest family that holds a value, writes floats as float 64 and
// never writes extension values, so that the bytes of a record are fixed by its content. The
// reader never trusts a declared length: every payload is checked against the remaining input,
// and containers are counted against a nesting budget by the caller (`enter` / `leave`).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "runtime/json.hpp"

namespace drovik::core::msgpack {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Writing

class Writer {
 public:
  Writer() { buf_.resize(128); }

  void nil() { put(0xc0); }
  void boolean(bool b) { put(b ? 0xc3 : 0xc2); }
  void uint(std::uint64_t n) {
    if (n <= 0x7f) return put(static_cast<std::uint8_t>(n));
    uint_long(n);
  }
  void sint(std::int64_t n) {  // non-negative values take the unsigned families
    if (n >= 0) return uint(static_cast<std::uint64_t>(n));
    negative(n);
  }
  void f64(double d);
  void str(std::string_view s) {
    std::size_t n = s.size();
    if (n >= 32) return str_long(s);
    std::uint8_t* out = room(n + 1);
    out[0] = static_cast<std::uint8_t>(0xa0 + n);
    std::memcpy(out + 1, s.data(), n);
    len_ += n + 1;
  }
  void bin(std::span<const std::uint8_t> b);
  void array_header(std::size_t n) {
    if (n < 16) return put(static_cast<std::uint8_t>(0x90 + n));
    len_header(n, 0x90, 16, 0, 0xdc, 0xdd);
  }
  void map_header(std::size_t n) {
    if (n < 16) return put(static_cast<std::uint8_t>(0x80 + n));
    len_header(n, 0x80, 16, 0, 0xde, 0xdf);
  }
  // A dynamic JSON value: null, bool, integers, float 64, str, array, map (keys in the value's
  // own, ascending, order).
  void json(const drovik::Json& v);
  void raw(std::uint8_t byte) { put(byte); }

  // The bytes written; the writer is left empty.
  Bytes take() {
    buf_.resize(len_);
    len_ = 0;
    return std::move(buf_);
  }

 private:
  // Room for `n` more bytes after the ones written (the buffer at least doubles when it grows).
  std::uint8_t* room(std::size_t n) {
    if (buf_.size() - len_ < n) [[unlikely]] grow(n);
    return buf_.data() + len_;
  }
  void put(std::uint8_t byte) {
    if (len_ == buf_.size()) [[unlikely]] grow(1);
    buf_[len_++] = byte;
  }
  void grow(std::size_t n);
  void uint_long(std::uint64_t n);
  void negative(std::int64_t n);
  void str_long(std::string_view s);
  // A marker byte followed by the `n` low bytes of `v`, most significant first.
  void marked_be(std::uint8_t marker, std::uint64_t v, int n);
  void len_header(std::size_t n, std::uint8_t fix_base, std::size_t fix_limit, std::uint8_t m8,
                  std::uint8_t m16, std::uint8_t m32);
  void payload(const void* p, std::size_t n);
  Bytes buf_;  // the first len_ bytes are written
  std::size_t len_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Reading

enum class Kind : std::uint8_t { Nil, Bool, UInt, Int, F32, F64, Str, Bin, Array, Map, Ext, Reserved };

// A value's first byte and header, read; a Str/Bin/Ext payload still follows at the cursor.
struct Head {
  Kind kind = Kind::Nil;
  std::uint8_t marker = 0;
  bool b = false;
  std::uint64_t u = 0;     // UInt
  std::int64_t i = 0;      // Int
  double f = 0.0;          // F32 (widened) / F64
  std::uint64_t len = 0;   // Str/Bin/Ext payload bytes; Array elements; Map entries
  std::int8_t ext_type = 0;
};

// The family name of a first byte, fix families with their embedded value: "FixPos(5)",
// "FixStr(3)", "FixMap(1)", "Reserved", "U8", ...
std::string marker_name(std::uint8_t byte);

inline constexpr std::string_view kEofMarker = "IO error while reading marker: failed to fill whole buffer";
inline constexpr std::string_view kEofHeader = "IO error while reading data: failed to fill whole buffer";
inline constexpr std::string_view kEofPayload = "IO error while reading data: unexpected end of file";
inline constexpr std::string_view kDepthExceeded = "depth limit exceeded";

// UTF-8 check in the manner of a strict decoder: nullopt when valid, else the message
// "invalid utf-8 sequence of N bytes from index I" / "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error(std::span<const std::uint8_t> b);
inline bool is_utf8(std::span<const std::uint8_t> b) { return !utf8_error(b).has_value(); }

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in, std::size_t depth_budget = 1024)
      : in_(in), depth_(depth_budget) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }

  // Reads the first byte and header of the next value.
  drovik::Result<Head, std::string> head();
  // The payload of a Str/Bin/Ext head (the view points into the input).
  drovik::Result<std::span<const std::uint8_t>, std::string> payload(std::uint64_t len);
  // Skips the rest of a value whose head was read (walks containers, within the nesting budget).
  drovik::Result<void, std::string> skip_rest(const Head& h);
  drovik::Result<void, std::string> skip_value();

  // Nesting budget: entering is refused with "depth limit exceeded" when one unit is left.
  drovik::Result<void, std::string> enter();
  void leave() { ++depth_; }

 private:
  drovik::Result<std::uint64_t, std::string> be(int n);
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::size_t depth_;
};

}  // namespace drovik::core::msgpack
