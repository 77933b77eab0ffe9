"""A stand-in for the desktop's accessibility bus launcher that never answers: it takes the name
org.a11y.Bus on the session bus (DBUS_SESSION_BUS_ADDRESS) and keeps every GetAddress call
waiting for good. Activated by the session bus from a test's service file; runs under the
system's Python (GObject bindings):
    /usr/bin/python3 accessibility_silent_launcher.py"""

from gi.repository import Gio, GLib

NODE = Gio.DBusNodeInfo.new_for_xml(
    "<node><interface name='org.a11y.Bus'><method name='GetAddress'>"
    "<arg type='s' direction='out'/></method></interface></node>")
held = []  # the calls, kept unanswered


def on_call(connection, sender, path, interface, method, parameters, invocation):
    held.append(invocation)


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.register_object("/org/a11y/bus", NODE.interfaces[0], on_call, None, None)
Gio.bus_own_name_on_connection(bus, "org.a11y.Bus", Gio.BusNameOwnerFlags.NONE, None, None)
GLib.MainLoop().run()
