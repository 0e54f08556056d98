// The menu-bar icon and its one menu, built once during setup from one table
// of rows, which the menu's events are looked up in too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "main/app.h"
#include "platform/result.h"
#include "platform/system_programs.h"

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
// The one receiver of the menu's choices: runs the command of the chosen
// row; an unknown id does nothing.
void handle_menu_event(const App& app, const std::string& id);

// The "show" row's text in the platform's words: Finder on a Mac; elsewhere
// the desktop's file manager by its name, or plainly when it names none.
std::string show_images_text(platform::DesktopWordsForm form,
                             const std::optional<std::string>& file_manager);
// Where the menu's icon is, as the program's texts say it.
std::string_view icon_place(platform::DesktopWordsForm form);
// A text written for the Mac (a page, say) with "the menu bar" in it, saying
// where the icon is in the platform's words.
std::string with_icon_place(std::string text, platform::DesktopWordsForm form);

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
