#!/usr/bin/python3
"""A desktop's status tray, as far as the programs under test can see one: it
owns org.kde.StatusNotifierWatcher on the session bus, says a host is there,
and takes every item that registers. It draws nothing. Runs until SIGTERM."""
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

items = []


def on_call(connection, sender, _path, interface, method, parameters, invocation):
    if method == "RegisterStatusNotifierItem":
        # An item gives its object path (with its sender's bus name) or a bus name.
        (arg,) = parameters.unpack()
        item = sender + arg if arg.startswith("/") else arg
        if item not in items:
            items.append(item)
        connection.emit_signal(None, PATH, interface, "StatusNotifierItemRegistered",
                               GLib.Variant("(s)", (item,)))
    invocation.return_value(None)


def on_property(_connection, _sender, _path, _interface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def main():
    loop = GLib.MainLoop()
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]

    def on_bus(connection, _name):
        connection.register_object(PATH, info, on_call, on_property, None)

    lost = []

    def on_lost(_connection, _name):
        lost.append(True)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, on_bus, None,
                     on_lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()
    if lost:
        sys.exit(f"stand_in_tray: {NAME} is taken or the bus is gone")


if __name__ == "__main__":
    main()
