// Showing, focusing and closing a window: a hidden or minimised window
// brought back, the last window closing, and WebKit's processes ending with
// it and starting again with the next.
#include <gtest/gtest.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "gtk/gtk_test_support.h"
#include "support/results.h"
#include "window/screens.h"
#include "window/window_scenario.h"

namespace quillmere::platform::windowtest {
namespace {

using gtktest::describe;
using gtktest::wait_until;
using testing::failure;

// run() calls the first function on the loop's thread and the second on a worker thread, so the
// steps reach GTK through run_on_main while the loop keeps turning. Waiting inside the loop's own
// thread would stop the events being waited for.
TEST(GtkWindows, ShowFocusAndTheLastWindowClosing) {
  LinuxShell shell(loop_options("app.quillmere.test.close"));
  TestWindow program(shell, window_options("app.quillmere.test.close"));
  Seen seen;
  void* view = nullptr;
  // Filled while the loop runs and checked after run() has returned, by which time the worker
  // thread has been joined.
  struct {
    bool mapped = false;
    bool hidden_after_focus = false, visible_after_show = false, focused = false;
    bool close_reported = false, window_gone = false;
    Status missing_focus, missing_show;
  } r;

  auto result = program.run(
      [&]() -> Status {
        if (Status st = program.create_window(main_window(seen)); !st.ok()) return st;
        // Kept for the steps up to the closing of the window; nothing below uses the pointer after
        // gtk_window_close.
        view = program->web_view();
        return {};
      },
      [&] {
        r.mapped = wait_until(shell, [&] {
          return view != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window_of(view)));
        });
        if (r.mapped) {
          shell.run_on_main([&] {
            GtkWindow* w = window_of(view);
            gtk_widget_hide(GTK_WIDGET(w));
            // Focusing a hidden window does nothing.
            (void)program->focus();
            // Read before show() is called, so it records the effect of focus() alone.
            r.hidden_after_focus = !gtk_widget_get_visible(GTK_WIDGET(w));
            (void)program->unminimize();
            (void)program->show();
            // Visibility is a flag on the widget and can be read at once. Being active depends on
            // the window system's reply, so that is waited for outside this call, with the loop
            // free to run.
            r.visible_after_show = gtk_widget_get_visible(GTK_WIDGET(w));
            (void)program->focus();
          });
          r.focused = wait_until(shell, [&] { return gtk_window_is_active(window_of(view)); });
          // The user closes the window.
          shell.run_on_main([&] { gtk_window_close(window_of(view)); });
          // The first event to arrive ends the wait; the complete list is compared after the run.
          r.close_reported = wait_until(shell, [&] { return !seen.events.empty(); });
          // Once it has gone, there is nothing to show or focus.
          shell.run_on_main([&] {
            r.window_gone = !program->exists();
            r.missing_focus = program->focus();
            r.missing_show = program->show();
          });
        }
      },
      [&](const RunEvent& e) { seen.events.push_back(describe(e)); });
  ASSERT_TRUE(result.ok()) << result.error();
  // Without a mapped window the other steps were skipped, so checking their results would only
  // repeat this failure.
  ASSERT_TRUE(r.mapped) << "the window was never mapped";
  EXPECT_TRUE(r.hidden_after_focus);
  EXPECT_TRUE(r.visible_after_show);
  EXPECT_TRUE(r.focused);
  EXPECT_EQ(failure(r.missing_focus), "no such window");
  EXPECT_EQ(failure(r.missing_show), "no such window");
  EXPECT_TRUE(r.close_reported);
  EXPECT_TRUE(r.window_gone);
  // The window's end has to be reported before the exit, and each event exactly once.
  EXPECT_EQ(seen.events, (Strings{"destroyed main", "exit-requested 0", "exit"}));
}

// WebKit's processes among this process's descendants, by /proc: process id
// and name. Ended ones waiting to be collected do not count.
std::map<pid_t, std::string> webkit_processes() {
  struct Proc {
    std::string comm, state;
    pid_t parent = 0;
  };
  // All processes are read before any is judged, because following a chain of parents needs
  // entries that the directory may list later.
  std::map<pid_t, Proc> all;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename();
    // Only the entries of /proc whose names are all digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read.
    gchar* text = nullptr;
    if (!g_file_get_contents((it->path() / "stat").c_str(), &text, nullptr, nullptr)) continue;
    const std::string stat = text;
    g_free(text);
    // A line such as "300 (WebKitWebProces) S 200 ..." is cut at the first opening and the last
    // closing bracket, since a name may itself hold brackets or spaces. Skipping two characters
    // past the closing one leaves "S 200 ...", read as state S and parent 200.
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) {
      continue;
    }
    Proc p;
    p.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream fields(stat.substr(close + 2));
    fields >> p.state >> p.parent;
    all[std::stoi(name)] = p;
  }
  std::map<pid_t, std::string> found;
  for (const auto& [pid, p] : all) {
    bool ours = false;
    // Climbs from parent to parent until it meets this process, process 1 or a parent that was not
    // read. If this process is 100 and started 200, which started 300, then 300 is found by way of
    // 200. Checking count() first keeps the lookup from adding empty entries to the map being
    // walked.
    for (pid_t up = p.parent; up > 1 && !ours; up = all.count(up) ? all[up].parent : 0) {
      ours = up == ::getpid();
    }
    if (ours && p.state != "Z" && p.comm.rfind("WebKit", 0) == 0) found[pid] = p.comm;
  }
  return found;
}

// The names of WebKit's processes that are not among `earlier`, sorted.
Strings webkit_processes_since(const std::map<pid_t, std::string>& earlier) {
  Strings names;
  for (const auto& [pid, comm] : webkit_processes()) {
    if (earlier.count(pid) == 0) names.push_back(comm);
  }
  // The map is ordered by process id, which varies from run to run; sorting by name gives the
  // tests a fixed order to compare with.
  std::sort(names.begin(), names.end());
  return names;
}

