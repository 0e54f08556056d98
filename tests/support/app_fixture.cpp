#include "support/app_fixture.h"

#include <memory>
#include <mutex>
#include <vector>

namespace quillmere::testing {

namespace {

template <class T>
T& kept_alive() {
  // Reachable from a global for as long as the process runs.
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  static std::mutex mutex;
  auto object = std::make_shared<T>();
  std::lock_guard lock(mutex);
  kept->push_back(object);
  return *object;
}

}  // namespace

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
