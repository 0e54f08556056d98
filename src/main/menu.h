// The menu-bar icon and its one menu, built once during setup.
#pragma once

#include <string_view>

#include "main/app.h"
#include "platform/result.h"

namespace quillmere {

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
