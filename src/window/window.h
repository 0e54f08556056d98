// Inside the window program: its one window, the window's web view and the
// page panels, and what the web view asks of whoever holds it. The window program's
// main() answers the page's questions by asking the launcher; tests answer
// them in-process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/window_protocol.h"
#include "platform/result.h"
#include "platform/web_records.h"

namespace quillmere::platform {

using window_protocol::MenuRow;
using window_protocol::PanelAnswer;
using window_protocol::PanelRequest;
using window_protocol::WindowKey;

// The window as this program makes it.
struct WindowDescription {
  std::string url;
  std::string title;
  double width = 0, height = 0;          // inner size, logical points
  double min_width = 0, min_height = 0;  // minimum inner size
  bool centered = false;
};

// What one web view's page asks for. Called on the main thread; the page (or
// the navigation, or the download) waits until the answer is given, which may
// be later, from the loop. An answer is given at most once; one never given
// is as a refusal once the view has gone.
class ViewClient {
 public:
  virtual ~ViewClient() = default;
  virtual void allow_navigation(const Url& url, std::function<void(bool)> answer) = 0;
  // The view never opens a second window, whatever this does.
  virtual void new_window_requested(const Url& url) = 0;
  virtual bool handles_downloads() const = 0;
  // A requested download proceeds when the answer is true.
  virtual void download_requested(const DownloadEvent& event, std::function<void(bool)> answer) = 0;
  virtual void download_finished(const DownloadEvent& event) = 0;
  virtual void alert(std::string_view text, std::function<void()> answer) = 0;
  virtual void confirm(std::string_view text, std::function<void(bool)> answer) = 0;
  // nullopt answers the page's prompt with null.
  virtual void prompt(std::string_view text, std::optional<std::string_view> initial,
                      std::function<void(std::optional<std::string>)> answer) = 0;
  // One of the window's keys was pressed.
  virtual void key_pressed(uint32_t id) = 0;
  // A row of the window's menu was chosen.
  virtual void menu_row_chosen(uint32_t id) = 0;
};

struct WindowOptions {
  std::string application_id;
  std::optional<RgbaImage> window_icon;
  std::optional<FallbackPage> fallback_page;
  // Holds the program's icon, shown in the panels; may be empty.
  std::string icon_theme_dir;
  // The window has gone, however it went; main thread.
  std::function<void()> on_destroyed;
  // The window gained (true) or lost the keyboard focus; main thread.
  std::function<void(bool focused)> on_focus_changed;
  // Nothing is left of the window: no view, and no download still running
  // after it closed; main thread, from the loop.
  std::function<void()> on_unused;
};

// The program's window, once made, and the panels. Main thread only.
class Window {
 public:
  // Initialises GTK on the default main context; null, with *error set, when
  // there is no display.
  static std::unique_ptr<Window> open(const WindowOptions& options, std::string* error);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Makes the window, once. With a menu, the window carries it in a header
  // bar of its own.
  Status create(const WindowDescription& window, std::shared_ptr<ViewClient> client,
                std::vector<WindowKey> keys, std::vector<MenuRow> menu);
  // The window is there: made, and not gone.
  bool exists() const;
  Status unminimize();
  Status show();
  Status focus();
  // The web view goes to the address: one that differs from the page's only
  // after '#' stays on the page, which hears of the change.
  Status load_url(const std::string& url);
  // The row's new state, in the window's menu.
  void update_menu_row(const MenuRow& row);
  // The window's WebKitWebView; null when there is no window.
  void* web_view() const;
  // Shown for the window when visible, else on its own; waits for the answer
  // in a loop of its own.
  PanelAnswer run_panel(const PanelRequest& request);
  // Ends every open panel as if no button had ended it.
  void close_panels();
  // Brings the window to the front, when visible and not minimised.
  void activate();
  void destroy();

 private:
  struct Gtk;
  explicit Window(const WindowOptions& options);
  std::unique_ptr<Gtk> gtk_;
};

}  // namespace quillmere::platform
