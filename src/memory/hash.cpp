/*
 * Computes the similarity hashes of the memory store: a 64-bit simhash of text and 128-bit
 * simhashes of embedding vectors, with their encodings and comparisons. Text is decoded,
 * lowercased and cut into features whose FNV-1a hashes vote on the bits. For vectors, a seed and a
 * bit number are hashed with BLAKE3 into a ChaCha20 key, whose stream feeds a normal sampler that
 * draws one random hyperplane per bit; planes_for shares the finished planes between calls under a
 * mutex. Hashes are compared by their differing bits, so a change to the order of draws or to the
 * arithmetic makes new hashes incomparable with old ones.
 */
#include "memory/hash.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "memory/blake3.hpp"

namespace drovik::memory {

namespace {

// Maps one code point to as many as three; a zero in `to` is an unused slot, which lower_cps
// skips.
struct LowerMap {
  std::uint32_t cp;
  std::uint32_t to[3];
};
// Both ends belong to the range.
struct CpRange {
  std::uint32_t lo, hi;
};
#include "memory/case_tables.inc"

// Binary search over the half-open index span [lo, hi). The table has to be ascending and free of
// overlaps, or entries would be missed.
template <std::size_t N>
bool in_ranges(const CpRange (&t)[N], std::uint32_t cp) {
  std::size_t lo = 0, hi = N;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (t[mid].hi < cp) lo = mid + 1;
    else if (t[mid].lo > cp) hi = mid;
    else return true;
  }
  return false;
}

// Needs kLower ascending by cp. Null means that the character has no mapping and stays as it is.
const LowerMap* find_lower(std::uint32_t cp) {
  std::size_t lo = 0, hi = std::size(kLower);
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (kLower[mid].cp < cp) lo = mid + 1;
    else if (kLower[mid].cp > cp) hi = mid;
    else return &kLower[mid];
  }
  return nullptr;
}

// Decodes valid UTF-8 (the texts come from std::string holding UTF-8; malformed bytes map to U+FFFD).
std::vector<std::uint32_t> decode_utf8(std::string_view s) {
  std::vector<std::uint32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    std::size_t n;
    // The top bits of the lead byte give the sequence length and the rest starts the code point:
    // C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c >> 5) == 6) { cp = c & 0x1F; n = 2; }
    else if ((c >> 4) == 14) { cp = c & 0x0F; n = 3; }
    else if ((c >> 3) == 30) { cp = c & 0x07; n = 4; }
    else { out.push_back(0xFFFD); ++i; continue; }
    if (i + n > s.size()) { out.push_back(0xFFFD); ++i; continue; }
    bool ok = true;
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) { ok = false; break; }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Skips just the lead byte, so intact characters after it survive: E2 41 42 becomes U+FFFD, A,
    // B.
    if (!ok) { out.push_back(0xFFFD); ++i; continue; }
    out.push_back(cp);
    i += n;
  }
  return out;
}

void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Meant for decoded code points, not bytes: 0x85 and 0xA0 also occur as continuation bytes in
// UTF-8, where this test would split characters.
bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Skips case-ignorable characters from `it` in direction `step`; true when a cased one follows.
bool ignorable_then_cased(const std::vector<std::uint32_t>& cps, std::ptrdiff_t i, std::ptrdiff_t step) {
  // The index is signed so that walking backwards can end at -1. Running off either end counts as
  // no cased character.
  for (; i >= 0 && i < static_cast<std::ptrdiff_t>(cps.size()); i += step) {
    if (in_ranges(kCaseIgnorable, cps[i])) continue;
    return in_ranges(kCased, cps[i]);
  }
  return false;
}

