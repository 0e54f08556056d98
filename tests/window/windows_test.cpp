// The window program's web-view windows, driven in this process: creation
// from a spec, the shell's own page, the navigation, new-window and download
// handlers, the page dialogs, showing and focusing, the window's keys, and
// the last window closing.
#include "platform/linux/window/windows.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <variant>

#include "dialogs/page_dialogs.h"
#include "gtk/gtk_test_support.h"
#include "platform/linux/alert_panels.h"
#include "platform/linux/linux_shell.h"
#include "platform/linux/window/gtk_fit.h"
#include "platform/objc/appkit.h"
#include "platform/objc/webkit.h"
#include "support/results.h"
#include "support/test_env.h"
#include "window/screens.h"

namespace quillmere::platform {
namespace {

using gtktest::describe;
using gtktest::eval_js;
using gtktest::wait_until;
using testing::failure;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr char kPage[] =
    "<!doctype html><meta charset=\"utf-8\"><title>Fallback</title>"
    "<a id=\"out\" href=\"https://elsewhere.invalid/new\" target=\"_blank\">out</a>";

// The shell gives the test its main loop and its queue to the main thread;
// the windows are the window library's, made in this process.
LinuxShellOptions loop_options(const std::string& id) {
  LinuxShellOptions options;
  options.application_id = id;
  return options;
}

WindowsOptions window_options(const std::string& id) {
  WindowsOptions options;
  options.application_id = id;
  options.fallback_page = FallbackPage{kPage, "text/html"};
  options.window_icon = RgbaImage{2, 2, std::vector<uint8_t>(16, 0xff)};
  return options;
}

// The class of every window's UI delegate: panel methods added to it serve
// every window for the rest of the process, as in the launcher.
objc::Class ui_delegate_class() {
  static objc::Class cls = objc::make_class("WindowTestUIDelegate");
  return cls;
}

// What a window's page asks, answered at once through the WindowSpec's handlers,
// and its dialogs through an objc web view and its delegate: the launcher's
// part, played in this process.
class SpecClient final : public ViewClient {
 public:
  SpecClient(WindowSpec spec, objc::Ref<objc::WKWebView> native, objc::Ref<objc::Object> delegate,
             std::function<void(uint32_t)> on_key, std::function<void(uint32_t)> on_row)
      : spec_(std::move(spec)),
        native_(std::move(native)),
        delegate_(std::move(delegate)),
        on_key_(std::move(on_key)),
        on_row_(std::move(on_row)) {}

  void allow_navigation(const Url& url, std::function<void(bool)> answer) override {
    answer(!spec_.on_navigation || spec_.on_navigation(url));
  }
  void new_window_requested(const Url& url) override {
    if (spec_.on_new_window) (void)spec_.on_new_window(url);
  }
  bool handles_downloads() const override { return static_cast<bool>(spec_.on_download); }
  void download_requested(const DownloadEvent& event, std::function<void(bool)> answer) override {
    answer(spec_.on_download(event));
  }
  void download_finished(const DownloadEvent& event) override { (void)spec_.on_download(event); }
  void alert(std::string_view text, std::function<void()> answer) override {
    objc::run_alert_panel(native_.get(), text);
    answer();
  }
  void confirm(std::string_view text, std::function<void(bool)> answer) override {
    answer(objc::run_confirm_panel(native_.get(), text) != objc::NO);
  }
  void prompt(std::string_view text, std::optional<std::string_view> initial,
              std::function<void(std::optional<std::string>)> answer) override {
    answer(objc::run_text_input_panel(native_.get(), text, initial));
  }
  void key_pressed(uint32_t id) override {
    if (on_key_) on_key_(id);
  }
  void menu_row_chosen(uint32_t id) override {
    if (on_row_) on_row_(id);
  }

 private:
  WindowSpec spec_;
  objc::Ref<objc::WKWebView> native_;
  objc::Ref<objc::Object> delegate_;
  std::function<void(uint32_t)> on_key_;
  std::function<void(uint32_t)> on_row_;
};

// The window library on the shell's loop. The objc panels are shown by the
// library, and an exit closes the open ones, as the window program does when
// it ends; a window that goes is reported to the test's event callback as
// WindowDestroyedEvent until the exit.
class TestWindows {
 public:
  explicit TestWindows(WindowsOptions options) : options_(std::move(options)) {}
  ~TestWindows() {
    ended_ = true;
    windows_.reset();
  }
  TestWindows(const TestWindows&) = delete;
  TestWindows& operator=(const TestWindows&) = delete;

  // shell.run, with the windows made before setup runs.
  Result<int> run(LinuxShell& shell, std::function<Status()> setup,
                  std::function<void(const RunEvent&)> on_event) {
    on_event_ = std::move(on_event);
    return shell.run(
        [&](Shell&) -> Status {
          WindowsOptions options = options_;
          options.on_destroyed = [this](const std::string& label) {
            if (!ended_) on_event_(WindowDestroyedEvent{label});
          };
          std::string error;
          windows_ = make_windows(options, &error);
          if (!windows_) return error;
          // In place of the shell's own, which it removes when its loop ends.
          objc::set_alert_presenter([this](objc::NSAlert& alert) {
            return apply_panel_answer(alert, windows_->run_panel(panel_request(alert)));
          });
          objc::set_activation_hook([this](objc::BOOL) { windows_->activate_windows(); });
          return setup();
        },
        [this](const RunEvent& e) {
          const bool exit = std::holds_alternative<ExitEvent>(e);
          if (exit) ended_ = true;
          on_event_(e);
          if (exit) windows_->close_panels();
        });
  }

