// The shell's state, shared by its source files: the loop, the tasks and the
// lifecycle in linux_shell.cpp; the menus in tray_menu.cpp; the status-bar
// icon in status_notifier_item.cpp; the window programs and the page panels
// they show in window_host.cpp. Nothing here touches GTK: the tray and the
// menu are D-Bus objects on the application's own connection, the windows
// are other processes. Every field below the queue is touched on the main
// thread only.
#pragma once

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/linux/linux_shell.h"
#include "platform/linux/status_notifier_item.h"
#include "platform/linux/window_protocol.h"
#include "platform/objc/appkit.h"
#include "platform/objc/webkit.h"
#include "platform/process.h"

namespace quillmere::platform {

using window_protocol::MenuRow;
using window_protocol::WindowKey;

// One window program and the window it shows: the launcher's side of it.
struct WindowHost : std::enable_shared_from_this<WindowHost> {
  ShellState* shell = nullptr;
  std::string label;
  process::Child child;
  Fd channel;
  guint channel_source = 0;
  guint exit_source = 0;  // the child's end, once it is ending
  guint ping_source = 0;  // asks now and then whether it still answers
  guint stop_source = 0;  // the next stop step, once it is being stopped
  size_t stop_step = 0;
  uint32_t next_serial = 1;
  // A ping not yet answered, and since when (monotonic µs; 0: none).
  gint64 ping_sent = 0;
  uint32_t ping_serial = 0;
  bool gone = false;     // the window has gone; the program is ending
  bool focused = false;  // as the window program last said
  // Shown on request ("Open Quillmere") and not yet known to be answering:
  // if it turns out to hang, the request is for a fresh window.
  bool open_pending = false;
  // The window's handlers, as the program gave them.
  std::function<bool(const Url&)> on_navigation;
  std::function<NewWindowAnswer(const Url&)> on_new_window;
  std::function<bool(const DownloadEvent&)> on_download;
  // The window's web view as the page dialogs see it, with its UI delegate.
  objc::WKWebView* objc_view = nullptr;
  objc::id delegate = nullptr;
  // Panel answers waited for, by serial; set when the answer comes.
  struct PanelWait {
    bool done = false;
    std::optional<window_protocol::PanelAnswer> answer;
    GMainLoop* loop = nullptr;
  };
  std::map<uint32_t, PanelWait*> panel_waits;

  WindowHost() = default;
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;
  ~WindowHost();

  Status send(const char* name, window_protocol::Variant body = {}, uint32_t reply_to = 0);
  // Sends a message whose answer is wanted; returns its serial, 0 on failure.
  uint32_t ask(const char* name, window_protocol::Variant body = {});
};

struct ShellState {
  ShellState(LinuxShellOptions opts, MainQueue& main_queue)
      : options(std::move(opts)), queue(main_queue) {}

  LinuxShellOptions options;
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
  // A second start, or a click on the icon: the program shows its window.
  void reopen();
  // An exit request; the system ending the program cannot be prevented.
  void exit_requested(std::optional<int> code, bool preventable);
  void finish(int code);
  void teardown();

  // --- menus (tray_menu.cpp) ---
  struct Item {
    ShellState* impl = nullptr;
    DbusmenuMenuitem* node = nullptr;
    std::string id;
    uint32_t index = 0;  // its place in `items`: its id in the windows' menus and keys
    std::string text;
    MenuItemKind kind = MenuItemKind::Text;
    bool enabled = true;
    bool checked = false;
    bool in_menu = false;
    std::optional<WindowKey> key;  // its accelerator, without an action
    gulong activated_handler = 0;
  };
  std::vector<std::unique_ptr<Item>> items;
  std::vector<DbusmenuMenuitem*> menus;           // the root of each menu
  std::vector<std::vector<uint32_t>> menu_items;  // each menu's items, by index
  std::function<void(const std::string&)> on_menu_event;

  Item* item_at(MenuItem item);
  // The one way an item is chosen, from a panel's click or a window's key: a
  // disabled item never is, and a check item is reversed before the receiver
  // hears of it.
  void choose(Item& item);
  // The accelerators of the items, for a window to act on; each key's id is
  // its item's place in the list.
  std::vector<WindowKey> menu_keys();
  // A window's key: only an item's own accelerator chooses the item.
  void key_pressed(uint32_t id);
  // The tray's menu as rows for a window's title bar; empty without a tray.
  std::vector<MenuRow> menu_rows();
  // A row of a window's menu: only a row of the tray's menu is chosen.
  void row_chosen(uint32_t id);
  // Tells every window how the item stands now.
  void item_changed(const Item& item);
  void destroy_menus();

  // --- the status-bar icon (status_notifier_item.cpp) ---
  std::unique_ptr<StatusNotifierItem> tray;
  int tray_menu = -1;  // the index of the tray's menu in `menus`
  // Without a tray the window is the only way in: when none has been there
  // for options.no_tray_grace, the program is asked to show its window, and
  // the last window closing ends the program.
  bool tray_absent = false;
  guint no_tray_source = 0;
  void tray_changed(bool present);

  static void remove_runtime_dir();
  // LinuxShellOptions::icon_theme_dir, or the bundle's; empty when unknown.
  std::string icon_theme_dir() const;

  // --- window programs and page panels (window_host.cpp) ---
  // Shared with the callbacks that run for a host, which may see it go.
  std::map<std::string, std::shared_ptr<WindowHost>> hosts;  // by label
  // Window programs whose window has gone, until they are collected.
  std::vector<std::shared_ptr<WindowHost>> ending;
  // The hosts whose page waits for a panel, innermost last.
  std::vector<WindowHost*> asking;
  bool panel_hooks = false;  // this shell is the presenter and activation hook

  Status create_window(WindowSpec spec);
  WindowHost* host(const std::string& label);
  // The window has gone: closed (its program ends by itself once its
  // downloads are done), its program lost (ended, crashed, the channel
  // broke) or hung. The lifecycle hears of it once; a program that will not
  // end by itself is stopped.
  enum class WindowEnd { Closed, Lost, Hung };
  void window_ended(WindowHost& host, WindowEnd how);
  void collected(WindowHost* host);
  void destroy_windows();
  void install_panel_hooks();
  void remove_panel_hooks();
  objc::NSModalResponse present_alert(objc::NSAlert& alert);
  void activate_windows();
  // Ends every open panel as if no button had ended it.
  void close_panels();
};

}  // namespace quillmere::platform
