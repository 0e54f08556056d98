/*
 * Asks GIO how the desktop sees applications: one function loads an entry from a path, the other
 * finds the default opener for folders. Both copy the strings GIO lends them before dropping their
 * reference to the info object that owns them.
 */
#include "platform/desktop_entries.h"

#include <gio/gdesktopappinfo.h>

namespace quillmere::platform {

std::optional<DesktopEntry> read_desktop_entry(const std::string& path) {
  // GIO applies the rules a desktop does: Type, Hidden and TryExec.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
  if (info == nullptr) return std::nullopt;
  DesktopEntry entry;
  const char* name = g_app_info_get_name(G_APP_INFO(info));
  entry.name = name != nullptr ? name : "";
  const char* exec = g_app_info_get_commandline(G_APP_INFO(info));
  // With no command line, or one that cannot be parsed, exec stays empty and the entry is still
  // returned.
  gchar** argv = nullptr;
  // Exec's quoting is a subset of the shell's.
  if (exec != nullptr && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
    for (gchar** a = argv; *a != nullptr; ++a) entry.exec.emplace_back(*a);
    g_strfreev(argv);
  }
  g_object_unref(info);
  return entry;
}

std::optional<std::string> folder_handler_name() {
  // FALSE also accepts a handler that does not support URIs.
  GAppInfo* info = g_app_info_get_default_for_type("inode/directory", FALSE);
  if (info == nullptr) return std::nullopt;
  const char* name = g_app_info_get_display_name(info);
  std::optional<std::string> out;
  if (name != nullptr && name[0] != '\0') out = name;
  g_object_unref(info);
  return out;
}

}  // namespace quillmere::platform
