/*
 * Shows a notification through the session bus and, where the service supports actions, waits for
 * the user's answer. show_notification first asks for the service's capabilities, which decide
 * whether buttons are sent and whether the body is escaped, then subscribes to signals, sends
 * Notify and runs a GLib main loop. The callbacks share one Waiting on its stack: each records
 * what happened and quits the loop. Subscription and sources must therefore be gone before the
 * function returns.
 */
#include "desktop_notification.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>

#include <string_view>
#include <vector>

namespace quillmere::applescript {

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
// Bounds each single D-Bus call; the wait for the user has its own timer.
constexpr int kCallTimeoutMs = 10000;
// The action a click on the notification itself invokes, and the button's.
constexpr char kDefaultAction[] = "default";
constexpr char kOpenAction[] = "open";

// Filled in by show_notification and changed by the callbacks while the loop runs. The id must be
// set before the loop starts, because signals are matched against it.
struct Waiting {
  GMainLoop* loop = nullptr;
  guint32 id = 0;
  guint timer = 0;  // until the wait is over
  bool opened = false;
  bool ending = false;  // a signal asked this program to end
};

// The subscription names no member, so other signals of the interface arrive too, as may those
// about other notifications; both are ignored. The type is checked before unpacking because
// g_variant_get requires a matching format. A close of this notification ends the wait and leaves
// opened as it was.
void on_service_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* name, GVariant* parameters, gpointer data) {
  auto* w = static_cast<Waiting*>(data);
  const std::string_view signal = name;
  guint32 id = 0;
  if (signal == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    const char* key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &key);
    if (id != w->id) return;
    const std::string_view action = key;
    if (action != kDefaultAction && action != kOpenAction) return;
    w->opened = true;
  } else if (signal == "NotificationClosed" &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    if (id != w->id) return;
  } else {
    return;
  }
  g_main_loop_quit(w->loop);
}

gboolean on_end_signal(gpointer data) {
  auto* w = static_cast<Waiting*>(data);
  w->ending = true;
  g_main_loop_quit(w->loop);
  // Keeps the source alive, so that its id is still valid for the removal at the end and a second
  // signal does not cut off the closing of the notification.
  return G_SOURCE_CONTINUE;
}

gboolean on_wait_over(gpointer data) {
  auto* w = static_cast<Waiting*>(data);
  // Returning G_SOURCE_REMOVE destroys the source, so the id is cleared to keep show_notification
  // from removing it again.
  w->timer = 0;
  g_main_loop_quit(w->loop);
  return G_SOURCE_REMOVE;
}

// Returns a reply the caller must unref, or null with *error set. A reply of another type than
// reply_type counts as a failure too. Floating parameters are consumed by the call.
GVariant* call(GDBusConnection* bus, const char* method, GVariant* parameters,
               const char* reply_type, std::string* error) {
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, kService, method, parameters,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                kCallTimeoutMs, nullptr, &e);
  if (reply == nullptr) {
    *error = std::string("the notification service did not answer ") + method + ": " + e->message;
    g_error_free(e);
  }
  return reply;
}

std::string file_uri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri != nullptr ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace

std::string notification_summary(const Notification& notification,
                                 const std::string& application_name) {
  // With the title "Build" and the subtitle "Done" the result is "Build · Done". If the title
  // equals the application name, only "Done" is left, and with no subtitle either, the application
  // name is used after all.
  std::string summary = notification.title == application_name ? std::string() : notification.title;
  if (!notification.subtitle.empty()) {
    summary += (summary.empty() ? "" : " \u00b7 ") + notification.subtitle;
  }
  return summary.empty() ? application_name : summary;
}

