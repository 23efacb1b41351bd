/*
 * Stores texts in Memory and searches for them again, using a predictable embedding model and
 * in-memory storage so that hashes, scores and error texts can be compared exactly. Memory::create
 * works with a FakeEmbedder, whose vectors give stored entries their elid, SimHash and bands;
 * Memory::local has no model and scores by the hash of the text. SpyBackend sits between Memory
 * and the real storage to show which lookups a search made. Tests flip the public switches of the
 * fakes between calls, so the order of statements inside a test matters. The last test checks log
 * spans and events instead of results.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <map>

#include "core/run_local.hpp"
#include "memory/memory.hpp"
#include "runtime/log.hpp"
#include "runtime/util.hpp"
#include "runtime/rt_test_util.hpp"

namespace {

using namespace drovik::memory;
using drovik::rt::Runtime;
namespace llm = drovik::llm;

using drovik::rt::testutil::run;

// A deterministic embedding model: letter counts spread over 64 components; it records its calls
// and can be told to fail or to answer fewer vectors.
class FakeEmbedder final : public llm::EmbeddingModel {
 public:
  int calls = 0;
  std::vector<std::size_t> batch_sizes;
  bool fail = false;
  std::optional<std::size_t> answer_only;
  std::size_t dims = 64;
  std::string model_id() const override { return "fake"; }
  std::size_t dimensions() const override { return dims; }
  drovik::rt::Task<llm::LlmResult<llm::EmbeddingResponse>> embed(std::vector<std::string> texts) override {
    ++calls;
    // Recorded before the failure check, so a call that fails is still counted here and in calls.
    batch_sizes.push_back(texts.size());
    if (fail) co_return drovik::unexpected(llm::DrovikError::invalid_response("model broke"));
    llm::EmbeddingResponse r;
    for (const auto& t : texts) {
      // The base value of 0.01 keeps the vector from being all zeros when the text is empty.
      std::vector<float> v(dims, 0.01f);
      // The byte value modulo dims picks the component: 'a' is 97, so with 64 components it adds 1
      // to component 33, and so does '!', which is 33. Equal texts give equal vectors, and the
      // order of the letters has no effect. Reading bytes as unsigned char keeps the index from
      // going negative above 127.
      for (unsigned char c : t) v[c % dims] += 1.0f;
      r.embeddings.push_back(std::move(v));
    }
    // Shortens the answer after the vectors are built, so those that remain are still right for
    // the first texts. A value above the number of texts would add empty vectors instead.
    if (answer_only) r.embeddings.resize(*answer_only);
    co_return r;
  }
};

// Counts the band lookups and their limits.
class SpyBackend final : public MemoryBackend {
 public:
  // Public so that a test can also point a second Memory straight at the same entries, past the
  // records kept here.
  InMemoryBackend inner;
  std::vector<std::uint64_t> band_limits;
  int lists = 0;
  drovik::rt::Task<MemResult<void>> put(StoredEntry e) override { co_return co_await inner.put(std::move(e)); }
  drovik::rt::Task<MemResult<std::optional<StoredEntry>>> get(const std::string& id) override {
    co_return co_await inner.get(id);
  }
  drovik::rt::Task<MemResult<bool>> remove(const std::string& id) override { co_return co_await inner.remove(id); }
  drovik::rt::Task<MemResult<std::vector<StoredEntry>>> list() override {
    // A full scan has to come through here, so a count that stays the same across a search proves
    // that none took place.
    ++lists;
    co_return co_await inner.list();
  }
  drovik::rt::Task<MemResult<std::uint64_t>> len() override { co_return co_await inner.len(); }
  drovik::rt::Task<MemResult<std::vector<StoredEntry>>> search_by_bands(const std::vector<std::string>& b,
                                                                        std::uint64_t l) override {
    band_limits.push_back(l);
    co_return co_await inner.search_by_bands(b, l);
  }
};

// A filter object matches when each of its keys is in the entry with a matching value, also in
// nested objects: an entry with b and c under a passes a filter that names only b. Arrays are not
// treated as sets, so tags x and y fail a filter on x alone. An entry without metadata fails even
// the empty filter, which the entry with a = 1 passes.
TEST(MetadataFilter, Rules) {
  struct Case {
    Json entry, filter;
    bool match;
  } cases[] = {
      {{{"category", "news"}, {"lang", "en"}}, {{"category", "news"}}, true},
      {nullptr, {{"category", "news"}}, false},
      {{{"a", 1}}, Json::object(), true},
      {nullptr, Json::object(), false},
      {{{"a", {{"b", 1}, {"c", 2}}}}, {{"a", {{"b", 1}}}}, true},
      {{{"tags", {"x", "y"}}}, {{"tags", {"x"}}}, false},
      {{{"n", 1.0}}, {{"n", 1}}, false},
      {{{"n", 1}}, {{"n", 1}}, true},
      {"x", "x", true},
      // Inside arrays, too, an integer never equals a float.
      {{{"tags", {1.0}}}, {{"tags", {1}}}, false},
      {{{"tags", {1}}}, {{"tags", {1.0}}}, false},
      {{{"tags", {1, 2}}}, {{"tags", {1, 2}}}, true},
      {{{"tags", {{1, "a"}}}}, {{"tags", {{1.0, "a"}}}}, false},
      {{{"tags", {{{"n", 1.0}}}}}, {{"tags", {{{"n", 1}}}}}, false},
      {{{"tags", {{{"n", 1}}}}}, {{"tags", {{{"n", 1}}}}}, true},
      {Json::array({2.5}), Json::array({2.5}), true},
      {Json::array({-1}), Json::array({-1.0}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(metadata_matches(c.entry, c.filter), c.match) << c.entry << " / " << c.filter;
}

TEST(Memory, AddWithEmbedderStoresHashes) {
  auto model = std::make_shared<FakeEmbedder>();
  auto backend = std::make_shared<InMemoryBackend>();
  auto mem = Memory::create(model, backend);
  auto empty = run(mem->add({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(model->calls, 1);  // the model is asked even for no texts
  // The first entry has an empty id and gets a generated UUID; the second keeps its own. The ids
  // come back in the order of the entries, and both texts go to the model in one batch.
  auto ids = run(mem->add({{"", "alpha beta", nullptr}, {"k", "gamma delta", Json{{"c", 1}}}}));
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_TRUE(drovik::rt::is_canonical_uuid((*ids)[0]));
  EXPECT_EQ((*ids)[1], "k");
  EXPECT_EQ(model->batch_sizes.back(), 2u);
  // The star unwraps the result of the operation; what is left is an optional that is empty when
  // the id is unknown, hence the assertion before the fields are read.
  auto e = *run(mem->get("k"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text_simhash, simhash_text("gamma delta"));
  // These two and the bands come from the vector, while text_simhash above comes from the text and
  // needs no model.
  ASSERT_TRUE(e->elid && e->simhash_hex);
  EXPECT_EQ(e->bands.size(), 4u);
  // A repeated id replaces the entry and comes back unchanged.
  EXPECT_EQ((*run(mem->add({{"k", "other", nullptr}})))[0], "k");
  // Two entries were stored before, and adding "k" again replaced one of them, so the count stays
  // at 2.
  EXPECT_EQ(*run(mem->len()), 2u);
}

TEST(Memory, AddFailures) {
  auto model = std::make_shared<FakeEmbedder>();
  auto mem = Memory::create(model, std::make_shared<InMemoryBackend>());
  model->fail = true;
  // Even an empty list fails here, because the model is called before it matters how many texts
  // there are.
  auto r = run(mem->add({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "embedding model error: " + llm::DrovikError::invalid_response("model broke").to_string());
  // Too few vectors: the entries with a vector are stored, then an orderly error.
  model->fail = false;
  model->answer_only = 1;
  auto few = run(mem->add({{"a", "x", nullptr}, {"b", "y", nullptr}}));
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().kind, MemoryError::Kind::Embedding);
  // The batch is not undone: "a" had a vector and stays stored, "b" had none. A caller that gets
  // this error cannot assume that nothing was written.
  EXPECT_EQ(*run(mem->len()), 1u);
  // A vector that cannot be encoded stops the batch at that entry.
  model->answer_only.reset();
  // Needs the full number of vectors again, hence the reset above; otherwise the test could not
  // tell a bad dimension from a missing vector.
  model->dims = 8;
  auto bad = run(mem->add({{"c", "z", nullptr}}));
  ASSERT_FALSE(bad);
  // rfind with start 0 returns 0 only if the message begins with this text, so the wording after
  // the number 8 is left open.
  EXPECT_EQ(bad.error().to_string().rfind("ELID error: Invalid dimension: got 8", 0), 0u) << bad.error().to_string();
}

TEST(Memory, SearchFindsTheClosestAndAsksForThreeTimesTheLimit) {
  auto model = std::make_shared<FakeEmbedder>();
  auto backend = std::make_shared<SpyBackend>();
  auto mem = Memory::create(model, backend);
  ASSERT_TRUE(run(mem->add({{"fr", "Paris is the capital of France", Json{{"cat", "geo"}}},
                            {"de", "Berlin is the capital of Germany", Json{{"cat", "geo"}}},
                            {"x", "zzzz qqqq 1234", Json{{"cat", "misc"}}}})));
  auto hits = run(mem->search("Paris is the capital of France", 5, std::nullopt));
  ASSERT_TRUE(hits);
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0].id, "fr");
  // The query equals the stored text, so both get the same vector and the score is exactly 1, with
  // no tolerance needed.
  EXPECT_EQ((*hits)[0].score, 1.0);
  // Limit 5 asks the backend for 3 * 5 = 15 candidates.
  EXPECT_EQ(backend->band_limits.back(), 15u);
  for (std::size_t i = 1; i < hits->size(); ++i) EXPECT_GE((*hits)[i - 1].score, (*hits)[i].score);
  // A filter that rejects every band candidate gives nothing, without the full-scan fallback.
  int lists = backend->lists;
  // The full scan is meant for an empty band lookup, not for candidates that the filter threw out.
  // The unchanged list count tells the two cases apart.
  auto none = run(mem->search("Paris is the capital of France", 5, Json{{"cat", "nope"}}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(backend->lists, lists);
  // Limit 0 answers at once.
  int calls = model->calls;
  // The call count has to stay as it was: limit 0 returns before the query is embedded.
  EXPECT_TRUE(run(mem->search("q", 0, std::nullopt))->empty());
  EXPECT_EQ(model->calls, calls);
}

TEST(Memory, SearchFallsBackToEveryEntryAndScoresByTheAvailableHash) {
  auto model = std::make_shared<FakeEmbedder>();
  auto backend = std::make_shared<SpyBackend>();
  auto mem = Memory::create(model, backend);
  // Stored without embeddings, with an unreadable identifier, and with a bad SimHash.
  StoredEntry plain{"plain", "hello there", std::nullopt, std::nullopt, simhash_text("hello there"), {}, nullptr};
  // Has both an elid that cannot be read and a SimHash of 32 hex digits, so a usable hash is still
  // there beside the broken identifier.
  StoredEntry badelid{"badelid", "t", "ZZZ", std::string(32, 'f'), 0, {}, nullptr};
  StoredEntry badhex{"badhex", "t", std::nullopt, std::string("xyz"), 0, {}, nullptr};
  // Written straight to the backend, since Memory::add would work out the hashes itself. None of
  // the three has bands, so the band lookup finds nothing and the search has to list every entry
  // once.
  for (auto* e : {&plain, &badelid, &badhex}) ASSERT_TRUE(run(backend->put(*e)));
  auto hits = run(mem->search("hello there", 10, std::nullopt));
  ASSERT_TRUE(hits);
  EXPECT_EQ(backend->lists, 1);
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].id, "plain");
  // With no embedding hashes the entry is scored by its text hash, which equals that of the query.
  EXPECT_EQ((*hits)[0].score, 1.0);
  // A SimHash that is present but unreadable scores 0, yet the entry stays among the hits instead
  // of failing the search.
  for (const auto& h : *hits)
    if (h.id == "badhex") EXPECT_EQ(h.score, 0.0);
}

// The in-memory backend ranks a search where it keeps the entries; through a wrapper that only forwards the
// interface's operations, Memory ranks what the band lookup and the list hand over. Both must agree on every
// hit, score and order: all scoring rules (readable and unreadable identifiers and SimHashes, no embedding),
// band texts too long or too many to pack, ties, filters and limits.
TEST(Memory, RankingInTheBackendMatchesRankingWhatItHandsOver) {
  auto model = std::make_shared<FakeEmbedder>();
  auto spy = std::make_shared<SpyBackend>();
  // This constructor shares ownership with spy but points at the backend inside it. Both Memory
  // objects therefore see the same entries, and the inner backend lives as long as either pointer
  // does.
  std::shared_ptr<MemoryBackend> direct(spy, &spy->inner);
  auto through = Memory::create(model, spy);
  auto in_place = Memory::create(model, direct);
  std::vector<MemoryEntry> es;
  const char* texts[] = {"Paris is the capital of France", "Berlin is the capital of Germany", "same text",
                         "same text", "Paris is the capital of Italy", "zzzz qqqq", "capital cities of Europe"};
  // Entries 2 and 3 have the same text and so tie, but differ in g (0 and 1), so the filter keeps
  // just one of them.
  for (int i = 0; i < 7; ++i) es.push_back({"e" + std::to_string(i), texts[i], Json{{"g", i % 2}}});
  ASSERT_TRUE(run(through->add(es)));
  // Added without a model, so this entry has no elid, SimHash or bands although its neighbours do.
  ASSERT_TRUE(run(Memory::local(spy)->add({{"plain", "Paris is the capital", Json{{"g", 1}}}})));
  auto fr = *run(spy->get("e0"));
  std::string hex = *fr->simhash_hex;
  std::string upper = *fr->elid;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string other_profile = *fr->elid;
  other_profile[1] = '8';  // the header's first byte becomes 0x02: profile code 2
  // All entries built here share the text, text hash and metadata of one another, so they can
  // differ in score only through the elid, SimHash or bands passed in.
  auto odd = [&](std::string id, std::optional<std::string> elid, std::optional<std::string> sim,
                 std::vector<std::string> bands) {
    return StoredEntry{std::move(id), "Paris is the capital of France", std::move(elid), std::move(sim),
                       simhash_text("Paris is the capital of France"), std::move(bands), Json{{"g", 0}}};
  };
  // The four bands of e0 plus one make five, which is the "too many to pack" case; "longband"
  // below covers a band text that is too long.
  std::vector<std::string> long_bands = fr->bands;
  long_bands.push_back("an extra band");
  for (const auto& e : {odd("upper", upper, hex, fr->bands), odd("profile", other_profile, std::nullopt, fr->bands),
                        odd("short", std::string("040"), std::string("+") + hex, fr->bands),
                        odd("badhex", std::nullopt, std::string("xyz"), fr->bands),
                        odd("emptyhex", std::nullopt, std::string(), fr->bands),
                        odd("nohash", std::nullopt, std::nullopt, fr->bands), odd("many", fr->elid, hex, long_bands),
                        odd("longband", std::nullopt, hex, {fr->bands[0] + "x", fr->bands[1]})})
    ASSERT_TRUE(run(spy->put(e)));
  // Four queries, three limits and two filters give 24 combinations. Limit 1 makes the choice
  // between ties visible, and 100 is above the 16 stored entries, so nothing is cut off.
  for (const char* q : {"Paris is the capital of France", "same text", "nothing alike 987", "capital"})
    for (std::uint64_t limit : {1, 3, 100})
      for (const auto& filter : {std::optional<Json>(), std::optional<Json>(Json{{"g", 0}})}) {
        auto a = run(through->search(q, limit, filter));
        auto b = run(in_place->search(q, limit, filter));
        ASSERT_TRUE(a && b);
        // Compares whole hits in order, so a different order among equal scores fails too.
        EXPECT_EQ(*a, *b) << q << " " << limit;
        auto la = run(through->search_local(q, limit, filter));
        auto lb = run(in_place->search_local(q, limit, filter));
        ASSERT_TRUE(la && lb);
        EXPECT_EQ(*la, *lb) << q << " " << limit;
      }
  // Removing moves entries around in the array; both sides still agree.
  ASSERT_TRUE(*run(spy->remove("e1")));
  ASSERT_TRUE(*run(spy->remove("many")));
  EXPECT_EQ(*run(through->search("same text", 100, std::nullopt)), *run(in_place->search("same text", 100, std::nullopt)));
  // Seven texts, "plain" and eight odd entries make 16; two were removed.
  EXPECT_EQ(run(spy->list())->size(), 14u);
}

TEST(Memory, LocalMode) {
  auto mem = Memory::local(std::make_shared<InMemoryBackend>());
  ASSERT_TRUE(run(mem->add({{"a", "the quick brown fox", Json{{"k", 1}}}, {"b", "lorem ipsum dolor", nullptr}})));
  auto e = *run(mem->get("a"));
  // Without a model there is no vector to derive these from; only the text hash is stored.
  EXPECT_FALSE(e->elid);
  EXPECT_FALSE(e->simhash_hex);
  EXPECT_TRUE(e->bands.empty());
  auto s = run(mem->search("fox", 3, std::nullopt));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "no embedding model configured \u2014 use Memory::new() instead of Memory::local()");
  // The limit is checked before the missing model, so 0 gives an empty answer where limit 3 gives
  // an error.
  EXPECT_TRUE(run(mem->search("fox", 0, std::nullopt))->empty());
  auto l = *run(mem->search_local("the quick brown fox", 5, std::nullopt));
  // There is no minimum score: the unrelated entry "b" is returned as well, behind the match.
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].id, "a");
  EXPECT_EQ(l[0].score, 1.0);
  EXPECT_EQ(l[0].metadata, (Json{{"k", 1}}));
  // Entry "b" has null metadata and fails the filter, which leaves one hit.
  EXPECT_EQ(run(mem->search_local("x", 5, Json{{"k", 1}}))->size(), 1u);
  EXPECT_TRUE(run(mem->search_local("x", 0, std::nullopt))->empty());
  EXPECT_TRUE(*run(mem->remove("a")));
  EXPECT_EQ(*run(mem->len()), 1u);
}

TEST(Memory, EqualScoresKeepBackendOrder) {
  auto mem = Memory::local(std::make_shared<InMemoryBackend>());
  std::vector<MemoryEntry> es;
  for (int i = 0; i < 20; ++i) es.push_back({"id" + std::to_string(i), "same text", nullptr});
  ASSERT_TRUE(run(mem->add(es)));
  // The expected order is taken from the backend and not from the order of adding, since ties are
  // promised to follow the backend. The limit of 20 equals the number of entries, so none is
  // dropped.
  auto listed = *run(mem->backend()->list());
  auto hits = *run(mem->search_local("same text", 20, std::nullopt));
  ASSERT_EQ(hits.size(), listed.size());
  for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].id, listed[i].id);
}

// What the operations log: a span per add/search/search_local with its fields, and the closing debug event
// inside that span on success only.
class LogRecorder final : public drovik::log::Layer {
 public:
  struct Closed {
    std::string target, name;
    std::map<std::string, std::string> fields;
  };
  // Reads the span when it closes and copies its texts, so the record can be examined after the
  // span is gone.
  void on_span_close(const drovik::log::SpanInfo& s, std::chrono::nanoseconds) override {
    Closed c{std::string(s.target()), std::string(s.name()), {}};
    for (const auto& f : s.fields()) drovik::log::append_value(c.fields[f.name], f.value);
    spans.push_back(std::move(c));
  }
  void on_event(const drovik::log::EventInfo& e) override {
    auto parent = e.parent();
    // Builds one comparable line per event, such as "add: added entries to memory count=2"; the
    // part before the colon is the enclosing span, or "-" if there is none.
    std::string text = std::string(parent ? parent->name() : "-") + ": " + std::string(e.message());
    for (const auto& f : e.fields()) {
      text += " " + f.name + "=";
      drovik::log::append_value(text, f.value);
    }
    events.push_back(std::move(text));
  }
  std::vector<Closed> spans;
  std::vector<std::string> events;
};

TEST(MemoryLogging, EachOperationHasItsSpanAndItsClosingEventOnSuccess) {
  using drovik::core::testing::run_local;
  auto rec = std::make_shared<LogRecorder>();
  auto sub = drovik::log::Subscriber::create(*drovik::log::Filter::parse("drovik_memory=debug"));
  sub->add_layer(rec);
  drovik::log::ScopedSubscriber scoped(sub);

  auto model = std::make_shared<FakeEmbedder>();
  auto mem = Memory::create(model, std::make_shared<InMemoryBackend>());
  ASSERT_TRUE(run_local(mem->add({{"a", "alpha beta", nullptr}, {"b", "gamma", nullptr}})));
  ASSERT_TRUE(run_local(mem->search("alpha", 5, std::nullopt)));
  ASSERT_TRUE(run_local(mem->search_local("alpha beta", 1, std::nullopt)));
  ASSERT_TRUE(run_local(mem->get("a")));
  ASSERT_TRUE(run_local(mem->len()));
  model->fail = true;
  ASSERT_FALSE(run_local(mem->add({{"c", "delta", nullptr}})));  // a failure: the span, no closing event

  using Fields = std::map<std::string, std::string>;
  // Three successful operations and the failed add make 4; get and len open no span.
  ASSERT_EQ(rec->spans.size(), 4u);
  const std::pair<std::string, Fields> expected[] = {{"add", {{"count", "2"}}},
                                                     {"search", {{"query", "alpha"}, {"limit", "5"}}},
                                                     {"search_local", {{"query", "alpha beta"}, {"limit", "1"}}},
                                                     {"add", {{"count", "1"}}}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rec->spans[i].target, "drovik_memory::memory");
    EXPECT_EQ(rec->spans[i].name, expected[i].first);
    // The maps are compared whole, so an added field fails the test as much as a missing one.
    EXPECT_EQ(rec->spans[i].fields, expected[i].second) << expected[i].first;
  }
  // The exact list also shows that the failed add, get and len logged no event. The local search
  // reports 1 result because its limit is 1.
  EXPECT_EQ(rec->events, (std::vector<std::string>{"add: added entries to memory count=2",
                                                   "search: search complete results=2",
                                                   "search_local: local search complete results=1"}));
}

}  // namespace
