// The interface that every checkpoint store implements.
#pragma once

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
  // Keeps a copy under cp.run_id, replacing what was stored there.
  virtual rt::Task<PersistResult<void>> save(WorkflowCheckpoint cp) = 0;
  // The checkpoint stored under the run id, or nullopt when there is none.
  virtual rt::Task<PersistResult<std::optional<WorkflowCheckpoint>>> load(rt::Uuid run_id) = 0;
  // Every stored checkpoint, each once, newest first. An entry that cannot be decoded fails the
  // file store's listing with a serialization error naming it; a Valkey server is shared with other
  // programs, so its store skips such an entry with a warning naming its key.
  virtual rt::Task<PersistResult<std::vector<WorkflowCheckpoint>>> list() = 0;
  // Removes the entry; removing an absent one succeeds.
  virtual rt::Task<PersistResult<void>> remove(rt::Uuid run_id) = 0;
};

}  // namespace drovik::persist
