#include "main/menu_commands.h"

#include <cstdio>

#include "main/chrome.h"
#include "main/config.h"
#include "main/image_folder.h"
#include "main/login_item.h"
#include "main/main_window.h"
#include "main/open_program.h"
#include "main/server.h"
#include "main/threads.h"

namespace quillmere {

namespace {

// The menu stays usable; the choice is dropped and the reason goes to the
// terminal the program was started from.
void report(const char* what, const Status& started) {
  if (!started.ok())
    std::fprintf(stderr, "Quillmere couldn't %s: %s\n", what, started.error().c_str());
}

}  // namespace

void open_command(const App& app) {
  open_ui(app);
}

void chrome_command(const App&) {
  open_in_chrome(base_address());
}

void show_images_command(const App&) {
  Config config = load_config();
  if (!config.outputDir) return;
  // A failed start is told on standard error and the menu goes on.
  (void)open_in_default_app(*config.outputDir);
}

void change_folder_command(const App& app) {
  report("start a thread", start_detached([app] { change_image_folder(app); }));
}

void restart_in_background(const App& app) {
  report("start a thread", start_detached([app] { restart_command(app); }));
}

void open_log_command(const App&) {
  // As for the images: told on standard error.
  (void)open_with_application("Console", server_log_path());
}

void quit_command(const App& app) {
  // First, so the watcher takes nothing that follows for a crash. The exit
  // request carries a code, so it proceeds, and its handler stops the server.
  app.server().quitting.set();
  exit_app(app, 0);
}

}  // namespace quillmere
