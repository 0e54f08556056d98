// Screens for the tests of how windows fit, read from outside the programs
// that show the windows: a headless Wayland compositor whose protocol log
// says how big each window is, a window manager on an X display, and what an
// X window covers with the window manager's frame.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/test_env.h"
#include "window/window_fit.h"

namespace quillmere::testing {

using platform::WindowRect;

// One window geometry a toplevel set: the part of its surface the
// compositor counts as the window, title bar included, shadow left out.
struct WaylandWindow {
  std::string title;
  int width = 0;
  int height = 0;
};

// Weston on its headless backend: one output of the given size, a socket in
// a folder of its own, the protocol in its log.
class Weston {
 public:
  Weston(int width, int height);
  ~Weston();
  Weston(const Weston&) = delete;
  Weston& operator=(const Weston&) = delete;
  static bool installed();
  bool ready() const { return ready_; }
  // WAYLAND_DISPLAY for the clients: the socket's full path. GDK wants an
  // XDG_RUNTIME_DIR as well, whichever.
  const std::string& display() const { return display_; }
  const std::string& runtime_dir() const { return dir_.path(); }
  // Every window geometry a toplevel has set, in order.
  std::vector<WaylandWindow> windows() const;
  // Every app id a toplevel has set, in order.
  std::vector<std::string> app_ids() const;
  // The titles of the toplevels a client asked to be maximised.
  std::vector<std::string> maximized() const;
  // Waits until the log has stopped growing: a client that has ended has
  // then been read to its end.
  void settle() const;

 private:
  TempDir dir_;
  process::Child child_;
  std::string display_;
  bool ready_ = false;
};

// Metacity on $DISPLAY for as long as it lives: it frames windows and says
// so in _NET_FRAME_EXTENTS, minimises them and has focus rules of its own.
class WindowManager {
 public:
  WindowManager();
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool ready() const { return ready_; }

 private:
  process::Child child_;
  bool ready_ = false;
};

// What the X window (an id as xdotool gives it) covers on $DISPLAY's screen:
// with the window manager's frame, without the shadow GTK draws.
std::optional<WindowRect> x_window_extent(const std::string& id);
// The window manager's work area, else the whole screen.
std::optional<WindowRect> x_work_area();

bool within(const WindowRect& inner, const WindowRect& outer);
std::string text_of(const WindowRect& r);

}  // namespace quillmere::testing
