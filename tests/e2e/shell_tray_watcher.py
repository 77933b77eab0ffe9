#!/usr/bin/python3
"""A recording tray host for the end-to-end tests: a StatusNotifierWatcher
(org.kde.StatusNotifierWatcher) on the session bus that prints what the tray icons do and acts
on them as a tray host would. It runs the program given after "--" (with a standard input that
stays open), ends with it, and ends it when its own standard input closes. Needs the GObject
bindings: run it with /usr/bin/python3.

An item registers by a bus name (its objects at /StatusNotifierItem, its menu at /MenuBar) or
by its object path (its menu where its Menu property says); the item is then known as
"<sender><path>" (e.g. ":1.5/StatusNotifierItem/1"), the service the lines and commands name.

Printed lines (JSON after the word):
  WATCHING {"name"}                    the watcher's name is this program's (at start, or with
                                       --late after "watcher")
  REGISTERED {"service", "sender", "path"}  an item registered itself
  UNREGISTERED {"service"}             a registered item's connection or name left the bus
  SIGNAL {"name", "sender"}            an item's signal (NewIcon, NewToolTip, LayoutUpdated, ...)
  PROPS {...}                          answer to "props": the item's properties (IconPixmap as
                                       [[width, height, bytes], ...], ToolTip as its 4 fields)
  LAYOUT [id, {props}, [children]]     answer to "layout": the menu's layout
  DONE {"command", "error"?}           after "click", "activate"
Lines on standard input:
  watcher                  takes the watcher's name now (with --late it is not taken at start)
  props <service>          reads every property of the item
  layout <service>         reads its menu (GetLayout of the root, all levels)
  click <service> <id>     sends the menu entry's "clicked" event
  activate <service> <x> <y>   a primary click on the icon
  child <text>             writes the text as a line to the program's standard input
Usage: shell_tray_watcher.py [--late] -- <program> [args...]"""

import ctypes
import json
import os
import signal
import subprocess
import sys

from gi.repository import Gio, GLib

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


def out(word, value):
    # One write for the whole line: the tray host it starts writes its own lines to the same
    # stream, and a line written in pieces (as print does when output is unbuffered) can take
    # one of the host's into its middle.
    sys.stdout.write(word + " " + json.dumps(value) + "\n")
    sys.stdout.flush()


def plain(value):
    """A GVariant's value in JSON's terms (byte arrays as lists of numbers)."""
    if isinstance(value, GLib.Variant):
        value = value.unpack()
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, bytes):
        return list(value)
    return value


