// The model cache: one file per (repository id, file name) under a root,
// {cache_dir}/{repo_id}/{filename}, fetched once through the model-hub client and placed as a hard
// link to the client's copy (or a copy of it). Downloads of one destination run one after another
// within the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "model_cache/cache_error.hpp"
#include "model_cache/hub_client.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace drovik::model_cache {

// Receives (bytes so far, total) while a file downloads; called from run-time threads.
class ProgressCallback {
 public:
  virtual ~ProgressCallback() = default;
  virtual void on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) = 0;
};
using ProgressHandle = std::shared_ptr<ProgressCallback>;

// Hands a download's reports to a sink as cumulative counts that never go back and end at
// (size, size).
class ProgressAdapter final : public DownloadProgress {
 public:
  explicit ProgressAdapter(ProgressHandle sink) : sink_(std::move(sink)) {}
  void init(std::optional<std::uint64_t> size, std::string_view) override;
  void update(std::uint64_t bytes) override;
  void finish() override;

 private:
  ProgressHandle sink_;
  std::optional<std::uint64_t> total_;
  std::uint64_t downloaded_ = 0;
};

// The default root: DROVIK_CACHE_DIR/models when that is set and not empty, else
// {user cache}/drovik/models (XDG_CACHE_HOME when absolute, else HOME or the password
// database's home, then .cache).
drovik::Result<std::filesystem::path, CacheError> default_cache_dir();

class ModelCache {
 public:
  using DownloadResult = drovik::Result<std::filesystem::path, CacheError>;

  static drovik::Result<std::shared_ptr<ModelCache>, CacheError> create();
  static std::shared_ptr<ModelCache> with_dir(std::filesystem::path root);

  const std::filesystem::path& cache_dir() const { return root_; }
  // {cache_dir}/{repo_id}/{filename}, or None when a name is not acceptable (it would leave the root).
  std::optional<std::filesystem::path> destination(const std::string& repo_id, const std::string& filename) const;
  // A regular file (after following links) at the destination; never fails.
  bool is_cached(const std::string& repo_id, const std::string& filename) const;
  // The destination path once the file is cached. `hub` overrides the client's configuration from
  // the environment (tests).
  rt::Task<drovik::Result<std::filesystem::path, CacheError>> download(std::string repo_id, std::string filename,
                                                                      ProgressHandle progress = nullptr,
                                                                      std::optional<HubConfig> hub = std::nullopt) const;

  explicit ModelCache(std::filesystem::path root) : root_(std::move(root)) {}

 private:
  std::filesystem::path root_;
};

}  // namespace drovik::model_cache
