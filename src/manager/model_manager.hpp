// Keeps local models loaded within a byte budget: before a model that would not fit is loaded, the
// loaded models are unloaded one at a time, least recently used first. The manager only calls
// `load` and `unload` and counts each model by the estimate given at registration.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "llm/model.hpp"
#include "runtime/rwlock.hpp"

namespace drovik::manager {

struct ModelStatus {
  std::string id;
  std::uint64_t vram_estimate = 0;
  bool loaded = false;
};

class ModelManager : public std::enable_shared_from_this<ModelManager> {
 public:
  static constexpr std::uint64_t kUnlimited = UINT64_MAX;

  static std::shared_ptr<ModelManager> create(std::uint64_t budget_bytes) {
    return std::shared_ptr<ModelManager>(new ModelManager(budget_bytes));
  }

  std::uint64_t budget_bytes() const { return budget_; }

  // Registering an id again replaces its model (not loaded, no unload call for the old one).
  rt::Task<void> register_model(std::string id, llm::LocalModelHandle model, std::uint64_t vram_estimate);
  // Loads `id`, making room first; a loaded model only becomes the most recently used.
  rt::Task<llm::LlmResult<void>> load(std::string id);
  rt::Task<llm::LlmResult<void>> ensure_loaded(std::string id) { return load(std::move(id)); }
  rt::Task<llm::LlmResult<void>> unload(std::string id);
  rt::Task<bool> is_loaded(std::string id);
  rt::Task<std::uint64_t> used_bytes();
  rt::Task<std::uint64_t> available_bytes();
  rt::Task<std::vector<ModelStatus>> status();

 private:
  explicit ModelManager(std::uint64_t budget) : budget_(budget) {}

  struct Entry {
    llm::LocalModelHandle model;
    std::uint64_t vram_estimate = 0;
    bool loaded = false;
    std::optional<std::chrono::steady_clock::time_point> last_used;
  };

  // A load between its budget decision and the record of its outcome: its estimate is held back from the budget
  // for it, so that loads running at the same time do not each count on the same room. The lock is held for
  // writing by that load until it has ended (also when it is given up); others wait for it by reading it.
  struct Flight {
    llm::LocalModelHandle model;
    std::uint64_t need = 0;
    std::shared_ptr<rt::RwLock> done;
  };

  std::uint64_t used_locked() const;
  // The estimates held back for loads in flight (of ids other than `id`); drops the flights that have ended.
  std::uint64_t reserved_locked(const std::string& id);
  // Calls `load` or `unload` without the registry lock, then records the outcome under it (held again on success);
  // a call that has completed is recorded also when the caller has given the operation up meanwhile.
  rt::Task<llm::LlmResult<void>> call_and_record(const std::string& id, llm::LocalModelHandle model, bool load,
                                                 std::optional<rt::WriteGuard>& guard);

  const std::uint64_t budget_;
  rt::RwLock mu_;  // taken for writing only: a FIFO mutex never held across a model call
  std::unordered_map<std::string, Entry> registry_;
  std::unordered_map<std::string, Flight> flights_;  // guarded by mu_, one per id at most
};

}  // namespace drovik::manager
