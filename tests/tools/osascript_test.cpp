#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/test_env.h"
#include "tools/run_tool.h"
#include "window/screens.h"

namespace quillmere {
namespace {

using testing::run_tool;
using testing::ScopedEnv;
using testing::TempDir;
using testing::text_of;
using testing::WaylandWindow;
using testing::Weston;
using testing::WindowManager;
using testing::WindowRect;
using testing::within;
using testing::x_window_extent;
using testing::x_work_area;

const std::string kOsascript = QUILLMERE_TOOL_OSASCRIPT;
const std::string kCanceled = "execution error: User canceled. (-128)\n";
constexpr char kChooserPrompt[] = "Choose where Quillmere saves your images and videos";

const std::string kWelcome =
    "button returned of (display dialog \"Where should Quillmere save the images and videos you "
    "make?\n\nSuggested: ~/Pictures/Quillmere\n\nYou can change this later from the Quillmere "
    "icon in the menu bar.\" with title \"Welcome to Quillmere\" buttons {\"Quit\", \"Choose "
    "another folder\u2026\", \"Use this folder\"} default button \"Use this folder\" cancel "
    "button \"Quit\")";

// Keeps the stand-in off any real display and session bus.
void isolate(ScopedEnv& env, const std::string& home) {
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  env.set("NO_AT_BRIDGE", "1");
  env.set("HOME", home);
  env.unset("QUILLMERE_OSASCRIPT_ANSWER");
}

TEST(OsascriptStandIn, RefusesOtherUsagesScriptsAndAMissingDisplay) {
  TempDir home;
  ScopedEnv env;
  isolate(env, home.path());
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"-e"},
      {"-x", "display alert \"a\""},
      {"-e", "display alert \"a\"", "-e", "display alert \"b\""},
      {"-e", "do shell script \"touch /tmp/x\""},
      {"-e", "display alert \"caf\xE9\""},  // not UTF-8
  };
  for (const auto& args : refused) {
    auto r = run_tool(kOsascript, args);
    EXPECT_EQ(r.status, 1) << (args.size() > 1 ? args[1] : "");
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
    EXPECT_EQ(r.err.find("User canceled"), std::string::npos) << r.err;
  }

  auto r = run_tool(kOsascript, {"-e", "display alert \"a\" message \"b\""});
  EXPECT_EQ(r.status, 1) << "a good script without a display";
  EXPECT_NE(r.err.find("display"), std::string::npos) << r.err;
}

// A private X server for the tests that show the real dialogs.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& screen = "1024x768") {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    process::LaunchOptions o;
    o.program = "/usr/bin/Xvfb";
    // -noreset: a server that resets when its last client leaves drops a
    // client that connects at that moment (one dialog ending, the next one
    // starting), and the dialog then cannot open the display.
    o.args = {"-displayfd", "1", "-screen", "0", screen + "x24", "-nolisten", "tcp", "-noreset"};
    o.stdout_fd = fds[1];
    o.stderr_fd = null_fd;
    auto pid = process::spawn(o);
    ::close(fds[1]);
    ::close(null_fd);
    if (pid.ok()) {
      pid_ = pid->release();
      // Xvfb writes the display number once it accepts clients.
      char c;
      std::string number;
      while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
      if (!number.empty()) name_ = ":" + number;
    }
    ::close(fds[0]);
    // Seen failing to take a client right after it named itself on a loaded
    // machine: the display counts as up once a client has been served.
    ready_ = !name_.empty() && serves_a_client();
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      process::wait_for(pid_, true);
    }
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  const std::string& name() const { return name_; }
  bool ready() const { return ready_; }

 private:
  bool serves_a_client() const {
    process::RunOptions limit;
    limit.time_limit = std::chrono::seconds(5);
    for (int i = 0; i < 50; ++i) {
      auto info = process::run_captured("/usr/bin/xdpyinfo", {"-display", name_}, limit);
      if (info.ok() && process::exited_ok(info->wait_status)) return true;
      ::usleep(200 * 1000);
    }
    return false;
  }

  pid_t pid_ = -1;
  std::string name_;
  bool ready_ = false;
};

