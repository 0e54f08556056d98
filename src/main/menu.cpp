#include "main/menu.h"

#include "main/login_item.h"
#include "main/menu_commands.h"
#include "platform/files.h"
#include "platform/png.h"

extern const unsigned char quillmere_menu_bar_icon_png[];
extern const std::size_t quillmere_menu_bar_icon_png_size;

namespace quillmere {

using platform::MenuItem;
using platform::MenuItemKind;
using platform::MenuItemSpec;

Result<BuiltMenu> build_menu(const App& app) {
  platform::Shell& shell = *app.shell;
  std::vector<MenuItem> items;
  auto add = [&](MenuItemSpec spec) -> Status {
    auto item = shell.create_item(spec);
    if (!item.ok()) return item.error();
    items.push_back(*item);
    return {};
  };
  auto text = [](const char* id, const char* label, const char* accelerator = "") {
    return MenuItemSpec{MenuItemKind::Text, id, label, true, accelerator, false};
  };
  const MenuItemSpec separator{MenuItemKind::Separator, "", "", true, "", false};

  // The status line cannot be chosen; its text follows the server.
  Status added = add({MenuItemKind::Text, "status", "Starting\u2026", false, "", false});
  if (!added.ok()) return Result<BuiltMenu>::failure(added.error());
  MenuItem status_item = items.back();
  // Following links: a dangling one means off.
  bool login_on = files::exists(login_item_path());
  MenuItemSpec login{MenuItemKind::Check, "login", "Start at login", true, "", login_on};

  for (const MenuItemSpec& spec :
       {separator, text("open", "Open Quillmere", "CmdOrCtrl+O"), text("chrome", "Open in Chrome"),
        text("show", "Show images in Finder"), text("folder", "Change image folder\u2026"),
        separator, login, text("restart", "Restart the server"), text("log", "Open the log"),
        separator, text("quit", "Quit Quillmere", "CmdOrCtrl+Q")}) {
    if (added = add(spec); !added.ok()) return Result<BuiltMenu>::failure(added.error());
  }
  MenuItem login_item = items[7];
  auto menu = shell.create_menu(items);
  if (!menu.ok()) return Result<BuiltMenu>::failure(menu.error());
  return BuiltMenu{*menu, status_item, login_item};
}

Status create_menu_bar_icon(const App& app, platform::Menu menu, std::string_view png) {
  auto image = platform::decode_png(reinterpret_cast<const unsigned char*>(png.data()), png.size());
  if (!image.ok()) return image.error();
  platform::TrayIconSpec spec;
  spec.id = "quillmere";
  spec.image = std::move(*image);
  spec.template_image = true;
  spec.tooltip = "Quillmere";
  spec.menu = menu;
  spec.menu_on_left_click = true;
  spec.menu_on_right_click = true;
  spec.on_menu_event = [app](const std::string& id) { handle_menu_event(app, id); };
  return app.shell->create_tray_icon(std::move(spec));
}

Status create_menu_bar_icon(const App& app, platform::Menu menu) {
  return create_menu_bar_icon(
      app, menu,
      std::string_view(reinterpret_cast<const char*>(quillmere_menu_bar_icon_png),
                       quillmere_menu_bar_icon_png_size));
}

}  // namespace quillmere
