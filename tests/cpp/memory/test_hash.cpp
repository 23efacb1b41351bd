/*
 * Checks the hashing layer from the bottom up: BLAKE3 and ChaCha20 against published vectors,
 * normal sampling by its statistics, then the text SimHash, the 128-bit embedding SimHash and the
 * identifiers built from it. The layers depend on each other, since hyperplane components are
 * normal samples drawn from a ChaCha20 generator chosen by seed and bit. A change in a lower layer
 * can therefore alter the bits of the embedding hashes above it. Inputs and seeds are fixed, so
 * runs repeat exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "memory/blake3.hpp"
#include "memory/hash.hpp"

namespace {

using namespace drovik::memory;

std::string hex(const std::uint8_t* p, std::size_t n) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Because 251 shares no factor with 64 or 1024, neighbouring blocks and chunks differ, and mixing
// up their order would change the digest.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

// The official BLAKE3 vectors (input byte i is i mod 251), confirmed with PyPI blake3 1.0.12.
TEST(Blake3, PublishedVectors) {
  // BLAKE3 works in 64-byte blocks and 1024-byte chunks, so lengths sit on both sides of those
  // edges. At 1025 bytes a second chunk appears and the tree gets its first parent node; 3072 and
  // 3073 give three and four chunks.
  struct Case {
    std::size_t len;
    const char* digest;
  } cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b"},
      {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"},
      {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
      {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
      {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
      {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
      {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
      {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
      {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
      {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
  };
  for (const auto& c : cases) {
    auto in = pattern(c.len);
    auto d = blake3(in.data(), in.size());
    EXPECT_EQ(hex(d.data(), d.size()), c.digest) << "length " << c.len;
  }
  // Extended output continues the root node's output stream.
  auto in = pattern(1025);
  // One root output block holds 64 bytes, so 80 reaches into a second. The first 32 bytes equal
  // the plain digest for length 1025 above.
  auto d = blake3(in.data(), in.size(), 80);
  EXPECT_EQ(hex(d.data(), d.size()),
            "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e52bf255de6"
            "0035742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b");
}

// RFC 8439: the block function example (2.3.2) and the first keystream vector (A.1).
TEST(ChaCha20, RfcVectors) {
  std::array<std::uint8_t, 32> key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  std::array<std::uint8_t, 12> nonce{0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};
  auto b = ChaCha20Rng::block(key, 1, nonce);
  EXPECT_EQ(hex(b.data(), 64),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
  std::array<std::uint8_t, 32> zero{};
  auto z = ChaCha20Rng::block(zero, 0, {});
  EXPECT_EQ(hex(z.data(), 64),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
            "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
  // Draws are the keystream read as little-endian 64-bit words, across block boundaries.
  ChaCha20Rng rng(zero);
  // The keystream starts with bytes 76 b8 e0 ad a0 f1 3d 90, which read from the last to the first
  // give this word.
  EXPECT_EQ(rng.next_u64(), 0x903df1a0ade0b876ull);
  // A block holds eight words. One is already drawn, so seven more use it up and the next draw
  // must come from counter 1.
  for (int i = 0; i < 7; ++i) rng.next_u64();
  auto z1 = ChaCha20Rng::block(zero, 1, {});
  std::uint64_t w = 0;
  for (int i = 7; i >= 0; --i) w = (w << 8) | z1[i];
  EXPECT_EQ(rng.next_u64(), w);
}

TEST(Ziggurat, SamplesAreStandardNormal) {
  ChaCha20Rng rng = hyperplane_rng(kDefaultSeed, 0);
  double sum = 0, sq = 0;
  int tail = 0;
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    double x = standard_normal(rng);
    ASSERT_TRUE(std::isfinite(x));
    sum += x;
    sq += x * x;
    // A standard normal exceeds this size about 2.6 times in 10000, so roughly 50 of the 200000
    // draws are expected.
    if (std::fabs(x) > 3.654152885361008796) ++tail;
  }
  // The standard error of the mean is about 0.0022 for this n, so 0.01 leaves room of over four
  // errors.
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(sq / n, 1.0, 0.02);
  EXPECT_GT(tail, 0);  // the tail branch is reached
  // The same seed and bit give the same samples.
  ChaCha20Rng a = hyperplane_rng(7, 3), b = hyperplane_rng(7, 3), c = hyperplane_rng(7, 4);
  double xa = standard_normal(a);
  EXPECT_EQ(xa, standard_normal(b));
  EXPECT_NE(xa, standard_normal(c));
}

TEST(TextSimHash, Features) {
  EXPECT_EQ(simhash_text(""), 0u);
  // With a single feature each bit has one vote, so the result is that feature's hash.
  EXPECT_EQ(simhash_text("a"), fnv1a64("a"));
  EXPECT_EQ(simhash_text("A"), fnv1a64("a"));
  EXPECT_EQ(simhash_text("abc"), fnv1a64("abc"));
  // Below three characters the features are single characters. With two of them a split vote sums
  // to 0, which leaves the bit clear, so only bits set in both survive.
  EXPECT_EQ(simhash_text("ab"), fnv1a64("a") & fnv1a64("b"));
  EXPECT_EQ(simhash_text("   "), fnv1a64("   "));
  // Features are cut by character after lowering; the accented letter takes two bytes but counts
  // once.
  EXPECT_EQ(simhash_text("ÀB"), fnv1a64("à") & fnv1a64("b"));
  // Repeated words count every time: "ab ab ab" has 6 trigrams and 3 words.
  std::uint64_t feats[] = {fnv1a64("ab "), fnv1a64("b a"), fnv1a64(" ab"), fnv1a64("ab "), fnv1a64("b a"),
                           fnv1a64(" ab"), fnv1a64("ab"), fnv1a64("ab"), fnv1a64("ab")};
  std::uint64_t expect = 0;
  for (int b = 0; b < 64; ++b) {
    int c = 0;
    // Each feature votes +1 or -1 on each bit. Nine votes cannot tie.
    for (auto f : feats) c += ((f >> b) & 1) ? 1 : -1;
    if (c > 0) expect |= std::uint64_t(1) << b;
  }
  EXPECT_EQ(simhash_text("ab ab ab"), expect);
  EXPECT_EQ(simhash_text("Hello World"), simhash_text("hello world"));
}

TEST(TextSimHash, UnicodeLowerCase) {
  EXPECT_EQ(to_lower_unicode("ÀÉÎ"), "àéî");
  EXPECT_EQ(to_lower_unicode("\u0130"), "i\u0307");        // dotted capital I becomes two characters
  EXPECT_EQ(to_lower_unicode("ΟΔΟΣ ΣΑ"), "οδος σα");       // final sigma by context
  // With no letter before it, a lone sigma does not count as final.
  EXPECT_EQ(to_lower_unicode("Σ"), "σ");
}

// Repeatable test data from a sine, with components no larger than scale in size. Changing seed
// shifts the phase.
std::vector<float> vec(std::size_t n, float scale = 1.0f, int seed = 1) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * std::sin(static_cast<float>(i * 7 + seed) * 0.37f);
  return v;
}

TEST(Elid, DimensionsAndValues) {
  struct Case {
    std::size_t n;
    bool nan;
    const char* error;  // prefix, or null for success
  } cases[] = {
      {63, false, "Invalid dimension: got 63"},
      {2049, false, "Invalid dimension: got 2049"},
      {64, true, "Invalid embedding value (NaN or Inf detected)"},
      {64, false, nullptr},
      {2048, false, nullptr},
  };
  for (const auto& c : cases) {
    auto v = vec(c.n);
    if (c.nan) v[5] = std::nanf("");
    auto r = embedding_simhash(v);
    if (c.error) {
      ASSERT_FALSE(r) << c.n;
      EXPECT_EQ(r.error().text.rfind(c.error, 0), 0u) << r.error().text;
    } else {
      ASSERT_TRUE(r) << c.n;
      // The 18 bytes are 144 bits, which need 29 digits of 5 bits. Header bytes 1 and 0 fill the
      // first three digits as 00000, 00100, 00000, hence 040. A band's 32 bits need 7 digits.
      EXPECT_EQ(r->elid.size(), 29u);
      EXPECT_EQ(r->elid.substr(0, 3), "040");
      EXPECT_EQ(r->simhash_hex.size(), 32u);
      ASSERT_EQ(r->bands.size(), 4u);
      for (const auto& b : r->bands) EXPECT_EQ(b.size(), 7u);
    }
  }
}

TEST(Elid, PayloadMatchesSimHashAndBands) {
  auto v = vec(128);
  auto h = *embedding_simhash(v);
  auto bytes = *base32hex_decode(h.elid);
  ASSERT_EQ(bytes.size(), 18u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 0);
  u128 sh = *parse_u128_hex(h.simhash_hex);
  // Band k is the k-th 4-byte slice of the big-endian SimHash.
  for (int k = 0; k < 4; ++k) {
    std::uint8_t slice[4];
    // For k = 1 and j = 0 the shift is 8 * 11 = 88, which picks the fifth byte from the top.
    for (int j = 0; j < 4; ++j) slice[j] = static_cast<std::uint8_t>(sh >> (8 * (15 - (4 * k + j))));
    EXPECT_EQ(h.bands[k], base32hex_encode(slice, 4));
  }
  // The identifier hashes the unit vector; the unscaled SimHash is the same vector's.
  u128 payload = 0;
  for (int i = 2; i < 18; ++i) payload = (payload << 8) | bytes[i];
  // Scaling to unit length rounds the components, so a sum near zero may change sign. The bound
  // allows 2 differing bits of 128, as 126/128 is 0.984 and 125/128 is 0.977.
  EXPECT_GE(hamming_similarity128(payload, sh), 0.98);
  EXPECT_EQ(*elid_similarity(h.elid, h.elid), 1.0);
  // Scaling keeps the identifier (all but borderline bits); negation flips every bit.
  auto scaled = *embedding_simhash(vec(128, 3.5f));
  EXPECT_GE(*elid_similarity(h.elid, scaled.elid), 0.98);
  // Negating the vector negates each dot product. The hashes are exact complements as long as no
  // sum is zero, since zero gives a clear bit either way.
  auto neg = v;
  for (auto& x : neg) x = -x;
  auto nh = *embedding_simhash(neg);
  EXPECT_EQ(hamming_similarity128(*parse_u128_hex(nh.simhash_hex), sh), 0.0);
  EXPECT_EQ(*elid_similarity(h.elid, nh.elid), 0.0);
}

// Each hyperplane drawn afresh from its generator while walking the vector, summed in component order.
u128 drawn_simhash(const std::vector<float>& v, std::uint64_t seed) {
  u128 out = 0;
  for (int t = 0; t < 128; ++t) {
    // Each bit has its own generator, read in component order, so component i always meets the
    // i-th sample whatever the vector's length.
    ChaCha20Rng rng = hyperplane_rng(seed, static_cast<std::uint8_t>(t));
    float acc = 0.0f;
    for (float x : v) {
      // The sample is narrowed to float before the product, and the sum stays in float. Wider
      // arithmetic could flip a bit whose sum is near zero.
      float prod = static_cast<float>(standard_normal(rng)) * x;
      acc = acc + prod;
    }
    if (acc > 0.0f) out |= u128(1) << t;
  }
  return out;
}

TEST(SimHash128, SameBitsAsDrawingEachHyperplane) {
  // Widths in an order that grows, shrinks and grows again, other seeds between, and tiny or large components.
  struct Case {
    std::size_t n;
    std::uint64_t seed;
    float scale;
  } cases[] = {{128, kDefaultSeed, 1.0f}, {64, kDefaultSeed, 1e-30f}, {2048, kDefaultSeed, 1.0f},
               {300, 7, 1e3f},           {300, kDefaultSeed, 1.0f}, {1, 7, 1.0f},
               {2049, kDefaultSeed, 1.0f}, {384, 11, 1.0f},         {384, kDefaultSeed, 1e-7f}};
  // Widths 1 and 2049 are valid here, because the 64 to 2048 limit belongs to embedding_simhash
  // and not to simhash128.
  for (const auto& c : cases) {
    auto v = vec(c.n, c.scale, static_cast<int>(c.n));
    EXPECT_TRUE(simhash128(v.data(), v.size(), c.seed) == drawn_simhash(v, c.seed)) << c.n << " " << c.seed;
  }
}

TEST(Elid, SimilarityErrors) {
  auto h = *embedding_simhash(vec(64));
  std::string upper = h.elid;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other_profile = h.elid;
  // The first digit gives byte 0 its top five bits and the second digit its low three. There 4 is
  // 00100 and yields 1, while 8 is 01000 and yields 2.
  other_profile[1] = '8';  // profile code 2 in byte 0's low bits
  struct Case {
    std::string a;
    const char* error;
  } cases[] = {
      {upper, "Invalid base32hex encoding"},
      {"", "Invalid ID header"},
      {"04", "Invalid ID header"},
      {"0", "Invalid base32hex encoding"},
      {"041", "Invalid base32hex encoding"},
      {h.elid.substr(0, 27), "Invalid base32hex encoding"},
      {"04000000", "Invalid base32hex encoding"},
  };
  // Upper case is outside the accepted alphabet. The text 04 decodes to one byte, too short for
  // the header, while lengths 1, 3 and 27 cannot come from whole bytes. The last case has a valid
  // header but a short payload, and reports an encoding error.
  for (const auto& c : cases) {
    auto r = elid_similarity(c.a, h.elid);
    ASSERT_FALSE(r) << c.a;
    EXPECT_EQ(r.error().text, c.error) << c.a;
  }
  auto r = elid_similarity(other_profile, h.elid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Profile mismatch: expected Simhash128, got Type 0x02");
  std::string code4 = h.elid;
  // The digit g is 10000, which makes byte 0 equal 4. That code is rejected as a header, whereas
  // code 2 is recognised and reported as a mismatch.
  code4[1] = 'g';  // profile code 4
  EXPECT_EQ(elid_similarity(code4, h.elid).error().text, "Invalid ID header");
}

TEST(Hamming, Similarities) {
  EXPECT_EQ(hamming_similarity128(5, 5), 1.0);
  // One differing bit of 128 gives 127/128; the 64-bit case below gives 63/64.
  EXPECT_EQ(hamming_similarity128(u128(1) << 127, 0), 0.9921875);
  EXPECT_EQ(hamming_similarity64(1, 0), 0.984375);
  EXPECT_EQ(hamming_similarity64(0, ~0ull), 0.0);
  EXPECT_EQ(u128_hex(u128(0xab) << 120 | 1), "ab000000000000000000000000000001");
  // A leading plus and upper case digits are accepted when parsing, though u128_hex writes lower
  // case padded to 32 digits.
  EXPECT_EQ(parse_u128_hex("+FF"), u128(255));
  EXPECT_FALSE(parse_u128_hex(""));
  EXPECT_FALSE(parse_u128_hex("x1"));
  EXPECT_FALSE(parse_u128_hex(std::string(33, 'f')));
  // The limit is on the value and not the length: 33 digits pass when the first is zero, but 33 f
  // digits overflow.
  EXPECT_EQ(parse_u128_hex("0" + std::string(32, 'f')), ~u128(0));
}

}  // namespace
