/*
 * Lets tests check desktop entries against GIO itself: one function has GIO load an entry and
 * splits its command line into arguments, the other writes a small data and config tree with a
 * default folder handler.
 */
#include "support/desktop_entry.h"

#include <gio/gdesktopappinfo.h>

#include <filesystem>

#include "support/test_env.h"

namespace quillmere::testing {

std::optional<std::vector<std::string>> gio_exec_argv(const std::string& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return std::nullopt;
  std::optional<std::vector<std::string>> out;
  gint argc = 0;
  gchar** argv = nullptr;
  // Field codes are not expanded: "true %U" gives {"true", "%U"}. A failed parse leaves argv unset
  // and the result empty, as for an entry GIO can't load.
  if (g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), &argc, &argv, nullptr)) {
    out = std::vector<std::string>(argv, argv + argc);
    g_strfreev(argv);
  }
  g_object_unref(info);
  return out;
}

void write_folder_handler(const std::string& root, const std::string& name) {
  std::filesystem::create_directories(root + "/share/applications");
  std::filesystem::create_directories(root + "/config");
  // GIO skips an entry whose program is not on PATH.
  auto entry = [](const std::string& entry_name) {
    return "[Desktop Entry]\nType=Application\nName=" + entry_name +
           "\nExec=true %U\nMimeType=inode/directory;\n";
  };
  write_text(root + "/share/applications/org.example.Browse.desktop", entry("Browse"));
  write_text(root + "/share/applications/org.example.Files.desktop", entry(name));
  // Both entries claim inode/directory, so this line is what makes Files the default over Browse.
  write_text(root + "/config/mimeapps.list",
             "[Default Applications]\ninode/directory=org.example.Files.desktop\n");
}

}  // namespace quillmere::testing
