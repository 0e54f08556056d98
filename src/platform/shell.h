// The desktop-application shell the program is written against: an event loop
// on the main thread, menu items and a status-bar icon, web-view windows, the
// activation policy and the lifecycle events. Two real implementations: the
// Linux backend (linux/, whose windows are programs of their own) and the
// in-process backend for tests (memory/).
//
// Threading: post(), run_on_main(), on_main_thread() and request_exit() may be
// called from any thread. The menu item operations (set_item_text,
// item_checked, set_item_checked), set_tray_tooltip and any_window_focused
// may be called from any thread too: the shell carries them out on the main
// thread and the caller waits. Everything else is main-thread only, and fails
// when called from another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/main_queue.h"
#include "platform/result.h"
#include "platform/web_records.h"

namespace quillmere::platform {

// A handle of a menu item made by the shell. Valid for the life of the shell.
struct MenuItem {
  int index = -1;
  friend bool operator==(MenuItem, MenuItem) = default;
};

enum class MenuItemKind { Text, Check, Separator };

struct MenuItemSpec {
  MenuItemKind kind = MenuItemKind::Text;
  std::string id;  // empty for a separator: the shell gives it one of its own
  std::string text;
  bool enabled = true;
  std::string accelerator;  // shell notation, e.g. "CmdOrCtrl+O"; empty for none
  bool checked = false;     // check items only
};

// A menu built from an ordered list of items.
struct Menu {
  int index = -1;
};

struct TrayIconSpec {
  std::string id;
  RgbaImage image;
  bool template_image = false;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = true;
  bool menu_on_right_click = true;
  // Receives the id of the chosen menu item, on the main thread. Check items
  // have had their mark reversed already.
  std::function<void(const std::string& item_id)> on_menu_event;
};

enum class NewWindowAnswer { Refuse };

struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  double width = 0, height = 0;          // inner size, logical points
  double min_width = 0, min_height = 0;  // minimum inner size
  bool centered = false;
  std::function<bool(const Url&)> on_navigation;             // true: proceed
  std::function<NewWindowAnswer(const Url&)> on_new_window;  // never a second window
  std::function<bool(const DownloadEvent&)> on_download;     // true: proceed
};

// The native web view handed to callbacks: the objc stand-in's object id.
using NativeWebView = void*;

// Activation policy values, as the Mac numbers them.
enum class ActivationPolicy : int { Regular = 0, Accessory = 1 };

// Lifecycle events delivered to the program's one callback on the main thread.
struct ExitEvent {};
struct ExitRequestedEvent {
  std::optional<int> code;  // set when the program itself asked to exit
  bool* prevent = nullptr;  // set *prevent = true to keep running
};
struct WindowDestroyedEvent {
  std::string label;
};
struct ReopenEvent {};
using RunEvent = std::variant<ExitEvent, ExitRequestedEvent, WindowDestroyedEvent, ReopenEvent>;

// The public calls check which thread they are on and then call the
// backend's *_impl, so the thread rule is kept in this one place for every
// backend: a main-thread-only call from another thread fails with
// kNotMainThread and never reaches the backend; an any-thread call is carried
// to the main thread, so every *_impl runs there.
inline constexpr char kNotMainThread[] = "called off the main thread";
inline constexpr char kLoopEnded[] = "the event loop has ended";

class Shell {
 public:
  virtual ~Shell() = default;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Any thread. post() fails only when the loop is gone. run_on_main() runs
  // the task inline on the main thread, otherwise waits for it; it fails
  // (without running the task) when the loop is gone or ends first.
  bool post(Task task) { return queue_.post(std::move(task)); }
  bool run_on_main(Task task) { return queue_.run_on_main(std::move(task)); }
  bool on_main_thread() const { return queue_.on_main_thread(); }

  // Menus (main thread, during setup).
  Result<MenuItem> create_item(const MenuItemSpec& spec);
  Result<Menu> create_menu(const std::vector<MenuItem>& items);
  // Any thread; carried out on the main thread while the caller waits.
  Status set_item_text(MenuItem item, const std::string& text);
  Result<bool> item_checked(MenuItem item);
  Status set_item_checked(MenuItem item, bool checked);

  // The status-bar icon; the shell keeps it for the life of the process.
  // Main thread.
  Status create_tray_icon(TrayIconSpec spec);
  // Any thread; carried out on the main thread while the caller waits.
  Status set_tray_tooltip(const std::string& text);

  // Web-view windows, by label (main thread; has_window is false elsewhere).
  bool has_window(const std::string& label);
  Status create_window(WindowSpec spec);
  Status unminimize_window(const std::string& label);
  Status show_window(const std::string& label);
  Status focus_window(const std::string& label);
  // Runs the callback later on the main thread with the window's native web view.
  Status with_webview(const std::string& label, std::function<void(NativeWebView)> callback);
  // The window's web view goes to the address; one that differs from the
  // page's only in its fragment leaves the page loaded. Main thread.
  Status load_window_url(const std::string& label, const std::string& url);
  // Whether one of the program's windows has the keyboard focus: the user is
  // looking at it. Any thread; carried out on the main thread while the
  // caller waits.
  Result<bool> any_window_focused();

  // Main thread.
  Status set_activation_policy(ActivationPolicy policy);

  // Any thread. Ends the event loop with the code: delivers an exit request
  // carrying it, then, unless prevented, the exit event. When the loop cannot
  // take the request, runs the clean-up and ends the process with the code
  // at once.
  void request_exit(int code) { request_exit_impl(code); }

 protected:
  // The main thread is the one that makes the shell.
  Shell() : queue_([this] { wake_main(); }) {}
  MainQueue& queue() { return queue_; }

  // Tasks have arrived: the loop should call queue().drain() soon. Any thread.
  virtual void wake_main() = 0;

  // Main thread only.
  virtual Result<MenuItem> create_item_impl(const MenuItemSpec& spec) = 0;
  virtual Result<Menu> create_menu_impl(const std::vector<MenuItem>& items) = 0;
  virtual Status set_item_text_impl(MenuItem item, const std::string& text) = 0;
  virtual Result<bool> item_checked_impl(MenuItem item) = 0;
  virtual Status set_item_checked_impl(MenuItem item, bool checked) = 0;
  virtual Status create_tray_icon_impl(TrayIconSpec spec) = 0;
  virtual Status set_tray_tooltip_impl(const std::string& text) = 0;
  virtual bool has_window_impl(const std::string& label) = 0;
  virtual Status create_window_impl(WindowSpec spec) = 0;
  virtual Status unminimize_window_impl(const std::string& label) = 0;
  virtual Status show_window_impl(const std::string& label) = 0;
  virtual Status focus_window_impl(const std::string& label) = 0;
  virtual Status with_webview_impl(const std::string& label,
                                   std::function<void(NativeWebView)> callback) = 0;
  virtual Status load_window_url_impl(const std::string& label, const std::string& url) = 0;
  virtual Result<bool> any_window_focused_impl() = 0;
  virtual Status set_activation_policy_impl(ActivationPolicy policy) = 0;
  // Any thread.
  virtual void request_exit_impl(int code) = 0;

 private:
  MainQueue queue_;
};

}  // namespace quillmere::platform
