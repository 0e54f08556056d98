// The window program's web views: every use of WebKit. One web context
// serves every view while any view or download lives; then it is let go, and
// with it WebKit's processes. Whatever a page asks is put to the view's
// client and waits, without holding up the loop, for its answer.
#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "window/web_views.h"

namespace quillmere::platform {
namespace {

constexpr char kClientKey[] = "quillmere-client";
constexpr char kShellScheme[] = "quillmere";

// Held by the view's object data, so WebKit's signals never outlive it.
struct ViewData {
  std::shared_ptr<ViewClient> client;
};

// Held by the download's object data; the client may outlive its view here.
struct DownloadData {
  std::shared_ptr<ViewClient> client;
  Url url;
  bool failed = false;
  std::optional<std::string> failure;
};

Url url_from(const char* uri) {
  Url url;
  url.text = uri != nullptr ? uri : "";
  // Lower case, or empty when the text has no valid scheme.
  if (const char* scheme = g_uri_peek_scheme(url.text.c_str())) url.scheme = scheme;
  return url;
}

// Something WebKit waits on until the client answers: answered at most once,
// and given `unanswered` when the answer never comes (the client gone).
template <class T>
class Waiting {
 public:
  Waiting(T* object, void (*unanswered)(T*)) : object_(object), unanswered_(unanswered) {
    g_object_ref(object_);
  }
  ~Waiting() {
    if (!answered_) unanswered_(object_);
    g_object_unref(object_);
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  // The object, the first time only; null after.
  T* take() { return std::exchange(answered_, true) ? nullptr : object_; }

 private:
  T* object_;
  void (*unanswered_)(T*);
  bool answered_ = false;
};

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  ViewClient& client = *static_cast<ViewData*>(data)->client;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  Url url = url_from(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    client.new_window_requested(url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto waiting =
      std::make_shared<Waiting<WebKitPolicyDecision>>(decision, webkit_policy_decision_ignore);
  client.allow_navigation(url, [waiting](bool allowed) {
    if (WebKitPolicyDecision* d = waiting->take()) {
      allowed ? webkit_policy_decision_use(d) : webkit_policy_decision_ignore(d);
    }
  });
  return TRUE;
}

// window.open() and "Open Link in New Window" come here without a policy
// decision: the same hand-over as a link that asks for a new window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && *uri != '\0') {
    static_cast<ViewData*>(data)->client->new_window_requested(url_from(uri));
  }
  return nullptr;
}

// The last reference to a script dialog closes it: one left unanswered with
// WebKit's defaults (alert returns, confirm is false, prompt is null).
struct HeldDialog {
  explicit HeldDialog(WebKitScriptDialog* d) : dialog(webkit_script_dialog_ref(d)) {}
  ~HeldDialog() {
    if (dialog != nullptr) webkit_script_dialog_unref(dialog);
  }
  HeldDialog(const HeldDialog&) = delete;
  HeldDialog& operator=(const HeldDialog&) = delete;
  // The dialog, the first time only; null after.
  WebKitScriptDialog* take() { return std::exchange(answered, true) ? nullptr : dialog; }
  // Gives the page the answer set on the dialog taken. While the view still
  // emits "script-dialog" that is WebKit's to do: a dialog closed before the
  // signal returns is one WebKit has forgotten when it lets go of its own
  // reference, and it crashes there.
  void close() {
    if (!in_signal) webkit_script_dialog_close(dialog);
  }
  // A dialog answered during the signal closes when WebKit lets go of its
  // reference, right after the signal, whoever still holds the answer.
  void signal_returned() {
    in_signal = false;
    if (answered) webkit_script_dialog_unref(std::exchange(dialog, nullptr));
  }

  WebKitScriptDialog* dialog;
  bool answered = false;
  bool in_signal = true;
};

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  ViewClient& client = *static_cast<ViewData*>(data)->client;
  const char* message = webkit_script_dialog_get_message(dialog);
  const std::string_view text = message != nullptr ? message : "";
  auto held = std::make_shared<HeldDialog>(dialog);
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      client.alert(text, [held] {
        if (held->take() != nullptr) held->close();
      });
      break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      client.confirm(text, [held](bool yes) {
        if (WebKitScriptDialog* d = held->take()) {
          webkit_script_dialog_confirm_set_confirmed(d, yes);
          held->close();
        }
      });
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: {
      const char* initial = webkit_script_dialog_prompt_get_default_text(dialog);
      client.prompt(text,
                    initial != nullptr ? std::optional<std::string_view>(initial) : std::nullopt,
                    [held](std::optional<std::string> answer) {
                      if (WebKitScriptDialog* d = held->take()) {
                        // Without a text set, the page's prompt answers null.
                        if (answer) webkit_script_dialog_prompt_set_text(d, answer->c_str());
                        held->close();
                      }
                    });
      break;
    }
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      // Leaving a page is never held up by a question nobody sees.
      if (WebKitScriptDialog* d = held->take()) webkit_script_dialog_confirm_set_confirmed(d, TRUE);
      break;
  }
  held->signal_returned();
  return TRUE;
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

void cancel_download(WebKitDownload* download) {
  webkit_download_cancel(download);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* dd = static_cast<DownloadData*>(data);
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Requested;
  event.url = dd->url;
  event.destination = download_destination(suggested);
  auto waiting = std::make_shared<Waiting<WebKitDownload>>(download, cancel_download);
  // The download waits for the answer (WebKit lets it since 2.40).
  dd->client->download_requested(event, [waiting, destination = event.destination](bool proceed) {
    WebKitDownload* d = waiting->take();
    if (d == nullptr) return;
    if (!proceed) {
      webkit_download_cancel(d);
      return;
    }
    gchar* uri = g_filename_to_uri(destination.c_str(), nullptr, nullptr);
    webkit_download_set_destination(d, uri);
    g_free(uri);
  });
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
  // WebKit follows "failed" with "finished": report once, there.
  auto* dd = static_cast<DownloadData*>(data);
  dd->failed = true;
  // A cancel (refused, or the user's) is no failure to tell anyone about.
  if (error != nullptr &&
      !g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    dd->failure = error->message;
  }
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* dd = static_cast<DownloadData*>(data);
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Finished;
  event.url = dd->url;
  event.success = !dd->failed;
  event.failure = dd->failure;
  const char* destination = webkit_download_get_destination(download);
  if (event.success && destination != nullptr) {
    gchar* path = g_filename_from_uri(destination, nullptr, nullptr);
    event.saved_path = path != nullptr ? path : destination;
    g_free(path);
  }
  dd->client->download_finished(event);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto* vd = view != nullptr ? static_cast<ViewData*>(g_object_get_data(G_OBJECT(view), kClientKey))
                             : nullptr;
  if (vd == nullptr || !vd->client->handles_downloads()) return;
  auto* dd = new DownloadData{vd->client, {}, false, std::nullopt};
  dd->url = url_from(webkit_uri_request_get_uri(webkit_download_get_request(download)));
  g_object_set_data_full(G_OBJECT(download), kClientKey, dd,
                         [](gpointer p) { delete static_cast<DownloadData*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), dd);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), dd);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), dd);
}

}  // namespace

