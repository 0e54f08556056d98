/*
 * Plays the launcher's part in the test process: it runs a shell loop with one Window, and turns a
 * WindowSpec's handlers into the client that the window calls. TestWindow::run() opens the Window
 * on the loop's thread, runs the test's setup there and then its steps on a worker thread, and
 * asks for the exit when the steps return. create_window() needs the Window that run() opened, so
 * it is called from setup or from steps passed to the loop. The free functions at the end build
 * the usual window and poll the page or the X display for its state.
 */
#include "window/window_scenario.h"

#include <gtk/gtk.h>

#include <sstream>
#include <utility>
#include <variant>

#include "gtk/gtk_test_support.h"
#include "platform/linux/alert_panels.h"
#include "platform/objc/appkit.h"

namespace quillmere::platform::windowtest {
namespace {

// The class of every window's UI delegate: panel methods added to it serve
// every window for the rest of the process, as in the launcher.
objc::Class ui_delegate_class() {
  // Static, so the class is made on the first call and the same one is returned afterwards.
  static objc::Class cls = objc::make_class("WindowTestUIDelegate");
  return cls;
}

// What a window's page asks, answered at once through the WindowSpec's handlers,
// and its dialogs through an objc web view and its delegate: the launcher's
// part, played in this process.
class SpecClient final : public ViewClient {
 public:
  // Holds its own references to the web view and the delegate, so both last at least as long as
  // the client. The delegate is not read again here.
  SpecClient(WindowSpec spec, objc::Ref<objc::WKWebView> native, objc::Ref<objc::Object> delegate,
             std::function<void(uint32_t)> on_key, std::function<void(uint32_t)> on_row)
      : spec_(std::move(spec)),
        native_(std::move(native)),
        delegate_(std::move(delegate)),
        on_key_(std::move(on_key)),
        on_row_(std::move(on_row)) {}

