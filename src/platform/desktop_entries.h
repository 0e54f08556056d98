// Desktop entries (.desktop files) as a Linux desktop reads them, and the
// names under which Chrome and Chromium install themselves there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::platform {

struct DesktopEntry {
  std::string name;               // Name, as the desktop shows it
  std::vector<std::string> exec;  // the Exec line split into arguments
};

// The application entry at path; nothing when it cannot be read, is not an
// application, is hidden, or its TryExec program is not there.
std::optional<DesktopEntry> read_desktop_entry(const std::string& path);

// The name the desktop shows for the application it opens folders with (the
// default handler for inode/directory); nothing when none is known.
std::optional<std::string> folder_handler_name();

// Chrome, then Chromium: the entries their packages (Debian's, Flatpak,
// Snap) install, and the programs they put on PATH, each in order of
// preference. The open stand-in starts the first one found.
struct BrowserNames {
  std::vector<std::string_view> entries;
  std::vector<std::string_view> programs;
};
inline const std::vector<BrowserNames>& chrome_names() {
  static const auto* names = new std::vector<BrowserNames>{
      {{"google-chrome.desktop", "com.google.Chrome.desktop"},
       {"google-chrome", "google-chrome-stable"}},
      {{"chromium.desktop", "org.chromium.Chromium.desktop", "chromium-browser.desktop",
        "chromium_chromium.desktop"},
       {"chromium", "chromium-browser"}},
  };
  return *names;
}

}  // namespace quillmere::platform
