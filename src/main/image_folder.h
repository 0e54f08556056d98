#pragma once

#include "main/app.h"

namespace quillmere {

// Lets the user pick a new image folder, saves it, and brings the server in
// line. Runs on its own thread.
void change_image_folder(const App& app);
std::string folder_changed_message(const std::string& folder);

}  // namespace quillmere
