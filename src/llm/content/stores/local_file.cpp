#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "llm/content/detect.hpp"
#include "llm/content/stores/basic.hpp"
#include "llm/content/stores/provider.hpp"
#include "runtime/scratch_files.hpp"
#include "runtime/util.hpp"

namespace drovik::llm {

namespace {

namespace fs = std::filesystem;

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string shown(const fs::path& p) { return "'" + p.string() + "'"; }

// mkdir -p with mode 0700 for every directory it creates; an existing directory is accepted.
int make_dirs(const fs::path& root) {
  if (path_has_nul(root)) return EINVAL;
  fs::path cur;
  for (const fs::path& part : root) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    if (errno == EEXIST) {
      struct stat st {};
      if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return ENOTDIR;
    }
    return errno;
  }
  return 0;
}

int write_all(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // a write that accepts nothing is a failure
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

// Scratch copies are named "<final name>.tmp-<writer's process id>-<8 hexadecimal digits>".
constexpr std::string_view kScratchMark = ".tmp-";
// The longest such suffix (a process id has at most 10 digits), the length of a minted id, and the longest file
// name the usual file systems take.
constexpr std::size_t kMaxScratchSuffix = kScratchMark.size() + 10 + 1 + 8;
constexpr std::size_t kMintedIdSize = 7 + 16;
constexpr std::size_t kNameMax = 255;

// A final name this store writes: a minted id ("drovik_" and 16 lower-case hexadecimal digits), then, when the
// content has an extension, "." and the extension.
bool store_written_name(std::string_view name) {
  constexpr std::string_view kIdPrefix = "drovik_";
  constexpr std::size_t kIdSize = kIdPrefix.size() + 16;
  if (name.size() < kIdSize || !name.starts_with(kIdPrefix)) return false;
  for (char c : name.substr(kIdPrefix.size(), 16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return name.size() == kIdSize || name[kIdSize] == '.';
}

// The writer of a scratch copy of this store's own; none for any other name, so that files that others keep in
// the root (whatever their names look like) are never taken for one.
std::optional<std::int64_t> scratch_writer(std::string_view name) {
  const std::size_t at = name.rfind(kScratchMark);
  if (at == std::string_view::npos || at == 0 || !store_written_name(name.substr(0, at))) return std::nullopt;
  auto pid = rt::leading_pid(name.substr(at + kScratchMark.size()));
  if (!pid || pid->rest.size() != 9 || pid->rest[0] != '-') return std::nullopt;
  for (char c : pid->rest.substr(1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return pid->pid;
}

// A file that becomes visible under its final name only once it is complete.
class PendingFile {
 public:
  explicit PendingFile(fs::path final_path) : final_(std::move(final_path)) {
    tmp_ = final_;
    tmp_ += std::string(kScratchMark) + std::to_string(::getpid()) + "-" + random_hex32().substr(0, 8);
  }
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && opened_) ::unlink(tmp_.c_str());
  }
  int open() {
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) return errno;
    opened_ = true;
    return 0;
  }
  int write(std::string_view data) { return write_all(fd_, data); }
  int flush() { return ::fsync(fd_) == 0 ? 0 : errno; }
  int commit() {
    if (::close(fd_) != 0) {
      fd_ = -1;
      return errno;
    }
    fd_ = -1;
    if (::rename(tmp_.c_str(), final_.c_str()) != 0) return errno;
    committed_ = true;
    return 0;
  }

 private:
  fs::path final_;
  fs::path tmp_;
  int fd_ = -1;
  bool opened_ = false;
  bool committed_ = false;
};

std::optional<std::string> name_extension(const std::optional<std::string>& display_name) {
  if (!display_name) return std::nullopt;
  auto ext = path_extension(fs::path(*display_name));
  // The file system ends a name at a NUL: an extension holding one would name a file other than the one written.
  if (ext && ext->find('\0') != std::string::npos) return std::nullopt;
  // Nor may the finished file's name read as a scratch copy's, which a later opening of the store would remove.
  if (ext && scratch_writer("drovik_0000000000000000." + *ext)) return std::nullopt;
  // Nor may it make the name of the file, or of its scratch copy, longer than a file system takes: a display name
  // such as a sentence holding a dot would otherwise fail the put.
  if (ext && kMintedIdSize + 1 + ext->size() + kMaxScratchSuffix > kNameMax) return std::nullopt;
  return ext;
}

std::optional<std::uint64_t> stat_size(const fs::path& p) {
  if (path_has_nul(p)) return std::nullopt;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// One read of at most 4096 bytes: the chunk (empty at the end), or the error number.
drovik::Result<std::string, int> read_chunk(int fd) {
  std::string buf(4096, '\0');
  ssize_t n;
  do {
    n = ::read(fd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return drovik::unexpected(errno);
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Whether `path` names something other than a regular file (a named pipe, a device, a socket): reading one may
// wait for as long as nobody writes to it, so its reads go to the blocking pool instead of holding a worker of
// the run time, every one of which a few such reads would otherwise take from all other work for good.
bool may_wait_for_a_writer(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// A descriptor shared with a job of the blocking pool: whichever side lets go of it last closes it, so a caller that
// gives up while the job runs leaks nothing.
struct OwnedFd {
  int fd;
  int err = 0;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

class FileChunkStream final : public ByteStream {
 public:
  FileChunkStream(int fd, fs::path path, bool on_pool) : fd_(fd), path_(std::move(path)), on_pool_(on_pool) {}
  ~FileChunkStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  rt::Task<std::optional<ByteItem>> next() override {
    if (fd_ < 0) co_return std::nullopt;
    drovik::Result<std::string, int> chunk = std::string();
    if (on_pool_) {
      // The descriptor stays open until the pool's read is over, even when this stream is dropped meanwhile.
      auto fd = std::make_shared<OwnedFd>(std::exchange(fd_, -1));
      auto reading = rt::Runtime::shared().spawn_blocking([fd] { return read_chunk(fd->fd); });
      chunk = co_await std::move(reading);
      fd_ = std::exchange(fd->fd, -1);
    } else {
      chunk = read_chunk(fd_);
    }
    if (!chunk || chunk->empty()) {
      ::close(fd_);
      fd_ = -1;
      if (chunk) co_return std::nullopt;
      co_return ByteItem(drovik::unexpected(DrovikError::request(
          "LocalFileContentStore: read error for " + shown(path_) + ": " + os_error(chunk.error()))));
    }
    co_return ByteItem(std::move(*chunk));
  }

 private:
  int fd_;
  fs::path path_;
  bool on_pool_;
};

}  // namespace

LlmResult<std::shared_ptr<LocalFileContentStore>> LocalFileContentStore::create(fs::path root) {
  if (int err = make_dirs(root)) {
    return drovik::unexpected(DrovikError::request("LocalFileContentStore: failed to create root " + shown(root) +
                                                   ": " + (path_has_nul(root) ? std::string(kNulInPath) : os_error(err))));
  }
  // What writers killed before their rename left (a live writer's copy stays).
  rt::remove_dead_scratch_files(root, &scratch_writer);
  return std::make_shared<LocalFileContentStore>(std::move(root));
}

std::string LocalFileContentStore::debug() const {
  std::size_t n;
  {
    std::lock_guard lk(mu_);
    n = index_.size();
  }
  return "LocalFileContentStore { root: " + rt::debug_quote(root_.string()) + ", index: " + std::to_string(n) +
         " entries }";
}

fs::path LocalFileContentStore::path_for(const std::string& id, const std::optional<std::string>& ext) const {
  fs::path p = root_ / id;
  if (ext) p += "." + *ext;
  return p;
}

void LocalFileContentStore::insert(std::string id, Entry e) {
  std::lock_guard lk(mu_);
  index_[std::move(id)] = std::move(e);
}

LlmResult<fs::path> LocalFileContentStore::lookup(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return drovik::unexpected(internal_store_error("LocalFileContentStore: handle '" + id + "' not found"));
  return it->second.path;
}

rt::Task<LlmResult<ContentHandle>> LocalFileContentStore::put(ContentBody body, ContentHint hint) {
  auto self = shared_from_this();
  if (auto* b = std::get_if<ContentBody::Bytes>(&body.v)) {
    DetectedContent d = detect_content_kind_from_bytes(std::string_view(b->data), hint.mime_type, hint.display_name);
    const ContentKind kind = hint.kind_hint.value_or(d.kind);
    std::optional<std::string> mime = hint.mime_type ? hint.mime_type : d.mime_type;
    std::optional<std::string> ext = extension_for_mime(mime);
    if (!ext) ext = name_extension(hint.display_name);
    std::string id = mint_content_id();
    fs::path path = path_for(id, ext);
    PendingFile f(path);
    int err = f.open();
    if (!err) err = f.write(b->data);
    if (!err) err = f.commit();
    if (err) {
      co_return drovik::unexpected(
          DrovikError::request("LocalFileContentStore: write failed for " + shown(path) + ": " + os_error(err)));
    }
    insert(id, Entry{path, true});
    co_return ContentHandle{std::move(id), kind, std::move(mime), b->data.size(), hint.display_name};
  }
  if (auto* lp = std::get_if<ContentBody::LocalPath>(&body.v)) {
    DetectedContent d = detect_content_kind_from_path(lp->path);
    const ContentKind kind = hint.kind_hint.value_or(d.kind);
    std::optional<std::string> mime = hint.mime_type ? hint.mime_type : d.mime_type;
    std::string id = mint_content_id();
    std::optional<std::uint64_t> size = stat_size(lp->path);
    if (!size) size = hint.byte_size;
    insert(id, Entry{lp->path, false});
    co_return ContentHandle{std::move(id), kind, std::move(mime), size,
                            display_name_or_path_name_lossy(hint.display_name, lp->path)};
  }
  if (auto* s = std::get_if<ContentBody::Stream>(&body.v)) {
    std::optional<std::string> ext = extension_for_mime(hint.mime_type);
    if (!ext) ext = name_extension(hint.display_name);
    std::string id = mint_content_id();
    fs::path path = path_for(id, ext);
    PendingFile f(path);
    if (int err = f.open()) {
      co_return drovik::unexpected(
          DrovikError::request("LocalFileContentStore: failed to create " + shown(path) + ": " + os_error(err)));
    }
    ByteStreamPtr stream = std::move(s->stream);
    while (stream) {
      auto awaited1 = stream->next();
      auto item = co_await std::move(awaited1);
      if (!item) break;
      if (!*item) co_return drovik::unexpected(std::move(*item).error());
      if (int err = f.write(**item)) {
        co_return drovik::unexpected(
            DrovikError::request("LocalFileContentStore: write failed for " + shown(path) + ": " + os_error(err)));
      }
    }
    int err = f.flush();
    if (!err) err = f.commit();
    if (err) {
      co_return drovik::unexpected(
          DrovikError::request("LocalFileContentStore: flush failed for " + shown(path) + ": " + os_error(err)));
    }
    std::optional<std::uint64_t> size = stat_size(path);
    insert(id, Entry{path, true});
    co_return ContentHandle{std::move(id), hint.kind_hint.value_or(ContentKind::Other), hint.mime_type, size,
                            hint.display_name};
  }
  co_return drovik::unexpected(DrovikError::unsupported(
      "LocalFileContentStore: only Bytes and LocalPath bodies are supported. Use InMemoryContentStore or a "
      "provider-file store for URL / ProviderFile references, or fetch the bytes first."));
}

rt::Task<LlmResult<ImageSource>> LocalFileContentStore::resolve(const ContentHandle& handle) {
  auto p = lookup(handle.id);
  if (!p) co_return drovik::unexpected(std::move(p).error());
  co_return ImageSource::file(std::move(*p));
}

rt::Task<LlmResult<std::string>> LocalFileContentStore::fetch_bytes(const ContentHandle& handle) {
  auto p = lookup(handle.id);
  if (!p) co_return drovik::unexpected(std::move(p).error());
  auto self = shared_from_this();
  drovik::Result<std::string, std::string> data = std::string();
  if (may_wait_for_a_writer(*p)) {
    auto reading = rt::Runtime::shared().spawn_blocking([path = *p] { return read_local_file(path); });
    data = co_await std::move(reading);
  } else {
    data = read_local_file(*p);
  }
  if (!data) {
    co_return drovik::unexpected(
        DrovikError::request("LocalFileContentStore: read failed for " + shown(*p) + ": " + data.error()));
  }
  co_return std::move(*data);
}

rt::Task<LlmResult<ByteStreamPtr>> LocalFileContentStore::fetch_stream(const ContentHandle& handle) {
  auto p = lookup(handle.id);
  if (!p) co_return drovik::unexpected(std::move(p).error());
  if (path_has_nul(*p)) {
    co_return drovik::unexpected(
        DrovikError::request("LocalFileContentStore: failed to open " + shown(*p) + ": " + std::string(kNulInPath)));
  }
  const bool on_pool = may_wait_for_a_writer(*p);
  auto opened = std::make_shared<OwnedFd>(-1);
  auto open_it = [path = *p, opened] {
    opened->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened->fd < 0) opened->err = errno;
  };
  if (on_pool) {
    // Opening a named pipe waits for a writer: on the pool, where a caller that gives up meanwhile leaves the
    // descriptor to the job, which closes it.
    auto opening = rt::Runtime::shared().spawn_blocking(open_it);
    co_await std::move(opening);
  } else {
    open_it();
  }
  const int fd = std::exchange(opened->fd, -1);
  const int err = opened->err;
  if (fd < 0) {
    co_return drovik::unexpected(
        DrovikError::request("LocalFileContentStore: failed to open " + shown(*p) + ": " + os_error(err)));
  }
  co_return ByteStreamPtr(std::make_unique<FileChunkStream>(fd, std::move(*p), on_pool));
}

rt::Task<LlmResult<void>> LocalFileContentStore::remove(const ContentHandle& handle) {
  std::lock_guard lk(mu_);
  auto it = index_.find(handle.id);
  if (it != index_.end()) {
    if (it->second.owned) ::unlink(it->second.path.c_str());
    index_.erase(it);
  }
  co_return LlmResult<void>{};
}


}  // namespace drovik::llm