  // Main thread, while the loop runs.
  Status create_window(const WindowSpec& spec, std::vector<WindowKey> keys = {},
                       std::vector<MenuRow> menu = {}) {
    auto native = objc::Ref<objc::WKWebView>::adopt(objc::WKWebView::new_());
    auto delegate = objc::Ref<objc::Object>::adopt(objc::make_object(ui_delegate_class()));
    native->setUIDelegate(delegate.get());
    auto key = [this](uint32_t id) {
      if (on_key) on_key(id);
    };
    auto row = [this](uint32_t id) {
      if (on_row) on_row(id);
    };
    WindowDescription window;
    window.label = spec.label;
    window.url = spec.url;
    window.title = spec.title;
    window.width = spec.width;
    window.height = spec.height;
    window.min_width = spec.min_width;
    window.min_height = spec.min_height;
    window.centered = spec.centered;
    Status made = windows_->create_window(
        window, std::make_shared<SpecClient>(spec, native, delegate, key, row), std::move(keys),
        std::move(menu));
    if (made.ok()) natives_[spec.label] = native;
    return made;
  }

  Windows* operator->() const { return windows_.get(); }
  // The window's objc web view, whose delegate takes the page's dialogs.
  objc::WKWebView* native(const std::string& label) const {
    auto it = natives_.find(label);
    return it != natives_.end() ? it->second.get() : nullptr;
  }

  // Receive the id of a window key pressed, of a menu row chosen; main thread.
  std::function<void(uint32_t id)> on_key;
  std::function<void(uint32_t id)> on_row;

 private:
  WindowsOptions options_;
  std::function<void(const RunEvent&)> on_event_;
  std::map<std::string, objc::Ref<objc::WKWebView>> natives_;
  std::unique_ptr<Windows> windows_;
  bool ended_ = false;
};

// What the handlers saw, on the main thread.
struct Seen {
  std::vector<Url> navigations;
  std::vector<Url> new_windows;
  std::vector<DownloadEvent> downloads;
  Strings events;
};

WindowSpec main_window(Seen& seen) {
  WindowSpec spec;
  spec.label = "main";
  spec.url = kFallbackPageUrl;
  spec.title = "Quillmere";
  spec.width = 1440;
  spec.height = 960;
  spec.min_width = 760;
  spec.min_height = 560;
  spec.centered = true;
  spec.on_navigation = [&seen](const Url& url) {
    seen.navigations.push_back(url);
    return url.text == kFallbackPageUrl;
  };
  spec.on_new_window = [&seen](const Url& url) {
    seen.new_windows.push_back(url);
    return NewWindowAnswer::Refuse;
  };
  spec.on_download = [&seen](const DownloadEvent& event) {
    seen.downloads.push_back(event);
    return true;
  };
  return spec;
}

GtkWindow* window_of(void* view) {
  return GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

int toplevel_count() {
  GList* all = gtk_window_list_toplevels();
  int n = 0;
  for (GList* l = all; l != nullptr; l = l->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) ++n;
  }
  g_list_free(all);
  return n;
}

void count_load_start(WebKitWebView*, WebKitLoadEvent event, gpointer count) {
  if (event == WEBKIT_LOAD_STARTED) ++*static_cast<int*>(count);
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
  TestWindows windows(window_options("app.quillmere.test.window"));
  Seen seen;
  WindowScenario r;
  std::thread worker;

  auto scenario = [&] {
    ASSERT_TRUE(shell.run_on_main([&] {
      r.created = windows.create_window(main_window(seen));
      r.duplicate = windows.create_window(main_window(seen));
      r.view = windows->web_view("main");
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

  auto result = windows.run(
      shell,
      [&]() -> Status {
        worker = std::thread([&] {
          scenario();
          shell.request_exit(0);
        });
        return {};
      },
      [&](const RunEvent& e) { seen.events.push_back(describe(e)); });
  worker.join();
  ASSERT_TRUE(result.ok()) << result.error();

  EXPECT_TRUE(r.created.ok()) << r.created.error();
  EXPECT_EQ(failure(r.duplicate), "a window labelled \"main\" exists already");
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

// A page panel as the user sees it.
struct PanelSeen {
  std::string headline, informative;
  Strings buttons;
  std::optional<std::string> field;  // the text field's text, when there is one
  bool field_focused = false;
  int field_width = 0, field_height = 0;
  bool modal = false;
  GtkWindow* parent = nullptr;
};

constexpr char kAnswered[] = "test-answered";

// The panel on screen that the test has not answered yet (main thread).
GtkMessageDialog* open_panel() {
  GList* all = gtk_window_list_toplevels();
  GtkMessageDialog* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
        g_object_get_data(G_OBJECT(l->data), kAnswered) == nullptr) {
      found = GTK_MESSAGE_DIALOG(l->data);
    }
  }
  g_list_free(all);
  return found;
}

GtkEntry* panel_field(GtkMessageDialog* panel) {
  GList* children =
      gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(panel)));
  GtkEntry* entry = nullptr;
  for (GList* l = children; l != nullptr; l = l->next) {
    if (GTK_IS_ENTRY(l->data)) entry = GTK_ENTRY(l->data);
  }
  g_list_free(children);
  return entry;
}

PanelSeen read_panel(GtkMessageDialog* panel) {
  PanelSeen seen;
  gchar* headline = nullptr;
  gchar* informative = nullptr;
  g_object_get(panel, "text", &headline, "secondary-text", &informative, nullptr);
  seen.headline = headline != nullptr ? headline : "";
  seen.informative = informative != nullptr ? informative : "";
  g_free(headline);
  g_free(informative);
  for (int i = 0;; ++i) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(panel), i);
    if (button == nullptr) break;
    seen.buttons.push_back(gtk_button_get_label(GTK_BUTTON(button)));
  }
  if (GtkEntry* entry = panel_field(panel)) {
    seen.field = gtk_entry_get_text(entry);
    seen.field_focused = gtk_window_get_focus(GTK_WINDOW(panel)) == GTK_WIDGET(entry);
    gtk_widget_get_size_request(GTK_WIDGET(entry), &seen.field_width, &seen.field_height);
  }
  seen.modal = gtk_window_get_modal(GTK_WINDOW(panel));
  seen.parent = gtk_window_get_transient_for(GTK_WINDOW(panel));
  return seen;
}

// Waits for the next panel, reads it and ends it with act, as the user would.
std::optional<PanelSeen> answer_panel(Shell& shell,
                                      const std::function<void(GtkMessageDialog*)>& act) {
  GtkMessageDialog* panel = nullptr;
  if (!wait_until(shell, [&] { return (panel = open_panel()) != nullptr; })) return std::nullopt;
  PanelSeen seen;
  shell.run_on_main([&] {
    seen = read_panel(panel);
    g_object_set_data(G_OBJECT(panel), kAnswered, panel);
    act(panel);
  });
  return seen;
}

void press_return(GtkMessageDialog* panel) {
  gtk_window_activate_default(GTK_WINDOW(panel));
}

std::function<void(GtkMessageDialog*)> click(int button) {
  return [button](GtkMessageDialog* panel) {
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(panel), button)));
  };
}

