"""End-to-end tests of the main window with the real application: the boot page and its
hand-over to the sign-in page, the offline page and its Retry link, the page script's globals
on the hosts it serves and their absence elsewhere, links and window.open kept in the window,
the notification payloads, an outside link handed to the desktop's default handler, zoom from
real key presses, deep links, the close button that only hides the window, and (with a window
manager) maximize, full screen and the page's --titlebar.

The web application is a stand-in (main_window_site.py, pages/main_window/app.html) served on
https://app.quorvane.com and the other hosts of the session; each of its pages reports what it
sees and runs the scripts the test queues for it.

Usage: main_window_test.py <application executable> [development|release]"""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
APP_URL = "https://app.quorvane.com"
HOSTS = ["app.quorvane.com", "www.app.quorvane.com", "other.app.quorvane.com", "accounts.signin.example"]
PORTS = [(5177, False), (8443, True)]
# Whether the application was built with QV_DEVELOPMENT_ORIGIN (the second argument).
DEVELOPMENT_BUILD = False
SCREEN = "1920x1080x24"
WHITE = (255, 255, 255)


class Site:
    """The stand-in application's side of the session: its report file and command queue."""

    def __init__(self, session):
        self.session = session
        self.reports = os.path.join(session.tmp, "reports.jsonl")
        self.queue = os.path.join(session.tmp, "queue.jsonl")
        self.unreachable = os.path.join(session.tmp, "unreachable")
        self.opened = os.path.join(session.tmp, "opened.txt")
        for path in (self.reports, self.queue):
            open(path, "w").close()
        self.seen = 0
        self.next_id = 1
        self._default_handler()

    def env(self):
        return {"QV_SITE_REPORTS": self.reports, "QV_SITE_QUEUE": self.queue,
                "QV_SITE_UNREACHABLE": self.unreachable}

    def _default_handler(self):
        """The desktop's default application for web and mail addresses: records the URL."""
        env = self.session.env
        script = os.path.join(self.session.tmp, "record-url")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened}"\n')
        os.chmod(script, 0o755)
        apps = os.path.join(env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "url-recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=URL recorder\n"
                    f"Exec={script} %u\nNoDisplay=true\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n")
        os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
        with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "a") as f:
            f.write("[Default Applications]\n" + "".join(
                f"x-scheme-handler/{s}=url-recorder.desktop\n" for s in ("http", "https", "mailto")))

    def records(self):
        with open(self.reports) as f:
            return [json.loads(line) for line in f if line.strip()]

    # The page answers in well under a second; a loaded machine can take a minute and more.
    def wait(self, match, timeout=120, what="a report"):
        """The first report after the last one waited for that `match` accepts."""
        deadline = time.monotonic() + timeout
        while True:
            records = self.records()
            for i in range(self.seen, len(records)):
                if match(records[i]):
                    self.seen = i + 1
                    return records[i]
            if time.monotonic() > deadline:
                self.session.print_stacks()
                raise AssertionError(f"no {what} within {timeout} s; reports:\n" +
                                     "\n".join(json.dumps(r) for r in records[self.seen:]))
            time.sleep(0.1)

    def load(self, href, timeout=120):
        return self.wait(lambda r: r.get("kind") == "load" and r.get("href") == href, timeout,
                         f"load of {href}")

    def run(self, script, at="", timeout=120):
        """Runs script in the page whose address contains `at`; gives the page's report."""
        cmd_id = self.next_id
        self.next_id += 1
        with open(self.queue, "a") as f:
            f.write(json.dumps({"id": cmd_id, "script": script, "at": at}) + "\n")
        return self.wait(lambda r: r.get("kind") == "result" and r["result"].get("id") == cmd_id,
                         timeout, f"answer to {script!r}")

    def value(self, script, at=""):
        return self.run(script, at)["result"]["value"]

    def opened_urls(self):
        try:
            with open(self.opened) as f:
                return f.read().split()
        except FileNotFoundError:
            return []


