#include "memory/backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>

#include "runtime/log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/scratch_files.hpp"
#include "runtime/util.hpp"

namespace drovik::memory {

namespace {
constexpr const char* kJsonlTarget = "drovik_memory::backends::jsonl";
constexpr const char* kRetryTarget = "drovik_memory::retry";

std::vector<StoredEntry> band_matches(const EntryMap& map, const std::vector<std::string>& bands,
                                      std::uint64_t limit) {
  std::vector<StoredEntry> out;
  for (const auto& [id, e] : map) {
    if (out.size() >= limit) break;
    if (bands_match(e.bands, bands)) out.push_back(e);
  }
  return out;
}

std::vector<StoredEntry> all_entries(const EntryMap& map) {
  std::vector<StoredEntry> out;
  out.reserve(map.size());
  for (const auto& [id, e] : map) out.push_back(e);
  return out;
}
}  // namespace

rt::Task<MemResult<bool>> MemoryBackend::is_empty() {
  auto n = co_await len();
  if (!n) co_return unexpected(std::move(n).error());
  co_return *n == 0;
}

// ---- in memory --------------------------------------------------------------------------------

rt::Task<MemResult<std::optional<std::vector<MemoryResult>>>> MemoryBackend::search_scored(ScoredSearch) {
  co_return std::optional<std::vector<MemoryResult>>{};
}

namespace {

// Store positions of the first `limit` entries that share a band with the query, in store order.
std::vector<std::uint32_t> band_hits(const InMemoryBackend::Store& s, const std::vector<std::string>& bands,
                                     std::uint64_t limit) {
  std::vector<std::uint32_t> out;
  const std::size_t n = s.entries.size();
  if (limit == 0 || n == 0) return out;
  const PackedBands qp = pack_bands(bands);
  if (!qp.exact) {
    for (std::size_t i = 0; i < n && out.size() < limit; ++i)
      if (bands_match(s.entries[i].bands, bands)) out.push_back(static_cast<std::uint32_t>(i));
    return out;
  }
  const BandRow q = query_band_row(qp);
  const BandRow* rows = s.rows.data();
  // Blocks of 64 entries: one word of match bits each, read in order.
  for (std::size_t base = 0; base < n; base += 64) {
    const std::size_t m = std::min<std::size_t>(64, n - base);
    std::uint64_t hit = 0;
    for (std::size_t j = 0; j < m; ++j) hit |= static_cast<std::uint64_t>(rows_match(rows[base + j], q)) << j;
    if (s.text_band_count != 0)
      for (std::size_t j = 0; j < m; ++j)
        if (s.text_bands[base + j] && bands_match(s.entries[base + j].bands, bands)) hit |= std::uint64_t(1) << j;
    for (; hit != 0; hit &= hit - 1) {
      out.push_back(static_cast<std::uint32_t>(base + static_cast<std::size_t>(std::countr_zero(hit))));
      if (out.size() >= limit) return out;
    }
  }
  return out;
}

}  // namespace

rt::Task<MemResult<void>> InMemoryBackend::put(StoredEntry entry) {
  const PackedBands packed = pack_bands(entry.bands);
  const BandRow row = entry_band_row(packed);
  const EntryDigest digest = digest_of(entry);
  const std::uint8_t text_bands = packed.exact ? 0 : 1;
  auto g = co_await store_->write();
  auto [it, fresh] = g->index.try_emplace(entry.id, g->entries.size());
  if (fresh) {
    g->rows.push_back(row);
    g->digests.push_back(digest);
    g->text_bands.push_back(text_bands);
    g->entries.push_back(std::move(entry));
  } else {
    const std::size_t at = it->second;
    g->rows[at] = row;
    g->digests[at] = digest;
    g->text_band_count -= g->text_bands[at];
    g->text_bands[at] = text_bands;
    g->entries[at] = std::move(entry);
  }
  g->text_band_count += text_bands;
  co_return MemResult<void>{};
}

rt::Task<MemResult<std::optional<StoredEntry>>> InMemoryBackend::get(const std::string& id) {
  auto g = co_await store_->read();
  auto it = g->index.find(id);
  if (it == g->index.end()) co_return std::optional<StoredEntry>{};
  co_return std::optional<StoredEntry>(g->entries[it->second]);
}

rt::Task<MemResult<bool>> InMemoryBackend::remove(const std::string& id) {
  auto g = co_await store_->write();
  auto it = g->index.find(id);
  if (it == g->index.end()) co_return false;
  std::size_t at = it->second;
  g->index.erase(it);
  g->text_band_count -= g->text_bands[at];
  if (at + 1 != g->entries.size()) {
    g->rows[at] = g->rows.back();
    g->digests[at] = g->digests.back();
    g->text_bands[at] = g->text_bands.back();
    g->entries[at] = std::move(g->entries.back());
    g->index[g->entries[at].id] = at;
  }
  g->rows.pop_back();
  g->digests.pop_back();
  g->text_bands.pop_back();
  g->entries.pop_back();
  co_return true;
}

rt::Task<MemResult<std::vector<StoredEntry>>> InMemoryBackend::list() {
  auto g = co_await store_->read();
  co_return g->entries;
}

rt::Task<MemResult<std::uint64_t>> InMemoryBackend::len() {
  auto g = co_await store_->read();
  co_return static_cast<std::uint64_t>(g->entries.size());
}

rt::Task<MemResult<std::vector<StoredEntry>>> InMemoryBackend::search_by_bands(const std::vector<std::string>& bands,
                                                                               std::uint64_t limit) {
  auto g = co_await store_->read();
  std::vector<StoredEntry> out;
  for (std::uint32_t i : band_hits(*g, bands, limit)) out.push_back(g->entries[i]);
  co_return out;
}

rt::Task<MemResult<std::optional<std::vector<MemoryResult>>>> InMemoryBackend::search_scored(ScoredSearch search) {
  auto g = co_await store_->read();
  std::vector<std::uint32_t> picked;
  if (!search.query.local) picked = band_hits(*g, search.bands, search.candidates);
  const bool all = picked.empty();
  co_return std::optional<std::vector<MemoryResult>>(rank_stored(g->entries.data(), g->digests.data(),
                                                                 all ? nullptr : picked.data(),
                                                                 all ? g->entries.size() : picked.size(),
                                                                 search.query, search.limit, search.filter));
}

// ---- JSON lines -------------------------------------------------------------------------------

namespace {

std::string errno_text(int e) {
  std::string s = std::strerror(e);
  return s + " (os error " + std::to_string(e) + ")";
}

bool is_white(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence at the start (s non-empty, valid UTF-8) and its code point.
std::size_t cp_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

std::string_view trim_white(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::uint32_t cp;
    std::size_t n = cp_at(s, b, cp);
    if (!is_white(cp)) break;
    b += n;
  }
  s.remove_prefix(b);
  // From the end: step back over continuation bytes to the start of the last character.
  while (!s.empty()) {
    std::size_t st = s.size() - 1;
    while (st > 0 && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80) --st;
    std::uint32_t cp;
    cp_at(s, st, cp);
    if (!is_white(cp)) break;
    s = s.substr(0, st);
  }
  return s;
}

MemResult<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(MemoryError::io(errno_text(errno)));
    }
    if (n == 0) return unexpected(MemoryError::io("failed to write whole buffer"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

MemResult<EntryMap> read_entries(const std::string& path) {
  EntryMap map;
  struct stat st{};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return map;
  // A device, a named pipe or a socket holds no stored entries: reading one would wait for a writer or never end.
  // The store starts empty and its writes go into the node.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return map;
  int err = 0;
  int fd = rt::open_regular_file(path, err);
  if (fd < 0 && err == 0) return map;  // replaced by such a node since the look above
  if (fd < 0) return unexpected(MemoryError::io(errno_text(err)));
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return unexpected(MemoryError::io(errno_text(e)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!rt::is_valid_utf8(content)) return unexpected(MemoryError::io("stream did not contain valid UTF-8"));
  std::size_t pos = 0, line_no = 0;
  std::string_view all(content);
  while (pos < all.size()) {
    ++line_no;
    std::size_t nl = all.find('\n', pos);
    std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? all.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white(line);
    if (line.empty()) continue;
    auto e = parse_stored_entry(line);
    if (!e) {
      log::event(kJsonlTarget, log::Level::Warn, "skipping invalid JSONL line",
                 {{"line", static_cast<std::uint64_t>(line_no)}, {"error", e.error()}});
      continue;
    }
    std::string id = e->id;
    map.insert_or_assign(std::move(id), std::move(*e));
  }
  return map;
}

// The entries of the file, also none for a file that does not exist yet.
MemResult<EntryMap> load_file(const std::string& path) {
  auto map = read_entries(path);
  if (map)
    log::event(kJsonlTarget, log::Level::Debug, "JSONL backend initialized",
               {{"path", path}, {"count", static_cast<std::uint64_t>(map->size())}});
  return map;
}

// A path with a NUL byte would name a different file once handed to the system.
MemResult<void> check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return unexpected(MemoryError::io("file name contained an unexpected NUL byte"));
  return {};
}

MemResult<void> append_line(const std::string& path, const std::string& line) {
  if (auto ok = check_path(path); !ok) return ok;
  // A named pipe opened for reading and writing would be its own reader: a line longer than the pipe holds waits
  // for ever, a shorter one vanishes unread at the close. Written into as a rewrite writes it, a pipe nobody reads
  // is refused at once.
  if (const auto linked = rt::link_target(path); linked && rt::is_special_file(*linked)) {
    if (const int e = rt::write_into(*linked, line); e != 0) return unexpected(MemoryError::io(errno_text(e)));
    return {};
  }
  // Read access is for the look at the last byte below; a file that may only be written is appended to unread.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(MemoryError::io(errno_text(errno)));
  // A writer stopped in the middle of an append leaves a last line without its line feed. The new line must not
  // run on from it, or the next open skips both: end that line first.
  struct stat st{};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  auto r = last == '\n' ? write_all(fd, line) : write_all(fd, "\n" + line);
  if (::close(fd) != 0 && r) return unexpected(MemoryError::io(errno_text(errno)));
  return r;
}

// The scratch copies of the store at `path` are named ".NAME.tmp.<writer's process id>.<sequence number>".
std::string scratch_prefix(const std::filesystem::path& p) { return "." + p.filename().string() + ".tmp."; }

// Removes the scratch copies that writers killed while rewriting the store left beside it; those of a live
// writer (another process writing now) stay.
void remove_dead_writers_copies(const std::string& path) {
  const std::filesystem::path p = rt::link_target(path).value_or(std::filesystem::path(path));
  const std::string prefix = scratch_prefix(p);
  rt::remove_dead_scratch_files(p.parent_path(), [&](std::string_view name) -> std::optional<std::int64_t> {
    if (!name.starts_with(prefix)) return std::nullopt;
    auto pid = rt::leading_pid(name.substr(prefix.size()));
    if (!pid || pid->rest.size() < 2 || pid->rest[0] != '.') return std::nullopt;
    if (!std::all_of(pid->rest.begin() + 1, pid->rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return pid->pid;
  });
}

// Writes `data` to a fresh temporary file beside the file `path` names (mode 0600), flushes it to the disk and
// renames it over that file, so that a reader sees the old or the whole new content. Through a symbolic link the
// linked file is replaced, as appending to the path writes it, not the link.
MemResult<void> replace_file(const std::string& path, const std::string& data) {
  if (auto ok = check_path(path); !ok) return ok;
  static std::atomic<std::uint64_t> seq{0};
  const std::optional<std::filesystem::path> linked = rt::link_target(path);
  if (!linked) return unexpected(MemoryError::io(errno_text(ELOOP)));
  const std::filesystem::path& p = *linked;
  if (rt::is_special_file(p)) {
    if (const int e = rt::write_into(p, data); e != 0) return unexpected(MemoryError::io(errno_text(e)));
    return {};
  }
  std::string tmp = (p.parent_path() / (scratch_prefix(p) + std::to_string(::getpid()) + "." +
                                        std::to_string(seq.fetch_add(1))))
                        .string();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(MemoryError::io(errno_text(errno)));
  auto r = write_all(fd, data);
  if (r && ::fsync(fd) != 0) r = unexpected(MemoryError::io(errno_text(errno)));
  if (::close(fd) != 0 && r) r = unexpected(MemoryError::io(errno_text(errno)));
  if (r && ::rename(tmp.c_str(), p.c_str()) != 0) r = unexpected(MemoryError::io(errno_text(errno)));
  if (!r) ::unlink(tmp.c_str());
  return r;
}

// Runs `f` on the blocking pool. Callers pass a named function object: closures created inside a
// co_await expression are destroyed twice by this compiler.
template <class F>
rt::Task<std::invoke_result_t<F>> on_pool(F f) {
  try {
    auto task = rt::Runtime::shared().spawn_blocking(std::move(f));
    co_return co_await std::move(task);
  } catch (...) {
    if (rt::detail::is_cancellation(std::current_exception())) throw;
    co_return unexpected(MemoryError::io("background task failed"));
  }
}

}  // namespace

MemResult<std::shared_ptr<JsonlBackend>> JsonlBackend::open_now(const std::string& path) {
  if (check_path(path)) remove_dead_writers_copies(path);
  auto map = load_file(path);
  if (!map) return unexpected(std::move(map).error());
  auto b = std::make_shared<JsonlBackend>(path);
  b->map_ = std::make_shared<rt::RwCell<EntryMap>>(std::move(*map));
  return b;
}

rt::Task<MemResult<std::shared_ptr<JsonlBackend>>> JsonlBackend::open(std::string path) {
  auto job = [path = std::move(path)]() -> MemResult<std::shared_ptr<JsonlBackend>> { return open_now(path); };
  auto task = on_pool(std::move(job));
  co_return co_await std::move(task);
}

namespace {

std::string file_text(const EntryMap& map) {
  std::string buf;
  for (const auto& [id, e] : map) {
    buf += stored_entry_json(e);
    buf += '\n';
  }
  return buf;
}

using FileStep = std::function<MemResult<void>()>;
// Told, still under the lock, whether the file step succeeded.
using FileSettle = std::function<void(bool)>;

rt::Task<void> file_step_body(std::shared_ptr<rt::RwCell<EntryMap>> map, rt::RwCell<EntryMap>::WriteGuard g,
                              FileStep step, FileSettle settle, rt::OneShotSender<MemResult<void>> tx) {
  auto task = on_pool(std::move(step));
  MemResult<void> r = co_await std::move(task);
  settle(r.has_value());
  { auto released = std::move(g); }
  map.reset();
  tx.send(std::move(r));
}

rt::Task<MemResult<void>> file_step_result(rt::OneShotReceiver<MemResult<void>> rx) {
  auto got = co_await rx.recv();
  if (!got) co_return unexpected(MemoryError::io("background task failed"));
  co_return std::move(*got);
}

// Brings the file up to a change already made to the map. The step is started here, before the caller's next
// suspension, and runs to its end under the lock it is given even when the caller stops waiting for it: a
// cancelled put or delete has changed the map, and the file must not keep the old content (a deleted entry
// would come back at the next open, an added one would be lost).
rt::Task<MemResult<void>> finish_file_step(std::shared_ptr<rt::RwCell<EntryMap>> map,
                                           rt::RwCell<EntryMap>::WriteGuard g, FileStep step, FileSettle settle) {
  auto ch = rt::oneshot_channel<MemResult<void>>();
  rt::Runtime::shared().spawn(
      file_step_body(std::move(map), std::move(g), std::move(step), std::move(settle), std::move(ch.tx)));
  return file_step_result(std::move(ch.rx));
}

// Told, under the read lock and the rewrite permit, whether the rewrite of the map it is shown succeeded.
using RewriteSettle = std::function<void(bool, const EntryMap&)>;

rt::Task<void> rewrite_body(std::shared_ptr<rt::RwCell<EntryMap>> map, rt::RwCell<EntryMap>::ReadGuard g,
                            std::shared_ptr<rt::Semaphore> rewriting, std::string path, RewriteSettle settle,
                            rt::OneShotSender<MemResult<void>> tx) {
  MemResult<void> r;
  {
    // Readers share the lock with the rewrite; changes wait until it ends, so the map written stays the map.
    auto held = std::move(g);
    auto permit = co_await rewriting->acquire();
    FileStep step = [path = std::move(path), buf = file_text(*held)]() { return replace_file(path, buf); };
    auto task = on_pool(std::move(step));
    r = co_await std::move(task);
    settle(r.has_value(), *held);
  }
  map.reset();
  rewriting.reset();
  tx.send(std::move(r));
}

// Rewrites the file whole after a change made to the map under `g`, which becomes a read lock: the rewrite holds
// only that, so reads go on, and a change queued meanwhile (a delete of the same id, say) waits until the rewrite
// has settled what the file lacks instead of slipping in before the rewrite has even begun. As with
// finish_file_step, the rewrite is started before the caller's next suspension and runs to its end when the caller
// stops waiting for it.
rt::Task<MemResult<void>> finish_rewrite(std::shared_ptr<rt::RwCell<EntryMap>> map,
                                         std::shared_ptr<rt::Semaphore> rewriting, rt::RwCell<EntryMap>::WriteGuard g,
                                         std::string path, RewriteSettle settle) {
  auto ch = rt::oneshot_channel<MemResult<void>>();
  auto read = std::move(g).downgrade();
  rt::Runtime::shared().spawn(rewrite_body(std::move(map), std::move(read), std::move(rewriting), std::move(path),
                                           std::move(settle), std::move(ch.tx)));
  return file_step_result(std::move(ch.rx));
}

}  // namespace

rt::Task<MemResult<void>> JsonlBackend::put(StoredEntry entry) {
  // Refused before the map takes it: the file could not give it back at the next open.
  if (auto refused = unreadable_when_stored(entry)) co_return unexpected(std::move(*refused));
  // The write lock is held through an append, so that file order follows map order.
  auto g = co_await map_->write();
  bool replaced = g->contains(entry.id);
  std::string line = stored_entry_json(entry) + "\n";
  std::string id = entry.id;
  lag_->unsaved_removals.erase(id);
  g->insert_or_assign(std::move(id), std::move(entry));
  // A file that lags behind the map (an earlier write failed) is written whole: an appended line would leave it
  // without the earlier change.
  if (replaced || lag_->behind) {
    RewriteSettle settle = [lag = lag_](bool ok, const EntryMap&) {
      if (ok) *lag = FileLag{};
      else lag->behind = true;
    };
    auto finishing = finish_rewrite(map_, rewriting_, std::move(g), path_, std::move(settle));
    co_return co_await std::move(finishing);
  }
  FileStep step = [path = path_, line = std::move(line)]() { return append_line(path, line); };
  FileSettle settle = [lag = lag_](bool ok) {
    if (!ok) lag->behind = true;
  };
  auto finishing = finish_file_step(map_, std::move(g), std::move(step), std::move(settle));
  co_return co_await std::move(finishing);
}

rt::Task<MemResult<std::optional<StoredEntry>>> JsonlBackend::get(const std::string& id) {
  auto g = co_await map_->read();
  auto it = g->find(id);
  if (it == g->end()) co_return std::optional<StoredEntry>{};
  co_return std::optional<StoredEntry>(it->second);
}

rt::Task<MemResult<bool>> JsonlBackend::remove(const std::string& id) {
  auto g = co_await map_->write();
  // An id no longer in the map whose removal the file still lacks (the rewrite of the delete that removed it
  // failed) is removed from the file now: a retried delete must not leave the entry to come back at the next open.
  if (g->erase(id) == 0 && !lag_->unsaved_removals.contains(id)) co_return false;
  RewriteSettle settle = [lag = lag_, id](bool ok, const EntryMap& map) {
    if (ok) {
      *lag = FileLag{};
    } else {
      lag->behind = true;
      // An id put back since its removal is no removal that the file lacks.
      if (!map.contains(id)) lag->unsaved_removals.insert(id);
    }
  };
  auto finishing = finish_rewrite(map_, rewriting_, std::move(g), path_, std::move(settle));
  auto r = co_await std::move(finishing);
  if (!r) co_return unexpected(std::move(r).error());
  co_return true;
}

rt::Task<MemResult<std::vector<StoredEntry>>> JsonlBackend::list() {
  auto g = co_await map_->read();
  co_return all_entries(*g);
}

rt::Task<MemResult<std::uint64_t>> JsonlBackend::len() {
  auto g = co_await map_->read();
  co_return static_cast<std::uint64_t>(g->size());
}

rt::Task<MemResult<std::vector<StoredEntry>>> JsonlBackend::search_by_bands(const std::vector<std::string>& bands,
                                                                            std::uint64_t limit) {
  auto g = co_await map_->read();
  co_return band_matches(*g, bands, limit);
}

// ---- retry ------------------------------------------------------------------------------------

std::uint64_t RetryMemoryBackend::pause_ms(std::uint32_t attempt) const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t pow = attempt >= 64 ? kMax : (std::uint64_t(1) << attempt);
  std::uint64_t d = config_.initial_delay_ms;
  std::uint64_t prod = (d != 0 && pow > kMax / d) ? kMax : d * pow;
  return std::min(prod, config_.max_delay_ms);
}

namespace {
template <class R, class F>
rt::Task<R> retry_loop(const RetryMemoryBackend* self, const char* op, F make) {
    for (std::uint32_t a = 0;; ++a) {
      R r = co_await make();
      if (r || a >= self->config().max_retries) co_return r;
      std::uint64_t pause = self->pause_ms(a);
      std::string msg = std::string("memory backend ") + op + ": retrying after " + std::to_string(pause) +
                        "ms, attempt " + std::to_string(a + 1) + "/" + std::to_string(self->config().max_retries);
      log::event(kRetryTarget, log::Level::Warn, msg,
                 {{"attempt", a + 1}, {"max_retries", self->config().max_retries}, {"delay_ms", pause},
                  {"error", r.error().to_string()}});
      if (pause > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Durations beyond the clock's range wait as long as the clock allows.
        auto ms = std::min<std::uint64_t>(pause, std::uint64_t(1) << 40);
        timer.expires_after(std::chrono::milliseconds(ms));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
}
}  // namespace

template <class F>
auto RetryMemoryBackend::retry_op(const char* op, F make) {
  using R = typename std::invoke_result_t<F>::value_type;
  return retry_loop<R>(this, op, std::move(make));
}

rt::Task<MemResult<void>> RetryMemoryBackend::put(StoredEntry entry) {
  auto call = [this, &entry] { return inner_->put(entry); };
  auto task = retry_op("put", std::move(call));
  co_return co_await std::move(task);
}
rt::Task<MemResult<std::optional<StoredEntry>>> RetryMemoryBackend::get(const std::string& id) {
  auto call = [this, &id] { return inner_->get(id); };
  auto task = retry_op("get", std::move(call));
  co_return co_await std::move(task);
}
// An attempt whose delete went out but whose reply was lost may have removed the entry: a later attempt that finds
// nothing to delete then answers true, as the call did delete it. One that failed before its delete went out leaves
// the answer to the attempts after it.
rt::Task<MemResult<bool>> RetryMemoryBackend::remove(const std::string& id) {
  auto sent = std::make_shared<bool>(false);
  auto call = [this, &id, sent]() -> rt::Task<MemResult<bool>> {
    auto attempt = inner_->remove(id);
    MemResult<bool> r = co_await std::move(attempt);
    if (r) {
      if (!*r && *sent) co_return true;
    } else if (r.error().maybe_applied) {
      *sent = true;
    } else if (*sent) {
      r.error().maybe_applied = true;  // an outer retry must not deny it either
    }
    co_return r;
  };
  auto task = retry_op("delete", std::move(call));
  co_return co_await std::move(task);
}
rt::Task<MemResult<std::vector<StoredEntry>>> RetryMemoryBackend::list() {
  auto call = [this] { return inner_->list(); };
  auto task = retry_op("list", std::move(call));
  co_return co_await std::move(task);
}
rt::Task<MemResult<std::uint64_t>> RetryMemoryBackend::len() {
  auto call = [this] { return inner_->len(); };
  auto task = retry_op("len", std::move(call));
  co_return co_await std::move(task);
}
rt::Task<MemResult<std::vector<StoredEntry>>> RetryMemoryBackend::search_by_bands(const std::vector<std::string>& bands,
                                                                                  std::uint64_t limit) {
  auto call = [this, &bands, limit] { return inner_->search_by_bands(bands, limit); };
  auto task = retry_op("search_by_bands", std::move(call));
  co_return co_await std::move(task);
}

}  // namespace drovik::memory
