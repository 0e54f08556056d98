#include "main/chrome.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "main/app_config.h"
#include "main/env_paths.h"
#include "main/open_program.h"
#include "main/text.h"
#include "platform/desktop_entries.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system_programs.h"

namespace quillmere {

namespace {

constexpr std::chrono::milliseconds kPlutilLimit{3000};

struct Entry {
  std::string name;  // as text: bytes that are not UTF-8 replaced
  std::string path;  // the entry's own path
};

// The folder's entries in the order the system lists them; empty when it
// cannot be listed.
std::vector<Entry> list_dir(const std::string& dir) {
  std::vector<Entry> entries;
  for (const std::string& raw : files::list_dir(dir)) {
    entries.push_back({text::utf8_lossy(raw), join_path(dir, raw)});
  }
  return entries;
}

bool is_shortcut_folder_name(std::string_view name) {
  return name.ends_with(" Apps") || name.ends_with(" Apps.localized");
}

// The extension is what follows the last ".", unless that "." starts the name.
bool is_shortcut_candidate(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "app";
}

struct Folder {
  std::string name;
  std::string path;
};

std::vector<Folder> shortcut_folders(const std::vector<std::string>& roots) {
  std::vector<Folder> folders;
  for (const auto& root : roots) {
    for (const auto& entry : list_dir(root)) {
      if (!is_shortcut_folder_name(entry.name)) continue;
      std::string path = join_path(root, entry.name);
      if (files::is_directory(path)) folders.push_back({entry.name, path});
    }
  }
  // Chrome's own folder first; equal names keep their root order.
  std::stable_sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
    bool a_other = !a.name.starts_with("Chrome Apps");
    bool b_other = !b.name.starts_with("Chrome Apps");
    if (a_other != b_other) return !a_other;
    return a.name < b.name;
  });
  return folders;
}

// The address the shortcut opens, trimmed; nothing when plutil cannot read it.
std::optional<std::string> shortcut_address(const std::string& candidate) {
  // This runs on the main thread: a plutil that hangs must not freeze the menu.
  process::RunOptions options;
  options.time_limit = kPlutilLimit;
  auto run = process::run_captured(
      platform::system_programs().plutil,
      {"-extract", "CrAppModeShortcutURL", "raw", "-o", "-", candidate + "/Contents/Info.plist"},
      options);
  if (!run.ok() || !process::exited_ok(run->wait_status)) return std::nullopt;
  std::string out = text::utf8_lossy(run->out);
  std::string trimmed(text::trim(out));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> find_shortcut(const std::vector<std::string>& roots,
                                         const std::string& target) {
  for (const auto& folder : shortcut_folders(roots)) {
    for (const auto& entry : list_dir(folder.path)) {
      if (!is_shortcut_candidate(entry.name)) continue;
      auto address = shortcut_address(entry.path);
      if (!address) continue;
      std::string normalized = normalize_app_url(*address);
      if (normalized == target || normalized.starts_with(target + "/")) return entry.path;
    }
  }
  return std::nullopt;
}

// Linux keeps web apps and browsers as desktop entries. The folders they are
// read from, by the base directory rules, most important first; read afresh
// at every call.
std::vector<std::string> application_folders() {
  std::vector<std::string> folders = {join_path(xdg_data_home(), "applications")};
  for (const auto& dir : xdg_data_dirs()) folders.push_back(join_path(dir, "applications"));
  return folders;
}

// Chrome names the entries of the web apps it installs after itself.
bool is_web_app_entry_name(std::string_view name) {
  return (name.starts_with("chrome-") || name.starts_with("chromium-")) &&
         name.ends_with(".desktop");
}

// An entry made from a page ("Create shortcut") carries the address; one made
// for an installed web app carries only Chrome's app id, and the app's name.
std::optional<std::string> argument_value(const platform::DesktopEntry& entry,
                                          std::string_view option) {
  for (const auto& arg : entry.exec) {
    if (arg.starts_with(option)) return arg.substr(option.size());
  }
  return std::nullopt;
}

// Enough for any desktop, and a bound on the time the main thread spends.
constexpr size_t kMostWebAppEntries = 200;

// The web-app entry for this server: one whose address is the server's
// first, else an installed web app with the product's name.
std::optional<std::string> find_web_app_entry(const std::string& target) {
  std::vector<std::string> seen;
  std::optional<std::string> by_name;
  for (const auto& folder : application_folders()) {
    std::vector<std::string> names = files::list_dir(folder);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      // An entry is shadowed by one of the same name in an earlier folder.
      if (!is_web_app_entry_name(name) || std::find(seen.begin(), seen.end(), name) != seen.end()) {
        continue;
      }
      if (seen.size() == kMostWebAppEntries) return by_name;
      seen.push_back(name);
      std::string path = join_path(folder, name);
      auto entry = platform::read_desktop_entry(path);
      if (!entry) continue;
      if (auto address = argument_value(*entry, "--app=")) {
        std::string normalized = normalize_app_url(*address);
        if (normalized == target || normalized.starts_with(target + "/")) return path;
      } else if (!by_name && argument_value(*entry, "--app-id=") && entry->name == "Quillmere") {
        by_name = path;
      }
    }
  }
  return by_name;
}