std::vector<std::uint32_t> lower_cps(std::string_view text) {
  auto cps = decode_utf8(text);
  std::vector<std::uint32_t> out;
  out.reserve(cps.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    std::uint32_t c = cps[i];
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
      continue;
    }
    // Capital sigma has two lowercase forms. It becomes the final form 0x3C2 when a cased
    // character stands before it and none after it, and 0x3C3 otherwise, as when it stands alone.
    if (c == 0x3A3) {
      auto ii = static_cast<std::ptrdiff_t>(i);
      bool final = ignorable_then_cased(cps, ii - 1, -1) && !ignorable_then_cased(cps, ii + 1, 1);
      out.push_back(final ? 0x3C2 : 0x3C3);
      continue;
    }
    if (const LowerMap* m = find_lower(c)) {
      for (std::uint32_t t : m->to)
        if (t) out.push_back(t);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string encode_cps(const std::uint32_t* p, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) put_utf8(s, p[i]);
  return s;
}

// Ziggurat tables of the standard normal distribution.
struct ZigTables {
  // Right edges of the layers, falling from x[0] to 0 at x[256]. x[1] is where the tail begins;
  // x[0] is a widened edge that lets the base layer, tail included, be drawn like a rectangle of
  // area V.
  double x[257];
  double f[257];
  ZigTables() {
    constexpr double R = 3.654152885361008796;
    constexpr double V = 0.00492867323399;
    // Left unnormalized, so the curve peaks at 1; the sampler compares heights only with each
    // other.
    auto pdf = [](double t) { return std::exp(-t * t / 2.0); };
    x[0] = V / pdf(R);
    x[1] = R;
    // Each layer has area V, so the curve's height at the new edge is the height at the previous
    // edge plus V / x[k - 1], and the logarithm turns that height back into an edge. Every step
    // uses the one before it.
    for (int k = 2; k <= 255; ++k) x[k] = std::sqrt(-2.0 * std::log(V / x[k - 1] + pdf(x[k - 1])));
    x[256] = 0.0;
    for (int k = 0; k <= 256; ++k) f[k] = pdf(x[k]);
  }
};
const ZigTables& zig() {
  // Built on the first call; the language makes this initialization safe across threads.
  static const ZigTables t;
  return t;
}

inline std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void chacha_block(const std::uint32_t key[8], std::uint32_t counter, const std::uint32_t nonce[3],
                  std::uint32_t out[16]) {
  std::uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, key[0], key[1], key[2], key[3],
                         key[4],     key[5],     key[6],     key[7],     counter, nonce[0], nonce[1], nonce[2]};
  std::uint32_t w[16];
  std::memcpy(w, s, sizeof w);
  auto qr = [&](int a, int b, int c, int d) {
    w[a] += w[b]; w[d] = rotl(w[d] ^ w[a], 16);
    w[c] += w[d]; w[b] = rotl(w[b] ^ w[c], 12);
    w[a] += w[b]; w[d] = rotl(w[d] ^ w[a], 8);
    w[c] += w[d]; w[b] = rotl(w[b] ^ w[c], 7);
  };
  // Ten passes of a column round and a diagonal round make the 20 rounds.
  for (int r = 0; r < 10; ++r) {
    qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15);
    qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14);
  }
  // Adding the starting state keeps the rounds from simply being run backwards from the output.
  for (int i = 0; i < 16; ++i) out[i] = w[i] + s[i];
}

// Assembled byte by byte, so the result does not depend on the byte order of the machine.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The characters ascend in ASCII, so encoded strings of equal length sort like the bytes they
// stand for.
constexpr char kB32[] = "0123456789abcdefghijklmnopqrstuv";

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // The unsigned loop variable keeps bytes above 0x7F from being sign-extended into the upper bits
  // of h.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string to_lower_unicode(std::string_view text) {
  auto cps = lower_cps(text);
  return encode_cps(cps.data(), cps.size());
}

// Every feature votes on all 64 bits, and a repeated feature votes again. The lowercased text "ab
// cd" has five features: the trigrams "ab ", "b c" and " cd", and the words "ab" and "cd".
std::uint64_t simhash_text(std::string_view text) {
  if (text.empty()) return 0;
  auto c = lower_cps(text);
  std::int64_t counters[64] = {};
  auto add = [&](std::string_view feature) {
    std::uint64_t h = fnv1a64(feature);
    for (int b = 0; b < 64; ++b) counters[b] += ((h >> b) & 1) ? 1 : -1;
  };
  if (c.size() >= 3) {
    for (std::size_t i = 0; i + 3 <= c.size(); ++i) add(encode_cps(&c[i], 3));
    std::size_t i = 0;
    while (i < c.size()) {
      while (i < c.size() && is_white_space(c[i])) ++i;
      std::size_t start = i;
      while (i < c.size() && !is_white_space(c[i])) ++i;
      // Trailing white space leaves an empty word here, which must not vote.
      if (i > start) add(encode_cps(&c[start], i - start));
    }
  } else {
    // Too short for a trigram, so the single code points are the features.
    for (std::uint32_t cp : c) add(encode_cps(&cp, 1));
  }
  std::uint64_t out = 0;
  // A tie leaves the bit clear.
  for (int b = 0; b < 64; ++b)
    if (counters[b] > 0) out |= std::uint64_t(1) << b;
  return out;
}

ChaCha20Rng::ChaCha20Rng(const std::array<std::uint8_t, 32>& key) {
  for (int i = 0; i < 8; ++i) key_[i] = le32(key.data() + 4 * i);
}

