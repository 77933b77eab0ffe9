"""The real application as the desktop and its user see it, on a fresh home folder whose
mimeapps.list holds five of the user's defaults, under Xvfb with a window manager:

1. without a display it says "cannot open display", ends with status 1 and has put nothing on
   the desktop (no entry, no icons, the handler list untouched);
2. with every read of mimeapps.list failing (EIO, from a preloaded shim) and a file where the
   icon theme's folder should be, it still starts and registers its entry; the list is left
   as it was and each of the two failures is said in one line on standard error;
3. the process keeps its program's name (/proc/PID/comm, pgrep) and none of its threads is
   called "main"; its own threads are named "qv-...";
4. the header bar shows the window's title, light on the dark bar, and its window buttons'
   glyphs stand out from the bar by at least 4.5:1 (WCAG contrast), also under the pointer,
   and pressed; the window's icon list holds the
   bundle's 32, 128 and 256 px icons;
5. About (F10, then its item) is transient for the main window and modal, and shows the icon,
   under a title bar in the main window's dark colour whose close glyph reads the same way;
6. started again without the shim, it adds the quorvane: handler and keeps the five defaults;
   after Ctrl+Q nothing of the application is left in the runtime folder, and the README's
   removal steps take away what it added and leave the user's defaults;
7. started on a home without mimeapps.list, it makes one for its handler; after Ctrl+Q the
   removal steps take that file away with the rest, and run again they still succeed.
8. the same title bar in other colours (a white, a middle grey, a dark blue bar), drawn by a host
   program, reads the same way, also in the background state (which the test's window manager
   never gives a window: it reports no focus).
Usage: shell_identity_test.py <application binary> <EIO shim library> <title bar host>"""

import os
import queue
import subprocess
import sys
import threading
import time

import shell_common as sc

ENTRY_ID = "app.quorvane.desktop.desktop"
ICON_NAME = "app.quorvane.desktop"
USER_DEFAULTS = ("[Default Applications]\n"
                 "x-scheme-handler/http=firefox-esr.desktop\n"
                 "x-scheme-handler/https=firefox-esr.desktop\n"
                 "x-scheme-handler/mailto=thunderbird.desktop\n"
                 "x-scheme-handler/tel=org.gnome.Calls.desktop\n"
                 "image/png=org.gnome.eog.desktop\n")
# The title's band in the middle of the header bar, and the bar's height.
TITLE_BAND = 240
BAR_HEIGHT = 38
# The strip at the right end of a title bar that holds its window buttons (and not its title).
BUTTONS_STRIP = 130
# The contrast a glyph needs against what is behind it (WCAG 2, normal text and graphics).
LEAST_CONTRAST = 4.5
ICON_SIZES = {(32, 32), (128, 128), (256, 256)}
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def run(s, argv, timeout=60):
    return subprocess.run(argv, env=s.env, capture_output=True, text=True, timeout=timeout)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def start(s, binary, err, env=None):
    """Starts the program as a user would, its standard error into the file `err`."""
    run_env = dict(env or {})
    run_env["QV_STDERR"] = err
    script = 'exec "$0" "$@" 2>"$QV_STDERR"'
    if "QV_SHIM" in run_env:
        script = 'LD_PRELOAD="$QV_SHIM" ' + script
    return s.start(["sh", "-c", script, binary], env=run_env)


