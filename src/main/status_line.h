#pragma once

#include <string>

#include "main/app.h"

namespace quillmere {

// The status item's text for a status, with the image folder as shown to users.
std::string status_text(ServerStatus status, const std::string& folder);
// Rewrites the status item from the server's status; never fails.
void update_status_line(const App& app);

}  // namespace quillmere
