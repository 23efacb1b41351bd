#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "persist/file_store.hpp"
#include "runtime/log.hpp"
#include "runtime/rt_test_util.hpp"

namespace {

using namespace drovik::persist;
namespace fs = std::filesystem;
namespace lg = drovik::log;
using drovik::rt::Runtime;
using drovik::rt::Uuid;

using drovik::rt::testutil::run;

WorkflowCheckpoint make(std::string_view id, std::string_view time, std::string name = "wf") {
  WorkflowCheckpoint cp;
  cp.workflow_name = std::move(name);
  cp.run_id = *drovik::rt::parse_uuid(id);
  cp.timestamp = *drovik::rt::parse_rfc3339(time);
  cp.state = {{"n", 1}};
  cp.pending_events = {{"drovik::StartEvent", Json::object()}};
  return cp;
}

constexpr const char* kA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kB = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr const char* kC = "cccccccc-0000-4000-8000-000000000003";

class FileStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/drovik-file-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = (dir / "checkpoints.db").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  std::shared_ptr<FileCheckpointStore> open() {
    auto s = FileCheckpointStore::open(path);
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : nullptr;
  }
  // Writes a row behind the store's back, as another program would.
  void put_raw(std::string_view id, std::string_view value) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO checkpoints VALUES (?1, ?2)", -1, &st, nullptr), SQLITE_OK);
    Uuid u = *drovik::rt::parse_uuid(id);
    sqlite3_bind_blob(st, 1, u.bytes.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  fs::path dir;
  std::string path;
};

TEST_F(FileStore, FreshFileSaveLoadOverwriteDelete) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::exists(path));
  auto empty = run(store->list());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto none = run(store->load(*drovik::rt::parse_uuid(kA)));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto first = make(kA, "2025-03-01T10:00:00Z", "first");
  auto second = make(kA, "2025-03-01T11:00:00.000000007Z", "second");
  ASSERT_TRUE(run(store->save(first)));
  ASSERT_TRUE(run(store->save(second)));
  auto got = run(store->load(first.run_id));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, second);
  auto all = run(store->list());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().workflow_name, "second");

  ASSERT_TRUE(run(store->remove(first.run_id)));
  ASSERT_TRUE(run(store->remove(first.run_id)));  // absent: still fine
  auto gone = run(store->load(first.run_id));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST_F(FileStore, ListIsNewestFirstTiesInKeyOrder) {
  auto store = open();
  ASSERT_TRUE(store);
  // Saved out of key order; C, A, B share a timestamp.
  ASSERT_TRUE(run(store->save(make(kC, "2025-03-01T12:00:00Z", "c"))));
  ASSERT_TRUE(run(store->save(make(kA, "2025-03-01T12:00:00Z", "a"))));
  ASSERT_TRUE(run(store->save(make("dddddddd-0000-4000-8000-000000000004", "2025-03-01T10:00:00Z", "d"))));
  ASSERT_TRUE(run(store->save(make(kB, "2025-03-01T12:00:00Z", "b"))));
  ASSERT_TRUE(run(store->save(make("eeeeeeee-0000-4000-8000-000000000005", "2025-03-01T11:00:00Z", "e"))));
  auto all = run(store->list());
  ASSERT_TRUE(all);
  std::string order;
  for (auto& c : *all) order += c.workflow_name;
  EXPECT_EQ(order, "abced");
}

TEST_F(FileStore, ReopenKeepsEntriesAndTheFileIsExclusive) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(run(store->save(make(kA, "2025-03-01T10:00:00Z"))));
    auto second = FileCheckpointStore::open(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), PersistErrorKind::Database);
    EXPECT_EQ(second.error().display().rfind("database error: ", 0), 0u);
    // The first store keeps working.
    ASSERT_TRUE(run(store->save(make(kB, "2025-03-01T10:00:00Z"))));
  }
  auto again = open();
  ASSERT_TRUE(again);
  auto all = run(again->list());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

// Whether another process sees a write lock on SQLite's lock bytes of the file (asked from a
// forked child, since a process never sees its own record locks).
bool locked_for_others(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) _exit(2);
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0x40000000;  // SQLite's pending byte; the reserved and shared bytes follow it
    fl.l_len = 512;
    if (fcntl(fd, F_GETLK, &fl) != 0) _exit(2);
    _exit(fl.l_type == F_UNLCK ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
  return WEXITSTATUS(status) == 0;
}

TEST_F(FileStore, FailedSecondOpeningLeavesTheFirstStoreLocked) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(run(store->save(make(kA, "2025-03-01T10:00:00Z"))));
  ASSERT_TRUE(locked_for_others(path));
  // The same file under another name is the same file.
  const std::string link = (dir / "alias.db").string();
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
  for (const std::string& p : {path, link, path}) {
    auto second = FileCheckpointStore::open(p);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "database error: database is locked");
    EXPECT_TRUE(locked_for_others(path)) << p;
  }
  ASSERT_TRUE(run(store->save(make(kB, "2025-03-01T10:00:00Z"))));
  store.reset();
  EXPECT_FALSE(locked_for_others(path));
  auto again = FileCheckpointStore::open(link);
  ASSERT_TRUE(again) << again.error().display();
  auto all = run((*again)->list());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

