// The settings record, its file helper.json, and every path derived from the
// environment. Nothing here is cached: each caller reads afresh.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

struct Config {
  std::optional<std::string> outputDir;
  std::optional<std::string> ltxBin;
  std::optional<std::string> h3Bin;
  friend bool operator==(const Config&, const Config&) = default;
};

// Joins b to the folder a: one "/" between them unless a ends with one; an
// empty a gives b alone.
std::string join_path(std::string_view a, std::string_view b);

// The variable's value; nothing when it is not set (set but empty is "").
std::optional<std::string> env_var(const char* name);

std::string home_dir();
std::string data_dir();
std::string settings_path();
std::string suggested_image_folder();
std::string pictures_folder();

// Never fails: a missing or malformed file reads as nothing chosen.
Config load_config();
// The exact text save_config writes.
std::string config_text(const Config& config);
// Parses a settings text strictly; nullopt when it is malformed.
std::optional<Config> parse_config(std::string_view text);
// Never reports a failure; a failed save leaves the previous file whole.
void save_config(const Config& config);

std::string display_path(std::string_view path);

}  // namespace quillmere
