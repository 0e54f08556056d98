// Opening the interface outside the program's window: through an installed
// Chrome app shortcut for this server, Chrome itself, or the default browser.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// Cut at the first "?" or "#", then every trailing "/" removed; may be empty.
std::string normalize_app_url(std::string_view url);

// Opens the interface for the base address "http://localhost:{port}". Runs on
// the caller's thread and waits for each plutil run; returns no failure: an
// open that cannot start is told on standard error and the next way tried.
// Where the platform table says desktop entries, the web app is a Chrome
// web-app entry in the XDG applications folders (its address, else the
// product's name), and Chrome is Chrome's or Chromium's entry or program.
void open_in_chrome(const std::string& base);

// Where the search looks: the Applications folders in scan order and the
// places Chrome may be installed, in test order.
struct ChromePlaces {
  std::vector<std::string> roots;
  std::vector<std::string> chrome_locations;
};
// The home folder's Applications (only with a home) and the system's.
ChromePlaces chrome_places(const std::optional<std::string>& home,
                           const std::string& system_applications);
// open_in_chrome over the given places; open_in_chrome passes HOME and
// "/Applications". Tests give folders of their own.
void open_in_chrome(const std::string& base, const ChromePlaces& places);

}  // namespace quillmere
