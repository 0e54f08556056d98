// Reading the environment and joining paths: what every file that derives a
// path from the environment needs, and nothing of the settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// Joins b to the folder a: one "/" between them unless a ends with one; an
// empty a gives b alone.
std::string join_path(std::string_view a, std::string_view b);

// The variable's value; nothing when it is not set (set but empty is "").
std::optional<std::string> env_var(const char* name);

// HOME, else "/tmp".
std::string home_dir();

}  // namespace quillmere
