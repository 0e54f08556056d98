#include "main/chrome.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "main/config.h"
#include "main/text.h"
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

bool start_open(const std::vector<std::string>& args) {
  return process::spawn_detached(platform::system_programs().open, args).ok();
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
  const char* home = std::getenv("HOME");
  open_in_chrome(
      base, chrome_places(home ? std::optional<std::string>(home) : std::nullopt, "/Applications"));
}

void open_in_chrome(const std::string& base, const ChromePlaces& places) {
  if (auto shortcut = find_shortcut(places.roots, normalize_app_url(base))) {
    if (start_open({*shortcut})) return;
  }
  std::string page = base + "/demo";
  auto chrome = std::find_if(places.chrome_locations.begin(), places.chrome_locations.end(),
                             [](const std::string& p) { return files::exists(p); });
  if (chrome != places.chrome_locations.end() && start_open({"-a", "Google Chrome", page})) return;
  start_open({page});
}

}  // namespace quillmere
