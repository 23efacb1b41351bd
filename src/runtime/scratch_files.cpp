/*
 * Supports stores that write a file under a temporary name and rename it into place. The cleanup
 * pass walks one directory, asks the caller's callback for the process id in each name, and probes
 * that id before deleting. The remaining helpers settle where a write lands and how a file is
 * opened, working from lstat, stat or the open descriptor. No state is shared between calls, and
 * failures come back as return values or errno codes.
 */
#include "runtime/scratch_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

namespace drovik::rt {

bool process_gone(std::int64_t pid) {
  // 0 and negative ids name process groups for kill(), never one writer.
  if (pid <= 0 || pid > INT_MAX) return true;
  // Signal 0 delivers nothing and only checks that the target exists. EPERM means it does, so
  // ESRCH alone counts as gone.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::optional<LeadingPid> leading_pid(std::string_view text) {
  std::size_t n = 0;
  std::int64_t pid = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    // Ten digits suffice for INT_MAX (2147483647) and cannot overflow the 64-bit sum. Leading
    // zeros count towards the ten.
    if (n == 10) return std::nullopt;  // longer than any process id
    pid = pid * 10 + (text[n] - '0');
    ++n;
  }
  if (n == 0 || pid <= 0 || pid > INT_MAX) return std::nullopt;
  return LeadingPid{pid, text.substr(n)};
}

std::size_t remove_dead_scratch_files(const std::filesystem::path& dir,
                                      const std::function<std::optional<std::int64_t>(std::string_view)>& writer_of) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const std::optional<std::int64_t> pid = writer_of(name);
    // An id since reused by another process counts as live, so its file stays.
    if (!pid || !process_gone(*pid)) continue;
    std::error_code type_ec;
    // Looks at the link itself, so a link to a directory is still removed.
    const fs::file_status st = it->symlink_status(type_ec);
    if (type_ec || fs::is_directory(st)) continue;
    std::error_code rm_ec;
    if (fs::remove(it->path(), rm_ec) && !rm_ec) ++removed;
  }
  return removed;
}

std::optional<std::filesystem::path> link_target(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  // A chain of 40 links resolves, since the last pass only has to find a non-link; a 41st link
  // gives none.
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    // The spare byte exposes a link that grew after lstat: for size 5 the buffer is 6, and reading
    // 6 bytes counts as truncated.
    std::string buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return p;
    buf.resize(static_cast<std::size_t>(n));
    const std::filesystem::path link(buf);
    // A relative target is resolved from the link's own directory: /a/b pointing to c gives /a/c.
    p = link.is_absolute() || !p.has_parent_path() ? link : p.parent_path() / link;
  }
  return std::nullopt;
}

bool is_special_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

int open_regular_file(const std::filesystem::path& path, int& err) {
  err = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : 0;
    ::close(fd);
    return -1;
  }
  // The reads of a regular file never wait; the flag is cleared so that nothing after depends on that.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

int write_into(const std::filesystem::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  // A reader of a pipe is there now: from here on a full pipe waits for it, as a plain write would.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    // A write may take only part of the data, so the next one resumes at `done`.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) {
      err = EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  return err;
}

}  // namespace drovik::rt
