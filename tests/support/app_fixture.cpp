/*
 * Builds an app on an in-memory shell whose loop the test thread runs while other threads work.
 * The constructor wires the shell, two menu items and a fresh server record into the app; waits
 * then run the loop, and one that times out quotes describe(). Teardown and an overrun both set
 * quitting before closing the loop.
 */
#include "support/app_fixture.h"

#include <cstdio>
#include <cstdlib>

namespace quillmere::testing {

AppFixture::AppFixture()
    : shell(kept_alive<platform::MemoryShell>()), records(kept_alive<Records>()) {
  // Created before the login item because status_text() reads item 0.
  auto status = shell.create_item(
      {platform::MenuItemKind::Text, "status", "Starting\u2026", false, "", false});
  auto login = shell.create_item(
      {platform::MenuItemKind::Check, "login", "Start at login", true, "", false});
  records.ui = Ui{*status, *login};
  records.server = std::make_shared<Server>();
  app = App{&shell, &records};
}

AppFixture::~AppFixture() {
  records.server->quitting.set();
  shell.close_loop();
}

std::string AppFixture::status_text() const {
  return shell.items.at(0).spec.text;
}

std::string AppFixture::describe() const {
  std::string out = "\n  status line: \"" + status_text() + "\"\n  windows:";
  if (shell.windows.empty()) out += " none";
  for (const auto& [label, window] : shell.windows) out += " " + label;
  out += "\n  exit requests:";
  auto exits = shell.exit_requests();
  if (exits.empty()) out += " none";
  for (int code : exits) out += " " + std::to_string(code);
  out += "\n";
  if (describe_more) out += describe_more();
  return out;
}

::testing::AssertionResult AppFixture::wait_until(const std::function<bool()>& pred,
                                                  std::chrono::milliseconds limit) {
  if (shell.run_until(pred, limit)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "still waiting after " << limit.count() << " ms; the app showed:" << describe();
}

void AppFixture::release_or_end(const std::function<bool()>& done) {
  // A worker stuck on the main thread or on a launch lets go on a quit.
  records.server->quitting.set();
  shell.close_loop();
  // This grace period comes on top of the limit already spent: with the default 60 seconds of
  // finish(), a stuck worker ends the process after about 90.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "the work did not end after the quit either; ending the test here\n");
      // _Exit does not flush stdio, so without this the failure just recorded by finish() could be
      // lost.
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(EXIT_FAILURE);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace quillmere::testing