std::function<void(GtkMessageDialog*)> type(std::string text,
                                            std::function<void(GtkMessageDialog*)> then) {
  return [text, then](GtkMessageDialog* panel) {
    gtk_entry_set_text(panel_field(panel), text.c_str());
    then(panel);
  };
}

void return_in_field(GtkMessageDialog* panel) {
  gtk_widget_activate(GTK_WIDGET(panel_field(panel)));
}

void close_panel(GtkMessageDialog* panel) {
  gtk_window_close(GTK_WINDOW(panel));
}

TEST(GtkWindows, PageDialogsReachTheDelegateAndItsPanels) {
  LinuxShell shell(loop_options("app.quillmere.test.dialogs"));
  TestWindows windows(window_options("app.quillmere.test.dialogs"));
  Seen seen;
  void* view = nullptr;
  GtkWindow* window = nullptr;
  objc::WKWebView* native = nullptr;
  std::optional<std::string> bare, answered;
  std::vector<std::optional<PanelSeen>> panels;
  std::optional<PanelSeen> left_open;
  std::thread worker;
  // The delegate class lives for the whole process: the page is asked before
  // the panel methods are added to it.
  bool page_loaded = false;
  const std::string bare_script =
      "JSON.stringify([confirm('c'), prompt('p', 'd'), prompt('q'), typeof alert('a')])";
  const std::string script =
      "JSON.stringify([confirm('Delete \u201ca.png\u201d?'), confirm('c2'), prompt('p', 'd'), "
      "prompt('p2', 'd2'), prompt('q'), confirm('gone'), typeof alert('')])";

  auto result = windows.run(
      shell,
      [&]() -> Status {
        if (Status st = windows.create_window(main_window(seen)); !st.ok()) return st;
        view = windows->web_view("main");
        window = window_of(view);
        native = windows.native("main");
        worker = std::thread([&] {
          page_loaded = wait_until(shell, [&] {
            return native != nullptr && !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view));
          });
          if (page_loaded) {
            bare = eval_js(shell, view, bare_script);
            shell.run_on_main([&] { dialogs::install_page_dialogs(native); });
            auto pending =
                std::async(std::launch::async, [&] { return eval_js(shell, view, script); });
            panels.push_back(answer_panel(shell, press_return));
            panels.push_back(answer_panel(shell, click(1)));
            panels.push_back(answer_panel(shell, type("typed", return_in_field)));
            panels.push_back(answer_panel(shell, type("edited", click(1))));
            panels.push_back(answer_panel(shell, click(0)));
            panels.push_back(answer_panel(shell, close_panel));
            panels.push_back(answer_panel(shell, click(0)));
            answered = pending.get();

            // Ending the program while a panel is open closes the panel.
            shell.run_on_main([&] {
              webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), "confirm('left open')", -1,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr);
            });
            left_open = answer_panel(shell, [&](GtkMessageDialog*) { shell.request_exit(0); });
          }
          if (!left_open) shell.request_exit(0);
        });
        return {};
      },
      [&](const RunEvent& e) { seen.events.push_back(describe(e)); });
  worker.join();
  ASSERT_TRUE(result.ok()) << result.error();
  // Every later check needs the page: say so rather than report empty answers.
  ASSERT_TRUE(page_loaded) << "the page never finished loading";
  EXPECT_EQ(bare, R"([false,null,null,"undefined"])");
  EXPECT_EQ(answered, R"([true,false,"typed",null,"",false,"undefined"])");

  struct Expected {
    std::string informative;
    Strings buttons;
    std::optional<std::string> field;
  };
  const std::vector<Expected> expected = {
      {"Delete \u201ca.png\u201d?", {"OK", "Cancel"}, std::nullopt},
      {"c2", {"OK", "Cancel"}, std::nullopt},
      {"p", {"OK", "Cancel"}, "d"},
      {"p2", {"OK", "Cancel"}, "d2"},
      {"q", {"OK", "Cancel"}, ""},
      {"gone", {"OK", "Cancel"}, std::nullopt},
      {"", {"OK"}, std::nullopt},
  };
  ASSERT_EQ(panels.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(panels[i].has_value());
    const PanelSeen& p = *panels[i];
    EXPECT_EQ(p.headline, "Quillmere");
    EXPECT_EQ(p.informative, expected[i].informative);
    EXPECT_EQ(p.buttons, expected[i].buttons);
    EXPECT_EQ(p.field, expected[i].field);
    if (p.field) {
      EXPECT_TRUE(p.field_focused);
      EXPECT_EQ(p.field_width, 320);
      EXPECT_EQ(p.field_height, 24);
    }
    EXPECT_TRUE(p.modal);
    EXPECT_EQ(p.parent, window);
  }
  ASSERT_TRUE(left_open.has_value());
  EXPECT_EQ(left_open->informative, "left open");
  EXPECT_EQ(seen.events, (Strings{"exit-requested 0", "exit"}));
}

