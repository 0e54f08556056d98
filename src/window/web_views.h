// Inside the window program: the web views, on a WebKit context made when the
// first view is and let go once no view and no download is left. Main
// thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "window/window.h"

namespace quillmere::platform {

class WebViews {
 public:
  // on_unused runs once no view and no download is left (from the loop).
  WebViews(const std::optional<FallbackPage>& fallback_page, std::function<void()> on_unused);
  ~WebViews();
  WebViews(const WebViews&) = delete;
  WebViews& operator=(const WebViews&) = delete;

  // A new web view loading `url` (nothing when empty), which holds `client`
  // for as long as it lives. The caller puts the widget in a window.
  GtkWidget* create_view(std::shared_ptr<ViewClient> client, const std::string& url);
  // The view (one create_view made) goes to the address.
  void load(GtkWidget* view, const std::string& url);

 private:
  WebKitWebContext* context();
  static void on_download_counted(WebKitWebContext*, WebKitDownload* download, gpointer data);
  static void on_download_ended(WebKitDownload* download, gpointer data);
  static void on_download_finalized(gpointer data, GObject* gone);
  static void on_view_finalized(gpointer data, GObject* gone);
  void release_when_idle();
  void release();

  std::optional<FallbackPage> fallback_page_;
  std::function<void()> on_unused_;
  WebKitWebContext* context_ = nullptr;
  std::set<GObject*> views_;
  std::set<GObject*> downloads_;
  guint release_source_ = 0;
};

}  // namespace quillmere::platform
