// The shell's status-bar icon: the StatusNotifierItem made from the
// program's TrayIconSpec (a template image as the bundle's symbolic icon, or
// as pixels and a file for trays that draw them as they are), and whether a
// tray is there to show it. Without one for the grace, the program hears so:
// the window is then the only way in. Main thread only.
#pragma once

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/linux/status_notifier_item.h"
#include "platform/shell.h"

namespace quillmere::platform {

// A template image's Linux form: the symbolic icon in the icon theme folder,
// which panels draw in their own foreground colour.
inline constexpr char kTrayIconName[] = "quillmere-symbolic";

struct TrayHooks {
  // How long the icon may be without a tray before no_tray.
  std::chrono::milliseconds grace{5000};
  // A click on the icon that the tray leaves to the program.
  std::function<void()> activated;
  // No tray has shown the icon for the grace (at start, or since the tray went).
  std::function<void()> no_tray;
};

class Tray {
 public:
  explicit Tray(TrayHooks hooks);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  bool exists() const { return item_ != nullptr; }
  // Exports the icon with its menu on the bus; `spec` is checked already.
  // Icons are looked for in `icon_theme_dir` (may be empty).
  Status create(GDBusConnection* bus, TrayIconSpec spec, DbusmenuMenuitem* menu,
                const std::string& icon_theme_dir);
  Status set_tooltip(const std::string& text);
  // The bus said there is no tray.
  bool absent() const { return absent_; }
  // Takes the icon off the bus; the program hears nothing more of it.
  void clear();

 private:
  void changed(bool present);
  static gboolean on_grace_over(gpointer data);

  TrayHooks hooks_;
  std::unique_ptr<StatusNotifierItem> item_;
  bool absent_ = false;
  guint grace_source_ = 0;
};

// Removes the files the icon left in the user's runtime folder; any thread,
// also once the loop has ended.
void remove_tray_files();

}  // namespace quillmere::platform
