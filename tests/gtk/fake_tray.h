// A status tray for the tests, as a desktop panel runs one.
#pragma once

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/session_bus.h"

namespace quillmere::gtktest {

// A status tray as a desktop panel runs one: on a bus connection of its own
// it owns org.kde.StatusNotifierWatcher while it runs, and records every item
// that registers with it.
class FakeTray {
 public:
  FakeTray() {
    bus_ = testing::own_session_connection();
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] {
      // Calls to the object come to the context that was current when it
      // was registered: this thread's.
      g_main_context_push_thread_default(context_);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.kde.StatusNotifierWatcher'>"
          "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
          "</interface></node>",
          nullptr);
      g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      ready.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    ready.get_future().wait();
  }
  ~FakeTray() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  FakeTray(const FakeTray&) = delete;
  FakeTray& operator=(const FakeTray&) = delete;

  // Takes the watcher's name (true) or lets it go.
  bool own(bool owned) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        owned ? "RequestName" : "ReleaseName",
        owned ? g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u)
              : g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    return code == 1;  // primary owner, or released
  }

  // (sender, argument) of each registration so far.
  std::vector<std::pair<std::string, std::string>> registered() {
    std::lock_guard lock(mutex_);
    return registered_;
  }

  // All the item's properties, read as the tray reads them.
  GVariant* item_properties(const std::string& sender, const std::string& path) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, sender.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return nullptr;
    GVariant* all = g_variant_get_child_value(reply, 0);
    g_variant_unref(reply);
    return all;
  }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar*, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeTray*>(data);
    const gchar* item = nullptr;
    g_variant_get(parameters, "(&s)", &item);
    {
      std::lock_guard lock(self->mutex_);
      self->registered_.emplace_back(sender, item);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GDBusConnection* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> registered_;
};

}  // namespace quillmere::gtktest
