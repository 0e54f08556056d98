// The main window's handlers: navigation stays on the server's own pages,
// outside web and mail addresses go to the system, no second window is ever
// made, and finished downloads are shown in the file manager.
#pragma once

#include <string>

#include "platform/shell.h"

namespace quillmere {

// True for the server's own pages (base followed by "/") and for about:,
// blob: and data: addresses. Anything else is refused; of those, only http,
// https and mailto addresses are handed to the system, so a page cannot start
// local programs or mount shares by navigating.
bool allow_navigation(const std::string& base, const platform::Url& url);
// Always refuses; an http, https or mailto address is handed to the system.
platform::NewWindowAnswer handle_new_window(const platform::Url& url);
// Lets every download proceed; a finished, successful one with a saved file
// is shown selected in the file manager ("open -R").
bool handle_download(const platform::DownloadEvent& event);
// Starts "open" with the text as its only argument; does not wait, and a
// failed start is ignored.
void open_in_default_app(const std::string& text);

}  // namespace quillmere
