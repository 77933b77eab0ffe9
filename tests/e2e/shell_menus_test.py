"""Menus that a page makes, tried as a hostile page would, with the real application under Xvfb
and a window manager (pages/shell/menus.html does what the test asks, one act at a time):

1. the application's own menu, opened with F10: Services, Hide Others and Show All are there
   with their texts, drawn disabled, and Services opens nothing (no arrow of a submenu);
2. a submenu put in a second place (the same menu, another menu, twice in a new submenu) is
   refused, and so is a chain of submenus one level deeper than 16;
3. ten popups at once leave the windows of one popup, the last one, which a key chooses from;
   fifty more and one Escape leave none; then a click and a key reach the page, and Ctrl+W
   hides the window;
4. a popup closes with its menu, with its document (a reload), and when its window goes out
   of sight (minimized); the window shown again takes clicks;
5. a menu bar with a title of 600 characters, and one of 300 titles, leave the window as wide
   as it was, within its monitor, and so says the saved window state.
Usage: shell_menus_test.py <application binary>"""

import os
import subprocess
import sys

import shell_common as sc
from main_window_test import keep_shot, pixels

SCREEN_WIDTH = 1440
PLACED = "menu item {} already stands in a menu; remove it there first"
# Text drawn enabled is dark (#2e3436 on the menu's white); disabled text is a light grey
# (#8b8e8f); no antialiased pixel of it is darker than that.
DISABLED_DARKEST = 110


class Page:
    """The acts the page does on the test's word, and what it reports."""

    def __init__(self, s):
        self.s = s
        self.seq = 0

    def act(self, name, timeout=120, **values):
        self.seq += 1
        sc.control(self.s, seq=self.seq, act=name, **values)
        n = self.seq
        got = sc.wait_for(lambda: [r for r in sc.reports(self.s) if isinstance(r, dict) and r.get("seq") == n],
                          timeout, f"the page's act {name}")
        return got[0]["result"]

    def ask(self, name, **values):
        """An act whose answer comes later (a reload)."""
        self.seq += 1
        sc.control(self.s, seq=self.seq, act=name, **values)

    def found(self, key):
        return [r[key] for r in sc.reports(self.s) if isinstance(r, dict) and key in r]


def xdo(s, *args):
    subprocess.run(["xdotool", *args], env=s.env, check=True, timeout=120)


def others(s, pid, main):
    """The application's mapped windows besides the main one: a popup's menu and its helpers."""
    return [w for w in sc.visible_windows(s, pid) if w != main]


def wait_windows(s, pid, main, count, what, problems):
    try:
        sc.wait_for(lambda: len(others(s, pid, main)) == count or None, 60, what)
        return True
    except TimeoutError as e:
        problems.append(f"{e}: {len(others(s, pid, main))} windows besides the main one")
        return False


