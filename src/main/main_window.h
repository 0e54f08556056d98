// The user-interface opener: the program's one web-view window, labelled
// "main", showing the product server's page.
#pragma once

#include <string>

#include "main/app.h"

namespace quillmere {

// The base address (server.h) followed by "/demo": what the window loads.
std::string page_address();

// Any thread. Nothing when QUILLMERE_NO_OPEN is present (even empty);
// otherwise posts show_main_window to the main thread and returns at once.
void open_ui(const App& app);
// Main thread. Brings the existing window back and to the front, or creates
// it; when it cannot be created, opens the interface through Chrome.
void show_main_window(const App& app);

}  // namespace quillmere
