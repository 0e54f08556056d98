// Setup and the menu on the in-memory shell, and the login flag.
#include <gtest/gtest.h>

#include <filesystem>

#include "main/app_config.h"
#include "main/config.h"
#include "main/lifecycle.h"
#include "main/login_item.h"
#include "main/menu.h"
#include "platform/system_programs.h"
#include "support/app_fixture.h"
#include "support/desktop_entry.h"
#include "support/results.h"
#include "support/test_env.h"

namespace quillmere {
namespace {

using platform::MenuItemKind;
using testing::failure;
using testing::succeeded;

// The flag counts only as a whole argument in the exact case, so "--login=1" and "--LOGIN" do not
// match, but other arguments may stand around it.
TEST(Entry, LoginFlagIsExact) {
  EXPECT_TRUE(started_at_login({"quillmere", "--login"}));
  EXPECT_TRUE(started_at_login({"quillmere", "-x", "--login", "y"}));
  EXPECT_FALSE(started_at_login({"quillmere", "--login=1"}));
  EXPECT_FALSE(started_at_login({"quillmere", "--LOGIN"}));
  EXPECT_FALSE(started_at_login({"quillmere"}));
}

// A program set up on the in-memory shell. The startup worker finds the first
// run answered with Quit by a runner that is not there, so it asks to exit.
struct SetUpApp {
  // The members, App included, are built before this body runs, so the environment is in place for
  // setup_app() but not for App's own construction. HOME and the data folder lie in the temporary
  // folder to keep a test away from the user's real settings, and the system programs name a path
  // that does not exist, so no dialog can open.
  SetUpApp() {
    env.set("HOME", tmp.path());
    env.set("QUILLMERE_DATA_DIR", tmp / "data");
    platform::set_system_programs({tmp / "none", tmp / "none", tmp / "none"});
  }
  // A destructor's body runs before the members are destroyed, so the loop closes while the
  // environment and the temporary folder are still there.
  ~SetUpApp() { shell.close_loop(); }
  // Members are destroyed in reverse order, so the folder must be declared before env to outlive
  // the variables that point into it.
  testing::TempDir tmp;
  testing::ScopedEnv env;
  // Only references are held for the shell and the records, so destroying this struct does not
  // destroy the objects App points to.
  platform::MemoryShell& shell = testing::kept_alive<platform::MemoryShell>();
  Records& records = testing::kept_alive<Records>();
  App app{&shell, &records};
};

// The wording form is set for the whole process, so it is chosen before setup builds the texts and
// changed back at the end for the tests that follow.
TEST(Setup, BuildsTheTwelveRowMenuAndTheIcon) {
  platform::set_desktop_words_form(platform::DesktopWordsForm::MenuBarAndFinder);
  SetUpApp s;
  ASSERT_TRUE(succeeded(setup_app(s.app, false)));
  ASSERT_FALSE(s.shell.policy_changes.empty());
  EXPECT_EQ(s.shell.policy_changes.front(), platform::ActivationPolicy::Accessory);

  struct Row {
    MenuItemKind kind;
    std::string id, text, accelerator;
    bool enabled;
  };
  // The order matters, since row i is compared with menu entry i. Only the status row starts
  // disabled.
  const std::vector<Row> rows = {
      {MenuItemKind::Text, "status", "Starting\u2026", "", false},
      {MenuItemKind::Separator, "", "", "", true},
      {MenuItemKind::Text, "open", "Open Quillmere", "CmdOrCtrl+O", true},
      {MenuItemKind::Text, "chrome", "Open in Chrome", "", true},
      {MenuItemKind::Text, "show", "Show images in Finder", "", true},
      {MenuItemKind::Text, "folder", "Change image folder\u2026", "", true},
      {MenuItemKind::Separator, "", "", "", true},
      {MenuItemKind::Check, "login", "Start at login", "", true},
      {MenuItemKind::Text, "restart", "Restart the server", "", true},
      {MenuItemKind::Text, "log", "Open the log", "", true},
      {MenuItemKind::Separator, "", "", "", true},
      {MenuItemKind::Text, "quit", "Quit Quillmere", "CmdOrCtrl+Q", true},
  };
  ASSERT_EQ(s.shell.menus.size(), 1u);
  const auto& menu = s.shell.menus[0];
  ASSERT_EQ(menu.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // A menu holds handles, not items: the handle's index leads to the item's spec in the shell's
    // list.
    const auto& spec = s.shell.items[menu[i].index].spec;
    EXPECT_EQ(spec.kind, rows[i].kind) << i;
    // Separators are compared by kind alone; the other values in their rows are not checked.
    if (rows[i].kind == MenuItemKind::Separator) continue;
    EXPECT_EQ(spec.id, rows[i].id) << i;
    EXPECT_EQ(spec.text, rows[i].text) << i;
    EXPECT_EQ(spec.accelerator, rows[i].accelerator) << i;
    EXPECT_EQ(spec.enabled, rows[i].enabled) << i;
  }
  EXPECT_FALSE(s.shell.find_item("login")->spec.checked);
  // The handles kept in the records must lead to the same items as the menu, because later changes
  // to the status text or login mark would otherwise reach the wrong row.
  EXPECT_EQ(s.shell.items[s.records.ui->status_item.index].spec.id, "status");
  EXPECT_EQ(s.shell.items[s.records.ui->login_item.index].spec.id, "login");
  ASSERT_TRUE(s.records.server);
  EXPECT_EQ(read_status(*s.records.server), ServerStatus::Starting);

  ASSERT_TRUE(s.shell.tray_icon);
  const auto& icon = *s.shell.tray_icon;
  EXPECT_EQ(icon.id, "quillmere");
  EXPECT_EQ(icon.tooltip, "Quillmere");
  EXPECT_TRUE(icon.template_image);
  EXPECT_TRUE(icon.menu_on_left_click && icon.menu_on_right_click);
  EXPECT_EQ(icon.image.width, 44u);
  EXPECT_EQ(icon.image.height, 44u);
  bool black = true, drawn = false;
  // Each pixel is four bytes with alpha last. macOS takes a template image's shape from alpha
  // alone, so the colours must be black throughout and at least one pixel must not be fully
  // transparent, or the icon would be invisible.
  for (size_t i = 0; i < icon.image.pixels.size(); i += 4) {
    black = black && icon.image.pixels[i] == 0 && icon.image.pixels[i + 1] == 0 &&
            icon.image.pixels[i + 2] == 0;
    drawn = drawn || icon.image.pixels[i + 3] != 0;
  }
  EXPECT_TRUE(black && drawn);

  // The startup worker ran: no folder and no dialog runner, so it quit.
  EXPECT_TRUE(s.shell.run_until([&] { return s.shell.exit_code().has_value(); }));
  EXPECT_EQ(s.shell.exit_code(), 0);
  platform::set_desktop_words_form(platform::DesktopWordsForm::PanelAndFileManager);
}

// Where a Linux desktop's texts say the program's menu is.
constexpr char kLinuxPlace[] = "the panel, or the menu in the Quillmere window's title bar";

// A file manager's name is used only in the panel form. The menu bar form says Finder even when
// "Files" is given, and the panel form without a name falls back to "the file manager".
TEST(Setup, WordsOfEachForm) {
  using platform::DesktopWordsForm;
  struct Case {
    DesktopWordsForm form;
    std::optional<std::string> file_manager;
    std::string show, place;
  };
  const Case cases[] = {
      {DesktopWordsForm::MenuBarAndFinder, std::nullopt, "Show images in Finder", "the menu bar"},
      {DesktopWordsForm::MenuBarAndFinder, "Files", "Show images in Finder", "the menu bar"},
      {DesktopWordsForm::PanelAndFileManager, "Files", "Show images in Files", kLinuxPlace},
      {DesktopWordsForm::PanelAndFileManager, std::nullopt, "Show images in the file manager",
       kLinuxPlace},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show_images_text(c.form, c.file_manager), c.show) << c.show;
    EXPECT_EQ(icon_place(c.form), c.place) << c.show;
  }
}

// The page the window shows while the server is away, in each form's words.
TEST(Setup, FallbackPageSaysWhereTheIconIs) {
  auto config = app_config();
  ASSERT_TRUE(config.ok()) << config.error();
  ASSERT_EQ(config->assets.size(), 1u);
  auto page = asset_content(config->assets[0]);
  ASSERT_TRUE(page.ok()) << page.error();
  const std::string head = "<!doctype html><meta charset=\"utf-8\"><title>Quillmere</title>";
  EXPECT_EQ(*page, head + "<p>Quillmere runs from the menu bar.</p>");
  using platform::DesktopWordsForm;
  // The embedded page is already worded for the menu bar, so this form must return it unchanged,
  // while the other replaces the phrase "the menu bar".
  EXPECT_EQ(with_icon_place(*page, DesktopWordsForm::MenuBarAndFinder), *page);
  EXPECT_EQ(with_icon_place(*page, DesktopWordsForm::PanelAndFileManager),
            head + "<p>Quillmere runs from " + kLinuxPlace + ".</p>");
  // Both occurrences must change, not just the first.
  EXPECT_EQ(with_icon_place("the menu bar; the menu bar", DesktopWordsForm::PanelAndFileManager),
            std::string(kLinuxPlace) + "; " + kLinuxPlace);
}

// The Linux form names the application the desktop opens folders with, as
// GIO finds it in a desktop of the test's own.
struct LinuxWordsApp : SetUpApp {
  // The base constructor has already run, so tmp and env are ready to use. The system-wide XDG
  // folders are redirected as well as the user's own; otherwise a folder handler installed on the
  // machine running the tests could supply the name.
  LinuxWordsApp() {
    platform::set_desktop_words_form(platform::DesktopWordsForm::PanelAndFileManager);
    env.set("XDG_DATA_HOME", tmp / "desktop/share");
    env.set("XDG_CONFIG_HOME", tmp / "desktop/config");
    env.set("XDG_DATA_DIRS", tmp / "system/share");
    env.set("XDG_CONFIG_DIRS", tmp / "system/config");
  }
  // Runs the loop until the startup worker has asked to exit, then reads the row's text. A failed
  // setup returns a text that no test expects, so the comparison fails with a readable reason.
  std::string show_row() {
    if (!setup_app(app, false).ok()) return "(no setup)";
    shell.run_until([&] { return shell.exit_code().has_value(); });
    return shell.find_item("show")->spec.text;
  }
};

TEST(Setup, ShowRowNamesTheDesktopsFolderHandler) {
  LinuxWordsApp s;
  // The handler goes under the folder whose share and config parts the XDG variables name, and
  // must be there before show_row() sets up the menu.
  testing::write_folder_handler(s.tmp / "desktop", "Files");
  EXPECT_EQ(s.show_row(), "Show images in Files");
}

TEST(Setup, ShowRowIsPlainWhenNoFolderHandlerIsKnown) {
  LinuxWordsApp s;
  EXPECT_EQ(s.show_row(), "Show images in the file manager");
}

TEST(Setup, LoginMarkFollowsTheLoginItemFileThroughLinks) {
  using platform::LoginItemForm;
  // Six rounds: two login item forms times three states of the file. The form is set first because
  // login_item_path() depends on it.
  for (LoginItemForm form : {LoginItemForm::LaunchAgent, LoginItemForm::Autostart}) {
    platform::set_login_item_form(form);
    for (const char* state : {"file", "dangling link", "none"}) {
      SetUpApp s;
      s.env.set("XDG_CONFIG_HOME", s.tmp / "config");
      const std::string path = login_item_path();
      EXPECT_EQ(path, form == LoginItemForm::LaunchAgent ? launch_agent_path() : autostart_path());
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      if (std::string(state) == "file") {
        testing::write_text(path, "x");
      } else if (std::string(state) == "dangling link") {
        std::filesystem::create_symlink(s.tmp / "missing", path);
      }
      ASSERT_TRUE(succeeded(setup_app(s.app, false)));
      // Only a real file turns the mark on. A dangling link is an entry in the folder but leads to
      // nothing, so it must count as off, just like no entry at all.
      EXPECT_EQ(s.shell.find_item("login")->spec.checked, std::string(state) == "file")
          << state << " " << path;
      // Waits for the startup worker's exit request before this round's app and folder are
      // destroyed.
      s.shell.run_until([&] { return s.shell.exit_code().has_value(); });
    }
  }
  platform::set_login_item_form(LoginItemForm::Autostart);
}

TEST(Setup, UndecodableIconFailsTheBuild) {
  SetUpApp s;
  // The icon needs a menu, so one is built separately to call create_menu_bar_icon() with bytes
  // that are not a PNG.
  auto menu = build_menu(s.app);
  ASSERT_TRUE(menu.ok());
  EXPECT_FALSE(create_menu_bar_icon(s.app, menu->menu, "not a png").ok());
  // Here the icon decodes but the shell refuses it, and the shell's own message must come out of
  // setup_app() unchanged.
  s.shell.tray_icon_result = [](const platform::TrayIconSpec&) -> Status { return "no tray"; };
  EXPECT_EQ(failure(setup_app(s.app, false)), "no tray");
}

}  // namespace
}  // namespace quillmere
