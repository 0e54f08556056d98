// The user-interface opener: the program's one web-view window, labelled
// "main", showing the product server's page.
#pragma once

#include <string>
#include <string_view>

#include "main/app.h"

namespace quillmere {

// The page (app_config.h) at the base address (server.h): what the window loads.
std::string page_address();

// Any thread. Nothing when QUILLMERE_NO_OPEN is present (even empty);
// otherwise posts show_main_window to the main thread and returns at once.
void open_ui(const App& app);
// Main thread. Brings the existing window back and to the front, or creates
// it; when it cannot be created, opens the interface through Chrome.
void show_main_window(const App& app);

// The page address with a fragment that has the page open its viewer at
// the picture, a file in the image folder: "#open=" and the name, encoded
// as a URI component.
std::string picture_address(std::string_view file);
// Any thread. As open_ui, with the window at the picture: an open window
// goes there without loading the page again. An empty name is open_ui.
void open_picture(const App& app, const std::string& file);

}  // namespace quillmere
