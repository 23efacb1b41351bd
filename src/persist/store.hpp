// The interface that every checkpoint store implements.
#pragma once

#include <memory>
#include <exception>
#include <optional>
#include <vector>

#include "persist/checkpoint.hpp"
#include "runtime/runtime.hpp"

namespace drovik::persist {

// One checkpoint per run id. Every operation is awaited on the shared run time; many may be in
// flight at once on one store. The built-in stores fix an operation's place when it is called,
// not when it is first awaited: saves and deletes started together (asyncio.gather) take effect
// in the order of the calls, and a load sees every save called before it.
class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
  // Keeps the record under cp->run_id, replacing what was stored there. The store may read the record
  // on another thread until the save completes (it is shared, never changed).
  virtual rt::Task<PersistResult<void>> save(SharedCheckpoint cp) = 0;
  rt::Task<PersistResult<void>> save(WorkflowCheckpoint cp) {
    return save(std::make_shared<const WorkflowCheckpoint>(std::move(cp)));
  }
  // The checkpoint stored under the run id, or nullopt when there is none.
  virtual rt::Task<PersistResult<std::optional<WorkflowCheckpoint>>> load(rt::Uuid run_id) = 0;
  // Every stored checkpoint, each once, newest first. An entry that cannot be decoded fails the
  // file store's listing with a serialization error naming it; a Valkey server is shared with other
  // programs, so its store skips such an entry with a warning naming its key.
  virtual rt::Task<PersistResult<std::vector<WorkflowCheckpoint>>> list() = 0;
  // Removes the entry; removing an absent one succeeds.
  virtual rt::Task<PersistResult<void>> remove(rt::Uuid run_id) = 0;
};

// A record's stored form (its MessagePack bytes), or the binary serialization error that kept it from being made.
inline PersistResult<Bytes> stored_form(const WorkflowCheckpoint& cp) {
  try {
    return cp.to_msgpack();
  } catch (const std::exception& e) {
    return drovik::unexpected(PersistError::binary_serialization(e.what()));
  }
}

// An operation that failed before it began, as the task the store's operations return.
template <class T>
rt::Task<PersistResult<T>> failed_task(PersistError e) {
  co_return drovik::unexpected(std::move(e));
}

}  // namespace drovik::persist
