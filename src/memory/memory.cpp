/*
 * Turns texts into stored entries with fingerprints, and turns a query into the same fingerprints
 * to rank what the backend holds. An add hashes and embeds the whole batch first, then puts the
 * entries one after another. Both searches build a QueryDigest and go through ranked, which lets
 * the backend score if it can and otherwise fetches candidates and scores them here. Lookups,
 * removals and the count pass straight to the backend, and failures travel back as MemResult
 * values.
 */
#include "memory/memory.hpp"

#include <limits>

#include "runtime/log.hpp"
#include "runtime/util.hpp"

namespace drovik::memory {

namespace {
constexpr const char* kTarget = "drovik_memory::memory";

// The query's side of the scoring rules.
QueryDigest query_digest(const EmbeddingHashes& h, std::uint64_t text_simhash) {
  // The probe carries only the elid, so the query's bits come from digest_of, the same function
  // that digests stored entries in rank_entries. A simhash text that does not parse counts as 0,
  // not as an error.
  QueryDigest q;
  StoredEntry probe;
  probe.elid = h.elid;
  q.elid_bits = digest_of(probe).bits;
  q.simhash = parse_u128_hex(h.simhash_hex).value_or(0);
  q.text_simhash = text_simhash;
  return q;
}

// Ranks entries that a backend handed over.
std::vector<MemoryResult> rank_entries(const std::vector<StoredEntry>& entries, const QueryDigest& q,
                                       std::uint64_t limit, const std::optional<Json>& filter) {
  // The candidates point into entries and digests, so digests is filled completely before its
  // first address is taken, and neither vector may change until rank_candidates returns.
  std::vector<EntryDigest> digests;
  digests.reserve(entries.size());
  for (const auto& e : entries) digests.push_back(digest_of(e));
  std::vector<Candidate> cands;
  cands.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) cands.push_back({&entries[i], &digests[i]});
  return rank_candidates(cands, q, limit, filter);
}
// The hits of a search: ranked by the backend when it offers that, else ranked here from the band lookup (all
// entries when it finds nothing) or, for a local search, from the list of every entry.
rt::Task<MemResult<std::vector<MemoryResult>>> ranked(BackendHandle backend, std::vector<std::string> bands,
                                                      std::uint64_t want, QueryDigest q, std::uint64_t limit,
                                                      std::optional<Json> filter) {
  ScoredSearch ask;
  // Copied rather than moved: bands is needed again below when the backend does not rank.
  ask.bands = bands;
  ask.candidates = want;
  ask.query = q;
  ask.limit = limit;
  ask.filter = filter;
  auto scoring = backend->search_scored(std::move(ask));
  auto scored = co_await std::move(scoring);
  if (!scored) co_return unexpected(std::move(scored).error());
  // An inner value, even an empty ranking, is final; only its absence leads to the ranking here.
  if (*scored) co_return std::move(**scored);
  MemResult<std::vector<StoredEntry>> cands = std::vector<StoredEntry>();
  // For a local query cands keeps its empty starting value, which sends it to list() below.
  if (!q.local) cands = co_await backend->search_by_bands(bands, want);
  if (!cands) co_return unexpected(std::move(cands).error());
  // A single band match is enough to skip the full list: a lookup that finds fewer than limit
  // entries is not topped up.
  if (cands->empty()) {
    cands = co_await backend->list();
    if (!cands) co_return unexpected(std::move(cands).error());
  }
  co_return rank_entries(*cands, q, limit, filter);
}
}  // namespace

