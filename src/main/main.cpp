// Process entry: prepare the process, build the desktop shell with the
// application configuration, and run its loop until the program ends.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "main/app_config.h"
#include "main/lifecycle.h"
#include "main/menu.h"
#include "platform/linux/linux_shell.h"

namespace {

// Standard descriptors that are closed would be taken by the next file we
// open; they go to the null device instead.
void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
  // Writing to a closed pipe is an error to handle, not the end of the program.
  ::signal(SIGPIPE, SIG_IGN);
}

[[noreturn]] void end_program(int code) {
  std::fflush(nullptr);
  // Detached threads may still hold the shell and the records: end without
  // running destructors under them.
  ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillmere;
  prepare_process();
  bool login = started_at_login(std::vector<std::string>(argv + 1, argv + argc));

  auto config = app_config();
  if (!config.ok()) {
    std::fprintf(stderr, "Quillmere couldn't start: %s\n", config.error().c_str());
    end_program(101);
  }
  platform::LinuxShellOptions options;
  options.application_id = config->identifier;
  options.window_icon = config->default_window_icon;
  for (const Asset& asset : config->assets) {
    if (asset.key != "/index.html") continue;
    auto page = asset_content(asset);
    if (page.ok()) {
      options.fallback_page = platform::FallbackPage{
          with_icon_place(std::move(*page), platform::desktop_words_form()), asset.content_type};
    } else {
      // The window still opens; only the page shown while the server is away is missing.
      std::fprintf(stderr, "Quillmere couldn't read its fallback page: %s\n", page.error().c_str());
    }
  }

  auto* shell = new platform::LinuxShell(std::move(options));
  auto* records = new Records();
  App app{shell, records};
  auto result =
      shell->run([&](platform::Shell&) { return setup_app(app, login); },
                 [app](const platform::RunEvent& event) { handle_run_event(app, event); });
  if (!result.ok()) {
    std::fprintf(stderr, "Quillmere couldn't start: %s\n", result.error().c_str());
    end_program(101);
  }
  end_program(*result);
}
