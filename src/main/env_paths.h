// Reading the environment and joining paths: what every file that derives a
// path from the environment needs, and nothing of the settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// Joins b to the folder a: one "/" between them unless a ends with one; an
// empty a gives b alone.
std::string join_path(std::string_view a, std::string_view b);

// The variable's value; nothing when it is not set (set but empty is "").
std::optional<std::string> env_var(const char* name);

// HOME, else "/tmp".
std::string home_dir();

// The base directory rules: $XDG_DATA_HOME or $XDG_CONFIG_HOME when set to an
// absolute path, else ~/.local/share or ~/.config.
std::string xdg_data_home();
std::string xdg_config_home();
// $XDG_DATA_DIRS when set and not empty, else "/usr/local/share/:/usr/share/",
// split at ":"; only the absolute entries, in order.
std::vector<std::string> xdg_data_dirs();

}  // namespace quillmere
