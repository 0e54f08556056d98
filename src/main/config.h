// The settings record, its file helper.json, and the data and image folders
// derived from the environment. Nothing here is cached: each caller reads
// afresh.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quillmere {

struct Config {
  std::optional<std::string> outputDir;
  std::optional<std::string> ltxBin;
  std::optional<std::string> h3Bin;
  friend bool operator==(const Config&, const Config&) = default;
};

// QUILLMERE_DATA_DIR when set; otherwise, by the platform table, the Mac's
// Application Support folder or $XDG_DATA_HOME/quillmere (~/.local/share).
std::string data_dir();
// home + "Library/Application Support/Quillmere": the Mac's data folder, and
// where Linux builds kept it before.
std::string application_support_dir();
// Where the data folder follows XDG and no QUILLMERE_DATA_DIR is set, moves
// one left at the Application Support place into it, settings last, so that
// a crash at any point leaves every file whole and the next start finishes
// the move. Says what could not be moved. after_each runs after each step.
Status move_old_data_folder(const std::function<void()>& after_each = {});
std::string settings_path();
std::string suggested_image_folder();
std::string pictures_folder();

// Never fails: a missing or malformed file reads as nothing chosen. While
// the data folder has no settings file and one is left at the old place
// (move_old_data_folder could not move it), that one is read.
Config load_config();
// The exact text save_config writes.
std::string config_text(const Config& config);
// Parses a settings text strictly; nullopt when it is malformed.
std::optional<Config> parse_config(std::string_view text);
// Writes the file anew and renames it into place, so a failed save leaves
// the previous file whole. Fails with "{settings file}: {reason}".
Status save_config(const Config& config);
// The title of the alert that shows a failed save.
inline constexpr char kSaveFailedTitle[] = "Couldn't save the settings";

std::string display_path(std::string_view path);

}  // namespace quillmere