def keep_shot(path):
    """Copies a screenshot to the folder QV_E2E_SHOTS names, when it is set (to look at it)."""
    folder = os.environ.get("QV_E2E_SHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["cp", path, folder], check=True)


def check(failures, ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def shell_markers(report):
    return {k: report.get(k) for k in ("desktop", "platform", "uploads", "dataDesktop", "dataPlatform",
                                        "titlebar", "notification", "open")}


IN_DESKTOP = {"desktop": True, "platform": "win", "uploads": True, "dataDesktop": "1", "dataPlatform": "win",
              "titlebar": "0px", "notification": "BridgedNotification", "open": "replaced"}
NOT_IN_DESKTOP = {"desktop": None, "platform": None, "uploads": None, "dataDesktop": None, "dataPlatform": None,
                  "titlebar": "", "notification": "Notification", "open": "native"}


def window_id(session, visible=True):
    argv = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", "^Quorvane$"]
    out = subprocess.run(argv, env=session.env, capture_output=True, text=True).stdout.split()
    return out[0] if out else None


def geometry(session, wid):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=session.env,
                         capture_output=True, text=True, check=True).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def xdo(session, *args):
    subprocess.run(["xdotool", *args], env=session.env, check=True, timeout=120)


# An element over the whole page, for a real click on it: `tag` made with id "qv-cover", set up
# by `setup` (a script over `e`).
COVER = ("(function () {{ var old = document.getElementById('qv-cover'); if (old) old.remove();"
         " var e = document.createElement('{tag}'); e.id = 'qv-cover';"
         " e.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:100%;z-index:2147483647;"
         "display:block;margin:0;border:0;background:#123456';"
         " {setup}; document.body.appendChild(e); return 1; }})()")


def click_cover(session, site, at, tag, setup, settle=0.7):
    """A real click (XTest: the user's own gesture, as the page sees it) in the middle of the
    window, on an element `tag` that the page lays over itself first (see COVER); the element
    stays until remove_cover."""
    site.run(COVER.format(tag=tag, setup=setup), at)
    time.sleep(settle)
    x, y, w, h = geometry(session, window_id(session))
    xdo(session, "mousemove", str(x + w // 2), str(y + h // 2 + 60), "click", "1")


def click_link(session, site, at, href, settle=0.7):
    """A real click on a link to href that covers the page."""
    click_cover(session, site, at, "a", f"e.href = {json.dumps(href)}; e.textContent = 'link'", settle)


def remove_cover(site, at):
    site.run("var c = document.getElementById('qv-cover'); if (c) c.remove(); 1", at)


def wait_for_shot(session, path, accept, timeout):
    """Screenshots until accept(path) holds; gives whether it did."""
    deadline = time.monotonic() + timeout
    while True:
        session.screenshot(path)
        if accept(path):
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.3)


def pixels(path, box):
    """The (r, g, b) rows of a box of an image file, read with ImageMagick."""
    x, y, w, h = box
    data = subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "rgb:-"],
                          capture_output=True, check=True).stdout
    return [[tuple(data[(r * w + c) * 3:(r * w + c) * 3 + 3]) for c in range(w)] for r in range(h)]


def bounding_box(path, box, accept):
    """The screen box (x, y, w, h) of the pixels inside box that accept takes, or None."""
    rows = pixels(path, box)
    hits = [(c, r) for r, row in enumerate(rows) for c, px in enumerate(row) if accept(px)]
    if not hits:
        return None
    xs = [c for c, _ in hits]
    ys = [r for _, r in hits]
    return box[0] + min(xs), box[1] + min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1


def white_box(path, box):
    return bounding_box(path, box, lambda px: px == WHITE)


def centre_region(half_width, half_height):
    """A box around the middle of the screen, where the centred window shows its page's middle
    (a little below the screen's centre, under the header and menu bars)."""
    width, height = (int(v) for v in SCREEN.split("x")[:2])
    cx, cy = width // 2, height // 2 + 35
    return cx - half_width, cy - half_height, 2 * half_width, 2 * half_height