// Operations take effect in the order they were called, whatever order they are awaited in.
TEST_F(FileStore, OperationsApplyInCallOrder) {
  auto store = open();
  ASSERT_TRUE(store);
  const Uuid id = *drovik::rt::parse_uuid(kA);
  struct Case { std::vector<std::string> ops; std::optional<std::string> last; };
  for (const Case& c : std::vector<Case>{{{"v1", "v2", "v3"}, "v3"},
                                         {{"v1", "delete"}, std::nullopt},
                                         {{"delete", "v1", "delete", "v2"}, "v2"}}) {
    for (int round = 0; round < 10; ++round) {
      std::vector<drovik::rt::Task<PersistResult<void>>> calls;
      for (const std::string& op : c.ops)
        calls.push_back(op == "delete" ? store->remove(id) : store->save(make(kA, "2025-03-01T10:00:00Z", op)));
      auto seen = store->load(id);  // called last: sees every operation before it
      for (auto it = calls.rbegin(); it != calls.rend(); ++it) ASSERT_TRUE(run(std::move(*it)));
      auto got = run(std::move(seen));
      ASSERT_TRUE(got);
      ASSERT_EQ(got->has_value(), c.last.has_value());
      if (c.last) {
        EXPECT_EQ((*got)->workflow_name, *c.last);
      }
    }
  }
}

TEST_F(FileStore, UnusablePathsFailWithDatabaseError) {
  std::ofstream(dir / "junk.db") << "this is not a database file, only some text that is long enough";
  fs::create_directory(dir / "sub");
  struct Case { std::string path; std::string contains; };
  for (const auto& c : std::vector<Case>{{(dir / "missing" / "x.db").string(), ""},
                                         {(dir / "sub").string(), ""},
                                         {(dir / "junk.db").string(), ""},
                                         {std::string("a\0b", 3), "file name contained an unexpected NUL byte"}}) {
    auto s = FileCheckpointStore::open(c.path);
    ASSERT_FALSE(s) << c.path;
    EXPECT_EQ(s.error().display().rfind("database error: ", 0), 0u) << s.error().display();
    EXPECT_NE(s.error().display().find(c.contains), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(FileStore, TableOfAnotherLayoutIsRefused) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE checkpoints (id INTEGER, body TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto s = FileCheckpointStore::open(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), PersistErrorKind::Database);
}

// One row that does not decode fails every listing, wherever it sits in key order, with a serialization error
// that names it and no partial list; load fails for that run id only, JSON rows are read, and once the row is
// removed the listing works again.
TEST_F(FileStore, UndecodableRowFailsTheListingNamingItAndJsonRowsAreRead) {
  const std::string json_row = R"({"workflow_name":"json","run_id":")" + std::string(kB) +
                               R"(","timestamp":"2025-03-01T12:00:00Z","state":{},"pending_events":[],"metadata":{}})";
  for (const char* damaged : {kA, kB, kC}) {
    SCOPED_TRACE(damaged);
    fs::remove(path);
    {
      auto store = open();
      ASSERT_TRUE(store);
      ASSERT_TRUE(run(store->save(make(kA, "2025-03-01T11:00:00Z", "a"))));
      ASSERT_TRUE(run(store->save(make(kC, "2025-03-01T13:00:00Z", "c"))));
    }
    put_raw(kB, json_row);
    put_raw(damaged, "x");
    auto store = open();
    ASSERT_TRUE(store);

    lg::CaptureSink sink;
    auto sub = lg::Subscriber::create(lg::Filter::parse_lenient("warn"));
    sub->add_layer(std::make_shared<lg::FmtLayer>(false, sink.writer()));
    {
      lg::ScopedSubscriber scope(sub);
      auto r = store->list_blocking();  // on this thread, so the scoped subscriber would see a warning
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), PersistErrorKind::Serialization);
      const std::string text = r.error().display();
      EXPECT_EQ(text.rfind("serialization error: ", 0), 0u) << text;
      EXPECT_NE(text.find(std::string("run id ") + damaged), std::string::npos) << text;
      // The load of the same entry fails with the same decoder fault.
      auto bad = run(store->load(*drovik::rt::parse_uuid(damaged)));
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().kind(), PersistErrorKind::Serialization);
      EXPECT_EQ(text.rfind(bad.error().display(), 0), 0u) << text << " / " << bad.error().display();
    }
    EXPECT_EQ(sink.lines(), std::vector<std::string>{});  // an error, not a warning
    EXPECT_FALSE(run(store->list()));                       // also through the store's queue

    for (const char* other : {kA, kB, kC}) {
      if (other == damaged) continue;
      auto good = run(store->load(*drovik::rt::parse_uuid(other)));
      ASSERT_TRUE(good && good->has_value()) << other;
    }
    ASSERT_TRUE(run(store->remove(*drovik::rt::parse_uuid(damaged))));
    auto all = run(store->list());
    ASSERT_TRUE(all) << all.error().display();
    EXPECT_EQ(all->size(), 2u);
  }
}

void die_before_commit() { _exit(0); }

TEST_F(FileStore, CrashDuringSaveKeepsThePreviousEntry) {
  auto before = make(kA, "2025-03-01T10:00:00Z", "before");
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->save_blocking(before));
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto s = FileCheckpointStore::open(path);
    if (!s) _exit(2);
    detail::file_store_before_commit = &die_before_commit;
    (void)(*s)->save_blocking(make(kA, "2025-03-01T11:00:00Z", "after"));
    _exit(3);  // not reached: the process dies inside the transaction
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto store = open();
  ASSERT_TRUE(store);
  auto got = store->load_blocking(before.run_id);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, before);
}

TEST_F(FileStore, ConcurrentOperationsFromManyTasks) {
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        WorkflowCheckpoint cp = make(kA, "2025-03-01T10:00:00Z");
        cp.run_id.bytes[15] = static_cast<uint8_t>(t * 10 + i);
        EXPECT_TRUE(run(store->save(cp)));
        EXPECT_TRUE(run(store->list()));
      }
    });
  for (auto& th : threads) th.join();
  auto all = run(store->list());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 40u);
}

}  // namespace
