/*
 * Downloads files through ModelCache from two local servers that play a model hub and its storage
 * host, then checks what lies on disk, what was requested and what progress was reported. A
 * download asks the hub, follows its redirect to storage, fills the hub's own cache tree and
 * finally places the file under the cache root. MockHub supplies the servers and the matching
 * HubConfig, and TempDir gives each test separate directories for the two trees. Later tests cover
 * failures, resuming, refused names and the choice of the default root.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <random>

#include "llm/mock_http_server.hpp"
#include "model_cache/model_cache.hpp"
#include "model_cache/names.hpp"
#include "runtime/rt_test_util.hpp"

using namespace drovik::model_cache;
using drovik::test::MockHttpServer;
using drovik::test::MockReply;
using drovik::test::MockRequest;
namespace fs = std::filesystem;

namespace {

using drovik::rt::testutil::run;

// The process id separates test processes that run at the same time, and the counter separates
// several directories within one process.
struct TempDir {
  fs::path path;
  TempDir() {
    static std::atomic<int> n{0};
    path = fs::temp_directory_path() / ("drovik-cache-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path);
  }
  ~TempDir() {
    // The error code overload reports failures without throwing, which matters because an
    // exception leaving a destructor would end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string sha256_of(const std::string& bytes) {
  TempDir d;
  // The stream is a temporary that is closed at the end of this statement, so all bytes are on
  // disk before the hash is taken on the next line.
  std::ofstream(d.path / "f", std::ios::binary) << bytes;
  return *file_sha256(d.path / "f");
}

// Keeps each report as a pair of bytes done and optional total. The lock covers only the writing
// side; tests read calls without it, so they must wait until the download has returned.
struct Recorder final : ProgressCallback {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
  void on_progress(std::uint64_t d, std::optional<std::uint64_t> t) override {
    std::lock_guard lk(mu);
    calls.emplace_back(d, t);
  }
};

// Forty hex digits, the form of a full commit id; the tests expect it as the name of the snapshot
// directory.
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kToken = "hf_secret_token_value";

// A hub that answers /org/model/resolve/main/<file> with a redirect to a storage server on another
// port (LFS style: X-Linked-Etag is the SHA-256, X-Repo-Commit the commit); the storage server
// honours Range requests and may cut its first reply off.
struct MockHub {
  std::string content;
  // The checksum that the hub announces. It is the true hash of content unless a test passes
  // another one to provoke a mismatch.
  std::string etag;
  bool cut_first = false;
  std::atomic<int> storage_hits{0};
  // The servers are declared after the data they serve, so content and etag exist before a handler
  // can run and outlive both servers. Storage also comes before hub, whose handler asks it for its
  // URL.
  MockHttpServer storage{[this](const MockRequest& r) { return serve_storage(r); }};
  MockHttpServer hub{[this](const MockRequest& r) { return serve_hub(r); }};

  explicit MockHub(std::string body, std::optional<std::string> tag = std::nullopt)
      : content(std::move(body)), etag(tag ? *tag : sha256_of(content)) {}

  MockReply serve_hub(const MockRequest& r) {
    // Any target containing "missing" is answered with 404, which lets a test get a failed lookup
    // from the same hub.
    if (r.target.find("/resolve/main/") == std::string::npos || r.target.find("missing") != std::string::npos) {
      return MockReply::json(404, R"({"error":"Entry not found"})");
    }
    MockReply rep;
    rep.status = 302;
    // The path is carried over to the storage URL, and the size is announced here, before any byte
    // is sent, so progress can have a total from the start.
    rep.headers = {{"Location", storage.url("/blob" + r.target)},
                   {"X-Repo-Commit", kCommit},
                   {"X-Linked-Etag", "\"" + etag + "\""},
                   {"X-Linked-Size", std::to_string(content.size())}};
    return rep;
  }

  MockReply serve_storage(const MockRequest& r) {
    const int hit = storage_hits++;
    MockReply rep;
    std::size_t from = 0;
    if (const auto* range = r.header("Range")) {
      // Skips the six characters of "bytes=", and stoul stops at the dash: "bytes=21-" gives 21.
      from = std::stoul(range->substr(6));
      rep.status = 206;
    }
    const std::string rest = content.substr(from);
    // Sends small pieces so that a transfer has several steps: 41 bytes become five pieces of 7
    // and one of 6.
    for (std::size_t i = 0; i < rest.size(); i += 7) rep.pieces.push_back(rest.substr(i, 7));
    if (rep.pieces.empty()) rep.pieces.push_back("");
    // Only the very first storage request can be cut, so a second attempt always runs to the end.
    rep.cut = cut_first && hit == 0;
    return rep;
  }

  HubConfig config(const fs::path& hub_cache) const {
    HubConfig c;
    c.endpoint = hub.url();
    c.token = kToken;
    c.cache_dir = hub_cache;
    return c;
  }
};

// Requires at least one report, the full size as total in each of them, a done count that never
// falls, and a last report equal to the size. Repeated values are allowed.
bool monotonic_ending_at(const Recorder& r, std::uint64_t size) {
  if (r.calls.empty()) return false;
  for (std::size_t i = 0; i < r.calls.size(); ++i) {
    if (r.calls[i].second != size) return false;
    if (i > 0 && r.calls[i].first < r.calls[i - 1].first) return false;
  }
  return r.calls.back().first == size;
}

}  // namespace

TEST(ModelCache, DownloadFollowsRedirectPlacesTreeAndReportsProgress) {
  TempDir root, hub_cache;
  MockHub hub("weights of a tiny model, 41 bytes long!!!");
  auto cache = ModelCache::with_dir(root.path);
  auto rec = std::make_shared<Recorder>();
  auto got = run(cache->download("org/model", "onnx/model.bin", rec, hub.config(hub_cache.path)));
  ASSERT_TRUE(got) << got.error().to_string();
  const fs::path dest = root.path / "org" / "model" / "onnx" / "model.bin";
  EXPECT_EQ(*got, dest);
  EXPECT_EQ(read_file(dest), hub.content);
  EXPECT_TRUE(cache->is_cached("org/model", "onnx/model.bin"));
  // The hub's own tree: blob under its SHA-256, snapshot under the commit, ref of main.
  const fs::path repo = hub_cache.path / "models--org--model";
  EXPECT_EQ(read_file(repo / "blobs" / hub.etag), hub.content);
  EXPECT_EQ(read_file(repo / "snapshots" / kCommit / "onnx" / "model.bin"), hub.content);
  EXPECT_EQ(read_file(repo / "refs" / "main"), kCommit);
  EXPECT_FALSE(fs::exists(repo / "blobs" / (hub.etag + ".incomplete")));
  // A count of 2 means that the placed file shares its data with one other directory entry instead
  // of being a second full copy.
  EXPECT_EQ(fs::hard_link_count(dest), 2u);

  EXPECT_TRUE(monotonic_ending_at(*rec, hub.content.size()));
  // The first report comes before any data: 0 of 41 bytes.
  EXPECT_EQ(rec->calls.front(), std::make_pair(std::uint64_t{0}, std::optional<std::uint64_t>(41)));

  // The token went to the hub and not to the other host the hub redirected to.
  ASSERT_EQ(hub.hub.request_count(), 1u);
  EXPECT_EQ(*hub.hub.requests()[0].header("Authorization"), std::string("Bearer ") + kToken);
  ASSERT_EQ(hub.storage.request_count(), 1u);
  EXPECT_EQ(hub.storage.requests()[0].header("Authorization"), nullptr);

  // Cached now: no request, no report.
  auto again = std::make_shared<Recorder>();
  ASSERT_TRUE(run(cache->download("org/model", "onnx/model.bin", again, hub.config(hub_cache.path))));
  EXPECT_EQ(hub.hub.request_count(), 1u);
  EXPECT_TRUE(again->calls.empty());
}

TEST(ModelCache, EmptyFileEndsAtZeroOfZero) {
  TempDir root, hub_cache;
  MockHub hub("");
  auto rec = std::make_shared<Recorder>();
  auto got = run(ModelCache::with_dir(root.path)->download("m", "empty.txt", rec, hub.config(hub_cache.path)));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(fs::file_size(*got), 0u);
  // Even with nothing to transfer there must be a report, or a caller waiting for the final one
  // would never see it.
  EXPECT_TRUE(monotonic_ending_at(*rec, 0));
}

// A caller may drop the cache as soon as it holds the task (Python does): the task must not reach
// back into it when it runs.
TEST(ModelCache, DownloadTaskOutlivesTheCacheThatMadeIt) {
  TempDir root, hub_cache;
  MockHub hub("weights");
  auto cache = ModelCache::with_dir(root.path / "models");
  // The recorder and the config are temporaries that are gone after this statement, so the task
  // must own what it needs from them as well as the root path.
  auto task = cache->download("org/m", "w.bin", std::make_shared<Recorder>(), hub.config(hub_cache.path));
  cache.reset();
  auto got = run(std::move(task));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, root.path / "models" / "org/m" / "w.bin");
  EXPECT_EQ(read_file(*got), "weights");
}

TEST(ModelCache, BadChecksumAndMissingFilesAreNeverCached) {
  TempDir root, hub_cache;
  // The hub announces the hash of other bytes, so the transfer itself succeeds and only the check
  // afterwards can fail.
  MockHub wrong("these bytes do not match", sha256_of("other bytes"));
  auto cache = ModelCache::with_dir(root.path);
  auto bad = run(cache->download("org/model", "w.bin", nullptr, wrong.config(hub_cache.path)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, CacheError::Kind::Download);
  EXPECT_NE(bad.error().to_string().find("checksum mismatch"), std::string::npos);
  EXPECT_FALSE(cache->is_cached("org/model", "w.bin"));
  // Neither a finished blob nor a partial one remains, so the next attempt cannot resume from
  // bytes already known to be wrong.
  EXPECT_TRUE(fs::is_empty(hub_cache.path / "models--org--model" / "blobs"));

  auto missing = run(cache->download("org/model", "missing.bin", nullptr, wrong.config(hub_cache.path)));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("failed to download model: "));
  // The token was part of the request, but must not leak into a message that may be shown or
  // logged.
  EXPECT_EQ(missing.error().to_string().find(kToken), std::string::npos);
}

TEST(ModelCache, InterruptedTransferResumesWithARange) {
  TempDir root, hub_cache;
  std::string body;
  // Ten lines of 7 bytes and thirty of 8 make 310 bytes, enough for 45 pieces, so the cut can fall
  // in the middle.
  for (int i = 0; i < 40; ++i) body += "line " + std::to_string(i) + "\n";
  MockHub hub(body);
  hub.cut_first = true;
  auto cache = ModelCache::with_dir(root.path);
  auto first = run(cache->download("org/model", "f.gguf", nullptr, hub.config(hub_cache.path)));
  ASSERT_FALSE(first);
  EXPECT_FALSE(cache->is_cached("org/model", "f.gguf"));
  // The partial file is named after the announced etag, which is how the second attempt finds the
  // bytes that belong to the same content.
  const fs::path partial = hub_cache.path / "models--org--model" / "blobs" / (hub.etag + ".incomplete");
  ASSERT_TRUE(fs::exists(partial));
  const auto kept = fs::file_size(partial);
  ASSERT_GT(kept, 0u);
  // Both bounds are needed: with nothing or everything kept, the second download would not test
  // resuming.
  ASSERT_LT(kept, body.size());

  auto rec = std::make_shared<Recorder>();
  auto second = run(cache->download("org/model", "f.gguf", rec, hub.config(hub_cache.path)));
  ASSERT_TRUE(second) << second.error().to_string();
  // Equality with the whole body shows that the two parts were joined without a gap or an overlap.
  EXPECT_EQ(read_file(*second), body);
  const auto reqs = hub.storage.requests();
  ASSERT_NE(reqs.back().header("Range"), nullptr);
  EXPECT_EQ(*reqs.back().header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_TRUE(monotonic_ending_at(*rec, body.size()));
  EXPECT_EQ(rec->calls[1].first, kept);  // the bytes already present come first
}

TEST(ModelCache, ConcurrentDownloadsOfOneFileTransferOnce) {
  TempDir root, hub_cache;
  MockHub hub("shared file");
  auto cache = ModelCache::with_dir(root.path);
  // launch::async forces a separate thread for each download; the default policy could run them
  // one after the other inside get().
  auto c1 = std::async(std::launch::async, [&] { return bool(run(cache->download("org/model", "y", nullptr, hub.config(hub_cache.path)))); });
  auto c2 = std::async(std::launch::async, [&] { return bool(run(cache->download("org/model", "y", nullptr, hub.config(hub_cache.path)))); });
  EXPECT_TRUE(c1.get());
  EXPECT_TRUE(c2.get());
  // Holds for any timing: whichever call comes second has to wait for the first or find the file
  // already placed.
  EXPECT_EQ(hub.storage.request_count(), 1u);
}

TEST(ModelCache, NamesThatWouldLeaveTheRootAreRefusedWithoutARequest) {
  TempDir root, hub_cache;
  MockHub hub("x");
  auto cache = ModelCache::with_dir(root.path);
  // The string with a NUL inside needs its length of 3 spelled out, since a plain literal would
  // end at the NUL and become the valid name "a".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../evil", "f"},        {"org/../../x", "f"}, {"/abs", "f"},       {"a/b/c", "f"},  {"", "f"},
      {"org/m", "../f"},       {"org/m", "/etc/x"},  {"org/m", "a\\b"},   {"org/m", "a//b"},
      {"org/m", std::string("a\0b", 3)},            {"org/m", ""},        {"org/m", "d/./f"}, {"or g/m", "f"},
  };
  for (const auto& [repo, file] : cases) {
    auto got = run(cache->download(repo, file, nullptr, hub.config(hub_cache.path)));
    ASSERT_FALSE(got) << repo << " " << file;
    EXPECT_EQ(got.error().kind, CacheError::Kind::Download);
    EXPECT_FALSE(cache->is_cached(repo, file));
  }
  EXPECT_EQ(hub.hub.request_count(), 0u);
  // Names are checked before directories are made, so a refused call leaves no trace in the root.
  EXPECT_TRUE(fs::is_empty(root.path));

  EXPECT_TRUE(valid_revision("main"));
  EXPECT_TRUE(valid_revision("refs/pr/1"));
  EXPECT_FALSE(valid_revision("../main"));
  // The weak prefix and the quotes are stripped because the rest becomes a file name among the
  // blobs; for the same reason a value with a slash gives no name at all.
  EXPECT_EQ(normalise_etag("W/\"abc\""), "abc");
  EXPECT_EQ(normalise_etag("\"../x\""), std::nullopt);
  EXPECT_EQ(normalise_etag("\"a/b\""), std::nullopt);
  EXPECT_FALSE(valid_commit("ABCDEF0"));
}

TEST(ModelCache, CachedTestAcceptsOnlyRegularFiles) {
  TempDir root;
  auto cache = ModelCache::with_dir(root.path);
  fs::create_directories(root.path / "o" / "m" / "dir");
  // Opening the stream creates the file without writing to it; an empty regular file still counts
  // as cached.
  std::ofstream(root.path / "o" / "m" / "empty");
  fs::create_symlink(root.path / "nowhere", root.path / "o" / "m" / "dangling");
  EXPECT_TRUE(cache->is_cached("o/m", "empty"));
  EXPECT_FALSE(cache->is_cached("o/m", "dir"));
  EXPECT_FALSE(cache->is_cached("o/m", "dangling"));
  EXPECT_FALSE(cache->is_cached("o/m", "absent"));
  // A regular file already there is returned without any hub (none is reachable here).
  HubConfig nowhere;
  nowhere.endpoint = "http://127.0.0.1:1";
  nowhere.cache_dir = root.path / "hub";
  auto got = run(cache->download("o/m", "empty", nullptr, nowhere));
  ASSERT_TRUE(got);
  // A directory in the way is not cached and cannot be placed over.
  MockHub hub("data");
  auto dir = run(cache->download("o/m", "dir", nullptr, hub.config(root.path / "hub")));
  ASSERT_FALSE(dir);
  // The transfer works and only the final placing fails, so the error kind is Io and not Download.
  EXPECT_EQ(dir.error().kind, CacheError::Kind::Io);
}

TEST(ModelCache, DefaultRootFromTheEnvironment) {
  // The columns are the three variables in order of precedence, then the expected path.
  // DROVIK_CACHE_DIR gets just "models" added, while the other two also get a "drovik" level. A
  // relative XDG_CACHE_HOME such as "rel" is passed over in favour of HOME.
  struct Case {
    const char* drovik;
    const char* xdg;
    const char* home;
    const char* want;
  };
  const Case cases[] = {
      {"/data/m", "/x", "/h", "/data/m/models"},
      {"", "/x", "/h", "/x/drovik/models"},  // empty counts as unset
      {nullptr, "/x", "/h", "/x/drovik/models"},
      {nullptr, "rel", "/h", "/h/.cache/drovik/models"},
      {nullptr, "", "/h", "/h/.cache/drovik/models"},
  };
  auto set = [](const char* name, const char* v) {
    if (v) setenv(name, v, 1);
    else unsetenv(name);
  };
  const char* saved[3] = {getenv("DROVIK_CACHE_DIR"), getenv("XDG_CACHE_HOME"), getenv("HOME")};
  std::string keep[3];
  // The text is copied because setenv may invalidate the pointers from getenv. After the loop,
  // saved only tells whether a variable was set at all, so an empty value and an unset one are
  // restored differently.
  for (int i = 0; i < 3; ++i) keep[i] = saved[i] ? saved[i] : "";
  for (const auto& c : cases) {
    set("DROVIK_CACHE_DIR", c.drovik);
    set("XDG_CACHE_HOME", c.xdg);
    set("HOME", c.home);
    auto got = default_cache_dir();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->string(), c.want);
  }
  set("DROVIK_CACHE_DIR", saved[0] ? keep[0].c_str() : nullptr);
  set("XDG_CACHE_HOME", saved[1] ? keep[1].c_str() : nullptr);
  set("HOME", saved[2] ? keep[2].c_str() : nullptr);
  EXPECT_EQ(CacheError::io("x").to_string(), "IO error: x");
  EXPECT_EQ(CacheError::cache_dir("y").to_string(), "cache directory error: y");
}
