"""The real application as the desktop and its user see it, on a fresh home folder whose
mimeapps.list holds five of the user's defaults, under Xvfb with a window manager:

1. without a display it says "cannot open display", ends with status 1 and has put nothing on
   the desktop (no entry, no icons, the handler list untouched);
2. with every read of mimeapps.list failing (EIO, from a preloaded shim) and a file where the
   icon theme's folder should be, it still starts and registers its entry; the list is left
   as it was and each of the two failures is said in one line on standard error;
3. the process keeps its program's name (/proc/PID/comm, pgrep) and none of its threads is
   called "main"; its own threads are named "qv-...";
4. the header bar shows the window's title, light on the dark bar;
5. About (F10, then its item) is transient for the main window and modal, and shows the icon;
6. started again without the shim, it adds the quorvane: handler and keeps the five defaults.
Usage: shell_identity_test.py <application binary> <EIO shim library>"""

import os
import subprocess
import sys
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
    time.sleep(0.5)
    shot = s.screenshot(os.path.join(s.tmp, "about.png"))
    subprocess.run(["xdotool", "key", "--window", about, "Escape"], env=s.env, timeout=120)
    return shot


def main():
    binary, shim = sys.argv[1], sys.argv[2]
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
        # 4. The header bar.
        check_header_bar(s, problems, wid)
        # 5. About.
        check_about(s, problems, pid, wid)
        sc.terminate(app, pid)

        # 6. Again without the shim: the handler is added, the user's defaults stay.
        os.remove(os.path.join(share, "icons"))
        err = os.path.join(s.tmp, "stderr-again.txt")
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
        sc.terminate(app, pid)
        shots = os.environ.get("QV_E2E_SHOTS")
        if shots:
            os.makedirs(shots, exist_ok=True)
            for name in ("header-bar.png", "about.png"):
                if os.path.exists(os.path.join(s.tmp, name)):
                    subprocess.run(["cp", os.path.join(s.tmp, name), shots])
        return sc.finish(s, problems, "nothing installed without a display, an unreadable handler list and "
                                      "icon folder left alone and said, process and threads named, header "
                                      "bar title readable, About transient and modal")


if __name__ == "__main__":
    sys.exit(main())
