// What the window tests share: the window library on the shell's loop, the
// window made from the program's spec with handlers that record what they
// were asked, and the scenario runner. A test is a setup on the main thread
// (it makes the window) and steps on a worker thread that drive them while
// the loop runs; the results are checked once the loop has ended.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_shell.h"
#include "platform/objc/webkit.h"
#include "window/window.h"

namespace quillmere::platform::windowtest {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// The fallback page every test window shows: its title, and a link that asks
// for a new window.
inline constexpr char kPage[] =
    "<!doctype html><meta charset=\"utf-8\"><title>Fallback</title>"
    "<a id=\"out\" href=\"https://elsewhere.invalid/new\" target=\"_blank\">out</a>";

// The shell gives the test its main loop and its queue to the main thread;
// the window is the window library's, made in this process.
LinuxShellOptions loop_options(const std::string& id);
WindowOptions window_options(const std::string& id);

// The window library on the shell's loop, as the window program holds it. The
// objc panels are shown by the library, and an exit closes the open ones, as
// the window program does when it ends; the window going is reported to the
// test's event callback as WindowDestroyedEvent, by its spec's label, until
// the exit.
class TestWindow {
 public:
  TestWindow(LinuxShell& shell, WindowOptions options);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  // Runs the shell's loop: `setup` on the main thread once the library is
  // ready, then `steps` on a worker thread while the loop runs. The loop is
  // asked to end when the steps return, unless they asked already (end());
  // this returns once the loop and the worker have ended.
  Result<int> run(std::function<Status()> setup, std::function<void()> steps,
                  std::function<void(const RunEvent&)> on_event = {});
  // Asks the loop to end, the first time only; any thread.
  void end();

  // Main thread, while the loop runs.
  Status create_window(const WindowSpec& spec, std::vector<WindowKey> keys = {},
                       std::vector<MenuRow> menu = {});

  Window* operator->() const { return window_.get(); }
  // The window's objc web view, whose delegate takes the page's dialogs.
  objc::WKWebView* native() const { return native_.get(); }

  // Receive the id of a window key pressed, of a menu row chosen; main thread.
  std::function<void(uint32_t id)> on_key;
  std::function<void(uint32_t id)> on_row;

 private:
  LinuxShell& shell_;
  WindowOptions options_;
  std::function<void(const RunEvent&)> on_event_;
  std::string label_;
  objc::Ref<objc::WKWebView> native_;
  std::unique_ptr<Window> window_;
  std::thread worker_;
  std::atomic<bool> end_asked_{false};
  bool ended_ = false;
};

// What the handlers saw, on the main thread.
struct Seen {
  std::vector<Url> navigations;
  std::vector<Url> new_windows;
  std::vector<DownloadEvent> downloads;
  Strings events;
};

// The program's main window on the fallback page: navigation allowed only to
// that page, new windows refused, downloads accepted; each recorded in seen.
WindowSpec main_window(Seen& seen);

GtkWindow* window_of(void* view);

// A "load-changed" handler counting the loads started into the int at count.
void count_load_start(WebKitWebView*, WebKitLoadEvent event, gpointer count);

// The main window shows the fallback page, loaded; main thread.
bool page_shown(TestWindow& program);

// Asks pred, off the main thread, until it holds or the limit passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s);

// The X window of the one visible window with the title, in decimal.
std::string find_x_window(const std::string& title = "Quillmere");

// xdotool with the arguments; whether it ran.
bool xdotool(const Strings& args);

}  // namespace quillmere::platform::windowtest
