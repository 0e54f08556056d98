// Web-view windows: a GtkWindow holding a view from the web-view module,
// found by label.
#include <gmodule.h>

#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/gtk/gtk_shell_impl.h"
#include "platform/system_programs.h"

namespace quillmere::platform {
namespace {

using Impl = GtkShell::Impl;

constexpr char kNotMainThread[] = "called off the main thread";
constexpr char kNoWindow[] = "no such window";
constexpr char kLabelKey[] = "quillmere-label";
// How long a window asked to de-iconify may take to say it has, for a focus
// asked meanwhile to still land.
constexpr gint64 kDeiconifyWaitUs = 3 * G_USEC_PER_SEC;

// The class of every web view's UI delegate: panel methods added to it serve
// every window for the rest of the process, as on the Mac.
objc::Class ui_delegate_class() {
  static objc::Class cls = objc::make_class("QuillmereUIDelegate");
  return cls;
}

// The window's handlers and its objc web view with the UI delegate whose
// panel methods answer the page's alert(), confirm() and prompt().
class WindowClient final : public ViewClient {
 public:
  WindowClient(Impl* shell, WindowSpec& spec)
      : impl_(shell),
        on_navigation_(std::move(spec.on_navigation)),
        on_new_window_(std::move(spec.on_new_window)),
        on_download_(std::move(spec.on_download)),
        objc_view_(objc::WKWebView::new_()),
        delegate_(objc::make_object(ui_delegate_class())) {
    objc_view_->setUIDelegate(delegate_);
  }
  ~WindowClient() override {
    objc_view_->release();
    delegate_->release();
  }
  WindowClient(const WindowClient&) = delete;
  WindowClient& operator=(const WindowClient&) = delete;

  objc::WKWebView* objc_view() const { return objc_view_; }

  bool allow_navigation(const Url& url) override { return !on_navigation_ || on_navigation_(url); }
  void new_window_requested(const Url& url) override {
    if (on_new_window_) on_new_window_(url);
  }
  bool handles_downloads() const override { return static_cast<bool>(on_download_); }
  bool download(const DownloadEvent& event) override { return on_download_ && on_download_(event); }

  void alert(GtkWindow* asking, std::string_view text) override {
    Asking scope(impl_, asking);
    objc::run_alert_panel(objc_view_, text);
  }
  bool confirm(GtkWindow* asking, std::string_view text) override {
    Asking scope(impl_, asking);
    return objc::run_confirm_panel(objc_view_, text);
  }
  std::optional<std::string> prompt(GtkWindow* asking, std::string_view text,
                                    std::optional<std::string_view> initial) override {
    Asking scope(impl_, asking);
    return objc::run_text_input_panel(objc_view_, text, initial);
  }

 private:
  // The window a panel is shown for while its page waits; panels nest.
  struct Asking {
    Asking(Impl* shell, GtkWindow* window)
        : impl(shell), previous(std::exchange(shell->asking_window, window)) {}
    ~Asking() { impl->asking_window = previous; }
    Asking(const Asking&) = delete;
    Asking& operator=(const Asking&) = delete;
    Impl* impl;
    GtkWindow* previous;
  };

  Impl* impl_;
  std::function<bool(const Url&)> on_navigation_;
  std::function<NewWindowAnswer(const Url&)> on_new_window_;
  std::function<bool(const DownloadEvent&)> on_download_;
  objc::WKWebView* objc_view_;
  objc::id delegate_;
};

void on_window_destroy(GtkWidget* widget, gpointer data) {
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kLabelKey));
  static_cast<Impl*>(data)->window_destroyed(widget, label != nullptr ? label : "");
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto* d = static_cast<Impl*>(data);
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kLabelKey));
  auto it = d->windows.find(label != nullptr ? label : "");
  if (it == d->windows.end() || it->second.window != widget) return FALSE;
  Impl::Window& w = it->second;
  w.iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (w.iconified) return FALSE;
  // The de-iconify has landed: a focus asked while it was on its way is
  // carried out now, once, and only while it is still fresh.
  const bool focus = w.focus_on_deiconify && g_get_monotonic_time() < w.deiconify_deadline &&
                     gtk_widget_get_visible(widget);
  w.focus_on_deiconify = false;
  w.deiconify_deadline = 0;
  if (focus) present_now(GTK_WINDOW(widget));
  return FALSE;
}

