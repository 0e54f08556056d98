// A window's page: the window made from its spec and showing the shell's own
// page, navigations and new windows asked of its handlers, the launcher told
// where the keyboard is, and a new fragment that keeps the page.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <utility>

#include "gtk/gtk_test_support.h"
#include "support/results.h"
#include "window/window_scenario.h"

namespace quillmere::platform::windowtest {
namespace {

using gtktest::describe;
using gtktest::eval_js;
using gtktest::wait_until;
using testing::failure;

int toplevel_count() {
  GList* all = gtk_window_list_toplevels();
  int n = 0;
  for (GList* l = all; l != nullptr; l = l->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) ++n;
  }
  g_list_free(all);
  return n;
}

// The scenario's results, read after the loop has ended.
struct WindowScenario {
  Status created, duplicate;
  void* view = nullptr;
  bool loaded = false;
  std::string title, uri;
  bool has_icon = false;
  int width = 0, height = 0;
  int x = -1, y = -1, centred_x = 0, centred_y = 0;
  bool min_size_kept = false;
  int loads_started = 0;
  int loads_started_after_refusals = -1;
  std::string uri_after_refusals;
  int windows_after_new_window_request = 0;
  bool new_window_asked = false;
  bool opened_window_asked = false;
  int windows_after_window_open = 0;
};

TEST(GtkWindows, CreatedFromItsSpecAndGuardedByItsHandlers) {
  LinuxShell shell(loop_options("app.quillmere.test.window"));
  TestWindow program(shell, window_options("app.quillmere.test.window"));
  Seen seen;
  WindowScenario r;

  auto scenario = [&] {
    ASSERT_TRUE(shell.run_on_main([&] {
      r.created = program.create_window(main_window(seen));
      r.duplicate = program.create_window(main_window(seen));
      r.view = program->web_view();
    }));
    ASSERT_TRUE(wait_until(shell, [&] {
      return r.view != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window_of(r.view)));
    }));
    // The title can follow the end of the load.
    r.loaded = wait_until(shell, [&] {
      auto* view = WEBKIT_WEB_VIEW(r.view);
      return !webkit_web_view_is_loading(view) &&
             g_strcmp0(webkit_web_view_get_title(view), "Fallback") == 0;
    });
    shell.run_on_main([&] {
      auto* view = WEBKIT_WEB_VIEW(r.view);
      r.title = gtk_window_get_title(window_of(view));
      r.uri = webkit_web_view_get_uri(view);
      r.has_icon = gtk_window_get_icon(window_of(view)) != nullptr;
      gtk_window_get_size(window_of(view), &r.width, &r.height);
      gtk_window_get_position(window_of(view), &r.x, &r.y);
      GdkRectangle screen;
      gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
      r.centred_x = (screen.width - r.width) / 2;
      r.centred_y = (screen.height - r.height) / 2;
      gtk_window_resize(window_of(view), 100, 100);
    });
    r.min_size_kept = wait_until(shell, [&] {
      int w = 0, h = 0;
      gtk_window_get_size(window_of(r.view), &w, &h);
      return w == 760 && h == 560;
    });

