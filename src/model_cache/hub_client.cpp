#include "model_cache/hub_client.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include "model_cache/names.hpp"
#include "runtime/rwlock.hpp"

namespace drovik::model_cache {
namespace fs = std::filesystem;
using Fail = drovik::Unexpected<std::string>;

namespace {

constexpr int kMaxRedirects = 10;

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> home_dir() {
  if (auto h = env_value("HOME")) return fs::path(*h);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    return fs::path(pw->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_u64(const std::string* text) {
  if (text == nullptr || text->empty() || text->size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The reason the last failed file call gave, as ": reason", or nothing when it gave none.
std::string os_reason(int err) { return err != 0 ? std::string(": ") + std::strerror(err) : std::string(); }

bool is_sha256_hex(std::string_view s) {
  return s.size() == 64 && valid_commit(s);
}

// Percent-encodes every byte except unreserved characters and '/'.
std::string encode_path(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string repo_folder(std::string_view repo_id) {
  std::string out = "models--";
  for (char c : repo_id) {
    if (c == '/') {
      out += "--";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes `text` to `path` through a temporary file next to it and a rename.
std::error_code write_atomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return ec;
  remove_dead_scratch_copies(path, ".tmp");
  const fs::path tmp = scratch_copy_path(path, ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return std::make_error_code(std::errc::io_error);
  }
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp);
  return ec;
}

// The snapshot of `filename` that the cache already holds for `revision`: the commit a ref names (the revision
// itself when it is a commit id and no ref of that name exists), its link resolving to a finished file.
std::optional<fs::path> cached_snapshot(const fs::path& repo_dir, const std::string& revision, const std::string& filename) {
  std::error_code ec;
  std::string commit;
  const fs::path ref = repo_dir / "refs" / fs::path(revision);
  if (stays_under(repo_dir, ref) && fs::is_regular_file(ref, ec)) {
    std::ifstream in(ref, std::ios::binary);
    std::getline(in, commit);
    while (!commit.empty() && (commit.back() == '\r' || commit.back() == ' ')) commit.pop_back();
  } else if (valid_commit(revision)) {
    commit = revision;
  }
  if (!valid_commit(commit)) return std::nullopt;
  const fs::path snapshot = repo_dir / "snapshots" / commit / fs::path(filename);
  if (!stays_under(repo_dir, snapshot) || !fs::is_regular_file(snapshot, ec)) return std::nullopt;
  return snapshot;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::shared_ptr<std::FILE>;

// One writer at a time for a blob: its partial file is written, checked and renamed, and its snapshot placed,
// by one download only, also when several cache roots (or several processes) share the hub cache. In the process
// the writers queue on a lock per blob; across processes they take an exclusive lock on a file of the cache's
// ".locks" directory, "{cache}/.locks/{repo folder}/{blob name}.lock", which keeps the blobs directory to blobs.
std::shared_ptr<rt::RwLock> blob_lock(const fs::path& blob) {
  static std::mutex mu;
  static auto* locks = new std::map<std::string, std::shared_ptr<rt::RwLock>>();
  std::lock_guard lk(mu);
  auto& slot = (*locks)[blob.lexically_normal().string()];
  if (!slot) slot = std::make_shared<rt::RwLock>();
  return slot;
}

// What a writer of a blob holds. The partial file is closed before the locks are let go, so that a download given
// up while a write of its file was still running hands the file on only once that write has landed.
struct BlobWriter {
  rt::WriteGuard in_process;
  int lock_fd = -1;
  FilePtr file;
  ~BlobWriter() {
    file.reset();
    if (lock_fd >= 0) ::close(lock_fd);  // lets go of the flock
  }
};
using BlobWriterPtr = std::shared_ptr<BlobWriter>;

// The lock file's descriptor with the exclusive lock taken (blocking), or -1 when no lock file can be had (a
// directory that cannot be written, a file system without flock): the writer then goes on with the process's
// own lock only.
int lock_across_processes(const fs::path& lock) {
  std::error_code ec;
  fs::create_directories(lock.parent_path(), ec);
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int r;
  do {
    r = ::flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

drovik::Result<HubConfig, std::string> HubConfig::from_env() {
  HubConfig cfg;
  if (auto e = env_value("HF_ENDPOINT")) {
    std::string ep = *e;
    while (!ep.empty() && ep.back() == '/') ep.pop_back();
    cfg.endpoint = ep;
  }
  std::optional<fs::path> hf_home;
  if (auto h = env_value("HF_HOME")) {
    hf_home = fs::path(*h);
  } else if (auto x = env_value("XDG_CACHE_HOME"); x && x->front() == '/') {
    hf_home = fs::path(*x) / "huggingface";
  } else if (auto home = home_dir()) {
    hf_home = *home / ".cache" / "huggingface";
  }
  if (auto c = env_value("HF_HUB_CACHE")) {
    cfg.cache_dir = *c;
  } else if (hf_home) {
    cfg.cache_dir = *hf_home / "hub";
  } else {
    return Fail{"could not determine the model hub's cache directory; set HF_HOME"};
  }
  if (auto t = env_value("HF_TOKEN")) {
    cfg.token = *t;
  } else if (hf_home) {
    std::ifstream in(*hf_home / "token");
    std::string line;
    if (in && std::getline(in, line)) {
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
      if (!line.empty()) cfg.token = line;
    }
  }
  return cfg;
}

HubClient::HubClient(HubConfig config, llm::HttpClientHandle http) : config_(std::move(config)), http_(std::move(http)) {}

rt::Task<std::error_code> create_directories_blocking(fs::path dir) {
  auto job = [dir = std::move(dir)] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return ec;
  };
  auto task = rt::Runtime::shared().spawn_blocking(std::move(job));
  co_return co_await std::move(task);
}

std::string url_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string scheme(url.substr(0, scheme_end));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host(rest);
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto colon = host.rfind(':');
  const bool has_port = colon != std::string::npos && host.find(']', colon) == std::string::npos;
  if (!has_port) host += scheme == "https" ? ":443" : ":80";
  return scheme + "://" + host;
}

std::string resolve_location(std::string_view base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  const auto scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return std::string(location);
  const auto path_start = base.find('/', scheme_end + 3);
  const std::string_view authority = base.substr(0, path_start);
  if (location.starts_with("//")) return std::string(base.substr(0, scheme_end + 1)) + std::string(location);
  if (location.starts_with("/")) return std::string(authority) + std::string(location);
  std::string_view path = path_start == std::string_view::npos ? "/" : base.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(authority) + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

std::optional<std::string> file_sha256(const fs::path& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<unsigned char> buf(1 << 16);
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) EVP_DigestUpdate(ctx.get(), buf.data(), n);
  if (std::ferror(f.get())) return std::nullopt;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// 1023 B, 12.3 KiB, 90.9 MiB, 1.2 GiB.
std::string byte_text(double n) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t u = 0;
  while (n >= 1024.0 && u + 1 < std::size(kUnits)) {
    n /= 1024.0;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", n, kUnits[u]);
  return buf;
}

}  // namespace

ConsoleProgress::ConsoleProgress(int fd) : fd_(fd), shown_(::isatty(fd) == 1) {}

ConsoleProgress::~ConsoleProgress() {
  if (open_) put("\n");
}

void ConsoleProgress::put(const std::string& text) const {
  // A display only: a short or failed write is not retried.
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

void ConsoleProgress::init(std::optional<std::uint64_t> size, std::string_view filename) {
  name_ = std::string(filename);
  size_ = size;
  done_ = 0;
  started_ns_ = now_ns();
  drawn_ns_ = 0;
  draw(false);
}

void ConsoleProgress::update(std::uint64_t bytes) {
  done_ += bytes;
  if (now_ns() - drawn_ns_ >= 100'000'000) draw(false);
}

void ConsoleProgress::finish() {
  if (!size_ || *size_ < done_) size_ = done_;
  draw(true);
}

void ConsoleProgress::draw(bool last) {
  if (!shown_) return;
  const std::int64_t now = now_ns();
  drawn_ns_ = now;
  std::string line = "\r\x1b[2K" + name_ + " ";
  if (size_) {
    constexpr int kWidth = 30;
    const double part = *size_ ? static_cast<double>(std::min(done_, *size_)) / static_cast<double>(*size_) : 1.0;
    const int filled = static_cast<int>(part * kWidth);
    line += "[" + std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(kWidth - filled), '-') + "] ";
    char pct[16];
    std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(part * 100.0));
    line += pct;
    line += " " + byte_text(static_cast<double>(done_)) + " / " + byte_text(static_cast<double>(*size_));
  } else {
    line += byte_text(static_cast<double>(done_));
  }
  const double seconds = static_cast<double>(now - started_ns_) / 1e9;
  if (seconds > 0.0) line += "  " + byte_text(static_cast<double>(done_) / seconds) + "/s";
  if (last) line += "\n";
  open_ = !last;
  put(line);
}

// The downloads of one file (hub, cache, repository, revision, file name) in this process, one at a time. One that
// arrives while another is in flight waits for it and, when that one succeeded, takes its file: the hub is asked
// once, instead of every waiter opening a transfer of its own that it drops part-way once it finds the blob
// written. One that arrives while none is in flight asks the hub itself.
struct HubClient::FileFetch {
  rt::RwLock lock;
  std::mutex mu;
  std::uint64_t finished = 0;  // downloads of the file that succeeded; guarded by `mu`
  fs::path last;               // the file the latest of them returned; guarded by `mu`
};

HubClient::Arrival HubClient::arrival(const HubConfig& config, const std::string& repo_id,
                                      const std::string& revision, const std::string& filename) {
  std::string key = config.endpoint;
  for (const std::string* part : {&repo_id, &revision, &filename}) {
    key += '\0';
    key += *part;
  }
  key += '\0';
  key += config.cache_dir.lexically_normal().string();
  static std::mutex mu;
  static auto* fetches = new std::map<std::string, std::shared_ptr<FileFetch>>();
  Arrival a;
  {
    std::lock_guard lk(mu);
    auto& slot = (*fetches)[key];
    if (!slot) slot = std::make_shared<FileFetch>();
    a.fetch = slot;
  }
  std::lock_guard lk(a.fetch->mu);
  a.seen = a.fetch->finished;
  return a;
}

rt::Task<drovik::Result<fs::path, std::string>> HubClient::get(std::string repo_id, std::string revision,
                                                              std::string filename, DownloadProgress& progress) {
  return fetch(std::move(repo_id), std::move(revision), std::move(filename), progress, true, std::nullopt);
}

rt::Task<drovik::Result<fs::path, std::string>> HubClient::download(std::string repo_id, std::string revision,
                                                                   std::string filename, DownloadProgress& progress,
                                                                   std::optional<Arrival> arrived) {
  return fetch(std::move(repo_id), std::move(revision), std::move(filename), progress, false, std::move(arrived));
}

rt::Task<drovik::Result<fs::path, std::string>> HubClient::fetch(std::string repo_id, std::string revision,
                                                                std::string filename, DownloadProgress& progress,
                                                                bool from_cache, std::optional<Arrival> arrived) {
  if (!valid_repo_id(repo_id)) co_return Fail{"invalid repository id: " + repo_id};
  if (!valid_revision(revision)) co_return Fail{"invalid revision: " + revision};
  if (!valid_relative_file(filename)) co_return Fail{"invalid file name: " + filename};
  if (!arrived) arrived = arrival(config_, repo_id, revision, filename);
  std::shared_ptr<FileFetch> once = std::move(arrived->fetch);
  const std::uint64_t seen = arrived->seen;
  // Looked at only after `seen` was read: a download that ends in between has placed its snapshot already.
  if (from_cache) {
    auto job = [repo_dir = config_.cache_dir / repo_folder(repo_id), revision, filename] {
      return cached_snapshot(repo_dir, revision, filename);
    };
    auto task = rt::Runtime::shared().spawn_blocking(std::move(job));
    if (std::optional<fs::path> hit = co_await std::move(task)) co_return *hit;
  }
  auto locking = once->lock.write();
  auto turn = co_await std::move(locking);
  std::optional<fs::path> taken;
  {
    std::lock_guard lk(once->mu);
    if (once->finished != seen) taken = once->last;
  }
  if (taken) {
    auto job = [file = *taken]() -> std::optional<std::uint64_t> {
      std::error_code ec;
      if (!fs::is_regular_file(file, ec)) return std::nullopt;
      const auto n = fs::file_size(file, ec);
      return ec ? std::nullopt : std::optional<std::uint64_t>(n);
    };
    auto checking = rt::Runtime::shared().spawn_blocking(std::move(job));
    if (std::optional<std::uint64_t> size = co_await std::move(checking)) {
      progress.init(size, filename);
      progress.update(*size);
      progress.finish();
      co_return *taken;
    }
  }
  auto transferring = transfer(std::move(repo_id), std::move(revision), std::move(filename), progress);
  auto got = co_await std::move(transferring);
  if (got) {
    std::lock_guard lk(once->mu);
    ++once->finished;
    once->last = *got;
  }
  co_return got;
}

rt::Task<drovik::Result<fs::path, std::string>> HubClient::transfer(std::string repo_id, std::string revision,
                                                                   std::string filename, DownloadProgress& progress) {
  auto& rt = rt::Runtime::shared();

  const fs::path repo_dir = config_.cache_dir / repo_folder(repo_id);
  const std::string hub_origin = url_origin(config_.endpoint);
  std::string url = config_.endpoint + "/" + encode_path(repo_id) + "/resolve/" + encode_path(revision) + "/" +
                    encode_path(filename);

  std::optional<std::string> commit, etag;
  std::optional<std::uint64_t> size;
  auto take_metadata = [&](const llm::HeaderPairs& h) {
    if (!commit) {
      if (const auto* c = llm::find_header(h, "x-repo-commit")) commit = *c;
    }
    if (!etag) {
      const auto* e = llm::find_header(h, "x-linked-etag");
      if (e == nullptr) e = llm::find_header(h, "etag");
      if (e != nullptr) etag = *e;
    }
    if (!size) size = parse_u64(llm::find_header(h, "x-linked-size"));
  };

  std::optional<std::uint64_t> resume_from;
  fs::path blob, partial;
  BlobWriterPtr writer;
  for (int hop = 0;; ++hop) {
    if (hop > kMaxRedirects) co_return Fail{"too many redirects for " + url};
    llm::HttpRequest req = llm::HttpRequest::get(url);
    // The token belongs to the hub: a redirect elsewhere (a storage host) is followed without it.
    if (config_.token && url_origin(url) == hub_origin) req.headers.emplace_back("Authorization", "Bearer " + *config_.token);
    if (resume_from) req.headers.emplace_back("Range", "bytes=" + std::to_string(*resume_from) + "-");
    auto sending = http_->send_streaming(std::move(req));
    auto sent = co_await std::move(sending);
    if (!sent) co_return Fail{sent.error().to_string()};
    llm::HttpStreamResponse reply = std::move(sent).value();
    const std::uint16_t status = reply.status;
    if (status >= 300 && status < 400) {
      take_metadata(reply.headers);
      const auto* loc = llm::find_header(reply.headers, "location");
      if (loc == nullptr || loc->empty()) co_return Fail{"redirect without a location from " + url};
      url = resolve_location(url, *loc);
      if (!url.starts_with("http://") && !url.starts_with("https://")) co_return Fail{"redirect to an unsupported scheme"};
      continue;
    }
    if (status == 401 || status == 403) co_return Fail{"access denied (HTTP " + std::to_string(status) + ") for " + url};
    if (status == 404) co_return Fail{"not found on the hub (HTTP 404): " + repo_id + "/" + filename + " at " + revision};
    if (status != 200 && status != 206) co_return Fail{"HTTP status " + std::to_string(status) + " for " + url};

    take_metadata(reply.headers);
    const bool ranged = status == 206 && resume_from.has_value();
    if (!size && !ranged) size = parse_u64(llm::find_header(reply.headers, "content-length"));
    if (!commit) commit = valid_commit(revision) ? revision : std::string("unknown");
    if (!valid_commit(*commit) && *commit != "unknown") co_return Fail{"the hub sent an invalid commit id"};
    if (!etag) co_return Fail{"the hub sent no ETag for " + filename};
    auto clean = normalise_etag(*etag);
    if (!clean) co_return Fail{"the hub sent an invalid ETag"};
    blob = repo_dir / "blobs" / *clean;
    partial = blob;
    partial += ".incomplete";

    if (!writer) {
      // Taken before the partial file is looked at; a download that waited here usually finds the blob finished.
      // Every file job below holds the writer too: one still running after the download was given up keeps the
      // blob from the next writer until it is done.
      auto locking = blob_lock(blob)->write();
      auto held = co_await std::move(locking);
      fs::path lock_file = config_.cache_dir / ".locks" / repo_folder(repo_id) / *clean;
      lock_file += ".lock";
      auto job0 = [lock_file] {
        auto w = std::make_shared<BlobWriter>();
        w->lock_fd = lock_across_processes(lock_file);
        return w;
      };
      auto task0 = rt.spawn_blocking(std::move(job0));
      writer = co_await std::move(task0);
      writer->in_process = std::move(held);
    }

    if (!resume_from) {
      // A finished blob needs no transfer; a partial one is continued with a range request.
      auto job1 = [blob, partial]() -> std::pair<bool, std::uint64_t> {
        std::error_code ec;
        if (fs::is_regular_file(blob, ec)) return {true, 0};
        const auto n = fs::file_size(partial, ec);
        return {false, ec ? 0 : n};
      };
      auto task1 = rt.spawn_blocking(std::move(job1));
      auto present = co_await std::move(task1);
      if (present.first) {
        progress.init(size, filename);
        if (size) progress.update(*size);
        progress.finish();
        break;
      }
      if (present.second > 0 && (!size || present.second < *size)) {
        resume_from = present.second;
        continue;  // drops this reply and asks again from the byte already present
      }
    }

    const std::uint64_t start = ranged ? *resume_from : 0;
    auto task2 = create_directories_blocking(blob.parent_path());
    std::error_code dir_ec = co_await std::move(task2);
    if (dir_ec) co_return Fail{"cannot create " + blob.parent_path().string() + ": " + dir_ec.message()};
    auto job3 = [writer, partial, append = ranged] {
      errno = 0;
      writer->file = FilePtr(std::fopen(partial.c_str(), append ? "ab" : "wb"), FileCloser{});
      return writer->file != nullptr ? 0 : errno;
    };
    auto task3 = rt.spawn_blocking(std::move(job3));
    if (const int err = co_await std::move(task3); err != 0 || !writer->file) {
      co_return Fail{"cannot write " + partial.string() + os_reason(err)};
    }

    progress.init(size, filename);
    progress.update(start);
    std::uint64_t have = start;
    std::optional<std::string> failure;  // the partial file is closed before any failure is reported
    while (true) {
      auto pulling = reply.body->next();
      auto item = co_await std::move(pulling);
      if (!item) break;
      if (!*item) {
        failure = "transfer of " + filename + " broke off: " + item->error().message;
        break;
      }
      std::string chunk = std::move(*item).value();
      const std::uint64_t n = chunk.size();
      if (size && have + n > *size) {
        failure = "the hub sent more bytes than announced for " + filename;
        break;
      }
      auto job4 = [writer, chunk = std::move(chunk)]() -> std::optional<int> {
        errno = 0;
        if (std::fwrite(chunk.data(), 1, chunk.size(), writer->file.get()) == chunk.size()) return std::nullopt;
        return errno;
      };
      auto task4 = rt.spawn_blocking(std::move(job4));
      if (const std::optional<int> err = co_await std::move(task4)) {
        failure = "cannot write " + partial.string() + os_reason(*err);
        break;
      }
      have += n;
      progress.update(n);
    }
    reply.body.reset();
    auto job5 = [writer]() -> std::optional<int> {
      std::FILE* f = writer->file.get();
      errno = 0;
      const bool ok = std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
      const int err = errno;
      writer->file.reset();
      return ok ? std::nullopt : std::optional<int>(err);
    };
    auto task5 = rt.spawn_blocking(std::move(job5));
    const std::optional<int> unflushed = co_await std::move(task5);
    if (failure) co_return Fail{*failure};
    if (unflushed) co_return Fail{"cannot write " + partial.string() + os_reason(*unflushed)};
    if (size && have != *size) {
      co_return Fail{"transfer of " + filename + " ended after " + std::to_string(have) + " of " +
                     std::to_string(*size) + " bytes"};
    }
    // Check the whole file against the ETag when it is a SHA-256 (large files' ETags are).
    auto job6 = [writer, blob, partial, want = *clean]() -> std::string {
      if (is_sha256_hex(want)) {
        auto got = file_sha256(partial);
        if (!got) return "cannot read " + partial.string();
        if (*got != want) {
          std::error_code ec;
          fs::remove(partial, ec);
          return "checksum mismatch: expected sha256 " + want + ", got " + *got;
        }
      }
      std::error_code ec;
      fs::rename(partial, blob, ec);
      return ec ? "cannot place " + blob.string() + ": " + ec.message() : std::string();
    };
    auto task6 = rt.spawn_blocking(std::move(job6));
    std::string err = co_await std::move(task6);
    if (!err.empty()) co_return Fail{err};
    progress.finish();
    break;
  }

  const fs::path snapshot = repo_dir / "snapshots" / *commit / fs::path(filename);
  if (!stays_under(repo_dir, snapshot) || !stays_under(repo_dir, blob)) co_return Fail{"path outside the hub cache"};
  auto job7 = [writer, repo_dir, snapshot, blob, revision, commit = *commit]() -> std::string {
    std::error_code ec;
    fs::create_directories(snapshot.parent_path(), ec);
    if (ec) return "cannot create " + snapshot.parent_path().string() + ": " + ec.message();
    const fs::path target = blob.lexically_relative(snapshot.parent_path());
    remove_dead_scratch_copies(snapshot, ".tmp");
    const fs::path tmp = scratch_copy_path(snapshot, ".tmp");
    fs::create_symlink(target, tmp, ec);
    if (ec) {
      fs::copy_file(blob, tmp, fs::copy_options::overwrite_existing, ec);
      if (ec) return "cannot place " + snapshot.string() + ": " + ec.message();
    }
    fs::rename(tmp, snapshot, ec);
    if (ec) return "cannot place " + snapshot.string() + ": " + ec.message();
    if (revision != commit && commit != "unknown") write_atomically(repo_dir / "refs" / revision, commit);
    return {};
  };
  auto task7 = rt.spawn_blocking(std::move(job7));
  std::string err = co_await std::move(task7);
  if (!err.empty()) co_return Fail{err};
  co_return snapshot;
}

}  // namespace drovik::model_cache