TEST(GtkWindows, DownloadsReportOneFinishEach) {
  testing::TempDir dir;
  const std::string source = dir / "report.txt";
  testing::write_text(source, "twelve bytes");
  const std::string source_uri = "file://" + source;
  const std::string missing_uri = "file://" + (dir / "missing.txt");

  LinuxShell shell(loop_options("app.quillmere.test.downloads"));
  TestWindows windows(window_options("app.quillmere.test.downloads"));
  Seen seen;
  void* view = nullptr;
  std::thread worker;
  auto finished = [&](const std::string& uri) {
    size_t n = 0;
    for (const auto& d : seen.downloads) {
      n += d.kind == DownloadEvent::Kind::Finished && d.url.text == uri;
    }
    return n;
  };
  std::vector<bool> finished_in_time;
  auto download = [&](const std::string& uri, size_t finishes_before) {
    shell.run_on_main([&] { webkit_web_view_download_uri(WEBKIT_WEB_VIEW(view), uri.c_str()); });
    return wait_until(shell, [&] { return finished(uri) > finishes_before; });
  };

  auto result = windows.run(
      shell,
      [&]() -> Status {
        if (Status st = windows.create_window(main_window(seen)); !st.ok()) return st;
        view = windows->web_view("main");
        worker = std::thread([&] {
          if (wait_until(shell, [&] { return view != nullptr; })) {
            finished_in_time.push_back(download(source_uri, 0));
            finished_in_time.push_back(download(missing_uri, 0));
            // The same name again does not overwrite the first file; it also
            // lets a second report of the failed one arrive if there were one.
            finished_in_time.push_back(download(source_uri, 1));
          }
          shell.request_exit(0);
        });
        return {};
      },
      [](const RunEvent&) {});
  worker.join();
  // Each download ended within its wait; otherwise the checks below would
  // report missing events rather than the download that never ended.
  ASSERT_EQ(finished_in_time, (std::vector<bool>{true, true, true}));
  ASSERT_TRUE(result.ok()) << result.error();

  std::vector<DownloadEvent> requested, done_ok, done_failed;
  for (const auto& d : seen.downloads) {
    if (d.kind == DownloadEvent::Kind::Requested) {
      requested.push_back(d);
    } else if (d.url.text == source_uri) {
      done_ok.push_back(d);
    } else {
      done_failed.push_back(d);
    }
  }
  ASSERT_EQ(done_ok.size(), 2u);
  ASSERT_EQ(done_failed.size(), 1u);
  EXPECT_FALSE(done_failed[0].success);
  EXPECT_FALSE(done_failed[0].saved_path.has_value());
  // Why it failed travels with it, for the user to be told.
  ASSERT_TRUE(done_failed[0].failure.has_value());
  EXPECT_FALSE(done_failed[0].failure->empty());
  for (const auto& d : done_ok) EXPECT_FALSE(d.failure.has_value());
  EXPECT_EQ(done_failed[0].url.text, missing_uri);

  ASSERT_GE(requested.size(), 2u);
  std::vector<std::string> saved;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(done_ok[i].success);
    ASSERT_TRUE(done_ok[i].saved_path.has_value());
    EXPECT_EQ(testing::read_text(*done_ok[i].saved_path), "twelve bytes");
    EXPECT_EQ(requested[i].url.text, source_uri);
    EXPECT_EQ(requested[i].url.scheme, "file");
    EXPECT_EQ(requested[i].destination, *done_ok[i].saved_path);
    saved.push_back(*done_ok[i].saved_path);
  }
  EXPECT_EQ(std::filesystem::path(saved[0]).filename(), "report.txt");
  EXPECT_EQ(std::filesystem::path(saved[1]).filename(), "report (1).txt");
  for (const auto& p : saved) std::filesystem::remove(p);
}

