// The storage interface under Memory, and the backends that live in this process: in memory,
// a JSON-lines file, and the retrying decorator over any other backend.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "llm/retry_config.hpp"
#include "memory/entry.hpp"
#include "memory/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rwlock.hpp"

namespace drovik::memory {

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

// True when some position holds the same band in both lists.
bool bands_match(const std::vector<std::string>& entry, const std::vector<std::string>& query);

using EntryMap = std::unordered_map<std::string, StoredEntry>;

class InMemoryBackend final : public MemoryBackend {
 public:
  DROVIK_MEMORY_BACKEND_OPERATIONS

 private:
  std::shared_ptr<rt::RwCell<EntryMap>> map_ = std::make_shared<rt::RwCell<EntryMap>>();
};

// Mirrors its map into a JSON-lines file: one compact stored entry per line. New ids are appended;
// replacing or deleting an entry rewrites the file through a temporary file and a rename. The file
// and every rewrite are created with mode 0600.
class JsonlBackend final : public MemoryBackend {
 public:
  static rt::Task<MemResult<std::shared_ptr<JsonlBackend>>> open(std::string path);
  // Synchronous form of the load (for tests and tools).
  static MemResult<std::shared_ptr<JsonlBackend>> open_now(const std::string& path);

  DROVIK_MEMORY_BACKEND_OPERATIONS
  const std::string& path() const { return path_; }

  explicit JsonlBackend(std::string path) : path_(std::move(path)) {}

 private:
  rt::Task<MemResult<void>> rewrite(const EntryMap& map);
  std::string path_;
  std::shared_ptr<rt::RwCell<EntryMap>> map_ = std::make_shared<rt::RwCell<EntryMap>>();
};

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
