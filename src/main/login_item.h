// Start at login: a file whose existence is the setting. On a Mac it is a
// per-user launch agent; on Linux an XDG autostart desktop entry (the
// platform table picks the form).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "main/app.h"

namespace quillmere {

std::string launch_agent_path();
std::string escape_plist_text(std::string_view text);
std::string launch_agent_text(std::string_view bundle_path);
// The bundle folder three levels above the executable, when it ends in ".app".
std::optional<std::string> application_bundle_path(std::string_view executable);

// The autostart entry: $XDG_CONFIG_HOME/autostart/<identifier>.desktop, with
// ~/.config when the variable is unset or not absolute.
std::string autostart_path();
// One argument of an Exec key, quoted by the desktop entry rules when it holds
// a reserved character, with "%" doubled (before the string-value escaping).
std::string quote_exec_argument(std::string_view argument);
// A desktop entry string value: backslashes doubled, line breaks and tabs as
// escapes.
std::string escape_desktop_value(std::string_view text);
// The entry that starts the executable with "--login", and only while it is
// there (TryExec); nothing when the path is not UTF-8, which a desktop entry
// cannot hold.
std::optional<std::string> autostart_text(std::string_view executable);
// The file whose existence is the setting on this platform.
std::string login_item_path();

// Writes or deletes the login item after the "Start at login" mark changed.
void set_start_at_login(const App& app);
void set_start_at_login(const App& app, const std::string& executable);

}  // namespace quillmere