struct AnswerCase {
  const char* name;
  std::string script;
  std::string answer;
  int status;
  std::string out;
  bool canceled;
};

bool says_canceled(const std::string& err) {
  return err.find(kCanceled) != std::string::npos;
}

TEST(OsascriptStandIn, ShowsTheDialogsAndPrintsTheAnswerAsOsascriptDoes) {
  VirtualDisplay display;
  if (display.name().empty()) GTEST_SKIP() << "no Xvfb to show the dialogs on";
  ASSERT_TRUE(display.ready()) << "the virtual display " << display.name() << " serves no client";
  TempDir home;
  ::mkdir((home / "Pictures").c_str(), 0755);
  ::mkdir((home / "other dir").c_str(), 0755);
  ScopedEnv env;
  isolate(env, home.path());
  env.set("DISPLAY", display.name());

  const std::string chooser =
      "POSIX path of (choose folder with prompt \"Choose where Quillmere saves your images and "
      "videos\" default location (POSIX file \"" +
      home / "Pictures" + "\"))";
  const std::string alert =
      "display alert \"Quillmere couldn't start\" message \"line one\nline \\\"two\\\"\" buttons "
      "{\"OK\"} default button \"OK\"";
  const std::vector<AnswerCase> cases = {
      {"welcome: use this folder", kWelcome, "Use this folder", 0, "Use this folder\n", false},
      {"welcome: choose another", kWelcome, "Choose another folder\u2026", 0,
       "Choose another folder\u2026\n", false},
      {"welcome: the cancel button", kWelcome, "Quit", 1, "", true},
      {"welcome: window closed", kWelcome, "", 1, "", true},
      {"alert: OK", alert, "OK", 0, "button returned:OK\n", false},
      {"dialog with no cancel button, closed", "display dialog \"x\" buttons {\"A\", \"B\"}", "", 1,
       "", true},
      {"plain dialog: OK", "display dialog \"x\"", "OK", 0, "button returned:OK\n", false},
      {"plain dialog: Cancel", "display dialog \"x\"", "Cancel", 1, "", true},
      {"chooser: a folder", chooser, home / "other dir", 0, home / "other dir/\n", false},
      {"chooser: the disk root", chooser, "/", 0, "/\n", false},
      {"chooser: cancel", chooser, "", 1, "", true},
  };
  for (const auto& c : cases) {
    env.set("QUILLMERE_OSASCRIPT_ANSWER", c.answer);
    auto r = run_tool(kOsascript, {"-e", c.script});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(says_canceled(r.err), c.canceled) << c.name << ": " << r.err;
  }

  env.set("QUILLMERE_OSASCRIPT_ANSWER", "Nope");
  auto r = run_tool(kOsascript, {"-e", kWelcome});
  EXPECT_EQ(r.status, 1) << "an answer naming no button";
  EXPECT_FALSE(says_canceled(r.err)) << r.err;
}

// The first visible window of the process, as the window manager sees it.
struct WindowSeen {
  std::string wm_class;  // WM_CLASS(STRING) = "name", "Class"
  std::string title;
  bool has_icon = false;
};

// The dialog's first visible X window, in decimal.
std::optional<std::string> x_window_of(process::Child& dialog) {
  const pid_t pid = dialog.pid();
  // A loaded machine can take many seconds to show a GTK dialog on a fresh
  // display (the folder chooser most of all): the bound is generous.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  while (std::chrono::steady_clock::now() < deadline) {
    // A dialog that ended (it could not open the display, say) shows nothing.
    if (dialog.exited()) return std::nullopt;
    auto found = process::run_captured("/usr/bin/xdotool",
                                       {"search", "--onlyvisible", "--pid", std::to_string(pid)});
    if (found.ok() && !found->out.empty()) return found->out.substr(0, found->out.find('\n'));
    ::usleep(40 * 1000);
  }
  return std::nullopt;
}

