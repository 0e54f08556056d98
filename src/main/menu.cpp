/*
 * One table of rows drives both the building of the tray menu and the handling of its choices. At
 * setup build_menu turns each row into a shell item and hands back the menu with the two items
 * that change later, the status line and the login mark. The icon is created afterwards, because
 * it takes that finished menu. A choice comes back from the shell as a row id, which is looked up
 * in the same table to find the command to run. The wording helpers fit texts to the desktop, for
 * the menu and for the fallback page.
 */
#include "main/menu.h"

#include "main/login_item.h"
#include "main/menu_commands.h"
#include "platform/desktop_entries.h"
#include "platform/files.h"
#include "platform/png.h"

extern const unsigned char quillmere_menu_bar_icon_png[];
extern const std::size_t quillmere_menu_bar_icon_png_size;

namespace quillmere {

using platform::MenuItem;
using platform::MenuItemKind;
using platform::MenuItemSpec;

namespace {

constexpr MenuItemKind kText = MenuItemKind::Text;
constexpr MenuRow kSeparator{MenuItemKind::Separator, "", "", "", true, nullptr};

// The status line cannot be chosen; its text follows the server.
constexpr MenuRow kRows[] = {
    {kText, "status", "Starting\u2026", "", false, nullptr},
    kSeparator,
    {kText, "open", "Open Quillmere", "CmdOrCtrl+O", true, open_command},
    {kText, "chrome", "Open in Chrome", "", true, chrome_command},
    {kText, "show", "Show images in Finder", "", true, show_images_command},
    {kText, "folder", "Change image folder\u2026", "", true, change_folder_command},
    kSeparator,
    {MenuItemKind::Check, "login", "Start at login", "", true, set_start_at_login},
    {kText, "restart", "Restart the server", "", true, restart_in_background},
    {kText, "log", "Open the log", "", true, open_log_command},
    kSeparator,
    {kText, "quit", "Quit Quillmere", "CmdOrCtrl+Q", true, quit_command},
};

}  // namespace

const MenuRow* find_menu_row(std::string_view id) {
  // Separators carry an empty id, so without this test an empty id would match the first of them.
  if (id.empty()) return nullptr;
  for (const MenuRow& row : kRows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

void handle_menu_event(const App& app, const std::string& id) {
  const MenuRow* row = find_menu_row(id);
  // The status row has no command, and an id outside the table gives no row; both are ignored.
  if (row != nullptr && row->command != nullptr) row->command(app);
}

std::string show_images_text(platform::DesktopWordsForm form,
                             const std::optional<std::string>& file_manager) {
  if (form == platform::DesktopWordsForm::MenuBarAndFinder) {
    // Dereferenced unchecked: the table must keep a row with the id "show".
    return std::string(find_menu_row("show")->text);
  }
  // With "Files" this reads "Show images in Files"; with no name, "Show images in the file
  // manager".
  return "Show images in " + file_manager.value_or("the file manager");
}

std::string_view icon_place(platform::DesktopWordsForm form) {
  // Many Linux desktops show no tray; the window's own menu is always there.
  return form == platform::DesktopWordsForm::MenuBarAndFinder
             ? "the menu bar"
             : "the panel, or the menu in the Quillmere window's title bar";
}

std::string with_icon_place(std::string text, platform::DesktopWordsForm form) {
  constexpr std::string_view kMenuBar = "the menu bar";
  const std::string_view place = icon_place(form);
  // The search resumes after the inserted words. In "Look in the menu bar." the match is at 8; in
  // the menu bar form the replacement is the same 12 characters, so the next search starts at 20
  // and the loop ends instead of finding the same place again.
  for (size_t at = text.find(kMenuBar); at != std::string::npos;
       at = text.find(kMenuBar, at + place.size())) {
    text.replace(at, kMenuBar.size(), place);
  }
  return text;
}

Result<BuiltMenu> build_menu(const App& app) {
  platform::Shell& shell = *app.shell;
  std::vector<MenuItem> items;
  std::optional<MenuItem> status_item, login_item;
  for (const MenuRow& row : kRows) {
    MenuItemSpec spec{row.kind,    std::string(row.id),          std::string(row.text),
                      row.enabled, std::string(row.accelerator), false};
    // Following links: a dangling one means off.
    if (row.id == "login") spec.checked = files::exists(login_item_path());
    if (row.id == "show") {
      const auto form = platform::desktop_words_form();
      spec.text = show_images_text(form, form == platform::DesktopWordsForm::PanelAndFileManager
                                             ? platform::folder_handler_name()
                                             : std::nullopt);
    }
    auto item = shell.create_item(spec);
    // The first item that fails ends the build, and the error goes up through setup_app.
    if (!item.ok()) return Result<BuiltMenu>::failure(item.error());
    items.push_back(*item);
    if (row.id == "status") status_item = *item;
    if (row.id == "login") login_item = *item;
  }
  auto menu = shell.create_menu(items);
  if (!menu.ok()) return Result<BuiltMenu>::failure(menu.error());
  // Both optionals are read unchecked, which holds as long as the table has rows with the ids
  // "status" and "login".
  return BuiltMenu{*menu, *status_item, *login_item};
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
  // The app is captured by copy, since choices arrive long after this call has returned.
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
