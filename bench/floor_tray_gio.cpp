// The floor for a tray without a toolkit: the least a program can do that
// shows a StatusNotifierItem with a com.canonical.dbusmenu menu, on GIO and
// libdbusmenu-glib alone. It registers a GApplication (so it has a bus name,
// as the program does), exports one item and a one-item menu where Ayatana
// indicators put theirs, registers with a status tray when one is there, and
// idles. Quitting is that item clicked, or SIGTERM.
#include <gio/gio.h>
#include <glib-unix.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <string>

namespace {

constexpr char kItemXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
  </interface>
</node>)xml";

const std::string kPath = std::string("/org/ayatana/NotificationItem/") + FLOOR_INDICATOR_ID;

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* name, GError**, gpointer icon) {
  const std::string n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(FLOOR_INDICATOR_ID);
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "IconName") return g_variant_new_string(static_cast<const char*>(icon));
  if (n == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  return g_variant_new_object_path((kPath + "/Menu").c_str());
}

void on_watcher(GDBusConnection* bus, const gchar*, const gchar*, gpointer) {
  g_dbus_connection_call(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                         g_variant_new("(s)", kPath.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, nullptr, nullptr);
}

gboolean on_sigterm(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_REMOVE;
}

void on_quit(DbusmenuMenuitem*, guint, gpointer app) {
  g_application_quit(G_APPLICATION(app));
}

void on_activate(GApplication* app, gpointer icon) {
  static bool built = false;
  if (built) return;
  built = true;
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  static const GDBusInterfaceVTable vtable = {nullptr, get_property, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  g_dbus_connection_register_object(bus, kPath.c_str(), node->interfaces[0], &vtable, icon, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(node);

  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, "Quit");
  g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_quit), app);
  dbusmenu_menuitem_child_append(root, item);
  DbusmenuServer* server = dbusmenu_server_new((kPath + "/Menu").c_str());
  dbusmenu_server_set_root(server, root);
  g_bus_watch_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                 G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher, nullptr, nullptr,
                                 nullptr);
  g_application_hold(app);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    g_printerr("usage: floor_tray_gio ICON.png\n");
    return 2;
  }
  GApplication* app = g_application_new(FLOOR_APP_ID, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), argv[1]);
  g_unix_signal_add(SIGTERM, on_sigterm, app);
  int status = g_application_run(app, 0, nullptr);
  g_object_unref(app);
  return status;
}
