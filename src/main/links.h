// The main window's handlers: navigation stays on the server's own pages,
// outside web and mail addresses go to the system, no second window is ever
// made, finished downloads are shown in the file manager and failed ones
// are told.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace quillmere {

// True for the server's own pages (base followed by "/") and for about:,
// blob: and data: addresses. Anything else is refused; of those, only http,
// https and mailto addresses are handed to the system, so a page cannot start
// local programs or mount shares by navigating.
bool allow_navigation(const std::string& base, const platform::Url& url);
// The new-window requests of one window that were handed to the system
// lately: a page that asks for hundreds at once (window.open in a loop)
// opens a few browser windows, not hundreds.
struct NewWindowLimit {
  std::vector<std::chrono::steady_clock::time_point> handed;
};
// Always refuses; an http, https or mailto address is handed to the system,
// unless the window has had three handed over in the last two seconds.
platform::NewWindowAnswer handle_new_window(const platform::Url& url, NewWindowLimit& limit,
                                            std::chrono::steady_clock::time_point now);
// Lets every download proceed; a finished, successful one with a saved file
// is shown selected in the file manager ("open -R"); one that failed for a
// reason other than a cancel is told in an alert, on a thread of its own.
bool handle_download(const platform::DownloadEvent& event);
inline constexpr char kDownloadFailedTitle[] = "Couldn't download the file";

}  // namespace quillmere
