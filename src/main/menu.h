// The menu-bar icon and its one menu, built once during setup from one table
// of rows, which the menu's events are looked up in too.
#pragma once

#include <string_view>

#include "main/app.h"
#include "platform/result.h"

namespace quillmere {

// What choosing a row does, on the main thread.
using MenuCommand = void (*)(const App& app);

struct MenuRow {
  platform::MenuItemKind kind;
  std::string_view id;  // empty for a separator
  std::string_view text;
  std::string_view accelerator;  // empty for none
  bool enabled;
  MenuCommand command;  // none for the status line and separators
};

// The row with this id; none for an unknown id or an empty one.
const MenuRow* find_menu_row(std::string_view id);

struct BuiltMenu {
  platform::Menu menu;
  platform::MenuItem status_item;
  platform::MenuItem login_item;
};

Result<BuiltMenu> build_menu(const App& app);
Status create_menu_bar_icon(const App& app, platform::Menu menu);
// The same with a given PNG instead of the embedded one.
Status create_menu_bar_icon(const App& app, platform::Menu menu, std::string_view png);

}  // namespace quillmere
