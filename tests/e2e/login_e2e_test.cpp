// Start at login on the real bundle: the menu item writes and removes an XDG
// autostart entry, and the entry, started the way a session's autostart
// starts it, runs the program with "--login", which opens no window.
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "e2e/bundle_fixture.h"
#include "main/applescript.h"
#include "support/desktop_entry.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using e2e::NoTray;
using e2e::Program;
using Argv = std::vector<std::string>;

void keep_pid(GDesktopAppInfo*, GPid pid, gpointer data) {
  *static_cast<pid_t*>(data) = pid;
}

// Starts the entry as a session's autostart does (through GIO, the process
// left for us to reap), with this environment.
pid_t launch_entry(const std::string& entry,
                   const std::vector<std::pair<std::string, std::string>>& env,
                   const std::vector<std::string>& unset) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return -1;
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& [name, value] : env) {
    g_app_launch_context_setenv(context, name.c_str(), value.c_str());
  }
  for (const auto& name : unset) g_app_launch_context_unsetenv(context, name.c_str());
  pid_t pid = -1;
  GError* error = nullptr;
  g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, context,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
      keep_pid, &pid, &error);
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  g_object_unref(context);
  g_object_unref(info);
  return pid;
}

std::vector<std::string> nul_separated(const std::string& raw) {
  std::vector<std::string> out;
  for (size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
    out.push_back(raw.substr(start, end - start));
  }
  return out;
}