def ink_bands(rows):
    """Bands of rows holding text: (first row, last row, darkest value, darkest value in the
    right 40 % of the row). Lines of one or two rows (separators) are left out."""
    bands, start = [], None
    darkest = [min(sum(px) // 3 for px in row) for row in rows]
    for y, value in enumerate(darkest + [255]):
        if value < 200 and start is None:
            start = y
        elif value >= 200 and start is not None:
            if y - start > 2:
                right = min(sum(px) // 3 for row in rows[start:y] for px in row[int(len(row) * 0.6):])
                bands.append((start, y - 1, min(darkest[start:y]), right))
            start = None
    return bands


def check_app_menu(s, pid, main, problems):
    xdo(s, "windowactivate", "--sync", main)
    xdo(s, "key", "F10")
    if not wait_windows(s, pid, main, 1, "the application's menu open", problems):
        return
    dropdown = others(s, pid, main)[0]
    x, y, w, h = sc.window_geometry(s, dropdown)
    shot = s.screenshot(os.path.join(s.tmp, "app-menu.png"))
    keep_shot(shot)
    # The item rows, left of the window's border and the check-mark gutter.
    bands = ink_bands(pixels(shot, (x + 16, y + 2, w - 20, h - 4)))
    names = ["About", "Services", "Hide", "Hide Others", "Show All", "Quit"]
    if not problems.check(len(bands) == len(names), f"rows of the application menu: {bands}"):
        return
    for name, (top, bottom, dark, right) in zip(names, bands):
        disabled = name in ("Services", "Hide Others", "Show All")
        problems.check((dark >= DISABLED_DARKEST) == disabled,
                       f"{name} drawn {'enabled' if dark < DISABLED_DARKEST else 'disabled'} (darkest {dark})")
    # Services has no submenu arrow at its right end; Hide Others shows its shortcut there.
    problems.check(bands[1][3] >= 200, f"Services has something at its right end: {bands[1]}")
    problems.check(bands[3][3] < 200, f"Hide Others shows no shortcut: {bands[3]}")
    xdo(s, "key", "Escape")
    wait_windows(s, pid, main, 0, "the application's menu closed", problems)


def check_trees(page, problems):
    got = page.act("trees")
    placed = PLACED.format(got.get("sub"))
    expected = {"first": {"ok": None}, "twice": {"error": placed}, "elsewhere": {"error": placed},
                "doubling": {"error": placed}, "level16": {"ok": None},
                "level17": {"error": "menus may be nested at most 16 deep"}, "items": 1}
    problems.check({k: got.get(k) for k in expected} == expected, f"menu trees: {got}")


def check_popups(s, page, pid, main, problems):
    # One popup: its windows, and it closes with its menu.
    problems.check(page.act("popup") == {"ok": None}, "one popup")
    one_popup = sc.wait_for(lambda: len(others(s, pid, main)) or None, 60, "one popup's windows")
    problems.check(page.act("closeMenu") == {"ok": None}, "closing the popup's menu")
    wait_windows(s, pid, main, 0, "the popup closed with its menu", problems)

    # Ten at once: the windows of one popup, the last; a key chooses from it.
    results = page.act("popups")
    problems.check(results == [{"ok": None}] * 10, f"ten popups: {results}")
    if wait_windows(s, pid, main, one_popup, "the windows of one popup after ten", problems):
        xdo(s, "key", "Down", "Return")
        try:
            sc.wait_for(lambda: page.found("menuEvent") == ["p9"], 60, "the last popup's item chosen")
        except TimeoutError as e:
            problems.append(f"{e}: {page.found('menuEvent')}")
    wait_windows(s, pid, main, 0, "the popup closed by its item", problems)

    # Fifty more, one Escape: none is left, and the page takes clicks and keys again.
    results = page.act("popups", count=50)
    problems.check(results == [{"ok": None}] * 50, f"fifty popups: {results}")
    sc.wait_for(lambda: others(s, pid, main) or None, 60, "the popups")
    xdo(s, "key", "Escape")
    wait_windows(s, pid, main, 0, "no popup after one Escape", problems)
    check_page_input(s, page, main, problems, "after ten popups")
    xdo(s, "key", "ctrl+w")
    try:
        sc.wait_for(lambda: main not in sc.visible_windows(s, pid), 60, "the window hidden by Ctrl+W")
    except TimeoutError as e:
        problems.append(str(e))
    page.act("focus")
    sc.wait_for(lambda: main in sc.visible_windows(s, pid), 60, "the window shown again")

    # With its document: a reload.
    page.act("popup")
    sc.wait_for(lambda: others(s, pid, main) or None, 60, "a popup")
    loads = len(page.found("loaded"))
    page.ask("reload")
    sc.wait_for(lambda: len(page.found("loaded")) > loads, 120, "the page reloaded")
    wait_windows(s, pid, main, 0, "the popup closed with its document", problems)

    # When its window goes out of sight (minimized: the close button and Ctrl+W, like every
    # other window's, wait while a menu holds the pointer and the keyboard), and the window
    # shown again takes a click.
    page.act("popup")
    sc.wait_for(lambda: others(s, pid, main) or None, 60, "a popup")
    xdo(s, "windowminimize", main)
    try:
        sc.wait_for(lambda: not sc.visible_windows(s, pid), 60, "the window and its popup out of sight")
    except TimeoutError as e:
        problems.append(f"{e}: {sc.visible_windows(s, pid)}")
    page.act("focus")
    sc.wait_for(lambda: main in sc.visible_windows(s, pid), 60, "the window shown again")
    problems.check(not others(s, pid, main), "a popup came back with the window")
    check_page_input(s, page, main, problems, "after the window came back")


def check_page_input(s, page, main, problems, when):
    clicks, keys = len(page.found("click")), len(page.found("key"))
    xdo(s, "windowactivate", "--sync", main)
    x, y, w, h = sc.window_geometry(s, main)
    xdo(s, "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
    xdo(s, "key", "q")
    try:
        sc.wait_for(lambda: len(page.found("click")) > clicks, 60, f"a click on the page {when}")
        sc.wait_for(lambda: page.found("key")[keys:] == ["q"], 60, f"a key on the page {when}")
    except TimeoutError as e:
        problems.append(str(e))


def saved_when_hidden(s, page, pid, main):
    """The window state that hiding the window (its close button) saves; the window comes back."""
    before = (sc.saved_main_window(s) or {}).get("visible")
    subprocess.run(["wmctrl", "-i", "-c", main], env=s.env, check=True, timeout=120)
    sc.wait_for(lambda: main not in sc.visible_windows(s, pid), 60, "the window hidden")
    state = sc.wait_for(lambda: (sc.saved_main_window(s) or {}).get("visible") is False and sc.saved_main_window(s), 60,
                        f"the hidden window in the window-state file (before: {before})")
    page.act("focus")
    sc.wait_for(lambda: main in sc.visible_windows(s, pid), 60, "the window shown again")
    return state


def check_long_titles(s, page, pid, main, problems):
    xdo(s, "windowsize", main, "1000", "700")
    sc.wait_for(lambda: sc.window_geometry(s, main)[2:] == (1000, 700), 60, "the window at 1000 x 700")
    first = saved_when_hidden(s, page, pid, main)
    problems.check(first["width"] <= SCREEN_WIDTH, f"saved window state before the bars: {first}")
    for titles, what in ((["W" * 600], "a title of 600 characters"),
                         ([f"Title {i}" for i in range(300)], "300 titles")):
        got = page.act("bar", titles=titles)
        problems.check(got["set"] == {"ok": None} and got["first"] == titles[0][:256],
                       f"the bar with {what}: {str(got)[:200]}")
        # The bar laid out: its first menu opens below its first title.
        xdo(s, "windowactivate", "--sync", main)
        xdo(s, "key", "F10")
        wait_windows(s, pid, main, 1, f"the first menu of the bar with {what}", problems)
        xdo(s, "key", "Escape")
        wait_windows(s, pid, main, 0, f"the first menu of the bar with {what} closed", problems)
        width = sc.window_geometry(s, main)[2]
        problems.check(width == 1000, f"the window is {width} px wide with {what}")
    shot = s.screenshot(os.path.join(s.tmp, "many-titles.png"))
    keep_shot(shot)
    last = saved_when_hidden(s, page, pid, main)
    problems.check((last["width"], last["height"]) == (first["width"], first["height"]),
                   f"saved window state after the bars: {last}, before: {first}")


def main():
    binary = sys.argv[1]
    problems = sc.Problems()
    with sc.session(wm=True) as s:
        app = s.start(["dbus-run-session", "--", binary], env=sc.page_env(s, "menus.html"))
        pid = sc.app_pid(app, binary)
        page = Page(s)
        sc.wait_for_report(s, "loaded", timeout=120)
        main_window = sc.wait_for(lambda: sc.visible_windows(s, pid), 60, "the window")[0]

        for check in (lambda: check_app_menu(s, pid, main_window, problems),
                      lambda: check_trees(page, problems),
                      lambda: check_popups(s, page, pid, main_window, problems),
                      lambda: check_long_titles(s, page, pid, main_window, problems)):
            try:
                check()
            except TimeoutError as e:
                problems.append(f"{e} (the rest of this part skipped)")

        problems.check(app.proc.poll() is None, "the application ended")
        sc.terminate(app, pid)
        return sc.finish(s, problems, "disabled items drawn so, doubled and deep menus refused, one popup at a "
                                      "time and none left behind, long titles within the window")


if __name__ == "__main__":
    sys.exit(main())
