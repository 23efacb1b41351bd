/*
 * Turns text into byte-pair-encoding token ranks and back, using rank tables embedded in the
 * program. A text is repaired to valid UTF-8, cut at special tokens and split into pieces by a
 * hand-written splitter or a PCRE2 pattern; a piece is then looked up whole or, failing that,
 * merged pair by pair. An encoding is built on first request, from the parsed blob through its
 * rank index and pattern to its special tokens, and is kept until the process ends. The state that
 * changes while matching and counting is held per thread, so threads can share one encoding.
 */
#include "llm/tokens/bpe.hpp"

// Must be defined before pcre2.h is included: it makes the plain pcre2_ names stand for the 8-bit
// functions, which work on bytes and UTF-8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "llm/tokens/split.hpp"
#include "runtime/util.hpp"

namespace drovik::llm::tokens {

namespace detail {
// Defined in the source generated at build time from the rank tables.
const unsigned char* embedded_tables_data();
std::size_t embedded_tables_size();
const char* embedded_tables_source();
}  // namespace detail

namespace {

// Stands for "not a token" in lookups. As the largest 32-bit value it cannot be used as a real
// rank.
constexpr Rank kNoRank = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------
// Embedded blob (layout described in tools/tiktoken_pack.cpp)

struct TableView {
  // Token i has rank ranks[i] and the bytes from offsets[i] up to offsets[i + 1]; the extra last
  // offset closes the last token. The pointers lead into the embedded data and own nothing.
  std::uint32_t count = 0;
  const std::uint32_t* ranks = nullptr;    // ascending
  const std::uint32_t* offsets = nullptr;  // count + 1 entries
  const unsigned char* bytes = nullptr;
};

// The views point into the embedded data. `table` is an index into Blob::tables, checked by blob()
// before the encoding is handed out.
struct EncodingView {
  std::string_view name;
  std::string_view pattern;
  std::uint32_t table = 0;
  std::vector<std::pair<std::string_view, Rank>> specials;
};

// Holds either the parsed lists and an empty error, or two empty lists and the reason.
struct Blob {
  std::vector<TableView> tables;
  std::vector<EncodingView> encodings;
  std::string error;
};

// Reads front to back with a failure that sticks: once a read asks for more than is left, later
// reads give 0, null or an empty view, so a caller may read a group of fields and check ok()
// afterwards. pos_ stays at or below size_, which keeps the subtraction in need() from wrapping.
class BlobReader {
 public:
  BlobReader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  bool ok() const { return ok_; }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    std::uint32_t v;
    std::memcpy(&v, data_ + pos_, 4);
    pos_ += 4;
    return v;
  }
  const unsigned char* take(std::size_t n) {
    if (!need(n)) return nullptr;
    const unsigned char* p = data_ + pos_;
    // Items are padded to four bytes: a 5-byte string moves the position by 8. The last item may
    // come without its padding, so the position is held at the end of the data.
    pos_ += (n + 3) & ~std::size_t{3};
    if (pos_ > size_) pos_ = size_;
    return p;
  }
  std::string_view str() {
    std::uint32_t n = u32();
    const unsigned char* p = take(n);
    return p ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
  }

