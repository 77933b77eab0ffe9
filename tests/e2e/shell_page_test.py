"""The real application under Xvfb (with a window manager) on a private session bus
(dbus-run-session) with a notification server of its own, showing the production origin's
sign-in page, which drives the facilities' page commands:

1. start at login turned on (an XDG autostart entry naming the executable and --autostart),
   then off;
2. a mail link with target "_blank" opens the recording mail handler set in the user's XDG
   folders, with the URL as its one argument; alert returns at once, confirm is refused;
3. a notification shown with its title and body and a default action; the window is closed
   (hidden); a click on the notification reaches the page as "notificationClicked" with the
   notification's extra, and focus_main_window brings the window forward;
4. xdg-open of a deep link reaches the running instance.
Usage: shell_page_test.py <application binary>"""

import json
import os
import subprocess
import sys
import time

import shell_common as sc

SERVER = os.path.join(sc.HERE, "shell_notification_server.py")
MAIL = "mailto:ann@example.com?subject=Hello"
DEEP_LINK = "quorvane://workspace/abc"


def install_mail_recorder(s):
    """A mail handler that writes its arguments to a file, made the default for mailto:."""
    home = os.path.join(s.tmp, "home")
    script = os.path.join(s.tmp, "record-mail")
    with open(script, "w") as f:
        f.write('#!/bin/sh\nprintf "%s\\n" "$@" > "$0.args.tmp"\nmv "$0.args.tmp" "$0.args"\n')
    os.chmod(script, 0o755)
    apps = os.path.join(home, ".local", "share", "applications")
    os.makedirs(apps)
    with open(os.path.join(apps, "qv-mail-recorder.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Mail recorder\nExec={script} %u\n"
                "MimeType=x-scheme-handler/mailto;\n")
    config = os.path.join(home, ".config")
    os.makedirs(config)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/mailto=qv-mail-recorder.desktop\n")
    return script + ".args", os.path.join(config, "mimeapps.list")


def main():
    binary = sys.argv[1]
    problems = sc.Problems()
    with sc.session(wm=True) as s:
        mail_args, mimeapps = install_mail_recorder(s)
        app = s.start(["dbus-run-session", "--", "/usr/bin/python3", SERVER, "--", binary],
                      env=sc.page_env(s, "desktop.html"))
        pid = sc.app_pid(app, binary)

        # 1. Start at login.
        on = sc.wait_for_report(s, "autostartOn")["autostartOn"]
        problems.check(on == [{"ok": False}, {"ok": None}, {"ok": True}], f"enabling start at login: {on}")
        entry = os.path.join(s.tmp, "home", ".config", "autostart", "Quorvane.desktop")
        text = open(entry).read() if os.path.exists(entry) else ""
        problems.check(f"\nExec={os.path.realpath(binary)} --autostart\n" in text, f"autostart entry: {text!r}")
        sc.control(s, step=2)
        off = sc.wait_for_report(s, "autostartOff")["autostartOff"]
        problems.check(off == [{"ok": None}, {"ok": False}, {"ok": None}], f"disabling start at login: {off}")
        problems.check(not os.path.exists(entry), "the autostart entry is left after disabling")

        # 2. The mail link, clicked, and the dialogs.
        sc.control(s, step=3)
        sc.wait_for_report(s, "mailReady")
        time.sleep(0.5)
        wid = sc.wait_for(lambda: sc.visible_windows(s, pid), 30, "the window")[0]
        x, y, w, h = sc.window_geometry(s, wid)
        subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"],
                       env=s.env, check=True, timeout=120)
        try:
            got = sc.wait_for(lambda: os.path.exists(mail_args) and open(mail_args).read(), 30, "the mail handler")
            problems.check(got == MAIL + "\n", f"the mail handler was given {got!r}")
        except TimeoutError as e:
            problems.append(str(e))
        sc.control(s, step=4)
        dialogs = sc.wait_for_report(s, "dialogs")["dialogs"]
        problems.check(dialogs == {"alert": "returned",
                                   "confirm": {"error": "Command plugin:dialog|confirm not allowed by ACL"}},
                       f"dialogs: {dialogs}")

        # 3. The notification, and its click while the window is closed (hidden).
        shown = json.loads(app.wait_for_line(r"^NOTIFY ", timeout=60)[len("NOTIFY "):])
        problems.check((shown["app_name"], shown["summary"], shown["body"]) ==
                       ("Quorvane", "Upload finished", "3 photos from Camera"), f"notification {shown}")
        problems.check("default" in shown["actions"][0::2], f"no default action: {shown['actions']}")
        notified = sc.wait_for_report(s, "notified")["notified"]
        problems.check(notified == [{"ok": True}, {"ok": "granted"}, {"ok": None}], f"notify commands: {notified}")
        wid = sc.wait_for(lambda: sc.visible_windows(s, pid), 30, "the window")[0]
        subprocess.run(["wmctrl", "-i", "-c", wid], env=s.env, check=True, timeout=120)
        sc.wait_for(lambda: not sc.visible_windows(s, pid), 30, "the window hidden by its close button")
        app.proc.stdin.write(f"click {shown['id']}\n".encode())
        app.proc.stdin.flush()
        clicked = sc.wait_for_report(s, "clicked")["clicked"]
        problems.check(clicked.get("data") == {"upload": "u1"}, f"click event {clicked}")
        try:
            sc.wait_for(lambda: sc.visible_windows(s, pid), 30, "the window after the click")
        except TimeoutError as e:
            problems.append(str(e))

        # 4. The deep link, through the desktop's own handler lookup: the shell sends the page to
        # the link's target (and the page's listener may hear it first).
        opener = s.start(["xdg-open", DEEP_LINK], env=sc.page_env(s, "desktop.html"))
        problems.check(opener.proc.wait(timeout=60) == 0, "xdg-open failed")

        def arrived():
            for r in sc.records(s):
                if r.get("get", "").startswith("/workspace/abc"):
                    return True
                if r.get("report", {}).get("deepLink") == [DEEP_LINK]:
                    return True
            return False
        try:
            sc.wait_for(arrived, 30, "the deep link in the running instance")
        except TimeoutError as e:
            problems.append(str(e))
        lists = open(mimeapps).read()
        problems.check("x-scheme-handler/mailto=qv-mail-recorder.desktop\n" in lists and
                       "x-scheme-handler/quorvane=app.quorvane.desktop.desktop\n" in lists,
                       f"mimeapps.list: {lists!r}")
        problems.check(app.proc.poll() is None, "the application ended")
        sc.terminate(app, pid)
        return sc.finish(s, problems, "autostart on and off, notification shown and clicked, mail link "
                                      "opened, dialogs refused, deep link delivered")


if __name__ == "__main__":
    sys.exit(main())
