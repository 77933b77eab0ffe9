"""End-to-end tests of what a page hands to the desktop, with the real application: addresses go
to the default handler only when the user's own click started the navigation (frames that
navigate by themselves in every way a page can make them, a clicked link inside a frame, a
clicked top-level mail link, a clicked link whose address a frame names); downloads (one
without a click per document, ~/Downloads without a user-dirs.dirs file, a long name's
extension, WebKit's partial-file neighbour, the notification of a finished download whose click
shows its folder); notifications as text (markup and "&" in the body for a service that reads
markup, a body of megabytes, the application's icon).

Usage: main_window_handoff_test.py <application executable>"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import main_window_test as mw  # noqa: E402
from main_window_test import check, click_cover, click_link, remove_cover  # noqa: E402
from main_window_use_test import files_in, wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
APP_URL = mw.APP_URL
WWW_FRAME = "https://www.app.quorvane.com/framed-www"
PASSWD_MAIL = "mailto:x@example.test?attach=/etc/passwd"
# The bundle's icon as the notifications name it.
ICON_FILE = "128x128.png"


def folder_recorder(s):
    """The desktop's default application for folders: records the folder URIs it is given."""
    record = os.path.join(s.tmp, "folders.txt")
    script = os.path.join(s.tmp, "record-folder")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n')
    os.chmod(script, 0o755)
    apps = os.path.join(s.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "folder-recorder.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Folder recorder\nExec={script} %u\n"
                "NoDisplay=true\nMimeType=inode/directory;\n")
    with open(os.path.join(s.env["XDG_CONFIG_HOME"], "mimeapps.list"), "a") as f:
        f.write("inode/directory=folder-recorder.desktop\n")
    return record