TEST(GtkWindows, ShowFocusAndTheLastWindowClosing) {
  LinuxShell shell(loop_options("app.quillmere.test.close"));
  TestWindows windows(window_options("app.quillmere.test.close"));
  Seen seen;
  void* view = nullptr;
  struct {
    bool mapped = false;
    bool hidden_after_focus = false, visible_after_show = false, focused = false;
    bool close_reported = false, window_gone = false;
    Status missing_focus, missing_show;
  } r;
  std::thread worker;

  auto result = windows.run(
      shell,
      [&]() -> Status {
        if (Status st = windows.create_window(main_window(seen)); !st.ok()) return st;
        view = windows->web_view("main");
        worker = std::thread([&] {
          r.mapped = wait_until(shell, [&] {
            return view != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window_of(view)));
          });
          if (r.mapped) {
            shell.run_on_main([&] {
              GtkWindow* w = window_of(view);
              gtk_widget_hide(GTK_WIDGET(w));
              // Focusing a hidden window does nothing.
              (void)windows->focus_window("main");
              r.hidden_after_focus = !gtk_widget_get_visible(GTK_WIDGET(w));
              (void)windows->unminimize_window("main");
              (void)windows->show_window("main");
              r.visible_after_show = gtk_widget_get_visible(GTK_WIDGET(w));
              (void)windows->focus_window("main");
              r.missing_focus = windows->focus_window("other");
              r.missing_show = windows->show_window("other");
            });
            r.focused = wait_until(shell, [&] { return gtk_window_is_active(window_of(view)); });
            // The user closes the window.
            shell.run_on_main([&] { gtk_window_close(window_of(view)); });
            r.close_reported = wait_until(shell, [&] { return !seen.events.empty(); });
            shell.run_on_main([&] { r.window_gone = !windows->has_window("main"); });
          }
          shell.request_exit(0);
        });
        return {};
      },
      [&](const RunEvent& e) { seen.events.push_back(describe(e)); });
  worker.join();
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(r.mapped) << "the window was never mapped";
  EXPECT_TRUE(r.hidden_after_focus);
  EXPECT_TRUE(r.visible_after_show);
  EXPECT_TRUE(r.focused);
  EXPECT_EQ(failure(r.missing_focus), "no such window");
  EXPECT_EQ(failure(r.missing_show), "no such window");
  EXPECT_TRUE(r.close_reported);
  EXPECT_TRUE(r.window_gone);
  EXPECT_EQ(seen.events, (Strings{"destroyed main", "exit-requested 0", "exit"}));
}

// Asks pred, off the main thread, until it holds or the limit passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// WebKit's processes among this process's descendants, by /proc: process id
// and name. Ended ones waiting to be collected do not count.
std::map<pid_t, std::string> webkit_processes() {
  struct Proc {
    std::string comm, state;
    pid_t parent = 0;
  };
  std::map<pid_t, Proc> all;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read.
    gchar* text = nullptr;
    if (!g_file_get_contents((it->path() / "stat").c_str(), &text, nullptr, nullptr)) continue;
    const std::string stat = text;
    g_free(text);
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
  std::sort(names.begin(), names.end());
  return names;
}

bool page_shown(TestWindows& windows) {
  auto* view = WEBKIT_WEB_VIEW(windows->web_view("main"));
  return view != nullptr && !webkit_web_view_is_loading(view) &&
         g_strcmp0(webkit_web_view_get_title(view), "Fallback") == 0;
}

// The launcher hears whether the window has the keyboard (it says on the
// desktop only what nobody is looking at), and sends an open page to a
// picture by a new fragment, which the page handles without loading again.
TEST(GtkWindows, FocusIsToldAndANewFragmentKeepsThePage) {
  LinuxShell shell(loop_options("app.quillmere.test.focus"));
  std::vector<std::pair<std::string, bool>> told;  // main thread
  WindowsOptions options = window_options("app.quillmere.test.focus");
  options.on_focus_changed = [&told](const std::string& label, bool focused) {
    told.emplace_back(label, focused);
  };
  TestWindows windows(options);
  Seen seen;
  void* view = nullptr;
  const std::string picture = std::string(kFallbackPageUrl) + "#open=a%20fox.png";
  struct {
    bool focused = false, unfocused = false, loaded = false, moved = false;
    int loads_started = 0;
    std::optional<std::string> kept;
    Status missing;
  } r;
  std::thread worker;

  auto result = windows.run(
      shell,
      [&]() -> Status {
        WindowSpec spec = main_window(seen);
        spec.on_navigation = [](const Url& url) {
          return url.text.rfind(kFallbackPageUrl, 0) == 0;
        };
        if (Status st = windows.create_window(spec); !st.ok()) return st;
        view = windows->web_view("main");
        worker = std::thread([&] {
          r.loaded = wait_until(shell, [&] { return page_shown(windows); });
          if (r.loaded) {
            shell.run_on_main([&] { (void)windows->focus_window("main"); });
            r.focused = wait_until(shell, [&] {
              return !told.empty() && told.back() == std::make_pair(std::string("main"), true);
            });
            eval_js(shell, view, "window.marker = 'kept'; 1");
            shell.run_on_main([&] {
              g_signal_connect(view, "load-changed", G_CALLBACK(count_load_start),
                               &r.loads_started);
              (void)windows->load_url("main", picture);
              r.missing = windows->load_url("other", picture);
            });
            r.moved = wait_until(shell, [&] {
              return g_strcmp0(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view)), picture.c_str()) ==
                     0;
            });
            r.kept = eval_js(shell, view, "window.marker + ' ' + location.hash");
            // Another window takes the keyboard.
            GtkWidget* other = nullptr;
            shell.run_on_main([&] {
              other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
              gtk_widget_show(other);
              gtk_window_present(GTK_WINDOW(other));
            });
            r.unfocused = wait_until(
                shell, [&] { return told.back() == std::make_pair(std::string("main"), false); });
            shell.run_on_main([&] { gtk_widget_destroy(other); });
          }
          shell.request_exit(0);
        });
        return {};
      },
      [&](const RunEvent&) {});
  worker.join();
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(r.loaded) << "the page was never shown";
  EXPECT_TRUE(r.focused);
  EXPECT_TRUE(r.moved);
  EXPECT_EQ(r.kept, "kept #open=a%20fox.png");
  EXPECT_EQ(r.loads_started, 0) << "the page was loaded again";
  EXPECT_EQ(failure(r.missing), "no such window");
  EXPECT_TRUE(r.unfocused);
}