void ChaCha20Rng::refill() {
  // With a zero nonce the 64-bit counter's high word sits where the first nonce word would.
  std::uint32_t nonce[3] = {static_cast<std::uint32_t>(counter_ >> 32), 0, 0};
  chacha_block(key_, static_cast<std::uint32_t>(counter_), nonce, buf_);
  // Advances after use, so the next refill gives the following block of the stream.
  ++counter_;
  pos_ = 0;
}

std::uint64_t ChaCha20Rng::next_u64() {
  if (pos_ >= 16) refill();
  // The lower word comes first. Draws move by two and refill resets pos_ to 0, so a block of 16
  // words serves eight draws.
  std::uint64_t v = std::uint64_t(buf_[pos_]) | std::uint64_t(buf_[pos_ + 1]) << 32;
  pos_ += 2;
  return v;
}

// Computes one block without touching any generator's state. Unlike in refill, the caller's nonce
// fills all three nonce words and the counter fills one.
std::array<std::uint8_t, 64> ChaCha20Rng::block(const std::array<std::uint8_t, 32>& key, std::uint64_t counter,
                                                const std::array<std::uint8_t, 12>& nonce) {
  std::uint32_t k[8], n[3], out[16];
  for (int i = 0; i < 8; ++i) k[i] = le32(key.data() + 4 * i);
  for (int i = 0; i < 3; ++i) n[i] = le32(nonce.data() + 4 * i);
  chacha_block(k, static_cast<std::uint32_t>(counter), n, out);
  std::array<std::uint8_t, 64> b;
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 4; ++j) b[4 * i + j] = static_cast<std::uint8_t>(out[i] >> (8 * j));
  return b;
}

double standard_normal(ChaCha20Rng& rng) {
  const ZigTables& t = zig();
  // Has to equal the R of ZigTables, as the tail drawn below starts at x[1].
  constexpr double R = 3.654152885361008796;
  // The added half step keeps the result strictly between 0 and 1, so its logarithm is finite.
  auto open01 = [&] { return static_cast<double>(rng.next_u64() >> 12) * 0x1p-52 + 0x1p-53; };
  for (;;) {
    std::uint64_t w = rng.next_u64();
    // The low 8 bits pick the layer and the upper 52 give u in [-1, 1), so the two share no bits.
    std::size_t i = w & 0xFF;
    double u = static_cast<double>(w >> 12) * 0x1p-51 - 1.0;
    double x = u * t.x[i];
    // Left of the next layer's edge the whole rectangle lies under the curve, so no further draw
    // is needed.
    if (std::fabs(x) < t.x[i + 1]) return x;
    if (i == 0) {
      double a = 1.0, b = 0.0;
      // Samples the tail beyond R by rejection; the starting values force a first round. a is
      // negative, so R - a lies beyond R, and the sign of u picks the side.
      while (-2.0 * b < a * a) {
        double o1 = open01();
        double o2 = open01();
        a = std::log(o1) / R;
        b = std::log(o2);
      }
      return u < 0.0 ? a - R : R - a;
    }
    double v = static_cast<double>(rng.next_u64() >> 11) * 0x1p-53;
    // Picks a random height within the layer and keeps x if it lies under the curve; otherwise the
    // loop starts over with a new layer.
    if (t.f[i + 1] + (t.f[i] - t.f[i + 1]) * v < std::exp(-x * x / 2.0)) return x;
  }
}

// Seed bytes in little-endian order plus the bit number make the hashed key, so each hyperplane
// has a stream of its own that can be drawn independently of the others.
ChaCha20Rng hyperplane_rng(std::uint64_t seed, std::uint8_t bit) {
  std::uint8_t in[9];
  for (int i = 0; i < 8; ++i) in[i] = static_cast<std::uint8_t>(seed >> (8 * i));
  in[8] = bit;
  return ChaCha20Rng(blake3_32(in, sizeof in));
}

