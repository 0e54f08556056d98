// A notification service for the tests, as a desktop runs one: on a bus
// connection of its own it owns org.freedesktop.Notifications, records every
// notification it is asked to show, and answers for the user (an action
// chosen, the notification closed).
#pragma once

#include <gio/gio.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/session_bus.h"

namespace quillmere::testing {

// Runs a private GLib main loop on its own thread, where on_call answers each D-Bus method call
// while the test thread reads the records and plays the user. The constructor registers the object
// on that thread, waits for it, and only then asks for the bus name. Notify and CloseNotification
// append to shown_ and closed_ under mutex_, and tests get copies of both. invoke and dismiss go
// the other way, sending signals from the calling thread. A test should check owned() before
// relying on the rest.
class FakeNotifications {
 public:
  struct Shown {
    uint32_t id = 0;
    std::string app_name, app_icon, summary, body;
    std::vector<std::string> actions;          // key, label, key, label, …
    std::map<std::string, std::string> hints;  // the string hints
    // The caller's bus name as on_call received it, which tells apart connections that send
    // notifications.
    std::string sender;
  };

  // The service has these capabilities ("actions", "body-markup", …).
  explicit FakeNotifications(std::vector<std::string> capabilities = {"actions", "body",
                                                                      "body-images"})
      : capabilities_(std::move(capabilities)) {
    bus_ = testing::own_session_connection();
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] {
      // Registration binds callbacks to the thread-default context of the registering thread, so
      // this push must come first for on_call to run in this loop. It also makes this thread the
      // context's owner, which the destructor relies on.
      g_main_context_push_thread_default(context_);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.Notifications'>"
          "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
          "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
          "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
          "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
          "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
          "<arg type='u' direction='out'/></method>"
          "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
          "<method name='GetServerInformation'><arg type='s' direction='out'/>"
          "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
          "<arg type='s' direction='out'/></method>"
          "</interface></node>",
          nullptr);
      g_dbus_connection_register_object(bus_, kPath, node->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      // The registration keeps its own reference to the interface description, so the parsed node
      // can go now.
      g_dbus_node_info_unref(node);
      ready.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    // The thread holds a reference to the local promise, so the constructor must not leave before
    // it is set. Waiting also ensures the object is registered before the name is requested, so
    // whoever finds the name finds the object too.
    ready.get_future().wait();
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint32 code = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &code);
      g_variant_unref(reply);
    }
    // A failed call leaves code at 0, so owned_ is true only when the bus answered 1.
    owned_ = code == 1;
  }
  ~FakeNotifications() {
    // The thread has owned the context since its push, so the quit is queued there instead of
    // running here. It takes effect even if the loop has not started yet.
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // The join comes before any release, because on_call uses this object, the connection and the
    // loop's context.
    thread_.join();
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  // Whether it owns the service's name.
  bool owned() const { return owned_; }

  std::vector<Shown> shown() {
    // on_call may be appending on the loop's thread, so the list is copied while the lock is held.
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<uint32_t> closed_by_caller() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // The user chose the action of that key ("default": the notification itself).
  void invoke(uint32_t id, const std::string& key) {
    // The id is not checked against shown_, so a test can also send an action for a notification
    // that was never shown.
    emit("ActionInvoked", g_variant_new("(us)", id, key.c_str()));
  }
  // The user dismissed it.
  void dismiss(uint32_t id) { emit("NotificationClosed", g_variant_new("(uu)", id, 2u)); }

 private:
  static constexpr char kName[] = "org.freedesktop.Notifications";
  static constexpr char kPath[] = "/org/freedesktop/Notifications";

  void emit(const char* signal, GVariant* parameters) {
    // With no destination the signal is broadcast to every subscriber. The call takes over the
    // floating parameters, so callers don't unref them. The flush after it pushes the signal out
    // before the test goes on.
    g_dbus_connection_emit_signal(bus_, nullptr, kPath, kName, signal, parameters, nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeNotifications*>(data);
    const std::string name = method;
    if (name == "GetCapabilities") {
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
      for (const auto& c : self->capabilities_) g_variant_builder_add(&list, "s", c.c_str());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
    } else if (name == "Notify") {
      Shown s;
      const char *app_name, *app_icon, *summary, *body;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariantIter *actions, *hints;
      // The &s strings point into parameters and are copied below, while the two iterators are
      // allocated and must be freed.
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &replaces, &app_icon, &summary,
                    &body, &actions, &hints, &timeout);
      s.app_name = app_name;
      s.app_icon = app_icon;
      s.summary = summary;
      s.body = body;
      s.sender = sender;
      const char* action = nullptr;
      while (g_variant_iter_next(actions, "&s", &action)) s.actions.emplace_back(action);
      const char* key = nullptr;
      GVariant* value = nullptr;
      // g_variant_iter_next hands over a new reference to each value, so it is dropped on every
      // round, including for hints that are not strings and are skipped.
      while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
          s.hints[key] = g_variant_get_string(value, nullptr);
        }
        g_variant_unref(value);
      }
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      {
        std::lock_guard lock(self->mutex_);
        // Ids follow the order of arrival from 1: with two entries already stored, the next gets
        // 3. The id is set before the copy is stored, so the record and the reply agree.
        s.id = static_cast<uint32_t>(self->shown_.size()) + 1;
        self->shown_.push_back(s);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", s.id));
    } else if (name == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      {
        std::lock_guard lock(self->mutex_);
        self->closed_.push_back(id);
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      // The caller gets its reply first, then the signal with reason 3, where dismiss sends 2. The
      // lock is already released by then.
      self->emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
    } else {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "fake", "quillmere tests", "1", "1.2"));
    }
  }

  std::vector<std::string> capabilities_;
  GDBusConnection* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  bool owned_ = false;
  // Guards shown_ and closed_, which the loop's thread writes and the test's thread reads.
  std::mutex mutex_;
  std::vector<Shown> shown_;
  std::vector<uint32_t> closed_;
};

}  // namespace quillmere::testing
