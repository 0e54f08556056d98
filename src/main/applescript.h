// Native dialogs as short AppleScript programs run by the system's script
// runner. Each call blocks its thread until the user answers, so they are
// used from worker threads only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere {

// The script's output, trimmed; nothing when the runner cannot start, the
// script fails, or the user cancels. `env` is set for the runner.
std::optional<std::string> run_osascript(
    const std::string& script, const std::vector<std::pair<std::string, std::string>>& env = {});
// Ends every dialog still on screen and any started later: the program is
// quitting and nobody would read the answer. Waits only a short while.
void close_dialogs();
std::string applescript_quote(std::string_view text);

std::string alert_script(std::string_view title, std::string_view message);
void show_alert(std::string_view title, std::string_view message);

std::string choose_folder_script(std::string_view prompt, std::string_view start_folder);
// The chosen folder without trailing slashes, or nothing when cancelled. A
// folder whose name is not UTF-8 is refused with an alert, as a cancel.
std::string folder_name_not_utf8_message(std::string_view folder);
std::optional<std::string> choose_folder(std::string_view prompt, const std::string& start_folder);

}  // namespace quillmere
