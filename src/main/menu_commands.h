#pragma once

#include <string>

#include "main/app.h"

namespace quillmere {

// The one receiver of menu choices, on the main thread. Quick commands run
// here; those that wait for the user or the server get threads of their own.
void handle_menu_event(const App& app, const std::string& id);

}  // namespace quillmere
