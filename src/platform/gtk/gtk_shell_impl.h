// The GTK shell's state, shared by its source files (the loop, menus and tray
// icon in gtk_shell.cpp; the windows in gtk_windows.cpp; the page panels in
// gtk_panels.cpp). Every field below the queue is touched on the main thread
// only.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/gtk/gtk_present.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/web_views.h"
#include "platform/objc/appkit.h"
#include "platform/objc/webkit.h"

namespace quillmere::platform {

struct GtkShell::Impl {
  explicit Impl(GtkAppOptions opts) : options(std::move(opts)) {}

  GtkAppOptions options;
  std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<int> policy{-1};

  // --- tasks from any thread ---
  struct Queued {
    Task task;
    std::shared_ptr<std::promise<bool>> done;  // run_on_main's waiter
  };
  std::mutex mutex;
  std::deque<Queued> queue;
  bool closed = false;     // the loop has ended: nothing is accepted any more
  guint drain_source = 0;  // the idle source that runs the queue, when attached

  bool enqueue(Queued q);
  bool drain();  // true: more is queued
  void close_queue();
  bool run_on_main(Task task);
  Status on_main(const std::function<Status()>& op);

  // --- lifecycle ---
  GtkApplication* app = nullptr;
  std::function<void(const RunEvent&)> on_event;
  bool own_activate_seen = false;  // the primary's own start-up activation
  bool finishing = false;          // the exit event is under way or delivered
  int exit_code = 0;
  std::vector<guint> signal_sources;

  void deliver(const RunEvent& event);
  // An exit request; the system ending the program cannot be prevented.
  void exit_requested(std::optional<int> code, bool preventable);
  void finish(int code);
  void teardown();

  // --- menus and the status-bar icon ---
  struct Item {
    Impl* impl = nullptr;
    GtkWidget* widget = nullptr;
    std::string id;
    MenuItemKind kind = MenuItemKind::Text;
    gulong activate_handler = 0;
  };
  std::vector<std::unique_ptr<Item>> items;
  std::vector<GtkWidget*> menus;
  GtkAccelGroup* accel_group = nullptr;
  AppIndicator* indicator = nullptr;
  std::function<void(const std::string&)> on_menu_event;
  std::string runtime_dir;  // holds the icon file; removed at the end

  Item* item_at(MenuItem item);
  static void remove_runtime_dir();
  // GtkAppOptions::icon_theme_dir, or the bundle's; empty when unknown.
  std::string icon_theme_dir() const;

  // --- windows (gtk_windows.cpp) ---
  struct Window {
    GtkWidget* window = nullptr;
    GtkWidget* view = nullptr;
    objc::WKWebView* objc_view = nullptr;  // owned by the view's client
    bool iconified = false;
    // While a de-iconify asked for is on its way (monotonic µs; 0: none),
    // and whether a focus waits for it.
    gint64 deiconify_deadline = 0;
    bool focus_on_deiconify = false;
  };
  std::map<std::string, Window> windows;
  // The web-view module, loaded on the first window request and kept for the
  // process's life (WebKit cannot be unloaded).
  GModule* web_view_module = nullptr;
  std::unique_ptr<WebViews> web_views;

  Status create_window(WindowSpec spec);
  Status load_web_views();
  void window_destroyed(GtkWidget* widget, const std::string& label);
  void destroy_windows();

  // --- page panels (gtk_panels.cpp) ---
  bool panel_hooks = false;             // this shell is the presenter and activation hook
  GtkWindow* asking_window = nullptr;   // the window whose page waits for a panel
  std::vector<GtkDialog*> open_panels;  // innermost last

  void install_panel_hooks();
  void remove_panel_hooks();
  objc::NSModalResponse present_alert(objc::NSAlert& alert);
  void activate_windows();
  // Ends every open panel as if no button had ended it.
  void close_panels();
};

struct WindowSize {
  int width = 0;
  int height = 0;
};
// A new window's inner size: the asked size where the work area holds it,
// else as much as the work area holds, never below the minimum. An area of 0
// is unknown and limits nothing.
WindowSize fit_window_size(WindowSize wanted, WindowSize minimum, WindowSize area);

// Pixels as GdkPixbuf; null when the image's size and data disagree.
GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image);

}  // namespace quillmere::platform
