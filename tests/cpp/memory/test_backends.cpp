/*
 * Exercises the memory backends. One shared contract runs against the in-memory and JSONL stores,
 * further cases cover JSONL loading, open errors and concurrent writers, and the retry decorator
 * is driven over a store that fails on demand. Coroutine results come back through run, except in
 * the logging test, where run_here keeps the work on the calling thread so that the Recorder
 * behind the scoped subscriber receives the events. The contract needs an empty backend and leaves
 * entries a and c behind, which the JSONL test goes on to use.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "memory/backend.hpp"
#include "memory/memory.hpp"
#include "runtime/log.hpp"
#include "runtime/rt_test_util.hpp"

namespace {

using namespace drovik::memory;
namespace fs = std::filesystem;
using drovik::rt::Runtime;

using drovik::rt::testutil::run;

// The id is copied, not moved, because the text is built from it right after. The elid and
// simhash_hex stay absent and text_simhash is fixed at 1, so two entries differ only in what the
// caller passes.
StoredEntry entry(std::string id, std::vector<std::string> bands = {}, Json meta = nullptr) {
  return StoredEntry{id, "text of " + id, std::nullopt, std::nullopt, 1, std::move(bands), std::move(meta)};
}

// Owns a fresh directory for one test. Tests declare it before their backends, so it is destroyed
// after them and the files outlive the backends' use.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "drovik-memory-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer and not a literal.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Binary mode keeps the bytes as stored, so newline counts are exact. A file that cannot be opened
// also gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The same checks hold for every backend that keeps its entries in this process.
void check_backend_contract(MemoryBackend& b) {
  // The backend must start empty, because the counts below are absolute.
  EXPECT_TRUE(*run(b.is_empty()));
  ASSERT_TRUE(run(b.put(entry("a", {"x", "y"}))));
  EXPECT_FALSE(*run(b.is_empty()));
  ASSERT_TRUE(run(b.put(entry("b", {"y", "x"}))));
  ASSERT_TRUE(run(b.put(entry("c"))));
  EXPECT_EQ(*run(b.len()), 3u);
  // Replacing keeps the count and returns the new entry.
  auto a2 = entry("a", {"x", "y"}, Json{{"v", 2}});
  // A copy goes in, so a2 stays intact for the comparison with what get returns.
  ASSERT_TRUE(run(b.put(a2)));
  EXPECT_EQ(*run(b.len()), 3u);
  EXPECT_EQ(*run(b.get("a")), a2);
  EXPECT_FALSE(*run(b.get("zzz")));
  // Bands compare position by position only; no bands never match; limit bounds the result.
  struct Case {
    std::vector<std::string> q;
    std::uint64_t limit;
    std::size_t n;
  } cases[] = {{{"y", "x"}, 10, 1}, {{"q", "y"}, 10, 1}, {{"x"}, 10, 1}, {{"x", "x"}, 10, 2},
               {{"x", "x"}, 1, 1},  {{"x", "x"}, 0, 0},  {{}, 10, 0}};
  // At this point a holds x,y, b holds y,x and c has no bands. The query x,x meets a at position 0
  // and b at position 1, giving 2, while the one-band query x meets only a, since b has its x at
  // position 1. The query y,x agrees with b twice but counts it once.
  for (const auto& c : cases) EXPECT_EQ(run(b.search_by_bands(c.q, c.limit))->size(), c.n);
  EXPECT_EQ(run(b.list())->size(), 3u);
  EXPECT_TRUE(*run(b.remove("b")));
  // Removing an id that is gone succeeds with the value false; it is not an error.
  EXPECT_FALSE(*run(b.remove("b")));
  EXPECT_FALSE(*run(b.remove("never")));
  EXPECT_EQ(*run(b.len()), 2u);
}

TEST(InMemoryBackend, Contract) {
  InMemoryBackend b;
  check_backend_contract(b);
}

TEST(JsonlBackend, ContractAndFileContent) {
  TempDir dir;
  auto path = (dir.path / "mem.jsonl").string();
  auto b = *run(JsonlBackend::open(path));
  EXPECT_FALSE(fs::exists(path));  // nothing is created before the first write
  check_backend_contract(*b);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // After the rewrite the file holds exactly the two remaining entries, and reopening reads them.
  auto text = slurp(path);
  // Each entry ends in one newline, so 2 shows that the replaced a and the removed b left no lines
  // behind.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  auto again = *run(JsonlBackend::open(path));
  EXPECT_EQ(*run(again->len()), 2u);
  EXPECT_EQ(*run(again->get("a")), *run(b->get("a")));
  // No temporary file is left beside it.
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(dir.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  // Deleting the last entries leaves an empty file.
  EXPECT_TRUE(*run(b->remove("a")));
  EXPECT_TRUE(*run(b->remove("c")));
  EXPECT_EQ(slurp(path), "");
}

TEST(JsonlBackend, LoadSkipsBadLinesAndKeepsTheLastOfAnId) {
  TempDir dir;
  auto path = dir.path / "m.jsonl";
  {
    std::ofstream f(path, std::ios::binary);
    // Only three of these lines load: a, b and a again. Blank lines, text that is not JSON, and an
    // object lacking required fields are passed over, as is the unfinished last line. The second a
    // replaces the first, hence two entries and the later metadata.
    f << stored_entry_json(entry("a")) << "\r\n"
      << "\n   \t\n"
      << "{not json\n"
      << "{\"id\":\"x\"}\n"
      << stored_entry_json(entry("b", {"k"})) << "\n"
      << stored_entry_json(entry("a", {}, Json{{"second", true}}))
      << "\n{\"id\":\"half";  // a write cut short by a crash
  }
  auto b = *run(JsonlBackend::open(path.string()));
  EXPECT_EQ(*run(b->len()), 2u);
  EXPECT_EQ((*run(b->get("a")))->metadata, (Json{{"second", true}}));
}

TEST(JsonlBackend, OpenErrors) {
  TempDir dir;
  // A directory is refused at open, unlike a path whose parent is missing, which fails only at the
  // first write.
  auto r = run(JsonlBackend::open(dir.path.string()));  // a directory
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MemoryError::Kind::Io);
  auto bad = dir.path / "bad.jsonl";
  {
    std::ofstream f(bad, std::ios::binary);
    // The byte 0xff cannot occur in UTF-8. This fails the whole open, whereas a line that is
    // merely bad JSON is skipped.
    f << "\xff\xfe";
  }
  auto u = run(JsonlBackend::open(bad.string()));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().to_string(), "I/O error: stream did not contain valid UTF-8");
  // A missing directory: opening works, the first write fails with an I/O error and the map keeps it.
  auto m = *run(JsonlBackend::open((dir.path / "no" / "such.jsonl").string()));
  auto p = run(m->put(entry("a")));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, MemoryError::Kind::Io);
  EXPECT_EQ(*run(m->len()), 1u);
  // A NUL byte in the path never writes to the shorter name before it.
  std::string nul = (dir.path / "x").string() + std::string(1, '\0') + "y";
  // The NUL was added as a counted string, since a literal would end at it. Opening succeeds and
  // the put reports the bad name.
  auto n = *run(JsonlBackend::open(nul));
  auto w = run(n->put(entry("a")));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "I/O error: file name contained an unexpected NUL byte");
  EXPECT_FALSE(fs::exists(dir.path / "x"));
}

TEST(JsonlBackend, ConcurrentWritesKeepTheFileWhole) {
  TempDir dir;
  auto path = (dir.path / "c.jsonl").string();
  auto b = *run(JsonlBackend::open(path));
  auto task = [](std::shared_ptr<JsonlBackend> b, int k) -> drovik::rt::Task<void> {
    // Task k writes only ids from k * 100 to k * 100 + 6, so tasks compete for the file and not
    // for entries. For k = 2, e200 is put at steps 0, 7 and 14 and removed at steps 0, 5, 10 and
    // 15, so if the writes succeed it ends absent and e201 to e206 remain.
    for (int i = 0; i < 20; ++i) {
      (void)co_await b->put(entry("e" + std::to_string(k * 100 + i % 7)));
      if (i % 5 == 0) (void)co_await b->remove("e" + std::to_string(k * 100));
    }
  };
  std::vector<std::shared_ptr<std::atomic<bool>>> done;
  for (int k = 0; k < 4; ++k) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    done.push_back(flag);
    // The task and flag are passed as parameters, which live in the coroutine frame. Captures
    // would live in the temporary lambda, which is gone once this statement ends.
    Runtime::shared().spawn([](auto t, auto flag) -> drovik::rt::Task<void> {
      co_await std::move(t);
      flag->store(true);
    }(task(b, k), flag));
  }
  // The flags are the only sign of completion kept here, and the file may be compared only after
  // the last writer has stopped.
  for (auto& f : done)
    while (!f->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto again = *run(JsonlBackend::open(path));
  EXPECT_EQ(*run(again->len()), *run(b->len()));
  auto entries = *run(b->list());
  // Equal lengths alone could hide stale contents, so each entry is compared with its reloaded
  // form.
  for (const auto& e : entries) EXPECT_EQ(*run(again->get(e.id)), e);
}

// A backend that fails a set number of times before answering from an in-memory store.
class Flaky final : public MemoryBackend {
 public:
  explicit Flaky(int failures) : failures_(failures) {}
  // Counts attempts at put, get and len, failed ones included. The remaining overrides pass
  // straight through and are not counted.
  int calls = 0;
  std::vector<StoredEntry> puts;
  drovik::rt::Task<MemResult<void>> put(StoredEntry e) override {
    ++calls;
    // Recorded before the failure check, so rejected attempts are kept too, and before the entry
    // is moved into the inner store.
    puts.push_back(e);
    if (fail()) co_return drovik::unexpected(MemoryError::backend("down"));
    co_return co_await inner_.put(std::move(e));
  }
  drovik::rt::Task<MemResult<std::optional<StoredEntry>>> get(const std::string& id) override {
    ++calls;
    if (fail()) co_return drovik::unexpected(MemoryError::backend("down"));
    co_return co_await inner_.get(id);
  }
  drovik::rt::Task<MemResult<bool>> remove(const std::string& id) override { co_return co_await inner_.remove(id); }
  drovik::rt::Task<MemResult<std::vector<StoredEntry>>> list() override { co_return co_await inner_.list(); }
  drovik::rt::Task<MemResult<std::uint64_t>> len() override {
    ++calls;
    if (fail()) co_return drovik::unexpected(MemoryError::io("disk"));
    co_return co_await inner_.len();
  }
  drovik::rt::Task<MemResult<std::vector<StoredEntry>>> search_by_bands(const std::vector<std::string>& b,
                                                                        std::uint64_t l) override {
    co_return co_await inner_.search_by_bands(b, l);
  }

 private:
  // A negative count fails without being decremented, so -1 fails each time. Starting from 2, the
  // first two calls fail and the third answers.
  bool fail() { return failures_ < 0 || failures_-- > 0; }
  int failures_;
  InMemoryBackend inner_;
};

TEST(RetryMemoryBackend, PausesAndAttempts) {
  drovik::llm::RetryConfig def;
  RetryMemoryBackend d(std::make_shared<InMemoryBackend>(), def);
  EXPECT_EQ(d.pause_ms(0), 1000u);
  EXPECT_EQ(d.pause_ms(1), 2000u);
  EXPECT_EQ(d.pause_ms(2), 4000u);
  // The doubling would give 1000 * 32 = 32000 here, so the 30000 cap applies.
  EXPECT_EQ(d.pause_ms(5), 30000u);
  EXPECT_EQ(d.pause_ms(70), 30000u);  // the power saturates
  drovik::llm::RetryConfig big{3, 50000, 30000};
  // The cap also bounds the first pause, when the base of 50000 already exceeds it. Computing a
  // pause needs no inner backend.
  EXPECT_EQ(RetryMemoryBackend(nullptr, big).pause_ms(0), 30000u);

  drovik::llm::RetryConfig fast{3, 0, 0};
  struct Case {
    int failures;
    std::uint32_t max_retries;
    int calls;
    bool ok;
  } cases[] = {{-1, 0, 1, false}, {-1, 3, 4, false}, {2, 3, 3, true}, {0, 3, 1, true}};
  // There is one first call plus up to max_retries more: an endless failure with 3 retries makes 4
  // calls, and 2 failures followed by an answer make 3.
  for (const auto& c : cases) {
    auto inner = std::make_shared<Flaky>(c.failures);
    fast.max_retries = c.max_retries;
    RetryMemoryBackend r(inner, fast);
    auto got = run(r.get("x"));
    EXPECT_EQ(inner->calls, c.calls);
    // This tests the result and not the optional inside it. Nothing is stored under x, so a
    // successful get holds an empty optional.
    EXPECT_EQ(static_cast<bool>(got), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().to_string(), "backend error: down");
    }
  }
  // is_empty goes through the decorator's own len, retries included; put hands equal copies.
  auto inner = std::make_shared<Flaky>(2);
  fast.max_retries = 3;
  RetryMemoryBackend r(inner, fast);
  EXPECT_TRUE(*run(r.is_empty()));
  EXPECT_EQ(inner->calls, 3);
  auto inner2 = std::make_shared<Flaky>(2);
  RetryMemoryBackend r2(inner2, fast);
  ASSERT_TRUE(run(r2.put(entry("p", {"b"}))));
  // Two failures and one success make three puts. Had the first attempt consumed the entry, a
  // later one would carry a moved-from copy.
  ASSERT_EQ(inner2->puts.size(), 3u);
  EXPECT_EQ(inner2->puts[0], inner2->puts[2]);
}

// Runs `t` on an io_context of this thread, so that a thread-scoped subscriber sees its events.
template <class T>
T run_here(drovik::rt::Task<T> t) {
  asio::io_context ioc;
  // The optional spares T a default constructor. The coroutine fills it through a pointer, which
  // is valid because run returns before this frame ends.
  std::optional<T> out;
  auto body = [](drovik::rt::Task<T> t, std::optional<T>* out) -> drovik::rt::Task<void> { out->emplace(co_await std::move(t)); };
  asio::co_spawn(ioc, body(std::move(t), &out), asio::detached);
  ioc.run();
  return std::move(*out);
}

// Keeps its own strings for each event, and ignores other targets so that the event counts reflect
// retries alone.
struct Recorder : drovik::log::Layer {
  std::vector<std::pair<std::string, std::string>> events;  // message, error field
  void on_event(const drovik::log::EventInfo& e) override {
    if (e.target() != "drovik_memory::retry") return;
    std::string err;
    for (const auto& f : e.fields())
      if (f.name == "error") drovik::log::append_value(err, f.value);
    events.emplace_back(std::string(e.message()), err);
  }
};

TEST(RetryMemoryBackend, WarnsBeforeEveryPause) {
  auto layer = std::make_shared<Recorder>();
  auto sub = drovik::log::Subscriber::create(*drovik::log::Filter::parse("debug"));
  sub->add_layer(layer);
  // Has to be in place before run_here starts, and on the same thread.
  drovik::log::ScopedSubscriber scope(sub);
  auto inner = std::make_shared<Flaky>(-1);
  RetryMemoryBackend r(inner, drovik::llm::RetryConfig{3, 1, 1000});
  auto got = run_here(r.get("x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(inner->calls, 4);
  // Four calls give three events, because the last failure is returned with no pause after it.
  ASSERT_EQ(layer->events.size(), 3u);
  EXPECT_EQ(layer->events[0].first, "memory backend get: retrying after 1ms, attempt 1/3");
  EXPECT_EQ(layer->events[1].first, "memory backend get: retrying after 2ms, attempt 2/3");
  EXPECT_EQ(layer->events[2].first, "memory backend get: retrying after 4ms, attempt 3/3");
  EXPECT_EQ(layer->events[0].second, "backend error: down");
  // Success after failures logs only the failed attempts.
  layer->events.clear();
  auto two = std::make_shared<Flaky>(2);
  RetryMemoryBackend r2(two, drovik::llm::RetryConfig{3, 0, 0});
  EXPECT_TRUE(run_here(r2.get("x")));
  EXPECT_EQ(layer->events.size(), 2u);
}

}  // namespace
