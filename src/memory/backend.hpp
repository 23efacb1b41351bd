// The storage interface under Memory, and the backends that live in this process: in memory,
// a JSON-lines file, and the retrying decorator over any other backend.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "llm/retry_config.hpp"
#include "memory/entry.hpp"
#include "memory/error.hpp"
#include "memory/score.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/semaphore.hpp"

namespace drovik::memory {

// A search that a backend keeping its entries in this process can rank where they are kept (see Memory).
struct ScoredSearch {
  std::vector<std::string> bands;  // embedding search: the query's bands
  std::uint64_t candidates = 0;    // embedding search: at most this many band matches are scored
  QueryDigest query;               // query.local: every entry is a candidate
  std::uint64_t limit = 0;
  std::optional<Json> filter;
};

class MemoryBackend {
 public:
  virtual ~MemoryBackend() = default;
  virtual rt::Task<MemResult<void>> put(StoredEntry entry) = 0;
  virtual rt::Task<MemResult<std::optional<StoredEntry>>> get(const std::string& id) = 0;
  virtual rt::Task<MemResult<bool>> remove(const std::string& id) = 0;  // the interface's delete
  virtual rt::Task<MemResult<std::vector<StoredEntry>>> list() = 0;
  virtual rt::Task<MemResult<std::uint64_t>> len() = 0;
  virtual rt::Task<MemResult<bool>> is_empty();
  virtual rt::Task<MemResult<std::vector<StoredEntry>>> search_by_bands(const std::vector<std::string>& bands,
                                                                        std::uint64_t limit) = 0;
  // The hits of a search, ranked by the backend; none when it does not offer this (the default), and Memory
  // then ranks what search_by_bands and list return. The hits are those that the band lookup, falling back
  // to the list of every entry when it finds nothing, would give.
  virtual rt::Task<MemResult<std::optional<std::vector<MemoryResult>>>> search_scored(ScoredSearch search);
};
using BackendHandle = std::shared_ptr<MemoryBackend>;

// The overriding declarations of the six operations, for the backends' class bodies.
#define DROVIK_MEMORY_BACKEND_OPERATIONS                                                                       \
  rt::Task<MemResult<void>> put(StoredEntry entry) override;                                                   \
  rt::Task<MemResult<std::optional<StoredEntry>>> get(const std::string& id) override;                         \
  rt::Task<MemResult<bool>> remove(const std::string& id) override;                                            \
  rt::Task<MemResult<std::vector<StoredEntry>>> list() override;                                               \
  rt::Task<MemResult<std::uint64_t>> len() override;                                                           \
  rt::Task<MemResult<std::vector<StoredEntry>>> search_by_bands(const std::vector<std::string>& bands,         \
                                                                std::uint64_t limit) override;

using EntryMap = std::unordered_map<std::string, StoredEntry>;

// Keeps its entries in one array, in the order of list and of the band lookup (a removal moves the last entry
// into the gap), beside an index by id, with what searches read of each entry decoded when it is stored.
class InMemoryBackend final : public MemoryBackend {
 public:
  DROVIK_MEMORY_BACKEND_OPERATIONS
  rt::Task<MemResult<std::optional<std::vector<MemoryResult>>>> search_scored(ScoredSearch search) override;

  // What a search reads of an entry is kept in arrays of its own beside the entries (element i of each belongs
  // to entries[i]), so that the band lookup reads 32 bytes an entry and the scoring 32 more.
  struct Store {
    std::vector<BandRow> rows;
    std::vector<EntryDigest> digests;
    // 1 where the entry's bands are compared as texts (more than four, or a longer one), and how many there are.
    std::vector<std::uint8_t> text_bands;
    std::size_t text_band_count = 0;
    std::vector<StoredEntry> entries;
    std::unordered_map<std::string, std::size_t> index;
  };

 private:
  std::shared_ptr<rt::RwCell<Store>> store_ = std::make_shared<rt::RwCell<Store>>();
};

// Mirrors its map into a JSON-lines file: one compact stored entry per line. New ids are appended under the
// write lock; replacing or deleting an entry changes the map under the write lock, then rewrites the file through a
// temporary file and a rename under the read lock that write lock turns into (no other change comes in between),
// so that readers go on while the file is written. The file
// and every rewrite are created with mode 0600. Opening the store removes the temporary files that
// writers killed during a rewrite left beside it (".NAME.tmp.<pid>.<n>" of a process that is gone).
// After a file write failed, the file lags behind the map: the next put rewrites it whole instead of appending,
// and a delete of an id whose removal the file still lacks (a retry of a delete that failed) rewrites it and
// answers true once the entry is gone from the file too.
class JsonlBackend final : public MemoryBackend {
 public:
  static rt::Task<MemResult<std::shared_ptr<JsonlBackend>>> open(std::string path);
  // Synchronous form of the load (for tests and tools).
  static MemResult<std::shared_ptr<JsonlBackend>> open_now(const std::string& path);

  DROVIK_MEMORY_BACKEND_OPERATIONS
  const std::string& path() const { return path_; }

  explicit JsonlBackend(std::string path) : path_(std::move(path)) {}

 private:
  // What the file lacks of the map since a file write failed; guarded by the map's write lock, or by its read
  // lock together with the rewrite permit (a rewrite settles it under both).
  struct FileLag {
    bool behind = false;                             // a write failed since the last whole rewrite
    std::unordered_set<std::string> unsaved_removals;  // ids removed from the map, still in the file
  };

  std::string path_;
  std::shared_ptr<rt::RwCell<EntryMap>> map_ = std::make_shared<rt::RwCell<EntryMap>>();
  std::shared_ptr<FileLag> lag_ = std::make_shared<FileLag>();
  // One rewrite at a time: rewrites run under the read lock, and two of them into a device or a named pipe would
  // interleave their bytes.
  std::shared_ptr<rt::Semaphore> rewriting_ = std::make_shared<rt::Semaphore>(1);
};

// Runs a failed operation again after a growing pause. A delete whose earlier attempt went out and lost its reply
// answers true when a later attempt finds nothing left to delete.
class RetryMemoryBackend final : public MemoryBackend {
 public:
  RetryMemoryBackend(BackendHandle inner, llm::RetryConfig config) : inner_(std::move(inner)), config_(config) {}

  DROVIK_MEMORY_BACKEND_OPERATIONS
  // The pause after failed attempt `attempt` (0-based), in milliseconds.
  std::uint64_t pause_ms(std::uint32_t attempt) const;
  const llm::RetryConfig& config() const { return config_; }

 private:
  template <class F>
  auto retry_op(const char* op, F make);
  BackendHandle inner_;
  llm::RetryConfig config_;
};

}  // namespace drovik::memory
