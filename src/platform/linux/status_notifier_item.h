// The status-bar icon on Linux: a StatusNotifierItem object on the session
// bus with its menu beside it as com.canonical.dbusmenu, the two things every
// panel's status tray reads. The item registers with the tray
// (org.kde.StatusNotifierWatcher) whenever one is there, again each time a
// tray starts, and says on standard error when the session has none.
#pragma once

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/result.h"
#include "platform/shell.h"

namespace quillmere::platform {

struct StatusNotifierItemSpec {
  std::string id;
  std::string title;                 // also the tooltip, until set_tooltip
  std::string icon_name;             // a name in icon_theme_path, or an image file's path
  std::string icon_theme_path;       // empty: the icon is a file, or in the system's theme
  RgbaImage pixmap;                  // the same icon, for trays that take pixels
  bool item_is_menu = true;          // a left click opens the menu, as a right one does
  DbusmenuMenuitem* menu = nullptr;  // the root; the item holds a reference
  // A click on the icon that the tray leaves to the item (Activate), or its
  // context menu where the tray draws no Menu itself (ContextMenu); main thread.
  std::function<void()> on_activate;
  // Whether a tray is there to show the icon: told first when the bus first
  // says, then on each change; main thread.
  std::function<void(bool present)> on_tray_change;
};

// Where the item with this id is on the bus (as Ayatana indicators place
// theirs, which panels and tools already know); its menu is at path + "/Menu".
std::string status_notifier_item_path(const std::string& id);

class StatusNotifierItem {
 public:
  // Exports the item and its menu on the connection; main thread.
  static Result<std::unique_ptr<StatusNotifierItem>> create(GDBusConnection* bus,
                                                            StatusNotifierItemSpec spec);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  // The text of the ToolTip (the title until set); the tray hears NewToolTip.
  void set_tooltip(const std::string& text);
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

 private:
  struct State;
  explicit StatusNotifierItem(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillmere::platform
