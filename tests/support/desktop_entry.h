// Desktop entries read back the way a desktop session reads them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

// The entry's Exec key parsed to an argument vector by GIO, or nothing when
// GIO refuses the file.
std::optional<std::vector<std::string>> gio_exec_argv(const std::string& entry);

// A user's desktop folders under `root`, as GIO reads them: share/applications
// holds an application named `name` that opens folders, the default for them
// in config/mimeapps.list, beside another that could open them too. Point
// XDG_DATA_HOME at root/share and XDG_CONFIG_HOME at root/config.
void write_folder_handler(const std::string& root, const std::string& name);

}  // namespace quillmere::testing
