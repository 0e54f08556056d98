// The program's menu in the window: its keys act in the window, Ctrl+W
// closes it, and the title-bar menu shows the rows and asks for the chosen one.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <map>
#include <string>
#include <vector>

#include "gtk/gtk_test_support.h"
#include "window/window_scenario.h"

namespace quillmere::platform::windowtest {
namespace {

using gtktest::describe;
using gtktest::wait_until;

// In the window, the menu's keys do what choosing the item does, and Ctrl+W
// closes the window as its close button would.
TEST(GtkWindows, MenuKeysActInTheWindowAndCtrlWClosesIt) {
  LinuxShell shell(loop_options("app.quillmere.test.keys"));
  TestWindow program(shell, window_options("app.quillmere.test.keys"));
  Seen seen;
  Strings chosen;
  // The menu's items with keys, as the launcher hands them to the window:
  // Ctrl+O opens, Ctrl+Q quits.
  const std::map<uint32_t, std::string> items = {{1, "open"}, {2, "quit"}};
  const std::vector<WindowKey> keys = {{1, GDK_KEY_o, WindowKey::Control},
                                       {2, GDK_KEY_q, WindowKey::Control}};
  struct {
    bool focused = false, opened = false, quit = false, closed = false;
  } r;

  program.on_key = [&](uint32_t id) { chosen.push_back(items.at(id)); };
  auto result = program.run([&] { return program.create_window(main_window(seen), keys); },
                            [&] {
                              shell.run_on_main([&] { (void)program->focus(); });
                              r.focused = wait_until(shell, [&] {
                                return gtk_window_is_active(window_of(program->web_view()));
                              });
                              xdotool({"key", "ctrl+o"});
                              r.opened = wait_until(shell, [&] { return chosen.size() >= 1; });
                              xdotool({"key", "ctrl+q"});
                              r.quit = wait_until(shell, [&] { return chosen.size() >= 2; });
                              xdotool({"key", "ctrl+w"});
                              r.closed = wait_until(shell, [&] { return !seen.events.empty(); });
                            },
                            [&](const RunEvent& e) { seen.events.push_back(describe(e)); });
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(r.focused);
  EXPECT_TRUE(r.opened);
  EXPECT_TRUE(r.quit);
  EXPECT_EQ(chosen, (Strings{"open", "quit"}));
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(seen.events, (Strings{"destroyed main", "exit-requested 0", "exit"}));
}

// The window's title-bar menu as shown: each row's text, or "-" for a
// separator, with "(off)" when it cannot be chosen, "[x]"/"[ ]" for a check
// row and its key after a tab.
Strings title_bar_menu(GtkWindow* window, GtkWidget** button_out = nullptr,
                       std::vector<GtkWidget*>* items_out = nullptr) {
  Strings rows;
  GtkWidget* bar = gtk_window_get_titlebar(window);
  if (bar == nullptr || !GTK_IS_HEADER_BAR(bar)) return rows;
  GtkWidget* button = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* l = children; l != nullptr; l = l->next) {
    if (GTK_IS_MENU_BUTTON(l->data)) button = GTK_WIDGET(l->data);
  }
  g_list_free(children);
  if (button == nullptr) return rows;
  if (button_out != nullptr) *button_out = button;
  GtkMenu* menu = gtk_menu_button_get_popup(GTK_MENU_BUTTON(button));
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = items; l != nullptr; l = l->next) {
    GtkWidget* item = GTK_WIDGET(l->data);
    if (items_out != nullptr) items_out->push_back(item);
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      rows.push_back("-");
      continue;
    }
    std::string row = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
      row = (gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) ? "[x] " : "[ ] ") + row;
    }
    if (!gtk_widget_get_sensitive(item)) row += " (off)";
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
    guint key = 0;
    GdkModifierType mods{};
    if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &mods);
    if (key != 0) {
      gchar* name = gtk_accelerator_get_label(key, mods);
      row += std::string("\t") + name;
      g_free(name);
    }
    rows.push_back(row);
  }
  g_list_free(items);
  return rows;
}

// The window carries the program's menu in its title bar: the rows as the
// launcher gave them, kept up to date; a chosen row is asked for, and a check
// row waits for the launcher to say how it stands. F10 opens the menu.
TEST(GtkWindows, TheTitleBarMenuShowsTheRowsAndAsksForTheChosenOne) {
  LinuxShell shell(loop_options("app.quillmere.test.titlemenu"));
  TestWindow program(shell, window_options("app.quillmere.test.titlemenu"));
  Seen seen;
  std::vector<uint32_t> chosen;
  const std::vector<MenuRow> menu = {
      {0, MenuRow::Text, "Starting\u2026", false, false},
      {1, MenuRow::Separator, "", true, false},
      {2, MenuRow::Text, "Open Quillmere", true, false},
      {4, MenuRow::Check, "Start at login", true, false},
      {6, MenuRow::Text, "Quit Quillmere", true, false},
  };
  const std::vector<WindowKey> keys = {{2, GDK_KEY_o, WindowKey::Control}};
  struct {
    Strings shown, updated, after_choosing;
    std::string title;
    bool opened_by_f10 = false;
  } r;
  program.on_row = [&](uint32_t id) { chosen.push_back(id); };
  auto result =
      program.run([&] { return program.create_window(main_window(seen), keys, menu); },
                  [&] {
                    GtkWindow* window = nullptr;
                    GtkWidget* button = nullptr;
                    std::vector<GtkWidget*> items;
                    shell.run_on_main([&] {
                      window = window_of(program->web_view());
                      r.shown = title_bar_menu(window, &button, &items);
                      GtkWidget* bar = gtk_window_get_titlebar(window);
                      if (bar != nullptr && GTK_IS_HEADER_BAR(bar)) {
                        r.title = gtk_header_bar_get_title(GTK_HEADER_BAR(bar));
                      }
                      program->update_menu_row(
                          {0, MenuRow::Text, "Running \u00b7 images in ~/Pictures", false, false});
                      program->update_menu_row({4, MenuRow::Text, "Start at login", true, true});
                      r.updated = title_bar_menu(window);
                      // Chosen as a click chooses it: GTK turns the mark off, the
                      // window puts it back until the launcher says otherwise.
                      if (items.size() == 5) {
                        gtk_menu_item_activate(GTK_MENU_ITEM(items[3]));
                        gtk_menu_item_activate(GTK_MENU_ITEM(items[4]));
                      }
                      r.after_choosing = title_bar_menu(window);
                      (void)program->focus();
                    });
                    if (button == nullptr) return;
                    (void)wait_until(shell, [&] { return gtk_window_is_active(window); });
                    xdotool({"key", "F10"});
                    r.opened_by_f10 = wait_until(shell, [&] {
                      return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button)) != FALSE;
                    });
                    xdotool({"key", "Escape"});
                  },
                  [&](const RunEvent& e) { seen.events.push_back(describe(e)); });
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(r.title, "Quillmere");
  EXPECT_EQ(r.shown, (Strings{"Starting\u2026 (off)", "-", "Open Quillmere\tCtrl+O",
                              "[ ] Start at login", "Quit Quillmere"}));
  EXPECT_EQ(r.updated, (Strings{"Running \u00b7 images in ~/Pictures (off)", "-",
                                "Open Quillmere\tCtrl+O", "[x] Start at login", "Quit Quillmere"}));
  EXPECT_EQ(r.after_choosing, r.updated);
  EXPECT_EQ(chosen, (std::vector<uint32_t>{4, 6}));
  EXPECT_TRUE(r.opened_by_f10);
}

}  // namespace
}  // namespace quillmere::platform::windowtest
