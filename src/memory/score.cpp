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

double score_of(const EntryDigest& d, const QueryDigest& q) {
  if (q.local) return hamming_similarity64(d.text_simhash, q.text_simhash);
  switch (d.rule) {
    case EntryDigest::Rule::Elid: return 1.0 - popcount128(d.bits ^ q.elid_bits) * 0.0078125;
    case EntryDigest::Rule::SimHash: return hamming_similarity128(d.bits, q.simhash);
    case EntryDigest::Rule::Zero: return 0.0;
    case EntryDigest::Rule::Text: break;
  }
  return hamming_similarity64(d.text_simhash, q.text_simhash);
}

std::vector<MemoryResult> rank_candidates(const std::vector<Candidate>& cands, const QueryDigest& q,
                                          std::uint64_t limit, const std::optional<Json>& filter) {
  struct Hit {
    double score;
    std::uint32_t at;
  };
  std::vector<Hit> hits;
  hits.reserve(cands.size());
  for (std::size_t i = 0; i < cands.size(); ++i) {
    const Candidate& c = cands[i];
    if (filter && !metadata_matches(c.entry->metadata, *filter)) continue;
    hits.push_back({score_of(*c.digest, q), static_cast<std::uint32_t>(i)});
  }
  // Highest score first, equal scores in candidate order: the order of a stable sort by score.
  auto better = [](const Hit& a, const Hit& b) { return a.score > b.score || (a.score == b.score && a.at < b.at); };
  std::size_t keep = std::min<std::uint64_t>(limit, hits.size());
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(), better);
  std::vector<MemoryResult> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    const StoredEntry& e = *cands[hits[i].at].entry;
    out.push_back(MemoryResult{e.id, e.text, hits[i].score, e.metadata});
  }
  return out;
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