 private:
  bool need(std::size_t n) {
    if (!ok_ || size_ - pos_ < n) ok_ = false;
    return ok_;
  }
  const unsigned char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

const Blob& blob() {
  // Parsed on the first call, while concurrent callers wait for the static to be initialised. The
  // object is not freed, so references and views into it stay valid during program exit as well.
  static const Blob* instance = [] {
    auto* b = new Blob();
    BlobReader r(detail::embedded_tables_data(), detail::embedded_tables_size());
    const unsigned char* magic = r.take(8);
    // The blob must open with these eight bytes and a word equal to 1; otherwise nothing after
    // them is interpreted.
    if (!magic || std::memcmp(magic, "DRVKTOK1", 8) != 0 || r.u32() != 1) {
      b->error = "embedded BPE tables are missing or malformed";
      return b;
    }
    const std::uint32_t n_tables = r.u32();
    const std::uint32_t n_encodings = r.u32();
    // Read only to step over it: the tables start after this word, at byte 24 (8 + 4 * 4).
    r.u32();
    bool bad = false;
    // Testing r.ok() on each turn ends the loop at the first short read, so a damaged count cannot
    // keep it running for billions of turns.
    for (std::uint32_t t = 0; t < n_tables && r.ok(); ++t) {
      TableView v;
      v.count = r.u32();
      const std::uint32_t n_bytes = r.u32();
      // The count is widened before multiplying, so a huge value asks for its true size and fails
      // in need() instead of wrapping to a small one. The cast relies on the 4-byte padding kept
      // by take().
      v.ranks = reinterpret_cast<const std::uint32_t*>(r.take(4 * std::size_t{v.count}));
      v.offsets = reinterpret_cast<const std::uint32_t*>(r.take(4 * (std::size_t{v.count} + 1)));
      v.bytes = r.take(n_bytes);
      b->tables.push_back(v);
    }
    for (std::uint32_t e = 0; e < n_encodings && r.ok(); ++e) {
      EncodingView v;
      v.name = r.str();
      v.pattern = r.str();
      v.table = r.u32();
      const std::uint32_t n_special = r.u32();
      for (std::uint32_t s = 0; s < n_special && r.ok(); ++s) {
        // The text is read in its own statement because the order in which function arguments are
        // evaluated is unspecified, and the rank follows the text in the blob.
        std::string_view tok = r.str();
        v.specials.emplace_back(tok, r.u32());
      }
      bad = bad || v.table >= b->tables.size();
      b->encodings.push_back(std::move(v));
    }
    if (!r.ok() || bad) {
      // A partly read blob is emptied, so build_encoding finds no view and reports this error
      // instead of following a null table pointer.
      b->tables.clear();
      b->encodings.clear();
      b->error = "embedded BPE tables are truncated";
    }
    return b;
  }();
  return *instance;
}

// ---------------------------------------------------------------------------
// Hash index from token bytes to rank

inline std::uint64_t mum(std::uint64_t a, std::uint64_t b) {
  // Folding the upper half of the 128-bit product into the lower lets high input bits reach the
  // low bits of the hash, which choose the slot.
  const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
}

// The length goes into the seed, since the tail words alone do not tell all lengths apart. For 20
// bytes the loop takes 8 and 8, and the remaining 4 are read twice, as both a and b. The value
// depends on the byte order of the machine, which does no harm as hashes are computed at run time
// and not stored in the blob.
inline std::uint64_t hash_bytes(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull,
                          k2 = 0x8ebc6af09c88c6e3ull;
  std::uint64_t h = k0 ^ (n * k1);
  // Stops at 8 rather than 0, so a non-empty input leaves 1 to 8 bytes for the tail below.
  while (n > 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    h = mum(h ^ v, k1);
    p += 8;
    n -= 8;
  }
  std::uint64_t v;
  if (n == 8) {
    std::memcpy(&v, p, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    v = (static_cast<std::uint64_t>(a) << 32) | b;
  } else if (n > 0) {
    // First, middle and last byte cover a tail of 1 to 3 bytes completely: for n = 2 they are
    // p[0], p[1], p[1], and for n = 1 the same byte three times.
    v = (static_cast<std::uint64_t>(p[0]) << 16) | (static_cast<std::uint64_t>(p[n >> 1]) << 8) | p[n - 1];
  } else {
    v = 0;
  }
  return mum(h ^ v, k2);
}

// Finds the rank of a byte string, with storage chosen by length: direct arrays for one byte, two
// bytes and three-byte UTF-8 characters, an open-addressed table of whole tokens for 3 to 8 bytes,
// and a table of indexes into the TableView for longer ones. It is filled by the constructor and
// only read afterwards. The embedded bytes must outlive it, because long tokens are compared
// there.
class RankIndex {
 public:
  explicit RankIndex(const TableView& t) : table_(t) {
    std::size_t n_short = 0;
    for (std::uint32_t i = 0; i < t.count; ++i) {
      const std::size_t n = t.offsets[i + 1] - t.offsets[i];
      // Counts the tokens of 3 to 8 bytes; the comparison adds 0 or 1.
      n_short += n >= 3 && n <= 8;
    }
    // Both tables get a power-of-two size, so that a mask replaces the remainder, and at least
    // twice as many slots as entries. At least half the slots stay empty, which is what ends the
    // probe loops in find(). 100 long tokens give 16, 32, 64, 128, 256: the first size not below
    // 200.
    std::size_t cap = 16;
    while (cap < 2 * (std::size_t{t.count} - n_short)) cap <<= 1;
    mask_ = cap - 1;
    slots_.assign(cap, 0);
    cap = 16;
    while (cap < 2 * n_short) cap <<= 1;
    short_mask_ = cap - 1;
    short_.assign(cap, ShortSlot{});
    for (std::uint32_t i = 0; i < t.count; ++i) {
      const unsigned char* p = t.bytes + t.offsets[i];
      const std::size_t n = t.offsets[i + 1] - t.offsets[i];
      // merge_linear shifts a rank left by 7 bits inside a 32-bit key, which leaves 25 bits for
      // the rank. One larger rank sends all pieces of this table to merge_heap.
      if (t.ranks[i] >= (Rank{1} << 25)) ranks_fit_keys_ = false;
      if (n == 1) byte_rank_[*p] = t.ranks[i];
      if (n == 2) pair_rank_[(std::size_t{p[0]} << 8) | p[1]] = t.ranks[i];
      if (n <= 2) continue;
      // The token is also entered in the short table below, though find() answers it from this
      // array.
      if (n == 3 && is_char3(p)) char3_rank_[char3_index(p)] = t.ranks[i];
      if (n <= 8) {
        const std::uint64_t v = pack_short(p, n);
        const std::uint64_t h = hash_short(v, n);
        mark_present(h);
        std::size_t s = h & short_mask_;
        while (short_[s].len != 0) s = (s + 1) & short_mask_;
        short_[s] = ShortSlot{v, t.ranks[i], static_cast<std::uint32_t>(n)};
        continue;
      }
      // One hash serves three purposes: the low bits choose the slot, the upper 32 bits are the
      // tag stored in it, and the top 22 bits select the presence bit. find() must derive them in
      // the same way.
      const std::uint64_t h = hash_bytes(p, n);
      mark_present(h);
      std::size_t s = h & mask_;
      while (slots_[s] != 0) s = (s + 1) & mask_;
      // The low half holds the token's index plus one, so that a used slot cannot be 0, the mark
      // of an empty one.
      slots_[s] = (h & 0xFFFFFFFF00000000ull) | (std::uint64_t{i} + 1);
    }
  }

  // Gives the rank of exactly these n bytes, or kNoRank. n must be at least 1, since the short
  // paths read p[0] without a check.
  Rank find(const unsigned char* p, std::size_t n) const {
    if (n == 1) return byte_rank_[*p];
    if (n == 2) return pair_rank_[(std::size_t{p[0]} << 8) | p[1]];
    if (n <= 8) {
      if (n == 3 && is_char3(p)) return char3_rank_[char3_index(p)];
      // Tokens of 3 to 8 bytes sit in their slot whole: one probe, no table indirection. Most byte strings
      // asked for while merging are not tokens: the presence bits (small enough to stay in cache) answer those.
      const std::uint64_t v = pack_short(p, n);
      const std::uint64_t h = hash_short(v, n);
      if (!present(h)) return kNoRank;
      std::size_t s = h & short_mask_;
      for (;;) {
        const ShortSlot& e = short_[s];
        // The length has to be compared too: the bytes 61 62 63 and 61 62 63 00 pack into the same
        // word.
        if (e.bytes == v && e.len == n) return e.rank;
        if (e.len == 0) return kNoRank;
        s = (s + 1) & short_mask_;
      }
    }
    const std::uint64_t h = hash_bytes(p, n);
    if (!present(h)) return kNoRank;
    const std::uint64_t tag = h & 0xFFFFFFFF00000000ull;
    std::size_t s = h & mask_;
    for (;;) {
      const std::uint64_t slot = slots_[s];
      if (slot == 0) return kNoRank;
      // The tag rules out most other tokens in the probe run without touching the offsets or
      // bytes. Equal tags prove nothing, so length and bytes are still compared.
      if ((slot & 0xFFFFFFFF00000000ull) == tag) {
        const std::uint32_t i = static_cast<std::uint32_t>(slot) - 1;
        const std::uint32_t off = table_.offsets[i];
        if (table_.offsets[i + 1] - off == n && std::memcmp(table_.bytes + off, p, n) == 0) {
          return table_.ranks[i];
        }
      }
      s = (s + 1) & mask_;
    }
  }

  // Whether every rank fits the merge keys of merge_linear (25 bits).
  bool ranks_fit_keys() const { return ranks_fit_keys_; }

  // Bytes of a rank; empty when the rank is not in the table.
  std::string_view bytes_of(Rank r) const {
    // The binary search needs the ranks in ascending order. The result points into the embedded
    // data, so it outlives the index.
    const std::uint32_t* end = table_.ranks + table_.count;
    const std::uint32_t* it = std::lower_bound(table_.ranks, end, r);
    if (it == end || *it != r) return {};
    const std::size_t i = static_cast<std::size_t>(it - table_.ranks);
    return {reinterpret_cast<const char*>(table_.bytes + table_.offsets[i]),
            table_.offsets[i + 1] - table_.offsets[i]};
  }

 private:
  TableView table_;
  std::size_t mask_ = 0;
  std::vector<std::uint64_t> slots_;
  std::array<Rank, 256> byte_rank_ = [] {
    std::array<Rank, 256> a{};
    a.fill(kNoRank);
    return a;
  }();
  // Sixteen bytes, so a 64-byte cache line holds four slots and a short probe run often stays
  // within one line.
  struct ShortSlot {
    std::uint64_t bytes = 0;  // the token's bytes, little-endian, zero above its length
    Rank rank = kNoRank;
    std::uint32_t len = 0;  // 0: empty slot
  };
  // The n bytes (3 to 8) as one word: two overlapping loads put every byte at its own place.
  static std::uint64_t pack_short(const unsigned char* p, std::size_t n) {
    // The four-byte loads below would read past a 3-byte string, so its bytes are placed singly.
    // For n = 5 the loads cover bytes 0-3 and 1-4; the second is shifted by 8 bits, and where they
    // overlap both supply the same bits.
    if (n < 4) return std::uint64_t{p[0]} | (std::uint64_t{p[1]} << 8) | (std::uint64_t{p[2]} << 16);
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return std::uint64_t{a} | (std::uint64_t{b} << (8 * (n - 4)));
  }
  static std::uint64_t hash_short(std::uint64_t v, std::size_t n) {
    // The length is mixed in so that strings which pack to the same word, differing only in
    // trailing zero bytes, get different hashes.
    return mum(v ^ 0xa0761d6478bd642full, 0xe7037ed1a0b428dbull ^ n);
  }

  std::vector<ShortSlot> short_;
  std::size_t short_mask_ = 0;
  // One bit per value of the top kPresentBits bits of a token's hash (hash_short for 3 to 8 bytes, hash_bytes
  // for longer ones): clear means no token has that hash.
  static constexpr unsigned kPresentBits = 22;
  // 2^22 bits in 2^16 words, or 512 KiB. A set bit may come from another token with the same top
  // bits, so it only means that the table must be probed.
  std::vector<std::uint64_t> present_ = std::vector<std::uint64_t>(std::size_t{1} << (kPresentBits - 6), 0);
  void mark_present(std::uint64_t h) {
    // With 22 bits, h >> 48 picks one of 65536 words and the next six bits, (h >> 42) & 63, pick
    // the bit within it. present() must use the same split.
    present_[h >> (64 - kPresentBits + 6)] |= std::uint64_t{1} << ((h >> (64 - kPresentBits)) & 63);
  }
  bool present(std::uint64_t h) const {
    return (present_[h >> (64 - kPresentBits + 6)] >> ((h >> (64 - kPresentBits)) & 63)) & 1;
  }
  // A whole three-byte UTF-8 character (lead E0-EF): its rank directly, by its 16 payload bits.
  static bool is_char3(const unsigned char* p) {
    return (p[0] & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80;
  }
  static std::size_t char3_index(const unsigned char* p) {
    // Joins 4, 6 and 6 bits into an index below 65536. For E2 82 AC that is (2 << 12) | (2 << 6) |
    // 0x2C = 0x20AC, the code point itself.
    return (std::size_t{p[0] & 0x0Fu} << 12) | (std::size_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
  }
  std::vector<Rank> char3_rank_ = std::vector<Rank>(std::size_t{1} << 16, kNoRank);
  // Every first merge looks up two bytes: those ranks directly.
  std::vector<Rank> pair_rank_ = std::vector<Rank>(std::size_t{1} << 16, kNoRank);
  bool ranks_fit_keys_ = true;
};

// ---------------------------------------------------------------------------
// Byte-pair merging of one piece. `emit(begin, end)` receives the byte ranges
// of the resulting tokens in order. The pair of lowest rank is merged first;
// among equal ranks the leftmost one.

constexpr std::size_t kLinearMergeMax = 128;
// No real key takes this value: it would need the largest 25-bit rank together with k = 127, and
// part 127 can only be the last part, which has no pair.
constexpr std::uint32_t kNoKey = 0xFFFFFFFFu;

// Merges without allocating, for 1 <= n <= 128 and ranks below 2^25. A merge rescans the whole key
// array, which is cheap at this size but would grow with the square of the length.
template <class Emit>
void merge_linear(const RankIndex& idx, const unsigned char* p, std::size_t n, Emit&& emit) {
  // Part k starts at byte k (merged-away parts are unlinked); key[k] = rank of part k joined with the next part,
  // shifted left by 7, with k in the low bits: the smallest key is the lowest rank, leftmost among equal ranks.
  // Merged-away parts and the last part hold kNoKey, so one minimum over the whole array (which the compiler
  // vectorizes) picks the next merge.
  std::uint32_t key[kLinearMergeMax];
  // Eight bits are enough, as the largest value stored is the end marker n, at most 128.
  std::uint8_t next[kLinearMergeMax];
  std::uint8_t prev[kLinearMergeMax];
  auto key_of = [](Rank r, std::size_t k) -> std::uint32_t {
    return r == kNoRank ? kNoKey : (r << 7) | static_cast<std::uint32_t>(k);
  };
  for (std::size_t i = 0; i < n; ++i) {
    next[i] = static_cast<std::uint8_t>(i + 1);
    prev[i] = static_cast<std::uint8_t>(i - 1);  // wraps for part 0; never read there
  }
  for (std::size_t i = 0; i + 1 < n; ++i) key[i] = key_of(idx.find(p + i, 2), i);
  key[n - 1] = kNoKey;
  // Take "abcd" with ranks bc = 300, ab = 400, abc = 500 and no others. The keys are 400 * 128 + 0
  // = 51200 and 300 * 128 + 1 = 38401, so part 1 takes in part 2. Now "bcd" has no rank, and part
  // 0 is looked up again as "abc", giving 64000. The next round merges that, "abcd" is not found,
  // and the result is "abc", "d".
  for (;;) {
    std::uint32_t best = kNoKey;
    for (std::size_t k = 0; k < n; ++k) best = std::min(best, key[k]);
    if (best == kNoKey) break;
    const std::size_t at = best & 0x7F;
    const std::size_t gone = next[at];
    // Must be read before the links change: `gone` leaves the list, and `after` is where the
    // merged part ends.
    const std::size_t after = next[gone];
    next[at] = static_cast<std::uint8_t>(after);
    if (after < n) prev[after] = static_cast<std::uint8_t>(at);
    key[gone] = kNoKey;
    // The new pair runs from the merged part to the end of the part behind it. If the merged part
    // is now the last one, it has no pair.
    key[at] = after < n ? key_of(idx.find(p + at, next[after] - at), at) : kNoKey;
    if (at > 0) {
      const std::size_t before = prev[at];
      // The part in front keeps its start, but its neighbour has grown, so its old key describes a
      // pair that no longer exists. Other keys are unaffected by this merge.
      key[before] = key_of(idx.find(p + before, after - before), before);
    }
  }
  for (std::size_t i = 0; i < n; i = next[i]) emit(i, next[i]);
}

// Gives the same tokens as merge_linear without its limits on length and rank. A heap hands out
// the lowest pair, so long pieces avoid a full scan for each merge. Entries made outdated by a
// merge stay in the heap and are discarded when popped.
template <class Emit>
void merge_heap(const RankIndex& idx, const unsigned char* p, std::size_t n, Emit&& emit) {
  // Node i is the part that starts at byte i; merged-away nodes are unlinked.
  std::vector<std::uint32_t> next(n), prev(n);
  std::vector<Rank> rank(n, kNoRank);
  for (std::size_t i = 0; i < n; ++i) {
    next[i] = static_cast<std::uint32_t>(i + 1);
    prev[i] = static_cast<std::uint32_t>(i) - 1;  // wraps for node 0; never read there
  }
  using Entry = std::uint64_t;  // rank << 32 | node: lowest rank, then leftmost
  // Reserving n entries up front covers the initial pairs, of which there are at most n - 1,
  // without reallocation.
  std::vector<Entry> heap_store;
  heap_store.reserve(n);
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap(std::greater<Entry>(),
                                                                           std::move(heap_store));
  auto end_of = [&](std::uint32_t node) -> std::uint32_t { return node < n ? next[node] : node; };
  auto set_pair = [&](std::uint32_t i) {
    const std::uint32_t j = next[i];
    if (j >= n) {
      // Clearing the rank matters even though nothing is pushed: older heap entries for this node
      // are recognised as outdated by comparing with it.
      rank[i] = kNoRank;
      return;
    }
    const std::uint32_t e = end_of(j);
    rank[i] = idx.find(p + i, e - i);
    if (rank[i] != kNoRank) heap.push((Entry{rank[i]} << 32) | i);
  };
  for (std::uint32_t i = 0; i + 1 < n; ++i) set_pair(i);
  std::vector<bool> alive(n, true);
  while (!heap.empty()) {
    const Entry top = heap.top();
    heap.pop();
    const std::uint32_t i = static_cast<std::uint32_t>(top);
    const Rank r = static_cast<Rank>(top >> 32);
    // A node's pair always grows when it changes, and ranks name distinct
    // byte strings, so an entry is current exactly when its rank still matches.
    if (!alive[i] || rank[i] != r) continue;
    const std::uint32_t j = next[i];
    // rank[j] keeps its old value, so without this mark an entry of the swallowed node would still
    // look current and be merged again.
    alive[j] = false;
    next[i] = next[j];
    if (next[j] < n) prev[next[j]] = i;
    // The merged node and the one in front are the only ones whose pairs changed. Both are looked
    // up after relinking, since set_pair follows next[].
    set_pair(i);
    if (i > 0) set_pair(prev[i]);
  }
  for (std::uint32_t i = 0; i < n; i = next[i]) emit(i, next[i]);
}

template <class Emit>
void byte_pair_merge(const RankIndex& idx, const unsigned char* p, std::size_t n, Emit&& emit) {
  // Both ways choose the same merges, so this only decides speed. Each condition guards a limit of
  // merge_linear: its 128-entry arrays and its 25-bit ranks.
  if (n <= kLinearMergeMax && idx.ranks_fit_keys()) {
    merge_linear(idx, p, n, emit);
  } else {
    merge_heap(idx, p, n, emit);
  }
}

// ---------------------------------------------------------------------------
// UTF-8

// Replaces every maximal invalid subsequence with U+FFFD.
std::string make_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // Each turn consumes at least one byte: a whole character, or an invalid run that is replaced
  // once. In E2 82 41 the check stops at k = 2, so E2 82 becomes one U+FFFD and 41 is then read
  // afresh as "A".
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    std::size_t len = 0;
    // Bounds for the second byte only; later ones use 80-BF. The narrowed bounds refuse overlong
    // forms after E0 and F0, surrogates after ED, and values above U+10FFFF after F4.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A byte that cannot start a character leaves len at 0 and k at 1, so just that byte is
    // replaced.
    std::size_t k = 1;
    if (len != 0) {
      for (; k < len && p + k < end; ++k) {
        const unsigned char b = p[k];
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
      }
    }
    if (len != 0 && k == len) {
      out.append(reinterpret_cast<const char*>(p), len);
      p += len;
    } else {
      out += "\xEF\xBF\xBD";
      p += k;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Pre-tokenisation

// The reference tokenizer's \s is the Unicode White_Space property; PCRE2's \s
// also takes U+180E. Spell the property out so both split alike.
constexpr std::string_view kWhiteSpace =
    "\\t\\n\\x{0B}\\f\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

// The general categories come from the Unicode version of the reference tokenizer's tables, not
// from PCRE2's own (a code point assigned in between would split differently): see unicode_class.
#include "unicode_classes.inc"

using CodeRanges = std::vector<std::pair<char32_t, char32_t>>;

// The ranges of a generated class body ("\x{41}-\x{5A}\x{AA}...").
CodeRanges parse_class_ranges(std::string_view body) {
  CodeRanges out;
  std::size_t i = 0;
  // Reads one item and leaves i behind its closing brace. The input has to be in the generated
  // form, as the three opening characters are skipped unseen. "\x{41}-\x{5A}\x{AA}" gives (41, 5A)
  // and (AA, AA).
  auto hex = [&]() -> char32_t {
    i += 3;  // \x{
    char32_t v = 0;
    while (i < body.size() && body[i] != '}') {
      const char c = body[i++];
      // Setting bit 0x20 turns an upper-case letter into a lower-case one, so "A" and "a" both
      // count as 10.
      v = v * 16 + static_cast<char32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    ++i;  // }
    return v;
  };
  while (i < body.size()) {
    const char32_t lo = hex();
    char32_t hi = lo;
    if (i < body.size() && body[i] == '-') {
      ++i;
      hi = hex();
    }
    out.emplace_back(lo, hi);
  }
  return out;
}

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// Which code points PCRE2's own tables put in \p{name}: one scan of a text holding every scalar value
// once, in order. None when the property cannot be compiled.
std::optional<CodeRanges> pcre2_ranges(std::string_view name) {
  // Built once and kept for later properties. Surrogates are left out because they have no valid
  // UTF-8 form, and PCRE2 is told below to skip its check of the subject.
  static const std::string all = [] {
    std::string t;
    t.reserve(4 * 0x110000);
    for (char32_t cp = 0; cp < 0x110000; ++cp)
      if (!is_surrogate(cp)) rt::append_utf8(t, cp);
    return t;
  }();
  const std::string pattern = "\\p{" + std::string(name) + "}+";
  int err = 0;
  PCRE2_SIZE err_off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                                   &err, &err_off, nullptr);
  if (!code) return std::nullopt;
  const bool jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  // Room for one offset pair suffices: only the bounds of the whole match are read.
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  auto decode = [&](std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(all.data()) + at;
    if (p[0] < 0x80) return static_cast<char32_t>(p[0]);
    if (p[0] < 0xE0) return static_cast<char32_t>(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
    if (p[0] < 0xF0) return static_cast<char32_t>(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
    return static_cast<char32_t>(((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F));
  };
  CodeRanges out;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(all.data());
  std::size_t pos = 0;
  while (pos < all.size()) {
    const int rc = jit ? pcre2_jit_match(code, subject, all.size(), pos, 0, data, nullptr)
                       : pcre2_match(code, subject, all.size(), pos, PCRE2_NO_UTF_CHECK, data, nullptr);
    // No further match ends the scan, and so does a matching error, which then leaves the ranges
    // found so far.
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    // ov[1] is one past the last byte of the run. Stepping back over continuation bytes (10xxxxxx)
    // finds the start of its last character, which is the upper end of the range.
    std::size_t last = ov[1] - 1;
    while (last > ov[0] && (static_cast<unsigned char>(all[last]) & 0xC0) == 0x80) --last;
    out.emplace_back(decode(ov[0]), decode(last));
    pos = ov[1];
  }
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  return out;
}

// Code points of `a` that are not in `b` (both sorted, disjoint ranges), surrogates left out.
CodeRanges subtract(const CodeRanges& a, const CodeRanges& b) {
  // For a = {41-5A} and b = {45-46} the sweep gives 41-44 and then 47-5A: cur is the first code
  // point of the range not yet dealt with. j carries over to the next range of `a`, which works
  // because both lists ascend.
  CodeRanges out;
  std::size_t j = 0;
  for (auto [lo, hi] : a) {
    char32_t cur = lo;
    while (j < b.size() && b[j].second < cur) ++j;
    for (std::size_t k = j; k < b.size() && b[k].first <= hi && cur <= hi; ++k) {
      if (b[k].first > cur) out.emplace_back(cur, b[k].first - 1);
      cur = std::max<char32_t>(cur, b[k].second + 1);
    }
    if (cur <= hi) out.emplace_back(cur, hi);
  }
  // A run found by pcre2_ranges can bridge the surrogate gap, since its text goes from U+D7FF
  // straight to U+E000. Cutting the gap out here keeps such code points from looking like a
  // difference: D000-F000 becomes D000-D7FF and E000-F000.
  CodeRanges clean;
  for (auto [lo, hi] : out) {
    if (hi < 0xD800 || lo > 0xDFFF) {
      clean.emplace_back(lo, hi);
      continue;
    }
    if (lo < 0xD800) clean.emplace_back(lo, 0xD7FF);
    if (hi > 0xDFFF) clean.emplace_back(0xE000, hi);
  }
  return clean;
}

// Writes ranges in the form parse_class_ranges reads, a single code point without a dash. The
// digit loop runs at least once, so 0 gives "\x{0}" and not empty braces.
std::string class_items(const CodeRanges& ranges) {
  static const char* digits = "0123456789ABCDEF";
  auto hex = [&](std::string& out, char32_t v) {
    std::string h;
    do {
      h.insert(h.begin(), digits[v & 15]);
      v >>= 4;
    } while (v);
    out += "\\x{" + h + "}";
  };
  std::string out;
  for (auto [lo, hi] : ranges) {
    hex(out, lo);
    if (hi != lo) {
      out += '-';
      hex(out, hi);
    }
  }
  return out;
}

// The class items that stand for \p{name} with the generated version's data. PCRE2's own property
// lookup is much faster than a long list of ranges, so it is kept whenever its tables differ from the
// generated ones only by code points they lack (an older Unicode version): those are added as ranges.
// When PCRE2 puts a code point in the class that the generated data does not, the whole class is spelt
// out. Worked out once per property.
std::optional<std::string> unicode_class(std::string_view name) {
  const UnicodeClass* found = nullptr;
  for (const UnicodeClass& c : kUnicodeClasses)
    if (c.name == name) found = &c;
  if (!found) return std::nullopt;
  static std::mutex mu;
  // The keys are the names in the generated table and not the caller's view, which may point into
  // a pattern that is gone by the next call. The lock is held during the computation, so a second
  // thread waits for the result instead of repeating the scan.
  static std::unordered_map<std::string_view, std::string> done;
  std::lock_guard lk(mu);
  if (auto it = done.find(found->name); it != done.end()) return it->second;
  std::string items;
  const CodeRanges target = parse_class_ranges(found->ranges);
  // The first difference must be empty, because a class can be widened by adding ranges but not
  // narrowed. If PCRE2 does not know the property, the ranges are spelt out as well.
  if (auto own = pcre2_ranges(found->name); own && subtract(*own, target).empty()) {
    items = "\\p{" + std::string(found->name) + "}" + class_items(subtract(target, *own));
  } else {
    items = std::string(found->ranges);
  }
  return done.emplace(found->name, std::move(items)).first->second;
}

// Rewrites \p{..}, \s and \S into classes with pinned contents and copies the rest. in_class
// tracks whether the position is inside brackets: there the items are inserted bare, elsewhere
// they get brackets of their own. So \s+ becomes a bracketed list followed by +, while in
// [^\s\p{L}] both lists join the negated class.
std::string rewrite_pattern(std::string_view pat) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    const char c = pat[i];
    if (c == '\\' && i + 1 < pat.size()) {
      const char d = pat[i + 1];
      if (d == 'p' && i + 2 < pat.size() && pat[i + 2] == '{') {
        const std::size_t close = pat.find('}', i + 3);
        if (close != std::string_view::npos) {
          // A property missing from the generated table is not replaced; control then falls to the
          // copying code below and PCRE2's own data applies.
          if (auto ranges = unicode_class(pat.substr(i + 3, close - i - 3))) {
            if (!in_class) out += '[';
            out += *ranges;
            if (!in_class) out += ']';
            i = close;
            continue;
          }
        }
      }
      // Steps over the escaped character along with the backslash, so that \[ and \] do not open
      // or close a class in the tracking below.
      ++i;
      if (d == 's') {
        if (in_class) {
          out += kWhiteSpace;
        } else {
          out += '[';
          out += kWhiteSpace;
          out += ']';
        }
      } else if (d == 'S' && !in_class) {
        // Only outside a class: a negated set cannot be inserted among the items of another class,
        // so there \S is copied as it stands.
        out += "[^";
        out += kWhiteSpace;
        out += ']';
      } else {
        out += c;
        out += d;
      }
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      // A ^ and a ] directly after the opening bracket are consumed here. Otherwise that ] would
      // be taken for the end of the class.
      if (i + 1 < pat.size() && pat[i + 1] == '^') out += pat[++i];
      if (i + 1 < pat.size() && pat[i + 1] == ']') out += pat[++i];  // literal ] first in class
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

// The white space of kWhiteSpace, as code points.
constexpr char32_t kWhiteSpaceCodes[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029,
                                         0x202F, 0x205F, 0x3000};

}  // namespace

// Flattens the generated classes and the white space list into a two-level lookup for the
// hand-written splitters. One byte of flags per code point is filled in first; equal blocks of 256
// are then stored once. The table is built on the first call and is not freed.
const split::ClassTable& split::class_table() {
  static const ClassTable* instance = [] {
    std::vector<std::uint8_t> bits(0x110000, 0);
    auto mark = [&](std::string_view name, std::uint8_t bit) {
      for (const UnicodeClass& c : kUnicodeClasses) {
        if (c.name != name) continue;
        for (auto [lo, hi] : parse_class_ranges(c.ranges))
          for (char32_t cp = lo; cp <= hi && cp < 0x110000; ++cp) bits[cp] |= bit;
      }
    };
    mark("L", kLetter);
    mark("N", kNumber);
    // kUpper and kLower are the two letter classes of the o200k pattern below, not plain upper and
    // lower case: Lm, Lo and M carry both flags.
    for (std::string_view name : {"Lu", "Lt", "Lm", "Lo", "M"}) mark(name, kUpper);
    for (std::string_view name : {"Ll", "Lm", "Lo", "M"}) mark(name, kLower);
    for (char32_t cp : kWhiteSpaceCodes) bits[cp] |= kSpace;
    // The range U+2000 to U+200A is absent from kWhiteSpaceCodes and has to be added here to match
    // kWhiteSpace.
    for (char32_t cp = 0x2000; cp <= 0x200A; ++cp) bits[cp] |= kSpace;
    bits['\r'] |= kNewline;
    bits['\n'] |= kNewline;
    // Blocks of 256 code points with the same bits share one row.
    auto* blocks = new std::uint16_t[0x1100];
    std::vector<std::uint8_t> rows;
    std::unordered_map<std::string, std::uint16_t> seen;
    for (std::size_t b = 0; b < 0x1100; ++b) {
      std::string key(reinterpret_cast<const char*>(bits.data() + (b << 8)), 256);
      // A new block gets the next row number, which matches its place in `rows` because rows are
      // appended in the same order. Code point 0x0416 is then entry 0x16 of the row numbered
      // blocks[4]. There are at most 0x1100 rows, so 16 bits hold the number.
      auto [it, fresh] = seen.try_emplace(std::move(key), static_cast<std::uint16_t>(seen.size()));
      if (fresh) rows.insert(rows.end(), bits.begin() + (b << 8), bits.begin() + ((b + 1) << 8));
      blocks[b] = it->second;
    }
    auto* t = new ClassTable();
    auto* row_store = new std::uint8_t[rows.size()];
    std::memcpy(row_store, rows.data(), rows.size());
    t->blocks = blocks;
    t->rows = row_store;
    for (int c = 0; c < 128; ++c) t->ascii[c] = bits[c];
    return t;
  }();
  return *instance;
}

// Compares the whole text as stored in the blob, before rewrite_pattern changes it. A pattern that
// differs by one character gives kRegex and is split by PCRE2, so a splitter is used only for the
// exact pattern it was written for.
split::Pattern split::pattern_of(std::string_view pattern_text) {
  static constexpr std::string_view gpt2 = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
  static constexpr std::string_view cl100k =
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
  static constexpr std::string_view o200k =
      R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|)"
      R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|)"
      R"(\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
  if (pattern_text == gpt2) return Pattern::kGpt2;
  if (pattern_text == cl100k) return Pattern::kCl100k;
  if (pattern_text == o200k) return Pattern::kO200k;
  return Pattern::kRegex;
}

namespace {

// Token counts of the pieces that needed merging, most recent per slot, for one encoding on one thread: words
// recur, and a count found here skips the merge.
struct PieceCounts {
  // A slot takes 8 + 4 + 4 + 48 = 64 bytes, so one cache is 256 KiB per encoding and thread. The
  // slot count must stay a power of two, as count_segment uses kSlots - 1 as a mask.
  static constexpr std::size_t kSlots = 4096;
  static constexpr std::size_t kMaxLen = 48;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t len = 0;  // 0: empty (a cached piece has at least two bytes)
    std::uint32_t count = 0;
    unsigned char bytes[kMaxLen];
  };
  std::unique_ptr<Slot[]> slots = std::make_unique<Slot[]>(kSlots);
};

// The cache of encoding number `serial` for this thread, made on first use.
PieceCounts& piece_counts(std::size_t serial) {
  // Keeping caches per thread avoids locks. They are separate per encoding because the same bytes
  // can give different counts; `serial` must be below 8, which get_encoding ensures at compile
  // time for its registry.
  thread_local std::array<std::unique_ptr<PieceCounts>, 8> caches;
  std::unique_ptr<PieceCounts>& c = caches[serial];
  if (!c) c = std::make_unique<PieceCounts>();
  return *c;
}

// Scratch space for matching. The compiled pattern is shared and only read, but a match writes its
// offsets and uses its JIT stack, so this belongs to one thread. The stack starts at 32 KiB and
// may grow to 16 MiB for long runs of text.
struct MatchState {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 16 * 1024 * 1024, nullptr);
  MatchState() {
    if (context && stack) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchState() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  MatchState(const MatchState&) = delete;
  MatchState& operator=(const MatchState&) = delete;
};

// One state serves all encodings on the thread, because it holds nothing tied to a particular
// pattern.
MatchState& match_state() {
  thread_local MatchState state;
  return state;
}

}  // namespace

// ---------------------------------------------------------------------------

struct BpeEncoding::Impl {
  std::string name;
  pcre2_code* code = nullptr;
  bool jit = false;
  // Not owned: the index comes from rank_index and may be shared by encodings that use the same
  // table.
  const RankIndex* ranks = nullptr;
  std::vector<std::string> special_storage;  // filled once; the views below point into it
  std::unordered_map<std::string_view, Rank> specials;
  std::unordered_map<Rank, std::string_view> special_text;
  // Longest first, so that where one special token begins with another the longer one wins.
  std::vector<std::size_t> special_lengths;  // distinct, longest first
  std::array<bool, 256> special_first{};
  // With a single lead byte next_special can jump ahead with memchr instead of testing every byte
  // against special_first.
  int special_lead = -1;  // the one first byte of every special token, or -1

  std::size_t serial = 0;  // the encoding's place in the registry (names its per-thread piece cache)
  split::Pattern splitter = split::Pattern::kRegex;
  const split::ClassTable* classes = nullptr;

  ~Impl() { pcre2_code_free(code); }

  template <std::size_t (split::Splitter::*Next)(std::size_t) const, class Piece>
  static void split_by(const split::Splitter& sp, std::size_t len, Piece&& piece) {
    // Next must return a position beyond pos, or the loop would not end. Pieces follow each other
    // without gaps, as each starts where the last one stopped.
    for (std::size_t pos = 0; pos < len;) {
      const std::size_t e = (sp.*Next)(pos);
      piece(pos, e);
      pos = e;
    }
  }

  // Calls piece(begin, end) for every piece of s[0, len), in order.
  template <class Piece>
  void for_each_piece(const char* s, std::size_t len, Piece&& piece) const {
    switch (splitter) {
      case split::Pattern::kGpt2:
        return split_by<&split::Splitter::next_gpt2>(split::Splitter(*classes, s, len), len, piece);
      case split::Pattern::kCl100k:
        return split_by<&split::Splitter::next_cl100k>(split::Splitter(*classes, s, len), len, piece);
      case split::Pattern::kO200k:
        return split_by<&split::Splitter::next_o200k>(split::Splitter(*classes, s, len), len, piece);
      case split::Pattern::kRegex:
        break;
    }
    for_each_regex_piece(s, len, piece);
  }

  // The same by the compiled pattern.
  template <class Piece>
  void for_each_regex_piece(const char* s, std::size_t len, Piece&& piece) const {
    // Matching runs with no UTF check, so s must be valid UTF-8. The subject ends at len: a
    // lookahead such as \s+(?!\S) sees the end of the segment there, not the special token that
    // may follow it in the full text.
    MatchState& ms = match_state();
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(s);
    std::size_t pos = 0;
    bool use_jit = jit;
    while (pos < len) {
      int rc = use_jit ? pcre2_jit_match(code, subject, len, pos, 0, ms.data, ms.context)
                       : pcre2_match(code, subject, len, pos, PCRE2_NO_UTF_CHECK, ms.data, ms.context);
      // Bytes the pattern does not match, between two matches or after the last, are passed over
      // and reach no piece.
      if (rc == PCRE2_ERROR_NOMATCH) return;
      if (rc < 0 && use_jit) {
        use_jit = false;  // e.g. the JIT stack ran out: retry with the interpreter
        continue;
      }
      if (rc < 0) {
        piece(pos, len);  // cannot split further: treat the rest as one piece
        return;
      }
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(ms.data);
      // Copied out before the callback runs, as ms.data is shared by the whole thread and another
      // match would overwrite it.
      std::size_t b = ov[0], e = ov[1];
      if (e <= b) {
        // Empty match: step over one character.
        e = b + 1;
        while (e < len && (static_cast<unsigned char>(s[e]) & 0xC0) == 0x80) ++e;
        pos = e;
        continue;
      }
      piece(b, e);
      pos = e;
    }
  }

  // Passes the ranks of s to `token` in text order. A piece that is itself a token skips the
  // merge; count_segment takes the same shortcut, and the two must agree for counts to equal
  // encoded lengths.
  template <class Token>
  void encode_segment(const char* s, std::size_t len, Token&& token) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(s);
    for_each_piece(s, len, [&](std::size_t b, std::size_t e) {
      const Rank whole = ranks->find(bytes + b, e - b);
      if (whole != kNoRank) {
        token(whole);
        return;
      }
      byte_pair_merge(*ranks, bytes + b, e - b, [&](std::uint32_t pb, std::uint32_t pe) {
        // A merged part was found in the table when it was formed, so this lookup repeats it. A
        // part that was never merged is a single byte and relies on the table having a rank for
        // it.
        token(ranks->find(bytes + b + pb, pe - pb));
      });
    });
  }

  // Counts what encode_segment would emit, without producing the ranks, and remembers the counts
  // of merged pieces for this thread.
  std::size_t count_segment(const char* s, std::size_t len) const {
    std::size_t n = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(s);
    PieceCounts& cache = piece_counts(serial);
    for_each_piece(s, len, [&](std::size_t b, std::size_t e) {
      const unsigned char* piece = bytes + b;
      const std::size_t size = e - b;
      if (ranks->find(piece, size) != kNoRank) {
        ++n;
        return;
      }
      PieceCounts::Slot* slot = nullptr;
      std::uint64_t h = 0;
      if (size <= PieceCounts::kMaxLen) {
        h = hash_bytes(piece, size);
        // The low 12 bits of the hash name the one slot a piece can use. There is no probing: a
        // different piece there is simply overwritten below, so the cache keeps its size. Pieces
        // over 48 bytes leave slot null and are merged afresh each time.
        slot = &cache.slots[h & (PieceCounts::kSlots - 1)];
        // The bytes are compared as well, because two pieces can share a hash and a wrong hit
        // would give a wrong count.
        if (slot->hash == h && slot->len == size && std::memcmp(slot->bytes, piece, size) == 0) {
          n += slot->count;
          return;
        }
      }
      std::uint32_t tokens = 0;
      byte_pair_merge(*ranks, piece, size, [&](std::uint32_t, std::uint32_t) { ++tokens; });
      n += tokens;
      if (slot) {
        slot->hash = h;
        slot->len = static_cast<std::uint32_t>(size);
        slot->count = tokens;
        std::memcpy(slot->bytes, piece, size);
      }
    });
    return n;
  }

  // The next special token at or after `from`: (start, length, rank), or start == npos.
  std::tuple<std::size_t, std::size_t, Rank> next_special(std::string_view text, std::size_t from) const {
    // i moves to each place where a special token could begin. With one lead byte memchr does the
    // jump and a miss ends the search; otherwise the first-byte flags filter position by position.
    // A candidate that matches no token goes on to the next byte.
    for (std::size_t i = from; i < text.size(); ++i) {
      if (special_lead >= 0) {
        const void* hit = std::memchr(text.data() + i, special_lead, text.size() - i);
        if (!hit) break;
        i = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      } else if (!special_first[static_cast<unsigned char>(text[i])]) {
        continue;
      }
      // One hash lookup per distinct length, longest first; lengths that run past the end of the
      // text are left out.
      for (std::size_t L : special_lengths) {
        if (L > text.size() - i) continue;
        auto it = specials.find(text.substr(i, L));
        if (it != specials.end()) return {i, L, it->second};
      }
    }
    return {std::string_view::npos, 0, 0};
  }

  // Encodes the stretches between special tokens separately, so no ordinary piece spans one. In
  // "hi<|endoftext|>yo", if that token is special, at = 2 and len = 13: "hi" is encoded, then the
  // special rank is passed on, and pos = 15 leaves "yo" for the final call. An empty stretch
  // produces nothing.
  template <class Token>
  void encode_all(std::string_view text, bool allow_special, Token&& token) const {
    std::size_t pos = 0;
    while (allow_special && !specials.empty()) {
      auto [at, len, rank] = next_special(text, pos);
      if (at == std::string_view::npos) break;
      encode_segment(text.data() + pos, at - pos, token);
      token(rank);
      pos = at + len;
    }
    encode_segment(text.data() + pos, text.size() - pos, token);
  }
};

BpeEncoding::BpeEncoding(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BpeEncoding::~BpeEncoding() = default;

std::string_view BpeEncoding::name() const { return impl_->name; }

namespace {
// Every text to be encoded or counted passes through here, since the splitting code expects valid
// UTF-8. Valid text is handed on without a copy. A repaired one lives only until f returns, so f
// must not keep the view.
template <class F>
void with_valid_text(std::string_view text, F&& f) {
  if (rt::is_valid_utf8(text)) {
    f(text);
  } else {
    const std::string fixed = make_valid_utf8(text);
    f(std::string_view(fixed));
  }
}
}  // namespace

std::vector<Rank> BpeEncoding::encode(std::string_view text) const {
  std::vector<Rank> out;
  // Starts from four bytes per token as an estimate; the vector still grows when a text needs
  // more.
  out.reserve(text.size() / 4 + 4);
  with_valid_text(text, [&](std::string_view t) { impl_->encode_all(t, true, [&](Rank r) { out.push_back(r); }); });
  return out;
}

std::vector<Rank> BpeEncoding::encode_ordinary(std::string_view text) const {
  std::vector<Rank> out;
  out.reserve(text.size() / 4 + 4);
  with_valid_text(text, [&](std::string_view t) { impl_->encode_all(t, false, [&](Rank r) { out.push_back(r); }); });
  return out;
}

// Equals encode(text).size(): it walks the special tokens in the same way as encode_all, adding
// one for each, and must change together with it.
std::size_t BpeEncoding::count(std::string_view text) const {
  std::size_t n = 0;
  with_valid_text(text, [&](std::string_view t) {
    std::size_t pos = 0;
    while (!impl_->specials.empty()) {
      auto [at, len, rank] = impl_->next_special(t, pos);
      if (at == std::string_view::npos) break;
      n += impl_->count_segment(t.data() + pos, at - pos) + 1;
      pos = at + len;
    }
    n += impl_->count_segment(t.data() + pos, t.size() - pos);
  });
  return n;
}

std::size_t BpeEncoding::count_ordinary(std::string_view text) const {
  std::size_t n = 0;
  with_valid_text(text, [&](std::string_view t) { n = impl_->count_segment(t.data(), t.size()); });
  return n;
}

// Joins the bytes of the tokens, trying the rank table before the special tokens. A rank known to
// neither adds nothing. A token may hold only part of a character, so the result need not be valid
// UTF-8 on its own.
std::string BpeEncoding::decode(std::span<const Rank> tokens) const {
  std::string out;
  for (Rank r : tokens) {
    std::string_view b = impl_->ranks->bytes_of(r);
    if (b.empty()) {
      auto it = impl_->special_text.find(r);
      if (it != impl_->special_text.end()) b = it->second;
    }
    out += b;
  }
  return out;
}

// The views point into the caller's text and live as long as it does. Special tokens are treated
// as plain text, and the text is not repaired first, so it must already be valid UTF-8. by_pattern
// forces the PCRE2 path even where a splitter exists, so the two can be compared.
std::vector<std::string_view> BpeEncoding::split(std::string_view text, bool by_pattern) const {
  std::vector<std::string_view> out;
  auto add = [&](std::size_t b, std::size_t e) { out.push_back(text.substr(b, e - b)); };
  if (by_pattern) impl_->for_each_regex_piece(text.data(), text.size(), add);
  else impl_->for_each_piece(text.data(), text.size(), add);
  return out;
}

bool BpeEncoding::has_splitter() const { return impl_->splitter != split::Pattern::kRegex; }

std::optional<Rank> BpeEncoding::special_token(std::string_view text) const {
  auto it = impl_->specials.find(text);
  if (it == impl_->specials.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------
// Registry

namespace {

// `name` is what callers ask for and `table` is what is looked up in the blob: o200k_harmony is
// not packed itself but uses the o200k_base entry and adds its own special tokens.
struct EncodingDef {
  std::string_view name;
  std::string_view table;  // name of the packed encoding whose ranks and pattern it uses
  bool harmony;
};

constexpr std::array<EncodingDef, 7> kEncodings{{
    {"gpt2", "gpt2", false},
    {"r50k_base", "r50k_base", false},
    {"p50k_base", "p50k_base", false},
    {"p50k_edit", "p50k_edit", false},
    {"cl100k_base", "cl100k_base", false},
    {"o200k_base", "o200k_base", false},
    {"o200k_harmony", "o200k_base", true},
}};

// Has to list the same names as kEncodings; nothing checks this, so a new encoding must be added
// to both.
constexpr std::array<std::string_view, 7> kEncodingNames{
    "gpt2", "r50k_base", "p50k_base", "p50k_edit", "cl100k_base", "o200k_base", "o200k_harmony"};

// The special tokens that the harmony chat format adds to o200k_base.
void add_harmony_specials(std::vector<std::pair<std::string, Rank>>& out) {
  // Together with the two loops below this fills ranks 199998 to 201087 without a gap: 9 named, 6
  // reserved between them and 1075 reserved from 200013 on.
  static constexpr std::pair<std::string_view, Rank> named[] = {
      {"<|startoftext|>", 199998}, {"<|endoftext|>", 199999}, {"<|return|>", 200002},
      {"<|constrain|>", 200003},   {"<|channel|>", 200005},   {"<|start|>", 200006},
      {"<|end|>", 200007},         {"<|message|>", 200008},   {"<|call|>", 200012},
  };
  for (auto [t, r] : named) out.emplace_back(std::string(t), r);
  for (Rank r : {200000u, 200001u, 200004u, 200009u, 200010u, 200011u}) {
    out.emplace_back("<|reserved_" + std::to_string(r) + "|>", r);
  }
  for (Rank r = 200013; r < 201088; ++r) out.emplace_back("<|reserved_" + std::to_string(r) + "|>", r);
}

// Builds the index of a table once and shares it, so o200k_base and o200k_harmony use the same
// one. Returns null from index 16 on, the size of the arrays. An index below that must exist in
// the blob, which blob() has checked for the encodings it returns.
const RankIndex* rank_index(std::uint32_t table) {
  static std::array<std::once_flag, 16> once;
  static std::array<const RankIndex*, 16> built{};
  if (table >= once.size()) return nullptr;
  std::call_once(once[table], [&] { built[table] = new RankIndex(blob().tables[table]); });
  return built[table];
}

struct Built {
  const BpeEncoding* encoding = nullptr;
  std::string error;
};

// Assembles one encoding, or returns a null pointer with the reason. On an early return the
// unique_ptr frees what was built so far, including the compiled pattern. `serial` is the position
// in kEncodings and selects the piece cache.
Built build_encoding(const EncodingDef& def, std::size_t serial) {
  Built out;
  const Blob& b = blob();
  const EncodingView* view = nullptr;
  for (const EncodingView& v : b.encodings) {
    if (v.name == def.table) view = &v;
  }
  if (!view) {
    // A failure to read the blob leaves no encodings at all, so its own message is preferred over
    // the one about a single missing table.
    out.error = b.error.empty() ? "rank table " + std::string(def.table) + " is not embedded" : b.error;
    return out;
  }
  auto impl = std::make_unique<BpeEncoding::Impl>();
  impl->name = std::string(def.name);
  impl->serial = serial;
  impl->ranks = rank_index(view->table);
  if (!impl->ranks) {
    out.error = "rank table index out of range";
    return out;
  }

  const std::string pattern = rewrite_pattern(view->pattern);
  int err = 0;
  PCRE2_SIZE err_off = 0;
  // PCRE2_UTF makes the pattern work on characters rather than bytes, and PCRE2_UCP gives classes
  // and case folding their Unicode meaning. PCRE2_DOLLAR_ENDONLY keeps $ from matching before a
  // final line feed.
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &err_off, nullptr);
  if (!impl->code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    out.error = "cannot compile the pattern of " + std::string(def.name) + ": " +
                reinterpret_cast<const char*>(msg) + " at offset " + std::to_string(err_off);
    return out;
  }
  // Failure here is no error: without JIT code the pattern is run by the interpreter.
  impl->jit = pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE) == 0;
  // Takes the stored pattern, not the rewritten one, because pattern_of compares exact texts.
  impl->splitter = split::pattern_of(view->pattern);
  if (impl->splitter != split::Pattern::kRegex) impl->classes = &split::class_table();

  std::vector<std::pair<std::string, Rank>> specials;
  for (auto [t, r] : view->specials) specials.emplace_back(std::string(t), r);
  if (def.harmony) add_harmony_specials(specials);
  // The maps filled below hold views into these strings. Growing the vector would move them, and
  // the characters of short strings with them, so the space is reserved first.
  impl->special_storage.reserve(specials.size());
  for (auto& [text, r] : specials) impl->special_storage.push_back(text);
  for (std::size_t k = 0; k < specials.size(); ++k) {
    const std::string_view t = impl->special_storage[k];
    const Rank r = specials[k].second;
    // An empty text has no first byte to index by and would match at every position.
    if (t.empty()) continue;
    // A text listed twice takes its last rank here, whereas a rank with two texts decodes to the
    // first. Harmony tokens are appended after the packed ones, so a packed text keeps precedence
    // when decoding.
    impl->specials[t] = r;
    impl->special_text.try_emplace(r, t);  // the first text of a rank decodes it
    impl->special_first[static_cast<unsigned char>(t[0])] = true;
    if (std::find(impl->special_lengths.begin(), impl->special_lengths.end(), t.size()) ==
        impl->special_lengths.end()) {
      impl->special_lengths.push_back(t.size());
    }
  }
  // Sorting through reverse iterators puts the longest length first, the order next_special
  // depends on.
  std::sort(impl->special_lengths.rbegin(), impl->special_lengths.rend());
  int leads = 0;
  for (int c = 0; c < 256; ++c) {
    if (impl->special_first[c]) {
      ++leads;
      impl->special_lead = c;
    }
  }
  // With several lead bytes the loop has kept the last one, which would hide the others, so the
  // shortcut is turned off. It is also off when there are no special tokens.
  if (leads != 1) impl->special_lead = -1;
  // Not freed: get_encoding hands out plain pointers that stay valid for the rest of the process.
  out.encoding = new BpeEncoding(std::move(impl));
  return out;
}

}  // namespace

// Returns the shared encoding of that name, or null with the reason in *error. `error` may be null
// and is left untouched on success.
const BpeEncoding* get_encoding(std::string_view name, std::string* error) {
  static_assert(kEncodings.size() <= 8, "piece_counts keeps one cache per encoding");
  static std::array<std::once_flag, kEncodings.size()> once;
  static std::array<Built, kEncodings.size()> built;
  for (std::size_t i = 0; i < kEncodings.size(); ++i) {
    if (kEncodings[i].name != name) continue;
    // Threads asking for the same encoding wait for one build, while other encodings can be built
    // meanwhile. A failed build is remembered too: later calls return the same error without
    // trying again.
    std::call_once(once[i], [&] { built[i] = build_encoding(kEncodings[i], i); });
    if (!built[i].encoding && error) *error = built[i].error;
    return built[i].encoding;
  }
  if (error) *error = "Unknown encoding " + std::string(name);
  return nullptr;
}

std::span<const std::string_view> encoding_names() { return kEncodingNames; }

std::string portable_pattern(std::string_view pattern) { return rewrite_pattern(pattern); }

std::string valid_utf8(std::string_view bytes) { return make_valid_utf8(bytes); }

std::string_view embedded_tables_source() { return detail::embedded_tables_source(); }

// Looks for the exact model name first, then for a known prefix, and gives none if neither fits.
// Case matters. "gpt-4" is an exact entry and gives cl100k_base, while "gpt-4o-mini" is found by
// the prefix "gpt-4o-" and gives o200k_base.
std::optional<std::string_view> encoding_name_for_model(std::string_view model) {
  struct Row {
    std::string_view key, encoding;
  };
  static constexpr Row exact[] = {
      {"o1", "o200k_base"},
      {"o3", "o200k_base"},
      {"o4-mini", "o200k_base"},
      {"gpt-5", "o200k_base"},
      {"gpt-4.1", "o200k_base"},
      {"gpt-4o", "o200k_base"},
      {"gpt-4", "cl100k_base"},
      {"gpt-3.5-turbo", "cl100k_base"},
      {"gpt-3.5", "cl100k_base"},
      {"gpt-35-turbo", "cl100k_base"},
      {"davinci-002", "cl100k_base"},
      {"babbage-002", "cl100k_base"},
      {"text-embedding-ada-002", "cl100k_base"},
      {"text-embedding-3-small", "cl100k_base"},
      {"text-embedding-3-large", "cl100k_base"},
      {"text-davinci-003", "p50k_base"},
      {"text-davinci-002", "p50k_base"},
      {"text-davinci-001", "r50k_base"},
      {"text-curie-001", "r50k_base"},
      {"text-babbage-001", "r50k_base"},
      {"text-ada-001", "r50k_base"},
      {"davinci", "r50k_base"},
      {"curie", "r50k_base"},
      {"babbage", "r50k_base"},
      {"ada", "r50k_base"},
      {"code-davinci-002", "p50k_base"},
      {"code-davinci-001", "p50k_base"},
      {"code-cushman-002", "p50k_base"},
      {"code-cushman-001", "p50k_base"},
      {"davinci-codex", "p50k_base"},
      {"cushman-codex", "p50k_base"},
      {"text-davinci-edit-001", "p50k_edit"},
      {"code-davinci-edit-001", "p50k_edit"},
      {"text-similarity-davinci-001", "r50k_base"},
      {"text-similarity-curie-001", "r50k_base"},
      {"text-similarity-babbage-001", "r50k_base"},
      {"text-similarity-ada-001", "r50k_base"},
      {"text-search-davinci-doc-001", "r50k_base"},
      {"text-search-curie-doc-001", "r50k_base"},
      {"text-search-babbage-doc-001", "r50k_base"},
      {"text-search-ada-doc-001", "r50k_base"},
      {"code-search-babbage-code-001", "r50k_base"},
      {"code-search-ada-code-001", "r50k_base"},
      {"gpt2", "gpt2"},
      {"gpt-2", "gpt2"},
  };
  // Tried in this order; the first prefix that matches decides.
  static constexpr Row prefixes[] = {
      {"o1-", "o200k_base"},
      {"o3-", "o200k_base"},
      {"o4-mini-", "o200k_base"},
      {"gpt-5", "o200k_base"},
      {"gpt-4.5-", "o200k_base"},
      {"gpt-4.1-", "o200k_base"},
      {"chatgpt-4o-", "o200k_base"},
      {"gpt-4o-", "o200k_base"},
      {"gpt-4-", "cl100k_base"},
      {"gpt-3.5-turbo-", "cl100k_base"},
      {"gpt-35-turbo-", "cl100k_base"},
      {"gpt-oss-", "o200k_harmony"},
      {"ft:gpt-4o", "o200k_base"},
      {"ft:gpt-4", "cl100k_base"},
      {"ft:gpt-3.5-turbo", "cl100k_base"},
      {"ft:davinci-002", "cl100k_base"},
      {"ft:babbage-002", "cl100k_base"},
  };
  for (const Row& r : exact) {
    if (r.key == model) return r.encoding;
  }
  // Order matters where one prefix begins another: "ft:gpt-4o" must come before "ft:gpt-4", or
  // fine-tuned gpt-4o names would get cl100k_base.
  for (const Row& r : prefixes) {
    if (model.starts_with(r.key)) return r.encoding;
  }
  return std::nullopt;
}

}  // namespace drovik::llm::tokens
