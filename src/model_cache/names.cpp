/*
 * Vets the names that go into cache paths and builds the names of temporary copies. The four
 * validators accept or refuse a name whole, three of them through one splitting helper;
 * normalise_etag alone returns changed text. stays_under compares finished paths instead of names.
 * The last two functions share one name format, so a change to what scratch_copy_path builds must
 * be matched in what remove_dead_scratch_copies parses.
 */
#include "model_cache/names.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "runtime/scratch_files.hpp"

namespace drovik::model_cache {
namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

bool safe_part(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && std::all_of(part.begin(), part.end(), name_char);
}

// Calls ok on the text between slashes, left to right, and stops at the first refusal. Empty parts
// are passed on too: "/a", "a//b" and "a/" each yield one, so ok has to refuse an empty part to
// rule these out.
template <class F>
bool each_part(std::string_view text, F&& ok) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    const std::string_view part = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    if (!ok(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

bool valid_repo_id(std::string_view repo_id) {
  if (std::count(repo_id.begin(), repo_id.end(), '/') > 1) return false;
  return each_part(repo_id, safe_part);
}

bool valid_relative_file(std::string_view name) {
  return each_part(name, [](std::string_view part) {
    if (part.empty() || part == "." || part == "..") return false;
    return std::none_of(part.begin(), part.end(), [](char c) {
      // Without the cast, a signed char above 0x7f would be negative, fall below 0x20 and get
      // UTF-8 names refused.
      const auto u = static_cast<unsigned char>(c);
      return u < 0x20 || u == 0x7f || c == '\\';
    });
  });
}

bool valid_revision(std::string_view revision) { return each_part(revision, safe_part); }

bool valid_commit(std::string_view commit) {
  return commit.size() >= 7 && commit.size() <= 64 &&
         std::all_of(commit.begin(), commit.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> normalise_etag(std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  // The size test keeps a lone quote from counting as both ends; it stays and safe_part refuses
  // it. W/"ab" becomes ab.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  if (!safe_part(etag)) return std::nullopt;
  return std::string(etag);
}

bool stays_under(const std::filesystem::path& root, const std::filesystem::path& path) {
  const auto r = root.lexically_normal();
  const auto p = path.lexically_normal();
  auto ri = r.begin(), pi = p.begin();
  // Compared by whole components, so "/a/bc" does not count as below "/a/b".
  for (; ri != r.end(); ++ri, ++pi) {
    if (ri->empty() && std::next(ri) == r.end()) break;  // trailing separator of the root
    if (pi == p.end() || *ri != *pi) return false;
  }
  if (pi == p.end()) return false;
  // Normalising leaves ".." at the front of a relative path: root ".." and path "../../x" agree on
  // the first component and are refused here.
  for (; pi != p.end(); ++pi) {
    if (*pi == "..") return false;
  }
  return true;
}

void remove_dead_scratch_copies(const std::filesystem::path& path, std::string_view mark) {
  const std::string prefix = path.filename().string() + std::string(mark);
  rt::remove_dead_scratch_files(path.parent_path(), [&](std::string_view name) -> std::optional<std::int64_t> {
    if (!name.starts_with(prefix)) return std::nullopt;
    auto pid = rt::leading_pid(name.substr(prefix.size()));
    if (!pid) return std::nullopt;
    std::string_view rest = pid->rest;
    if (!rest.empty()) {
      // "-<n>": a writer's own number within its process.
      if (rest.size() < 2 || rest.front() != '-' ||
          !std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    }
    return pid->pid;
  });
}

std::filesystem::path scratch_copy_path(const std::filesystem::path& path, std::string_view mark) {
  static std::atomic<std::uint64_t> next{0};
  std::filesystem::path tmp = path;
  // Appending to the file name keeps the copy in the directory that remove_dead_scratch_copies
  // scans.
  tmp += std::string(mark) + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1) + 1);
  return tmp;
}

}  // namespace drovik::model_cache
