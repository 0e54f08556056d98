// Small file helpers over POSIX, with failures as the system's own text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/os_error.h"
#include "platform/result.h"

namespace quillmere::files {

std::optional<std::string> read_file(const std::string& path);
// Creates the folder and every missing parent (0777 less the umask).
Status create_dirs(const std::string& path);
// Writes the bytes to a new file beside path and renames it over path, so a
// failure at any point leaves the old file whole.
Status replace_file(const std::string& path, const std::string& bytes);
// The path made absolute against the working folder; unchanged when it is
// absolute already or the working folder is unknown.
std::string absolute_path(const std::string& path);
// Writes the bytes to path, creating or truncating it in place.
Status write_file(const std::string& path, const std::string& bytes);
// Opens path for appending, close-on-exec; creates it (0666 less the umask)
// only when asked.
Result<Fd> open_for_append(const std::string& path, bool create);
// Appends the text to an existing file; nothing is made when it is missing.
Status append_to_file(const std::string& path, const std::string& text);
// Renames path to old_path when it is larger than the limit.
void rotate_if_larger(const std::string& path, const std::string& old_path, uint64_t limit);
// Removes the file (or the link itself); a missing file is not a failure.
Status remove_file(const std::string& path);
// The names in the folder, "." and ".." left out, in the order the system
// lists them; fails with the reason it cannot be listed.
Result<std::vector<std::string>> read_dir(const std::string& dir);
// The same, empty when it cannot be listed.
std::vector<std::string> list_dir(const std::string& dir);
// Moves the folder `from` to `to`, so that every file is always whole in one
// of the two: in one rename when nothing is at `to` yet, otherwise entry by
// entry, `last` after all others, each entry in one rename (across file
// systems a file is copied beside its new place, renamed into it, and only
// then removed from `from`). An entry that `to` already holds keeps its own
// there, and `from` keeps its copy unless it is the same bytes. `from` is
// removed once empty. A symbolic link to a folder at `from` is followed: what
// the folder holds moves, and the link stays. after_each runs after each
// entry (or the whole folder) has moved. Nothing happens when `from` is not
// a folder. Fails when `from` cannot be listed, or an entry cannot be moved
// or removed.
Status move_folder(const std::string& from, const std::string& to, std::string_view last,
                   const std::function<void()>& after_each = {});
// File status, following symbolic links.
bool exists(const std::string& path);
bool is_directory(const std::string& path);

}  // namespace quillmere::files
