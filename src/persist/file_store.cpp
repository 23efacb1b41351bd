#include "persist/file_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "runtime/oneshot.hpp"

namespace drovik::persist {

namespace detail {
void (*file_store_before_commit)() = nullptr;
}

namespace {
std::string hex_key(const void* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// Finalises a statement when it goes out of scope.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() {
    if (s) sqlite3_finalize(s);
  }
};

// Files that this process holds open as stores, by device and inode. SQLite's locks are POSIX
// record locks, which belong to the process: closing any descriptor of the file would drop them
// all, the held store's included. A second opening in this process is therefore refused here,
// before anything touches the file.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FileId&) const = default;
};

// A file stays held after its last store is gone while an operation that was already running goes on (its
// caller cancelled it, or let go of the store meanwhile): the database closes when that operation ends. An opening
// that finds the file held by no store waits for that close instead of failing.
struct HeldFiles {
  std::mutex mu;  // also held across a whole opening, so that two openings do not race
  std::map<FileId, std::weak_ptr<FileCheckpointStore>> files;  // the store that holds each file
  std::condition_variable closed;                              // a held file's database closed
};

void holder_lock(int fd, short type);

HeldFiles& held_files() {
  static auto* held = new HeldFiles;  // never destroyed: stores may close during exit
  return *held;
}

// The work of one database runs here, one job after another in the order the jobs were queued.
class CallOrderQueue {
 public:
  void push(rt::detail::UniqueFunction job) {
    {
      std::lock_guard lk(st_->mu);
      st_->jobs.push_back(std::move(job));
      if (st_->draining) return;
      st_->draining = true;
    }
    rt::Runtime::shared().blocking_pool().submit([st = st_] { drain(*st); });
  }

 private:
  struct State {
    std::mutex mu;
    std::deque<rt::detail::UniqueFunction> jobs;
    bool draining = false;
  };
  static void drain(State& st) {
    for (;;) {
      rt::detail::UniqueFunction job;
      {
        std::lock_guard lk(st.mu);
        if (st.jobs.empty()) {
          st.draining = false;
          return;
        }
        job = std::move(st.jobs.front());
        st.jobs.pop_front();
      }
      job();
    }
  }
  std::shared_ptr<State> st_ = std::make_shared<State>();
};
}  // namespace

// The open database; one transaction at a time on its connection.
class FileDatabase {
 public:
  FileDatabase(sqlite3* db, FileId id, int opening_fd) : db_(db), id_(id), opening_fd_(opening_fd) {}
  ~FileDatabase() {
    sqlite3_close_v2(db_);
    if (opening_fd_ >= 0) ::close(opening_fd_);  // after SQLite's own descriptor: see open()
    if (registered_) {
      auto& held = held_files();
      {
        std::lock_guard lk(held.mu);
        held.files.erase(id_);
      }
      held.closed.notify_all();
    }
  }

  std::mutex mu;
  CallOrderQueue queue;
  sqlite3* handle() const { return db_; }

  // Keeps the descriptor that took the opening lock, for as long as the database.
  void adopt_opening_fd(int fd) { opening_fd_ = fd; }
  void release_holder_lock() {
    if (opening_fd_ >= 0) holder_lock(opening_fd_, F_UNLCK);
  }

  // Marks the file as held by this process, by `store`, until the database closes (registry lock held).
  void hold(const std::shared_ptr<FileCheckpointStore>& store) {
    held_files().files[id_] = store;
    registered_ = true;
  }

  PersistError error() const { return PersistError::database(sqlite3_errmsg(db_)); }

  // Runs a statement without results.
  bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  bool prepare(Stmt& st, const char* sql) { return sqlite3_prepare_v2(db_, sql, -1, &st.s, nullptr) == SQLITE_OK; }

  // Rolls back a transaction that did not commit.
  struct Txn {
    FileDatabase* db;
    bool done = false;
    ~Txn() {
      if (!done) db->exec("ROLLBACK");
    }
  };

