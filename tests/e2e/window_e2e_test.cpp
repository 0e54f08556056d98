// The program's own window, end to end: the real program from a bundle under
// a virtual display, its window read and driven over X the way a user's
// desktop does (xdotool, xwininfo, xprop), its tray menu over D-Bus, and the
// bundle's system programs as recording fakes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "e2e/bundle_fixture.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::count;
using e2e::eventually;
using e2e::kWindowLimit;
using e2e::lines;
using e2e::program_windows;
using e2e::xdotool;
using Strings = std::vector<std::string>;

std::optional<std::string> run(Strings argv) {
  return gtktest::run_program(argv);
}

// Ids (decimal) of the visible windows that `xdotool search` finds.
Strings find_windows(const Strings& criteria) {
  Strings argv = {"xdotool", "search", "--onlyvisible"};
  argv.insert(argv.end(), criteria.begin(), criteria.end());
  // xdotool fails when it finds nothing.
  return lines(run(argv).value_or(""));
}

struct Geometry {
  long x = -1, y = -1, width = 0, height = 0;
};

// What xwininfo says of the window, or of the root window for "-root".
std::optional<Geometry> geometry(const Strings& which) {
  Strings argv = {"xwininfo"};
  argv.insert(argv.end(), which.begin(), which.end());
  auto out = run(argv);
  if (!out) return std::nullopt;
  Geometry g;
  for (const auto& line : lines(*out)) {
    auto value = [&](const std::string& key, long* field) {
      auto at = line.find(key);
      if (at != std::string::npos) *field = std::stol(line.substr(at + key.size()));
    };
    value("Absolute upper-left X:", &g.x);
    value("Absolute upper-left Y:", &g.y);
    value("Width:", &g.width);
    value("Height:", &g.height);
  }
  return g;
}

// The window a dialog belongs to, as a decimal id; empty when none.
std::string transient_for(const std::string& window) {
  auto out = run({"xprop", "-id", window, "WM_TRANSIENT_FOR"});
  if (!out) return "";
  auto hash = out->find("# ");
  if (hash == std::string::npos) return "";
  return std::to_string(std::stoul(out->substr(hash + 2), nullptr, 16));
}

// The window that has the keyboard; empty when it is none of the programs'.
std::string focused_window() {
  Strings out = lines(run({"xdotool", "getwindowfocus"}).value_or(""));
  return out.empty() ? "" : out[0];
}

std::string root_window() {
  auto out = run({"xwininfo", "-root"}).value_or("");
  auto at = out.find("Window id: ");
  if (at == std::string::npos) return "";
  return std::to_string(std::stoul(out.substr(at + 11), nullptr, 16));
}

// Gives the window the keyboard, as a click on it would. (Not with --sync:
// that waits without end when focus never comes.)
bool give_focus(const std::string& window) {
  return xdotool({"windowfocus", window}) && eventually([&] { return focused_window() == window; });
}

