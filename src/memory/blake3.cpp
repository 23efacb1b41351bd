/*
 * Hashes a byte range with BLAKE3 and returns as many output bytes as the caller asks for. blake3
 * cuts the input into 1024-byte chunks; chunk_output runs a chunk's blocks through compress but
 * leaves the last one pending in an Output. Chaining values of finished chunks wait on a stack and
 * are joined in pairs by parent_output. The pending Output of the last chunk then climbs through
 * that stack, so the node left at the end is the root, and root_bytes adds kRoot to it.
 */
#include "memory/blake3.hpp"

#include <cstring>

namespace drovik::memory {
namespace {

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::uint8_t kPerm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
// Distinct bits, so one block can carry several, as the single block of a short chunk does with
// start and end.
constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr std::size_t kChunkLen = 1024, kBlockLen = 64;

// n has to stay within 1 to 31, since shifting a 32-bit value by 32 is undefined; g passes 16, 12,
// 8 and 7.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The full 16-word output of the compression function.
void compress(const std::uint32_t cv[8], const std::uint32_t block[16], std::uint64_t counter,
              std::uint32_t block_len, std::uint32_t flags, std::uint32_t out[16]) {
  std::uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                         kIv[0], kIv[1], kIv[2], kIv[3],
                         static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                         block_len, flags};
  std::uint32_t m[16];
  std::memcpy(m, block, sizeof m);
  for (int r = 0; r < 7; ++r) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    // Reordering the message words matters only to a following round, so the seventh does without
    // it. The copy p is needed because a shuffle in place would overwrite words still to be read.
    if (r < 6) {
      std::uint32_t p[16];
      for (int i = 0; i < 16; ++i) p[i] = m[kPerm[i]];
      std::memcpy(m, p, sizeof m);
    }
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    // cv is read after out[i] has been written, so out must not overlap cv; callers pass a
    // separate array.
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

void words_from_bytes(const std::uint8_t* b, std::size_t n, std::uint32_t w[16]) {
  // A short block is padded with zeros, and its real length enters the hash through block_len
  // instead. Words are little-endian: bytes 01 02 03 04 give 0x04030201.
  std::uint8_t buf[kBlockLen] = {};
  if (n) std::memcpy(buf, b, n);
  for (int i = 0; i < 16; ++i)
    w[i] = std::uint32_t(buf[4 * i]) | std::uint32_t(buf[4 * i + 1]) << 8 |
           std::uint32_t(buf[4 * i + 2]) << 16 | std::uint32_t(buf[4 * i + 3]) << 24;
}

// What is needed to produce a node's output: its chaining input and last block.
struct Output {
  std::uint32_t cv[8];
  std::uint32_t block[16];
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  void chaining_value(std::uint32_t out[8]) const {
    std::uint32_t full[16];
    compress(cv, block, counter, block_len, flags, full);
    std::memcpy(out, full, 32);
  }
  void root_bytes(std::uint8_t* out, std::size_t len) const {
    std::uint64_t n = 0;
    std::size_t pos = 0;
    while (pos < len) {
      std::uint32_t words[16];
      // A pass yields 64 bytes and the counter restarts at 0 for the output, so a longer output
      // begins with the shorter one.
      compress(cv, block, n++, block_len, flags | kRoot, words);
      for (int i = 0; i < 16 && pos < len; ++i)
        for (int k = 0; k < 4 && pos < len; ++k) out[pos++] = std::uint8_t(words[i] >> (8 * k));
    }
  }
};

Output chunk_output(const std::uint32_t key[8], const std::uint8_t* data, std::size_t len,
                    std::uint64_t chunk_counter) {
  std::uint32_t cv[8];
  std::memcpy(cv, key, 32);
  // Empty input still makes one block, of length 0. A len of 65 gives two blocks with 1 byte in
  // the last; 1024 gives 16 with the last one full.
  std::size_t blocks = len == 0 ? 1 : (len + kBlockLen - 1) / kBlockLen;
  for (std::size_t b = 0; b + 1 < blocks; ++b) {
    std::uint32_t w[16], out[16];
    words_from_bytes(data + b * kBlockLen, kBlockLen, w);
    std::uint32_t flags = b == 0 ? kChunkStart : 0;
    compress(cv, w, chunk_counter, kBlockLen, flags, out);
    std::memcpy(cv, out, 32);
  }
  Output o{};
  std::memcpy(o.cv, cv, 32);
  std::size_t last = (blocks - 1) * kBlockLen;
  words_from_bytes(data + last, len - last, o.block);
  o.counter = chunk_counter;
  o.block_len = static_cast<std::uint32_t>(len - last);
  o.flags = (blocks == 1 ? kChunkStart : 0) | kChunkEnd;
  return o;
}

Output parent_output(const std::uint32_t left[8], const std::uint32_t right[8]) {
  Output o{};
  std::memcpy(o.cv, kIv, 32);
  std::memcpy(o.block, left, 32);
  std::memcpy(o.block + 8, right, 32);
  o.counter = 0;
  o.block_len = kBlockLen;
  o.flags = kParent;
  return o;
}

}  // namespace

std::vector<std::uint8_t> blake3(const void* data, std::size_t len, std::size_t out_len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::vector<std::array<std::uint32_t, 8>> stack;
  std::uint64_t chunks = len == 0 ? 1 : (len + kChunkLen - 1) / kChunkLen;
  Output out{};
  for (std::uint64_t c = 0; c < chunks; ++c) {
    std::size_t off = static_cast<std::size_t>(c * kChunkLen);
    std::size_t n = std::min(kChunkLen, len - off);
    Output o = chunk_output(kIv, p + off, n, c);
    // The last chunk stays out of the merging below, because its node may turn out to be the root
    // and must still be able to take kRoot.
    if (c + 1 == chunks) {
      out = o;
      break;
    }
    std::array<std::uint32_t, 8> cv;
    o.chaining_value(cv.data());
    // Merge completed subtrees: as many as trailing zero bits of the new total chunk count.
    std::uint64_t total = c + 1;
    // The stack holds one subtree per set bit of the chunks done so far, the largest at the
    // bottom, so an even total guarantees a left sibling on top. After chunk 2 of 4, total is 2:
    // one merge, then 1 ends the loop.
    while ((total & 1) == 0) {
      std::array<std::uint32_t, 8> merged;
      parent_output(stack.back().data(), cv.data()).chaining_value(merged.data());
      stack.pop_back();
      cv = merged;
      total >>= 1;
    }
    stack.push_back(cv);
  }
  // Joins from the smallest subtree to the largest. With four chunks the stack holds [0-1] and
  // [2]: chunk 3 joins 2 first, and that pair then joins 0-1.
  while (!stack.empty()) {
    std::uint32_t right[8];
    out.chaining_value(right);
    out = parent_output(stack.back().data(), right);
    stack.pop_back();
  }
  std::vector<std::uint8_t> result(out_len);
  out.root_bytes(result.data(), out_len);
  return result;
}

std::array<std::uint8_t, 32> blake3_32(const void* data, std::size_t len) {
  auto v = blake3(data, len, 32);
  std::array<std::uint8_t, 32> a;
  std::memcpy(a.data(), v.data(), 32);
  return a;
}

}  // namespace drovik::memory