WebViews::WebViews(const std::optional<FallbackPage>& fallback_page,
                   std::function<void()> on_unused)
    : fallback_page_(fallback_page), on_unused_(std::move(on_unused)) {}

WebViews::~WebViews() {
  if (release_source_ != 0) g_source_remove(release_source_);
  for (GObject* object : views_) g_object_weak_unref(object, on_view_finalized, this);
  for (GObject* object : downloads_) {
    g_object_weak_unref(object, on_download_finalized, this);
    g_signal_handlers_disconnect_by_data(object, this);
  }
  if (context_ != nullptr) {
    g_signal_handlers_disconnect_by_data(context_, this);
    g_object_unref(context_);
  }
}

GtkWidget* WebViews::create_view(std::shared_ptr<ViewClient> client, const std::string& url) {
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context()));
  // The interface's pages need no GPU compositing; without it the web
  // process does not set up GL and a window costs about a third less memory.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* vd = new ViewData{std::move(client)};
  g_object_set_data_full(G_OBJECT(view), kClientKey, vd,
                         [](gpointer p) { delete static_cast<ViewData*>(p); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), vd);
  g_signal_connect(view, "create", G_CALLBACK(on_create), vd);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), vd);
  views_.insert(G_OBJECT(view));
  g_object_weak_ref(G_OBJECT(view), on_view_finalized, this);
  if (!url.empty()) webkit_web_view_load_uri(view, url.c_str());
  return GTK_WIDGET(view);
}

void WebViews::load(GtkWidget* view, const std::string& url) {
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
}

WebKitWebContext* WebViews::context() {
  if (release_source_ != 0) {
    g_source_remove(release_source_);
    release_source_ = 0;
  }
  if (context_ != nullptr) return context_;
  context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context_, kShellScheme, on_shell_scheme, new std::optional<FallbackPage>(fallback_page_),
      [](gpointer p) { delete static_cast<std::optional<FallbackPage>*>(p); });
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context_), kShellScheme);
  g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), nullptr);
  g_signal_connect(context_, "download-started", G_CALLBACK(on_download_counted), this);
  return context_;
}

void WebViews::on_download_counted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<WebViews*>(data);
  self->downloads_.insert(G_OBJECT(download));
  g_object_weak_ref(G_OBJECT(download), on_download_finalized, self);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_ended), self);
}

void WebViews::on_download_ended(WebKitDownload* download, gpointer data) {
  auto* self = static_cast<WebViews*>(data);
  g_object_weak_unref(G_OBJECT(download), on_download_finalized, self);
  g_signal_handlers_disconnect_by_data(download, self);
  self->downloads_.erase(G_OBJECT(download));
  self->release_when_idle();
}

void WebViews::on_download_finalized(gpointer data, GObject* gone) {
  auto* self = static_cast<WebViews*>(data);
  self->downloads_.erase(gone);
  self->release_when_idle();
}

void WebViews::on_view_finalized(gpointer data, GObject* gone) {
  auto* self = static_cast<WebViews*>(data);
  self->views_.erase(gone);
  self->release_when_idle();
}

// With no view and no download left, the context goes, and with it WebKit's
// processes; then nothing holds the window program. From the loop, never
// from inside WebKit's own teardown of the last view.
void WebViews::release_when_idle() {
  if (context_ == nullptr || !views_.empty() || !downloads_.empty() || release_source_ != 0) {
    return;
  }
  release_source_ = g_idle_add(
      [](gpointer data) {
        auto* self = static_cast<WebViews*>(data);
        self->release_source_ = 0;
        if (self->views_.empty() && self->downloads_.empty()) self->release();
        return G_SOURCE_REMOVE;
      },
      this);
}

void WebViews::release() {
  g_signal_handlers_disconnect_by_data(context_, this);
  g_clear_object(&context_);
  if (on_unused_) on_unused_();
}

}  // namespace quillmere::platform
