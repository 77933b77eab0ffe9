"""The tray's bus side alone (tray_item_host.cpp) on a private session bus (dbus-run-session)
with the recording tray host (shell_tray_watcher.py), started after the item:

1. the item registers by its own object path once a watcher appears;
2. the host reads its properties (id, title, tooltip, pixmap in ARGB order, the left-click
   rule, the menu's path) and its menu over dbusmenu (labels, shortcut, separator, check
   entry, submenu with a disabled entry);
3. a menu entry chosen and a click on the icon reach the item's handlers;
4. a new tooltip and a changed menu are signalled and read back;
5. hidden, the item leaves the bus and the watcher drops it; shown, it registers again from a
   new connection; stopped, it leaves for good.
Usage: tray_item_test.py <tray_item_host>"""

import os
import subprocess
import sys
import threading

from tray_common import Lines, entries, tell

HERE = os.path.dirname(os.path.abspath(__file__))
WATCHER = os.path.join(HERE, "shell_tray_watcher.py")


class Program:
    """A program whose stdout is kept line by line (what tray_common.Lines reads)."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=False)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))


def main():
    problems = []

    def check(ok, text):
        if not ok:
            problems.append(text)

    prog = Program(["dbus-run-session", "--", "/usr/bin/python3", WATCHER, "--late", "--", sys.argv[1]])
    out = Lines(prog)
    try:
        # 1. Late registration.
        tell(prog, "watcher")
        registered = out.next("REGISTERED")
        item, path = registered["service"], registered["path"]
        check(path.startswith("/StatusNotifierItem/") and item == registered["sender"] + path,
              f"registered as {registered}")

        # 2. What the host reads.
        tell(prog, f"props {item}")
        props = out.next("PROPS")
        check((props["Id"], props["Title"], props["Status"], props["ItemIsMenu"], props["Menu"],
               props["IconName"], props["IconThemePath"]) ==
              ("host", "Tray host", "Active", True, path + "/Menu", "host-icon", "/nowhere"), f"properties {props}")
        check(props["ToolTip"] == ["", [], "Hello", ""], f"tooltip {props['ToolTip']}")
        check(props["IconPixmap"] == [[2, 1, [255, 255, 0, 0, 128, 0, 0, 255]]], f"pixmap {props['IconPixmap']}")
        tell(prog, f"layout {item}")
        layout = out.next("LAYOUT")
        menu = entries(layout)
        check([c[0] for c in layout[2]] == [2, 4, 3, 5], f"top-level entries {layout}")
        check(layout[2][1][1] == {"type": "separator"}, f"separator {layout[2][1]}")
        check(menu.get("_Open", (0, {}))[1].get("shortcut") == [["Control", "o"]], f"open {menu.get('_Open')}")
        check(menu.get("Paused", (0, {}))[1].get("toggle-state") == 0, f"check entry {menu.get('Paused')}")
        check(menu.get("More", (0, {}))[1].get("children-display") == "submenu", f"submenu {menu.get('More')}")
        check(menu.get("Unavailable", (0, {}))[1].get("enabled") is False, f"disabled {menu.get('Unavailable')}")

        # 3. Choices and clicks.
        tell(prog, f"click {item} 2")
        check(out.next("CHOSEN") == 2, "menu choice")
        tell(prog, f"activate {item} 7 9")
        click = out.next("CLICK")
        check(click == {"button": "Left", "x": 7, "y": 9}, f"icon click {click}")

        # 4. Changes.
        tell(prog, "child tooltip Two left")
        out.next("SIGNAL", check=lambda v: v["name"] == "NewToolTip")
        tell(prog, "child check")
        out.next("SIGNAL", check=lambda v: v["name"] == "LayoutUpdated")
        tell(prog, f"props {item}")
        check(out.next("PROPS")["ToolTip"][2] == "Two left", "new tooltip")
        tell(prog, f"layout {item}")
        check(entries(out.next("LAYOUT")).get("Paused", (0, {}))[1].get("toggle-state") == 1, "check entry flipped")

        # 5. Hidden, shown, stopped.
        tell(prog, "child hide")
        out.next("UNREGISTERED", check=lambda v: v["service"] == item)
        tell(prog, "child show")
        again = out.next("REGISTERED")["service"]
        check(again != item, f"registered again as {again}")
        tell(prog, "child stop")
        out.next("UNREGISTERED", check=lambda v: v["service"] == again)
        tell(prog, "child show")
        tell(prog, f"props {again}")
        gone = out.next("DONE", check=lambda v: v["command"] == "GetAll")
        check("error" in gone, f"a stopped item answered: {gone}")
    except (TimeoutError, RuntimeError) as e:
        problems.append(str(e))
    finally:
        prog.proc.stdin.close()
        try:
            prog.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            prog.proc.kill()
    if problems:
        print("FAILED:\n  " + "\n  ".join(problems))
        print("output:\n  " + "\n  ".join(prog.lines))
        return 1
    print("ok: registered late, read, chosen, clicked, changed, hidden, shown and stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
