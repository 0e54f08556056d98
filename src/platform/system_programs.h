// The system programs the app hands work to, by path. On a Mac they live in
// /usr/bin; the Linux build carries stand-ins inside the bundle
// (Contents/Resources/bin). Tests point the table at recording fakes.
#pragma once

#include <string>

namespace quillmere::platform {

struct SystemPrograms {
  std::string osascript;
  std::string open;
  std::string plutil;
};

SystemPrograms system_programs();
void set_system_programs(SystemPrograms programs);

// How the program makes itself start at login: a launchd per-user agent on a
// Mac; elsewhere an XDG autostart entry, the file desktop sessions read at
// login (a launchd plist would be read by nothing there).
enum class LoginItemForm { LaunchAgent, Autostart };
LoginItemForm login_item_form();
void set_login_item_form(LoginItemForm form);

// Where the program keeps its settings, log and queue: the Mac's
// Application Support folder, or elsewhere the XDG data folder, where the
// desktop's file manager and backups expect a program's data.
enum class DataFolderForm { ApplicationSupport, XdgData };
DataFolderForm data_folder_form();
void set_data_folder_form(DataFolderForm form);

// Where Chrome and the web apps it installs are found: application bundles
// in the Applications folders on a Mac; elsewhere desktop entries (Chrome's
// web-app entries, Chrome's or Chromium's own) and programs on PATH.
enum class ChromeForm { AppBundles, DesktopEntries };
ChromeForm chrome_form();
void set_chrome_form(ChromeForm form);

// How the program's texts name the desktop's places: the Mac's menu bar and
// Finder; elsewhere the panel, where trays sit, and the file manager by the
// name the desktop gives it (see folder_handler_name).
enum class DesktopWordsForm { MenuBarAndFinder, PanelAndFileManager };
DesktopWordsForm desktop_words_form();
void set_desktop_words_form(DesktopWordsForm form);

// The running executable's path as the system reports it, without the note
// Linux adds once the file is replaced or removed; empty when unknown. The
// file may no longer be there.
std::string executable_path();
// The executable's folder joined with "../Resources"; empty when unknown.
std::string resource_dir();

}  // namespace quillmere::platform