// A click where the user would click, in the window's own coordinates.
bool click(const std::string& window, int x, int y) {
  return xdotool(
      {"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
}

// What a window manager's close button sends.
bool close_window(const std::string& window) {
  return run({QUILLMERE_TEST_DIR "/e2e/fixtures/close_window.py", window}).has_value();
}

bool has_call(const testing::FakeProgram& program, const Strings& args) {
  for (const auto& call : program.calls()) {
    if (call == args) return true;
  }
  return false;
}

class WindowProgram : public e2e::WindowedProgram {
 protected:
  // The page the window shows becomes the fixture's, in place of the product server's.
  void serve_fixture_page() {
    std::string dir = tmp / "window-server";
    fs::create_directories(dir + "/node/bin");
    fs::create_directories(dir + "/app");
    fs::create_symlink(QUILLMERE_NODE, dir + "/node/bin/node");
    fs::create_symlink(QUILLMERE_TEST_DIR "/e2e/fixtures/window_server.mjs",
                       dir + "/app/api_server_queue.mjs");
    env.emplace_back("QUILLMERE_SERVER_DIR", dir);
  }
  std::string requests() { return testing::read_text(data + "/requests.log"); }

  // The one window of the program, once it is there.
  std::string wait_for_window() {
    std::string window;
    eventually(
        [&] {
          Strings all = program_windows();
          window = all.size() == 1 ? all[0] : "";
          return !window.empty();
        },
        kWindowLimit);
    return window;
  }
  bool running() { return pid > 0 && !process::wait_for(pid, false).has_value(); }
};

TEST_F(WindowProgram, ShowsTheProductPageInOneWindowThatComesBackAfterClosing) {
  pid = start();
  const std::string window = wait_for_window();
  ASSERT_FALSE(window.empty()) << "no window titled Quillmere";
  // The window is a program of its own: the launcher stays without a toolkit.
  const std::vector<pid_t> shown_by = e2e::window_programs(pid);
  ASSERT_EQ(shown_by.size(), 1u);
  EXPECT_TRUE(e2e::maps_file(shown_by[0], "libwebkit2gtk"));
  EXPECT_FALSE(e2e::maps_file(pid, "libwebkit2gtk"));
  EXPECT_FALSE(e2e::maps_file(pid, "libgtk-3"));
  EXPECT_FALSE(e2e::maps_file(pid, "libgdk-3"));

  // The page 1440 × 960 as asked, in a window that draws its own frame and
  // the title bar holding the menu (GTK's borders, a few pixels, and a bar
  // some tens high), the whole window centred.
  auto g = geometry({"-id", window});
  auto screen = geometry({"-root"});
  ASSERT_TRUE(g && screen);
  const long border = g->width - 1440;
  EXPECT_TRUE(border >= 0 && border <= 40) << g->width;
  EXPECT_TRUE(g->height - border - 960 >= 20 && g->height - border - 960 <= 120) << g->height;
  EXPECT_EQ(g->x, (screen->width - g->width) / 2);
  EXPECT_EQ(g->y, (screen->height - g->height) / 2);

  // The window shows the product server's page, and the page's script runs.
  ASSERT_TRUE(eventually([&] { return count(log(), "GET /api/gallery 200") > 0; }, 60s)) << log();
  EXPECT_EQ(count(log(), "GET /demo 200"), 1u);

  // The prompt has the keyboard; the help link before it asks for a window of
  // its own, which the window never makes: the address goes to the system.
  ASSERT_TRUE(give_focus(window));
  ASSERT_TRUE(xdotool({"key", "shift+Tab", "Return"}));
  ASSERT_TRUE(eventually(
      [&] { return has_call(open, {"http://localhost:" + std::to_string(port) + "/help"}); }));

  // Opening again focuses the same window: nothing new, nothing reloaded.
  const std::string root = root_window();
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(xdotool({"windowfocus", root}));
  ASSERT_TRUE(eventually([&] { return focused_window() != window; }));
  ASSERT_TRUE(choose("Open Quillmere"));
  ASSERT_TRUE(eventually([&] { return focused_window() == window; }));
  EXPECT_EQ(program_windows(), Strings{window});
  EXPECT_EQ(count(log(), "GET /demo 200"), 1u);

  // Closing the window leaves the program, its menu and its server running.
  ASSERT_TRUE(close_window(window));
  ASSERT_TRUE(eventually([&] { return program_windows().empty(); }));
  EXPECT_TRUE(running());
  EXPECT_TRUE(status_line().starts_with("Running")) << status_line();
  EXPECT_TRUE(server_listening());

  // A second start of the program is the first one's reopen request.
  pid_t second = start();
  std::optional<int> second_status;
  eventually([&] { return (second_status = process::wait_for(second, false)).has_value(); }, 15s);
  ASSERT_TRUE(second_status);
  EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 0);
  const std::string again = wait_for_window();
  ASSERT_FALSE(again.empty()) << "the reopen request made no window";
  auto g_again = geometry({"-id", again});
  ASSERT_TRUE(g_again);
  EXPECT_EQ(g_again->width, g->width);
  EXPECT_EQ(g_again->height, g->height);
  EXPECT_TRUE(eventually([&] { return count(log(), "GET /demo 200") == 2; })) << log();
}

TEST_F(WindowProgram, OutsideLinksDownloadsAndConfirmReachTheSystemAndThePanel) {
  serve_fixture_page();
  pid = start();
  const std::string window = wait_for_window();
  ASSERT_FALSE(window.empty()) << "no window titled Quillmere";
  ASSERT_TRUE(eventually([&] { return count(requests(), "GET /ready") == 1; })) << requests();

  // The page is three columns, 480 points each: outside link, download, confirm.
  ASSERT_TRUE(click(window, 240, 480));
  ASSERT_TRUE(
      eventually([&] { return has_call(open, {"https://example.com/outside?from=window"}); }));

  ASSERT_TRUE(click(window, 720, 480));
  Strings shown;
  ASSERT_TRUE(eventually([&] {
    for (const auto& call : open.calls()) {
      if (call.size() == 2 && call[0] == "-R") shown = call;
    }
    return !shown.empty();
  }));
  EXPECT_EQ(fs::path(shown[1]).filename(), "report.txt");
  EXPECT_EQ(testing::read_text(shown[1]), "twelve bytes");

  // The confirm panel is the program's own dialog over its window, with the
  // keyboard; Return presses its first button, "OK".
  ASSERT_TRUE(click(window, 1200, 480));
  std::string panel;
  const std::vector<pid_t> shown_by = e2e::window_programs(pid);
  ASSERT_EQ(shown_by.size(), 1u);
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : find_windows({"--pid", std::to_string(shown_by[0])})) {
      if (w != window && transient_for(w) == window) panel = w;
    }
    return !panel.empty();
  }));
  ASSERT_TRUE(eventually([&] { return focused_window() == panel; }));
  ASSERT_TRUE(xdotool({"key", "Return"}));
  ASSERT_TRUE(eventually([&] { return count(requests(), "GET /answer?confirm=true") == 1; }))
      << requests();

  // Through all of it the window kept its page.
  EXPECT_EQ(count(requests(), "GET /demo"), 1u);
  EXPECT_EQ(program_windows(), Strings{window});
  EXPECT_EQ(open.calls().size(), 2u);
}

