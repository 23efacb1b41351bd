#include "memory/score.hpp"

#include <algorithm>
#include <bit>

namespace drovik::memory {

namespace {

// The 128-bit payload of an identifier that elid_similarity can compare: lower-case base32hex of 18 bytes
// whose header carries profile 1. Anything else makes that comparison fail.
std::optional<u128> elid_payload(std::string_view text) {
  auto bytes = base32hex_decode(text);
  if (!bytes || bytes->size() != 18 || ((*bytes)[0] & 0x0F) != 1) return std::nullopt;
  u128 v = 0;
  for (int i = 2; i < 18; ++i) v = (v << 8) | (*bytes)[i];
  return v;
}

// Rule b: a SimHash that is present, not empty and readable.
EntryDigest simhash_digest(const std::optional<std::string>& hex, std::uint64_t text_simhash) {
  if (hex && !hex->empty())
    if (auto v = parse_u128_hex(*hex)) return {EntryDigest::Rule::SimHash, text_simhash, *v};
  return {EntryDigest::Rule::Zero, text_simhash, 0};
}

int popcount128(u128 x) {
  return std::popcount(static_cast<std::uint64_t>(x)) + std::popcount(static_cast<std::uint64_t>(x >> 64));
}

// Equality of JSON values in which an integer never equals a floating-point number, at any depth
// (the JSON library's own == compares 1 and 1.0 as equal, also inside arrays and objects).
bool same_value(const Json& a, const Json& b) {
  if (a.is_number_float() != b.is_number_float()) return false;
  // The library compares a signed and an unsigned integer by their bits, so that -1 equals 2^64 - 1.
  if (a.is_number_integer() && b.is_number_integer() && a.is_number_unsigned() != b.is_number_unsigned()) {
    const Json& signed_one = a.is_number_unsigned() ? b : a;
    const Json& unsigned_one = a.is_number_unsigned() ? a : b;
    const auto v = signed_one.get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) == unsigned_one.get<std::uint64_t>();
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    // Both are sorted by key: walk them side by side.
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same_value(x.value(), y.value())) return false;
    return true;
  }
  return a == b;
}

}  // namespace

EntryDigest digest_of(const StoredEntry& e) {
  if (e.elid) {
    if (auto v = elid_payload(*e.elid)) return {EntryDigest::Rule::Elid, e.text_simhash, *v};
    return simhash_digest(e.simhash_hex, e.text_simhash);
  }
  if (e.simhash_hex) return simhash_digest(e.simhash_hex, e.text_simhash);
  return {EntryDigest::Rule::Text, e.text_simhash, 0};
}

bool bands_match(const std::vector<std::string>& entry, const std::vector<std::string>& query) {
  std::size_t n = std::min(entry.size(), query.size());
  for (std::size_t k = 0; k < n; ++k)
    if (entry[k] == query[k]) return true;
  return false;
}

PackedBands pack_bands(const std::vector<std::string>& bands) {
  PackedBands p;
  if (bands.size() > p.words.size()) {
    p.exact = false;
    return p;
  }
  p.count = static_cast<std::uint8_t>(bands.size());
  for (std::size_t k = 0; k < bands.size(); ++k) {
    const std::string& b = bands[k];
    if (b.size() > 7) {
      p.exact = false;
      return p;
    }
    std::uint64_t w = static_cast<std::uint64_t>(b.size()) << 56;
    for (std::size_t i = 0; i < b.size(); ++i) w |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])) << (8 * i);
    p.words[k] = w;
  }
  return p;
}

BandRow entry_band_row(const PackedBands& p) {
  // A packed word has a length of at most 7 in its top byte: words with 0xFF there are never bands.
  BandRow r{{~0ull, ~0ull, ~0ull, ~0ull}};
  if (p.exact)
    for (std::uint8_t k = 0; k < p.count; ++k) r.w[k] = p.words[k];
  return r;
}

BandRow query_band_row(const PackedBands& p) {
  BandRow r{{~1ull, ~1ull, ~1ull, ~1ull}};
  if (p.exact)
    for (std::uint8_t k = 0; k < p.count; ++k) r.w[k] = p.words[k];
  return r;
}