  // Removes the rollback journal that a store which did not close left beside the file (a killed
  // process, or one that ended without releasing its store). With exclusive locking SQLite keeps
  // the journal for as long as the connection lives; a reader rolls a hot one back but keeps the
  // file, and one whose transaction had ended stays for good. One committed write under normal
  // locking removes it, whichever it was. Called before exclusive locking is turned on.
  PersistResult<void> clear_left_journal() {
    const char* journal = sqlite3_filename_journal(sqlite3_db_filename(db_, "main"));
    struct stat info{};
    if (!journal || ::stat(journal, &info) != 0) return {};
    if (!exec("BEGIN EXCLUSIVE")) return drovik::unexpected(error());
    Txn txn{this};
    int version = 0;
    {
      Stmt st;
      if (!prepare(st, "PRAGMA user_version") || sqlite3_step(st.s) != SQLITE_ROW)
        return drovik::unexpected(error());
      version = sqlite3_column_int(st.s, 0);
    }
    // Rewrites the header with the value it holds: a write that changes nothing.
    std::string rewrite = "PRAGMA user_version=" + std::to_string(version);
    if (!exec(rewrite.c_str()) || !exec("COMMIT")) return drovik::unexpected(error());
    txn.done = true;
    return {};
  }

 private:
  sqlite3* db_;
  FileId id_;
  int opening_fd_;  // the descriptor that took the opening lock (-1 when none)
  bool registered_ = false;
};

namespace {
// The text SQLite gives for a file that another connection holds.
constexpr const char* kLocked = "database is locked";

// SQLite locks the 2 + 510 bytes from offset 0x40000000; the opening lock takes a byte after them.
constexpr off_t kOpeningLockByte = 0x40000000 + 0x300;

// An opening takes a few milliseconds; one that holds the lock longer has stopped (a process suspended or stuck
// in the middle of it), and the file counts as held.
constexpr auto kOpeningLockWait = std::chrono::seconds(5);

// Takes or releases the opening lock of `fd`; 0, EAGAIN when another opening has held it for kOpeningLockWait,
// or the errno.
int opening_lock(int fd, short type) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kOpeningLockByte;
  lock.l_len = 1;
  const auto give_up = std::chrono::steady_clock::now() + kOpeningLockWait;
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return errno;
    if (std::chrono::steady_clock::now() >= give_up) return EAGAIN;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

// A store object that lives holds the holder lock, a lock of its open file on the byte after the opening lock's;
// it lets go of it when the last reference to the store is gone, also while an operation of the store still runs
// (the database then closes when that operation ends). An opening in another process that finds the file held
// by the database but not by a living store waits for that close, as an opening in the same process does.
constexpr off_t kHolderLockByte = kOpeningLockByte + 1;

// How long an opening waits for the operation of a store that is gone; longer, and it counts as held.
constexpr auto kEndingOperationWait = std::chrono::seconds(10);

// Takes or releases the holder lock of `fd` (never waits: only the opening that holds the opening lock takes it).
void holder_lock(int fd, short type) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kHolderLockByte;
  lock.l_len = 1;
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0 && errno == EINTR) {
  }
}

// Whether another open file of this file holds the holder lock (a store lives in some process). A failed check
// counts as held.
bool holder_lock_taken(int fd) {
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kHolderLockByte;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;
  return lock.l_type != F_UNLCK;
}

// Finds the file, creating it when absent (0666 before the umask; parent directories are not
// created). Never opens a file that already exists. Registry lock held.
PersistResult<FileId> find_or_create(const std::string& path) {
  struct stat st{};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return drovik::unexpected(PersistError::database(std::strerror(EISDIR)));
      return FileId{st.st_dev, st.st_ino};
    }
    if (errno != ENOENT) return drovik::unexpected(PersistError::database(std::strerror(errno)));
    // A new file has no locks, so closing this descriptor releases nothing.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      int rc = ::fstat(fd, &st);
      int err = errno;
      ::close(fd);
      if (rc != 0) return drovik::unexpected(PersistError::database(std::strerror(err)));
      return FileId{st.st_dev, st.st_ino};
    }
    if (errno != EEXIST) return drovik::unexpected(PersistError::database(std::strerror(errno)));
    // A symbolic link whose target does not exist yet (the only name that exists while stat() does not find
    // it): the target is made, as opening the path makes it. No store of this process holds that file, since
    // it did not exist and this process makes files only under the registry lock; closing this descriptor
    // releases no one's locks.
    struct stat link{};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) return drovik::unexpected(PersistError::database(std::strerror(errno)));
      int rc = ::fstat(fd, &st);
      int err = errno;
      ::close(fd);
      if (rc != 0) return drovik::unexpected(PersistError::database(std::strerror(err)));
      return FileId{st.st_dev, st.st_ino};
    }
    // Created by someone else in between: look again.
  }
  return drovik::unexpected(PersistError::database(std::strerror(EEXIST)));
}
}  // namespace

