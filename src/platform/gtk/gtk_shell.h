// The desktop shell on Linux: GLib's loop, GIO for the single instance and
// the end-of-session signals, the status-bar icon as a StatusNotifierItem with
// its menu over com.canonical.dbusmenu (libdbusmenu-glib), and GTK 3 with
// WebKitGTK 4.1 for the windows, in a module loaded on the first window
// request. Until then the program has no toolkit and no display connection:
// a start at login that never opens a window never touches the display.
//
// Use from main:
//
//   GtkShell shell(options);            // on the main thread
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
//   - the last window closed: WindowDestroyedEvent{label}, then
//     ExitRequestedEvent without a code; if prevented, the program keeps
//     running without a window, otherwise ExitEvent and run() returns 0;
//   - a second start of the program: ReopenEvent.
// When setup fails, nothing it posted runs and no event is delivered.
//
// Threads: post(), run_on_main() and the menu-item operations may be called
// from any thread, before, during and after run(). Once the loop has ended,
// post() and run_on_main() fail and request_exit() ends the process at once.
// Everything else is main-thread only. Detached threads may hold the shell
// until the process ends, so the shell must outlive them: main ends the
// process with std::exit(code) rather than returning (or makes the shell
// with new), so that the shell is never destroyed under them.
//
// Nothing of GTK or WebKit is loaded until the first window (or page panel)
// is asked for, so the tray-only program stays light. When the module cannot
// be loaded, or there is no display, create_window fails with the reason.
//
// The tray: the item is exported at /org/ayatana/NotificationItem/<id> and
// its menu at …/Menu on the application's bus connection, and registered
// with org.kde.StatusNotifierWatcher whenever a tray owns that name (again
// each time one starts). With no tray at start a line on standard error says
// so; the program runs on.
//
// Page panels: each web view has an objc::WKWebView with a UI delegate of its
// own (one delegate class for the process), which with_webview hands out. A
// page's alert(), confirm() and prompt() go to that delegate's panel methods;
// without them the page gets what a web view without panel methods gives
// (alert returns, confirm is false, prompt is null). While the loop runs, the
// shell is the objc stand-in's alert presenter (a modal GTK dialog, transient
// for the window) and its activation hook (the windows come to the front). An
// exit while a panel is open closes the panel as if no button ended it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.h"

typedef struct _WebKitWebView WebKitWebView;

namespace quillmere::platform {

// The address of the shell's own content, served from GtkAppOptions::fallback_page.
inline constexpr char kFallbackPageUrl[] = "quillmere://localhost/index.html";

struct FallbackPage {
  std::string bytes;
  std::string content_type;  // e.g. "text/html"
};

struct GtkAppOptions {
  // Reverse-domain name; also the name owned on the session bus.
  std::string application_id = QUILLMERE_APP_IDENTIFIER;
  // The icon of every window, when given.
  std::optional<RgbaImage> window_icon;
  // Served at kFallbackPageUrl, when given.
  std::optional<FallbackPage> fallback_page;
  // The module that holds GTK, the windows, their web views and the page
  // panels; empty: the bundle's, kWebViewModulePath from the executable's
  // folder.
  std::string web_view_module;
  // The icon theme folder that holds kTrayIconName and the program's icon
  // (hicolor/…); empty: the bundle's, Resources/icons.
  std::string icon_theme_dir;
};

// A template image's Linux form: the symbolic icon in the icon theme folder,
// which panels draw in their own foreground colour.
inline constexpr char kTrayIconName[] = "quillmere-symbolic";
// The program's icon in the same folder, shown in its panels.
inline constexpr char kAppIconName[] = "quillmere";

inline constexpr char kWebViewModulePath[] = "../PlugIns/webkit-views.so";

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkAppOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Builds the application, runs setup and the loop; see above. Call once,
  // on the thread that made the shell.
  Result<int> run(std::function<Status(Shell&)> setup,
                  std::function<void(const RunEvent&)> on_event);

  // The WebKit view of the window, for tests that drive its page; null when
  // there is no such window or off the main thread.
  WebKitWebView* webkit_view(const std::string& label);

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
  bool has_window_impl(const std::string& label) override;
  Status create_window_impl(WindowSpec spec) override;
  Status unminimize_window_impl(const std::string& label) override;
  Status show_window_impl(const std::string& label) override;
  Status focus_window_impl(const std::string& label) override;
  // The callback receives the window's objc::WKWebView*.
  Status with_webview_impl(const std::string& label,
                           std::function<void(NativeWebView)> callback) override;
  Status set_activation_policy_impl(ActivationPolicy policy) override;
  void request_exit_impl(int code) override;

 public:
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::platform
