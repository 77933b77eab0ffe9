"""The real application as a new user meets it on a fresh home folder, under Xvfb with a
window manager, on a private session bus whose notification server answers Notify only after
8 s:

1. the launcher: one desktop entry, visible in the menus, that desktop-file-validate accepts and
   that gio launch starts (a second launch, handed to the running instance); the icons in the
   user's hicolor theme at the sizes the bundle has; the window's WM_CLASS is the entry's
   StartupWMClass and its _NET_WM_ICON holds the bundle's icon sizes;
2. the web view keeps the page's data (cookies and local storage among it) in the
   application's own XDG folders;
3. while the notification waits for the slow service, a small command's round trip stays far
   below the service's 8 s, and the notification is then answered;
4. the geometry, once it has settled, is in the window-state file; the X server is killed under
   the application, which ends through its exit work (status 1, socket file removed);
5. on a new X server the next start opens the window where it was; closing (hiding) the window
   writes the state file too.
Usage: shell_desktop_test.py <application binary>"""

import json
import os
import signal
import subprocess
import sys
import time

import shell_common as sc

SERVER = os.path.join(sc.HERE, "shell_notification_server.py")
ENTRY_ID = "app.quorvane.desktop.desktop"
ICON_NAME = "app.quorvane.desktop"
SLOW_SERVICE_S = 8
# A round trip counts as answered at once well below the service's wait.
ROUND_TRIP_LIMIT_MS = 2000


def run(s, argv, timeout=60):
    return subprocess.run(argv, env=s.env, capture_output=True, text=True, timeout=timeout)


def saved_main(s):
    try:
        with open(sc.window_state_path(s)) as f:
            return json.load(f).get("main")
    except (OSError, ValueError):
        return None


def check_launcher(s, problems, home, pid):
    entry = os.path.join(home, ".local", "share", "applications", ENTRY_ID)
    text = sc.wait_for(lambda: os.path.exists(entry) and open(entry).read(), 30, "the desktop entry")
    lines = text.splitlines()
    problems.check("NoDisplay=true" not in lines and f"Icon={ICON_NAME}" in lines and
                   f"StartupWMClass={ICON_NAME}" in lines and any(l.startswith("Categories=") for l in lines),
                   f"the launcher entry: {text!r}")
    entries = os.listdir(os.path.dirname(entry))
    problems.check(entries == [ENTRY_ID], f"desktop entries written: {entries}")
    valid = run(s, ["desktop-file-validate", entry])
    problems.check(valid.returncode == 0 and valid.stdout + valid.stderr == "",
                   f"desktop-file-validate: {valid.returncode} {valid.stdout}{valid.stderr}")
    hicolor = os.path.join(home, ".local", "share", "icons", "hicolor")
    for size in ("32x32", "128x128", "256x256"):
        problems.check(os.path.isfile(os.path.join(hicolor, size, "apps", ICON_NAME + ".png")),
                       f"no {size} icon in the user's hicolor theme")
    # Started the way a menu starts it: handed over to this instance, which stays.
    launched = s.start(["gio", "launch", entry])
    problems.check(launched.proc.wait(timeout=60) == 0, "gio launch of the entry failed")

    wid = sc.wait_for(lambda: sc.visible_windows(s, pid), 30, "the window")[0]
    wm_class = run(s, ["xprop", "-id", wid, "WM_CLASS"]).stdout.strip()
    problems.check(wm_class == f'WM_CLASS(STRING) = "{ICON_NAME}", "{ICON_NAME}"', f"window class: {wm_class}")
    icon = run(s, ["xprop", "-len", "4000000", "-id", wid, "_NET_WM_ICON"]).stdout
    for size in ("32 x 32", "128 x 128", "256 x 256"):
        problems.check(f"Icon ({size})" in icon, f"_NET_WM_ICON has no {size} icon: {icon[:200]!r}")
    return wid


def check_notification(s, app, problems):
    sc.control(s, step=2)
    shown = json.loads(app.wait_for_line(r"^NOTIFY ", timeout=60)[len("NOTIFY "):])
    problems.check((shown["summary"], shown["desktop_entry"]) == ("Slow service", ICON_NAME),
                   f"notification {shown}")
    trips = sc.wait_for_report(s, "roundTrips", timeout=60)["roundTrips"]
    slow = [t for t in trips if t["ms"] > ROUND_TRIP_LIMIT_MS]
    waited = [t for t in trips if t["pending"]]
    problems.check(not slow and len(waited) >= 5,
                   f"round trips while the notification waited ({SLOW_SERVICE_S} s service): {trips}")
    notified = sc.wait_for_report(s, "notified", timeout=60)["notified"]
    problems.check(notified["result"] == {"ok": None} and notified["ms"] >= (SLOW_SERVICE_S - 1) * 1000,
                   f"the notification's answer: {notified}")