// What a window's own keys do beside the menu's: Ctrl+W closes it the way the
// window manager's close button does.
gboolean on_close_key(GtkAccelGroup*, GObject* window, guint, GdkModifierType, gpointer) {
  gtk_window_close(GTK_WINDOW(window));
  return TRUE;
}

void add_window_keys(GtkWindow* window, GtkAccelGroup* menu_keys) {
  // The menu's accelerators act while the window has the keyboard, as a
  // menu bar's would: Ctrl+Q quits, Ctrl+O opens, through the menu's receiver.
  if (menu_keys != nullptr) gtk_window_add_accel_group(window, menu_keys);
  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_accel_group_connect(keys, GDK_KEY_w, GDK_CONTROL_MASK, static_cast<GtkAccelFlags>(0),
                          g_cclosure_new(G_CALLBACK(on_close_key), nullptr, nullptr));
  gtk_window_add_accel_group(window, keys);
  g_object_unref(keys);
}

// The monitor a centred window is placed on.
GdkMonitor* primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  return monitor != nullptr ? monitor : gdk_display_get_monitor(display, 0);
}

}  // namespace

WindowSize fit_window_size(WindowSize wanted, WindowSize minimum, WindowSize area) {
  auto fit = [](int want, int least, int room) {
    if (room > 0 && want > room) want = room;
    return want < least ? least : want;
  };
  return {fit(wanted.width, minimum.width, area.width),
          fit(wanted.height, minimum.height, area.height)};
}

Status Impl::load_web_views() {
  if (web_views) return {};
  std::string path = options.web_view_module;
  if (path.empty()) {
    const std::string exe = executable_path();
    path = exe.substr(0, exe.rfind('/') + 1) + kWebViewModulePath;
  }
  if (web_view_module == nullptr) {
    web_view_module = g_module_open(path.c_str(), G_MODULE_BIND_LOCAL);
    if (web_view_module == nullptr) {
      return std::string("couldn't load the web view: ") + g_module_error();
    }
    g_module_make_resident(web_view_module);
  }
  gpointer symbol = nullptr;
  if (!g_module_symbol(web_view_module, kMakeWebViewsSymbol, &symbol) || symbol == nullptr) {
    return std::string("couldn't load the web view: ") + g_module_error();
  }
  web_views.reset(reinterpret_cast<MakeWebViews>(symbol)(options.fallback_page));
  return {};
}

