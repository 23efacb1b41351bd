// The model-hub download client: fetches one file of a hub repository at a revision over the
// hub's file-resolve protocol (GET {endpoint}/{repo}/resolve/{revision}/{file}, redirects, ETag and
// commit headers, ranges) into its own cache directory:
//
//   {hub_cache}/models--{owner}--{name}/blobs/{etag}              the file's bytes
//   {hub_cache}/models--{owner}--{name}/blobs/{etag}.incomplete   a transfer in progress (resumed)
//   {hub_cache}/models--{owner}--{name}/snapshots/{commit}/{file} a link to the blob
//   {hub_cache}/models--{owner}--{name}/refs/{revision}           the commit the revision named
//
// A blob is written to its ".incomplete" file next to it, checked (size, and SHA-256 when the ETag
// is one) and renamed into place, so a truncated transfer is never taken for a finished file. The
// token goes only to the endpoint's own host: a redirect to another host is followed without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "llm/http/http.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace drovik::model_cache {

// What a transfer reports, in this order: `init` once (the size when announced), `update` with the
// bytes already present from an interrupted transfer, `update` per piece received, `finish` once.
class DownloadProgress {
 public:
  virtual ~DownloadProgress() = default;
  virtual void init(std::optional<std::uint64_t> size, std::string_view filename) = 0;
  virtual void update(std::uint64_t bytes) = 0;
  virtual void finish() = 0;
};

class NoProgress final : public DownloadProgress {
 public:
  void init(std::optional<std::uint64_t>, std::string_view) override {}
  void update(std::uint64_t) override {}
  void finish() override {}
};

// The console display of a transfer: one line on standard error, redrawn at most ten times a second, with the
// file's name, a bar, the bytes so far against the size and the rate; ended by a newline once finished. Shows
// nothing when standard error is not a terminal (tested once, when the display is made).
class ConsoleProgress final : public DownloadProgress {
 public:
  explicit ConsoleProgress(int fd = 2);
  ~ConsoleProgress() override;  // ends a line that a broken-off transfer left open
  ConsoleProgress(const ConsoleProgress&) = delete;
  ConsoleProgress& operator=(const ConsoleProgress&) = delete;
  void init(std::optional<std::uint64_t> size, std::string_view filename) override;
  void update(std::uint64_t bytes) override;
  void finish() override;

 private:
  void draw(bool last);
  void put(const std::string& text) const;

  int fd_;
  bool shown_;
  bool open_ = false;
  std::string name_;
  std::optional<std::uint64_t> size_;
  std::uint64_t done_ = 0;
  std::int64_t started_ns_ = 0;
  std::int64_t drawn_ns_ = 0;
};

struct HubConfig {
  std::string endpoint = "https://huggingface.co";  // without trailing slash
  std::optional<std::string> token;                   // never shown
  std::filesystem::path cache_dir;

  // HF_ENDPOINT, HF_TOKEN (else the token file under HF_HOME) and HF_HUB_CACHE, else
  // HF_HOME/hub, else {user cache}/huggingface/hub. Fails with a text when no home is known.
  static drovik::Result<HubConfig, std::string> from_env();
};

class HubClient {
 public:
  HubClient(HubConfig config, llm::HttpClientHandle http);

  struct FileFetch;
  // When a caller asked for a file, as the downloads of that file in this process count it: one that finds another
  // in flight waits for it and takes its file if that one ended after the caller asked. Taken by a caller that has
  // set-up of its own to do first (a directory, an HTTP client), so that downloads asked for together are together.
  struct Arrival {
    std::shared_ptr<FileFetch> fetch;
    std::uint64_t seen = 0;
  };
  static Arrival arrival(const HubConfig& config, const std::string& repo_id, const std::string& revision,
                         const std::string& filename);

  // The path of the finished file in the client's cache (a snapshot link to its blob), or an
  // error text (which never carries the token). Without `arrived`, the caller asked now.
  rt::Task<drovik::Result<std::filesystem::path, std::string>> download(std::string repo_id, std::string revision,
                                                                       std::string filename, DownloadProgress& progress,
                                                                       std::optional<Arrival> arrived = std::nullopt);
  // As download, but a file the cache already holds for the revision (its ref names a commit whose snapshot has
  // the file) is answered from the cache without asking the hub, and without any progress report.
  rt::Task<drovik::Result<std::filesystem::path, std::string>> get(std::string repo_id, std::string revision,
                                                                  std::string filename, DownloadProgress& progress);

  const HubConfig& config() const { return config_; }

 private:
  rt::Task<drovik::Result<std::filesystem::path, std::string>> fetch(std::string repo_id, std::string revision,
                                                                    std::string filename, DownloadProgress& progress,
                                                                    bool from_cache, std::optional<Arrival> arrived);
  rt::Task<drovik::Result<std::filesystem::path, std::string>> transfer(std::string repo_id, std::string revision,
                                                                       std::string filename, DownloadProgress& progress);

  HubConfig config_;
  llm::HttpClientHandle http_;
};

// Creates `dir` with its missing ancestors on the blocking-thread pool.
rt::Task<std::error_code> create_directories_blocking(std::filesystem::path dir);
// "scheme://host:port" of an absolute URL, lower-cased (the default port filled in), or empty.
std::string url_origin(std::string_view url);
// `location` resolved against `base` (absolute, origin-relative "/x" or path-relative).
std::string resolve_location(std::string_view base, std::string_view location);
// Lower-case hexadecimal SHA-256 of a file's bytes, or None when it cannot be read.
std::optional<std::string> file_sha256(const std::filesystem::path& path);

}  // namespace drovik::model_cache