// A menu-bar program outlives its window by days: what WebKit runs for the
// window goes with it, and the next window starts it again.
TEST(GtkWindows, TheLastWindowClosingEndsWebKitsProcessesAndTheNextStartsThem) {
  LinuxShell shell(loop_options("app.quillmere.test.release"));
  TestWindows windows(window_options("app.quillmere.test.release"));
  Seen seen;
  struct {
    bool shown = false, closed = false, shown_again = false;
    Strings with_window, after_close, with_next_window;
    Status created_again;
  } r;
  std::thread worker;

  auto result = windows.run(
      shell,
      [&]() -> Status {
        // Earlier tests' windows ended without a loop to finish their views in.
        const auto earlier = webkit_processes();
        if (Status st = windows.create_window(main_window(seen)); !st.ok()) return st;
        worker = std::thread([&, earlier] {
          auto ours = [&] { return webkit_processes_since(earlier); };
          r.shown = wait_until(shell, [&] { return page_shown(windows); });
          eventually([&] { return ours().size() >= 2; });
          r.with_window = ours();
          shell.run_on_main([&] { gtk_window_close(window_of(windows->web_view("main"))); });
          r.closed = wait_until(shell, [&] { return !windows->has_window("main"); });
          eventually([&] { return ours().empty(); });
          r.after_close = ours();
          shell.run_on_main([&] { r.created_again = windows.create_window(main_window(seen)); });
          r.shown_again = wait_until(shell, [&] { return page_shown(windows); });
          eventually([&] { return ours().size() >= 2; });
          r.with_next_window = ours();
          shell.request_exit(0);
        });
        return {};
      },
      [](const RunEvent&) {});
  worker.join();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(r.shown);
  EXPECT_TRUE(r.closed);
  const Strings running = {"WebKitNetworkPr", "WebKitWebProces"};
  EXPECT_EQ(r.with_window, running);
  EXPECT_EQ(r.after_close, Strings{});
  EXPECT_TRUE(r.created_again.ok()) << r.created_again.error();
  EXPECT_TRUE(r.shown_again);
  EXPECT_EQ(r.with_next_window, running);
}

// The X window of the one visible window with the title, in decimal.
std::string find_x_window(const std::string& title = "Quillmere") {
  std::string found;
  eventually([&] {
    auto out =
        gtktest::run_program({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    std::istringstream in(out.value_or(""));
    Strings ids;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) ids.push_back(line);
    }
    found = ids.size() == 1 ? ids[0] : "";
    return !found.empty();
  });
  return found;
}

std::string x_focus() {
  std::string out = gtktest::run_program({"xdotool", "getwindowfocus"}).value_or("");
  return out.substr(0, out.find('\n'));
}

bool x_viewable(const std::string& window) {
  auto out = gtktest::run_program({"xwininfo", "-id", window});
  return out && out->find("Map State: IsViewable") != std::string::npos;
}

bool xdotool(const Strings& args) {
  Strings argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return gtktest::run_program(argv).has_value();
}

// A real window manager: minimising, and focus under a manager's rules, exist
// only with one.
using testing::WindowManager;

TEST(GtkManagedWindow, OpeningAMinimisedWindowLeavesItVisibleAndFocused) {
  WindowManager wm;
  ASSERT_TRUE(wm.ready()) << "the window manager did not start";
  LinuxShell shell(loop_options("app.quillmere.test.minimised"));
  TestWindows windows(window_options("app.quillmere.test.minimised"));
  Seen seen;
  struct {
    std::string window;
    bool focused_first = false, minimised = false, viewable = false, focused = false;
    bool active = false;
  } r;
  std::thread worker;
  auto iconified = [&] {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_of(windows->web_view("main"))));
    return w != nullptr && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  };

  auto result = windows.run(
      shell,
      [&]() -> Status {
        if (Status st = windows.create_window(main_window(seen)); !st.ok()) return st;
        worker = std::thread([&] {
          r.window = find_x_window();
          shell.run_on_main([&] { (void)windows->focus_window("main"); });
          r.focused_first = eventually([&] { return x_focus() == r.window; });
          xdotool({"windowminimize", r.window});
          r.minimised =
              wait_until(shell, iconified) && eventually([&] { return !x_viewable(r.window); });
          // "Open Quillmere": the three steps in one go, as the program takes them.
          shell.run_on_main([&] {
            (void)windows->unminimize_window("main");
            (void)windows->show_window("main");
            (void)windows->focus_window("main");
          });
          r.viewable = eventually([&] { return x_viewable(r.window); });
          r.focused = eventually([&] { return x_focus() == r.window; }, 10s);
          r.active = wait_until(
              shell, [&] { return gtk_window_is_active(window_of(windows->web_view("main"))); },
              10s);
          shell.request_exit(0);
        });
        return {};
      },
      [](const RunEvent&) {});
  worker.join();
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_FALSE(r.window.empty());
  EXPECT_TRUE(r.focused_first);
  ASSERT_TRUE(r.minimised);
  EXPECT_TRUE(r.viewable);
  EXPECT_TRUE(r.focused) << "the keyboard is with " << x_focus();
  EXPECT_TRUE(r.active);
}