NotificationOutcome show_notification(const Notification& notification,
                                      const NotificationLook& look,
                                      std::chrono::milliseconds wait) {
  NotificationOutcome outcome;
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (bus == nullptr) {
    outcome.error = std::string("no session bus to show the notification on: ") + e->message;
    g_error_free(e);
    return outcome;
  }

  GVariant* reply = call(bus, "GetCapabilities", nullptr, "(as)", &outcome.error);
  if (reply == nullptr) {
    g_object_unref(bus);
    return outcome;
  }
  bool actions = false, markup = false;
  {
    GVariantIter* it = nullptr;
    const char* capability = nullptr;
    g_variant_get(reply, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &capability)) {
      actions = actions || std::string_view(capability) == "actions";
      markup = markup || std::string_view(capability) == "body-markup";
    }
    g_variant_iter_free(it);
    g_variant_unref(reply);
  }

  GVariantBuilder action_list;
  g_variant_builder_init(&action_list, G_VARIANT_TYPE("as"));
  if (actions) {
    // The list holds pairs of key and label, so this sends four strings: default, Open, open,
    // Open.
    for (const char* key : {kDefaultAction, kOpenAction}) {
      g_variant_builder_add(&action_list, "s", key);
      g_variant_builder_add(&action_list, "s", "Open");
    }
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The desktop's settings for the program apply to its notifications.
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string(look.desktop_entry.c_str()));
  if (!look.image_path.empty() && g_file_test(look.image_path.c_str(), G_FILE_TEST_IS_REGULAR)) {
    if (std::string uri = file_uri(look.image_path); !uri.empty()) {
      g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(uri.c_str()));
    }
  }
  const std::string icon = look.icon_path.empty() ? std::string() : file_uri(look.icon_path);
  // A service that reads markup would take a prompt's "<" or "&" for it.
  gchar* body = markup ? g_markup_escape_text(notification.text.c_str(), -1)
                       : g_strdup(notification.text.c_str());
  const std::string summary = notification_summary(notification, look.application_name);

  Waiting waiting;
  waiting.loop = g_main_loop_new(nullptr, FALSE);
  // Before the notification exists, so that no answer comes before it is listened for.
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, kService, kService, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_service_signal,
      &waiting, nullptr);
  // Also before it: a stop asked for once the notification is up but before
  // the handlers were in place would end this program and leave the "Open"
  // behind on the screen.
  std::vector<guint> signals;
  // Without actions there is no wait and the loop never runs, so the handlers could not be served;
  // the signals then keep their usual effect.
  if (actions) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      signals.push_back(g_unix_signal_add(sig, on_end_signal, &waiting));
    }
  }
  reply = call(bus, "Notify",
               g_variant_new("(susssasa{sv}i)", look.application_name.c_str(), 0u, icon.c_str(),
                             summary.c_str(), body, &action_list, &hints, -1),
               "(u)", &outcome.error);
  g_free(body);
  if (reply != nullptr) {
    // Signals that arrived during the blocking call are dispatched only once the loop runs, so
    // even an early answer is compared with the right id.
    g_variant_get(reply, "(u)", &waiting.id);
    g_variant_unref(reply);
    if (actions) {
      waiting.timer = g_timeout_add(static_cast<guint>(wait.count()), on_wait_over, &waiting);
      g_main_loop_run(waiting.loop);
      // Still set when something other than the timeout ended the wait.
      if (waiting.timer != 0) g_source_remove(waiting.timer);
      // An "Open" nobody would act on is not left on the screen.
      if (waiting.ending) {
        // A failed close is not reported, since the notification itself was shown.
        std::string ignored;
        if (GVariant* closed =
                call(bus, "CloseNotification", g_variant_new("(u)", waiting.id), "()", &ignored)) {
          g_variant_unref(closed);
        }
      }
      // A request to end wins over a click that came in during the same wait.
      outcome.opened = waiting.opened && !waiting.ending;
    }
  }
  // These sources and the subscription hold the address of the local Waiting, so they go before it
  // does.
  for (guint source : signals) g_source_remove(source);
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_main_loop_unref(waiting.loop);
  g_object_unref(bus);
  return outcome;
}

}  // namespace quillmere::applescript