def light_grey_box(path, box):
    """Where the pulsing mark is: light grey pixels (#ededf0 at 45 % to full opacity)."""
    return bounding_box(path, box, lambda px: min(px) > 90 and max(px) - min(px) < 12)


class NotificationBus:
    """A private session bus with the test notification server on it."""

    def __init__(self, session, markup=False):
        self.record = os.path.join(session.tmp, "notifications.jsonl")
        open(self.record, "w").close()
        self.address = "unix:path=" + os.path.join(session.tmp, "bus")
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--address=" + self.address],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = dict(session.env, DBUS_SESSION_BUS_ADDRESS=self.address)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.address[len("unix:path="):]):
            if time.monotonic() > deadline or self.daemon.poll() is not None:
                raise RuntimeError("the session bus did not start")
            time.sleep(0.05)
        self.server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "notification_server.py"),
                                        self.record] + (["--markup"] if markup else []),
                                       env=env, stdout=subprocess.PIPE, text=True)
        if self.server.stdout.readline().strip() != "READY":
            raise RuntimeError("the notification server did not start")

    def shown(self):
        with open(self.record) as f:
            return [json.loads(line) for line in f if line.strip()]

    def close(self):
        for proc in (self.server, self.daemon):
            if proc.poll() is None:
                proc.terminate()
                proc.wait(timeout=10)


def first_session(app_bin, failures):
    """Boot page, offline page and Retry, the page script on each kind of host, links, window.open,
    notifications, the default handler, zoom, deep links and the close button."""
    with harness.Session(docroot=os.path.join(HERE, "pages", "main_window"),
                         handler_file=os.path.join(HERE, "main_window_site.py"),
                         hosts=HOSTS, extra_ports=PORTS, screen=SCREEN) as s:
        site = Site(s)
        bus = NotificationBus(s)
        try:
            first_run(s, site, bus, app_bin, failures)
        finally:
            bus.close()


