// A small program on the GTK shell, started as a child process by the tests.
// Usage: gtk_test_app APPLICATION_ID [CODE]. It prints "ready" when its setup
// runs and one line per lifecycle event, and ends with the shell's exit code.
// With CODE it asks the shell to exit with CODE once the loop has ended.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <variant>

#include "platform/linux/linux_shell.h"

using namespace quillmere::platform;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  LinuxShellOptions options;
  options.application_id = argv[1];
  LinuxShell shell(options);
  auto result = shell.run(
      [](Shell&) -> quillmere::Status {
        say("ready");
        return {};
      },
      [](const RunEvent& event) {
        std::visit(
            [](const auto& e) {
              using E = std::decay_t<decltype(e)>;
              if constexpr (std::is_same_v<E, ExitRequestedEvent>) {
                say("exit-requested " + (e.code ? std::to_string(*e.code) : "none"));
              } else if constexpr (std::is_same_v<E, ExitEvent>) {
                say("exit");
              } else if constexpr (std::is_same_v<E, ReopenEvent>) {
                say("reopen");
              } else {
                say("destroyed " + e.label);
              }
            },
            event);
      });
  if (!result.ok()) {
    std::fprintf(stderr, "couldn't start: %s\n", result.error().c_str());
    return 101;
  }
  if (argc == 3) {
    shell.request_exit(std::atoi(argv[2]));
    say("still running");
  }
  return *result;
}
