// Windows kept within the screen: the size and place rules, a window on a
// screen smaller than it asks for, under window managers that maximise it or
// only publish a work area, with a panel that comes later, and on a Wayland
// output.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtk/gtk_test_support.h"
#include "platform/process.h"
#include "support/test_env.h"
#include "window/gtk_fit.h"
#include "window/screens.h"
#include "window/window_scenario.h"

namespace quillmere::platform::windowtest {
namespace {

using gtktest::wait_until;
using testing::WindowManager;

TEST(GtkWindowSize, KeptWithinTheWorkAreaWithItsFrameAndAboveTheMinimum) {
  struct Case {
    const char* name;
    WindowSize area, frame, expected;
  };
  const WindowSize wanted{1440, 960}, minimum{760, 560};
  const std::vector<Case> cases = {
      {"fits", {1920, 1172}, {0, 37}, {1440, 960}},
      {"just fits with its title bar", {1440, 997}, {0, 37}, {1440, 960}},
      {"a laptop with a panel", {1366, 741}, {0, 0}, {1366, 741}},
      {"a header bar on a Wayland output", {1280, 800}, {0, 47}, {1280, 753}},
      {"borders all round", {1280, 800}, {10, 56}, {1270, 744}},
      {"too narrow only", {1280, 1024}, {0, 37}, {1280, 960}},
      {"never below the minimum", {640, 480}, {0, 37}, {760, 560}},
      {"a frame the size of the area", {800, 600}, {800, 600}, {760, 560}},
      {"no work area known", {0, 0}, {0, 37}, {1440, 960}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowSize got = fit_window_size(wanted, minimum, c.area, c.frame);
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
  }
  // No minimum and no room: still a window.
  const WindowSize least = fit_window_size(wanted, {}, {100, 100}, {200, 200});
  EXPECT_EQ(least.width, 1);
  EXPECT_EQ(least.height, 1);
}

TEST(GtkWindowPlace, MovedWithinTheWorkAreaNoFurtherThanItTakes) {
  struct Case {
    const char* name;
    WindowRect outer;
    bool centred;
    WindowRect expected;
  };
  // Below a panel 32 high.
  const WindowRect area{0, 32, 1280, 768};
  const std::vector<Case> cases = {
      {"inside stays", {100, 100, 600, 400}, false, {100, 100, 600, 400}},
      {"past the bottom right", {900, 500, 600, 400}, false, {680, 400, 600, 400}},
      {"above and left of it", {-20, 0, 600, 400}, false, {0, 32, 600, 400}},
      {"centred", {0, 0, 1096, 731}, true, {92, 50, 1096, 731}},
      {"as big as the area", {10, 10, 1280, 768}, true, {0, 32, 1280, 768}},
      {"too big", {10, 10, 1400, 900}, false, {0, 32, 1400, 900}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowRect got = place_window(c.outer, area, c.centred);
    EXPECT_EQ(testing::text_of(got), testing::text_of(c.expected));
  }
  const WindowRect unknown = place_window({-20, -20, 600, 400}, {}, true);
  EXPECT_EQ(testing::text_of(unknown), "600x400 at -20,-20");
}

// Run on a screen smaller than the window asks for (see CMakeLists.txt).
TEST(GtkSmallScreen, ANewWindowFitsTheWorkAreaCentred) {
  LinuxShell shell(loop_options("app.quillmere.test.smallscreen"));
  TestWindow program(shell, window_options("app.quillmere.test.smallscreen"));
  Seen seen;
  GdkRectangle area{};
  int width = 0, height = 0, x = -1, y = -1;
  auto result = program.run([&] { return program.create_window(main_window(seen)); },
                            [&] {
                              // The window is fitted once it is on screen, which a slow machine
                              // may take a while to report: read it until it has settled.
                              (void)wait_until(shell, [&] {
                                GtkWindow* w = window_of(program->web_view());
                                if (!gtk_widget_get_mapped(GTK_WIDGET(w))) return false;
                                GdkDisplay* display = gdk_display_get_default();
                                GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
                                if (monitor == nullptr)
                                  monitor = gdk_display_get_monitor(display, 0);
                                gdk_monitor_get_workarea(monitor, &area);
                                gtk_window_get_size(w, &width, &height);
                                gtk_window_get_position(w, &x, &y);
                                return width == std::max(760, std::min(1440, area.width)) &&
                                       height == std::max(560, std::min(960, area.height)) &&
                                       x == area.x + (area.width - width) / 2 &&
                                       y == area.y + (area.height - height) / 2;
                              });
                            });
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(area.width < 1440 || area.height < 960)
      << "the screen holds the whole window: " << area.width << "x" << area.height;
  EXPECT_EQ(width, std::max(760, std::min(1440, area.width)));
  EXPECT_EQ(height, std::max(560, std::min(960, area.height)));
  EXPECT_EQ(x, area.x + (area.width - width) / 2);
  EXPECT_EQ(y, area.y + (area.height - height) / 2);
}

constexpr char kHeaderBarTitle[] = "With a header bar";

// A window asked bigger than the screen whose title bar is a header bar with
// a menu button, fitted as the program's windows are.
GtkWidget* show_header_bar_window() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), gtk_menu_button_new());
  gtk_window_set_titlebar(GTK_WINDOW(window), bar);
  gtk_window_set_title(GTK_WINDOW(window), kHeaderBarTitle);
  gtk_container_add(GTK_CONTAINER(window), gtk_label_new(kHeaderBarTitle));
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 960);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  keep_within_monitor(GTK_WINDOW(window), {760, 560}, TooBig::Maximize);
  gtk_widget_show_all(window);
  return window;
}

