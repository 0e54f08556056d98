// The shell's side of the windows: the windows module loaded on the first
// request (and with it GTK and the display), each window's handlers and its
// objc web view, and the page panels the objc stand-in asks for.
#include <cmath>
#include <string_view>
#include <utility>

#include "platform/gtk/gtk_shell_impl.h"
#include "platform/system_programs.h"

namespace quillmere::platform {
namespace {

using Impl = GtkShell::Impl;

constexpr char kNoWindow[] = "no such window";

// The class of every web view's UI delegate: panel methods added to it serve
// every window for the rest of the process, as on the Mac.
objc::Class ui_delegate_class() {
  // Made on the first call and kept, so each later window gets this same class instead of asking
  // for a second one of the same name.
  static objc::Class cls = objc::make_class("QuillmereUIDelegate");
  return cls;
}

// The window's handlers and its objc web view with the UI delegate whose
// panel methods answer the page's alert(), confirm() and prompt().
class WindowClient final : public ViewClient {
 public:
  // Takes the three handlers out of the caller's spec. The module is handed that spec afterwards
  // for its other fields and reaches the handlers through this client.
  explicit WindowClient(WindowSpec& spec)
      : on_navigation_(std::move(spec.on_navigation)),
        on_new_window_(std::move(spec.on_new_window)),
        on_download_(std::move(spec.on_download)),
        objc_view_(objc::WKWebView::new_()),
        delegate_(objc::make_object(ui_delegate_class())) {
    objc_view_->setUIDelegate(delegate_);
  }
  // Gives up the two references the constructor obtained; with copying deleted, each is released
  // once.
  ~WindowClient() override {
    objc_view_->release();
    delegate_->release();
  }
  WindowClient(const WindowClient&) = delete;
  WindowClient& operator=(const WindowClient&) = delete;

  objc::WKWebView* objc_view() const { return objc_view_; }

  // A missing handler means yes here but no in download(): navigation is open by default, while a
  // download needs a handler that agrees.
  bool allow_navigation(const Url& url) override { return !on_navigation_ || on_navigation_(url); }
  void new_window_requested(const Url& url) override {
    if (on_new_window_) on_new_window_(url);
  }
  bool handles_downloads() const override { return static_cast<bool>(on_download_); }
  bool download(const DownloadEvent& event) override { return on_download_ && on_download_(event); }

  void alert(std::string_view text) override { objc::run_alert_panel(objc_view_, text); }
  bool confirm(std::string_view text) override { return objc::run_confirm_panel(objc_view_, text); }
  std::optional<std::string> prompt(std::string_view text,
                                    std::optional<std::string_view> initial) override {
    return objc::run_text_input_panel(objc_view_, text, initial);
  }

