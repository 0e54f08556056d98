// The desktop shell on Linux: GLib's loop, GIO for the single instance and
// the end-of-session signals, the status-bar icon as a StatusNotifierItem with
// its menu over com.canonical.dbusmenu (libdbusmenu-glib). This process never
// loads a toolkit and never connects to the display: every window is a window
// program of its own (GTK 3 and WebKitGTK 4.1, Helpers/quillmere-window in
// the bundle), started for the window and ended with it, so whatever befalls
// the window (a crash, a lost display, a hang) leaves the program, its tray
// and its server as they were.
//
// Use from main:
//
//   LinuxShell shell(options);            // on the main thread
//   Result<int> r = shell.run(setup, on_event);
//   // r.ok(): the exit code (0 for a second instance that handed over)
//   // otherwise: setup's error, or why the application could not be built
//
// run() registers the application on the session bus under its identifier. A
// second start while one runs hands over to the first (which receives a
// ReopenEvent) and returns 0 at once, without calling setup. Otherwise setup
// runs on the main thread before the loop, the loop runs, and every lifecycle
// event reaches on_event on the main thread:
//   - request_exit(code): ExitRequestedEvent{code}; unless prevented, ExitEvent,
//     and run() returns code;
//   - SIGTERM, SIGINT, SIGHUP (the system ending the program):
//     ExitRequestedEvent{0}, which cannot be prevented, ExitEvent, returns 0;
//   - the last window gone (closed, or its program ended however it ended):
//     WindowDestroyedEvent{label}, then ExitRequestedEvent without a code; if
//     prevented, the program keeps running without a window, otherwise
//     ExitEvent and run() returns 0. While the status-bar icon has no tray
//     to show it, the window was the user's only way in: the request then
//     carries code 0;
//   - a second start of the program: ReopenEvent; and when the status-bar
//     icon has had no tray for no_tray_grace and no window is open (at
//     start, or after the tray went away), so the user can reach the program.
// When setup fails, nothing it posted runs and no event is delivered.
//
// Threads: post(), run_on_main() and the menu-item operations may be called
// from any thread, before, during and after run(). Once the loop has ended,
// post() and run_on_main() fail and request_exit() ends the process at once.
// Everything else is main-thread only. Detached threads may hold the shell
// until the process ends, so the shell must outlive them: main ends the
// process with _exit(code) rather than returning (or makes the shell with
// new), so that the shell is never destroyed under them.
//
// Windows: create_window starts the window program, checks that it is the
// same build as this one (a program from another build is refused, and the
// window with it), and waits until the window exists or the program says why
// it cannot make one (no display, say); the creation fails with that reason.
// From then on the window program asks this process whatever its page asks
// (navigation, new windows, downloads, the page's panels, the menu's keys),
// and this process answers through the WindowSpec's handlers; nothing it
// sends can do more than those handlers and the menu's own items do. A window
// program that stops answering is ended; at the end of the loop every window
// program is stopped (SIGTERM, then SIGKILL after a bound).
//
// The tray: the item is exported at /org/ayatana/NotificationItem/<id> and
// its menu at …/Menu on the application's bus connection, and registered
// with org.kde.StatusNotifierWatcher whenever a tray owns that name (again
// each time one starts). With no tray a line on standard error says so; the
// program runs on, reached through its window. Every window carries the
// tray's menu in its title bar, the same rows kept up to date, so the
// window is enough on its own.
//
// Page panels: each window has an objc::WKWebView with a UI delegate of its
// own (one delegate class for the process), which with_webview hands out. A
// page's alert(), confirm() and prompt() go to that delegate's panel methods;
// without them the page gets what a web view without panel methods gives
// (alert returns, confirm is false, prompt is null). While the loop runs, the
// shell is the objc stand-in's alert presenter (a modal dialog the window
// program shows, transient for the window) and its activation hook (the
// windows come to the front). An exit while a panel is open closes the panel
// as if no button ended it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.h"
#include "platform/web_records.h"

namespace quillmere::platform {

struct LinuxShellOptions {
  // Reverse-domain name; also the name owned on the session bus.
  std::string application_id = QUILLMERE_APP_IDENTIFIER;
  // The icon of every window, when given.
  std::optional<RgbaImage> window_icon;
  // Served at kFallbackPageUrl, when given.
  std::optional<FallbackPage> fallback_page;
  // The window program, which holds GTK, the window, its web view and the
  // page panels; empty: the bundle's, kWindowProgramPath from the
  // executable's folder.
  std::string window_program;
  // A window program that leaves a ping unanswered this long is taken for
  // hung and ended; it is asked twice within the bound.
  std::chrono::milliseconds window_answer_bound{10000};
  // How long the status-bar icon may be without a tray (at login the panel
  // often starts after the program) before the program shows its window.
  std::chrono::milliseconds no_tray_grace{5000};
  // The icon theme folder that holds kTrayIconName and the program's icon
  // (hicolor/…); empty: the bundle's, Resources/icons.
  std::string icon_theme_dir;
};

inline constexpr char kWindowProgramPath[] = "../Helpers/quillmere-window";

class LinuxShell final : public Shell {
 public:
  explicit LinuxShell(LinuxShellOptions options);
  ~LinuxShell() override;
  LinuxShell(const LinuxShell&) = delete;
  LinuxShell& operator=(const LinuxShell&) = delete;

  // Builds the application, runs setup and the loop; see above. Call once,
  // on the thread that made the shell.
  Result<int> run(std::function<Status(Shell&)> setup,
                  std::function<void(const RunEvent&)> on_event);

  // There is no Dock to drive on Linux: the policy is only recorded. Empty
  // until set. Any thread.
  std::optional<ActivationPolicy> activation_policy() const;

 protected:
  void wake_main() override;
  Result<MenuItem> create_item_impl(const MenuItemSpec& spec) override;
  Result<Menu> create_menu_impl(const std::vector<MenuItem>& items) override;
  Status set_item_text_impl(MenuItem item, const std::string& text) override;
  Result<bool> item_checked_impl(MenuItem item) override;
  Status set_item_checked_impl(MenuItem item, bool checked) override;
  // A template image is shown as kTrayIconName from the icon theme folder,
  // handed to the panel by name and theme path, so that the panel recolours
  // it; without that icon (or for any other image) the name is a PNG file of
  // the pixels. The pixels also go as the item's pixmap, for trays that take
  // pixels. The tray opens the menu on a right click, and on a left one when
  // menu_on_left_click asks for it.
  Status create_tray_icon_impl(TrayIconSpec spec) override;
  // The item's ToolTip, with NewToolTip for the tray to read it again.
  Status set_tray_tooltip_impl(const std::string& text) override;
  bool has_window_impl(const std::string& label) override;
  Status create_window_impl(WindowSpec spec) override;
  Status unminimize_window_impl(const std::string& label) override;
  Status show_window_impl(const std::string& label) override;
  Status focus_window_impl(const std::string& label) override;
  // The callback receives the window's objc::WKWebView*.
  Status with_webview_impl(const std::string& label,
                           std::function<void(NativeWebView)> callback) override;
  Status load_window_url_impl(const std::string& label, const std::string& url) override;
  // As each window program last said of its window.
  Result<bool> any_window_focused_impl() override;
  Status set_activation_policy_impl(ActivationPolicy policy) override;
  void request_exit_impl(int code) override;

 private:
  // The loop and the lifecycle, and the parts they wire together: the menu,
  // the tray and the window hosts.
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillmere::platform
