"""End-to-end tests of the main window as a user meets it, with the real application: the local
pages' drag strip (and no other command for a data: page), the page's own size, a saved position
on no monitor, the window's border without a window manager, downloads of served and generated
files into the XDG download folder, frames that stay in the page, the zoom keys users expect,
and (under a window manager) full screen without the menu bar, its keys, and the page's
--titlebar after it.

It shares the stand-in web application and its helpers with main_window_test.py.

Usage: main_window_use_test.py <application executable>"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import main_window_test as mw  # noqa: E402
from main_window_test import check, click_cover, click_link, remove_cover, xdo  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
APP_URL = mw.APP_URL
SCREEN_W, SCREEN_H = 1920, 1080
PAGE_BLUE = (0x12, 0x34, 0x56)  # the stand-in page's background
LIGHT = lambda px: min(px) > 150  # noqa: E731  the menu bar's titles


def session(wm):
    return harness.Session(docroot=os.path.join(HERE, "pages", "main_window"),
                           handler_file=os.path.join(HERE, "main_window_site.py"),
                           hosts=mw.HOSTS, extra_ports=mw.PORTS, screen=mw.SCREEN, wm=wm)


def wait_until(what, check_fn, timeout=20, step=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = check_fn()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(step)


def page_top(s, wid, shot):
    """The screen row where the page begins: just under the menu bar, whose light titles are the
    only light pixels in the window's top part while a local page is shown."""
    x, y, w, h = mw.geometry(s, wid)
    s.screenshot(shot)
    # (The window's edges left out: a light border there is the subject of a check of its own.)
    x0 = max(x, 0) + 12
    box = mw.bounding_box(shot, (x0, max(y, 0) + 12, min(w - 24, SCREEN_W - x0), 120), LIGHT)
    if not box:
        return None
    return box[1] + box[3] + 7


def drag(s, x, y, dx, dy):
    """A press at (x, y), a move by (dx, dy) in steps, and the release, as a hand would."""
    xdo(s, "mousemove", str(x), str(y))
    time.sleep(0.2)
    xdo(s, "mousedown", "1")
    for i in range(1, 11):
        time.sleep(0.05)
        xdo(s, "mousemove", str(x + dx * i // 10), str(y + dy * i // 10))
    time.sleep(0.3)
    xdo(s, "mouseup", "1")
    time.sleep(0.5)


def strip_moves_window(s, wid, failures, what, shot, dx, dy):
    before = mw.geometry(s, wid)
    top = page_top(s, wid, shot)
    if top is None:
        check(failures, False, f"{what}: the menu bar was found over the page")
        return
    x = before[0] + before[2] // 2
    drag(s, x, top + 15, dx, dy)
    after = mw.geometry(s, wid)
    moved = (after[0] - before[0], after[1] - before[1])
    check(failures, abs(moved[0] - dx) <= 6 and abs(moved[1] - dy) <= 6,
          f"{what}: a drag on the top strip moves the window by ({dx}, {dy}): {moved}")


def write_user_dirs(s, folder):
    config = s.env["XDG_CONFIG_HOME"]
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
        f.write(f'XDG_DOWNLOAD_DIR="{folder}"\n')


def write_saved_state(s, entry):
    folder = os.path.join(s.env["XDG_DATA_HOME"], "app.quorvane.desktop")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, ".window-state.json"), "w") as f:
        json.dump({"main": entry}, f, indent=2)


def files_in(folder):
    try:
        return sorted(os.listdir(folder))
    except FileNotFoundError:
        return []