namespace {

constexpr int kPlanes = 128;

// The hyperplanes of one seed, component-major: row i holds component i of all 128 hyperplanes, so that one
// pass over a vector accumulates every hyperplane's sum in component order. A hyperplane's components are the
// first draws of its own generator, so the rows for fewer components are a prefix of the rows for more.
struct Planes {
  std::uint64_t seed;
  std::size_t dims;
  // dims * kPlanes values; component i of hyperplane t is at i * kPlanes + t.
  std::vector<float> rows;
};

std::shared_ptr<const Planes> make_planes(std::uint64_t seed, std::size_t dims) {
  auto p = std::make_shared<Planes>(Planes{seed, dims, std::vector<float>(dims * kPlanes)});
  for (int t = 0; t < kPlanes; ++t) {
    ChaCha20Rng rng = hyperplane_rng(seed, static_cast<std::uint8_t>(t));
    for (std::size_t i = 0; i < dims; ++i) p->rows[i * kPlanes + t] = static_cast<float>(standard_normal(rng));
  }
  return p;
}

// The hyperplanes of `seed` with at least `dims` components. A few seeds are kept (the store uses one);
// a wider vector than any seen before builds its seed's rows again.
std::shared_ptr<const Planes> planes_for(std::uint64_t seed, std::size_t dims) {
  constexpr std::size_t kSeedsKept = 4;
  static std::mutex mu;
  static std::vector<std::shared_ptr<const Planes>> kept;
  {
    // The lock covers just the lookup, so building planes does not hold up other threads. Two
    // threads may then build the same rows; the later one replaces the earlier.
    std::lock_guard lock(mu);
    for (const auto& p : kept)
      if (p->seed == seed && p->dims >= dims) return p;
  }
  auto made = make_planes(seed, dims);
  std::lock_guard lock(mu);
  // Rows of this seed that are no wider are now redundant. Callers still using them hold their own
  // shared_ptr, so erasing is harmless to them.
  std::erase_if(kept, [&](const auto& p) { return p->seed == seed && p->dims <= dims; });
  // New rows go to the back, so the front is the oldest addition, however recently it was used.
  if (kept.size() >= kSeedsKept) kept.erase(kept.begin());
  kept.push_back(made);
  return made;
}

}  // namespace

u128 simhash128(const float* v, std::size_t n, std::uint64_t seed) {
  u128 out = 0;
  if (n == 0) return 0;
  // Vectors wider than any embedding the store accepts get rows of their own, not kept.
  auto planes = n > kElidMaxDims ? make_planes(seed, n) : planes_for(seed, n);
  // The same products and sums, in the same order, as drawing each hyperplane while walking the vector.
  float acc[kPlanes] = {};
  // The rows may have more components than the vector; the first n are the right ones, since the
  // stride is kPlanes for every width.
  const float* row = planes->rows.data();
  for (std::size_t i = 0; i < n; ++i, row += kPlanes) {
    const float x = v[i];
    for (int t = 0; t < kPlanes; ++t) {
      // Kept in float on purpose of stable results: a wider type or a fused multiply-add can round
      // a sum near zero to the other sign and flip its bit.
      float prod = row[t] * x;
      acc[t] = acc[t] + prod;
    }
  }
  // Hyperplane 0 sets the lowest bit; a sum of exactly zero leaves its bit clear.
  for (int t = 0; t < kPlanes; ++t)
    if (acc[t] > 0.0f) out |= u128(1) << t;
  return out;
}

std::string base32hex_encode(const std::uint8_t* data, std::size_t len) {
  std::string out;
  out.reserve((len * 8 + 4) / 5);
  std::uint32_t buf = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    buf = (buf << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      out += kB32[(buf >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Leftover bits are moved to the top of a last character and filled with zeros: the byte FF
  // gives v for 11111 and s for 11100.
  if (bits > 0) out += kB32[(buf << (5 - bits)) & 31];
  return out;
}

Result<std::vector<std::uint8_t>, ElidError> base32hex_decode(std::string_view text) {
  const ElidError bad{"Invalid base32hex encoding"};
  // Unpadded lengths: a remainder of 1, 3 or 6 characters cannot end a byte sequence.
  std::size_t rem = text.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6) return unexpected(bad);
  std::vector<std::uint8_t> out;
  std::uint32_t buf = 0;
  int bits = 0;
  for (char ch : text) {
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'v') v = ch - 'a' + 10;
    else return unexpected(bad);
    buf = (buf << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buf >> (bits - 8)));
      bits -= 8;
    }
    // Keeps just the bits not yet written out, so at the end buf holds the filler bits alone. That
    // makes "vs" decode to FF while "vt", with filler 01, is refused.
    buf &= (1u << bits) - 1;
  }
  if (buf != 0) return unexpected(bad);  // unused trailing bits must be zero
  return out;
}

std::string u128_hex(u128 v) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s(32, '0');
  // Fills from the last digit backwards; small values keep their leading zeros, so the text is 32
  // digits long.
  for (int i = 31; i >= 0; --i) {
    s[i] = d[static_cast<unsigned>(v & 15)];
    v >>= 4;
  }
  return s;
}

std::optional<u128> parse_u128_hex(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  while (i + 1 < text.size() && text[i] == '0') ++i;  // leading zeros do not count toward 128 bits
  // At most 32 significant digits remain, so the shifts below cannot push a set bit out of v.
  if (text.size() - i > 32) return std::nullopt;
  u128 v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = (v << 4) | static_cast<unsigned>(d);
  }
  return v;
}