 private:
  std::function<bool(const Url&)> on_navigation_;
  std::function<NewWindowAnswer(const Url&)> on_new_window_;
  std::function<bool(const DownloadEvent&)> on_download_;
  objc::WKWebView* objc_view_;
  objc::id delegate_;
};

}  // namespace

Status Impl::load_windows() {
  // A failed load leaves this null, so the next request tries again, reusing the module handle if
  // opening it had already worked.
  if (windows) return {};
  std::string path = options.web_view_module;
  if (path.empty()) {
    const std::string exe = executable_path();
    // Keeps the directory with its slash: "/opt/app" gives "/opt/". Without a slash, rfind's npos
    // plus 1 wraps to 0 and the path stays relative.
    path = exe.substr(0, exe.rfind('/') + 1) + kWebViewModulePath;
  }
  if (windows_module == nullptr) {
    windows_module = g_module_open(path.c_str(), G_MODULE_BIND_LOCAL);
    if (windows_module == nullptr) {
      return std::string("couldn't load the web view: ") + g_module_error();
    }
    // Keeps the module mapped until the process ends, so code reached through its virtual calls
    // can't be unloaded.
    g_module_make_resident(windows_module);
  }
  gpointer symbol = nullptr;
  if (!g_module_symbol(windows_module, kMakeWindowsSymbol, &symbol) || symbol == nullptr) {
    return std::string("couldn't load the web view: ") + g_module_error();
  }
  WindowsOptions o;
  o.application_id = options.application_id;
  o.window_icon = options.window_icon;
  o.fallback_page = options.fallback_page;
  o.icon_theme_dir = icon_theme_dir();
  // Holds a bare pointer to this Impl, which therefore has to outlive the windows the module
  // reports on.
  o.on_destroyed = [this](const std::string& label) { window_destroyed(label); };
  std::string error;
  windows.reset(reinterpret_cast<MakeWindows>(symbol)(o, &error));
  if (!windows) return error;
  return {};
}

Status Impl::create_window(WindowSpec spec) {
  // The label is checked before anything is loaded, so a refused request doesn't bring in GTK or
  // open the display.
  if (spec.label.empty()) return "a window needs a label";
  if (shell_windows.count(spec.label) != 0) {
    return "a window labelled \"" + spec.label + "\" exists already";
  }
  if (Status st = load_windows(); !st.ok()) return st;
  auto client = std::make_shared<WindowClient>(spec);
  objc::WKWebView* objc_view = client->objc_view();
  // The client is copied here, not moved, because the shell keeps a share of its own. If the
  // module fails, no entry is recorded and the label stays free.
  if (Status st = windows->create_window(spec, client, menu_keys()); !st.ok()) return st;
  // The entry's client owns the view that objc_view points to, so the two are stored and dropped
  // together.
  shell_windows[spec.label] = ShellWindow{std::move(client), objc_view};
  return {};
}

void Impl::window_destroyed(const std::string& label) {
  // A label without an entry is ignored, so a second report for the same window delivers no second
  // event.
  if (shell_windows.erase(label) == 0) return;
  // During shutdown the entry still goes, but neither the event nor the exit request follows.
  if (finishing) return;
  deliver(WindowDestroyedEvent{label});
  if (!shell_windows.empty()) return;
  // The last window is gone: an exit request without a code, from the loop,
  // unless a window has come back by then.
  queue.post([this] {
    if (shell_windows.empty()) exit_requested(std::nullopt, true);
  });
}

void Impl::destroy_windows() {
  // The module goes first, while the entries still exist for its on_destroyed reports to find; the
  // clear then drops whatever is left.
  if (windows) windows->destroy_windows();
  shell_windows.clear();
}

// --- page panels ---

void Impl::install_panel_hooks() {
  // Both hooks capture this Impl, so remove_panel_hooks() has to run before it is destroyed.
  objc::set_alert_presenter([this](objc::NSAlert& alert) { return present_alert(alert); });
  objc::set_activation_hook([this](objc::BOOL) { activate_windows(); });
  panel_hooks = true;
}

void Impl::remove_panel_hooks() {
  // Only an Impl that installed the hooks clears them; a repeated call does nothing.
  if (!panel_hooks) return;
  objc::set_alert_presenter({});
  objc::set_activation_hook({});
  panel_hooks = false;
}

objc::NSModalResponse Impl::present_alert(objc::NSAlert& alert) {
  if (finishing || !queue.on_main_thread()) return objc::NSModalResponseAbort;
  // A panel may be the first thing to need the module, so it is loaded here even when no window
  // was ever created.
  if (!load_windows().ok()) return objc::NSModalResponseAbort;
  PanelRequest request;
  request.message = alert.messageText();
  request.informative = alert.informativeText();
  request.buttons = alert.buttonTitles();
  // Null both without an accessory view and with one that isn't a text field; the panel then has
  // no field.
  auto* field = dynamic_cast<objc::NSTextField*>(alert.accessoryView());
  if (field != nullptr) {
    const objc::NSRect frame = field->frame();
    request.field = PanelRequest::Field{static_cast<int>(std::lround(frame.size.width)),
                                        static_cast<int>(std::lround(frame.size.height)),
                                        field->stringValue()->UTF8String(),
                                        alert.window()->initialFirstResponder() == field};
  }
  // Blocks until the panel ends, but the module runs a loop meanwhile, so close_panels() can be
  // called from within it and end the wait.
  const PanelAnswer answer = windows->run_panel(request);
  if (field != nullptr) {
    // Written back before the button is looked at, so the text reaches the alert even when no
    // button ended the panel.
    field->setStringValue(objc::NSString::stringWithUTF8String(answer.field_text).get());
  }
  if (!answer.button) return objc::NSModalResponseAbort;
  // Buttons count from 0: the first gives NSAlertFirstButtonReturn itself, the second that value
  // plus 1.
  return objc::NSAlertFirstButtonReturn + *answer.button;
}

void Impl::activate_windows() {
  // Doesn't load the module: before the first load there is no window to bring forward.
  if (!queue.on_main_thread() || !windows) return;
  windows->activate_windows();
}

void Impl::close_panels() {
  if (windows) windows->close_panels();
}

// --- the shell's window calls ---

bool GtkShell::has_window_impl(const std::string& label) {
  // Asks the shell's own table, which also works before the module is loaded.
  return impl_->shell_windows.count(label) != 0;
}

Status GtkShell::create_window_impl(WindowSpec spec) {
  return impl_->create_window(std::move(spec));
}

Status GtkShell::unminimize_window_impl(const std::string& label) {
  // Also guards the pointer used next: an entry is made only after load_windows() succeeded, so a
  // known label means the module's windows exist. The show and focus calls rely on the same rule.
  if (!has_window_impl(label)) return kNoWindow;
  return impl_->windows->unminimize_window(label);
}

Status GtkShell::show_window_impl(const std::string& label) {
  if (!has_window_impl(label)) return kNoWindow;
  return impl_->windows->show_window(label);
}

Status GtkShell::focus_window_impl(const std::string& label) {
  if (!has_window_impl(label)) return kNoWindow;
  return impl_->windows->focus_window(label);
}

Status GtkShell::with_webview_impl(const std::string& label,
                                   std::function<void(NativeWebView)> callback) {
  if (!has_window_impl(label)) return kNoWindow;
  Impl* d = impl_.get();
  bool posted = post([d, label, cb = std::move(callback)] {
    // Looked up again because the window may go between the post and this run; the callback is
    // then dropped, although the caller was already told it succeeded.
    auto it = d->shell_windows.find(label);
    if (it != d->shell_windows.end()) cb(it->second.objc_view);
  });
  if (!posted) return kLoopEnded;
  return {};
}

WebKitWebView* GtkShell::webkit_view(const std::string& label) {
  // Checks for the module itself, since it asks the module directly without consulting the shell's
  // table first.
  if (!on_main_thread() || !impl_->windows) return nullptr;
  // The module's views are WebKit views.
  return static_cast<WebKitWebView*>(impl_->windows->web_view(label));
}

}  // namespace quillmere::platform
