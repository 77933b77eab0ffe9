#!/usr/bin/python3
"""A desktop notification server for the end-to-end tests, on the session bus
(org.freedesktop.Notifications, with the "actions" and "body" capabilities). It prints one line
"NOTIFY <JSON>" for every notification (app_name, summary, body, actions, id) and
"CLOSE {"id": <id>}" for every CloseNotification, emits
ActionInvoked(<id>, "default") for every line "click <id>" on its standard input, and runs the
program given after "--" once it owns the name; it ends with that program (or ends the program
when its own standard input closes). With --notify-delay SECONDS it answers Notify only that
long after the call (the line comes at once). Needs the GObject bindings: run it with
/usr/bin/python3.
Usage: shell_notification_server.py [--notify-delay SECONDS] -- <program> [args...]"""

import ctypes
import json
import os
import signal
import subprocess
import sys

from gi.repository import Gio, GLib

from notification_server import NAME, PATH, XML



def line(word, value):
    """One line on standard output, written in one piece: the programs this one starts and the
    one that started it write to the same stream, and a line written in pieces (as print does
    when output is unbuffered) can take one of theirs into its middle."""
    sys.stdout.write(word + " " + json.dumps(value) + "\n")
    sys.stdout.flush()

class Server:
    def __init__(self, argv, notify_delay=0.0):
        self.argv = argv
        self.notify_delay = notify_delay
        self.loop = GLib.MainLoop()
        self.next_id = 1
        self.child = None
        self.status = 1
        self.bus = None

    def on_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("qv-test", "quorvane", "1", "1.2")))
        elif method == "Notify":
            app_name, replaces, _icon, summary, body, actions, hints, _timeout = params.unpack()
            nid = replaces or self.next_id
            self.next_id = max(self.next_id, nid) + 1
            line("NOTIFY", {"id": nid, "app_name": app_name, "summary": summary, "body": body,
                            "actions": actions, "desktop_entry": hints.get("desktop-entry")})
            answer = GLib.Variant("(u)", (nid,))
            if self.notify_delay > 0:
                GLib.timeout_add(int(self.notify_delay * 1000), lambda: invocation.return_value(answer))
            else:
                invocation.return_value(answer)
        elif method == "CloseNotification":
            (nid,) = params.unpack()
            line("CLOSE", {"id": nid})
            conn.emit_signal(None, PATH, NAME, "NotificationClosed", GLib.Variant("(uu)", (nid, 3)))
            invocation.return_value(None)

    def on_bus(self, conn, _name):
        self.bus = conn
        node = Gio.DBusNodeInfo.new_for_xml(XML)
        conn.register_object(PATH, node.interfaces[0], self.on_call, None, None)

    def on_name(self, _conn, _name):
        def die_with_parent():
            ctypes.CDLL("libc.so.6").prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
        self.child = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
        GLib.child_watch_add(GLib.PRIORITY_DEFAULT, self.child.pid, self.on_child)

    def on_child(self, _pid, status):
        self.status = os.waitstatus_to_exitcode(status) if status >= 0 else 1
        self.loop.quit()

    def on_input(self, source, condition):
        line = source.readline() if condition & GLib.IO_IN else ""
        if not line:
            self.end_child()
            return False
        words = line.split()
        if len(words) == 2 and words[0] == "click" and self.bus:
            self.bus.emit_signal(None, PATH, NAME, "ActionInvoked", GLib.Variant("(us)", (int(words[1]), "default")))
        return True

    def end_child(self):
        if self.child and self.child.poll() is None:
            self.child.terminate()

    def run(self):
        Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, self.on_bus, self.on_name, None)
        GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, self.on_input)
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: (self.end_child(), True)[1])
        self.loop.run()
        return self.status


if __name__ == "__main__":
    if "--" not in sys.argv:
        print(__doc__)
        sys.exit(2)
    options = sys.argv[1:sys.argv.index("--")]
    delay = float(options[options.index("--notify-delay") + 1]) if "--notify-delay" in options else 0.0
    sys.exit(Server(sys.argv[sys.argv.index("--") + 1:], delay).run())