// In the window, the menu's keys do what choosing the item does, and Ctrl+W
// closes the window as its close button would.
TEST(GtkWindows, MenuKeysActInTheWindowAndCtrlWClosesIt) {
  LinuxShell shell(loop_options("app.quillmere.test.keys"));
  TestWindows windows(window_options("app.quillmere.test.keys"));
  Seen seen;
  Strings chosen;
  // The menu's items with keys, as the launcher hands them to the window:
  // Ctrl+O opens, Ctrl+Q quits.
  const std::map<uint32_t, std::string> items = {{1, "open"}, {2, "quit"}};
  const std::vector<WindowKey> keys = {{1, GDK_KEY_o, WindowKey::Control},
                                       {2, GDK_KEY_q, WindowKey::Control}};
  struct {
    bool focused = false, opened = false, quit = false, closed = false;
  } r;
  std::thread worker;

  windows.on_key = [&](uint32_t id) { chosen.push_back(items.at(id)); };
  auto result = windows.run(
      shell,
      [&]() -> Status {
        if (Status st = windows.create_window(main_window(seen), keys); !st.ok()) return st;
        worker = std::thread([&] {
          shell.run_on_main([&] { (void)windows->focus_window("main"); });
          r.focused = wait_until(
              shell, [&] { return gtk_window_is_active(window_of(windows->web_view("main"))); });
          xdotool({"key", "ctrl+o"});
          r.opened = wait_until(shell, [&] { return chosen.size() >= 1; });
          xdotool({"key", "ctrl+q"});
          r.quit = wait_until(shell, [&] { return chosen.size() >= 2; });
          xdotool({"key", "ctrl+w"});
          r.closed = wait_until(shell, [&] { return !seen.events.empty(); });
          shell.request_exit(0);
        });
        return {};
      },
      [&](const RunEvent& e) { seen.events.push_back(describe(e)); });
  worker.join();
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(r.focused);
  EXPECT_TRUE(r.opened);
  EXPECT_TRUE(r.quit);
  EXPECT_EQ(chosen, (Strings{"open", "quit"}));
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(seen.events, (Strings{"destroyed main", "exit-requested 0", "exit"}));
}

// The window's title-bar menu as shown: each row's text, or "-" for a
// separator, with "(off)" when it cannot be chosen, "[x]"/"[ ]" for a check
// row and its key after a tab.
Strings title_bar_menu(GtkWindow* window, GtkWidget** button_out = nullptr,
                       std::vector<GtkWidget*>* items_out = nullptr) {
  Strings rows;
  GtkWidget* bar = gtk_window_get_titlebar(window);
  if (bar == nullptr || !GTK_IS_HEADER_BAR(bar)) return rows;
  GtkWidget* button = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* l = children; l != nullptr; l = l->next) {
    if (GTK_IS_MENU_BUTTON(l->data)) button = GTK_WIDGET(l->data);
  }
  g_list_free(children);
  if (button == nullptr) return rows;
  if (button_out != nullptr) *button_out = button;
  GtkMenu* menu = gtk_menu_button_get_popup(GTK_MENU_BUTTON(button));
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = items; l != nullptr; l = l->next) {
    GtkWidget* item = GTK_WIDGET(l->data);
    if (items_out != nullptr) items_out->push_back(item);
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      rows.push_back("-");
      continue;
    }
    std::string row = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
      row = (gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) ? "[x] " : "[ ] ") + row;
    }
    if (!gtk_widget_get_sensitive(item)) row += " (off)";
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
    guint key = 0;
    GdkModifierType mods{};
    if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &mods);
    if (key != 0) {
      gchar* name = gtk_accelerator_get_label(key, mods);
      row += std::string("\t") + name;
      g_free(name);
    }
    rows.push_back(row);
  }
  g_list_free(items);
  return rows;
}