// A download that cannot be saved (its folder cannot be made here) is told,
// with the reason the window program had for it; nothing is shown in the
// file manager.
TEST_F(WindowProgram, AFailedDownloadIsTold) {
  serve_fixture_page();
  testing::write_text(tmp / "home/not-a-folder", "");
  fs::create_directories(tmp / "home/.config");
  env.emplace_back("XDG_CONFIG_HOME", tmp / "home/.config");
  testing::write_text(tmp / "home/.config/user-dirs.dirs",
                      "XDG_DOWNLOAD_DIR=\"$HOME/not-a-folder/Downloads\"\n");
  pid = start();
  const std::string window = wait_for_window();
  ASSERT_FALSE(window.empty()) << "no window titled Quillmere";
  ASSERT_TRUE(eventually([&] { return count(requests(), "GET /ready") == 1; })) << requests();
  ASSERT_TRUE(click(window, 720, 480));
  const std::string told =
      "display alert \"Couldn't download the file\" message \"http://localhost:" +
      std::to_string(port) + "/report.txt: ";
  std::string script;
  ASSERT_TRUE(eventually([&] {
    for (const auto& call : osascript.calls()) {
      if (call.size() == 2 && call[1].starts_with(told)) script = call[1];
    }
    return !script.empty();
  })) << requests();
  // A reason follows the address.
  ASSERT_GT(script.size(), told.size());
  EXPECT_NE(script[told.size()], '"') << script;
  EXPECT_TRUE(open.calls().empty());
}

// A bundle that has lost its window program still opens the interface, in
// the browser.
TEST_F(WindowProgram, WithoutItsWindowProgramThePageOpensInTheBrowser) {
  fs::remove(tmp / "Quillmere.app/Contents/Helpers");
  pid = start();
  ASSERT_TRUE(eventually([&] { return !open.calls().empty(); }, 60s));
  EXPECT_EQ(open.calls()[0], Strings{"http://localhost:" + std::to_string(port) + "/demo"});
  EXPECT_TRUE(program_windows().empty());
  EXPECT_TRUE(running());
}

// What the product server answers at the address; nullopt when it did not.
std::optional<std::string> http(uint16_t port, const std::string& method, const std::string& path,
                                const std::string& json = "") {
  const std::string script =
      "const [port, method, path, body] = process.argv.slice(1);"
      "fetch(`http://127.0.0.1:${port}${path}`, {method, body: body || undefined,"
      // Changes are taken only from the server's own page.
      " headers: {'content-type': 'application/json', origin: `http://127.0.0.1:${port}`}})"
      ".then(async (r) => { process.stdout.write(await r.text()); process.exit(r.ok ? 0 : 1); })"
      ".catch(() => process.exit(1));";
  return run({QUILLMERE_NODE, "-e", script, std::to_string(port), method, path, json});
}

// A virtual display of the test's own, which the test can end.
class OwnDisplay {
 public:
  OwnDisplay() {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    process::LaunchOptions o;
    o.program = "/usr/bin/Xvfb";
    o.args = {"-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24"};
    o.fds = {{write_end.get(), 3}};
    auto started = process::spawn(o);
    if (!started.ok()) return;
    xvfb_ = std::move(*started);
    write_end.reset();
    std::string number;
    char c;
    while (::read(read_end.get(), &c, 1) == 1 && c != '\n') number += c;
    if (!number.empty()) name_ = ":" + number;
  }
  ~OwnDisplay() { end(); }
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  const std::string& name() const { return name_; }
  void end() {
    const process::StopStep steps[] = {{process::StopSignal::Kill, process::kUntilEnded}};
    xvfb_.stop(steps);
  }