Status Impl::create_window(WindowSpec spec) {
  if (spec.label.empty()) return "a window needs a label";
  if (windows.count(spec.label) != 0) {
    return "a window labelled \"" + spec.label + "\" exists already";
  }
  if (Status st = load_web_views(); !st.ok()) return st;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  if (app != nullptr) gtk_window_set_application(w, app);
  gtk_window_set_title(w, spec.title.c_str());
  const WindowSize minimum{static_cast<int>(std::lround(spec.min_width)),
                           static_cast<int>(std::lround(spec.min_height))};
  if (spec.width > 0 && spec.height > 0) {
    // As a Mac keeps a new window within the screen's visible frame: the
    // monitor's work area, without the panels.
    WindowSize area{0, 0};
    if (GdkMonitor* monitor = primary_monitor()) {
      GdkRectangle r;
      gdk_monitor_get_workarea(monitor, &r);
      area = {r.width, r.height};
    }
    const WindowSize size = fit_window_size(
        {static_cast<int>(std::lround(spec.width)), static_cast<int>(std::lround(spec.height))},
        minimum, area);
    gtk_window_set_default_size(w, size.width, size.height);
  }
  if (minimum.width > 0 || minimum.height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = minimum.width;
    geometry.min_height = minimum.height;
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (spec.centered) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (options.window_icon) {
    if (GdkPixbuf* icon = pixbuf_from_rgba(*options.window_icon)) {
      gtk_window_set_icon(w, icon);
      g_object_unref(icon);
    }
  }

  auto client = std::make_shared<WindowClient>(this, spec);
  objc::WKWebView* objc_view = client->objc_view();
  GtkWidget* view = web_views->create_view(std::move(client), spec.url);
  gtk_container_add(GTK_CONTAINER(window), view);

  g_object_set_data_full(G_OBJECT(window), kLabelKey, g_strdup(spec.label.c_str()), g_free);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
  add_window_keys(w, accel_group);
  windows[spec.label] = Window{window, view, objc_view};

  gtk_widget_show_all(window);
  return {};
}

void Impl::window_destroyed(GtkWidget* widget, const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end() || it->second.window != widget) return;
  windows.erase(it);
  if (finishing) return;
  deliver(WindowDestroyedEvent{label});
  if (!windows.empty()) return;
  // The last window is gone: an exit request without a code, from the loop,
  // unless a window has come back by then.
  enqueue({[this] {
             if (windows.empty()) exit_requested(std::nullopt, true);
           },
           nullptr});
}

void Impl::destroy_windows() {
  std::vector<GtkWidget*> all;
  for (auto& [label, window] : windows) all.push_back(window.window);
  for (GtkWidget* window : all) gtk_widget_destroy(window);
  windows.clear();
}

bool GtkShell::has_window(const std::string& label) {
  return on_main_thread() && impl_->windows.count(label) != 0;
}

Status GtkShell::create_window(WindowSpec spec) {
  if (!on_main_thread()) return kNotMainThread;
  return impl_->create_window(std::move(spec));
}

Status GtkShell::unminimize_window(const std::string& label) {
  if (!on_main_thread()) return kNotMainThread;
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return kNoWindow;
  Impl::Window& w = it->second;
  if (w.iconified) w.deiconify_deadline = g_get_monotonic_time() + kDeiconifyWaitUs;
  gtk_window_deiconify(GTK_WINDOW(w.window));
  return {};
}

Status GtkShell::show_window(const std::string& label) {
  if (!on_main_thread()) return kNotMainThread;
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return kNoWindow;
  gtk_widget_show(it->second.window);
  return {};
}

Status GtkShell::focus_window(const std::string& label) {
  if (!on_main_thread()) return kNotMainThread;
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return kNoWindow;
  Impl::Window& w = it->second;
  // Focusing neither un-minimises nor shows a window. Right after an
  // un-minimise the window still reads as minimised until the window manager
  // has answered: the focus waits for that answer instead of being lost.
  if (w.iconified) {
    if (w.deiconify_deadline > g_get_monotonic_time()) w.focus_on_deiconify = true;
  } else if (gtk_widget_get_visible(w.window)) {
    present_now(GTK_WINDOW(w.window));
  }
  return {};
}

Status GtkShell::with_webview(const std::string& label,
                              std::function<void(NativeWebView)> callback) {
  if (!on_main_thread()) return kNotMainThread;
  if (impl_->windows.count(label) == 0) return kNoWindow;
  Impl* d = impl_.get();
  bool posted = post([d, label, cb = std::move(callback)] {
    auto it = d->windows.find(label);
    if (it != d->windows.end()) cb(it->second.objc_view);
  });
  if (!posted) return "the event loop has ended";
  return {};
}

WebKitWebView* GtkShell::webkit_view(const std::string& label) {
  if (!on_main_thread()) return nullptr;
  auto it = impl_->windows.find(label);
  // The module's views are WebKit views.
  return it != impl_->windows.end() ? reinterpret_cast<WebKitWebView*>(it->second.view) : nullptr;
}

}  // namespace quillmere::platform