PersistResult<std::shared_ptr<FileCheckpointStore>> FileCheckpointStore::open(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return drovik::unexpected(PersistError::database("file name contained an unexpected NUL byte"));
  auto& held = held_files();
  std::unique_lock registry(held.mu);
  PersistResult<FileId> id;
  for (;;) {
    id = find_or_create(path);
    if (!id) return drovik::unexpected(std::move(id.error()));
    auto it = held.files.find(*id);
    if (it == held.files.end()) break;
    if (!it->second.expired()) return drovik::unexpected(PersistError::database(kLocked));
    // No store holds the file any more; an operation of the last one is still running and closes the database
    // when it ends. Then the file is looked up afresh (it may have been replaced meanwhile).
    held.closed.wait(registry);
  }

  // Openings in several processes take the file one at a time. Two that take SQLite's locks at the same moment
  // would each keep the other from its exclusive lock, and both would fail while no store holds the file. The
  // opening lock is a lock of the open file (not of the process) on one byte that SQLite never locks, so that
  // releasing it leaves SQLite's locks alone; it is released once the opening ends. Its descriptor stays open
  // for as long as the database, since closing any descriptor of the file releases SQLite's locks (they belong
  // to the process).
  int opening_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (opening_fd < 0) return drovik::unexpected(PersistError::database(std::strerror(errno)));
  if (int err = opening_lock(opening_fd, F_WRLCK); err != 0) {
    ::close(opening_fd);
    return drovik::unexpected(PersistError::database(err == EAGAIN ? kLocked : std::strerror(err)));
  }

  // SQLite reads a name that begins with "file:" as a URI and the name ":memory:" as a database in memory; the
  // store is always the file at the path, so a relative path is handed over as "./path".
  const std::string name = path.starts_with('/') ? path : "./" + path;
  // One attempt at opening the database; `busy` tells that it failed on a lock that another connection holds.
  auto attempt = [&](bool& busy) -> PersistResult<std::shared_ptr<FileDatabase>> {
    busy = false;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
      sqlite3_close_v2(raw);
      return drovik::unexpected(PersistError::database(msg));
    }
    // The descriptor of the opening stays with the database only once it opened.
    auto db = std::make_shared<FileDatabase>(raw, *id, -1);
    auto failed = [&]() {
      busy = sqlite3_errcode(db->handle()) == SQLITE_BUSY;
      return drovik::unexpected(db->error());
    };
    if (!db->exec("PRAGMA journal_mode=DELETE") || !db->exec("PRAGMA synchronous=FULL")) return failed();
    if (auto cleared = db->clear_left_journal(); !cleared) {
      busy = sqlite3_errcode(db->handle()) == SQLITE_BUSY;
      return drovik::unexpected(std::move(cleared.error()));
    }
    // Exclusive locking: the first write takes the file lock and keeps it for the life of the
    // connection, so a second store on the same file (in any process) fails at once.
    if (!db->exec("PRAGMA locking_mode=EXCLUSIVE")) return failed();
    if (!db->exec("BEGIN EXCLUSIVE")) return failed();
    FileDatabase::Txn txn{db.get()};
    if (!db->exec("CREATE TABLE IF NOT EXISTS checkpoints (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) "
                  "WITHOUT ROWID"))
      return failed();
    {
      Stmt st;
      if (!db->prepare(st, "SELECT name, type FROM pragma_table_info('checkpoints') ORDER BY cid")) return failed();
      std::vector<std::pair<std::string, std::string>> cols;
      while ((rc = sqlite3_step(st.s)) == SQLITE_ROW)
        cols.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0)),
                          reinterpret_cast<const char*>(sqlite3_column_text(st.s, 1)));
      if (rc != SQLITE_DONE) return failed();
      std::vector<std::pair<std::string, std::string>> want{{"key", "BLOB"}, {"value", "BLOB"}};
      if (cols != want)
        return drovik::unexpected(
            PersistError::database("table \"checkpoints\" exists with columns other than key BLOB, value BLOB"));
    }
    if (!db->exec("COMMIT")) return failed();
    txn.done = true;
    return db;
  };
  // A file that another process's database holds while no store of it lives is held only by an operation that
  // is still running: the opening waits for it to end (its database then closes), as one in this process does.
  const auto give_up = std::chrono::steady_clock::now() + kEndingOperationWait;
  PersistResult<std::shared_ptr<FileDatabase>> opened;
  for (;;) {
    bool busy = false;
    opened = attempt(busy);
    if (opened || !busy || holder_lock_taken(opening_fd) || std::chrono::steady_clock::now() >= give_up) break;
    opened = {};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!opened) {
    ::close(opening_fd);
    return drovik::unexpected(std::move(opened.error()));
  }
  std::shared_ptr<FileDatabase> db = std::move(*opened);
  db->adopt_opening_fd(opening_fd);
  // The holder lock is taken before the opening lock is let go, so that another opening never finds the file held
  // by this database and by no living store.
  holder_lock(opening_fd, F_WRLCK);
  opening_lock(opening_fd, F_UNLCK);
  // The last reference to the store lets go of the holder lock; operations still running keep the database.
  std::shared_ptr<FileCheckpointStore> store(new FileCheckpointStore(db), [](FileCheckpointStore* s) {
    s->db_->release_holder_lock();
    delete s;
  });
  db->hold(store);
  return store;
}