 private:
  process::Child xvfb_;
  std::string name_;
};

class WindowFault : public WindowProgram {
 protected:
  // The one window program, once its window is up.
  pid_t window_program() {
    if (wait_for_window().empty()) return -1;
    auto all = e2e::window_programs(pid);
    return all.size() == 1 ? all[0] : -1;
  }
  pid_t server() {
    auto all = testing::children(pid, "node");
    return all.size() == 1 ? all[0] : -1;
  }
};

// Whatever becomes of the window, the launcher keeps its tray, its server and
// the server's jobs, and the next "Open Quillmere" makes a fresh window.
TEST_F(WindowFault, AKilledWindowLeavesTheTrayTheServerAndItsJob) {
  testing::ScopedEnv scoped;
  scoped.set("QUILLMERE_DATA_DIR", data);
  ASSERT_TRUE(testing::succeeded(
      save_config(Config{tmp / "home/Pictures/Made here",
                         {},
                         std::string(QUILLMERE_TEST_DIR "/e2e/fixtures/slow_generator")})));
  // The job runs until the test lets it end.
  const std::string gate = tmp / "job-may-end";
  env.emplace_back("SLOW_GENERATOR_GATE", gate);
  pid = start();
  const pid_t shown_by = window_program();
  ASSERT_GT(shown_by, 0) << "no window";
  ASSERT_TRUE(eventually([&] { return status_line().starts_with("Running"); })) << status_line();
  const pid_t server_before = server();
  ASSERT_GT(server_before, 0);
  ASSERT_TRUE(http(port, "POST", "/api/jobs", R"({"prompt": "a lighthouse", "kind": "image"})"));
  ASSERT_TRUE(eventually([&] {
    return http(port, "GET", "/api/jobs").value_or("").find("\"running\"") != std::string::npos;
  }));

  ASSERT_EQ(::kill(shown_by, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return program_windows().empty(); }));
  EXPECT_TRUE(eventually([&] { return e2e::window_programs(pid).empty(); }));
  EXPECT_TRUE(running());
  EXPECT_TRUE(status_line().starts_with("Running")) << status_line();
  EXPECT_EQ(server(), server_before);
  EXPECT_NE(http(port, "GET", "/api/jobs").value_or("").find("\"running\""), std::string::npos)
      << "the job did not outlive the window";
  testing::write_text(gate, "");
  EXPECT_TRUE(eventually([&] {
    return http(port, "GET", "/api/jobs").value_or("").find("\"done\"") != std::string::npos;
  })) << http(port, "GET", "/api/jobs").value_or("");

  ASSERT_TRUE(choose("Open Quillmere"));
  const pid_t again = window_program();
  EXPECT_GT(again, 0) << "no window after the first was killed";
  EXPECT_NE(again, shown_by);
  EXPECT_EQ(server(), server_before);
}

// The window's display going away takes the window and nothing else.
TEST_F(WindowFault, ADisplayThatGoesTakesOnlyTheWindow) {
  OwnDisplay display;
  ASSERT_FALSE(display.name().empty()) << "no display of the test's own";
  env.emplace_back("DISPLAY", display.name());
  pid = start();
  ASSERT_TRUE(eventually([&] { return e2e::window_programs(pid).size() == 1; }, kWindowLimit));
  ASSERT_TRUE(eventually([&] { return status_line().starts_with("Running"); })) << status_line();
  const pid_t server_before = server();
  display.end();
  EXPECT_TRUE(eventually([&] { return e2e::window_programs(pid).empty(); }));
  EXPECT_TRUE(running());
  EXPECT_TRUE(status_line().starts_with("Running")) << status_line();
  EXPECT_EQ(server(), server_before);
  // No display for a new window: the page goes to the browser instead.
  ASSERT_TRUE(choose("Open Quillmere"));
  ASSERT_TRUE(eventually([&] { return !open.calls().empty(); }, 60s));
  EXPECT_EQ(open.calls()[0], Strings{"http://localhost:" + std::to_string(port) + "/demo"});
  EXPECT_TRUE(running());
}

