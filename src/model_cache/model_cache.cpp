#include "model_cache/model_cache.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "llm/http/curl_client.hpp"
#include "model_cache/names.hpp"
#include "runtime/rwlock.hpp"

namespace drovik::model_cache {
namespace fs = std::filesystem;
using CacheFail = drovik::Unexpected<CacheError>;

std::string CacheError::to_string() const {
  switch (kind) {
    case Kind::Download:
      return "failed to download model: " + detail;
    case Kind::CacheDir:
      return "cache directory error: " + detail;
    case Kind::Io:
      return "IO error: " + detail;
    case Kind::Unsupported:
      return "model cache operation not supported on this target: " + detail;
  }
  return detail;
}

void ProgressAdapter::init(std::optional<std::uint64_t> size, std::string_view) {
  total_ = size;
  downloaded_ = 0;
  sink_->on_progress(0, total_);
}

void ProgressAdapter::update(std::uint64_t bytes) {
  downloaded_ += bytes;
  if (total_ && downloaded_ > *total_) total_ = downloaded_;
  sink_->on_progress(downloaded_, total_);
}

void ProgressAdapter::finish() {
  // The transfer was checked against its size: the last report is (size, size).
  if (!total_ || *total_ < downloaded_) total_ = downloaded_;
  downloaded_ = *total_;
  sink_->on_progress(downloaded_, total_);
}

namespace {

std::optional<std::string> cache_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// One lock per destination for the life of the process, keyed by the normal form of the path.
std::shared_ptr<rt::RwLock> destination_lock(const fs::path& dest) {
  static std::mutex mu;
  static auto* locks = new std::map<std::string, std::shared_ptr<rt::RwLock>>();
  std::lock_guard lk(mu);
  auto& slot = (*locks)[dest.lexically_normal().string()];
  if (!slot) slot = std::make_shared<rt::RwLock>();
  return slot;
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

drovik::Result<fs::path, CacheError> default_cache_dir() {
  // An empty value counts as unset, so it can never make the relative root "models".
  if (auto d = cache_env("DROVIK_CACHE_DIR")) return fs::path(*d) / "models";
  std::optional<fs::path> user_cache;
  if (auto x = cache_env("XDG_CACHE_HOME"); x && x->front() == '/') {
    user_cache = fs::path(*x);
  } else if (auto h = cache_env("HOME")) {
    user_cache = fs::path(*h) / ".cache";
  } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    user_cache = fs::path(pw->pw_dir) / ".cache";
  }
  if (!user_cache) {
    return CacheFail{CacheError::cache_dir("could not determine home cache directory; set DROVIK_CACHE_DIR to override")};
  }
  return *user_cache / "drovik" / "models";
}

drovik::Result<std::shared_ptr<ModelCache>, CacheError> ModelCache::create() {
  auto root = default_cache_dir();
  if (!root) return CacheFail{root.error()};
  return std::make_shared<ModelCache>(std::move(root).value());
}

std::shared_ptr<ModelCache> ModelCache::with_dir(fs::path root) { return std::make_shared<ModelCache>(std::move(root)); }

std::optional<fs::path> ModelCache::destination(const std::string& repo_id, const std::string& filename) const {
  if (!valid_repo_id(repo_id) || !valid_relative_file(filename)) return std::nullopt;
  fs::path dest = root_ / fs::path(repo_id) / fs::path(filename);
  if (!stays_under(root_, dest)) return std::nullopt;
  return dest;
}

bool ModelCache::is_cached(const std::string& repo_id, const std::string& filename) const {
  const auto dest = destination(repo_id, filename);
  return dest && regular_file(*dest);
}

namespace {

rt::Task<drovik::Result<fs::path, CacheError>> fail_now(CacheError e) { co_return CacheFail{std::move(e)}; }

rt::Task<drovik::Result<fs::path, CacheError>> fetch_into(fs::path dest, std::string repo_id, std::string filename,
                                                         ProgressHandle progress, std::optional<HubConfig> hub) {
  auto& rt = rt::Runtime::shared();
  const std::string revision = "main";
  // The downloads of this file in flight count this one as asked for now, before the waits and the set-up below.
  std::optional<std::string> no_hub;
  if (!hub) {
    auto cfg = HubConfig::from_env();
    if (cfg) hub = std::move(cfg).value();
    else no_hub = cfg.error();
  }
  std::optional<HubClient::Arrival> arrived;
  if (hub) arrived = HubClient::arrival(*hub, repo_id, revision, filename);

  auto lock = destination_lock(dest);
  auto locking = lock->write();
  auto guard = co_await std::move(locking);
  if (regular_file(dest)) co_return dest;

  auto task1 = create_directories_blocking(dest.parent_path());
  std::error_code ec = co_await std::move(task1);
  if (ec) co_return CacheFail{CacheError::io(ec)};

  if (!hub) co_return CacheFail{CacheError::download(*no_hub)};
  // No overall time limit: a model file may take long; a stalled connection still fails.
  llm::HttpClientConfig http_cfg;
  http_cfg.request_timeout = std::nullopt;
  auto http = llm::DefaultHttpClient::with_config(http_cfg);
  if (!http) co_return CacheFail{CacheError::download(http.error().to_string())};
  HubClient client(std::move(*hub), std::move(http).value());
  NoProgress quiet;
  std::optional<ProgressAdapter> adapter;
  if (progress) adapter.emplace(progress);
  DownloadProgress& sink = adapter ? static_cast<DownloadProgress&>(*adapter) : quiet;
  auto fetching = client.download(repo_id, revision, filename, sink, std::move(arrived));
  auto got = co_await std::move(fetching);
  if (!got) co_return CacheFail{CacheError::download(got.error())};

  const fs::path fetched = std::move(got).value();
  auto job2 = [fetched, dest]() -> std::string {
    // Copies left by writers killed before their rename (below) are removed; a live writer's copy stays.
    remove_dead_scratch_copies(dest, ".partial");
    std::error_code e;
    fs::path real = fs::canonical(fetched, e);
    if (e) real = fetched;
    if (real.lexically_normal() == dest.lexically_normal()) return {};
    fs::create_hard_link(real, dest, e);
    if (!e) return {};
    // Another process placed the same file meanwhile (the in-process lock does not reach it): the link is there,
    // and a copy over it would only double the file on disk.
    if (std::error_code same_ec; fs::is_regular_file(dest, same_ec) && fs::equivalent(real, dest, same_ec)) return {};
    // A copy goes to a temporary file next to the destination first, so an interrupted copy is
    // never taken for the cached file.
    const fs::path tmp = scratch_copy_path(dest, ".partial");
    fs::copy_file(real, tmp, fs::copy_options::overwrite_existing, e);
    if (!e) fs::rename(tmp, dest, e);
    if (e) {
      std::error_code ignore;
      fs::remove(tmp, ignore);
      return e.message();
    }
    return {};
  };
  auto task2 = rt.spawn_blocking(std::move(job2));
  std::string err = co_await std::move(task2);
  if (!err.empty()) co_return CacheFail{CacheError::io(err)};
  if (!regular_file(dest)) {
    co_return CacheFail{CacheError::io("download completed but cache path is missing: " + dest.string())};
  }
  co_return dest;
}

}  // namespace

rt::Task<drovik::Result<fs::path, CacheError>> ModelCache::download(std::string repo_id, std::string filename,
                                                                   ProgressHandle progress,
                                                                   std::optional<HubConfig> hub) const {
  // The task runs later and may outlive this cache (a Python caller drops it once it holds the
  // awaitable), so it takes everything it needs by value, the destination included.
  if (!valid_repo_id(repo_id)) {
    return fail_now(CacheError::download("invalid repository id: " + repo_id));
  }
  auto dest = destination(repo_id, filename);
  if (!dest) return fail_now(CacheError::download("invalid file name: " + filename));
  return fetch_into(std::move(*dest), std::move(repo_id), std::move(filename), std::move(progress), std::move(hub));
}

}  // namespace drovik::model_cache