unsigned distance_of(const EntryDigest& d, const QueryDigest& q) {
  if (q.local) return 2 * static_cast<unsigned>(std::popcount(d.text_simhash ^ q.text_simhash));
  switch (d.rule) {
    case EntryDigest::Rule::Elid: return static_cast<unsigned>(popcount128(d.bits ^ q.elid_bits));
    case EntryDigest::Rule::SimHash: return static_cast<unsigned>(popcount128(d.bits ^ q.simhash));
    case EntryDigest::Rule::Zero: return 128;
    case EntryDigest::Rule::Text: break;
  }
  return 2 * static_cast<unsigned>(std::popcount(d.text_simhash ^ q.text_simhash));
}

double score_of(const EntryDigest& d, const QueryDigest& q) { return score_at(distance_of(d, q)); }

namespace {

// The best `keep` hits of those offered, each a key of its distance (high half) and candidate position (low
// half): smaller keys are better, and equal scores keep candidate order, as a stable sort by score would.
class TopHits {
 public:
  TopHits(std::size_t keep, std::size_t offered) : keep_(keep), small_(keep <= kSmall) {
    keys_.reserve(small_ ? keep : offered);
  }
  void offer(unsigned distance, std::uint32_t at) {
    const std::uint64_t key = static_cast<std::uint64_t>(distance) << 32 | at;
    if (!small_) {
      keys_.push_back(key);
      return;
    }
    if (keys_.size() == keep_) {
      if (keep_ == 0 || key >= keys_.back()) return;
      keys_.pop_back();
    }
    keys_.insert(std::upper_bound(keys_.begin(), keys_.end(), key), key);
  }
  // The kept keys, best first.
  std::vector<std::uint64_t>& best() {
    if (!small_) {
      std::size_t keep = std::min(keep_, keys_.size());
      std::partial_sort(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(keep), keys_.end());
      keys_.resize(keep);
    }
    return keys_;
  }

 private:
  static constexpr std::size_t kSmall = 64;  // up to this many kept hits: kept sorted while offered
  std::size_t keep_;
  bool small_;
  std::vector<std::uint64_t> keys_;
};

// Ranks `count` candidates, the j-th being entry_at(j) with digest digest_at(j).
template <class EntryAt, class DigestAt>
std::vector<MemoryResult> rank_core(std::size_t count, EntryAt entry_at, DigestAt digest_at, const QueryDigest& q,
                                    std::uint64_t limit, const std::optional<Json>& filter) {
  TopHits top(static_cast<std::size_t>(std::min<std::uint64_t>(limit, count)), count);
  for (std::size_t j = 0; j < count; ++j) {
    if (filter && !metadata_matches(entry_at(j).metadata, *filter)) continue;
    top.offer(distance_of(digest_at(j), q), static_cast<std::uint32_t>(j));
  }
  const auto& best = top.best();
  std::vector<MemoryResult> out;
  out.reserve(best.size());
  for (std::uint64_t key : best) {
    const StoredEntry& e = entry_at(static_cast<std::uint32_t>(key));
    out.push_back(MemoryResult{e.id, e.text, score_at(static_cast<unsigned>(key >> 32)), e.metadata});
  }
  return out;
}

}  // namespace

std::vector<MemoryResult> rank_candidates(const std::vector<Candidate>& cands, const QueryDigest& q,
                                          std::uint64_t limit, const std::optional<Json>& filter) {
  return rank_core(
      cands.size(), [&](std::size_t j) -> const StoredEntry& { return *cands[j].entry; },
      [&](std::size_t j) -> const EntryDigest& { return *cands[j].digest; }, q, limit, filter);
}

std::vector<MemoryResult> rank_stored(const StoredEntry* entries, const EntryDigest* digests,
                                      const std::uint32_t* picked, std::size_t count, const QueryDigest& q,
                                      std::uint64_t limit, const std::optional<Json>& filter) {
  if (!picked)
    return rank_core(
        count, [&](std::size_t j) -> const StoredEntry& { return entries[j]; },
        [&](std::size_t j) -> const EntryDigest& { return digests[j]; }, q, limit, filter);
  return rank_core(
      count, [&](std::size_t j) -> const StoredEntry& { return entries[picked[j]]; },
      [&](std::size_t j) -> const EntryDigest& { return digests[picked[j]]; }, q, limit, filter);
}

bool metadata_matches(const Json& entry, const Json& filter) {
  if (entry.is_object() && filter.is_object()) {
    for (auto it = filter.begin(); it != filter.end(); ++it) {
      auto f = entry.find(it.key());
      if (f == entry.end() || !metadata_matches(*f, it.value())) return false;
    }
    return true;
  }
  return same_value(entry, filter);
}

}  // namespace drovik::memory
