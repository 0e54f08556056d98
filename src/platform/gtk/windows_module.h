// The boundary between the shell and the module that holds everything of GTK
// and WebKit (Contents/PlugIns/webkit-views.so). The shell's tray and menu
// speak D-Bus through GIO alone; the module is loaded on the first window or
// panel request, and only then does the process initialise GTK and connect to
// the display. Only virtual calls and header-only types cross the boundary:
// the module needs no symbol of the program, the program no symbol of GTK.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gtk/gtk_shell.h"
#include "platform/shell.h"

namespace quillmere::platform {

// The shell's side of one web view: what its page asks for. Called on the
// main thread; kept alive by the view and by each of its downloads.
class ViewClient {
 public:
  virtual ~ViewClient() = default;
  virtual bool allow_navigation(const Url& url) = 0;
  // The view never opens a second window, whatever this does.
  virtual void new_window_requested(const Url& url) = 0;
  virtual bool handles_downloads() const = 0;
  // A requested download proceeds on true; the answer to a finished one is
  // ignored.
  virtual bool download(const DownloadEvent& event) = 0;
  // The page waits while these run; the module shows the panel for the
  // view's window.
  virtual void alert(std::string_view text) = 0;
  virtual bool confirm(std::string_view text) = 0;
  // nullopt answers the page's prompt with null.
  virtual std::optional<std::string> prompt(std::string_view text,
                                            std::optional<std::string_view> initial) = 0;
};

// A key that acts while one of the windows has the keyboard. The key is an
// X keysym (the values GDK's key values share).
struct WindowKey {
  enum Modifier : unsigned { Control = 1, Shift = 2, Alt = 4, Super = 8 };
  uint32_t keysym = 0;
  unsigned modifiers = 0;
  std::function<void()> pressed;
};

// A modal panel: a headline, a text, buttons (the first is the default) and
// optionally a text field.
struct PanelRequest {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;
  struct Field {
    int width = 0;
    int height = 0;
    std::string text;
    bool focused = false;
  };
  std::optional<Field> field;
};

struct PanelAnswer {
  std::optional<int> button;  // nullopt: no button ended the panel
  std::string field_text;
};

struct WindowsOptions {
  std::string application_id;
  std::optional<RgbaImage> window_icon;
  std::optional<FallbackPage> fallback_page;
  // Holds the program's icon, shown in the panels; may be empty.
  std::string icon_theme_dir;
  // Every window that goes, however it went; main thread.
  std::function<void(const std::string& label)> on_destroyed;
};

// The module's windows and panels. Main thread only.
class Windows {
 public:
  virtual ~Windows() = default;
  virtual Status create_window(const WindowSpec& spec, std::shared_ptr<ViewClient> client,
                               std::vector<WindowKey> keys) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  virtual bool empty() const = 0;
  virtual Status unminimize_window(const std::string& label) = 0;
  virtual Status show_window(const std::string& label) = 0;
  virtual Status focus_window(const std::string& label) = 0;
  // The window's WebKitWebView; null when there is no such window.
  virtual void* web_view(const std::string& label) = 0;
  // Shown for the window whose page asks, else for a visible window; waits
  // for the answer in a loop of its own.
  virtual PanelAnswer run_panel(const PanelRequest& request) = 0;
  // Ends every open panel as if no button had ended it.
  virtual void close_panels() = 0;
  // Brings every visible, not minimised window to the front.
  virtual void activate_windows() = 0;
  virtual void destroy_windows() = 0;
};

// The module's one entry point, looked up by name. Initialises GTK on the
// default main context; null, with *error set, when there is no display.
inline constexpr char kMakeWindowsSymbol[] = "quillmere_make_windows";
using MakeWindows = Windows* (*)(const WindowsOptions& options, std::string* error);

// Whether the image's size and data agree.
inline bool valid_image(const RgbaImage& image) {
  // Rows of width * 4 bytes must fit in an int for the image libraries.
  constexpr uint32_t kIntMax = std::numeric_limits<int>::max();
  return image.width > 0 && image.height > 0 && image.width <= kIntMax / 4 &&
         image.height <= kIntMax / 4 / image.width &&
         image.pixels.size() == static_cast<size_t>(image.width) * image.height * 4;
}

struct WindowSize {
  int width = 0;
  int height = 0;
};
// A new window's inner size: the asked size where the work area holds it,
// else as much as the work area holds, never below the minimum. An area of 0
// is unknown and limits nothing.
inline WindowSize fit_window_size(WindowSize wanted, WindowSize minimum, WindowSize area) {
  auto fit = [](int want, int least, int room) {
    if (room > 0 && want > room) want = room;
    return want < least ? least : want;
  };
  return {fit(wanted.width, minimum.width, area.width),
          fit(wanted.height, minimum.height, area.height)};
}

}  // namespace quillmere::platform
