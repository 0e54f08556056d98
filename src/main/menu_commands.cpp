#include "main/menu_commands.h"

#include <cstdio>

#include "main/chrome.h"
#include "main/config.h"
#include "main/image_folder.h"
#include "main/lifecycle.h"
#include "main/login_item.h"
#include "main/main_window.h"
#include "main/server.h"
#include "main/threads.h"
#include "platform/process.h"
#include "platform/system_programs.h"

namespace quillmere {

namespace {

// The menu stays usable; the choice is dropped and the reason goes to the
// terminal the program was started from.
void report(const char* what, const Status& started) {
  if (!started.ok())
    std::fprintf(stderr, "Quillmere couldn't %s: %s\n", what, started.error().c_str());
}

}  // namespace

void handle_menu_event(const App& handle, const std::string& id) {
  App app = handle;
  const std::string open = platform::system_programs().open;
  if (id == "open") {
    open_ui(app);
  } else if (id == "chrome") {
    open_in_chrome(base_address());
  } else if (id == "show") {
    Config config = load_config();
    if (config.outputDir) report("start open", process::spawn_detached(open, {*config.outputDir}));
  } else if (id == "folder") {
    report("start a thread", start_detached([app] { change_image_folder(app); }));
  } else if (id == "login") {
    set_start_at_login(app);
  } else if (id == "restart") {
    report("start a thread", start_detached([app] { restart_command(app); }));
  } else if (id == "log") {
    report("start open",
           process::spawn_detached(open, {"-a", "Console", join_path(data_dir(), "server.log")}));
  } else if (id == "quit") {
    quit_and_stop(app);
    exit_app(app, 0);
  }
}

}  // namespace quillmere