// The window carries the program's menu in its title bar: the rows as the
// launcher gave them, kept up to date; a chosen row is asked for, and a check
// row waits for the launcher to say how it stands. F10 opens the menu.
TEST(GtkWindows, TheTitleBarMenuShowsTheRowsAndAsksForTheChosenOne) {
  LinuxShell shell(loop_options("app.quillmere.test.titlemenu"));
  TestWindows windows(window_options("app.quillmere.test.titlemenu"));
  Seen seen;
  std::vector<uint32_t> chosen;
  const std::vector<MenuRow> menu = {
      {0, MenuRow::Text, "Starting\u2026", false, false},
      {1, MenuRow::Separator, "", true, false},
      {2, MenuRow::Text, "Open Quillmere", true, false},
      {4, MenuRow::Check, "Start at login", true, false},
      {6, MenuRow::Text, "Quit Quillmere", true, false},
  };
  const std::vector<WindowKey> keys = {{2, GDK_KEY_o, WindowKey::Control}};
  struct {
    Strings shown, updated, after_choosing;
    std::string title;
    bool opened_by_f10 = false;
  } r;
  std::thread worker;
  windows.on_row = [&](uint32_t id) { chosen.push_back(id); };
  auto result = windows.run(
      shell,
      [&]() -> Status {
        if (Status st = windows.create_window(main_window(seen), keys, menu); !st.ok()) return st;
        worker = std::thread([&] {
          GtkWindow* window = nullptr;
          GtkWidget* button = nullptr;
          std::vector<GtkWidget*> items;
          shell.run_on_main([&] {
            window = window_of(windows->web_view("main"));
            r.shown = title_bar_menu(window, &button, &items);
            GtkWidget* bar = gtk_window_get_titlebar(window);
            if (bar != nullptr && GTK_IS_HEADER_BAR(bar)) {
              r.title = gtk_header_bar_get_title(GTK_HEADER_BAR(bar));
            }
            windows->update_menu_row(
                {0, MenuRow::Text, "Running \u00b7 images in ~/Pictures", false, false});
            windows->update_menu_row({4, MenuRow::Text, "Start at login", true, true});
            r.updated = title_bar_menu(window);
            // Chosen as a click chooses it: GTK turns the mark off, the
            // window puts it back until the launcher says otherwise.
            if (items.size() == 5) {
              gtk_menu_item_activate(GTK_MENU_ITEM(items[3]));
              gtk_menu_item_activate(GTK_MENU_ITEM(items[4]));
            }
            r.after_choosing = title_bar_menu(window);
            (void)windows->focus_window("main");
          });
          if (button == nullptr) return shell.request_exit(0);
          (void)wait_until(shell, [&] { return gtk_window_is_active(window); });
          xdotool({"key", "F10"});
          r.opened_by_f10 = wait_until(shell, [&] {
            return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button)) != FALSE;
          });
          xdotool({"key", "Escape"});
          shell.request_exit(0);
        });
        return {};
      },
      [&](const RunEvent& e) { seen.events.push_back(describe(e)); });
  worker.join();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(r.title, "Quillmere");
  EXPECT_EQ(r.shown, (Strings{"Starting\u2026 (off)", "-", "Open Quillmere\tCtrl+O",
                              "[ ] Start at login", "Quit Quillmere"}));
  EXPECT_EQ(r.updated, (Strings{"Running \u00b7 images in ~/Pictures (off)", "-",
                                "Open Quillmere\tCtrl+O", "[x] Start at login", "Quit Quillmere"}));
  EXPECT_EQ(r.after_choosing, r.updated);
  EXPECT_EQ(chosen, (std::vector<uint32_t>{4, 6}));
  EXPECT_TRUE(r.opened_by_f10);
}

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
  TestWindows windows(window_options("app.quillmere.test.smallscreen"));
  Seen seen;
  GdkRectangle area{};
  int width = 0, height = 0, x = -1, y = -1;
  std::thread worker;
  auto result = windows.run(
      shell,
      [&]() -> Status {
        if (Status st = windows.create_window(main_window(seen)); !st.ok()) return st;
        worker = std::thread([&] {
          // The window is fitted once it is on screen, which a slow machine
          // may take a while to report: read it until it has settled.
          (void)wait_until(shell, [&] {
            GtkWindow* w = window_of(windows->web_view("main"));
            if (!gtk_widget_get_mapped(GTK_WIDGET(w))) return false;
            GdkDisplay* display = gdk_display_get_default();
            GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
            if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
            gdk_monitor_get_workarea(monitor, &area);
            gtk_window_get_size(w, &width, &height);
            gtk_window_get_position(w, &x, &y);
            return width == std::max(760, std::min(1440, area.width)) &&
                   height == std::max(560, std::min(960, area.height)) &&
                   x == area.x + (area.width - width) / 2 &&
                   y == area.y + (area.height - height) / 2;
          });
          shell.request_exit(0);
        });
        return {};
      },
      [](const RunEvent&) {});
  worker.join();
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
  TestWindows windows(window_options("app.quillmere.test.fit"));
  Seen seen;
  std::vector<XFit> fits;
  GtkWidget* other = nullptr;
  std::thread worker;
  auto result = windows.run(
      shell,
      [&]() -> Status {
        if (Status st = windows.create_window(main_window(seen)); !st.ok()) return st;
        other = show_header_bar_window();
        worker = std::thread([&] {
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
          shell.request_exit(0);
        });
        return {};
      },
      [](const RunEvent&) {});
  worker.join();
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
  TestWindows windows(window_options("app.quillmere.test.wayland"));
  Seen seen;
  std::string display;
  bool shown = false;
  GtkWidget* other = nullptr;
  std::thread worker;
  auto result = windows.run(
      shell,
      [&]() -> Status {
        display = gdk_display_get_name(gdk_display_get_default());
        if (Status st = windows.create_window(main_window(seen)); !st.ok()) return st;
        other = show_header_bar_window();
        worker = std::thread([&] {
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
          shell.request_exit(0);
        });
        return {};
      },
      [](const RunEvent&) {});
  worker.join();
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
}  // namespace quillmere::platform
