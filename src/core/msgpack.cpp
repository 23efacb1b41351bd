/*
 * Packs scalars and JSON values into MessagePack bytes and walks such bytes again. On the write
 * side the short forms are handled inline in the header, and longer ones come here, where most end
 * in marked_be: a marker followed by a big-endian number. On the read side head() consumes a
 * marker and its header, after which the caller takes the payload or lets skip_rest step over what
 * follows. Read errors come back as text, and the cursor and nesting budget carry over between
 * calls on one Reader.
 */
#include "core/msgpack.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "runtime/json.hpp"

namespace drovik::core::msgpack {

// Stores nine bytes whatever n is but advances len_ by n + 1, so room(9) is needed even for a
// one-byte number and the next write overwrites the surplus. n must be 1 to 8, since 0 would shift
// by 64 bits. With v = 300 and n = 2 the bytes after the marker are 01 2c.
void Writer::marked_be(std::uint8_t marker, std::uint64_t v, int n) {
  std::uint8_t* out = room(9);
  out[0] = marker;
  // The n low bytes moved to the top and swapped: the first n bytes written are those bytes, most significant first
  // (room for all eight is there; only n count).
  std::uint64_t be = __builtin_bswap64(v << (8 * (8 - n)));
  std::memcpy(out + 1, &be, 8);
  len_ += static_cast<std::size_t>(n) + 1;
}

// The len_ + n term covers a request larger than a doubling, and also an empty buffer, where
// doubling would stay at 0.
void Writer::grow(std::size_t n) { buf_.resize(std::max(buf_.size() * 2, len_ + n)); }

void Writer::payload(const void* p, std::size_t n) {
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (n == 0) return;
  std::memcpy(room(n), p, n);
  len_ += n;
}

// Reached from uint() only for values above 0x7f, which have no one-byte form: 200 becomes cc c8
// and 300 becomes cd 01 2c.
void Writer::uint_long(std::uint64_t n) {
  if (n <= 0xff) {
    marked_be(0xcc, n, 1);
  } else if (n <= 0xffff) {
    marked_be(0xcd, n, 2);
  } else if (n <= 0xffffffffULL) {
    marked_be(0xce, n, 4);
  } else {
    marked_be(0xcf, n, 8);
  }
}

// sint() passes only values below zero. In two's complement the low bytes still stand for the
// number at each width: -1 is the single byte ff, -33 becomes d0 df and -200 becomes d1 ff 38.
void Writer::negative(std::int64_t n) {
  auto u = static_cast<std::uint64_t>(n);
  if (n >= -32) {
    put(static_cast<std::uint8_t>(n));
  } else if (n >= -128) {
    marked_be(0xd0, u, 1);
  } else if (n >= -32768) {
    marked_be(0xd1, u, 2);
  } else if (n >= -2147483648LL) {
    marked_be(0xd2, u, 4);
  } else {
    marked_be(0xd3, u, 8);
  }
}

void Writer::f64(double d) { marked_be(0xcb, std::bit_cast<std::uint64_t>(d), 8); }

// A zero fix_base or m8 says that the family has no such form. Arrays and maps pass m8 = 0, so 16
// to 65535 items go straight to the 16-bit length, while a 40-byte string gets d9 28.
void Writer::len_header(std::size_t n, std::uint8_t fix_base, std::size_t fix_limit, std::uint8_t m8,
                        std::uint8_t m16, std::uint8_t m32) {
  if (fix_base != 0 && n < fix_limit) {
    put(static_cast<std::uint8_t>(fix_base + n));
  } else if (m8 != 0 && n < 256) {
    marked_be(m8, n, 1);
  } else if (n < 65536) {
    marked_be(m16, n, 2);
  } else {
    marked_be(m32, n, 4);
  }
}

void Writer::str_long(std::string_view s) {
  len_header(s.size(), 0xa0, 32, 0xd9, 0xda, 0xdb);
  payload(s.data(), s.size());
}

void Writer::bin(std::span<const std::uint8_t> b) {
  len_header(b.size(), 0, 0, 0xc4, 0xc5, 0xc6);
  payload(b.data(), b.size());
}

// Each value is read through a pointer to its kind (the switch has checked the kind).
void Writer::json(const drovik::Json& v) {
  using T = drovik::Json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return nil();
    case T::boolean:
      return boolean(*v.get_ptr<const drovik::Json::boolean_t*>());
    case T::number_unsigned:
      return uint(*v.get_ptr<const drovik::Json::number_unsigned_t*>());
    case T::number_integer:
      return sint(*v.get_ptr<const drovik::Json::number_integer_t*>());
    case T::number_float: {
      double d = *v.get_ptr<const drovik::Json::number_float_t*>();
      // JSON has no number for NaN or the infinities, so they become nil, just as JsonOut writes
      // them as null.
      if (!std::isfinite(d)) return nil();
      return f64(d);
    }
    case T::string:
      return str(*v.get_ptr<const drovik::Json::string_t*>());
    case T::binary: {
      const auto& b = *v.get_ptr<const drovik::Json::binary_t*>();
      return bin(std::span<const std::uint8_t>(b.data(), b.size()));
    }
    case T::array: {
      const auto& items = *v.get_ptr<const drovik::Json::array_t*>();
      // MessagePack containers have no end mark: the count written here must equal the number of
      // items packed after it.
      array_header(items.size());
      for (const auto& e : items) json(e);
      return;
    }
    case T::object: {
      const auto& members = *v.get_ptr<const drovik::Json::object_t*>();
      map_header(members.size());
      for (const auto& [key, value] : members) {
        str(key);
        json(value);
      }
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------

std::string marker_name(std::uint8_t c) {
  auto fix = [](const char* n, int v) { return std::string(n) + "(" + std::to_string(v) + ")"; };
  if (c <= 0x7f) return fix("FixPos", c);
  if (c <= 0x8f) return fix("FixMap", c & 0x0f);
  if (c <= 0x9f) return fix("FixArray", c & 0x0f);
  if (c <= 0xbf) return fix("FixStr", c & 0x1f);
  // Has to come before the table lookup, so that only 0xc0 to 0xdf are left for its 32 names. The
  // signed cast gives FixNeg(-32) for e0 and FixNeg(-1) for ff.
  if (c >= 0xe0) return fix("FixNeg", static_cast<std::int8_t>(c));
  static constexpr const char* kNames[] = {
      "Null",     "Reserved", "False",    "True",     "Bin8",     "Bin16",   "Bin32",  "Ext8",
      "Ext16",    "Ext32",    "F32",      "F64",      "U8",       "U16",     "U32",    "U64",
      "I8",       "I16",      "I32",      "I64",      "FixExt1",  "FixExt2", "FixExt4", "FixExt8",
      "FixExt16", "Str8",     "Str16",    "Str32",    "Array16",  "Array32", "Map16",  "Map32"};
  // For example, d9 gives index 25, "Str8".
  return kNames[c - 0xc0];
}

// The index i moves only past whole sequences, so both messages name the position of the lead
// byte. For a bad continuation byte the reported length counts the bytes accepted before it: e2 82
// 41 gives 2 bytes from index 0, while e2 82 at the end of the input is incomplete.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> b) {
  std::size_t i = 0, n = b.size();
  auto invalid = [&](std::size_t len) {
    return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(i);
  };
  auto incomplete = [&] { return "incomplete utf-8 byte sequence from index " + std::to_string(i); };
  while (i < n) {
    std::uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int width = 0;
    // Bounds for the second byte only. Narrowing them rules out overlong forms (e0, f0),
    // surrogates (ed) and code points above U+10FFFF (f4).
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      width = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      width = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      width = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      // Stray continuation bytes, the overlong leads c0 and c1, and f5 to ff.
      return invalid(1);
    }
    for (int k = 1; k < width; ++k) {
      if (i + k >= n) return incomplete();
      std::uint8_t d = b[i + k];
      bool ok = k == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xbf);
      if (!ok) return invalid(static_cast<std::size_t>(k));
    }
    i += static_cast<std::size_t>(width);
  }
  return std::nullopt;
}

