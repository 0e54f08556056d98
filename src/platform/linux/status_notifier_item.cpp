/*
 * Puts a status-bar icon and its menu on the session bus and keeps it registered with whichever
 * tray is running. The create function exports the item object and the menu server, then watches
 * the tray's bus name; from then on the work happens in callbacks from the main loop. When the
 * name gets an owner, the item registers its path there, and the tray reads the icon through
 * property requests and sends clicks as method calls. The callbacks share one heap-allocated State
 * through a plain pointer, so its destructor has to detach them before the memory goes.
 */
#include "platform/linux/status_notifier_item.h"

#include <cstdio>
#include <vector>

namespace quillmere::platform {
namespace {

// Used as the bus name to watch and also as the interface name in the registration call.
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

// GDBus answers only for what is declared here, so a property added to this text also needs a
// branch in State::property, or reading it ends in an error.
constexpr char kItemXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The icon as the protocol carries pixels: ARGB, 32 bits, network byte order.
GVariant* pixmaps(const RgbaImage& image) {
  // Alpha moves from last to first: the RGBA bytes 10 20 30 FF become FF 10 20 30. Working byte by
  // byte gives network order whatever the machine's own order is. An image without pixels yields
  // an empty array, not an entry of size zero.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (!image.pixels.empty()) {
    std::vector<guint8> argb(image.pixels.size());
    // The bound i + 3 admits whole pixels only: with 8 bytes the loop runs at 0 and 4, and
    // leftover bytes of a partial pixel would stay zero.
    for (size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
      argb[i] = image.pixels[i + 3];
      argb[i + 1] = image.pixels[i];
      argb[i + 2] = image.pixels[i + 1];
      argb[i + 3] = image.pixels[i + 2];
    }
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guint8));
    // The @ passes the ready-made byte array as it is, and the builder takes over its floating
    // reference, so nothing is released here.
    g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(image.width),
                          static_cast<gint32>(image.height), bytes);
  }
  return g_variant_builder_end(&list);
}

GVariant* no_pixmaps() {
  // With no children to infer it from, the element type has to be named.
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

}  // namespace

// Each byte outside the allowed set becomes an underscore, so "main-icon.1" ends in main_icon_1.
// Ids that differ only in such characters, like "a-b" and "a.b", share one path. The id must not
// be empty, since an object path cannot end in a slash.
std::string status_notifier_item_path(const std::string& id) {
  // An object path element holds letters, digits and underscores only.
  std::string element = id;
  for (char& c : element) {
    if (!g_ascii_isalnum(c) && c != '_') c = '_';
  }
  return "/org/ayatana/NotificationItem/" + element;
}

// Has to stay at one address from registration to destruction, because GDBus holds it as callback
// data.
struct StatusNotifierItem::State {
  StatusNotifierItemSpec spec;
  std::string tooltip;
  std::string path;
  GDBusConnection* bus = nullptr;
  DbusmenuServer* menu_server = nullptr;
  guint registration = 0;
  guint watch = 0;
  GCancellable* cancellable = nullptr;
  // What the bus last said of the tray: each change is told once.
  enum class Tray { Unknown, Present, Absent } tray = Tray::Unknown;

  // Also runs when create fails halfway, hence the tests for zero and null. The bus reference goes
  // last because unregistering the object still needs the connection.
  ~State() {
    // A registration call still under way then finishes as cancelled, which tells on_registered
    // not to touch this object.
    if (cancellable != nullptr) g_cancellable_cancel(cancellable);
    if (watch != 0) g_bus_unwatch_name(watch);
    if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
    g_clear_object(&menu_server);
    if (spec.menu != nullptr) g_object_unref(spec.menu);
    g_clear_object(&cancellable);
    g_clear_object(&bus);
  }