namespace {
// Most significant byte first, the same order as the digits of u128_hex.
void u128_be(u128 v, std::uint8_t* out) {
  for (int i = 15; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
}
}  // namespace

Result<std::string, ElidError> encode_elid(const std::vector<float>& v, std::uint64_t seed) {
  if (v.size() < kElidMinDims || v.size() > kElidMaxDims)
    return unexpected(ElidError{"Invalid dimension: got " + std::to_string(v.size()) + ", expected range (" +
                                std::to_string(kElidMinDims) + ", " + std::to_string(kElidMaxDims) + ")"});
  for (float x : v)
    if (!std::isfinite(x)) return unexpected(ElidError{"Invalid embedding value (NaN or Inf detected)"});
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  float norm = std::sqrt(sum);
  std::vector<float> unit = v;
  // An all-zero vector cannot be scaled and stays as it is; its sums are all zero, and so is its
  // hash.
  if (norm > 0.0f)
    for (float& x : unit) x = x / norm;
  // Two header bytes, then the 16 hash bytes. The low four bits of the first are the profile code
  // 1 that elid_similarity insists on. The 18 bytes encode to 29 characters.
  std::uint8_t bytes[18] = {0x01, 0x00};
  u128_be(simhash128(unit.data(), unit.size(), seed), bytes + 2);
  return base32hex_encode(bytes, sizeof bytes);
}

Result<double, ElidError> elid_similarity(std::string_view a, std::string_view b) {
  auto valid = [](std::string_view s) {
    for (char c : s)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v'))) return false;
    return true;
  };
  if (!valid(a) || !valid(b)) return unexpected(ElidError{"Invalid base32hex encoding"});
  auto da = base32hex_decode(a);
  if (!da) return unexpected(da.error());
  auto db = base32hex_decode(b);
  if (!db) return unexpected(db.error());
  // Checks a before b, so if both are bad the error describes a.
  for (auto* d : {&*da, &*db}) {
    if (d->size() < 2) return unexpected(ElidError{"Invalid ID header"});
    unsigned code = d->front() & 0x0F;
    // Codes 0 to 3 name the known profiles; anything else is not a header at all.
    if (code >= 4) return unexpected(ElidError{"Invalid ID header"});
    if (code != 1) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "Profile mismatch: expected Simhash128, got Type 0x%02x", code);
      return unexpected(ElidError{buf});
    }
  }
  if (da->size() != 18 || db->size() != 18) return unexpected(ElidError{"Invalid base32hex encoding"});
  int diff = 0;
  // Starts behind the two header bytes, so only the hash bits are compared.
  for (int i = 2; i < 18; ++i) diff += std::popcount(static_cast<unsigned>((*da)[i] ^ (*db)[i]));
  // The factor is 1/128: equal hashes give 1.0, 64 differing bits 0.5 and 128 give 0.0.
  return 1.0 - diff * 0.0078125;
}

Result<EmbeddingHashes, ElidError> embedding_simhash(const std::vector<float>& v, std::uint64_t elid_seed,
                                                     std::uint64_t simhash_seed, std::uint8_t num_bands) {
  // Runs first because it checks the dimension and that all values are finite, which simhash128
  // does not do.
  auto elid = encode_elid(v, elid_seed);
  if (!elid) return unexpected(elid.error());
  u128 sh = simhash128(v.data(), v.size(), simhash_seed);
  EmbeddingHashes h{std::move(*elid), u128_hex(sh), {}};
  // Bands are equal slices of the 16 hash bytes, so a count that does not divide 16 yields none.
  // Four bands take 4 bytes each, or 7 characters.
  if (num_bands != 0 && 16 % num_bands == 0) {
    std::uint8_t bytes[16];
    u128_be(sh, bytes);
    std::size_t w = 16 / num_bands;
    for (std::size_t k = 0; k < num_bands; ++k) h.bands.push_back(base32hex_encode(bytes + k * w, w));
  }
  return h;
}

double hamming_similarity128(u128 a, u128 b) {
  u128 x = a ^ b;
  // popcount works on standard integer types, so the two 64-bit halves are counted separately.
  int d = std::popcount(static_cast<std::uint64_t>(x)) + std::popcount(static_cast<std::uint64_t>(x >> 64));
  return 1.0 - d / 128.0;
}

double hamming_similarity64(std::uint64_t a, std::uint64_t b) {
  // Equal hashes give 1.0; 16 differing bits give 0.75.
  return 1.0 - std::popcount(a ^ b) / 64.0;
}

}  // namespace drovik::memory
