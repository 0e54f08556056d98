// open stand-in: hands addresses and files to the desktop.
//   open ADDRESS_OR_PATH          the default handler (xdg-open)
//   open ENTRY.desktop            the application the desktop entry describes, started
//   open -R FILE                  the file shown selected in the file manager
//   open -a Console FILE          the file in its default viewer
//   open -a "Google Chrome" ADDR  Chrome or Chromium when installed (its desktop entry or
//                                 its program on PATH), else the default browser
// Programs are started directly (never through a shell) and not waited for;
// the status says only whether the hand-off was started.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/desktop_entries.h"

namespace {

constexpr int kStatusFailed = 1;

int fail(const std::string& message) {
  std::fprintf(stderr, "open: %s\n", message.c_str());
  return kStatusFailed;
}

int usage() {
  return fail(
      "usage: open ADDRESS_OR_PATH | open -R FILE | open -a Console FILE | open -a \"Google "
      "Chrome\" ADDRESS");
}

std::string take_string(gchar* s) {
  std::string r = s != nullptr ? s : "";
  g_free(s);
  return r;
}

std::string find_program(const char* name) {
  return take_string(g_find_program_in_path(name));
}

// Starts the program without waiting. GLib reaps it through an intermediate
// child, so nothing is left behind when this process ends first.
int start(std::vector<std::string> argv) {
  std::vector<gchar*> c_argv;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, c_argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                     &error)) {
    std::string message = argv[0] + ": " + error->message;
    g_error_free(error);
    return fail(message);
  }
  return 0;
}

int xdg_open(const std::string& target) {
  std::string program = find_program("xdg-open");
  if (program.empty()) return fail("xdg-open was not found on PATH");
  return start({program, target});
}

bool exists(const std::string& path) {
  return g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
}

int missing_file(const std::string& path) {
  return fail("The file " + path + " does not exist.");
}

// The file manager's own interface for "show this file selected".
bool show_in_file_manager(GFile* file) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_error_free(error);
    return false;
  }
  std::string uri = take_string(g_file_get_uri(file));
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
      G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

int reveal(const std::string& path) {
  if (!exists(path)) return missing_file(path);
  GFile* file = g_file_new_for_commandline_arg(path.c_str());
  int status = 0;
  if (!show_in_file_manager(file)) {
    GFile* parent = g_file_get_parent(file);
    std::string folder = take_string(g_file_get_path(parent != nullptr ? parent : file));
    if (parent != nullptr) g_object_unref(parent);
    status = xdg_open(folder);
  }
  g_object_unref(file);
  return status;
}

// Starts the entry's application as the desktop's launcher does, with the
// address when there is one. Takes the entry.
int launch(GDesktopAppInfo* info, const std::string& address) {
  GList* uris = address.empty() ? nullptr : g_list_append(nullptr, g_strdup(address.c_str()));
  GError* error = nullptr;
  bool started = g_app_info_launch_uris(G_APP_INFO(info), uris, nullptr, &error);
  g_list_free_full(uris, g_free);
  const char* file = g_desktop_app_info_get_filename(info);
  std::string name = file != nullptr ? file : "the desktop entry";
  g_object_unref(info);
  if (started) return 0;
  std::string message = name + ": " + error->message;
  g_error_free(error);
  return fail(message);
}

int open_in_chrome(const std::string& address) {
  for (const auto& browser : quillmere::platform::chrome_names()) {
    for (auto id : browser.entries) {
      GDesktopAppInfo* info = g_desktop_app_info_new(std::string(id).c_str());
      if (info != nullptr) return launch(info, address);
    }
    for (auto name : browser.programs) {
      std::string program = find_program(std::string(name).c_str());
      if (!program.empty()) return start({program, "--new-window", address});
    }
  }
  return xdg_open(address);
}

bool is_desktop_entry(const std::string& item) {
  return item.size() > 8 && item.ends_with(".desktop") &&
         g_file_test(item.c_str(), G_FILE_TEST_IS_REGULAR);
}

int open_item(const std::string& item) {
  std::string scheme = take_string(g_uri_parse_scheme(item.c_str()));
  if (scheme.empty() && !exists(item)) return missing_file(item);
  // As an application bundle is on a Mac: the application starts.
  if (scheme.empty() && is_desktop_entry(item)) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(item.c_str());
    if (info == nullptr)
      return fail(item + " is not a desktop entry of an application that is installed");
    return launch(info, "");
  }
  return xdg_open(item);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && !args[0].empty() && args[0][0] != '-') return open_item(args[0]);
  if (args.size() == 2 && args[0] == "-R") return reveal(args[1]);
  if (args.size() == 3 && args[0] == "-a") {
    if (args[1] == "Console") return exists(args[2]) ? xdg_open(args[2]) : missing_file(args[2]);
    if (args[1] == "Google Chrome") return open_in_chrome(args[2]);
    return fail("Unable to find application named '" + args[1] + "'");
  }
  return usage();
}