  // Returns a new floating value that the caller takes over, or null for a name without a branch.
  GVariant* property(const char* name) const {
    const std::string n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(spec.id.c_str());
    if (n == "Title") return g_variant_new_string(spec.title.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconThemePath") return g_variant_new_string(spec.icon_theme_path.c_str());
    if (n == "IconName") return g_variant_new_string(spec.icon_name.c_str());
    if (n == "IconPixmap") return pixmaps(spec.pixmap);
    if (n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return no_pixmaps();
    if (n == "ToolTip") {
      // The text fills the third field, the tooltip's title; the icon name, pixmaps and
      // description stay empty.
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tooltip.c_str(), "");
    }
    if (n == "ItemIsMenu") return g_variant_new_boolean(spec.item_is_menu);
    if (n == "Menu") return g_variant_new_object_path((path + "/Menu").c_str());
    return nullptr;
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer data) {
    GVariant* value = static_cast<State*>(data)->property(name);
    if (value == nullptr) {
      // GDBus requires the error to be set whenever a getter returns null.
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    }
    return value;
  }

  // Many trays call Activate on a left click whatever ItemIsMenu says; a
  // tray that cannot draw Menu calls ContextMenu, and this process has no
  // toolkit to draw one with. Both bring the window, whose title bar holds
  // the same menu. A middle click or a scroll does nothing.
  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer data) {
    auto* self = static_cast<State*>(data);
    // Answered before the handler runs, so the tray does not wait while the window is brought up.
    // Every method gets this empty reply, including those that do nothing.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string m = method;
    if ((m == "Activate" || m == "ContextMenu") && self->spec.on_activate) self->spec.on_activate();
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // The reply carries nothing of use, so it is only released. A refusal is reported but not
    // retried; the next attempt comes when the watched name gains an owner again.
    if (reply != nullptr) {
      g_variant_unref(reply);
      return;
    }
    // Cancelled: the item is gone, and `data` with it.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      auto* self = static_cast<State*>(data);
      std::fprintf(stderr, "%s: the status tray did not take the icon: %s\n",
                   self->spec.title.c_str(), error->message);
    }
    g_error_free(error);
  }

  // Runs for each new owner of the name, as a tray that has just started knows nothing of items
  // registered with an earlier one.
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<State*>(data);
    self->tray = Tray::Present;
    if (self->spec.on_tray_change) self->spec.on_tray_change(true);
    // By path: the tray takes the sender's name for the item's service.
    g_dbus_connection_call(self->bus, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", self->path.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, self->cancellable, on_registered,
                           self);
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<State*>(data);
    // Not a silent nothing: the user of a desktop without a status tray, or
    // whose panel ended, learns why there is no icon and where the menu is.
    // The program goes on all the same, and registers again when a tray comes.
    if (self->tray == Tray::Unknown) {
      std::fprintf(stderr,
                   "%s: no status tray is running (nothing owns %s on the session bus); the "
                   "menu is in the window's title bar, and the icon appears when a tray starts\n",
                   self->spec.title.c_str(), kWatcherName);
    } else if (self->tray == Tray::Present) {
      std::fprintf(stderr,
                   "%s: the status tray went away; the menu is in the window's title bar, and "
                   "the icon comes back when a tray starts\n",
                   self->spec.title.c_str());
    }
    // Going from Unknown to Absent counts as a change, so a desktop that never had a tray is
    // reported too.
    const bool changed = self->tray != Tray::Absent;
    self->tray = Tray::Absent;
    if (changed && self->spec.on_tray_change) self->spec.on_tray_change(false);
  }
};

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defaulted here, where State is complete, as the unique_ptr needs to delete it.
StatusNotifierItem::~StatusNotifierItem() = default;

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(
    GDBusConnection* bus, StatusNotifierItemSpec spec) {
  using R = Result<std::unique_ptr<StatusNotifierItem>>;
  // Parsed once and kept for the life of the process, since registered objects refer to its
  // interface description.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  // The null entry is the property setter: every property is read-only.
  static const GDBusInterfaceVTable vtable = {
      State::on_method_call, State::on_get_property, nullptr, {}};
  auto state = std::make_unique<State>();
  state->path = status_notifier_item_path(spec.id);
  state->bus = G_DBUS_CONNECTION(g_object_ref(bus));
  // Taken before any return below, because the State destructor drops this reference whenever the
  // menu is set.
  if (spec.menu != nullptr) g_object_ref(spec.menu);
  state->spec = std::move(spec);
  state->tooltip = state->spec.title;
  GError* error = nullptr;
  // The object is exported before the watch starts, so a tray told of the path finds something to
  // read there.
  state->registration = g_dbus_connection_register_object(
      bus, state->path.c_str(), node->interfaces[0], &vtable, state.get(), nullptr, &error);
  if (state->registration == 0) {
    std::string message =
        std::string("the status-bar icon could not be exported: ") + error->message;
    g_error_free(error);
    return R::failure(message);
  }
  // The menu on the same bus as the item: libdbusmenu exports it on the
  // session connection, which is this one.
  state->menu_server = dbusmenu_server_new((state->path + "/Menu").c_str());
  if (state->spec.menu != nullptr) dbusmenu_server_set_root(state->menu_server, state->spec.menu);
  state->cancellable = g_cancellable_new();
  // Comes last: the handlers use the path, the bus and the cancellable, and they run later from
  // the main loop, not inside this call.
  state->watch = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                State::on_watcher_appeared,
                                                State::on_watcher_vanished, state.get(), nullptr);
  return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(state)));
}

// The signal carries no text; a tray reads ToolTip again on hearing it, so the new text is stored
// first. Unchanged text sends nothing.
void StatusNotifierItem::set_tooltip(const std::string& text) {
  if (text == state_->tooltip) return;
  state_->tooltip = text;
  g_dbus_connection_emit_signal(state_->bus, nullptr, state_->path.c_str(),
                                "org.kde.StatusNotifierItem", "NewToolTip", nullptr, nullptr);
}

}  // namespace quillmere::platform
