// The program's menu in the window's title bar: a menu button at the end of
// a header bar, holding the same rows as the tray's menu. Where no tray is
// shown (many desktops have none) this is how the user reaches the
// program's commands, so the window is enough on its own.
//
// The launcher owns the rows: a click only asks it to choose the row, and
// what the row then shows (a check mark, a new status line) comes back as an
// update. So the window never shows a state the launcher does not hold.
#include <string>
#include <vector>

#include "window/gtk_module.h"

namespace quillmere::platform {
namespace {

constexpr char kRowIdKey[] = "quillmere-row-id";
constexpr char kMenuKey[] = "quillmere-menu";
constexpr char kHandlerKey[] = "quillmere-row-handler";

struct ChosenRow {
  std::weak_ptr<ViewClient> client;
  uint32_t id = 0;
};

void on_row_activate(GtkMenuItem* item, gpointer data) {
  auto* row = static_cast<ChosenRow*>(data);
  if (GTK_IS_CHECK_MENU_ITEM(item)) {
    // Put back what GTK changed by itself: the launcher's update says how
    // the row stands once it has been chosen.
    const gulong handler = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), kHandlerKey));
    g_signal_handler_block(item, handler);
    GtkCheckMenuItem* check = GTK_CHECK_MENU_ITEM(item);
    gtk_check_menu_item_set_active(check, !gtk_check_menu_item_get_active(check));
    g_signal_handler_unblock(item, handler);
  }
  if (auto client = row->client.lock()) client->menu_row_chosen(row->id);
}

GtkWidget* make_row(const MenuRow& row, const std::vector<WindowKey>& keys,
                    const std::shared_ptr<ViewClient>& client) {
  if (row.kind == MenuRow::Separator) return gtk_separator_menu_item_new();
  // Plain text: the program's texts have no access-key marks.
  GtkWidget* item = row.kind == MenuRow::Check
                        ? gtk_check_menu_item_new_with_label(row.text.c_str())
                        : gtk_menu_item_new_with_label(row.text.c_str());
  if (row.kind == MenuRow::Check) {
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), row.checked);
  }
  gtk_widget_set_sensitive(item, row.enabled);
  // The row shows its key, which the window acts on.
  for (const WindowKey& key : keys) {
    if (key.id != row.id) continue;
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
    if (GTK_IS_ACCEL_LABEL(label)) {
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key.keysym, gdk_modifiers(key.modifiers));
    }
  }
  g_object_set_data(G_OBJECT(item), kRowIdKey, GUINT_TO_POINTER(row.id));
  auto* chosen = new ChosenRow{client, row.id};
  const gulong handler = g_signal_connect_data(
      item, "activate", G_CALLBACK(on_row_activate), chosen,
      [](gpointer p, GClosure*) { delete static_cast<ChosenRow*>(p); }, G_CONNECT_DEFAULT);
  g_object_set_data(G_OBJECT(item), kHandlerKey, GSIZE_TO_POINTER(handler));
  return item;
}

gboolean on_menu_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer button) {
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), TRUE);
  return TRUE;
}

}  // namespace

void add_window_menu(GtkWindow* window, const std::string& title, const std::vector<MenuRow>& rows,
                     const std::vector<WindowKey>& keys,
                     const std::shared_ptr<ViewClient>& client) {
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(bar), title.c_str());
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);

  GtkWidget* menu = gtk_menu_new();
  for (const MenuRow& row : rows) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), make_row(row, keys, client));
  }
  gtk_widget_show_all(menu);

  GtkWidget* button = gtk_menu_button_new();
  gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), menu);
  gtk_button_set_image(GTK_BUTTON(button),
                       gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  // Named for screen readers and in its tooltip, as an icon alone says nothing.
  gtk_widget_set_tooltip_text(button, "Menu");
  atk_object_set_name(gtk_widget_get_accessible(button), "Menu");
  gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), button);
  gtk_widget_show_all(bar);
  gtk_window_set_titlebar(window, bar);

  // F10 opens the menu, as it opens a window's menu across the desktop.
  GtkAccelGroup* group = gtk_accel_group_new();
  gtk_accel_group_connect(group, GDK_KEY_F10, static_cast<GdkModifierType>(0),
                          static_cast<GtkAccelFlags>(0),
                          g_cclosure_new(G_CALLBACK(on_menu_key), button, nullptr));
  gtk_window_add_accel_group(window, group);
  g_object_unref(group);

  g_object_set_data(G_OBJECT(window), kMenuKey, menu);
}

void update_window_menu_row(GtkWindow* window, const MenuRow& row) {
  auto* menu = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), kMenuKey));
  if (menu == nullptr) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l != nullptr; l = l->next) {
    auto* item = static_cast<GtkWidget*>(l->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(item) ||
        GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), kRowIdKey)) != row.id) {
      continue;
    }
    gtk_menu_item_set_label(GTK_MENU_ITEM(item), row.text.c_str());
    gtk_widget_set_sensitive(item, row.enabled);
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
      const gulong handler = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), kHandlerKey));
      g_signal_handler_block(item, handler);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), row.checked);
      g_signal_handler_unblock(item, handler);
    }
  }
  g_list_free(children);
}

}  // namespace quillmere::platform