// How a window stands on X: what it covers, frame included, and whether the
// window manager holds it maximised.
struct XSeen {
  std::optional<WindowRect> extent;
  bool maximised = false;
};

bool x_maximised(const std::string& id) {
  const std::string state =
      gtktest::run_program({"xprop", "-id", id, "_NET_WM_STATE"}).value_or("");
  return state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
         state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
}

// Both windows, asked 1440 × 960, as X says they stand once each lies within
// the work area, or as they last stood.
struct XFit {
  std::optional<WindowRect> area;
  XSeen window, header_bar_window;
};

// A panel as docks are: a window of the dock type along the top of the
// screen, whose struts ask the window manager to keep windows clear of it.
GtkWidget* show_dock(int height) {
  GdkRectangle screen;
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
  GtkWidget* dock = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_type_hint(GTK_WINDOW(dock), GDK_WINDOW_TYPE_HINT_DOCK);
  gtk_window_set_decorated(GTK_WINDOW(dock), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(dock), screen.width, height);
  gtk_window_move(GTK_WINDOW(dock), 0, 0);
  gtk_widget_realize(dock);
  GdkWindow* surface = gtk_widget_get_window(dock);
  // Left, right, top, bottom, then each side's extent along the screen's edge.
  const gulong partial[12] = {0, 0, static_cast<gulong>(height),           0, 0, 0, 0,
                              0, 0, static_cast<gulong>(screen.width - 1), 0, 0};
  gdk_property_change(surface, gdk_atom_intern_static_string("_NET_WM_STRUT_PARTIAL"),
                      gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(partial), 12);
  gdk_property_change(surface, gdk_atom_intern_static_string("_NET_WM_STRUT"),
                      gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(partial), 4);
  gtk_widget_show_all(dock);
  return dock;
}

// A panel that comes after the windows, leaving the work area below it
// `height` high; called off the main thread.
using LatePanel = std::function<void(Shell& shell, int height)>;

// The windows when first shown, and again after each late panel of the
// heights given has come.
std::vector<XFit> show_windows_on_x(const LatePanel& panel_comes = {},
                                    const std::vector<int>& heights = {}) {
  LinuxShell shell(loop_options("app.quillmere.test.fit"));
  TestWindow program(shell, window_options("app.quillmere.test.fit"));
  Seen seen;
  std::vector<XFit> fits;
  GtkWidget* other = nullptr;
  auto result = program.run(
      [&]() -> Status {
        if (Status st = program.create_window(main_window(seen)); !st.ok()) return st;
        other = show_header_bar_window();
        return {};
      },
      [&] {
        const std::string ids[] = {find_x_window(), find_x_window(kHeaderBarTitle)};
        auto measure = [&](XFit& fit) {
          XSeen* seen_as[] = {&fit.window, &fit.header_bar_window};
          for (int i = 0; i < 2; ++i) {
            eventually(
                [&] {
                  seen_as[i]->extent = testing::x_window_extent(ids[i]);
                  return seen_as[i]->extent && fit.area &&
                         testing::within(*seen_as[i]->extent, *fit.area);
                },
                10s);
            seen_as[i]->maximised = x_maximised(ids[i]);
          }
        };
        XFit& first = fits.emplace_back();
        first.area = testing::x_work_area();
        measure(first);
        for (int height : heights) {
          panel_comes(shell, height);
          XFit& after = fits.emplace_back();
          eventually([&] {
            after.area = testing::x_work_area();
            return after.area && after.area->y == height;
          });
          measure(after);
        }
        shell.run_on_main([&] { gtk_widget_destroy(other); });
      });
  EXPECT_TRUE(result.ok()) << result.error();
  return fits;
}

