// The shell's state, shared by its source files: the loop, the tasks and the
// lifecycle in gtk_shell.cpp; the menus in tray_menu.cpp; the status-bar icon
// in status_notifier_item.cpp; the windows and page panels, which the windows
// module carries out, in shell_windows.cpp. Nothing here touches GTK: the
// tray and the menu are D-Bus objects on the application's own connection.
// Every field below the queue is touched on the main thread only.
#pragma once

#include <gio/gio.h>
#include <gmodule.h>
#include <libdbusmenu-glib/menuitem.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/status_notifier_item.h"
#include "platform/gtk/windows_module.h"
#include "platform/objc/appkit.h"
#include "platform/objc/webkit.h"

namespace quillmere::platform {

struct GtkShell::Impl {
  Impl(GtkAppOptions opts, MainQueue& main_queue) : options(std::move(opts)), queue(main_queue) {}

  GtkAppOptions options;
  std::atomic<int> policy{-1};

  // --- tasks from any thread: the shell's queue, drained from idle sources ---
  MainQueue& queue;
  std::mutex sources_mutex;
  std::vector<guint> drain_sources;  // attached and not yet finished

  void wake();
  void remove_drain_sources();

  // --- lifecycle ---
  GApplication* app = nullptr;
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

  // --- menus (tray_menu.cpp) ---
  struct Item {
    Impl* impl = nullptr;
    DbusmenuMenuitem* node = nullptr;
    std::string id;
    MenuItemKind kind = MenuItemKind::Text;
    bool enabled = true;
    bool checked = false;
    bool in_menu = false;
    std::optional<WindowKey> key;  // its accelerator, without an action
    gulong activated_handler = 0;
  };
  std::vector<std::unique_ptr<Item>> items;
  std::vector<DbusmenuMenuitem*> menus;  // the root of each menu
  std::function<void(const std::string&)> on_menu_event;

  Item* item_at(MenuItem item);
  // The one way an item is chosen, from a panel's click or a window's key: a
  // disabled item never is, and a check item is reversed before the receiver
  // hears of it.
  void choose(Item& item);
  // The accelerators of the items, each choosing its item.
  std::vector<WindowKey> menu_keys();
  void destroy_menus();

  // --- the status-bar icon (status_notifier_item.cpp) ---
  std::unique_ptr<StatusNotifierItem> tray;

  static void remove_runtime_dir();
  // GtkAppOptions::icon_theme_dir, or the bundle's; empty when unknown.
  std::string icon_theme_dir() const;

  // --- windows and page panels (shell_windows.cpp) ---
  struct ShellWindow {
    std::shared_ptr<ViewClient> client;
    objc::WKWebView* objc_view = nullptr;  // owned by the client
  };
  std::map<std::string, ShellWindow> shell_windows;
  // The windows module, loaded on the first window or panel request and kept
  // for the process's life (WebKit cannot be unloaded).
  GModule* windows_module = nullptr;
  std::unique_ptr<Windows> windows;
  bool panel_hooks = false;  // this shell is the presenter and activation hook

  Status load_windows();
  Status create_window(WindowSpec spec);
  void window_destroyed(const std::string& label);
  void destroy_windows();
  void install_panel_hooks();
  void remove_panel_hooks();
  objc::NSModalResponse present_alert(objc::NSAlert& alert);
  void activate_windows();
  // Ends every open panel as if no button had ended it.
  void close_panels();
};

}  // namespace quillmere::platform
