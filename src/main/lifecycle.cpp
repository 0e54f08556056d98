#include "main/lifecycle.h"

#include "main/applescript.h"
#include "main/main_window.h"
#include "main/menu.h"
#include "main/notifications.h"
#include "main/server.h"
#include "main/startup.h"
#include "main/threads.h"

namespace quillmere {

bool started_at_login(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--login") return true;
  }
  return false;
}

Status setup_app(const App& app, bool login) {
  // A menu-bar-only program from its first moment.
  (void)app.shell->set_activation_policy(platform::ActivationPolicy::Accessory);
  auto menu = build_menu(app);
  if (!menu.ok()) return menu.error();
  app.records->ui = Ui{menu->status_item, menu->login_item};
  app.records->server = std::make_shared<Server>();
  app.records->follow_jobs = follow_job_events;
  if (Status icon = create_menu_bar_icon(app, menu->menu); !icon.ok()) return icon;
  if (Status worker = start_detached([app, login] { startup_worker(app, login); }); !worker.ok()) {
    return "couldn't start the startup worker: " + worker.error();
  }
  return {};
}

void handle_run_event(const App& app, const platform::RunEvent& event) {
  if (std::holds_alternative<platform::ExitEvent>(event)) {
    quit_and_stop(app);
  } else if (auto* request = std::get_if<platform::ExitRequestedEvent>(&event)) {
    // The shell asks without a code when the last window closed: the program
    // stays in the menu bar unless it is already quitting.
    if (request->code || is_quitting(app.server())) {
      quit_and_stop(app);
    } else if (request->prevent != nullptr) {
      *request->prevent = true;
    }
  } else if (auto* destroyed = std::get_if<platform::WindowDestroyedEvent>(&event)) {
    if (destroyed->label == "main") {
      (void)app.shell->set_activation_policy(platform::ActivationPolicy::Accessory);
    }
  } else if (std::holds_alternative<platform::ReopenEvent>(event)) {
    open_ui(app);
  }
}

void quit_and_stop(const App& app) {
  Server& server = app.server();
  // First, so the watcher does not take the coming stop for a crash and no
  // worker launches anything or shows a failure from here on.
  server.quitting.set();
  close_dialogs();
  stop_server(app);
  // A restart or a folder change may hold a server outside `child` right
  // now, stopping it or about to record it; each ends it within its own
  // bound once it sees quitting, and the last one wakes this wait.
  server.quitting.wait_until_released();
}

}  // namespace quillmere