void expect_filling_the_work_area(const XFit& fit, bool maximised) {
  ASSERT_TRUE(fit.area.has_value()) << "no work area";
  const std::pair<const char*, XSeen> shown[] = {
      {"the window", fit.window}, {"the window with a header bar", fit.header_bar_window}};
  for (const auto& [name, seen] : shown) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(seen.extent.has_value()) << "not measured";
    EXPECT_TRUE(testing::within(*seen.extent, *fit.area))
        << testing::text_of(*seen.extent) << " in " << testing::text_of(*fit.area);
    // Asked bigger than the screen, it takes all the room there is.
    EXPECT_EQ(seen.extent->width, fit.area->width);
    EXPECT_EQ(seen.extent->height, fit.area->height);
    EXPECT_EQ(seen.maximised, maximised);
  }
}

// With no window manager to maximise them, the windows are made as big as
// the screen, the title bar GTK draws for a header bar (and the borders it
// draws without a compositor) counted.
TEST(GtkSmallScreen, WindowsFitTheScreenWithTheirTitleBars) {
  const std::vector<XFit> fits = show_windows_on_x();
  ASSERT_EQ(fits.size(), 1u);
  expect_filling_the_work_area(fits[0], false);
}

// A window manager maximises them (the work area with its frame), and keeps
// them maximised clear of a dock that comes later, as at a login where the
// panel starts after the program.
TEST(GtkSmallScreen, WindowsTooBigForTheWorkAreaAreMaximisedClearOfALateDock) {
  WindowManager wm;
  ASSERT_TRUE(wm.ready()) << "the window manager did not start";
  GtkWidget* dock = nullptr;
  const std::vector<XFit> fits = show_windows_on_x(
      [&](Shell& shell, int height) { shell.run_on_main([&] { dock = show_dock(height); }); },
      {48});
  if (dock != nullptr) gtk_widget_destroy(dock);
  ASSERT_EQ(fits.size(), 2u);
  expect_filling_the_work_area(fits[0], true);
  expect_filling_the_work_area(fits[1], true);
}

