// The boundary between the GTK shell and the module that holds everything of
// WebKit. The shell loads the module on the first window request, so a
// tray-only program never maps WebKit. Only virtual calls and header-only
// types cross it: the module needs no symbol of the program.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gtk/gtk_shell.h"
#include "platform/shell.h"

namespace quillmere::platform {

// The shell's side of one web view: what its page asks for. Called on the
// main thread; kept alive by the view and by each of its downloads.
class ViewClient {
 public:
  virtual ~ViewClient() = default;
  virtual bool allow_navigation(const Url& url) = 0;
  // The view never opens a second window, whatever this does.
  virtual void new_window_requested(const Url& url) = 0;
  virtual bool handles_downloads() const = 0;
  // A requested download proceeds on true; the answer to a finished one is
  // ignored.
  virtual bool download(const DownloadEvent& event) = 0;
  // The page waits while these run. `asking` is the view's window, if any.
  virtual void alert(GtkWindow* asking, std::string_view text) = 0;
  virtual bool confirm(GtkWindow* asking, std::string_view text) = 0;
  // nullopt answers the page's prompt with null.
  virtual std::optional<std::string> prompt(GtkWindow* asking, std::string_view text,
                                            std::optional<std::string_view> initial) = 0;
};

// The module's web views. Main thread only.
class WebViews {
 public:
  virtual ~WebViews() = default;
  // A new web view loading `url` (nothing when empty), which holds `client`
  // for as long as it lives. The caller puts the widget in a window.
  virtual GtkWidget* create_view(std::shared_ptr<ViewClient> client, const std::string& url) = 0;
};

// The module's one entry point, looked up by name.
inline constexpr char kMakeWebViewsSymbol[] = "quillmere_make_web_views";
using MakeWebViews = WebViews* (*)(const std::optional<FallbackPage>& fallback_page);

}  // namespace quillmere::platform