rt::Task<MemResult<std::vector<std::string>>> Memory::add(std::vector<MemoryEntry> entries) {
  log::Span span(kTarget, log::Level::Info, "add", log::Fields{{"count", static_cast<std::uint64_t>(entries.size())}});
  std::vector<std::uint64_t> text_hashes;
  text_hashes.reserve(entries.size());
  // Hashed up front, because the loop below moves each text out of its entry.
  for (const auto& e : entries) text_hashes.push_back(simhash_text(e.text));
  std::vector<std::vector<float>> vectors;
  if (embedder_) {
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    for (const auto& e : entries) texts.push_back(e.text);
    auto r = co_await embedder_->embed(std::move(texts));
    // Nothing has been put yet, so a failed embedding call stores no entry of the batch.
    if (!r) co_return unexpected(MemoryError::embedding(r.error().to_string()));
    vectors = std::move(r->embeddings);
  }
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    MemoryEntry& e = entries[i];
    StoredEntry s;
    // A given id is kept, so two entries with the same id both reach put, and the returned list
    // names that id twice.
    s.id = e.id.empty() ? rt::uuid_v4() : std::move(e.id);
    s.text = std::move(e.text);
    s.text_simhash = text_hashes[i];
    s.metadata = std::move(e.metadata);
    // Without an embedder s.bands is not filled, so the entry has to be found through its text
    // hash.
    if (embedder_) {
      // A model that answers fewer vectors than texts ends the batch here; earlier entries stay.
      if (i >= vectors.size())
        co_return unexpected(MemoryError::embedding("embedding model returned " + std::to_string(vectors.size()) +
                                                    " vectors for " + std::to_string(entries.size()) + " texts"));
      auto h = embedding_simhash(vectors[i], elid_seed_, simhash_seed_, num_bands_);
      if (!h) co_return unexpected(MemoryError::elid(h.error().text));
      s.elid = std::move(h->elid);
      s.simhash_hex = std::move(h->simhash_hex);
      s.bands = std::move(h->bands);
    }
    // Copied before s is moved into put. For a generated id, the returned list is how the caller
    // learns it.
    std::string id = s.id;
    auto p = co_await backend_->put(std::move(s));
    // The error carries no ids, though the entries before this one have already been put.
    if (!p) co_return unexpected(std::move(p).error());
    ids.push_back(std::move(id));
  }
  log::event_in(span, kTarget, log::Level::Debug, "added entries to memory", {{"count", static_cast<std::uint64_t>(ids.size())}});
  co_return ids;
}

rt::Task<MemResult<std::vector<MemoryResult>>> Memory::search(std::string query, std::uint64_t limit,
                                                              std::optional<Json> filter) {
  log::Span span(kTarget, log::Level::Info, "search", log::Fields{{"query", query}, {"limit", limit}});
  // Checked before the embedder, so a zero limit gives an empty result even in a store that has
  // none.
  if (limit == 0) co_return std::vector<MemoryResult>{};
  if (!embedder_) co_return unexpected(MemoryError::no_embedder());
  std::vector<std::string> texts(1, query);
  auto r = co_await embedder_->embed(std::move(texts));
  if (!r) co_return unexpected(MemoryError::embedding(r.error().to_string()));
  if (r->embeddings.empty()) co_return unexpected(MemoryError::embedding("embedding model returned no vectors"));
  // Uses the same seeds and band count as add; with others, the query's bands would not match the
  // stored ones.
  auto h = embedding_simhash(r->embeddings.front(), elid_seed_, simhash_seed_, num_bands_);
  if (!h) co_return unexpected(MemoryError::elid(h.error().text));
  QueryDigest q = query_digest(*h, simhash_text(query));
  // The band lookup is given neither filter nor scores, so three candidates are requested per hit:
  // a limit of 10 asks for 30. Above a third of the maximum the product would wrap, so it is
  // capped there.
  std::uint64_t want = limit > std::numeric_limits<std::uint64_t>::max() / 3 ? std::numeric_limits<std::uint64_t>::max()
                                                                              : limit * 3;
  auto ranking = ranked(backend_, h->bands, want, q, limit, std::move(filter));
  auto hits = co_await std::move(ranking);
  if (!hits) co_return unexpected(std::move(hits).error());
  log::event_in(span, kTarget, log::Level::Debug, "search complete", {{"results", static_cast<std::uint64_t>(hits->size())}});
  co_return std::move(*hits);
}

rt::Task<MemResult<std::vector<MemoryResult>>> Memory::search_local(std::string query, std::uint64_t limit,
                                                                    std::optional<Json> filter) {
  log::Span span(kTarget, log::Level::Info, "search_local", log::Fields{{"query", query}, {"limit", limit}});
  if (limit == 0) co_return std::vector<MemoryResult>{};
  QueryDigest q;
  q.local = true;
  q.text_simhash = simhash_text(query);
  // The 0 never reaches search_by_bands, since q.local skips that lookup.
  auto ranking = ranked(backend_, std::vector<std::string>(), 0, q, limit, std::move(filter));
  auto hits = co_await std::move(ranking);
  if (!hits) co_return unexpected(std::move(hits).error());
  log::event_in(span, kTarget, log::Level::Debug, "local search complete", {{"results", static_cast<std::uint64_t>(hits->size())}});
  co_return std::move(*hits);
}

// The id is taken by value and lives in this coroutine's frame, so it outlasts the backend call
// that is awaited.
rt::Task<MemResult<std::optional<StoredEntry>>> Memory::get(std::string id) { co_return co_await backend_->get(id); }
rt::Task<MemResult<bool>> Memory::remove(std::string id) { co_return co_await backend_->remove(id); }
rt::Task<MemResult<std::uint64_t>> Memory::len() { co_return co_await backend_->len(); }

}  // namespace drovik::memory