std::optional<WindowSeen> window_of(process::Child& dialog) {
  const auto id = x_window_of(dialog);
  if (!id) return std::nullopt;
  auto props = process::run_captured("/usr/bin/xprop", {"-id", *id, "WM_CLASS", "_NET_WM_NAME"});
  auto icon = process::run_captured("/usr/bin/xprop", {"-id", *id, "-notype", "_NET_WM_ICON"});
  if (!props.ok() || !icon.ok()) return std::nullopt;
  WindowSeen seen;
  std::istringstream lines(props->out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    if (line.rfind("WM_CLASS", 0) == 0) seen.wm_class = line.substr(eq + 3);
    if (line.rfind("_NET_WM_NAME", 0) == 0) seen.title = line.substr(eq + 3);
  }
  seen.has_icon = icon->out.find("Icon (") != std::string::npos;
  return seen;
}

TEST(OsascriptStandIn, DialogWindowsCarryTheProgramsNameAndIcon) {
  VirtualDisplay display;
  if (display.name().empty()) GTEST_SKIP() << "no Xvfb to show the dialogs on";
  ASSERT_TRUE(display.ready()) << "the virtual display " << display.name() << " serves no client";
  if (::access("/usr/bin/xdotool", X_OK) != 0 || ::access("/usr/bin/xprop", X_OK) != 0) {
    GTEST_SKIP() << "no xdotool or xprop to read the windows with";
  }
  TempDir home;
  ::mkdir((home / "Pictures").c_str(), 0755);
  ScopedEnv env;
  isolate(env, home.path());
  env.set("DISPLAY", display.name());
  // The folder chooser keeps its settings; there is no settings service here.
  env.set("GSETTINGS_BACKEND", "memory");

  // The stand-in outside a bundle has no icon to show, and shows its dialog
  // all the same.
  TempDir loose;
  ::mkdir((loose / "bin").c_str(), 0755);
  const std::string loose_tool = loose / "bin/osascript";
  std::filesystem::copy_file(kOsascript, loose_tool);
  ::chmod(loose_tool.c_str(), 0755);

  const std::string chooser =
      "POSIX path of (choose folder with prompt \"Choose where Quillmere saves your images and "
      "videos\" default location (POSIX file \"" +
      home / "Pictures" + "\"))";
  struct Case {
    const char* name;
    std::string tool;
    std::string script;
    std::string title;
    bool icon;
  };
  const std::vector<Case> cases = {
      {"alert", kOsascript, "display alert \"Quillmere couldn't start\" message \"m\"",
       "\"Quillmere\"", true},
      {"welcome dialog", kOsascript, kWelcome, "\"Welcome to Quillmere\"", true},
      {"folder chooser", kOsascript, chooser,
       "\"Choose where Quillmere saves your images and videos\"", true},
      {"alert outside a bundle", loose_tool, "display alert \"a\"", "\"Quillmere\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    process::LaunchOptions o;
    o.program = c.tool;
    o.args = {"-e", c.script};
    auto dialog = process::spawn(o);
    ASSERT_TRUE(dialog.ok()) << dialog.error();
    auto seen = window_of(*dialog);
    dialog->stop(
        std::array{process::StopStep{process::StopSignal::Terminate, process::kUntilEnded}});
    ASSERT_TRUE(seen.has_value()) << "no window appeared"
                                  << (dialog->wait_status()
                                          ? "; the dialog ended with " +
                                                process::exit_description(*dialog->wait_status())
                                          : std::string());
    EXPECT_EQ(seen->wm_class, "\"" QUILLMERE_APP_IDENTIFIER "\", \"" QUILLMERE_APP_IDENTIFIER "\"");
    EXPECT_EQ(seen->title, c.title);
    EXPECT_EQ(seen->has_icon, c.icon);
  }
}

std::string chooser_script(const TempDir& home) {
  return "POSIX path of (choose folder with prompt \"" + std::string(kChooserPrompt) +
         "\" default location (POSIX file \"" + home / "Pictures" + "\"))";
}

// The folder chooser sizes itself from the font (1096 × 822 on a new
// account) or from its last size, whatever the screen: on a small one its
// buttons were below the edge. Looked at from outside, as it stands on the
// screen, with no window manager and then inside a window manager's frame.
TEST(OsascriptStandIn, TheFolderChooserFitsASmallX11Screen) {
  VirtualDisplay display("1024x768");
  if (display.name().empty()) GTEST_SKIP() << "no Xvfb to show the dialogs on";
  ASSERT_TRUE(display.ready()) << "the virtual display " << display.name() << " serves no client";
  TempDir home;
  ::mkdir((home / "Pictures").c_str(), 0755);
  ScopedEnv env;
  isolate(env, home.path());
  env.set("DISPLAY", display.name());
  env.set("GSETTINGS_BACKEND", "memory");

  for (const bool managed : {false, true}) {
    SCOPED_TRACE(managed ? "in a window manager's frame" : "with no window manager");
    std::optional<WindowManager> wm;
    if (managed) {
      wm.emplace();
      ASSERT_TRUE(wm->ready()) << "the window manager did not start";
    }
    process::LaunchOptions o;
    o.program = kOsascript;
    o.args = {"-e", chooser_script(home)};
    auto dialog = process::spawn(o);
    ASSERT_TRUE(dialog.ok()) << dialog.error();
    const auto id = x_window_of(*dialog);
    const auto area = x_work_area();
    std::optional<WindowRect> extent;
    // Once it has settled: a frame is known only once the window is on screen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (id && area && std::chrono::steady_clock::now() < deadline) {
      extent = x_window_extent(*id);
      if (extent && within(*extent, *area)) break;
      ::usleep(100 * 1000);
    }
    dialog->stop(
        std::array{process::StopStep{process::StopSignal::Terminate, process::kUntilEnded}});
    ASSERT_TRUE(id.has_value()) << "no window appeared";
    ASSERT_TRUE(area.has_value() && extent.has_value()) << "the window could not be measured";
    EXPECT_TRUE(within(*extent, *area)) << text_of(*extent) << " in " << text_of(*area);
  }
}

