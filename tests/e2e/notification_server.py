"""A desktop notification server for tests, on the session bus named by DBUS_SESSION_BUS_ADDRESS:
it notes every notification as a JSON line in the file given as argv[1] and, for one that
offers the default action, "clicks" it a moment later (the ActionInvoked signal). Prints
"READY" once it owns the name. With --markup it also has the "body-markup" capability. Runs
under the system's Python (GObject bindings):
    /usr/bin/python3 notification_server.py <record file> [--markup]"""

import json
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


def main():
    record_path = sys.argv[1]
    capabilities = ["actions", "body"] + (["body-markup"] if "--markup" in sys.argv[2:] else [])
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    next_id = [1]

    def emit(conn, signal, params):
        conn.emit_signal(None, PATH, NAME, signal, params)
        return False

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (capabilities,)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("test-notifications", "tests", "1", "1.2")))
        elif method == "CloseNotification":
            (nid,) = params.unpack()
            invocation.return_value(None)
            GLib.idle_add(emit, conn, "NotificationClosed", GLib.Variant("(uu)", (nid, 3)))
        elif method == "Notify":
            app, _replaces, icon, summary, body, actions, hints, _timeout = params.unpack()
            nid = next_id[0]
            next_id[0] += 1
            with open(record_path, "a") as f:
                f.write(json.dumps({"id": nid, "app": app, "summary": summary, "body": body,
                                    "actions": actions, "icon": icon,
                                    "hints": {k: v for k, v in hints.items() if isinstance(v, str)}}) + "\n")
            invocation.return_value(GLib.Variant("(u)", (nid,)))
            if "default" in actions[0::2]:
                GLib.timeout_add(300, emit, conn, "ActionInvoked", GLib.Variant("(us)", (nid, "default")))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_bus(conn, _name):
        conn.register_object(PATH, node.interfaces[0], on_call, None, None)

    def on_name(_conn, _name):
        print("READY", flush=True)

    def on_lost(_conn, _name):
        sys.exit("the notification server's name was taken")

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
