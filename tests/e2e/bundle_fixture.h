// The real program in a bundle of its own, for end-to-end tests under a
// virtual display and a private session bus: the executable is copied into a
// temporary bundle whose system programs are recording fakes, with private
// home and data folders, an image folder already chosen and a free port.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtk/fake_tray.h"
#include "gtk/gtk_test_support.h"
#include "main/config.h"
#include "platform/desktop_entries.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/fake_program.h"
#include "support/results.h"
#include "support/server_fixture.h"
#include "support/test_env.h"

namespace quillmere::e2e {

using namespace std::chrono_literals;

inline const std::string kBusName = QUILLMERE_APP_IDENTIFIER;

// The window takes WebKit's start-up on top of the server's.
constexpr auto kWindowLimit = 90s;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// Until done() holds, for as long as progress() keeps rising: the bound is
// for a hang (nothing new for `quiet`), not for the work, which a loaded
// machine may take any time over.
template <class Progress, class Done>
bool eventually_progressing(Progress progress, Done done, std::chrono::milliseconds quiet) {
  auto seen = progress();
  auto last_change = std::chrono::steady_clock::now();
  while (!done()) {
    if (auto now = progress(); now != seen) {
      seen = now;
      last_change = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_change >= quiet) {
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

inline size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The non-empty lines of a program's output.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Runs xdotool with these arguments; whether it succeeded.
inline bool xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return gtktest::run_program(argv).has_value();
}

// Ids (decimal) of the program's visible windows (xdotool fails when it finds
// none).
inline std::vector<std::string> program_windows() {
  return lines(gtktest::run_program({"xdotool", "search", "--onlyvisible", "--name", "^Quillmere$"})
                   .value_or(""));
}

// Whether a file whose name holds `name` is mapped into the process.
inline bool maps_file(pid_t pid, const std::string& name) {
  return testing::read_text("/proc/" + std::to_string(pid) + "/maps").find(name) !=
         std::string::npos;
}

// The window programs the launcher has running, by process id.
inline std::vector<pid_t> window_programs(pid_t launcher) {
  return testing::children(launcher, "quillmere-window");
}

// A folder of links to the entries of `dir`, less those named in `hidden`.
inline void shadow_folder(const std::string& dir, const std::string& at,
                          const std::vector<std::string>& hidden) {
  namespace fs = std::filesystem;
  fs::create_directories(at);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    std::string name = entry.path().filename();
    if (std::find(hidden.begin(), hidden.end(), name) == hidden.end()) {
      fs::create_symlink(entry.path(), fs::path(at) / name, error);
    }
  }
}

// The program sees this system's programs and data, but no Chrome or
// Chromium, whatever is installed: each folder of PATH and of the system's
// data folders that holds one is replaced by a folder of links to the rest.
// Gives the PATH and XDG_DATA_DIRS to start the program with.
inline std::pair<std::string, std::string> places_without_chrome(const std::string& at) {
  namespace fs = std::filesystem;
  std::vector<std::string> programs, entries;
  for (const auto& browser : platform::chrome_names()) {
    programs.insert(programs.end(), browser.programs.begin(), browser.programs.end());
    entries.insert(entries.end(), browser.entries.begin(), browser.entries.end());
  }
  auto split = [](const std::string& list) {
    std::vector<std::string> out;
    std::istringstream in(list);
    for (std::string dir; std::getline(in, dir, ':');) out.push_back(dir);
    return out;
  };
  auto holds_any = [](const std::string& dir, const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return fs::exists(fs::path(dir) / n); });
  };
  std::string path, data_dirs;
  int n = 0;
  const char* system_path = std::getenv("PATH");
  for (const auto& dir : split(system_path ? system_path : "/usr/bin:/bin")) {
    std::string use = dir;
    if (holds_any(dir, programs)) {
      use = at + "/path" + std::to_string(n++);
      shadow_folder(dir, use, programs);
    }
    path += (path.empty() ? "" : ":") + use;
  }
  const char* system_data = std::getenv("XDG_DATA_DIRS");
  for (const auto& dir :
       split(system_data && *system_data ? system_data : "/usr/local/share:/usr/share")) {
    std::string use = dir;
    if (holds_any(dir + "/applications", entries)) {
      use = at + "/data" + std::to_string(n++);
      shadow_folder(dir, use, {"applications"});
      shadow_folder(dir + "/applications", use + "/applications", entries);
    }
    data_dirs += (data_dirs.empty() ? "" : ":") + use;
  }
  return {path, data_dirs};
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    std::string contents = tmp / "Quillmere.app/Contents";
    fs::create_directories(contents + "/MacOS");
    fs::create_directories(contents + "/Resources/bin");
    // A copy, not a link: the program finds its bundle from its own path.
    fs::copy_file(QUILLMERE_EXECUTABLE, contents + "/MacOS/quillmere");
    fs::create_directory_symlink(fs::path(QUILLMERE_RESOURCES) / "server",
                                 contents + "/Resources/server");
    fs::create_directory_symlink(fs::path(QUILLMERE_RESOURCES) / "icons",
                                 contents + "/Resources/icons");
    fs::create_directory_symlink(QUILLMERE_HELPERS, contents + "/Helpers");
    exe = contents + "/MacOS/quillmere";
    port = reserved.port();
    data = tmp / "data";
    fs::create_directories(data);
    auto [path, data_dirs] = places_without_chrome(tmp / "system");
    env = {{"HOME", tmp / "home"},
           {"QUILLMERE_DATA_DIR", data},
           {"QUILLMERE_PORT", std::to_string(port)},
           {"QUILLMERE_NO_OPEN", "1"},
           {"PATH", path},
           {"XDG_DATA_DIRS", data_dirs}};
    testing::ScopedEnv scoped;
    scoped.set("QUILLMERE_DATA_DIR", data);
    ASSERT_TRUE(testing::succeeded(save_config(Config{tmp / "home/Pictures/Made here", {}, {}})));
    // A desktop with a status tray, as most tests want; NoTray has none.
    ASSERT_TRUE(tray.own(true));
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      process::wait_for(pid, true);
    }
  }

  pid_t start(std::vector<std::string> args = {}) {
    process::LaunchOptions o;
    o.program = exe;
    o.args = std::move(args);
    o.env = env;
    auto started = process::spawn(o);
    EXPECT_TRUE(started.ok());
    // Collected here, with the program's exit status read by ended().
    return started.ok() ? started->release() : -1;
  }
  std::vector<gtktest::DbusItem> menu() {
    return gtktest::read_menu(kBusName, "quillmere").value_or(std::vector<gtktest::DbusItem>{});
  }
  std::string status_line() {
    auto rows = menu();
    return rows.empty() ? std::string() : rows[0].label;
  }
  int row_id(const std::string& label) {
    for (const auto& r : menu()) {
      if (r.label == label) return r.id;
    }
    return -1;
  }
  bool choose(const std::string& label) {
    return gtktest::click_menu(kBusName, "quillmere", row_id(label));
  }
  // Exit status once the program has ended within the limit.
  std::optional<int> ended(std::chrono::seconds limit) {
    std::optional<int> status;
    eventually([&] { return (status = process::wait_for(pid, false)).has_value(); }, limit);
    if (status) pid = -1;
    return status;
  }
  bool server_listening() { return net::connect_loopback(port, 300ms).valid(); }
  std::string log() { return testing::read_text(data + "/server.log"); }

  testing::TempDir tmp;
  testing::FakeProgram osascript{tmp / "Quillmere.app/Contents/Resources/bin", "osascript"};
  testing::FakeProgram open{tmp / "Quillmere.app/Contents/Resources/bin", "open"};
  testing::FakeProgram plutil{tmp / "Quillmere.app/Contents/Resources/bin", "plutil"};
  std::string exe, data;
  testing::PortReservation reserved;
  uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> env;
  pid_t pid = -1;
  gtktest::FakeTray tray;
};

// A desktop without a status tray, as many are.
class NoTray : public Program {
 protected:
  void SetUp() override {
    Program::SetUp();
    ASSERT_TRUE(tray.own(false));
  }
};

// The program as a user runs it, free to open its window, and ended cleanly
// so that no server outlives the test.
class WindowedProgram : public Program {
 protected:
  void SetUp() override {
    Program::SetUp();
    std::erase_if(env, [](const auto& kv) { return kv.first == "QUILLMERE_NO_OPEN"; });
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGTERM);
      ended(20s);
    }
    Program::TearDown();
  }
};

}  // namespace quillmere::e2e