def first_run(s, site, bus, app_bin, failures):
    if True:
        env = dict(site.env(), DBUS_SESSION_BUS_ADDRESS=bus.address)
        open(site.unreachable, "w").close()  # the origin answers nothing at first
        started = time.monotonic()
        app = s.start([app_bin], env=env)

        # The boot page: black, the mark in the middle of the window; it asks for /login at once.
        site.wait(lambda r: r.get("kind") == "request" and r["path"] == "/login", 60, "the request of /login")
        login_asked = time.monotonic()
        boot = os.path.join(s.tmp, "boot.png")

        def mark_shown(path):
            box = light_grey_box(path, centre_region(200, 150))
            if not box:
                return False
            x, y, w, h = box
            middle = centre_region(0, 0)
            # About 56 px, around the middle of the page; black about it.
            return (40 <= w <= 70 and 40 <= h <= 70 and abs(x + w / 2 - middle[0]) <= 10
                    and abs(y + h / 2 - middle[1]) <= 40 and harness.pixel(path, x - 150, y + h // 2) == (0, 0, 0))

        # The boot page goes on after its frames or after a short bound, whichever comes first,
        # so on a loaded machine its first paint may come after the request: wait for it.
        check(failures, wait_for_shot(s, boot, mark_shown, 30), "boot page: black, the mark in the centre")
        keep_shot(boot)

        # Nothing loads: after about 10 s the offline page replaces the boot page.
        offline = os.path.join(s.tmp, "offline.png")

        def offline_shown(path):
            return white_box(path, centre_region(120, 80)) is not None

        shown = wait_for_shot(s, offline, offline_shown, 120)
        keep_shot(offline)
        # The 10 s are counted from the boot page's request for the sign-in page, not from the
        # program's start (a loaded machine may take longer than that to show the boot page): not
        # before it, give or take the time the request takes to reach the server; and soon after.
        now = time.monotonic()
        elapsed, after_login = now - started, now - login_asked
        check(failures, shown and elapsed >= 9.5 and 7 <= after_login <= 120,
              f"offline page about 10 s after the start ({elapsed:.1f} s from the program's start, "
              f"{after_login:.1f} s from the request of /login to its screenshot)")
        # Retry: the pill under the two lines of text, white with black text.
        os.remove(site.unreachable)
        box = white_box(offline, centre_region(120, 80))
        if box:
            # The lowest white is the pill's bottom edge; its middle holds the black text.
            bx, by, bw, bh = box
            xdo(s, "mousemove", str(bx + bw // 2), str(by + bh - 8), "click", "1")
        login = site.load(APP_URL + "/login", 120)
        check(failures, shell_markers(login) == IN_DESKTOP, f"page script on the app host: {shell_markers(login)}")

        # The hosts the script serves, and others that stay in the window without it. Loopback
        # pages stay only in a development build; otherwise they go to the default handler.
        loopback = ["http://localhost:5177/dev", "http://127.0.0.1:5177/dev"]
        tour = [("https://www.app.quorvane.com/www", IN_DESKTOP)]
        if DEVELOPMENT_BUILD:
            tour += [(href, IN_DESKTOP) for href in loopback]
        tour += [
            ("https://app.quorvane.com:8443/port", NOT_IN_DESKTOP),
            ("https://accounts.signin.example/signin", NOT_IN_DESKTOP),
            (APP_URL + "/home", IN_DESKTOP),
        ]
        at = APP_URL + "/login"
        for href, expected in tour:
            site.run(f"setTimeout(function () {{ location.href = {json.dumps(href)}; }}, 50); 1", at)
            got = site.load(href)
            check(failures, shell_markers(got) == expected, f"{href}: {shell_markers(got)}")
            at = href
        if not DEVELOPMENT_BUILD:
            for href in loopback:
                click_link(s, site, at, href)
                deadline = time.monotonic() + 20
                while href not in site.opened_urls() and time.monotonic() < deadline:
                    time.sleep(0.2)
                check(failures, href in site.opened_urls(),
                      f"{href} handed to the default handler in a release build: {site.opened_urls()}")
                remove_cover(site, at)
        # A local data: page does not get it either.
        probe = ("<script>fetch('" + APP_URL + "/report', {method: 'POST', mode: 'no-cors', body: JSON.stringify("
                 "{kind: 'data-page', desktop: window.__QUORVANE_DESKTOP__ === undefined ? null : true, "
                 "dataDesktop: document.documentElement.dataset.desktop || null, "
                 "open: String(window.open).indexOf('[native code]') >= 0})}).then(function () { "
                 "location.href = '" + APP_URL + "/after-data'; });</script>")
        site.run(f"location.href = 'data:text/html,' + encodeURIComponent({json.dumps(probe)}); 1", at)
        data = site.wait(lambda r: r.get("kind") == "data-page", 30, "the data: page's report")
        check(failures, data.get("desktop") is None and data.get("dataDesktop") is None and data.get("open") is True,
              f"data: page without the page script: {data}")
        at = APP_URL + "/after-data"
        site.load(at)

        # Links for a second window and window.open stay in this window.
        site.run("document.getElementById('inside').click(); 1", at)
        blank = site.load(APP_URL + "/blank-target")
        check(failures, blank["historyLength"] >= 2, "a _blank link opens in the same window")
        value = site.value("window.open('/opened?via=open', 'other', 'width=300') === null", "/blank-target")
        check(failures, value is True, "window.open answers null")
        site.load(APP_URL + "/opened?via=open")
        at = APP_URL + "/opened?via=open"

        # An outside link, and another subdomain of the app's host, clicked by the user, go to the
        # desktop's default handler and are not loaded here.
        for url in ("https://outside.example/page", "https://other.app.quorvane.com/sub"):
            click_link(s, site, at, url)
            deadline = time.monotonic() + 20
            while url not in site.opened_urls() and time.monotonic() < deadline:
                time.sleep(0.2)
            check(failures, url in site.opened_urls(), f"{url} handed to the default handler: {site.opened_urls()}")
            check(failures, site.value("location.href", at) == at, f"{url} is not loaded in the window")
            remove_cover(site, at)
        check(failures, not any(r.get("host") == "other.app.quorvane.com" for r in site.records()),
              "no request reached the other subdomain")

        # Zoom from real key presses: the page's CSS width follows the factor.
        x, y, w, h = centre_region(0, 0)
        xdo(s, "mousemove", str(x), str(y + 200), "click", "1")
        width = site.value("innerWidth", at)

        def zoom_key(key, want):
            # The zoom reaches the page's layout a little after the key: wait for its width.
            xdo(s, "key", key)
            deadline = time.monotonic() + 10
            while True:
                got = site.value("innerWidth", at)
                if abs(got - want) <= 1 or time.monotonic() > deadline:
                    return got
                time.sleep(0.1)

        zoomed = zoom_key("ctrl+equal", width / 1.1)
        zoomed2 = zoom_key("ctrl+equal", width / 1.2)
        reset = zoom_key("ctrl+0", width)
        check(failures, abs(zoomed - width / 1.1) <= 1 and abs(zoomed2 - width / 1.2) <= 1 and reset == width,
              f"Ctrl+= and Ctrl+0 zoom the page: {width} -> {zoomed} -> {zoomed2} -> {reset}")

        # Notifications: the payload's ids count from 1 on each page; a click on one with a link
        # follows it. The test server clicks every notification a moment after it is shown.
        def clicked(match):
            return site.wait(lambda r: r.get("kind") == "notification-click" and match(r["result"]), 20,
                             "a notification click")

        site.run("new Notification('first', {body: 'one'}); 1", at)
        first = clicked(lambda e: True)
        site.run("new Notification('second'); 1", at)
        second = clicked(lambda e: True)
        site.run("setTimeout(function () { location.reload(); }, 50); 1", at)
        site.load(at)
        site.run(f"new Notification('third', {{body: 'three', data: {{href: '{APP_URL}/from-notification'}}}}); 1", at)
        third = clicked(lambda e: True)
        followed = site.load(APP_URL + "/from-notification")
        ids = [first["result"].get("id"), second["result"].get("id"), third["result"].get("id")]
        check(failures, ids == [1, 2, 1], f"notification ids 1, 2, then 1 after a reload: {ids}")
        check(failures, third["result"].get("data") == {"href": APP_URL + "/from-notification"} and followed,
              f"a click follows the notification's link: {third['result']}")
        shown = [(n["summary"], n["body"]) for n in bus.shown()]
        check(failures, shown == [("first", "one"), ("second", ""), ("third", "three")],
              f"the notifications shown: {shown}")
        at = APP_URL + "/from-notification"

        # A deep link, from a second launch of the program, navigates the page.
        second = s.start([app_bin, "quorvane://workspace/abc?tab=files#x"], env=site.env())
        status = second.stop(timeout=30)
        check(failures, status == 0, f"a second launch ends with status 0 ({status})")
        site.load(APP_URL + "/workspace/abc?tab=files")
        at = APP_URL + "/workspace/abc?tab=files"

        # The close button hides the window; the application runs on, and a deep link brings it back.
        wid = window_id(s)
        wx, wy, ww, wh = geometry(s, wid)
        xdo(s, "mousemove", str(wx + ww - 20), str(wy + 22), "click", "1")
        deadline = time.monotonic() + 20
        while window_id(s) and time.monotonic() < deadline:
            time.sleep(0.2)
        hidden = window_id(s) is None
        check(failures, hidden and app.proc.poll() is None, "the close button hides the window, the process runs on")
        second = s.start([app_bin, "quorvane://invite/a"], env=site.env())
        second.stop(timeout=30)
        site.load(APP_URL + "/invite/a")
        check(failures, window_id(s) is not None, "a deep link shows the window again")
        check(failures, app.proc.poll() is None, "the application still runs")
        app.stop()


def second_session(app_bin, failures):
    """A start with the origin reachable: no boot page in the history; the menu open; maximize
    and full screen under a window manager, with the page's --titlebar."""
    with harness.Session(docroot=os.path.join(HERE, "pages", "main_window"),
                         handler_file=os.path.join(HERE, "main_window_site.py"),
                         hosts=HOSTS, extra_ports=PORTS, screen=SCREEN, wm=True) as s:
        site = Site(s)
        app = s.start([app_bin], env=site.env())
        login = site.load(APP_URL + "/login", 60)
        check(failures, login["historyLength"] == 1, "the boot page leaves no history entry")
        at = APP_URL + "/login"
        width = login["innerWidth"]

        # F10 opens the menu bar, the arrow keys its View menu: a light box under the bar.
        x, y, w, h = geometry(s, window_id(s))
        xdo(s, "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
        menu_shot = os.path.join(s.tmp, "menu.png")
        popup = (x, y + 60, 500, 320)

        def menu_open(path):
            b = bounding_box(path, popup, lambda px: min(px) > 230)
            return b is not None and b[2] > 120 and b[3] > 120

        # F10 opens the bar's first menu; once it is open, the arrow keys move on to View (keys
        # sent before it opens go nowhere, which a loaded machine makes likely).
        xdo(s, "key", "F10")
        wait_for_shot(s, menu_shot, menu_open, 60)
        xdo(s, "key", "Right", "Right")
        opened = wait_for_shot(s, menu_shot, menu_open, 60)
        keep_shot(menu_shot)
        check(failures, opened, "F10 and the arrow keys open the View menu")
        xdo(s, "key", "Escape", "Escape")

        subprocess.run(["wmctrl", "-r", "Quorvane", "-b", "add,maximized_vert,maximized_horz"], env=s.env, check=True)
        deadline = time.monotonic() + 60
        while site.value("innerWidth", at) <= width and time.monotonic() < deadline:
            time.sleep(0.3)
        maximized = site.run("document.documentElement.style.getPropertyValue('--titlebar')", at)
        check(failures, maximized["innerWidth"] > width and maximized["result"]["value"] == "0px",
              f"maximized: wider, --titlebar unchanged ({maximized['innerWidth']}, {maximized['result']['value']})")

        # Full screen through the menu's shortcut: the header bar goes, the page grows; --titlebar
        # is "0px" there, and leaving full screen gives back the value pages load with here.
        tall = site.value("innerHeight", at)
        xdo(s, "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
        xdo(s, "key", "F11")
        deadline = time.monotonic() + 60
        while site.value("innerHeight", at) <= tall and time.monotonic() < deadline:
            time.sleep(0.3)
        full = site.run("document.documentElement.style.getPropertyValue('--titlebar')", at)
        check(failures, full["result"]["value"] == "0px" and full["innerWidth"] == 1920,
              f"full screen: --titlebar 0px ({full['innerWidth']}, {full['result']['value']})")
        # The window manager has said so too (a key pressed while full screen is still being
        # entered toggles nothing on a loaded machine), then the key again leaves full screen.
        wid = window_id(s)

        def window_manager_full_screen():
            out = subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], env=s.env, capture_output=True,
                                 text=True, timeout=120).stdout
            return "_NET_WM_STATE_FULLSCREEN" in out

        deadline = time.monotonic() + 60
        while wid and not window_manager_full_screen() and time.monotonic() < deadline:
            time.sleep(0.3)
        time.sleep(1)
        xdo(s, "key", "F11")
        deadline = time.monotonic() + 60
        while site.value("innerHeight", at) > tall and time.monotonic() < deadline:
            time.sleep(0.3)
        time.sleep(0.5)
        left = site.run("[innerHeight, document.documentElement.style.getPropertyValue('--titlebar')]", at)
        check(failures, left["result"]["value"] == [tall, "0px"],
              f"out of full screen: --titlebar 0px ({left['result']['value']})")
        app.stop()


def run_sessions(app_path, sessions, development=False):
    """Runs each session with the application (development: a development build's); the exit
    status: 0 when every check passed."""
    global DEVELOPMENT_BUILD
    app_bin = os.path.abspath(app_path)
    DEVELOPMENT_BUILD = development
    failures = []
    for run in sessions:
        run(app_bin, failures)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(run_sessions(sys.argv[1], [first_session, second_session],
                          len(sys.argv) > 2 and sys.argv[2] == "development"))