def lines_of(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def queue(site, script, at):
    """Queues a script for the page at `at` without waiting for its answer (a page that
    navigates may not send one)."""
    with open(site.queue, "a") as f:
        f.write(json.dumps({"id": 0, "script": script, "at": at}) + "\n")


def fresh_document(site, at):
    """The page loads again: a new document, with its own one download that no click asks for."""
    site.run("setTimeout(function () { location.reload(); }, 50); 1", at)
    site.load(at)


def frames_by_themselves(s, site, at, failures):
    """Frames that navigate to outside and mail addresses by themselves: none is handed on."""
    before = list(site.opened_urls())
    frames = (
        "function frame(attrs) { var f = document.createElement('iframe');"
        " for (var k in attrs) f.setAttribute(k, attrs[k]); document.body.appendChild(f); return f; }"
        " frame({srcdoc: \"<script>location.href = 'https://outside.example/srcdoc'<\\/script>\"});"
        # It counts its tries in the page, by which the test knows that more of them were judged.
        " frame({srcdoc: \"<script>setInterval(function () { parent.qvMailTries = (parent.qvMailTries || 0) + 1;"
        " location.href = '" + PASSWD_MAIL + "'; }, 200)<\\/script>\"});"
        " frame({src: \"data:text/html,<script>location.href = 'https://outside.example/data'<\\/script>\"});"
        " frame({sandbox: 'allow-scripts',"
        "  srcdoc: \"<script>location.href = 'https://outside.example/sandboxed'<\\/script>\"});"
        # A frame whose src names an outside address (not loaded); a link to it is clicked later.
        " frame({src: 'https://outside.example/twin'});"
        # A link aimed at a named frame, followed by the page's script.
        " frame({name: 'victim', src: '/victim'});"
        " var a = document.createElement('a'); a.target = 'victim'; a.href = 'https://outside.example/named';"
        " document.body.appendChild(a); setTimeout(function () { a.click(); }, 300); 1")
    site.run(frames, at)
    # Frames of the application's own hosts navigate themselves in each way a page can: a
    # script, a 302 answer (to an outside page, to a mail address), a meta refresh, a form, a
    # mail address. One frame each: a frame whose navigation was given up may not run on.
    for i, script in enumerate((
            "location.href = 'https://outside.example/www-script'",
            "location.href = '/redirect?to=' + encodeURIComponent('https://outside.example/www-302')",
            "location.href = '/redirect?to=' + encodeURIComponent('" + PASSWD_MAIL + "&302')",
            "var m = document.createElement('meta'); m.httpEquiv = 'refresh';"
            " m.content = '0;url=https://outside.example/www-refresh'; document.head.appendChild(m)",
            "var f = document.createElement('form'); f.method = 'get'; f.action = 'https://outside.example/www-form';"
            " document.body.appendChild(f); f.submit()",
            "location.href = 'mailto:frame@example.test'")):
        href = f"{WWW_FRAME}?way={i}"
        site.run(f"var f = document.createElement('iframe'); f.src = {json.dumps(href)};"
                 " document.body.appendChild(f); 1", at)
        site.load(href)
        queue(site, script, href)

    def redirects():
        return [r["path"] for r in site.records() if r.get("kind") == "request" and r["path"].startswith("/redirect")]
    # Every frame took its script, both redirects were asked for, and the repeating frame tried
    # a few times more since: their navigations have been judged.
    wait_until("the frames' scripts taken", lambda: not lines_of(site.queue), 120)
    wait_until("the frames' redirects", lambda: len(redirects()) >= 2, 120)
    more_mail_tries(site, at)
    handed = [u for u in site.opened_urls() if u not in before]
    check(failures, not handed, f"nothing a frame navigates to by itself is handed on: {handed}")
    check(failures, site.value("location.href", at) == at, "the page stays where it was")
    check(failures, len(redirects()) == 2, f"the frame's redirects were asked for: {redirects()}")


def more_mail_tries(site, at, more=3):
    """Waits until the frame that keeps navigating to a mail address has tried `more` times since."""
    tries = site.value("window.qvMailTries || 0", at)
    wait_until(f"{more} more tries of the mail frame",
               lambda: site.value("window.qvMailTries || 0", at) >= tries + more, 120)


def clicked_links(s, site, at, failures):
    """Links the user clicks are handed on: in a frame, a top-level mail link, and a top-level
    link whose address a frame of the page names."""
    inner = ("<a href='https://outside.example/from-frame' style='position:fixed;left:0;top:0;"
             "width:100%;height:100%;display:block'>in the frame</a>")
    for what, url, click in (
            ("a link in a frame", "https://outside.example/from-frame",
             lambda: click_cover(s, site, at, "iframe", "e.srcdoc = " + json.dumps(inner), settle=1.5)),
            ("a top-level mail link", "mailto:someone@example.com?subject=clicked",
             lambda: click_link(s, site, at, "mailto:someone@example.com?subject=clicked")),
            ("a top-level link a frame's src names", "https://outside.example/twin",
             lambda: click_link(s, site, at, "https://outside.example/twin"))):
        click()
        got = wait_until(what, lambda: url in site.opened_urls(), 20)
        check(failures, bool(got), f"{what}, clicked, is handed on: {site.opened_urls()}")
    check(failures, site.value("location.href", at) == at, "the page stays where it was after the clicks")
    remove_cover(site, at)
    more_mail_tries(site, at)
    check(failures, PASSWD_MAIL not in site.opened_urls() and not any("www-" in u for u in site.opened_urls()),
          f"the frames' own navigations are not handed on after the user's clicks either: {site.opened_urls()}")


def downloads(s, site, at, app_err, folders, bus, failures):
    home = s.env["HOME"]
    folder = os.path.join(home, "Downloads")  # no user-dirs.dirs: here, made by the first download
    check(failures, not os.path.exists(folder), "no download folder before the first download")

    # Sixty downloads from one document, none clicked: one is saved, the others are refused, each
    # with a line on standard error.
    fresh_document(site, at)
    site.run("for (var i = 0; i < 60; i++) setTimeout(function (i) { var a = document.createElement('a');"
             " a.download = 'many-' + i + '.txt'; a.href = URL.createObjectURL(new Blob(['file ' + i], {type: 'text/plain'}));"
             " document.body.appendChild(a); a.click(); if (i == 59) window.qvManyClicked = true; }, 100 * i, i); 1", at)
    wait_until("a saved file", lambda: [n for n in files_in(folder) if n.startswith("many-")], 30)
    # Until the page has clicked all sixty, and then as long as refusals keep coming in: a loaded
    # machine may take many seconds for either.
    wait_until("the sixty clicks", lambda: site.value("window.qvManyClicked === true", at) is True, 120)
    settled = {"count": -1, "since": time.monotonic()}

    def refusals_settled():
        count = len([line for line in lines_of(app_err) if line.startswith("download refused: blob:")])
        if count != settled["count"]:
            settled.update(count=count, since=time.monotonic())
        return count >= 1 and time.monotonic() - settled["since"] >= 3

    wait_until("the refusals' lines", refusals_settled, 120)
    many = [n for n in files_in(folder) if n.startswith("many-")]
    refused = [line for line in lines_of(app_err) if line.startswith("download refused: blob:")]
    check(failures, len(many) == 1, f"sixty downloads without a click save one file: {many}")
    # (WebKit itself may drop a few of sixty navigations that close together; each one that
    # becomes a download and is refused has its line.)
    check(failures, 1 <= len(refused) <= 59, f"the refused downloads have their lines on stderr: {len(refused)}")
    check(failures, not [n for n in os.listdir(home) if n.startswith("many-")],
          "nothing is saved in the home folder itself")

    # A name too long is cut, keeping its extension; a cut never splits a character.
    for name, ext in (("A" * 250 + ".desktop.txt", ".txt"), ("\u00e9" * 150 + ".pdf", ".pdf")):
        before = set(files_in(folder))
        fresh_document(site, at)
        site.run(f"var a = document.createElement('a'); a.download = {json.dumps(name)};"
                 " a.href = URL.createObjectURL(new Blob(['long'], {type: 'text/plain'}));"
                 " document.body.appendChild(a); a.click(); 1", at)
        new = wait_until("the long name", lambda: sorted(set(files_in(folder)) - before), 30)
        saved = new[0] if new else ""
        check(failures, len(new) == 1 and saved.endswith(ext) and saved[0] == name[0] and
              len(saved.encode()) <= 200 and name.startswith(saved[:-len(ext)]),
              f"a long name is cut to 200 bytes keeping {ext}: {saved!r} ({len(saved.encode())} bytes)")

    # The user's files beside a download's name, under WebKit's partial-file names, stay as they
    # are; the download takes a name of its own.
    for suffix in (".wkdownload", ".wkdownload~"):
        with open(os.path.join(folder, "report.txt" + suffix), "w") as f:
            f.write("the user's " + suffix + "\n")
    click_cover(s, site, at, "a", "e.download = 'report.txt';"
                " e.href = URL.createObjectURL(new Blob(['the report'], {type: 'text/plain'}))")
    got = wait_until("the report", lambda: os.path.exists(os.path.join(folder, "report (1).txt")), 30)
    remove_cover(site, at)
    kept = {suffix: open(os.path.join(folder, "report.txt" + suffix)).read() for suffix in (".wkdownload", ".wkdownload~")}
    check(failures, bool(got) and open(os.path.join(folder, "report (1).txt")).read() == "the report" and
          not os.path.exists(os.path.join(folder, "report.txt")) and
          kept == {k: "the user's " + k + "\n" for k in kept},
          f"the partial-file neighbours stay the user's: {files_in(folder)} {kept}")

    # Each saved download is announced, naming its file; the test service clicks every
    # notification, and a click shows the folder.
    announced = wait_until("the announcement", lambda: [n for n in bus.shown() if n["body"] == "report (1).txt"], 20)
    check(failures, bool(announced) and announced[0]["summary"] == "Download finished" and
          "default" in announced[0]["actions"][0::2],
          f"a finished download is announced with its file's name: {announced}")
    names = {n["body"] for n in bus.shown() if n["summary"] == "Download finished"}
    check(failures, len(names) == 4 and "report (1).txt" in names, f"every saved download is announced: {names}")
    # (The folder's application gets the folder as a path or as its file: URI.)
    shown = wait_until("the folder shown", lambda: {folder, "file://" + folder} & set(lines_of(folders)), 20)
    check(failures, bool(shown), f"a click on the announcement shows the folder: {lines_of(folders)}")


def notifications(s, site, at, bus, failures):
    """A service that reads markup gets the body escaped; the title goes as written; a body of
    megabytes is cut; the application's icon is named."""
    body = '<b>bold</b> & <a href="https://outside.example/n">link</a> <img src="file:///etc/passwd">'
    site.run(f"new Notification('Tom & Jerry <i>', {{body: {json.dumps(body)}}}); 1", at)
    shown = wait_until("the markup notification",
                       lambda: [n for n in bus.shown() if n["summary"] == "Tom & Jerry <i>"], 20)
    escaped = ("&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href=&quot;https://outside.example/n&quot;&gt;link&lt;/a&gt;"
               " &lt;img src=&quot;file:///etc/passwd&quot;&gt;")
    n = shown[0] if shown else {}
    check(failures, n.get("body") == escaped, f"the body is escaped for a markup service: {n.get('body')!r}")
    icon = n.get("icon", "")
    hints = n.get("hints", {})
    check(failures, icon.startswith("file:///") and icon.endswith("/" + ICON_FILE) and
          hints.get("image-path", "").endswith("/" + ICON_FILE) and os.path.isfile(hints.get("image-path", "")) and
          hints.get("desktop-entry") == "app.quorvane.desktop",
          f"the notification names the application's icon: {icon!r} {hints}")
    site.run("new Notification('big', {body: '\u00e9'.repeat(1500000)}); 1", at)
    big = wait_until("the big notification", lambda: [n for n in bus.shown() if n["summary"] == "big"], 30)
    text = big[0]["body"] if big else ""
    check(failures, 0 < len(text.encode()) <= 4096 and set(text) == {"\u00e9"},
          f"a body of megabytes is cut at a character: {len(text.encode())} bytes")


def session(app_bin, failures):
    with harness.Session(docroot=os.path.join(HERE, "pages", "main_window"),
                         handler_file=os.path.join(HERE, "main_window_site.py"),
                         hosts=mw.HOSTS, extra_ports=mw.PORTS, screen=mw.SCREEN) as s:
        site = mw.Site(s)
        folders = folder_recorder(s)
        bus = mw.NotificationBus(s, markup=True)
        app_err = os.path.join(s.tmp, "app-stderr.txt")
        try:
            env = dict(site.env(), DBUS_SESSION_BUS_ADDRESS=bus.address)
            app = s.start(["sh", "-c", 'exec "$0" 2>"$1"', app_bin, app_err], env=env)
            at = APP_URL + "/login"
            site.load(at, 60)
            wait_until("the window", lambda: mw.window_id(s), 30)
            frames_by_themselves(s, site, at, failures)
            clicked_links(s, site, at, failures)
            downloads(s, site, at, app_err, folders, bus, failures)
            notifications(s, site, at, bus, failures)
            app.stop()
        finally:
            bus.close()


if __name__ == "__main__":
    sys.exit(mw.run_sessions(sys.argv[1], [session]))
