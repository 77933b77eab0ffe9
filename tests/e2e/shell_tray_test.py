"""The real application under Xvfb on a private session bus (dbus-run-session) with a recording
tray host (shell_tray_watcher.py) and a notification server of its own; the production
origin's sign-in page (tray.html) drives the tray and notification commands:

1. notifications shown by notify, show and batch are listed by get_active with the page's ids;
   cancel, remove_active and cancel_all close them at the service; the permission queries
   answer "granted", a phone-only command is not supported;
2. a tray icon with an icon file, tooltip, title and a page menu is made while no tray host is
   on the bus: the command answers, and the icon registers once a watcher takes its name later
   (the registration comes after it); a second icon of the same id and one with a missing icon
   file are refused;
3. the host reads the icon (a PNG written into the folder the page named, and the pixmap),
   tooltip, title and menu (labels, access key, shortcut, check item, separator, submenu);
   a menu entry chosen over dbusmenu reaches the menu's callback, and a click on the icon
   reaches the tray's callback;
4. a new tooltip and icon are signalled to the host, the left-click rule is published;
5. with no folder of its own the icon file goes to the user's cache folder;
6. hidden, the item leaves the bus and its host; shown, it registers again; closed as a
   resource, it leaves and its icon file goes.
Usage: shell_tray_test.py <application binary>"""

import json
import os
import struct
import sys
import zlib

import shell_common as sc
from tray_common import Lines, entries, tell

WATCHER = os.path.join(sc.HERE, "shell_tray_watcher.py")
SERVER = os.path.join(sc.HERE, "shell_notification_server.py")