// A menu-bar program outlives its window by days: what WebKit runs for the
// window goes with it, and the next window starts it again.
TEST(GtkWindows, TheLastWindowClosingEndsWebKitsProcessesAndTheNextStartsThem) {
  LinuxShell shell(loop_options("app.quillmere.test.release"));
  TestWindow program(shell, window_options("app.quillmere.test.release"));
  Seen seen;
  struct {
    bool shown = false, closed = false, shown_again = false;
    Strings with_window, after_close, with_next_window;
    Status created_again;
  } r;
  // Earlier tests' windows ended without a loop to finish their views in.
  std::map<pid_t, std::string> earlier;

  auto result = program.run(
      [&]() -> Status {
        // Taken before the window is created, so that processes started for this window are not
        // mistaken for earlier ones.
        earlier = webkit_processes();
        return program.create_window(main_window(seen));
      },
      [&] {
        auto ours = [&] { return webkit_processes_since(earlier); };
        r.shown = wait_until(shell, [&] { return page_shown(program); });
        // The page can be shown before both processes have been seen in /proc. The outcome of the
        // wait is dropped because the list stored next is compared exactly, and a mismatch then
        // shows the names.
        eventually([&] { return ours().size() >= 2; });
        r.with_window = ours();
        shell.run_on_main([&] { gtk_window_close(window_of(program->web_view())); });
        r.closed = wait_until(shell, [&] { return !program->exists(); });
        // The loop is still running here, which lets the closed view finish and its processes end.
        eventually([&] { return ours().empty(); });
        r.after_close = ours();
        // Uses the same TestWindow and the same running loop, so this is a second window in one
        // program and not a fresh start.
        shell.run_on_main([&] { r.created_again = program.create_window(main_window(seen)); });
        r.shown_again = wait_until(shell, [&] { return page_shown(program); });
        eventually([&] { return ours().size() >= 2; });
        r.with_next_window = ours();
      });
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(r.shown);
  EXPECT_TRUE(r.closed);
  // Linux keeps at most 15 characters of a process name, so both names are cut short. The order is
  // that of the sorted list.
  const Strings running = {"WebKitNetworkPr", "WebKitWebProces"};
  EXPECT_EQ(r.with_window, running);
  EXPECT_EQ(r.after_close, Strings{});
  EXPECT_TRUE(r.created_again.ok()) << r.created_again.error();
  EXPECT_TRUE(r.shown_again);
  EXPECT_EQ(r.with_next_window, running);
}

// Gives the id without its line break, in the same decimal form that xdotool search prints, so it
// can be compared with find_x_window(). Empty when xdotool fails.
std::string x_focus() {
  std::string out = gtktest::run_program({"xdotool", "getwindowfocus"}).value_or("");
  return out.substr(0, out.find('\n'));
}

// A failed xwininfo also reads as not viewable; the minimising step below therefore holds it
// together with GDK's own state.
bool x_viewable(const std::string& window) {
  auto out = gtktest::run_program({"xwininfo", "-id", window});
  return out && out->find("Map State: IsViewable") != std::string::npos;
}

// A real window manager: minimising, and focus under a manager's rules, exist
// only with one.
using testing::WindowManager;

TEST(GtkManagedWindow, OpeningAMinimisedWindowLeavesItVisibleAndFocused) {
  // Declared first so that it is running before the window is made and is destroyed last, after
  // the program and the shell.
  WindowManager wm;
  ASSERT_TRUE(wm.ready()) << "the window manager did not start";
  LinuxShell shell(loop_options("app.quillmere.test.minimised"));
  TestWindow program(shell, window_options("app.quillmere.test.minimised"));
  Seen seen;
  struct {
    std::string window;
    bool focused_first = false, minimised = false, viewable = false, focused = false;
    bool active = false;
  } r;
  auto iconified = [&] {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_of(program->web_view())));
    // A widget that is not realized has no GdkWindow, which counts as not minimised.
    return w != nullptr && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  };

  auto result = program.run(
      [&] { return program.create_window(main_window(seen)); },
      [&] {
        r.window = find_x_window();
        shell.run_on_main([&] { (void)program->focus(); });
        // Shows that the window can get the keyboard under this manager before it is minimised, so
        // that a later failure is about bringing it back.
        r.focused_first = eventually([&] { return x_focus() == r.window; });
        xdotool({"windowminimize", r.window});
        r.minimised =
            wait_until(shell, iconified) && eventually([&] { return !x_viewable(r.window); });
        // "Open Quillmere": the three steps in one go, as the program takes them.
        shell.run_on_main([&] {
          (void)program->unminimize();
          (void)program->show();
          (void)program->focus();
        });
        r.viewable = eventually([&] { return x_viewable(r.window); });
        r.focused = eventually([&] { return x_focus() == r.window; }, 10s);
        // The line before asks the X server who has the keyboard; this asks GTK whether it has
        // noticed, which can come later.
        r.active = wait_until(
            shell, [&] { return gtk_window_is_active(window_of(program->web_view())); }, 10s);
      });
  ASSERT_TRUE(result.ok()) << result.error();
  // Both the search and x_focus() give an empty string on failure, and two empty strings would
  // compare as equal focus.
  ASSERT_FALSE(r.window.empty());
  EXPECT_TRUE(r.focused_first);
  ASSERT_TRUE(r.minimised);
  EXPECT_TRUE(r.viewable);
  EXPECT_TRUE(r.focused) << "the keyboard is with " << x_focus();
  EXPECT_TRUE(r.active);
}

}  // namespace
}  // namespace quillmere::platform::windowtest
