// Start at login: a per-user launch agent file whose existence is the setting.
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

// Writes or deletes the agent after the "Start at login" mark changed.
void set_start_at_login(const App& app);
void set_start_at_login(const App& app, const std::string& executable);

}  // namespace quillmere