TEST_F(Program, StartAtLoginWritesTheAutostartEntryTheSessionStarts) {
  const std::string config = tmp / "config";
  env.emplace_back("XDG_CONFIG_HOME", config);
  const std::string entry =
      config + "/autostart/" + std::string(QUILLMERE_APP_IDENTIFIER) + ".desktop";
  auto login_mark = [&] {
    for (const auto& r : menu()) {
      if (r.label == "Start at login") return r.toggle_state;
    }
    return -1;
  };

  pid = start();
  ASSERT_TRUE(eventually([&] { return menu().size() == 12; }));
  EXPECT_EQ(login_mark(), 0);
  ASSERT_TRUE(choose("Start at login"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(entry); }));
  EXPECT_TRUE(eventually([&] { return login_mark() == 1; }));
  EXPECT_EQ(testing::gio_exec_argv(entry), (Argv{exe, "--login"}));
  auto verdict = gtktest::run_program({"desktop-file-validate", entry});
  EXPECT_TRUE(verdict) << testing::read_text(entry);
  EXPECT_TRUE(osascript.calls().empty());

  ASSERT_TRUE(choose("Start at login"));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(entry); }));
  EXPECT_TRUE(eventually([&] { return login_mark() == 0; }));
  ASSERT_TRUE(choose("Start at login"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(entry); }));

  ASSERT_TRUE(choose("Quit Quillmere"));
  ASSERT_TRUE(ended(15s));

  // The next login. The window is not suppressed by the environment here: the
  // argument alone keeps it shut.
  pid = launch_entry(entry, env, {"QUILLMERE_NO_OPEN"});
  ASSERT_GT(pid, 0);
  const std::string proc = "/proc/" + std::to_string(pid);
  // GIO's launch helper hands over to the program in the same process.
  EXPECT_TRUE(eventually([&] {
    return nul_separated(testing::read_text(proc + "/cmdline")) == Argv{exe, "--login"};
  })) << testing::read_text(proc + "/cmdline");
  EXPECT_EQ(testing::read_text(proc + "/environ").find("QUILLMERE_NO_OPEN="), std::string::npos);
  ASSERT_TRUE(eventually([&] { return status_line().starts_with("Running"); })) << status_line();
  EXPECT_EQ(login_mark(), 1);
  // Past the point where a start without "--login" opens the window.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(e2e::window_programs(pid).empty());
  EXPECT_EQ(
      gtktest::run_program({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}),
      std::nullopt);
  EXPECT_TRUE(open.calls().empty());

  ASSERT_TRUE(choose("Quit Quillmere"));
  auto status = ended(15s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// The program's file is replaced (as a package upgrade does) or removed while
// it runs. The entry names the file that is there now, never the kernel's
// "(deleted)" name; with no file there is nothing to start, so the choice
// is refused with an alert and the mark goes back off.
TEST_F(Program, StartAtLoginAfterTheProgramWasReplacedOrRemoved) {
  env.emplace_back("XDG_CONFIG_HOME", tmp / "config");
  const std::string entry =
      tmp / ("config/autostart/" + std::string(QUILLMERE_APP_IDENTIFIER) + ".desktop");
  auto login_mark = [&] {
    for (const auto& r : menu()) {
      if (r.label == "Start at login") return r.toggle_state;
    }
    return -1;
  };

  pid = start();
  ASSERT_TRUE(eventually([&] { return menu().size() == 12; }));
  std::filesystem::copy_file(QUILLMERE_EXECUTABLE, exe + ".new");
  std::filesystem::rename(exe + ".new", exe);
  ASSERT_TRUE(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe")
                  .string()
                  .ends_with(" (deleted)"));

  ASSERT_TRUE(choose("Start at login"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(entry); }));
  EXPECT_TRUE(eventually([&] { return login_mark() == 1; }));
  const std::string text = testing::read_text(entry);
  EXPECT_EQ(text.find("deleted"), std::string::npos) << text;
  EXPECT_NE(text.find("\nTryExec=" + exe + "\n"), std::string::npos) << text;
  EXPECT_EQ(testing::gio_exec_argv(entry), (Argv{exe, "--login"}));
  EXPECT_TRUE(gtktest::run_program({"desktop-file-validate", entry})) << text;
  ASSERT_TRUE(choose("Start at login"));
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(entry); }));

  std::filesystem::remove(exe);
  ASSERT_TRUE(choose("Start at login"));
  ASSERT_TRUE(eventually([&] { return !osascript.calls().empty(); }));
  EXPECT_EQ(osascript.calls()[0].at(1),
            alert_script("Couldn't change Start at login",
                         "Quillmere is no longer at " + exe +
                             ". Start it again, then choose Start at login."));
  EXPECT_TRUE(eventually([&] { return login_mark() == 0; }));
  EXPECT_FALSE(std::filesystem::exists(entry));

  ASSERT_TRUE(choose("Quit Quillmere"));
  auto status = ended(15s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// A start at login on a session whose display is not there (or not yet), and
// no tray either: the server and the menu need neither, so the program runs,
// with its menu on the bus and its server up, and never touches a display.
// With no tray to reach it by, it opens its page itself once the tray has
// not come; with no display for a window, the page goes to the browser, as
// it does when the menu asks.
TEST_F(NoTray, ALoginStartNeedsNoDisplay) {
  testing::ScopedEnv no_display;
  no_display.unset("DISPLAY");
  no_display.unset("WAYLAND_DISPLAY");
  const std::string err_path = tmp / "stderr.txt";
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);
  // The argument alone keeps the window shut at start; the menu may open it.
  std::erase_if(env, [](const auto& e) { return e.first == "QUILLMERE_NO_OPEN"; });
  process::LaunchOptions o;
  o.program = exe;
  o.args = {"--login"};
  o.env = env;
  o.stderr_fd = err;
  auto started = process::spawn(o);
  ::close(err);
  ASSERT_TRUE(started.ok()) << started.error();
  pid = started->release();

  ASSERT_TRUE(eventually([&] { return menu().size() == 12; }));
  ASSERT_TRUE(eventually([&] {
    return status_line() == "Running \u00B7 images in ~/Pictures/Made here";
  })) << status_line();
  EXPECT_TRUE(server_listening());
  EXPECT_FALSE(e2e::maps_file(pid, "libgtk-3"));
  EXPECT_FALSE(e2e::maps_file(pid, "libX11"));
  // This session has no status tray, and the program says so.
  EXPECT_NE(testing::read_text(err_path).find("no status tray is running"), std::string::npos)
      << testing::read_text(err_path);

  const std::vector<std::string> page = {"http://localhost:" + std::to_string(port) + "/demo"};
  ASSERT_TRUE(eventually([&] { return !open.calls().empty(); }));
  EXPECT_EQ(open.calls()[0], page);
  ASSERT_TRUE(choose("Open Quillmere"));
  ASSERT_TRUE(eventually([&] { return open.calls().size() == 2; }));
  EXPECT_EQ(open.calls()[1], page);
  EXPECT_TRUE(status_line().starts_with("Running")) << status_line();

  ASSERT_TRUE(choose("Quit Quillmere"));
  auto status = ended(15s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(server_listening());
}

}  // namespace
}  // namespace quillmere
