// The memory store: texts with metadata, their locality fingerprints, and similarity search by
// embedding bands or by text SimHash.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/model.hpp"
#include "memory/backend.hpp"
#include "memory/hash.hpp"
#include "memory/score.hpp"

namespace drovik::memory {

// Joins a backend, which holds the entries, with an optional embedder. The methods are coroutines
// that read these fields after suspending, so the Memory must outlive every task it has returned.
class Memory {
 public:
  Memory(llm::EmbeddingModelHandle embedder, BackendHandle backend)
      : backend_(std::move(backend)), embedder_(std::move(embedder)) {}
  static std::shared_ptr<Memory> create(llm::EmbeddingModelHandle embedder, BackendHandle backend) {
    return std::make_shared<Memory>(std::move(embedder), std::move(backend));
  }
  // With a null embedder, search answers a no_embedder error for any limit above 0, while add and
  // search_local still work.
  static std::shared_ptr<Memory> local(BackendHandle backend) {
    return std::make_shared<Memory>(nullptr, std::move(backend));
  }

  // On success gives one id per entry, in the order of the input.
  rt::Task<MemResult<std::vector<std::string>>> add(std::vector<MemoryEntry> entries);
  rt::Task<MemResult<std::vector<MemoryResult>>> search(std::string query, std::uint64_t limit,
                                                        std::optional<Json> filter);
  rt::Task<MemResult<std::vector<MemoryResult>>> search_local(std::string query, std::uint64_t limit,
                                                              std::optional<Json> filter);
  rt::Task<MemResult<std::optional<StoredEntry>>> get(std::string id);
  rt::Task<MemResult<bool>> remove(std::string id);
  rt::Task<MemResult<std::uint64_t>> len();

  const BackendHandle& backend() const { return backend_; }
  const llm::EmbeddingModelHandle& embedder() const { return embedder_; }

 private:
  BackendHandle backend_;
  llm::EmbeddingModelHandle embedder_;
  // Shared by add and search, so that stored and query fingerprints are comparable. Changing a
  // seed or the band count would leave entries already stored with fingerprints that new queries
  // no longer match.
  std::uint64_t elid_seed_ = kDefaultSeed;
  std::uint64_t simhash_seed_ = kDefaultSeed;
  std::uint8_t num_bands_ = kDefaultBands;
};

}  // namespace drovik::memory