// A download still running when its window closes is finished, and shown.
TEST_F(WindowFault, ADownloadOutlivesItsWindow) {
  serve_fixture_page();
  testing::write_text(data + "/slow-download", "");
  pid = start();
  const std::string window = wait_for_window();
  ASSERT_FALSE(window.empty()) << "no window titled Quillmere";
  ASSERT_TRUE(eventually([&] { return count(requests(), "GET /ready") == 1; })) << requests();
  ASSERT_TRUE(click(window, 720, 480));
  // Under way: its first part has gone out, the rest only when the test says.
  ASSERT_TRUE(eventually([&] { return count(requests(), "GET /report.txt") == 1; }));
  std::this_thread::sleep_for(1s);
  const std::vector<pid_t> shown_by = e2e::window_programs(pid);
  ASSERT_EQ(shown_by.size(), 1u);
  ASSERT_TRUE(close_window(window));
  ASSERT_TRUE(eventually([&] { return program_windows().empty(); }));
  // The window has gone; its program stays for the download.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(running()) << "the launcher ended with its window";
  EXPECT_EQ(e2e::window_programs(pid), shown_by);
  testing::write_text(data + "/finish-download", "");
  Strings shown;
  ASSERT_TRUE(eventually([&] {
    for (const auto& call : open.calls()) {
      if (call.size() == 2 && call[0] == "-R") shown = call;
    }
    return !shown.empty();
  }));
  EXPECT_EQ(testing::read_text(shown[1]), std::string(4096, 'x') + "done");
  // With its download done, the window program has nothing left to do.
  EXPECT_TRUE(eventually([&] { return e2e::window_programs(pid).empty(); }));
  EXPECT_TRUE(running());
}

// Ctrl+Q in the window is the menu's "Quit Quillmere": the program ends, and
// its window program with it.
TEST_F(WindowFault, QuitFromTheWindowLeavesNoWindowProgram) {
  pid = start();
  const pid_t shown_by = window_program();
  ASSERT_GT(shown_by, 0) << "no window";
  const pid_t launcher = pid;
  const std::string window = wait_for_window();
  ASSERT_TRUE(give_focus(window));
  ASSERT_TRUE(xdotool({"key", "ctrl+q"}));
  auto status = ended(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // Collected by the launcher before it ended: no such process any more.
  EXPECT_NE(::kill(shown_by, 0), 0);
  EXPECT_TRUE(e2e::window_programs(launcher).empty());
}

// A desktop without a status tray: the window is the way in.
class WindowNoTray : public WindowProgram {
 protected:
  void SetUp() override {
    WindowProgram::SetUp();
    ASSERT_TRUE(tray.own(false));
  }
};

// At login the window stays shut, but with no tray come it opens by itself;
// its title-bar menu holds the program's commands (F10 opens it, its last
// row quits), and quitting from it stops the server.
TEST_F(WindowNoTray, AtLoginTheWindowComesByItselfAndItsMenuQuits) {
  pid = start({"--login"});
  const pid_t launcher = pid;
  const std::string window = wait_for_window();
  ASSERT_FALSE(window.empty()) << "no window without a tray";
  ASSERT_TRUE(eventually([&] { return status_line().starts_with("Running"); })) << status_line();
  EXPECT_FALSE(e2e::maps_file(pid, "libgtk-3"));
  ASSERT_TRUE(give_focus(window));
  ASSERT_TRUE(xdotool({"key", "--delay", "400", "F10", "Up", "Return"}));
  auto status = ended(30s);
  ASSERT_TRUE(status) << "the menu's last row did not quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(server_listening());
  EXPECT_TRUE(e2e::window_programs(launcher).empty());
}

// A tray that comes later gets the icon; once it has gone again, closing the
// window is the end of the program, through the same quit: the server stops.
TEST_F(WindowNoTray, ATrayThatComesGetsTheIconAndWithoutOneClosingTheWindowQuits) {
  pid = start();
  const std::string window = wait_for_window();
  ASSERT_FALSE(window.empty()) << "no window";
  ASSERT_TRUE(eventually([&] { return server_listening(); }));
  ASSERT_TRUE(tray.own(true));
  ASSERT_TRUE(eventually([&] { return !tray.registered().empty(); })) << "the icon never came";
  ASSERT_TRUE(tray.own(false));
  // The tray's going reaches the program as a bus signal, well before the
  // window manager has closed the window.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(close_window(window));
  auto status = ended(30s);
  ASSERT_TRUE(status) << "closing the window did not end the program";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(server_listening());
}

}  // namespace
}  // namespace quillmere
