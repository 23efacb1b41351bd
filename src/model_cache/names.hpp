// Checks on the names that become parts of paths under a cache root (repository ids, file names,
// revisions, commits and ETags): whatever the caller or a hub sends, a joined path never leaves
// its root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace drovik::model_cache {

// "name" or "owner/name"; each part of letters, digits, '-', '_' and '.', not "." or "..".
bool valid_repo_id(std::string_view repo_id);
// One or more '/'-separated parts, none empty, "." or ".."; no backslash, NUL or other control
// character; not absolute.
bool valid_relative_file(std::string_view name);
// A branch, tag or commit: '/'-separated parts of letters, digits, '-', '_' and '.', none "."/"..".
bool valid_revision(std::string_view revision);
// A commit id: 7 to 64 lower-case hexadecimal digits.
bool valid_commit(std::string_view commit);
// The ETag of a reply without quotes and weak marker, or None when what is left is not a safe
// single path part (letters, digits, '-', '_' and '.').
std::optional<std::string> normalise_etag(std::string_view etag);
// True when `path`, made lexically normal, lies strictly below `root` (also made normal).
bool stays_under(const std::filesystem::path& root, const std::filesystem::path& path);
// Removes the scratch copies "<path><mark><pid>" and "<path><mark><pid>-<n>" beside `path` whose writer process is
// gone (killed before its rename); a live writer's copy stays.
void remove_dead_scratch_copies(const std::filesystem::path& path, std::string_view mark);
// A scratch copy's name for one writer, "<path><mark><pid>-<n>": unique in the process too, so that writers of one
// path in this process (a download given up while its copy still runs, and the next one) never share a copy.
std::filesystem::path scratch_copy_path(const std::filesystem::path& path, std::string_view mark);

}  // namespace drovik::model_cache