drovik::Result<std::uint64_t, std::string> Reader::be(int n) {
  // Checked for all n bytes at once, so a short input leaves the cursor where it was.
  if (remaining() < static_cast<std::size_t>(n)) return drovik::unexpected(std::string(kEofHeader));
  std::uint64_t v = 0;
  for (int k = 0; k < n; ++k) v = (v << 8) | in_[pos_++];
  return v;
}

drovik::Result<Head, std::string> Reader::head() {
  if (remaining() == 0) return drovik::unexpected(std::string(kEofMarker));
  Head h;
  std::uint8_t c = in_[pos_++];
  h.marker = c;
  auto num = [&](int n) -> drovik::Result<std::uint64_t, std::string> { return be(n); };
// Returns from head() itself when the header is cut short; the marker byte has been consumed by
// then.
#define DROVIK_MP_NUM(n, var)        \
  {                                  \
    auto r_ = num(n);                \
    if (!r_) return drovik::unexpected(r_.error()); \
    var = *r_;                       \
  }
  std::uint64_t v = 0;
  if (c <= 0x7f) {
    h.kind = Kind::UInt, h.u = c;
  } else if (c <= 0x8f) {
    h.kind = Kind::Map, h.len = c & 0x0f;
  } else if (c <= 0x9f) {
    h.kind = Kind::Array, h.len = c & 0x0f;
  } else if (c <= 0xbf) {
    h.kind = Kind::Str, h.len = c & 0x1f;
  } else if (c >= 0xe0) {
    h.kind = Kind::Int, h.i = static_cast<std::int8_t>(c);
  } else {
    switch (c) {
      case 0xc0: h.kind = Kind::Nil; break;
      case 0xc1: h.kind = Kind::Reserved; break;
      case 0xc2: case 0xc3: h.kind = Kind::Bool, h.b = c == 0xc3; break;
      case 0xc4: h.kind = Kind::Bin; DROVIK_MP_NUM(1, h.len); break;
      case 0xc5: h.kind = Kind::Bin; DROVIK_MP_NUM(2, h.len); break;
      case 0xc6: h.kind = Kind::Bin; DROVIK_MP_NUM(4, h.len); break;
      case 0xc7: case 0xc8: case 0xc9: {
        h.kind = Kind::Ext;
        // An extension header holds the length first and the signed type byte after it.
        DROVIK_MP_NUM(c == 0xc7 ? 1 : c == 0xc8 ? 2 : 4, h.len);
        DROVIK_MP_NUM(1, v);
        h.ext_type = static_cast<std::int8_t>(v);
        break;
      }
      case 0xca: h.kind = Kind::F32; DROVIK_MP_NUM(4, v); h.f = std::bit_cast<float>(static_cast<std::uint32_t>(v)); break;
      case 0xcb: h.kind = Kind::F64; DROVIK_MP_NUM(8, v); h.f = std::bit_cast<double>(v); break;
      case 0xcc: h.kind = Kind::UInt; DROVIK_MP_NUM(1, h.u); break;
      case 0xcd: h.kind = Kind::UInt; DROVIK_MP_NUM(2, h.u); break;
      case 0xce: h.kind = Kind::UInt; DROVIK_MP_NUM(4, h.u); break;
      case 0xcf: h.kind = Kind::UInt; DROVIK_MP_NUM(8, h.u); break;
      // The cast through the narrow signed type restores the sign: the byte df arrives as 223 and
      // becomes -33.
      case 0xd0: h.kind = Kind::Int; DROVIK_MP_NUM(1, v); h.i = static_cast<std::int8_t>(v); break;
      case 0xd1: h.kind = Kind::Int; DROVIK_MP_NUM(2, v); h.i = static_cast<std::int16_t>(v); break;
      case 0xd2: h.kind = Kind::Int; DROVIK_MP_NUM(4, v); h.i = static_cast<std::int32_t>(v); break;
      case 0xd3: h.kind = Kind::Int; DROVIK_MP_NUM(8, v); h.i = static_cast<std::int64_t>(v); break;
      case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8:
        h.kind = Kind::Ext;
        // The fixed sizes are 1, 2, 4, 8 and 16 bytes: d6 gives 1 << 2 = 4.
        h.len = std::uint64_t{1} << (c - 0xd4);
        DROVIK_MP_NUM(1, v);
        h.ext_type = static_cast<std::int8_t>(v);
        break;
      case 0xd9: h.kind = Kind::Str; DROVIK_MP_NUM(1, h.len); break;
      case 0xda: h.kind = Kind::Str; DROVIK_MP_NUM(2, h.len); break;
      case 0xdb: h.kind = Kind::Str; DROVIK_MP_NUM(4, h.len); break;
      case 0xdc: h.kind = Kind::Array; DROVIK_MP_NUM(2, h.len); break;
      case 0xdd: h.kind = Kind::Array; DROVIK_MP_NUM(4, h.len); break;
      case 0xde: h.kind = Kind::Map; DROVIK_MP_NUM(2, h.len); break;
      default: h.kind = Kind::Map; DROVIK_MP_NUM(4, h.len); break;  // 0xdf
    }
  }
#undef DROVIK_MP_NUM
  return h;
}