def first_session(app_bin, failures):
    """No window manager: the saved state, the local pages' strip, the border, downloads, frames
    and the zoom keys."""
    with session(wm=False) as s:
        site = mw.Site(s)
        downloads = os.path.join(s.env["HOME"], "Saved files")  # named by user-dirs.dirs, not there yet
        write_user_dirs(s, downloads)
        # A position on no monitor in an entry that the start-up check lets through (its "y" is
        # no number): the restored size stays, the window is centred.
        write_saved_state(s, {"width": 1500, "height": 950, "x": 3000, "y": "40", "prev_x": 3000, "prev_y": 40,
                              "maximized": False, "visible": True, "decorated": True, "fullscreen": False})
        open(site.unreachable, "w").close()
        app = s.start([app_bin], env=site.env())
        site.wait(lambda r: r.get("kind") == "request" and r["path"] == "/login", 60, "the request of /login")
        wid = wait_until("the window", lambda: mw.window_id(s), 30)
        x, y, w, h = mw.geometry(s, wid)
        # (Centred as the window is at creation: the header bar, whose height is known only once
        # the window is shown, is not counted.)
        check(failures, abs(x + w / 2 - SCREEN_W / 2) <= 8 and abs(y + h / 2 - SCREEN_H / 2) <= 40 and
              abs(w - 1500) <= 10, f"a saved position on no monitor: centred, the saved width kept ({x}, {y}, {w}, {h})")

        # The border without a window manager: in the window's colour, not white, around the
        # boot page (the origin does not answer, so the boot page stays a while).
        boot = os.path.join(s.tmp, "boot-nowm.png")
        s.screenshot(boot)
        mw.keep_shot(boot)
        edge = ([harness.pixel(boot, x + i, y + h // 2) for i in range(6)] +
                [harness.pixel(boot, x + w - 1 - i, y + h // 2) for i in range(6)] +
                [harness.pixel(boot, x + w // 2, y + h - 1 - i) for i in range(6)] +
                [harness.pixel(boot, x + w // 2, y + i) for i in range(6)])
        check(failures, all(max(px) < 60 for px in edge), f"the window's border is dark: {sorted(set(edge))}")

        # The boot page's strip.
        strip_moves_window(s, wid, failures, "boot page", os.path.join(s.tmp, "boot-strip.png"), -120, 80)

        # The offline page's strip.
        offline = os.path.join(s.tmp, "offline-nowm.png")
        shown = mw.wait_for_shot(s, offline, lambda p: mw.white_box(p, screen_box(s, wid)) is not None, 120)
        check(failures, shown, "the offline page is shown")
        mw.keep_shot(offline)
        strip_moves_window(s, wid, failures, "offline page", os.path.join(s.tmp, "offline-strip.png"), 120, -80)
        retry(s, site, wid, offline)
        at = APP_URL + "/login"

        # A data: page still gets no window command (nor any other of the shell's).
        probe = ("<script>var api = window.__SHELL__ && window.__SHELL__.core; var out = {kind: 'data-commands'};"
                 "function ask(name) { return api ? api.invoke(name, {}).then(function () { out[name] = 'allowed'; },"
                 " function (e) { out[name] = String(e); }) : Promise.resolve(out[name] = 'no interface'); }"
                 "Promise.all([ask('plugin:window|start_dragging'), ask('plugin:window|internal_toggle_maximize'),"
                 " ask('focus_main_window')]).then(function () { return fetch('" + APP_URL + "/report',"
                 " {method: 'POST', mode: 'no-cors', body: JSON.stringify(out)}); }).then(function () {"
                 " location.href = '" + APP_URL + "/after-data'; });</script>")
        site.run(f"location.href = 'data:text/html,' + encodeURIComponent({json.dumps(probe)}); 1", at)
        answers = site.wait(lambda r: r.get("kind") == "data-commands", 30, "the data: page's commands")
        refused = all("not allowed by ACL" in str(answers.get(name)) for name in
                      ("plugin:window|start_dragging", "plugin:window|internal_toggle_maximize", "focus_main_window"))
        check(failures, refused, f"a data: page's commands are refused: {answers}")
        at = APP_URL + "/after-data"
        site.load(at)

        downloads_and_frames(s, site, at, downloads, failures)
        zoom_keys(s, site, at, wid, failures)
        app.stop()


def retry(s, site, wid, shot):
    """The origin answers again; a click on the offline page's white pill loads the sign-in page."""
    os.remove(site.unreachable)
    s.screenshot(shot)
    box = mw.white_box(shot, screen_box(s, wid))
    if box:
        bx, by, bw, bh = box
        xdo(s, "mousemove", str(bx + bw // 2), str(by + bh - 8), "click", "1")
    return site.load(APP_URL + "/login", 120)


def screen_box(s, wid):
    """The part of the window on the screen, its edges left out (the border has a check of its
    own)."""
    x, y, w, h = mw.geometry(s, wid)
    x0, y0 = max(x + 12, 0), max(y + 12, 0)
    return x0, y0, min(x + w - 12, SCREEN_W) - x0, min(y + h - 12, SCREEN_H) - y0


def downloads_and_frames(s, site, at, downloads, failures):
    # A served file and a file the page makes, each clicked by the user and saved under a name
    # that replaces nothing.
    os.makedirs(downloads, exist_ok=True)
    with open(os.path.join(downloads, "export.txt"), "w") as f:
        f.write("the user's own file\n")
    click_cover(s, site, at, "a", "e.href = '/export.txt'; e.download = 'export.txt'")
    wait_until("the served download", lambda: "export (1).txt" in files_in(downloads), 30)
    make = ("e.download = 'made.txt';"
            " e.href = URL.createObjectURL(new Blob(['made in the page ' + {n}], {{type: 'text/plain'}}))")
    click_cover(s, site, at, "a", make.format(n=1))
    want = ["export (1).txt", "export.txt", "made.txt"]
    got = wait_until("the downloads", lambda: files_in(downloads) == want and files_in(downloads), 30)
    check(failures, got == want, f"downloads in the XDG download folder: {files_in(downloads)}")
    click_cover(s, site, at, "a", make.format(n=2))
    want = ["export (1).txt", "export.txt", "made (1).txt", "made.txt"]
    wait_until("the second download", lambda: files_in(downloads) == want, 30)
    contents = {}
    for name in files_in(downloads):
        with open(os.path.join(downloads, name), errors="replace") as f:
            contents[name] = f.read()
    check(failures, files_in(downloads) == want and contents.get("export.txt") == "the user's own file\n" and
          "Stand-in web application" in contents.get("export (1).txt", "") and
          contents.get("made.txt") == "made in the page 1" and contents.get("made (1).txt") == "made in the page 2",
          f"each download whole, none replacing a file: {sorted(contents)}")
    check(failures, site.value("location.href", at) == at and not any("blob:" in u for u in site.opened_urls()),
          f"the page stays, nothing handed on: {site.opened_urls()}")
    remove_cover(site, at)
    # A top-level blob: navigation without a name (the document's one download that no click
    # asked for) is not shown in the window either: it is saved, and the page goes on working
    # (its requests are not cut off by a navigation).
    site.run("var u = URL.createObjectURL(new Blob(['<p>shown?</p>'], {type: 'text/html'}));"
             " setTimeout(function () { location.href = u; }, 50); 1", at)
    want = want + ["download"]
    saved = wait_until("the saved blob", lambda: sorted(files_in(downloads)) == sorted(want), 60)
    check(failures, bool(saved) and site.value("location.href", at) == at,
          f"a blob: page is saved, not loaded in the window: {files_in(downloads)}")

    # Frames: an outside frame is not handed on (and does not load); an inline (srcdoc) frame and
    # an about:blank frame load; a top-level outside link the user clicks is still handed on.
    before = list(site.opened_urls())
    frames = ("new Promise(function (done) {"
              " var outside = document.createElement('iframe'); outside.src = 'https://outside.example/frame';"
              " document.body.appendChild(outside);"
              " var inline = document.createElement('iframe'); inline.srcdoc = '<p id=\"x\">inline</p>';"
              " inline.onload = function () {"
              "  var blank = document.createElement('iframe'); blank.src = '/framed';"
              "  blank.onload = function () {"
              "   blank.onload = function () { done([inline.contentDocument.getElementById('x') ?"
              " inline.contentDocument.getElementById('x').textContent : null, blank.contentDocument.URL]); };"
              "   blank.src = 'about:blank';"
              "  };"
              "  document.body.appendChild(blank);"
              " };"
              " document.body.appendChild(inline);"
              " setTimeout(function () { done('timed out'); }, 8000);"
              "})")
    value = site.value(frames, at)
    check(failures, value == ["inline", "about:blank"], f"srcdoc and about:blank frames load: {value}")
    time.sleep(2)
    check(failures, site.opened_urls() == before, f"an outside frame is not handed on: {site.opened_urls()}")
    click_link(s, site, at, "https://outside.example/top")
    handed = wait_until("the hand-on", lambda: "https://outside.example/top" in site.opened_urls(), 60)
    check(failures, handed and site.value("location.href", at) == at,
          f"a top-level outside link is still handed on: {site.opened_urls()}")
    remove_cover(site, at)
    # Top-level about:blank stays refused.
    site.run("setTimeout(function () { location.href = 'about:blank'; }, 50); 1", at)
    time.sleep(1.5)
    check(failures, site.value("location.href", at) == at, "a top-level about:blank is refused")


def zoom_keys(s, site, at, wid, failures):
    x, y, w, h = mw.geometry(s, wid)
    xdo(s, "mousemove", str(x + w // 2), str(y + h // 2 + 100), "click", "1")
    width = site.value("innerWidth", at)
    seen = [width]
    expected = [width, width / 1.1, width / 1.2, width / 1.1, width, width]
    keys = ("ctrl+plus", "ctrl+KP_Add", "ctrl+KP_Subtract", "ctrl+KP_Subtract", "ctrl+0")
    for key, want in zip(keys, expected[1:]):
        xdo(s, "key", key)
        # Each key's zoom reaches the page's layout a little later: wait for the width it gives
        # (or, for the last key, which changes nothing, the width that stays).
        got = wait_until(key, lambda: (lambda v: v if abs(v - want) <= 1 else None)(site.value("innerWidth", at)),
                         10, 0.1)
        seen.append(got if got is not None else site.value("innerWidth", at))
    check(failures, len(seen) == len(expected) and all(abs(a - b) <= 1 for a, b in zip(seen, expected)),
          f"Ctrl++, Ctrl+keypad plus and minus zoom the page: {seen}")


def second_session(app_bin, failures):
    """Under a window manager: the page's own size, and full screen without the menu bar, with its
    keys working there, and the page's --titlebar after it."""
    with session(wm=True) as s:
        site = mw.Site(s)
        # The origin does not answer at first: the two local pages' strips under the window
        # manager, which then moves the window itself.
        open(site.unreachable, "w").close()
        app = s.start([app_bin], env=site.env())
        site.wait(lambda r: r.get("kind") == "request" and r["path"] == "/login", 60, "the request of /login")
        wid = wait_until("the window", lambda: mw.window_id(s), 30)
        strip_moves_window(s, wid, failures, "boot page under a window manager",
                           os.path.join(s.tmp, "boot-wm.png"), 100, 60)
        offline = os.path.join(s.tmp, "offline-wm.png")
        mw.wait_for_shot(s, offline, lambda p: mw.white_box(p, screen_box(s, wid)) is not None, 120)
        strip_moves_window(s, wid, failures, "offline page under a window manager", offline, -100, -60)
        at = APP_URL + "/login"
        login = retry(s, site, wid, offline)
        check(failures, (login["innerWidth"], login["innerHeight"]) == (1440, 900),
              f"the page is 1440 x 900 at creation: {login['innerWidth']} x {login['innerHeight']}")
        x, y, w, h = mw.geometry(s, wid)
        xdo(s, "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
        xdo(s, "key", "F11")
        full = wait_until("full screen", lambda: site.value("[innerWidth, innerHeight]", at) == [SCREEN_W, SCREEN_H], 60)
        shot = os.path.join(s.tmp, "fullscreen.png")

        def page_everywhere(path):
            # The page's colour along the top row and in the far corner: no menu bar over it.
            rows = [mw.pixels(path, (0, 2, SCREEN_W, 1))[0], mw.pixels(path, (0, SCREEN_H - 3, SCREEN_W, 1))[0]]
            return all(px == PAGE_BLUE for row in rows for px in row[::40])

        painted = mw.wait_for_shot(s, shot, page_everywhere, 60)
        mw.keep_shot(shot)
        check(failures, bool(full) and painted,
              f"full screen: the page fills the screen, no menu bar ({site.value('[innerWidth, innerHeight]', at)})")
        xdo(s, "key", "ctrl+equal")
        zoomed = wait_until("zoom", lambda: abs(site.value("innerWidth", at) - SCREEN_W / 1.1) <= 1, 30)
        xdo(s, "key", "ctrl+0")
        reset = wait_until("zoom reset", lambda: site.value("innerWidth", at) == SCREEN_W, 30)
        check(failures, bool(zoomed) and bool(reset), "the zoom keys work in full screen")
        xdo(s, "key", "F11")
        left = wait_until("windowed", lambda: site.value("[innerWidth, innerHeight]", at) == [1440, 900], 60)
        time.sleep(0.5)
        value = site.value("document.documentElement.style.getPropertyValue('--titlebar')", at)
        after = os.path.join(s.tmp, "after-fullscreen.png")
        s.screenshot(after)
        mw.keep_shot(after)
        check(failures, bool(left) and value == "0px",
              f"F11 leaves full screen; the menu bar is back and --titlebar is the page's own 0px ({value})")
        app.stop()


if __name__ == "__main__":
    sys.exit(mw.run_sessions(sys.argv[1], [first_session, second_session]))
