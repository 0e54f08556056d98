// Web-view windows: a GtkWindow holding a WebKitWebView, found by label.
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/gtk/gtk_shell_impl.h"

namespace quillmere::platform {
namespace {

using Impl = GtkShell::Impl;

constexpr char kNotMainThread[] = "called off the main thread";
constexpr char kNoWindow[] = "no such window";
constexpr char kLabelKey[] = "quillmere-label";
constexpr char kViewKey[] = "quillmere-view";
constexpr char kShellScheme[] = "quillmere";

// The class of every web view's UI delegate: panel methods added to it serve
// every window for the rest of the process, as on the Mac.
objc::Class ui_delegate_class() {
  static objc::Class cls = objc::make_class("QuillmereUIDelegate");
  return cls;
}

// Lives as long as the web view it is attached to, so WebKit's signals never
// outlive the handlers they call, nor the page panels their web view.
struct ViewData {
  ViewData(Impl* shell, WindowSpec& spec)
      : impl(shell),
        on_navigation(std::move(spec.on_navigation)),
        on_new_window(std::move(spec.on_new_window)),
        on_download(std::move(spec.on_download)),
        objc_view(objc::WKWebView::new_()),
        delegate(objc::make_object(ui_delegate_class())) {
    objc_view->setUIDelegate(delegate);
  }
  ~ViewData() {
    objc_view->release();
    delegate->release();
  }
  ViewData(const ViewData&) = delete;
  ViewData& operator=(const ViewData&) = delete;

  Impl* impl;
  std::function<bool(const Url&)> on_navigation;
  std::function<NewWindowAnswer(const Url&)> on_new_window;
  std::function<bool(const DownloadEvent&)> on_download;
  objc::WKWebView* objc_view;
  objc::id delegate;
};

// Lives as long as the download.
struct DownloadData {
  std::function<bool(const DownloadEvent&)> on_download;
  Url url;
  bool failed = false;
};

Url url_from(const char* uri) {
  Url url;
  url.text = uri != nullptr ? uri : "";
  // Lower case, or null when the text has no valid scheme.
  if (const char* scheme = g_uri_peek_scheme(url.text.c_str())) url.scheme = scheme;
  return url;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* vd = static_cast<ViewData*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  Url url = url_from(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Never a second window, whatever the answer.
    if (vd->on_new_window) vd->on_new_window(url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (vd->on_navigation && !vd->on_navigation(url)) {
    webkit_policy_decision_ignore(decision);
  } else {
    webkit_policy_decision_use(decision);
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// The page waits for the answer while the delegate's panel runs.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  auto* vd = static_cast<ViewData*>(data);
  objc::WKWebView* web_view = vd->objc_view;
  const char* message = webkit_script_dialog_get_message(dialog);
  const std::string_view text = message != nullptr ? message : "";
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* asking = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  GtkWindow* previous = std::exchange(vd->impl->asking_window, asking);
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      objc::run_alert_panel(web_view, text);
      break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, objc::run_confirm_panel(web_view, text));
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: {
      const char* initial = webkit_script_dialog_prompt_get_default_text(dialog);
      auto answer = objc::run_text_input_panel(
          web_view, text,
          initial != nullptr ? std::optional<std::string_view>(initial) : std::nullopt);
      // A prompt given no text answers null.
      if (answer) webkit_script_dialog_prompt_set_text(dialog, answer->c_str());
      break;
    }
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      // Leaving a page is never held up by a question nobody sees.
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      break;
  }
  vd->impl->asking_window = previous;
  return TRUE;
}

void on_window_destroy(GtkWidget* widget, gpointer data) {
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kLabelKey));
  static_cast<Impl*>(data)->window_destroyed(widget, label != nullptr ? label : "");
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto* d = static_cast<Impl*>(data);
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kLabelKey));
  auto it = d->windows.find(label != nullptr ? label : "");
  if (it != d->windows.end() && it->second.window == widget) {
    it->second.iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  return FALSE;
}