// A window manager that publishes the work area and nothing more: it keeps
// no window clear of a panel that starts later (as several do not).
class WorkAreaManager {
 public:
  explicit WorkAreaManager(const WindowRect& area) {
    process::LaunchOptions o;
    o.program = QUILLMERE_WINDOW_FIXTURES "/work_area_manager.py";
    for (int v : {area.x, area.y, area.width, area.height}) o.args.push_back(std::to_string(v));
    auto child = process::spawn(o);
    if (!child.ok()) return;
    child_ = std::move(*child);
    ready_ = eventually([&] {
               auto out = gtktest::run_program({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
               return child_.exited() || (out && out->find("window id #") != std::string::npos);
             }) &&
             !child_.exited();
  }
  ~WorkAreaManager() {
    if (child_.pid() <= 0) return;
    child_.stop(std::array{process::StopStep{process::StopSignal::Terminate, 5000ms},
                           process::StopStep{process::StopSignal::Kill, process::kUntilEnded}});
    for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED", "_NET_WORKAREA"}) {
      gtktest::run_program({"xprop", "-root", "-remove", name});
    }
  }
  WorkAreaManager(const WorkAreaManager&) = delete;
  WorkAreaManager& operator=(const WorkAreaManager&) = delete;
  bool ready() const { return ready_; }
  // What the manager says once a panel has come.
  static void set(const WindowRect& area) {
    gtktest::run_program({"xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA",
                          std::to_string(area.x) + ", " + std::to_string(area.y) + ", " +
                              std::to_string(area.width) + ", " + std::to_string(area.height)});
  }

 private:
  process::Child child_;
  bool ready_ = false;
};

// Windows that fit the screen, centred, under a panel that comes later: the
// program moves each clear of it, its size kept, while it fits the work area
// left, and makes it smaller once it does not (this manager maximises none).
TEST(GtkWorkArea, ALatePanelMovesTheWindowsClearOfItOrMakesThemSmaller) {
  GdkRectangle screen{0, 0, 1920, 1200};
  WorkAreaManager manager({screen.x, screen.y, screen.width, screen.height});
  ASSERT_TRUE(manager.ready()) << "the work-area manager did not start";
  const std::vector<XFit> fits = show_windows_on_x(
      [&](Shell&, int height) {
        WorkAreaManager::set({0, height, screen.width, screen.height - height});
      },
      {160, 320});
  ASSERT_EQ(fits.size(), 3u);
  const std::pair<XSeen XFit::*, const char*> windows[] = {
      {&XFit::window, "the window"}, {&XFit::header_bar_window, "the window with a header bar"}};
  for (const auto& [which, name] : windows) {
    SCOPED_TRACE(name);
    const XSeen& first = fits[0].*which;
    const XSeen& moved = fits[1].*which;
    const XSeen& smaller = fits[2].*which;
    ASSERT_TRUE(first.extent && moved.extent && smaller.extent && fits[1].area && fits[2].area);
    EXPECT_LT(first.extent->y, 160) << "the panel would not cover it";
    EXPECT_TRUE(testing::within(*moved.extent, *fits[1].area))
        << testing::text_of(*moved.extent) << " in " << testing::text_of(*fits[1].area);
    EXPECT_EQ(moved.extent->width, first.extent->width);
    EXPECT_EQ(moved.extent->height, first.extent->height);
    EXPECT_TRUE(testing::within(*smaller.extent, *fits[2].area))
        << testing::text_of(*smaller.extent) << " in " << testing::text_of(*fits[2].area);
    EXPECT_EQ(smaller.extent->height, fits[2].area->height);
  }
}

// On Wayland the title bar is GTK's own, outside the size GTK is given, and
// the compositor counts it (not the shadow) as the window: the log of what
// each window told the compositor shows every size it ever had. Asked bigger
// than the output, the windows are maximised: GTK knows no work area there,
// and the compositor keeps a maximised window clear of its panel.
TEST(GtkWaylandOutput, WindowsTooBigForTheOutputAreMaximisedTitleBarIncluded) {
  if (!testing::Weston::installed()) GTEST_SKIP() << "no Weston to show the windows on";
  testing::Weston weston(1280, 800);
  ASSERT_TRUE(weston.ready()) << "Weston did not start";
  testing::ScopedEnv env;
  env.set("WAYLAND_DISPLAY", weston.display());
  gdk_set_allowed_backends("wayland");
  LinuxShell shell(loop_options("app.quillmere.test.wayland"));
  TestWindow program(shell, window_options("app.quillmere.test.wayland"));
  Seen seen;
  std::string display;
  bool shown = false;
  GtkWidget* other = nullptr;
  auto result = program.run(
      [&]() -> Status {
        display = gdk_display_get_name(gdk_display_get_default());
        if (Status st = program.create_window(main_window(seen)); !st.ok()) return st;
        other = show_header_bar_window();
        return {};
      },
      [&] {
        // Once the compositor has heard of both, and then of nothing more.
        shown = eventually([&] {
          int both = 0;
          for (const std::string title : {"Quillmere", kHeaderBarTitle}) {
            const auto sizes = weston.windows();
            both += std::any_of(sizes.begin(), sizes.end(),
                                [&](const auto& w) { return w.title == title; });
          }
          return both == 2;
        });
        weston.settle();
        shell.run_on_main([&] { gtk_widget_destroy(other); });
      });
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(display, weston.display()) << "GTK is on another display: run this case on its own";
  ASSERT_TRUE(shown) << "the compositor never heard of both windows";
  const std::vector<testing::WaylandWindow> sizes = weston.windows();
  for (const std::string title : {"Quillmere", kHeaderBarTitle}) {
    SCOPED_TRACE(title);
    std::vector<testing::WaylandWindow> its;
    std::copy_if(sizes.begin(), sizes.end(), std::back_inserter(its),
                 [&](const auto& w) { return w.title == title; });
    ASSERT_FALSE(its.empty()) << "the compositor never heard of the window";
    for (const auto& w : its) {
      EXPECT_TRUE(w.width <= 1280 && w.height <= 800) << w.width << "x" << w.height;
    }
    // Maximised, it takes all the output's width (the compositor's panel
    // may take some of its height).
    EXPECT_EQ(its.back().width, 1280);
  }
  const std::vector<std::string> maximized = weston.maximized();
  EXPECT_EQ(std::count(maximized.begin(), maximized.end(), "Quillmere"), 1);
  EXPECT_EQ(std::count(maximized.begin(), maximized.end(), kHeaderBarTitle), 1);
}

}  // namespace
}  // namespace quillmere::platform::windowtest