  void allow_navigation(const Url& url, std::function<void(bool)> answer) override {
    // A spec without a navigation handler allows every address.
    answer(!spec_.on_navigation || spec_.on_navigation(url));
  }
  void new_window_requested(const Url& url) override {
    if (spec_.on_new_window) (void)spec_.on_new_window(url);
  }
  bool handles_downloads() const override { return static_cast<bool>(spec_.on_download); }
  void download_requested(const DownloadEvent& event, std::function<void(bool)> answer) override {
    // Calls the handler without testing it, so downloads may be passed on only when
    // handles_downloads() is true. download_finished() reports to the same handler and drops its
    // result.
    answer(spec_.on_download(event));
  }
  void download_finished(const DownloadEvent& event) override { (void)spec_.on_download(event); }
  void alert(std::string_view text, std::function<void()> answer) override {
    // The page gets its answer only after the panel call has returned.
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

}  // namespace

LinuxShellOptions loop_options(const std::string& id) {
  LinuxShellOptions options;
  options.application_id = id;
  return options;
}

WindowOptions window_options(const std::string& id) {
  WindowOptions options;
  options.application_id = id;
  options.fallback_page = FallbackPage{kPage, "text/html"};
  // Two by two pixels of four bytes each make the 16 bytes; all at 0xff they are opaque white.
  options.window_icon = RgbaImage{2, 2, std::vector<uint8_t>(16, 0xff)};
  return options;
}

TestWindow::TestWindow(LinuxShell& shell, WindowOptions options)
    : shell_(shell), options_(std::move(options)) {}

TestWindow::~TestWindow() {
  // Set before the window goes, so that its on_destroyed stays silent. The tests declare Seen
  // after the TestWindow, so what on_event_ refers to is already gone by now.
  ended_ = true;
  window_.reset();
}

Result<int> TestWindow::run(std::function<Status()> setup, std::function<void()> steps,
                            std::function<void(const RunEvent&)> on_event) {
  // An empty handler is replaced by one that does nothing, so later calls need no test.
  on_event_ = on_event ? std::move(on_event) : [](const RunEvent&) {};
  Result<int> result = shell_.run(
      [&](Shell&) -> Status {
        // The callback is added to a copy, leaving options_ as the test gave them.
        WindowOptions options = options_;
        options.on_destroyed = [this] {
          if (!ended_) on_event_(WindowDestroyedEvent{label_});
        };
        std::string error;
        window_ = Window::open(options, &error);
        if (!window_) return error;
        // In place of the shell's own, which it removes when its loop ends.
        objc::set_alert_presenter([this](objc::NSAlert& alert) {
          return apply_panel_answer(alert, window_->run_panel(panel_request(alert)));
        });
        objc::set_activation_hook([this](objc::BOOL) { window_->activate(); });
        if (setup) {
          // A failed setup returns before the worker thread exists, which is why the join below is
          // conditional.
          if (Status made = setup(); !made.ok()) return made;
        }
        // The steps may block, so they get a thread of their own. end() follows them however early
        // they return, so the loop is not left running.
        worker_ = std::thread([this, steps] {
          if (steps) steps();
          end();
        });
        return {};
      },
      [this](const RunEvent& e) {
        const bool exit = std::holds_alternative<ExitEvent>(e);
        // From here on a window that is destroyed as part of the exit is no longer reported.
        // Panels are closed after the event has been passed on.
        if (exit) ended_ = true;
        on_event_(e);
        if (exit) window_->close_panels();
      });
  // The steps refer to the caller's local variables, so the thread must finish before run()
  // returns.
  if (worker_.joinable()) worker_.join();
  return result;
}

void TestWindow::end() {
  // exchange() gives the old value, so only the first call asks for the exit; a test may call this
  // itself before the worker does.
  if (!end_asked_.exchange(true)) shell_.request_exit(0);
}

Status TestWindow::create_window(const WindowSpec& spec, std::vector<WindowKey> keys,
                                 std::vector<MenuRow> menu) {
  auto native = objc::Ref<objc::WKWebView>::adopt(objc::WKWebView::new_());
  auto delegate = objc::Ref<objc::Object>::adopt(objc::make_object(ui_delegate_class()));
  native->setUIDelegate(delegate.get());
  // Looks up on_key when a key arrives, so a test can set or change it after the window is made.
  // The same holds for on_row.
  auto key = [this](uint32_t id) {
    if (on_key) on_key(id);
  };
  auto row = [this](uint32_t id) {
    if (on_row) on_row(id);
  };
  // The launcher's spec, handlers aside, as the window program's own record.
  WindowDescription window;
  window.url = spec.url;
  window.title = spec.title;
  window.width = spec.width;
  window.height = spec.height;
  window.min_width = spec.min_width;
  window.min_height = spec.min_height;
  window.centered = spec.centered;
  Status made =
      window_->create(window, std::make_shared<SpecClient>(spec, native, delegate, key, row),
                      std::move(keys), std::move(menu));
  // A failed creation leaves the label and view of the previous window in place; label_ is what
  // the destroyed event carries.
  if (made.ok()) {
    label_ = spec.label;
    native_ = native;
  }
  return made;
}

// The handlers keep a reference to seen, so it must outlive any use of the window's handlers.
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
    // The address is recorded first and then refused unless it is the fallback page, so refused
    // navigations are seen too.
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

void count_load_start(WebKitWebView*, WebKitLoadEvent event, gpointer count) {
  // One load passes through several events; counting only the start adds one per load. count must
  // point to an int that outlives the signal connection.
  if (event == WEBKIT_LOAD_STARTED) ++*static_cast<int*>(count);
}

// A view that has not begun loading is not loading either, so the title is checked as well.
// g_strcmp0 accepts the null title of a page that has none yet.
bool page_shown(TestWindow& program) {
  auto* view = WEBKIT_WEB_VIEW(program->web_view());
  return view != nullptr && !webkit_web_view_is_loading(view) &&
         g_strcmp0(webkit_web_view_get_title(view), "Fallback") == 0;
}

// Sleeps on the calling thread, so it belongs in the worker's steps; on the loop's thread it would
// hold up what it waits for.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

std::string find_x_window(const std::string& title) {
  std::string found;
  eventually([&] {
    auto out =
        gtktest::run_program({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    std::istringstream in(out.value_or(""));
    Strings ids;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) ids.push_back(line);
    }
    // Only a single match is accepted: none or several give an empty string and the search goes on
    // until the limit. The title is used as a regular expression, anchored to match the whole
    // name.
    found = ids.size() == 1 ? ids[0] : "";
    return !found.empty();
  });
  return found;
}

bool xdotool(const Strings& args) {
  Strings argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return gtktest::run_program(argv).has_value();
}

}  // namespace quillmere::platform::windowtest