bool on_path(std::string_view program) {
  auto path = env_var("PATH");
  if (!path) return false;
  for (size_t start = 0; start <= path->size();) {
    size_t colon = std::min(path->find(':', start), path->size());
    std::string dir = path->substr(start, colon - start);
    std::string file = join_path(dir.empty() ? "." : dir, std::string(program));
    if (!files::is_directory(file) && ::access(file.c_str(), X_OK) == 0) return true;
    start = colon + 1;
  }
  return false;
}

// Chrome or Chromium as the open stand-in finds them: a desktop entry of
// theirs, or their program on PATH.
bool chrome_installed() {
  auto folders = application_folders();
  for (const auto& browser : platform::chrome_names()) {
    for (auto id : browser.entries) {
      for (const auto& folder : folders) {
        if (platform::read_desktop_entry(join_path(folder, std::string(id)))) return true;
      }
    }
    for (auto program : browser.programs) {
      if (on_path(program)) return true;
    }
  }
  return false;
}

// The same three steps over what a Linux desktop has: the web-app entry is
// opened as an application (the stand-in starts it), Chrome by its name.
void open_in_chrome_from_desktop_entries(const std::string& base) {
  if (auto entry = find_web_app_entry(normalize_app_url(base))) {
    if (open_application(*entry).ok()) return;
  }
  std::string page = page_address(base);
  if (chrome_installed() && open_with_application("Google Chrome", page).ok()) return;
  // The last way there is: a failure has been told and nothing else is tried.
  (void)open_in_default_app(page);
}

}  // namespace

std::string normalize_app_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

ChromePlaces chrome_places(const std::optional<std::string>& home,
                           const std::string& system_applications) {
  ChromePlaces places;
  if (home) places.roots.push_back(join_path(*home, "Applications"));
  places.roots.push_back(system_applications);
  places.chrome_locations.push_back(join_path(system_applications, "Google Chrome.app"));
  if (home) places.chrome_locations.push_back(join_path(*home, "Applications/Google Chrome.app"));
  return places;
}

void open_in_chrome(const std::string& base) {
  if (platform::chrome_form() == platform::ChromeForm::DesktopEntries) {
    open_in_chrome_from_desktop_entries(base);
    return;
  }
  const char* home = std::getenv("HOME");
  open_in_chrome(
      base, chrome_places(home ? std::optional<std::string>(home) : std::nullopt, "/Applications"));
}

void open_in_chrome(const std::string& base, const ChromePlaces& places) {
  if (auto shortcut = find_shortcut(places.roots, normalize_app_url(base))) {
    if (open_application(*shortcut).ok()) return;
  }
  std::string page = page_address(base);
  auto chrome = std::find_if(places.chrome_locations.begin(), places.chrome_locations.end(),
                             [](const std::string& p) { return files::exists(p); });
  if (chrome != places.chrome_locations.end() &&
      open_with_application("Google Chrome", page).ok()) {
    return;
  }
  // The last way there is: a failure has been told and nothing else is tried.
  (void)open_in_default_app(page);
}

}  // namespace quillmere