def main():
    binary = sys.argv[1]
    problems = sc.Problems()
    with sc.session(wm=True) as s:
        home = os.path.join(s.tmp, "home")
        app = s.start(["dbus-run-session", "--", "/usr/bin/python3", SERVER, "--notify-delay",
                       str(SLOW_SERVICE_S), "--", binary], env=sc.page_env(s, "session.html"))
        pid = sc.app_pid(app, binary)
        sc.wait_for_report(s, "loaded")

        # 1. The launcher, the icons, the window's class and icon.
        wid = check_launcher(s, problems, home, pid)
        # 3. The slow notification service.
        check_notification(s, app, problems)

        # 4. Settled geometry, then the X server ends under the application.
        subprocess.run(["xdotool", "windowsize", wid, "1000", "700"], env=s.env, check=True)
        subprocess.run(["xdotool", "windowmove", wid, "120", "90"], env=s.env, check=True)
        time.sleep(1)
        before = sc.window_geometry(s, wid)
        try:
            first = sc.wait_for(lambda: (saved_main(s) or {}).get("x") == 120 and saved_main(s), 30,
                                "the settled geometry in the window-state file")
            problems.check(first["width"] < 1440 and first["y"] == 90, f"settled geometry {first}")
        except TimeoutError as e:
            problems.append(str(e))
            first = {key: None for key in ("width", "height", "x", "y")}
        sock = sc.socket_path(s)
        problems.check(os.path.lexists(sock), "no socket file while running")
        s.xvfb.send_signal(signal.SIGKILL)
        s.xvfb.wait(timeout=30)
        try:
            status = app.proc.wait(timeout=60)
            problems.check(status == 1, f"exit status after the display's end: {status}")
        except subprocess.TimeoutExpired:
            problems.append("the application did not end with its display")
        problems.check(not os.path.lexists(sock), "the socket file is left after the display's end")
        last = saved_main(s)
        problems.check(last is not None and (last["width"], last["height"], last["x"], last["y"]) ==
                       (first["width"], first["height"], first["x"], first["y"]),
                       f"window state after the display's end: {last}, settled {first}")

        # 2. The page's data, in the application's own folders only.
        share, cache = os.path.join(home, ".local", "share"), os.path.join(home, ".cache")
        for folder in (share, cache):
            names = os.listdir(folder) if os.path.isdir(folder) else []
            problems.check("app.quorvane.desktop" in names and
                           not {"quorvane-desktop", "quorvane-desktop-ui", "webkitgtk"} & set(names),
                           f"folders in {folder}: {sorted(names)}")
        kept = sorted(os.listdir(os.path.join(share, "app.quorvane.desktop")))
        problems.check({"cookies.sqlite", "localstorage"} <= set(kept),
                       f"no cookies or local storage beside the application's own files: {kept}")

        # 5. A new X server, and the window where it was.
        if s.wm_proc is not None:
            s.wm_proc.wait(timeout=30)
        s._start_xvfb()
        s.env["DISPLAY"] = s.display
        s._start_wm()
        again = s.start([binary], env=sc.page_env(s, "session.html"))
        pid = sc.app_pid(again, binary)
        wid = sc.wait_for(lambda: sc.visible_windows(s, pid), 60, "the window after the restart")[0]
        time.sleep(1)
        after = sc.window_geometry(s, wid)
        problems.check(after == before, f"window at {after} after the restart, {before} before")
        subprocess.run(["wmctrl", "-i", "-c", wid], env=s.env, check=True, timeout=120)
        try:
            sc.wait_for(lambda: (saved_main(s) or {}).get("visible") is False, 30,
                        "the hidden window in the window-state file")
        except TimeoutError as e:
            problems.append(str(e))
        problems.check(again.proc.poll() is None, "the application ended when its window closed")
        sc.terminate(again, pid)
        return sc.finish(s, problems, "launcher entry valid and launched, icons installed, window class "
                                      "and icons set, web data in the app's folders, UI answering during a "
                                      "slow notification, geometry kept across the display's end")


if __name__ == "__main__":
    sys.exit(main())
