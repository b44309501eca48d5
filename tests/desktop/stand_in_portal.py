#!/usr/bin/python3
"""A stand-in for xdg-desktop-portal's file chooser, answering as a user would.

    dbus-run-session -- /usr/bin/python3 stand_in_portal.py DIR [--no-portal]

On the session bus it owns org.freedesktop.portal.Desktop and serves
org.freedesktop.portal.FileChooser (OpenFile, SaveFile) at /org/freedesktop/portal/desktop, as
the real portal does: each call gets a request handle at once, and the user's answer comes
later as the handle's org.freedesktop.portal.Request.Response signal. With --no-portal it
owns no name (a session without a portal).

Each call is recorded in DIR/request-N.json (method, parent window, title, options). The answer
is read from DIR/answer.json when the call comes:
    {"response": 0, "uris": ["file:///tmp/a"]}   the user chose (1: cancelled, 2: other)
    {"error": "org.freedesktop.DBus.Error.AccessDenied"}   the call is refused
    {"vanish": true}                              the portal leaves the bus without answering
                                                  (its connection closes; the process and the
                                                  bus stay until its input closes)
    {"hold": true}                                the dialog stays open; when the caller leaves
                                                  the bus (as the real portal then closes the
                                                  dialog), DIR/left-N is written
    "forge": [...] beside any of these             another peer sends a Response with these
                                                  URIs on the same handle first
Prints "ready <bus address>" once it owns its name, and ends when its standard input closes.
"""

import json
import os
import sys
from pathlib import Path

from gi.repository import Gio, GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
XML = """<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SaveFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>"""


def main():
    directory = Path(sys.argv[1])
    with_portal = "--no-portal" not in sys.argv[2:]
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    calls = [0]

    def answer_later(handle, sender, answer):
        def emit():
            results = {}
            if answer.get("uris") is not None:
                results["uris"] = GLib.Variant("as", answer["uris"])
            if "forge" in answer:
                other = Gio.DBusConnection.new_for_address_sync(
                    os.environ["DBUS_SESSION_BUS_ADDRESS"],
                    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                    | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
                other.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response",
                                  GLib.Variant("(ua{sv})", (0, {"uris": GLib.Variant("as", answer["forge"])})))
                other.flush_sync(None)
                other.close_sync(None)
            if answer.get("vanish"):
                # As a portal that crashed: the bus stays, so only the bus's word that the
                # name has gone tells the caller.
                bus.flush_sync(None)  # the request's handle reaches the caller first
                bus.close_sync(None)
                return False
            if answer.get("hold"):
                return False
            bus.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response",
                            GLib.Variant("(ua{sv})", (answer.get("response", 0), results)))
            return False
        GLib.idle_add(emit)

    def watch_caller(sender, n):
        def changed(connection, _sender, _path, _interface, _signal, params):
            name, _old, new = params.unpack()
            if name == sender and new == "":
                (directory / ("left-%d" % n)).write_text(sender)
        bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                             "/org/freedesktop/DBus", sender, Gio.DBusSignalFlags.NONE, changed)

    def on_call(connection, sender, path, interface, method, params, invocation):
        parent, title, options = params.unpack()
        calls[0] += 1
        record = {"method": method, "parent_window": parent, "title": title, "options": options}
        (directory / ("request-%d.json" % calls[0])).write_text(json.dumps(record))
        answer = json.loads((directory / "answer.json").read_text())
        if answer.get("hold"):
            watch_caller(sender, calls[0])
        if "error" in answer:
            invocation.return_dbus_error(answer["error"], "refused by the stand-in")
            return
        token = options.get("handle_token", "t%d" % calls[0])
        handle = "/org/freedesktop/portal/desktop/request/%s/%s" % (
            sender[1:].replace(".", "_"), token)
        invocation.return_value(GLib.Variant("(o)", (handle,)))
        answer_later(handle, sender, answer)

    def on_property(connection, sender, path, interface, name):
        return GLib.Variant("u", 3)

    def ready(*_):
        print("ready " + os.environ["DBUS_SESSION_BUS_ADDRESS"], flush=True)

    if with_portal:
        node = Gio.DBusNodeInfo.new_for_xml(XML)
        bus.register_object(PATH, node.interfaces[0], on_call, on_property, None)
        Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, ready, None)
    else:
        GLib.idle_add(ready)

    def on_input(fd, condition):
        if condition & (GLib.IO_HUP | GLib.IO_ERR) or not os.read(fd, 4096):
            loop.quit()
            return False
        return True

    GLib.io_add_watch(0, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_input)
    loop.run()


if __name__ == "__main__":
    main()
