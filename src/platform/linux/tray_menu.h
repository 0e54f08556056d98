// The shell's menus as com.canonical.dbusmenu items (libdbusmenu-glib): what
// a desktop panel reads and clicks over D-Bus, with no toolkit in this
// process. The tray's menu is also the rows of every window's title bar, and
// the items' accelerators its keys, so a window is enough on its own.
// Main thread only.
#pragma once

#include <libdbusmenu-glib/menuitem.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/window_protocol.h"
#include "platform/shell.h"

namespace quillmere::platform {

struct TrayMenuHooks {
  // Whether a choice still reaches the program: not once it is ending.
  std::function<bool()> accepting;
  // A row's new state, for every window to show.
  std::function<void(const window_protocol::MenuRow&)> row_changed;
};

class TrayMenu {
 public:
  explicit TrayMenu(TrayMenuHooks hooks);
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  Result<MenuItem> create_item(const MenuItemSpec& spec);
  Result<Menu> create_menu(const std::vector<MenuItem>& items);
  Status set_item_text(MenuItem item, const std::string& text);
  Result<bool> item_checked(MenuItem item);
  Status set_item_checked(MenuItem item, bool checked);
  // The menu's root, for the tray to export; null when there is no such menu.
  DbusmenuMenuitem* root(Menu menu) const;
  // The menu the tray shows, and who hears of its chosen items.
  void show_in_tray(Menu menu, std::function<void(const std::string& id)> on_chosen);

  // The accelerators of the items, for a window to act on; each key's id is
  // its item's place in the list.
  std::vector<window_protocol::WindowKey> keys() const;
  // The tray's menu as rows for a window's title bar; empty without a tray.
  std::vector<window_protocol::MenuRow> rows() const;
  // A window's key: only an item's own accelerator chooses the item.
  void key_pressed(uint32_t id);
  // A row of a window's menu: only a row of the tray's menu is chosen.
  void row_chosen(uint32_t id);

  // Lets go of every menu and item; nothing is chosen afterwards.
  void clear();

 private:
  struct Item;
  Item* item_at(MenuItem item) const;
  // The one way an item is chosen, from a panel's click or a window's key: a
  // disabled item never is, and a check item is reversed before the receiver
  // hears of it.
  void choose(Item& item);
  // Tells every window how the item stands now.
  void changed(const Item& item);

  TrayMenuHooks hooks_;
  std::vector<std::unique_ptr<Item>> items_;
  std::vector<DbusmenuMenuitem*> menus_;           // the root of each menu
  std::vector<std::vector<uint32_t>> menu_items_;  // each menu's items, by index
  int tray_menu_ = -1;                             // the tray's menu in `menus_`
  std::function<void(const std::string&)> on_chosen_;
};

}  // namespace quillmere::platform
