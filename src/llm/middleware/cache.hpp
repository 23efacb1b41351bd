// Response cache decorator: answers a repeated identical request from memory, without calling the
// wrapped model, for a limited time. Only `complete` is cached; streams always pass through.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "llm/model.hpp"
#include "llm/retry_config.hpp"

namespace drovik::llm {

// The canonical bytes of what a request asks for: every field of the request but its image and audio
// output settings, each behind its own field tag and a presence byte, values length-prefixed, the
// model name being the request's, else the wrapped model's id. Requests differing in any field, or only in which field holds a value
// (a temperature versus a top_p of the same value), never give the same bytes. None when a part of
// the request cannot be written out: such a request bypasses the cache.
std::optional<std::string> cache_request_bytes(const CompletionRequest& request, const CompletionModel& inner);
// The map key: the first 64 bits (little-endian) of the SHA-256 digest of cache_request_bytes. An
// entry also keeps the bytes themselves and is served only to a request with the same bytes.
std::optional<std::uint64_t> cache_key_for_request(const CompletionRequest& request, const CompletionModel& inner);
std::uint64_t cache_key_of_bytes(std::string_view canonical);

// The metadata key set to true on a response served from the cache. Its cost reads 0: the call
// that filled the entry has been charged already.
inline constexpr const char* kCacheHitKey = "cache_hit";
// Marks a response as served from the cache (metadata key kCacheHitKey; a cost becomes 0).
void mark_cache_hit(CompletionResponse& r);
// Whether a response was served from the cache (marked by mark_cache_hit, or carrying the metadata key after a
// trip through Python code that rebuilt it).
bool is_cache_hit(const CompletionResponse& r);

class CachedCompletionModel final : public CompletionModel {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` defaults to the monotonic clock.
  CachedCompletionModel(CompletionModelHandle inner, CacheConfig config, Clock clock = {});

  std::string model_id() const override { return inner_->model_id(); }
  rt::Task<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  rt::Task<LlmResult<ChunkStreamPtr>> stream(CompletionRequest request) override;

  const CacheConfig& config() const { return config_; }
  const CompletionModelHandle& inner() const { return inner_; }
  std::size_t entry_count() const;
  bool holds(std::uint64_t key) const;

 private:
  struct Entry {
    std::string canonical;
    CompletionResponse response;
    std::chrono::steady_clock::time_point inserted_at;
  };
  struct Store {
    mutable std::shared_mutex mu;
    std::unordered_map<std::uint64_t, Entry> entries;
  };

  std::optional<CompletionResponse> lookup(std::uint64_t key, const std::string& canonical) const;
  void insert(std::uint64_t key, std::string canonical, CompletionResponse response);

  CompletionModelHandle inner_;
  std::shared_ptr<Store> store_;
  CacheConfig config_;
  Clock clock_;
};

}  // namespace drovik::llm
