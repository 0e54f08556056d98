#include "support/app_fixture.h"

namespace quillmere::testing {

AppFixture::AppFixture()
    : shell(kept_alive<platform::MemoryShell>()), records(kept_alive<Records>()) {
  auto status = shell.create_item(
      {platform::MenuItemKind::Text, "status", "Starting\u2026", false, "", false});
  auto login = shell.create_item(
      {platform::MenuItemKind::Check, "login", "Start at login", true, "", false});
  records.ui = Ui{*status, *login};
  records.server = std::make_shared<Server>();
  app = App{&shell, &records};
}

AppFixture::~AppFixture() {
  records.server->quitting = true;
  shell.close_loop();
}

std::string AppFixture::status_text() const {
  return shell.items.at(0).spec.text;
}

}  // namespace quillmere::testing