PersistResult<void> FileCheckpointStore::save_blocking(const WorkflowCheckpoint& cp) {
  auto value = stored_form(cp);
  if (!value) return drovik::unexpected(std::move(value.error()));
  return save_stored_blocking(cp.run_id, *value);
}

PersistResult<void> FileCheckpointStore::save_stored_blocking(const rt::Uuid& run_id, const Bytes& value) {
  std::lock_guard lk(db_->mu);
  if (!db_->exec("BEGIN IMMEDIATE")) return drovik::unexpected(db_->error());
  FileDatabase::Txn txn{db_.get()};
  {
    Stmt st;
    if (!db_->prepare(st, "INSERT OR REPLACE INTO checkpoints (key, value) VALUES (?1, ?2)"))
      return drovik::unexpected(db_->error());
    // A value longer than the database takes is refused by the binding ("string or blob too big"); the
    // statement would otherwise run with the value unbound and fail on the column's NOT NULL instead.
    if (sqlite3_bind_blob(st.s, 1, run_id.bytes.data(), 16, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_blob64(st.s, 2, value.data(), value.size(), SQLITE_STATIC) != SQLITE_OK)
      return drovik::unexpected(db_->error());
    if (sqlite3_step(st.s) != SQLITE_DONE) return drovik::unexpected(db_->error());
  }
  if (detail::file_store_before_commit) detail::file_store_before_commit();
  if (!db_->exec("COMMIT")) return drovik::unexpected(db_->error());
  txn.done = true;
  return {};
}

PersistResult<std::optional<WorkflowCheckpoint>> FileCheckpointStore::load_blocking(const rt::Uuid& run_id) {
  std::lock_guard lk(db_->mu);
  Stmt st;
  if (!db_->prepare(st, "SELECT value FROM checkpoints WHERE key = ?1")) return drovik::unexpected(db_->error());
  sqlite3_bind_blob(st.s, 1, run_id.bytes.data(), 16, SQLITE_STATIC);
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_DONE) return std::optional<WorkflowCheckpoint>{};
  if (rc != SQLITE_ROW) return drovik::unexpected(db_->error());
  auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st.s, 0));
  size_t n = static_cast<size_t>(sqlite3_column_bytes(st.s, 0));
  auto cp = decode_stored_checkpoint(std::span<const uint8_t>(p, n));
  if (!cp) return drovik::unexpected(PersistError::serialization(cp.error()));
  return std::optional<WorkflowCheckpoint>(std::move(*cp));
}

PersistResult<std::vector<WorkflowCheckpoint>> FileCheckpointStore::list_blocking() {
  std::vector<WorkflowCheckpoint> out;
  {
    std::lock_guard lk(db_->mu);
    // A single statement reads one consistent state of the table.
    Stmt st;
    if (!db_->prepare(st, "SELECT key, value FROM checkpoints ORDER BY key"))
      return drovik::unexpected(db_->error());
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
      auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st.s, 1));
      size_t n = static_cast<size_t>(sqlite3_column_bytes(st.s, 1));
      auto cp = decode_stored_checkpoint(std::span<const uint8_t>(p, n));
      if (cp) {
        out.push_back(std::move(*cp));
        continue;
      }
      // No partial list: the whole listing fails, naming the entry that does not decode, so that it can be
      // found and removed (load of its run id fails the same way).
      const void* k = sqlite3_column_blob(st.s, 0);
      int kn = sqlite3_column_bytes(st.s, 0);
      std::string entry;
      if (kn == 16) {
        rt::Uuid u;
        std::memcpy(u.bytes.data(), k, 16);
        entry = "run id " + u.to_string();
      } else {
        entry = "key " + hex_key(k, static_cast<size_t>(kn));
      }
      return drovik::unexpected(
          PersistError::serialization(DecodeError{cp.error().message + " (checkpoint entry of " + entry + ")"}));
    }
    if (rc != SQLITE_DONE) return drovik::unexpected(db_->error());
  }
  sort_newest_first(out);
  return out;
}

