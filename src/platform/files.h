// Small file helpers over POSIX, with failures as the system's own text.
#pragma once

#include <optional>
#include <string>

#include "platform/result.h"

namespace quillmere::files {

// "{description} (os error {code})", the way every system error reaches the user.
std::string os_error(int code);

std::optional<std::string> read_file(const std::string& path);
// Creates the folder and every missing parent (0777 less the umask).
Status create_dirs(const std::string& path);
// Writes the bytes to a new file beside path and renames it over path, so a
// failure at any point leaves the old file whole.
Status replace_file(const std::string& path, const std::string& bytes);
// The path made absolute against the working folder; unchanged when it is
// absolute already or the working folder is unknown.
std::string absolute_path(const std::string& path);
// File status, following symbolic links.
bool exists(const std::string& path);
bool is_directory(const std::string& path);

}  // namespace quillmere::files