drovik::Result<std::span<const std::uint8_t>, std::string> Reader::payload(std::uint64_t len) {
  // Compared in 64 bits, and with what is left instead of by adding to pos_, so a huge length
  // cannot wrap round and pass.
  if (len > remaining()) return drovik::unexpected(std::string(kEofPayload));
  auto s = in_.subspan(pos_, static_cast<std::size_t>(len));
  pos_ += static_cast<std::size_t>(len);
  return s;
}

drovik::Result<void, std::string> Reader::enter() {
  // Refusing at 1 keeps the unsigned budget from reaching zero: 1024 admits 1023 containers inside
  // one another.
  if (depth_ <= 1) return drovik::unexpected(std::string(kDepthExceeded));
  --depth_;
  return {};
}

drovik::Result<void, std::string> Reader::skip_rest(const Head& h) {
  switch (h.kind) {
    case Kind::Str:
    case Kind::Bin:
    case Kind::Ext: {
      auto p = payload(h.len);
      if (!p) return drovik::unexpected(p.error());
      return {};
    }
    case Kind::Array:
    case Kind::Map: {
      if (auto e = enter(); !e) return e;
      // A map entry is a key and a value, each skipped as a value of its own. Lengths from head()
      // have at most 32 bits, so doubling cannot overflow.
      std::uint64_t n = h.kind == Kind::Map ? h.len * 2 : h.len;
      for (std::uint64_t k = 0; k < n; ++k) {
        if (auto e = skip_value(); !e) return e;
      }
      leave();
      return {};
    }
    case Kind::Reserved:
      return drovik::unexpected("wrong msgpack marker " + marker_name(h.marker));
    // Scalars were consumed whole by head().
    default:
      return {};
  }
}

drovik::Result<void, std::string> Reader::skip_value() {
  auto h = head();
  if (!h) return drovik::unexpected(h.error());
  return skip_rest(*h);
}

}  // namespace drovik::core::msgpack
