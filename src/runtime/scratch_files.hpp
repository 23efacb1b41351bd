// Scratch copies of files written atomically (written under a temporary name, then renamed into place): a writer
// that is killed in between leaves its copy behind. The copy's name carries the writer's process id, so that the
// next one to open the store can tell a dead writer's copy, which it removes, from a live writer's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace drovik::rt {

// Whether no process of this id exists (a live process of another user counts as existing).
bool process_gone(std::int64_t pid);

// The decimal process id that starts `text` and the rest after it; none when `text` starts with no digit or
// the number is no process id.
struct LeadingPid {
  std::int64_t pid = 0;
  std::string_view rest;
};
std::optional<LeadingPid> leading_pid(std::string_view text);

// Removes the files and links (never directories) in `dir` for which `writer_of(name)` gives a process id that no
// longer runs. Returns how many it removed; a directory that cannot be read, or a file that cannot be removed,
// is passed over.
std::size_t remove_dead_scratch_files(const std::filesystem::path& dir,
                                      const std::function<std::optional<std::int64_t>(std::string_view)>& writer_of);

// The file that `path` names: symbolic links are followed to the file the last one points to (which need not exist
// yet), so that a file written atomically through a link replaces the linked file instead of putting a file in the
// link's place. None for links that go round in a loop, as opening the path would find (ELOOP).
std::optional<std::filesystem::path> link_target(const std::filesystem::path& path);

// Whether `path` (a link target) names something that is neither a regular file nor a directory: a device, a named
// pipe, a socket. Content meant for it is written into it (write_into): a copy renamed into its place would remove
// the node itself (as root, /dev/null for everyone).
bool is_special_file(const std::filesystem::path& path);
// Writes `data` into the existing file `path` in place: 0, or the errno of the failure. A named pipe that no
// process reads fails at once (ENXIO) instead of waiting for a reader.
int write_into(const std::filesystem::path& path, std::string_view data);

// Opens `path` for reading when it names a regular file (a link is followed): the descriptor, or -1 with `err` the
// errno of the failure (EISDIR for a directory), or 0 for a named pipe, a device or a socket, whose reading would
// wait for a writer or never end. The opening itself never waits for a pipe's writer.
int open_regular_file(const std::filesystem::path& path, int& err);

}  // namespace drovik::rt