// The shell's own address space: the fallback page and nothing else.
void on_shell_scheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto* page = static_cast<const std::optional<FallbackPage>*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (page->has_value() && path != nullptr &&
      (std::strcmp(path, "/index.html") == 0 || std::strcmp(path, "/") == 0)) {
    const FallbackPage& p = **page;
    GBytes* bytes = g_bytes_new(p.bytes.data(), p.bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(p.bytes.size()),
                                     p.content_type.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
    return;
  }
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the application",
                              webkit_uri_scheme_request_get_uri(request));
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The download folder and the suggested name; " (n)" before the extension
// when that file exists, because WebKit does not overwrite.
std::string download_destination(const char* suggested) {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir == nullptr) dir = g_get_home_dir();
  gchar* base =
      g_path_get_basename(suggested != nullptr && *suggested != '\0' ? suggested : "download");
  std::string name = base;
  g_free(base);
  if (name == "." || name == ".." || name == G_DIR_SEPARATOR_S) name = "download";
  size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  const std::string stem = name.substr(0, dot);
  const std::string ext = name.substr(dot);
  std::string path = std::string(dir) + G_DIR_SEPARATOR_S + name;
  for (int n = 1; g_file_test(path.c_str(), G_FILE_TEST_EXISTS); ++n) {
    path = std::string(dir) + G_DIR_SEPARATOR_S + stem + " (" + std::to_string(n) + ")" + ext;
  }
  return path;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* dd = static_cast<DownloadData*>(data);
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Requested;
  event.url = dd->url;
  event.destination = download_destination(suggested);
  if (!dd->on_download(event)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  gchar* uri = g_filename_to_uri(event.destination.c_str(), nullptr, nullptr);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) {
  // WebKit follows "failed" with "finished": report once, there.
  static_cast<DownloadData*>(data)->failed = true;
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* dd = static_cast<DownloadData*>(data);
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Finished;
  event.url = dd->url;
  event.success = !dd->failed;
  const char* destination = webkit_download_get_destination(download);
  if (event.success && destination != nullptr) {
    gchar* path = g_filename_from_uri(destination, nullptr, nullptr);
    event.saved_path = path != nullptr ? path : destination;
    g_free(path);
  }
  dd->on_download(event);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto* vd = view != nullptr ? static_cast<ViewData*>(g_object_get_data(G_OBJECT(view), kViewKey))
                             : nullptr;
  if (vd == nullptr || !vd->on_download) return;
  auto* dd = new DownloadData;
  dd->on_download = vd->on_download;
  dd->url = url_from(webkit_uri_request_get_uri(webkit_download_get_request(download)));
  g_object_set_data_full(G_OBJECT(download), kViewKey, dd,
                         [](gpointer p) { delete static_cast<DownloadData*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), dd);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), dd);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), dd);
}

}  // namespace

void Impl::ensure_web_context() {
  if (web_context != nullptr) return;
  web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      web_context, kShellScheme, on_shell_scheme,
      new std::optional<FallbackPage>(options.fallback_page),
      [](gpointer p) { delete static_cast<std::optional<FallbackPage>*>(p); });
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web_context), kShellScheme);
  g_signal_connect(web_context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

Status Impl::create_window(WindowSpec spec) {
  if (spec.label.empty()) return "a window needs a label";
  if (windows.count(spec.label) != 0) {
    return "a window labelled \"" + spec.label + "\" exists already";
  }
  ensure_web_context();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  if (app != nullptr) gtk_window_set_application(w, app);
  gtk_window_set_title(w, spec.title.c_str());
  if (spec.width > 0 && spec.height > 0) {
    gtk_window_set_default_size(w, static_cast<int>(std::lround(spec.width)),
                                static_cast<int>(std::lround(spec.height)));
  }
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(std::lround(spec.min_width));
    geometry.min_height = static_cast<int>(std::lround(spec.min_height));
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (spec.centered) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (options.window_icon) {
    if (GdkPixbuf* icon = pixbuf_from_rgba(*options.window_icon)) {
      gtk_window_set_icon(w, icon);
      g_object_unref(icon);
    }
  }

  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(web_context));
  auto* vd = new ViewData(this, spec);
  g_object_set_data_full(G_OBJECT(view), kViewKey, vd,
                         [](gpointer p) { delete static_cast<ViewData*>(p); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), vd);
  g_signal_connect(view, "create", G_CALLBACK(on_create), vd);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), vd);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_object_set_data_full(G_OBJECT(window), kLabelKey, g_strdup(spec.label.c_str()), g_free);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
  windows[spec.label] = Window{window, view, vd->objc_view, false};

  if (!spec.url.empty()) webkit_web_view_load_uri(view, spec.url.c_str());
  gtk_widget_show_all(window);
  return std::nullopt;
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
  gtk_window_deiconify(GTK_WINDOW(it->second.window));
  return std::nullopt;
}

Status GtkShell::show_window(const std::string& label) {
  if (!on_main_thread()) return kNotMainThread;
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return kNoWindow;
  gtk_widget_show(it->second.window);
  return std::nullopt;
}

Status GtkShell::focus_window(const std::string& label) {
  if (!on_main_thread()) return kNotMainThread;
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return kNoWindow;
  // Focusing neither un-minimises nor shows a window.
  if (!it->second.iconified && gtk_widget_get_visible(it->second.window)) {
    present_now(GTK_WINDOW(it->second.window));
  }
  return std::nullopt;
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
  return std::nullopt;
}

WebKitWebView* GtkShell::webkit_view(const std::string& label) {
  if (!on_main_thread()) return nullptr;
  auto it = impl_->windows.find(label);
  return it != impl_->windows.end() ? it->second.view : nullptr;
}

}  // namespace quillmere::platform
