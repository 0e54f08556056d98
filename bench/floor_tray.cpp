// The floor for the tray figures: the least a GTK program with an Ayatana
// AppIndicator menu can do. It registers a GApplication (so it has a bus name,
// as the program does), shows one menu with one item, and idles. Quitting is
// that item clicked, or SIGTERM. Built twice: as it is, and with WebKitGTK
// linked but never called, which shows what loading WebKit alone costs.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <string>

namespace {

gboolean on_sigterm(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_REMOVE;
}

void on_quit(GtkMenuItem*, gpointer app) {
  g_application_quit(G_APPLICATION(app));
}

void on_activate(GApplication* app, gpointer icon_path) {
  static bool built = false;
  if (built) return;
  built = true;
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* item = gtk_menu_item_new_with_label("Quit");
  g_signal_connect(item, "activate", G_CALLBACK(on_quit), app);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show(item);
  AppIndicator* indicator =
      app_indicator_new(FLOOR_INDICATOR_ID, static_cast<const char*>(icon_path),
                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  g_application_hold(app);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor_tray ICON.png\n");
    return 2;
  }
  GtkApplication* app = gtk_application_new(FLOOR_APP_ID, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), argv[1]);
  g_unix_signal_add(SIGTERM, on_sigterm, app);
  int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  g_object_unref(app);
  return status;
}
