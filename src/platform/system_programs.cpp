#include "platform/system_programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string_view>

namespace quillmere::platform {

namespace {

// Never destroyed: detached threads may still read it while the process ends.
struct Table {
  std::mutex mutex;
  std::optional<SystemPrograms> programs;
#if defined(__APPLE__)
  LoginItemForm login_form = LoginItemForm::LaunchAgent;
  DataFolderForm data_form = DataFolderForm::ApplicationSupport;
  ChromeForm chrome_form = ChromeForm::AppBundles;
  DesktopWordsForm words_form = DesktopWordsForm::MenuBarAndFinder;
#else
  LoginItemForm login_form = LoginItemForm::Autostart;
  DataFolderForm data_form = DataFolderForm::XdgData;
  ChromeForm chrome_form = ChromeForm::DesktopEntries;
  DesktopWordsForm words_form = DesktopWordsForm::PanelAndFileManager;
#endif
};
Table& table() {
  static Table* t = new Table();
  return *t;
}

// One form of the table, read or set under its lock.
template <class Form>
Form read(Form Table::*form) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.*form;
}

template <class Form>
void write(Form Table::*form, Form value) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.*form = value;
}

SystemPrograms bundle_programs() {
  std::string res = resource_dir();
  if (res.empty()) return {"/usr/bin/osascript", "/usr/bin/open", "/usr/bin/plutil"};
  return {res + "/bin/osascript", res + "/bin/open", res + "/bin/plutil"};
}

}  // namespace

SystemPrograms system_programs() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (!t.programs) t.programs = bundle_programs();
  return *t.programs;
}

void set_system_programs(SystemPrograms programs) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.programs = std::move(programs);
}

LoginItemForm login_item_form() {
  return read(&Table::login_form);
}

void set_login_item_form(LoginItemForm form) {
  write(&Table::login_form, form);
}

DataFolderForm data_folder_form() {
  return read(&Table::data_form);
}

void set_data_folder_form(DataFolderForm form) {
  write(&Table::data_form, form);
}

ChromeForm chrome_form() {
  return read(&Table::chrome_form);
}

void set_chrome_form(ChromeForm form) {
  write(&Table::chrome_form, form);
}

DesktopWordsForm desktop_words_form() {
  return read(&Table::words_form);
}

void set_desktop_words_form(DesktopWordsForm form) {
  write(&Table::words_form, form);
}

std::string executable_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  std::string path(buf, static_cast<size_t>(n));
  // Once the file has been replaced (a package upgrade) or removed while the
  // program runs, the kernel reports its old name with this note after it.
  // The note is no part of the name unless the file so named is this one.
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat running {};
  struct stat named {};
  if (path.ends_with(kDeleted) && ::stat("/proc/self/exe", &running) == 0 &&
      !(::stat(path.c_str(), &named) == 0 && named.st_dev == running.st_dev &&
        named.st_ino == running.st_ino)) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

std::string resource_dir() {
  std::string exe = executable_path();
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return {};
  return exe.substr(0, slash) + "/../Resources";
}

}  // namespace quillmere::platform
