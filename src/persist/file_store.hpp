// Checkpoints in one local SQLite file with the single table `checkpoints` (key: the 16 run-id
// bytes, value: the stored form of the checkpoint). Every operation is one transaction; the
// file is locked against a second opening for as long as the store lives. The asynchronous
// operations of one store are applied one after another in the order they were called.
#pragma once

#include <memory>
#include <string>

#include "persist/store.hpp"

namespace drovik::persist {

class FileDatabase;

class FileCheckpointStore final : public CheckpointStore {
 public:
  // Opens or creates the file (parent directories are not created) and the table. Fails with
  // PersistError::Database when the file cannot be opened, is not a database of this kind, is
  // held by another store ("database is locked", in this process or another), or holds a
  // `checkpoints` table of another layout. A failed opening leaves every open store as it was.
  // A file held only by an operation still running for a store that is gone (in this process or another) is
  // waited for; in another process for at most 10 s, also when the file is held by another program.
  // What a writer that died left beside the file (its rollback journal) is rolled back and removed.
  static PersistResult<std::shared_ptr<FileCheckpointStore>> open(const std::string& path);

  // Asynchronous operations: the call queues the work (so the order of calls is the order in
  // which they take effect) and the database work runs on the blocking pool. An operation whose
  // awaiter is gone before its turn comes is not run.
  using CheckpointStore::save;
  rt::Task<PersistResult<void>> save(SharedCheckpoint cp) override;
  // Saves a record given in its stored form (what to_msgpack gives) under its run id.
  rt::Task<PersistResult<void>> save_stored(rt::Uuid run_id, SharedBytes value);
  rt::Task<PersistResult<std::optional<WorkflowCheckpoint>>> load(rt::Uuid run_id) override;
  rt::Task<PersistResult<std::vector<WorkflowCheckpoint>>> list() override;
  rt::Task<PersistResult<void>> remove(rt::Uuid run_id) override;

  // The same operations on the calling thread (never call these from an async worker).
  PersistResult<void> save_blocking(const WorkflowCheckpoint& cp);
  // Stores a record's stored form under its run id.
  PersistResult<void> save_stored_blocking(const rt::Uuid& run_id, const Bytes& value);
  PersistResult<std::optional<WorkflowCheckpoint>> load_blocking(const rt::Uuid& run_id);
  PersistResult<std::vector<WorkflowCheckpoint>> list_blocking();
  PersistResult<void> remove_blocking(const rt::Uuid& run_id);

  explicit FileCheckpointStore(std::shared_ptr<FileDatabase> db) : db_(std::move(db)) {}
  // The store that open() returns is shared, never copied: while it lives the file is held, and once it is gone an
  // opening of the file waits only for the operations still running.
  FileCheckpointStore(const FileCheckpointStore&) = delete;
  FileCheckpointStore& operator=(const FileCheckpointStore&) = delete;

 private:
  std::shared_ptr<FileDatabase> db_;
};

namespace detail {
// Called inside a save's transaction just before its commit (tests use it to die mid-save).
extern void (*file_store_before_commit)();
}  // namespace detail

}  // namespace drovik::persist
