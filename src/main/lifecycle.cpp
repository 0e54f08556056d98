#include "main/lifecycle.h"

#include "main/main_window.h"
#include "main/menu.h"
#include "main/server.h"
#include "main/startup.h"
#include "main/threads.h"

namespace quillmere {

namespace {

void quit_and_stop(const App& app) {
  app.server().quitting.store(true, std::memory_order_release);
  stop_server(app);
}

}  // namespace

bool started_at_login(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--login") return true;
  }
  return false;
}

Status setup_app(const App& app, bool login) {
  // A menu-bar-only program from its first moment.
  app.shell->set_activation_policy(platform::ActivationPolicy::Accessory);
  auto menu = build_menu(app);
  if (!menu) return menu.error();
  app.records->ui = Ui{menu->status_item, menu->login_item};
  app.records->server = std::make_shared<Server>();
  if (Status err = create_menu_bar_icon(app, menu->menu)) return err;
  start_detached([app, login] { startup_worker(app, login); });
  return std::nullopt;
}

void handle_run_event(const App& app, const platform::RunEvent& event) {
  if (std::holds_alternative<platform::ExitEvent>(event)) {
    quit_and_stop(app);
  } else if (auto* request = std::get_if<platform::ExitRequestedEvent>(&event)) {
    // The shell asks without a code when the last window closed: the program
    // stays in the menu bar unless it is already quitting.
    if (request->code || app.server().quitting.load(std::memory_order_acquire)) {
      quit_and_stop(app);
    } else if (request->prevent != nullptr) {
      *request->prevent = true;
    }
  } else if (auto* destroyed = std::get_if<platform::WindowDestroyedEvent>(&event)) {
    if (destroyed->label == "main") {
      app.shell->set_activation_policy(platform::ActivationPolicy::Accessory);
    }
  } else if (std::holds_alternative<platform::ReopenEvent>(event)) {
    open_ui(app);
  }
}

void exit_app(const App& app, int code) {
  app.shell->request_exit(code);
}

}  // namespace quillmere