// On Wayland the chooser has a header bar as its title bar, outside the size
// GTK gives it, and the compositor counts both. The compositor's log shows
// each size the chooser told it; it sizes itself again once on screen, so
// what counts is where it settles.
TEST(OsascriptStandIn, TheFolderChooserFitsAWaylandOutput) {
  if (!Weston::installed()) GTEST_SKIP() << "no Weston to show the dialogs on";
  Weston weston(1280, 800);
  ASSERT_TRUE(weston.ready()) << "Weston did not start";
  TempDir home;
  ::mkdir((home / "Pictures").c_str(), 0755);
  ScopedEnv env;
  isolate(env, home.path());
  env.set("WAYLAND_DISPLAY", weston.display());
  env.set("XDG_RUNTIME_DIR", weston.runtime_dir());
  env.set("GDK_BACKEND", "wayland");
  env.set("GSETTINGS_BACKEND", "memory");

  process::LaunchOptions o;
  o.program = kOsascript;
  o.args = {"-e", chooser_script(home)};
  auto dialog = process::spawn(o);
  ASSERT_TRUE(dialog.ok()) << dialog.error();
  std::optional<WaylandWindow> last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!dialog->exited() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& w : weston.windows()) {
      if (w.title == kChooserPrompt) last = w;
    }
    if (last && last->width <= 1280 && last->height <= 800) break;
    ::usleep(100 * 1000);
  }
  dialog->stop(std::array{process::StopStep{process::StopSignal::Terminate, process::kUntilEnded}});
  ASSERT_TRUE(last.has_value()) << "the compositor never heard of the chooser";
  EXPECT_TRUE(last->width <= 1280 && last->height <= 800) << last->width << "x" << last->height;
}

}  // namespace
}  // namespace quillmere