    // Navigations are asked first; a refused one never starts loading.
    shell.run_on_main([&] {
      g_signal_connect(r.view, "load-changed", G_CALLBACK(count_load_start), &r.loads_started);
    });
    eval_js(shell, r.view, "location.href = 'https://elsewhere.invalid/page?x=1'; 1");
    ASSERT_TRUE(wait_until(shell, [&] { return seen.navigations.size() >= 2; }));
    eval_js(shell, r.view, "location.href = '?refused'; 1");
    ASSERT_TRUE(wait_until(shell, [&] { return seen.navigations.size() >= 3; }));
    // The page's process has had the answer by the time a later script
    // returns, and an allowed load on the same site would have started by then.
    eval_js(shell, r.view, "1");
    shell.run_on_main([&] {
      r.loads_started_after_refusals = r.loads_started;
      r.uri_after_refusals = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(r.view));
    });

    // A link that asks for a new window never makes one.
    eval_js(shell, r.view, "document.getElementById('out').click(); 1");
    r.new_window_asked = wait_until(shell, [&] { return !seen.new_windows.empty(); });
    shell.run_on_main([&] { r.windows_after_new_window_request = toplevel_count(); });
    // So does the page's own window.open(), which WebKit asks for without a
    // policy decision.
    eval_js(shell, r.view, "window.open('https://elsewhere.invalid/opened', '_blank'); 1");
    r.opened_window_asked = wait_until(shell, [&] { return seen.new_windows.size() >= 2; });
    // A second report of the same request would have come by a later script.
    eval_js(shell, r.view, "1");
    shell.run_on_main([&] { r.windows_after_window_open = toplevel_count(); });
  };

  auto result = program.run(nullptr, scenario,
                            [&](const RunEvent& e) { seen.events.push_back(describe(e)); });
  ASSERT_TRUE(result.ok()) << result.error();

  EXPECT_TRUE(r.created.ok()) << r.created.error();
  EXPECT_EQ(failure(r.duplicate), "the window exists already");
  ASSERT_NE(r.view, nullptr);
  EXPECT_TRUE(r.loaded) << "the fallback page was not served";
  EXPECT_EQ(r.uri, kFallbackPageUrl);
  EXPECT_EQ(r.title, "Quillmere");
  EXPECT_TRUE(r.has_icon);
  EXPECT_EQ(r.width, 1440);
  EXPECT_EQ(r.height, 960);
  EXPECT_EQ(r.x, r.centred_x);
  EXPECT_EQ(r.y, r.centred_y);
  EXPECT_TRUE(r.min_size_kept);

  ASSERT_EQ(seen.navigations.size(), 3u);
  EXPECT_EQ(seen.navigations[0].text, kFallbackPageUrl);
  EXPECT_EQ(seen.navigations[0].scheme, "quillmere");
  EXPECT_EQ(seen.navigations[1].text, "https://elsewhere.invalid/page?x=1");
  EXPECT_EQ(seen.navigations[1].scheme, "https");
  EXPECT_EQ(seen.navigations[2].text, std::string(kFallbackPageUrl) + "?refused");
  EXPECT_EQ(r.loads_started_after_refusals, 0);
  EXPECT_EQ(r.uri_after_refusals, kFallbackPageUrl);

  EXPECT_TRUE(r.new_window_asked);
  EXPECT_TRUE(r.opened_window_asked);
  ASSERT_EQ(seen.new_windows.size(), 2u);
  EXPECT_EQ(seen.new_windows[0].text, "https://elsewhere.invalid/new");
  EXPECT_EQ(seen.new_windows[1].text, "https://elsewhere.invalid/opened");
  EXPECT_EQ(seen.new_windows[1].scheme, "https");
  EXPECT_EQ(r.windows_after_new_window_request, 1);
  EXPECT_EQ(r.windows_after_window_open, 1);
  EXPECT_EQ(seen.events, (Strings{"exit-requested 0", "exit"}));
}

// The launcher hears whether the window has the keyboard (it says on the
// desktop only what nobody is looking at), and sends an open page to a
// picture by a new fragment, which the page handles without loading again.
TEST(GtkWindows, FocusIsToldAndANewFragmentKeepsThePage) {
  LinuxShell shell(loop_options("app.quillmere.test.focus"));
  std::vector<bool> told;  // main thread
  WindowOptions options = window_options("app.quillmere.test.focus");
  options.on_focus_changed = [&told](bool focused) { told.push_back(focused); };
  TestWindow program(shell, options);
  Seen seen;
  void* view = nullptr;
  std::string picture = kFallbackPageUrl;
  picture += "#open=a%20fox.png";
  struct {
    bool focused = false, unfocused = false, loaded = false, moved = false;
    int loads_started = 0;
    std::optional<std::string> kept;
    Status missing;
  } r;

  auto result = program.run(
      [&]() -> Status {
        WindowSpec spec = main_window(seen);
        spec.on_navigation = [](const Url& url) {
          return url.text.rfind(kFallbackPageUrl, 0) == 0;
        };
        // Nothing to load before there is a window.
        r.missing = program->load_url(picture);
        if (Status st = program.create_window(spec); !st.ok()) return st;
        view = program->web_view();
        return {};
      },
      [&] {
        r.loaded = wait_until(shell, [&] { return page_shown(program); });
        if (r.loaded) {
          shell.run_on_main([&] { (void)program->focus(); });
          r.focused = wait_until(shell, [&] { return !told.empty() && told.back(); });
          eval_js(shell, view, "window.marker = 'kept'; 1");
          shell.run_on_main([&] {
            g_signal_connect(view, "load-changed", G_CALLBACK(count_load_start), &r.loads_started);
            (void)program->load_url(picture);
          });
          r.moved = wait_until(shell, [&] {
            return g_strcmp0(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view)), picture.c_str()) == 0;
          });
          r.kept = eval_js(shell, view, "window.marker + ' ' + location.hash");
          // Another window takes the keyboard.
          GtkWidget* other = nullptr;
          shell.run_on_main([&] {
            other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_widget_show(other);
            gtk_window_present(GTK_WINDOW(other));
          });
          r.unfocused = wait_until(shell, [&] { return !told.back(); });
          shell.run_on_main([&] { gtk_widget_destroy(other); });
        }
      });
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(r.loaded) << "the page was never shown";
  EXPECT_TRUE(r.focused);
  EXPECT_TRUE(r.moved);
  EXPECT_EQ(r.kept, "kept #open=a%20fox.png");
  EXPECT_EQ(r.loads_started, 0) << "the page was loaded again";
  EXPECT_EQ(failure(r.missing), "no such window");
  EXPECT_TRUE(r.unfocused);
}

}  // namespace
}  // namespace quillmere::platform::windowtest
