#pragma once
// A connection of its own to the session bus, as another program on the
// desktop (a panel, a notification service) has one: names it owns and calls
// it answers are not the process's shared connection's.

#include <gio/gio.h>

namespace quillmere::testing {

// Null when the bus cannot be reached; the caller unrefs it.
inline GDBusConnection* own_session_connection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return bus;
}

}  // namespace quillmere::testing