class Watcher:
    def __init__(self, argv, late):
        self.argv = argv
        self.late = late
        self.loop = GLib.MainLoop()
        self.bus = None
        self.items = {}  # service -> (bus name, object path), while registered
        self.known = {}  # the same, also for those that left
        self.watches = {}  # bus name -> name watch id
        self.child = None
        self.status = 1
        self.owning = False
        self.pending = b""

    def on_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            if service.startswith("/"):
                name, item_path, key = sender, service, sender + service
            else:
                name, item_path, key = service, "/StatusNotifierItem", service
            out("REGISTERED", {"service": key, "sender": sender, "path": item_path})
            self.items[key] = self.known[key] = (name, item_path)
            if name not in self.watches:
                self.watches[name] = Gio.bus_watch_name_on_connection(
                    conn, name, Gio.BusNameWatcherFlags.NONE, None, self.on_vanished)
            conn.emit_signal(None, PATH, NAME, "StatusNotifierItemRegistered", GLib.Variant("(s)", (key,)))
            invocation.return_value(None)
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)

    def on_get(self, conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", sorted(self.items))
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def on_vanished(self, conn, name):
        watch = self.watches.pop(name, None)
        if watch is None:
            return
        Gio.bus_unwatch_name(watch)
        for key in [k for k, (n, _) in self.items.items() if n == name]:
            del self.items[key]
            out("UNREGISTERED", {"service": key})

    def on_signal(self, conn, sender, path, iface, name, params):
        if iface in ("org.kde.StatusNotifierItem", "com.canonical.dbusmenu"):
            out("SIGNAL", {"name": name, "sender": sender})

    def own(self):
        if self.owning:
            return
        self.owning = True
        node = Gio.DBusNodeInfo.new_for_xml(XML)
        self.bus.register_object(PATH, node.interfaces[0], self.on_call, self.on_get, None)
        Gio.bus_own_name_on_connection(self.bus, NAME, Gio.BusNameOwnerFlags.NONE,
                                       lambda _conn, name: out("WATCHING", {"name": name}), None)

    def call(self, service, path, iface, method, args, reply_type, done):
        def finish(conn, result):
            try:
                done(conn.call_finish(result))
            except GLib.Error as e:
                out("DONE", {"command": method, "error": e.message})
        self.bus.call(service, path, iface, method, args, GLib.VariantType(reply_type) if reply_type else None,
                      Gio.DBusCallFlags.NONE, 10000, None, finish)

    def on_input(self, fd, condition):
        # Read from the descriptor itself: a buffered reader could keep a second line that
        # arrived with the first out of the watch's sight.
        data = os.read(fd, 65536) if condition & GLib.IO_IN else b""
        if not data:
            self.end_child()
            return False
        self.pending += data
        while b"\n" in self.pending:
            line, self.pending = self.pending.split(b"\n", 1)
            self.command(line.decode() + "\n")
        return True

    def command(self, line):
        words = line.split()
        if not words or not self.bus:
            return
        if words[0] == "watcher":
            self.own()
        elif words[0] == "child":
            self.child.stdin.write((line.split(None, 1)[1] if len(words) > 1 else "\n").encode())
            self.child.stdin.flush()
        elif words[0] in ("props", "layout", "click", "activate"):
            name, item_path = self.known.get(words[1], (words[1], "/StatusNotifierItem"))
            if words[0] == "props":
                self.call(name, item_path, "org.freedesktop.DBus.Properties", "GetAll",
                          GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})",
                          lambda v: out("PROPS", plain(v[0])))
            elif words[0] == "activate":
                self.call(name, item_path, "org.kde.StatusNotifierItem", "Activate",
                          GLib.Variant("(ii)", (int(words[2]), int(words[3]))), None,
                          lambda v: out("DONE", {"command": "activate"}))
            else:
                self.with_menu(name, item_path, words)

    def with_menu(self, name, item_path, words):
        """layout and click, on the menu the item's Menu property names."""
        def menu_call(menu_path):
            if words[0] == "layout":
                self.call(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))",
                          lambda v: out("LAYOUT", plain(v[1])))
            else:
                self.call(name, menu_path, "com.canonical.dbusmenu", "Event",
                          GLib.Variant("(isvu)", (int(words[2]), "clicked", GLib.Variant("i", 0), 0)), None,
                          lambda v: out("DONE", {"command": "click"}))
        if item_path == "/StatusNotifierItem":
            return menu_call("/MenuBar")
        self.call(name, item_path, "org.freedesktop.DBus.Properties", "Get",
                  GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)",
                  lambda v: menu_call(v[0]))

    def end_child(self):
        if self.child and self.child.poll() is None:
            self.child.terminate()

    def on_child(self, _pid, status):
        self.status = os.waitstatus_to_exitcode(status) if status >= 0 else 1
        self.loop.quit()

    def run(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.bus.signal_subscribe(None, None, None, None, None, Gio.DBusSignalFlags.NONE, self.on_signal)
        if not self.late:
            self.own()

        def die_with_parent():
            ctypes.CDLL("libc.so.6").prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
        self.child = subprocess.Popen(self.argv, stdin=subprocess.PIPE, preexec_fn=die_with_parent)
        GLib.child_watch_add(GLib.PRIORITY_DEFAULT, self.child.pid, self.on_child)
        GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, self.on_input)
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: (self.end_child(), True)[1])
        self.loop.run()
        return self.status


if __name__ == "__main__":
    if "--" not in sys.argv:
        print(__doc__)
        sys.exit(2)
    options = sys.argv[1:sys.argv.index("--")]
    sys.exit(Watcher(sys.argv[sys.argv.index("--") + 1:], "--late" in options).run())
