// The menu's commands and the one receiver of its choices, on the main
// thread. Quick commands run there; those that wait for the user or the
// server get threads of their own.
#pragma once

#include <string>

#include "main/app.h"

namespace quillmere {

void open_command(const App& app);
void chrome_command(const App& app);
void show_images_command(const App& app);
void change_folder_command(const App& app);
void restart_in_background(const App& app);
void open_log_command(const App& app);
void quit_command(const App& app);

// Runs the command of the chosen row; an unknown id does nothing.
void handle_menu_event(const App& app, const std::string& id);

}  // namespace quillmere