def brightest(png, x, y, w, h):
    """The largest grey level (0 to 1) in a rectangle of a screenshot."""
    out = subprocess.run(["convert", png, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-colorspace", "gray",
                          "-format", "%[fx:maxima.r]", "info:"], capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def pixels(png, x, y, w, h):
    """The colours of a rectangle of a screenshot: {(x, y): (r, g, b)} in screen coordinates."""
    out = subprocess.run(["convert", png, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines()[1:]:
        where, rest = line.split(":", 1)
        px, py = (int(v) for v in where.split(","))
        values = rest.split("(", 1)[1].split(")", 1)[0].split(",")
        found[(x + px, y + py)] = tuple(int(float(v)) for v in values[:3])
    return found


def luminance(colour):
    def linear(v):
        v /= 255
        return v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(v) for v in colour)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def ground_and_ink(found):
    """The colour behind a glyph (the commonest in the rectangle) and the glyph's own (the
    commonest of those that stand out from it: the glyph's body, not the edges that smoothing or
    a shadow drawn beside it leave), with their contrast."""
    def commonest(colours):
        counts = {}
        for c in colours:
            counts[c] = counts.get(c, 0) + 1
        return max(counts, key=counts.get) if counts else None
    ground = commonest(found.values())
    ink = commonest(c for c in found.values() if contrast(c, ground) > 1.2) or ground
    return ground, ink, contrast(ground, ink)


def title_bar(png, x, y, w):
    """The title bar of the window at (x, y) of width w, inside the window's own frame: the
    rectangle (left, top, width, height) of the bar's colour at the window's top (at most
    BAR_HEIGHT + 12 high), and that colour."""
    top = pixels(png, x, y, w, BAR_HEIGHT + 12)
    colour, _, _ = ground_and_ink(top)
    xs = [px for (px, _), c in top.items() if c == colour]
    ys = [py for (_, py), c in top.items() if c == colour]
    left, first, right = min(xs), min(ys), max(xs)
    height = 0
    while (right - 2, first + height) in top and top[(right - 2, first + height)] == colour:
        height += 1
    return (left, first, right - left + 1, height), colour


def glyphs(png, bar):
    """The window buttons' glyphs at the right end of a title bar (title_bar), left to right:
    the centre of each run of columns whose pixels stand out from the bar."""
    (bx, by, bw, bh), colour = bar
    strip = pixels(png, bx + bw - BUTTONS_STRIP, by, BUTTONS_STRIP, bh)
    marked = [(px, py) for (px, py), c in strip.items() if contrast(c, colour) > 1.5]
    runs = []
    for px in sorted({px for px, _ in marked}):
        if runs and px - runs[-1][1] <= 3:
            runs[-1][1] = px
        else:
            runs.append([px, px])
    centres = []
    for a, b in runs:
        rows = [py for px, py in marked if a <= px <= b]
        centres.append(((a + b) // 2, (min(rows) + max(rows)) // 2))
    return centres


def glyph_contrast(png, centre):
    """The colour behind the glyph at centre (within its button's plate), the glyph's colour,
    and their contrast."""
    cx, cy = centre
    return ground_and_ink(pixels(png, cx - 11, cy - 11, 22, 22))


def wait_for_shot(s, name, accept, timeout=120):
    """Screenshots until accept(path) gives a value (the picture the test waits for)."""
    path = os.path.join(s.tmp, name)
    return sc.wait_for(lambda: accept(s.screenshot(path)), timeout, name)


def check_buttons(s, problems, wid):
    """The window buttons' glyphs against what is behind them: as shown, under the pointer,
    pressed (the background state: check_title_bars)."""
    x, y, w, _ = sc.window_geometry(s, wid)
    shot = s.screenshot(os.path.join(s.tmp, "buttons.png"))
    bar = title_bar(shot, x, y, w)
    centres = glyphs(shot, bar)
    problems.check(luminance(bar[1]) < 0.05, f"the header bar is not dark: {bar[1]}")
    problems.check(len(centres) >= 2, f"no window buttons at the bar's end: {centres}")
    if len(centres) < 2:
        return
    for n, centre in enumerate(centres):
        ground, ink, ratio = glyph_contrast(shot, centre)
        print(f"window button {n}: glyph {ink} on {ground}: {ratio:.1f}:1")
        problems.check(ratio >= LEAST_CONTRAST, f"window button {n}: glyph {ink} on {ground} is {ratio:.1f}:1")
    close, maximize = centres[-1], centres[-2]

    def plate_changed(at, before):
        def accept(path):
            ground, ink, ratio = glyph_contrast(path, at)
            return (ground, ink, ratio) if ground != before else None
        return accept

    def state_drawn(name, what, at, before):
        """The glyph at `at` once its plate is no longer `before` (the state is drawn), checked."""
        try:
            ground, ink, ratio = wait_for_shot(s, name, plate_changed(at, before))
        except TimeoutError as e:
            problems.append(f"{what}: {e}")
            return None
        print(f"{what}: glyph {ink} on {ground}: {ratio:.1f}:1")
        problems.check(ratio >= LEAST_CONTRAST, f"{what}: glyph {ink} on {ground} is {ratio:.1f}:1")
        return ground

    # Under the pointer: the close button gets its plate; the glyph still reads on it.
    subprocess.run(["xdotool", "mousemove", str(close[0]), str(close[1])], env=s.env, check=True, timeout=120)
    state_drawn("hover.png", "close under the pointer", close, bar[1])
    # Pressed: maximize, held down, then let go on it (the window maximizes) and the window
    # restored. (Let go elsewhere, the press could become the window manager's move of the
    # window, which then holds the keyboard.)
    subprocess.run(["xdotool", "mousemove", str(maximize[0]), str(maximize[1])], env=s.env, check=True, timeout=120)
    hovered = state_drawn("hover-maximize.png", "maximize under the pointer", maximize, bar[1])
    subprocess.run(["xdotool", "mousedown", "1"], env=s.env, check=True, timeout=120)
    try:
        if hovered is not None:
            state_drawn("pressed.png", "maximize pressed", maximize, hovered)
    finally:
        subprocess.run(["xdotool", "mouseup", "1"], env=s.env, check=True, timeout=120)
    def maximized():
        return "_NET_WM_STATE_MAXIMIZED_VERT" in run(s, ["xprop", "-id", wid, "_NET_WM_STATE"]).stdout
    try:
        sc.wait_for(maximized, 120, "the window maximized by its button")
        subprocess.run(["wmctrl", "-i", "-r", wid, "-b", "remove,maximized_vert,maximized_horz"], env=s.env,
                       check=True, timeout=120)
        sc.wait_for(lambda: not maximized(), 120, "the window restored")
    except TimeoutError as e:
        problems.append(str(e))
    subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + 300)], env=s.env, check=True, timeout=120)


def check_icon_list(s, problems, wid):
    # The whole property (xprop shows only its first 64 KiB by default).
    out = run(s, ["xprop", "-len", "100000000", "-notype", "-id", wid, "32c", "_NET_WM_ICON"]).stdout
    values = [int(v) for v in out.split("=", 1)[1].replace(",", " ").split()] if "=" in out else []
    sizes, i = set(), 0
    while i + 1 < len(values):
        sizes.add((values[i], values[i + 1]))
        i += 2 + values[i] * values[i + 1]
    print(f"icon list: {sorted(sizes)}")
    problems.check(ICON_SIZES <= sizes, f"the window's icon list has {sorted(sizes)}, not {sorted(ICON_SIZES)}")


def check_names(s, problems, pid, binary):
    program = os.path.basename(os.path.realpath(binary) + "-ui")[:15]
    comm = read(f"/proc/{pid}/comm").strip()
    problems.check(comm == program, f"process name {comm!r}, not the program's {program!r}")
    found = run(s, ["pgrep", "quorvane"]).stdout.split()
    problems.check(str(pid) in found, f"pgrep quorvane finds {found}, not {pid}")
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        name = read(f"/proc/{pid}/task/{tid}/comm")
        if name is not None:
            names.append(name.strip())
    problems.check("main" not in names, f"threads named main: {sorted(names)}")
    problems.check({"qv-worker", "qv-blocking", "qv-poller"} <= set(names),
                   f"the application's threads have no qv- names: {sorted(names)}")
    print("threads: " + ", ".join(f"{n} x{names.count(n)}" for n in sorted(set(names))))


def check_header_bar(s, problems, wid):
    title = run(s, ["xprop", "-id", wid, "_NET_WM_NAME"]).stdout.strip()
    problems.check(title == '_NET_WM_NAME(UTF8_STRING) = "Quorvane"', f"window title: {title}")
    shot = s.screenshot(os.path.join(s.tmp, "header-bar.png"))
    x, y, w, _ = sc.window_geometry(s, wid)
    # The bar is the window's dark colour; its title is drawn light in the middle of it.
    band = brightest(shot, x + (w - TITLE_BAND) // 2, y, TITLE_BAND, BAR_HEIGHT)
    problems.check(band > 0.6, f"no readable title in the header bar (brightest grey {band:.2f})")
    return shot


def check_about(s, problems, pid, wid):
    subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=s.env, timeout=120)
    def named_about():
        out = run(s, ["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", "^About"]).stdout
        return out.split()

    try:
        # F10 opens the first menu; its first item is About, clicked as a user would.
        subprocess.run(["xdotool", "key", "F10"], env=s.env, check=True, timeout=120)
        menu = sc.wait_for(lambda: [w for w in sc.visible_windows(s, pid) if w != wid], 30, "the menu")[0]
        time.sleep(0.5)
        mx, my, _, _ = sc.window_geometry(s, menu)
        subprocess.run(["xdotool", "mousemove", str(mx + 40), str(my + 14)], env=s.env, check=True, timeout=120)
        time.sleep(0.3)
        subprocess.run(["xdotool", "click", "1"], env=s.env, check=True, timeout=120)
        about = sc.wait_for(named_about, 30, "About")[0]
    except TimeoutError as e:
        problems.append(str(e))
        return None
    name = run(s, ["xprop", "-id", about, "WM_NAME"]).stdout
    parent = run(s, ["xprop", "-id", about, "WM_TRANSIENT_FOR"]).stdout.strip()
    state = run(s, ["xprop", "-id", about, "_NET_WM_STATE"]).stdout
    problems.check("About" in name, f"the window opened is not About: {name}")
    problems.check(parent.endswith("# " + hex(int(wid))), f"About is not transient for the window {hex(int(wid))}: {parent}")
    problems.check("_NET_WM_STATE_MODAL" in state, f"About is not modal: {state}")
    # About's title bar in the main window's look: dark, its title and close glyph readable.
    ax, ay, aw, _ = sc.window_geometry(s, about)

    def about_drawn(path):
        bar = title_bar(path, ax, ay, aw)
        centres = glyphs(path, bar)
        return (bar, centres) if centres and luminance(bar[1]) < 0.05 else None
    try:
        bar, centres = wait_for_shot(s, "about.png", about_drawn)
        shot = os.path.join(s.tmp, "about.png")
        ground, ink, ratio = glyph_contrast(shot, centres[-1])
        print(f"About's close: glyph {ink} on {ground}: {ratio:.1f}:1")
        problems.check(ratio >= LEAST_CONTRAST, f"About's close: glyph {ink} on {ground} is {ratio:.1f}:1")
        (bx, by, bw, _), _ = bar
        title = brightest(shot, bx + (bw - TITLE_BAND) // 2, by, TITLE_BAND, BAR_HEIGHT)
        problems.check(title > 0.6, f"no readable title in About's title bar (brightest grey {title:.2f})")
    except TimeoutError as e:
        problems.append(f"About's title bar is not dark with its close button: {e}")
    subprocess.run(["xdotool", "key", "--window", about, "Escape"], env=s.env, timeout=120)
    return os.path.join(s.tmp, "about.png")


def loads(s):
    return len([r for r in sc.reports(s) if isinstance(r, dict) and "loaded" in r])


# Bars in the application's black, white, a middle grey (for which neither soft text colour
# reaches the contrast) and a dark blue.
BAR_COLOURS = ("000000", "ffffff", "777777", "123456")


def check_title_bars(s, problems, host):
    """The application's title bar in colours of every kind (the host's windows): its title and
    the close glyph read on the bar, under the pointer and in the background state."""
    proc = subprocess.Popen([host, *BAR_COLOURS], env=s.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line.split()) for line in proc.stdout], daemon=True).start()

    def said(word, count):
        got = []
        deadline = time.monotonic() + 120
        while len(got) < count:
            try:
                words = lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                raise TimeoutError(f"the title bar host: {count} {word} lines not within 120 s: {got}")
            if words and words[0] == word:
                got.append(words)
        return got

    def read_bars(path):
        found = {}
        for colour, wid in windows.items():
            x, y, w, _ = sc.window_geometry(s, wid)
            bar = title_bar(path, x, y, w)
            centres = glyphs(path, bar)
            if bar[1] != tuple(int(colour[i:i + 2], 16) for i in (0, 2, 4)) or not centres:
                return None
            (bx, by, bw, _), _ = bar
            title = ground_and_ink(pixels(path, bx + (bw - TITLE_BAND) // 2, by, TITLE_BAND, BAR_HEIGHT))
            found[colour] = (centres[-1], glyph_contrast(path, centres[-1]), title)
        return found

    def check_all(found, state):
        for colour, (_, (ground, ink, ratio), (_, title_ink, title_ratio)) in found.items():
            print(f"bar {colour} {state}: close {ink} on {ground} {ratio:.1f}:1, title {title_ink} {title_ratio:.1f}:1")
            problems.check(ratio >= LEAST_CONTRAST, f"bar {colour} {state}: close glyph {ink} on {ground} is {ratio:.1f}:1")
            problems.check(title_ratio >= LEAST_CONTRAST,
                           f"bar {colour} {state}: title {title_ink} on the bar is {title_ratio:.1f}:1")

    try:
        windows = {words[1]: words[2] for words in said("SHOWN", len(BAR_COLOURS))}
        shown = wait_for_shot(s, "title-bars.png", read_bars)
        check_all(shown, "shown")
        # Under the pointer, one after the other.
        for colour in BAR_COLOURS:
            centre = shown[colour][0]
            subprocess.run(["xdotool", "mousemove", str(centre[0]), str(centre[1])], env=s.env, check=True,
                           timeout=120)

            def hovered(path, centre=centre, before=shown[colour][1][0]):
                found = glyph_contrast(path, centre)
                return found if found[0] != before else None
            ground, ink, ratio = wait_for_shot(s, f"title-bar-{colour}-hover.png", hovered)
            print(f"bar {colour} under the pointer: close {ink} on {ground} {ratio:.1f}:1")
            problems.check(ratio >= LEAST_CONTRAST,
                           f"bar {colour} under the pointer: close glyph {ink} on {ground} is {ratio:.1f}:1")
        subprocess.run(["xdotool", "mousemove", "900", "800"], env=s.env, check=True, timeout=120)
        # In the background state: dimmed where the bar leaves room for it, never below the bound.
        proc.stdin.write("backdrop\n")
        proc.stdin.flush()
        said("BACKDROP", len(BAR_COLOURS))
        # (The black bar's close glyph is dimmed there: the picture of that state.)
        def in_background(path):
            found = read_bars(path)
            return found if found and found["000000"][1][1] != shown["000000"][1][1] else None
        check_all(wait_for_shot(s, "title-bars-backdrop.png", in_background), "in the background")
    except TimeoutError as e:
        problems.append(str(e))
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()


def quit_by_keys(s, problems, app, pid, wid, loads_before):
    """Ctrl+Q, as the user quits, once the page of this start has loaded (keys go to the page
    first; loads_before: the pages loaded before this start); then nothing of the application
    is left in the runtime folder."""
    runtime = s.env["XDG_RUNTIME_DIR"]
    try:
        sc.wait_for_report(s, "loaded", timeout=120, count=loads_before + 1)
    except TimeoutError as e:
        print(f"note: {e}")
    subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=s.env, timeout=120)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+q"], env=s.env, check=True, timeout=120)
    try:
        app.proc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        problems.append("Ctrl+Q did not end the application")
        sc.terminate(app, pid)
    left = sorted(n for n in os.listdir(runtime) if n in (sc.DATA_FOLDER, sc.SOCKET_NAME))
    problems.check(not left, f"left in the runtime folder after Ctrl+Q: {left} ({sorted(os.listdir(runtime))})")


def readme_removal():
    """The README's removal steps: the bash block that removes the launcher entry."""
    with open(README) as f:
        text = f.read()
    for block in text.split("```sh\n")[1:]:
        block = block.split("```", 1)[0]
        if "app.quorvane.desktop.desktop" in block and "mimeapps.list" in block:
            return "\n".join(line.strip() for line in block.splitlines())
    raise AssertionError("the README has no removal steps")


def remove_as_readme_says(s, problems, home, what):
    steps = readme_removal()
    done = subprocess.run(["bash", "-e", "-c", steps], env=dict(s.env, HOME=home), capture_output=True, text=True,
                          timeout=120)
    problems.check(done.returncode == 0, f"the README's removal steps {what}: status {done.returncode}, {done.stderr!r}")
    share, config = os.path.join(home, ".local", "share"), os.path.join(home, ".config")
    left = [p for p in (os.path.join(share, "applications", ENTRY_ID), os.path.join(share, sc.DATA_FOLDER),
                        os.path.join(home, ".cache", sc.DATA_FOLDER), os.path.join(config, "autostart", "Quorvane.desktop"))
            if os.path.exists(p)]
    for size in ("32x32", "128x128", "256x256"):
        icon = os.path.join(share, "icons", "hicolor", size, "apps", ICON_NAME + ".png")
        if os.path.exists(icon):
            left.append(icon)
    problems.check(not left, f"left after the README's removal steps {what}: {left}")


def main():
    binary, shim, title_bar_host = sys.argv[1], sys.argv[2], sys.argv[3]
    problems = sc.Problems()
    with sc.session(wm=True) as s:
        home = os.path.join(s.tmp, "home")
        share, config = os.path.join(home, ".local", "share"), os.path.join(home, ".config")
        entry = os.path.join(share, "applications", ENTRY_ID)
        mimeapps = os.path.join(config, "mimeapps.list")
        os.makedirs(config)
        with open(mimeapps, "w") as f:
            f.write(USER_DEFAULTS)

        # 1. No display: nothing is put on the desktop.
        err = os.path.join(s.tmp, "stderr-no-display.txt")
        app = start(s, binary, err, env={"DISPLAY": ""})
        status = app.proc.wait(timeout=60)
        said = read(err) or ""
        problems.check(status == 1 and "cannot open display" in said, f"without a display: {status} {said!r}")
        problems.check(not os.path.exists(os.path.join(share, "applications")) and
                       not os.path.exists(os.path.join(share, "icons")),
                       f"installed without a display: {os.listdir(share) if os.path.isdir(share) else []}")
        problems.check(read(mimeapps) == USER_DEFAULTS, f"mimeapps.list without a display: {read(mimeapps)!r}")

        # 2. The handler list cannot be read, the icon folder cannot be made.
        os.makedirs(share, exist_ok=True)
        with open(os.path.join(share, "icons"), "w") as f:
            f.write("a file where the icon folder should be")
        err = os.path.join(s.tmp, "stderr-eio.txt")
        env = dict(sc.page_env(s), QV_SHIM=shim, QV_EIO_PATH=mimeapps,
                   QV_EIO_PROGRAM=os.path.basename(os.path.realpath(binary)) + "-ui")
        if "ASAN_OPTIONS" in s.env:  # the shim comes before the sanitizer's runtime
            env["ASAN_OPTIONS"] = s.env["ASAN_OPTIONS"] + ":verify_asan_link_order=0"
        app = start(s, binary, err, env=env)
        pid = sc.app_pid(app, binary)
        wid = sc.wait_for(lambda: sc.visible_windows(s, pid), 60, "the window")[0]
        text = sc.wait_for(lambda: read(entry), 30, "the desktop entry")
        problems.check(f"Icon={ICON_NAME}" in text.splitlines(), f"the entry without its icons: {text!r}")
        try:
            lines = sc.wait_for(lambda: [l for l in (read(err) or "").splitlines() if l.startswith("[deep-link]")]
                                if (read(err) or "").count("[deep-link]") >= 2 else None, 30, "the two lines")
        except TimeoutError:
            lines = (read(err) or "").splitlines()
        problems.check(len(lines) == 2 and
                       lines[0].startswith(f"[deep-link] the icon {share}/icons/hicolor/") and
                       lines[1] == f"[deep-link] {mimeapps} cannot be read (Input/output error (os error 5)); "
                                   "it is left as it is and the quorvane: link handler is not set",
                       f"standard error: {lines}")
        problems.check(read(mimeapps) == USER_DEFAULTS, f"mimeapps.list after a failed read: {read(mimeapps)!r}")
        problems.check(sorted(os.listdir(config)) == ["mimeapps.list"], f"beside the list: {os.listdir(config)}")

        # 3. Names.
        check_names(s, problems, pid, binary)
        try:  # the page only matters to the screenshot; a slow machine may still be on the boot page
            sc.wait_for_report(s, "loaded", timeout=60)
        except TimeoutError as e:
            print(f"note: {e}")
        # 4. The header bar, its window buttons and the icon list.
        check_header_bar(s, problems, wid)
        check_buttons(s, problems, wid)
        check_icon_list(s, problems, wid)
        # 5. About.
        check_about(s, problems, pid, wid)
        sc.terminate(app, pid)

        # 6. Again without the shim: the handler is added, the user's defaults stay.
        os.remove(os.path.join(share, "icons"))
        err = os.path.join(s.tmp, "stderr-again.txt")
        before = loads(s)
        app = start(s, binary, err, env=sc.page_env(s))
        pid = sc.app_pid(app, binary)
        sc.wait_for(lambda: sc.visible_windows(s, pid), 60, "the window after the restart")
        try:
            listed = sc.wait_for(lambda: "quorvane" in (read(mimeapps) or "") and read(mimeapps), 30,
                                 "the handler in mimeapps.list")
            problems.check(listed == USER_DEFAULTS + f"x-scheme-handler/quorvane={ENTRY_ID}\n",
                           f"mimeapps.list: {listed!r}")
        except TimeoutError as e:
            problems.append(str(e))
        problems.check(os.path.isfile(os.path.join(share, "icons", "hicolor", "128x128", "apps", ICON_NAME + ".png")),
                       "no icons after the restart")
        problems.check("[deep-link]" not in (read(err) or ""), f"standard error: {read(err)!r}")
        quit_by_keys(s, problems, app, pid, sc.visible_windows(s, pid)[0], before)
        remove_as_readme_says(s, problems, home, "after a run")
        problems.check(read(mimeapps) == USER_DEFAULTS, f"mimeapps.list after the removal steps: {read(mimeapps)!r}")

        # 7. A home without mimeapps.list: the application makes it, the removal steps take it away.
        os.remove(mimeapps)
        err = os.path.join(s.tmp, "stderr-made-list.txt")
        before = loads(s)
        app = start(s, binary, err, env=sc.page_env(s))
        pid = sc.app_pid(app, binary)
        wid = sc.wait_for(lambda: sc.visible_windows(s, pid), 60, "the window on a home without mimeapps.list")[0]
        try:
            sc.wait_for(lambda: "quorvane" in (read(mimeapps) or ""), 30, "the handler in a new mimeapps.list")
        except TimeoutError as e:
            problems.append(str(e))
        quit_by_keys(s, problems, app, pid, wid, before)
        remove_as_readme_says(s, problems, home, "after a run that made mimeapps.list")
        problems.check(not os.path.exists(mimeapps), f"the list the application made is left: {read(mimeapps)!r}")
        remove_as_readme_says(s, problems, home, "once more, with nothing left to remove")
        # 8. Title bars of other colours, and the background state.
        check_title_bars(s, problems, title_bar_host)
        shots = os.environ.get("QV_E2E_SHOTS")
        if shots:
            os.makedirs(shots, exist_ok=True)
            for name in ("header-bar.png", "buttons.png", "hover.png", "pressed.png", "about.png", "title-bars.png",
                         "title-bars-backdrop.png"):
                if os.path.exists(os.path.join(s.tmp, name)):
                    subprocess.run(["cp", os.path.join(s.tmp, name), shots])
        return sc.finish(s, problems, "nothing installed without a display, an unreadable handler list and "
                                      "icon folder left alone and said, process and threads named, header "
                                      "bar title and window buttons readable in every state, the icon list "
                                      "whole, About transient, modal and in the same look, nothing left in "
                                      "the runtime folder after Ctrl+Q, the README's removal steps whole")


if __name__ == "__main__":
    sys.exit(main())
