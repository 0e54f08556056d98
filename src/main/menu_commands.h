// What the menu's rows do, on the main thread (menu.cpp looks them up).
// Quick commands run there; those that wait for the user or the server get
// threads of their own; quitting ends the program through the shell's exit
// request.
#pragma once

#include "main/app.h"

namespace quillmere {

void open_command(const App& app);
void chrome_command(const App& app);
void show_images_command(const App& app);
void change_folder_command(const App& app);
void restart_in_background(const App& app);
void open_log_command(const App& app);
void quit_command(const App& app);

}  // namespace quillmere
