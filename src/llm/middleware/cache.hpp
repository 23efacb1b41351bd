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
#include <unordered_map>

#include "llm/model.hpp"
#include "llm/retry_config.hpp"

namespace drovik::llm {

// The 64-bit digest of what a request asks for: model name (the request's, else the wrapped
// model's id), messages, sampling and length settings, tools, response format and modalities.
// None when a part of the request cannot be written out (the request then bypasses the cache,
// so that such requests never share an entry by accident).
std::optional<std::uint64_t> cache_key_for_request(const CompletionRequest& request, const CompletionModel& inner);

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
    CompletionResponse response;
    std::chrono::steady_clock::time_point inserted_at;
  };
  struct Store {
    mutable std::shared_mutex mu;
    std::unordered_map<std::uint64_t, Entry> entries;
  };

  std::optional<CompletionResponse> lookup(std::uint64_t key) const;
  void insert(std::uint64_t key, CompletionResponse response);

  CompletionModelHandle inner_;
  std::shared_ptr<Store> store_;
  CacheConfig config_;
  Clock clock_;
};

}  // namespace drovik::llm
