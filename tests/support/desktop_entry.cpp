#include "support/desktop_entry.h"

#include <gio/gdesktopappinfo.h>

namespace quillmere::testing {

std::optional<std::vector<std::string>> gio_exec_argv(const std::string& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return std::nullopt;
  std::optional<std::vector<std::string>> out;
  gint argc = 0;
  gchar** argv = nullptr;
  if (g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), &argc, &argv, nullptr)) {
    out = std::vector<std::string>(argv, argv + argc);
    g_strfreev(argv);
  }
  g_object_unref(info);
  return out;
}

}  // namespace quillmere::testing