PersistResult<void> FileCheckpointStore::remove_blocking(const rt::Uuid& run_id) {
  std::lock_guard lk(db_->mu);
  if (!db_->exec("BEGIN IMMEDIATE")) return drovik::unexpected(db_->error());
  FileDatabase::Txn txn{db_.get()};
  {
    Stmt st;
    if (!db_->prepare(st, "DELETE FROM checkpoints WHERE key = ?1")) return drovik::unexpected(db_->error());
    sqlite3_bind_blob(st.s, 1, run_id.bytes.data(), 16, SQLITE_STATIC);
    if (sqlite3_step(st.s) != SQLITE_DONE) return drovik::unexpected(db_->error());
  }
  if (!db_->exec("COMMIT")) return drovik::unexpected(db_->error());
  txn.done = true;
  return {};
}

namespace {
template <class R>
rt::Task<PersistResult<R>> reply_of(rt::OneShotReceiver<PersistResult<R>> rx) {
  auto got = co_await rx.recv();
  if (!got) co_return drovik::unexpected(PersistError::database("the operation was abandoned"));
  co_return std::move(*got);
}

// Queues `work` on the database's queue at once (so operations take effect in the order of the
// calls) and returns the wait for its result. The job keeps the database alive through a copy of
// the shared handle, which it releases before the result is delivered: a caller that drops the
// last store after awaiting an operation finds the file closed and unlocked. A job whose awaiter
// is gone by its turn is not run.
template <class R, class Work>
rt::Task<PersistResult<R>> queue_job(const std::shared_ptr<FileDatabase>& db, Work work) {
  auto channel = rt::oneshot_channel<PersistResult<R>>();
  db->queue.push([db = db, work = std::move(work), tx = std::move(channel.tx)]() mutable {
    if (tx.is_closed()) {
      db.reset();
      return;
    }
    PersistResult<R> r = [&] {
      FileCheckpointStore self(std::move(db));
      return work(self);
    }();
    tx.send(std::move(r));
  });
  return reply_of<R>(std::move(channel.rx));
}
}  // namespace

// The record is put in its stored form at the call, on the caller's thread, where it was just made (its nodes are
// still in that processor's cache); the database's thread is handed the bytes.
rt::Task<PersistResult<void>> FileCheckpointStore::save(SharedCheckpoint cp) {
  auto value = stored_form(*cp);
  if (!value) return failed_task<void>(std::move(value.error()));
  return save_stored(cp->run_id, std::make_shared<const Bytes>(std::move(*value)));
}

rt::Task<PersistResult<void>> FileCheckpointStore::save_stored(rt::Uuid run_id, SharedBytes value) {
  return queue_job<void>(db_, [run_id, value = std::move(value)](FileCheckpointStore& self) {
    return self.save_stored_blocking(run_id, *value);
  });
}

rt::Task<PersistResult<std::optional<WorkflowCheckpoint>>> FileCheckpointStore::load(rt::Uuid run_id) {
  return queue_job<std::optional<WorkflowCheckpoint>>(
      db_, [run_id](FileCheckpointStore& self) { return self.load_blocking(run_id); });
}

rt::Task<PersistResult<std::vector<WorkflowCheckpoint>>> FileCheckpointStore::list() {
  return queue_job<std::vector<WorkflowCheckpoint>>(db_, [](FileCheckpointStore& self) { return self.list_blocking(); });
}

rt::Task<PersistResult<void>> FileCheckpointStore::remove(rt::Uuid run_id) {
  return queue_job<void>(db_, [run_id](FileCheckpointStore& self) { return self.remove_blocking(run_id); });
}

}  // namespace drovik::persist
