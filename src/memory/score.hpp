// How a search scores and ranks its candidates. Memory ranks entries fetched from any backend with these, and
// the backends that keep their entries in this process rank them where they are kept, with what a search reads
// of an entry decoded once when the entry is stored: both give the same hits in the same order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memory/entry.hpp"
#include "memory/hash.hpp"

namespace drovik::memory {

// The scoring rule an entry falls under, and the bits it compares.
struct EntryDigest {
  enum class Rule : std::uint8_t {
    Elid,     // a readable identifier: its 128-bit payload against the query's
    SimHash,  // no readable identifier, a readable 128-bit SimHash: against the query's
    Zero,     // an identifier or SimHash that cannot be read, and nothing to fall back to
    Text,     // no embedding data: the 64-bit text SimHashes
  };
  Rule rule = Rule::Text;
  std::uint64_t text_simhash = 0;  // the entry's, for rule Text and for local searches
  u128 bits = 0;
};

EntryDigest digest_of(const StoredEntry& e);

// The band texts packed for comparison: a band of at most 7 bytes is one word (its length in the top byte).
// `exact` is false when some band is longer or there are more than four: compare the texts then.
struct PackedBands {
  std::array<std::uint64_t, 4> words{};
  std::uint8_t count = 0;
  bool exact = true;
};

PackedBands pack_bands(const std::vector<std::string>& bands);

// True when some position holds the same band in both lists.
bool bands_match(const std::vector<std::string>& entry, const std::vector<std::string>& query);

// bands_match, on the packed words when both sides are exact.
inline bool packed_bands_match(const PackedBands& e, const std::vector<std::string>& e_bands, const PackedBands& q,
                               const std::vector<std::string>& q_bands) {
  if (!e.exact || !q.exact) return bands_match(e_bands, q_bands);
  std::uint8_t n = e.count < q.count ? e.count : q.count;
  for (std::uint8_t k = 0; k < n; ++k)
    if (e.words[k] == q.words[k]) return true;
  return false;
}

// The packed bands of one side as four words compared at once. A position that side lacks holds a word that no
// band packs to (a different one on each side, so that two missing bands never match), and so do all four when
// the bands must be compared as texts (`PackedBands::exact` false).
struct BandRow {
  std::array<std::uint64_t, 4> w;
};
BandRow entry_band_row(const PackedBands& p);
BandRow query_band_row(const PackedBands& p);

// packed_bands_match of two exact sides, on their rows.
inline bool rows_match(const BandRow& e, const BandRow& q) {
  return ((e.w[0] == q.w[0]) | (e.w[1] == q.w[1])) | ((e.w[2] == q.w[2]) | (e.w[3] == q.w[3]));
}

// What the candidates are compared with.
struct QueryDigest {
  bool local = false;        // search_local: every entry by its text SimHash
  u128 elid_bits = 0;        // the payload of the query's identifier
  u128 simhash = 0;          // the query's 128-bit SimHash
  std::uint64_t text_simhash = 0;
};

// How far an entry is from the query, in 128ths: its score is 1 - distance / 128. Every score of the cascade is
// such a multiple (64-bit text SimHashes count each differing bit twice, an unreadable fingerprint is 128 away),
// so ranking by distance is ranking by score.
unsigned distance_of(const EntryDigest& d, const QueryDigest& q);
inline double score_at(unsigned distance) { return 1.0 - distance * 0.0078125; }

double score_of(const EntryDigest& d, const QueryDigest& q);

// One candidate: the entry and its digest, in candidate order.
struct Candidate {
  const StoredEntry* entry;
  const EntryDigest* digest;
};

// The candidates that pass the filter, scored, best first (equal scores in candidate order), at most `limit`;
// only the hits kept are copied.
std::vector<MemoryResult> rank_candidates(const std::vector<Candidate>& cands, const QueryDigest& q,
                                          std::uint64_t limit, const std::optional<Json>& filter);

// The same ranking over entries kept in arrays beside their digests: the candidates are entries[picked[j]] in
// the order of `picked`, or every entry in array order when `picked` is null.
std::vector<MemoryResult> rank_stored(const StoredEntry* entries, const EntryDigest* digests,
                                      const std::uint32_t* picked, std::size_t count, const QueryDigest& q,
                                      std::uint64_t limit, const std::optional<Json>& filter);

// Whether metadata `entry` matches `filter`: objects as subsets at any depth, other values equal.
bool metadata_matches(const Json& entry, const Json& filter);

}  // namespace drovik::memory
