// Desktop entries read back the way a desktop session reads them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

// The entry's Exec key parsed to an argument vector by GIO, or nothing when
// GIO refuses the file.
std::optional<std::vector<std::string>> gio_exec_argv(const std::string& entry);

}  // namespace quillmere::testing