def write_png(path, width, height, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + bytes(rgba) * width for _ in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def icon_file(props):
    return os.path.join(props["IconThemePath"], props["IconName"] + ".png")


def main():
    binary = sys.argv[1]
    problems = sc.Problems()
    with sc.session() as s:
        icon_dir = os.path.join(s.tmp, "tray icons")
        icon, icon2 = os.path.join(s.tmp, "icon.png"), os.path.join(s.tmp, "icon2.png")
        write_png(icon, 4, 2, (255, 0, 0, 255))
        write_png(icon2, 3, 3, (0, 255, 0, 255))
        app = s.start(["dbus-run-session", "--", "/usr/bin/python3", WATCHER, "--late", "--",
                       "/usr/bin/python3", SERVER, "--", binary], env=sc.page_env(s, "tray.html"))
        pid = sc.app_pid(app, binary)
        out = Lines(app)
        sc.control(s, step=1, icon=icon, icon2=icon2, iconDir=icon_dir)

        # 1. Notifications.
        notes = sc.wait_for_report(s, "notes")["notes"]
        problems.check(notes["shown"] == [{"ok": None}] * 3, f"shown: {notes['shown']}")
        active = notes["active"].get("ok") or []
        problems.check([(a["id"], a["title"]) for a in active] == [(1, "one"), (2, "two"), (3, "three"), (4, "four")],
                       f"get_active: {notes['active']}")
        problems.check(active[-1:] and active[-1]["extra"] == {"upload": "u4"} and active[0]["body"] == "first",
                       f"get_active records: {active}")
        problems.check([a["id"] for a in notes["activeAfter"].get("ok", [])] == [3, 4],
                       f"after cancel and remove_active: {notes['activeAfter']}")
        problems.check(notes["activeLast"] == {"ok": []}, f"after cancel_all: {notes['activeLast']}")
        problems.check(notes["cancel"] == notes["removeActive"] == notes["cancelAll"] == {"ok": None},
                       f"closing answers: {notes}")
        problems.check(notes["permission"] == [{"ok": "granted"}] * 2, f"permission: {notes['permission']}")
        problems.check(notes["phone"] == {"error": "notifications: list_channels is not supported on this desktop"},
                       f"list_channels: {notes['phone']}")
        # The service's lines travel apart from the page's reports: wait for all of them.
        try:
            sc.wait_for(lambda: len(out.since("NOTIFY")) >= 4 and len(out.since("CLOSE")) >= 4, 60,
                        "the notification service's lines")
        except TimeoutError:
            pass
        shown = {n["summary"]: n["id"] for n in out.since("NOTIFY")}
        closed = sorted(c["id"] for c in out.since("CLOSE"))
        problems.check(sorted(shown) == ["four", "one", "three", "two"], f"notifications shown: {shown}")
        problems.check(closed == sorted(shown.values()), f"closed at the service: {closed} of {shown}")

        # 2. The tray icon, made without a tray host.
        tray = sc.wait_for_report(s, "tray")["tray"]
        created = tray["created"].get("ok")
        problems.check(isinstance(created, list) and created[1] == "main", f"new: {tray['created']}")
        problems.check(tray["again"] == {"error": "a tray icon with the id main exists already"},
                       f"the same id again: {tray['again']}")
        problems.check("error" in tray["badIcon"] and "icon.png.missing" in tray["badIcon"]["error"],
                       f"a missing icon file: {tray['badIcon']}")
        problems.check(created and tray["byId"] == {"ok": created[0]} and tray["noneById"] == {"ok": None},
                       f"get_by_id: {tray}")
        # The watcher comes after the icon: the icon registers once the watcher's name is taken.
        tell(app, "watcher")
        out.next("WATCHING")
        registered = out.next("REGISTERED")
        item = registered["service"]
        problems.check(registered["path"].startswith("/StatusNotifierItem/") and
                       item == registered["sender"] + registered["path"], f"registered as {registered}")
        problems.check(len(out.since("REGISTERED")) == 1, f"registrations: {out.since('REGISTERED')}")

        # 3. What the host reads, and the clicks.
        tell(app, f"props {item}")
        props = out.next("PROPS")
        problems.check((props["Id"], props["Title"], props["Status"], props["Menu"], props["ItemIsMenu"]) ==
                       ("main", "Quorvane uploads", "Active", registered["path"] + "/Menu", True),
                       f"item properties {props}")
        problems.check(props["ToolTip"][2] == "Quorvane", f"tooltip {props['ToolTip']}")
        first_icon = icon_file(props)
        problems.check(os.path.dirname(first_icon) == icon_dir and os.path.exists(first_icon) and
                       open(first_icon, "rb").read(8) == b"\x89PNG\r\n\x1a\n", f"icon file {first_icon}")
        pixmap = props["IconPixmap"]
        problems.check(len(pixmap) == 1 and pixmap[0][:2] == [4, 2] and pixmap[0][2][:4] == [255, 255, 0, 0],
                       f"pixmap {str(pixmap)[:80]}")
        tell(app, f"layout {item}")
        menu = entries(out.next("LAYOUT"))
        problems.check(set(menu) == {"_Open Quorvane", "Pause uploads", "More", "Help"}, f"menu labels {sorted(menu)}")
        if "_Open Quorvane" in menu and "Pause uploads" in menu and "More" in menu:
            problems.check(menu["_Open Quorvane"][1].get("shortcut") == [["Control", "o"]],
                           f"shortcut {menu['_Open Quorvane'][1]}")
            problems.check((menu["Pause uploads"][1].get("toggle-type"), menu["Pause uploads"][1].get("toggle-state"))
                           == ("checkmark", 0), f"check item {menu['Pause uploads'][1]}")
            problems.check(menu["More"][1].get("children-display") == "submenu", f"submenu {menu['More'][1]}")
            tell(app, f"click {item} {menu['_Open Quorvane'][0]}")
            chosen = sc.wait_for_report(s, "menuChosen")["menuChosen"]
            problems.check(chosen == "open", f"menu choice reached the page as {chosen!r}")
            # A check item flips, and the host hears the menu changed.
            tell(app, f"click {item} {menu['Pause uploads'][0]}")
            out.next("SIGNAL", check=lambda v: v["name"] == "LayoutUpdated")
            tell(app, f"layout {item}")
            flipped = entries(out.next("LAYOUT"))
            problems.check(flipped.get("Pause uploads", (0, {}))[1].get("toggle-state") == 1, f"checked {flipped}")
        tell(app, f"activate {item} 10 20")
        event = sc.wait_for_report(s, "trayEvent")["trayEvent"]
        problems.check(event == {"type": "Click", "id": "main", "position": {"x": 10, "y": 20}, "button": "Left",
                                 "buttonState": "Up"}, f"tray event {event}")

        # 4. Changed looks.
        sc.control(s, step=2, icon=icon, icon2=icon2, iconDir=icon_dir)
        changed = sc.wait_for_report(s, "changed")["changed"]
        problems.check(changed[:5] == [{"ok": None}] * 5, f"changes: {changed}")
        problems.check(changed[5] == {"error": f"resource {created[0] + 1000} not found"}, f"unknown rid: {changed[5]}")
        out.next("SIGNAL", check=lambda v: v["name"] == "NewToolTip")
        out.next("SIGNAL", check=lambda v: v["name"] == "NewIcon")
        tell(app, f"props {item}")
        props = out.next("PROPS")
        problems.check((props["ToolTip"][2], props["Title"], props["ItemIsMenu"]) == ("Two uploads left", "", False),
                       f"changed properties {props['ToolTip']} {props['Title']!r} {props['ItemIsMenu']}")
        problems.check(props["IconPixmap"][0][:2] == [3, 3] and os.path.exists(icon_file(props)) and
                       not os.path.exists(first_icon), f"new icon {icon_file(props)}, old one kept: "
                                                       f"{os.path.exists(first_icon)}")

        # 5. The cache folder.
        sc.control(s, step=3, icon=icon, icon2=icon2, iconDir=icon_dir)
        problems.check(sc.wait_for_report(s, "cacheFolder")["cacheFolder"] == {"ok": None}, "set_temp_dir_path null")
        out.next("SIGNAL", check=lambda v: v["name"] == "NewIcon")
        tell(app, f"props {item}")
        props = out.next("PROPS")
        cached = icon_file(props)
        cache_home = s.env.get("XDG_CACHE_HOME") or os.path.join(s.tmp, "home", ".cache")
        problems.check(cached.startswith(os.path.join(cache_home, sc.DATA_FOLDER, "tray-icons") + "/") and
                       os.path.exists(cached) and not os.listdir(icon_dir), f"cached icon {cached}")

        # 6. Hidden, shown, closed.
        sc.control(s, step=4, icon=icon, icon2=icon2, iconDir=icon_dir)
        problems.check(sc.wait_for_report(s, "hidden")["hidden"] == {"ok": None}, "set_visible false")
        out.next("UNREGISTERED", check=lambda v: v["service"] == item)
        sc.control(s, step=5, icon=icon, icon2=icon2, iconDir=icon_dir)
        problems.check(sc.wait_for_report(s, "shown")["shown"] == {"ok": None}, "set_visible true")
        again = out.next("REGISTERED")["service"]
        sc.control(s, step=6, icon=icon, icon2=icon2, iconDir=icon_dir)
        closed = sc.wait_for_report(s, "closed")["closed"]
        problems.check(closed == [{"ok": None}, {"ok": None}, {"error": f"resource {created[0]} not found"}],
                       f"closed: {closed}")
        out.next("UNREGISTERED", check=lambda v: v["service"] == again)
        try:
            sc.wait_for(lambda: not os.path.exists(cached), 10, "the icon file removed")
        except TimeoutError as e:
            problems.append(str(e))

        problems.check(app.proc.poll() is None, "the application ended")
        sc.terminate(app, pid)
        return sc.finish(s, problems, "notifications listed and closed; tray icon registered late, read, "
                                      "clicked, its menu chosen, changed, hidden, shown and closed")


if __name__ == "__main__":
    sys.exit(main())
