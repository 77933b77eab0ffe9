"""The real application under Xvfb (with a window manager), serving the production origin from
loopback: one running instance per user and the remembered window.

1. Started with --autostart the window stays hidden while its page goes on to the sign-in page;
   the socket file is the user's alone, in the user's runtime folder (nothing in /tmp). Links
   to another file wait at the temporary names the application's files are written through
   (mimeapps.list.tmp, the desktop entry's .tmp, .window-state.json.tmp).
2. A second launch (with --autostart, or none) exits 0 without output; the first instance's
   window comes forward. 1,200 silent connections to the socket hold only a bounded number of
   the application's descriptors, and a second launch still gets through while they stay.
3. The window is moved and resized; SIGTERM ends the application through its exit: the window
   state is written, the socket file removed. None of the planted links was followed or moved
   over a real file: each save removed the link and wrote a file of its own in its place.
4. The next start, with its standard descriptors closed, opens the window where it was left.
5. Killed with SIGKILL it leaves its socket file; the next start takes the path over, and a
   second launch (with closed descriptors) hands over to it.
Usage: shell_instance_test.py <application binary>"""

import errno
import json
import os
import resource
import signal
import socket
import stat
import subprocess
import sys
import time

import shell_common as sc

TEN_MEMBERS = ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated",
               "fullscreen"]
CLOSED = 'exec "$0" "$@" <&- >&- 2>&-'


def connect_error(path):
    """0 when something accepts on the socket, else the connection's error number."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
        return c.connect_ex(path)


FLOOD = 1200
# What the listener may hold for a flood beyond what the application already has open: the
# connections it reads at once (64) and room for the web view's own comings and goings.
FLOOD_DESCRIPTORS = 150


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def silent_connections(path, count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 100), hard))
    held = []
    deadline = time.monotonic() + 120
    for _ in range(count):
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.setblocking(False)
        # A full listen queue answers at once with EAGAIN: wait for the listener to take some.
        while c.connect_ex(path) == errno.EAGAIN:
            if time.monotonic() > deadline:
                raise TimeoutError(f"the listener stopped accepting after {len(held)} connections")
            time.sleep(0.01)
        held.append(c)
    return held


def plant_temporary_links(s):
    """Links to a victim file at the fixed temporary names of the files the application writes;
    returns the victim's path, its content and the files that must stay real."""
    home = os.path.join(s.tmp, "home")
    victim = os.path.join(s.tmp, "victim.txt")
    content = "the user's own file\n"
    with open(victim, "w") as f:
        f.write(content)
    real = [os.path.join(home, ".config", "mimeapps.list"),
            os.path.join(home, ".local", "share", "applications", "app.quorvane.desktop.desktop"),
            sc.window_state_path(s)]
    for path in real:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(victim, path + ".tmp")
    return victim, content, real


def start_first(s, binary, args=(), wrap=None):
    argv = [binary, *args] if wrap is None else ["sh", "-c", wrap, binary, *args]
    app = s.start(argv, env=sc.page_env(s))
    return app, sc.app_pid(app, binary)


def main():
    binary = sys.argv[1]
    problems = sc.Problems()
    with sc.session(wm=True) as s:
        # 1. Hidden after a start at login.
        victim, content, real_files = plant_temporary_links(s)
        first, pid = start_first(s, binary, ["--autostart"])
        sock = sc.socket_path(s)
        sc.wait_for(lambda: os.path.lexists(sock), 60, "the first instance's socket")
        st = os.lstat(sock)
        problems.check(stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == os.geteuid(),
                       f"socket file mode {oct(st.st_mode)} owner {st.st_uid}; expected an 0600 socket of ours")
        problems.check(not os.path.lexists(sc.tmp_socket_path(s)),
                       "a socket file in /tmp although the runtime folder is usable")
        # The hidden window's boot page still goes on to the sign-in page.
        try:
            sc.wait_for(lambda: any(r.get("get", "").startswith("/login") for r in sc.records(s)),
                        30, "the sign-in page behind the hidden window")
        except TimeoutError as e:
            problems.append(str(e))
        problems.check(not sc.visible_windows(s, pid), "the window is visible after --autostart")

        # 2. Second launches end at once and bring the first instance's window forward.
        for args in (["--autostart"], []):
            status, out, err = sc.second_launch(s, binary, args)
            problems.check((status, out, err) == (0, [], ""),
                           f"second launch {args}: status {status}, stdout {out!r}, stderr {err!r}")
        wid = sc.wait_for(lambda: sc.visible_windows(s, pid), 30, "the first instance's window")[0]
        problems.check(first.proc.poll() is None, "the first instance ended")

        # A flood of silent connections, held while another launch comes.
        before = open_descriptors(pid)
        flood = silent_connections(sock, FLOOD)
        during = open_descriptors(pid)
        print(f"flood: {FLOOD} silent connections, {during - before} more descriptors ({before} before)")
        problems.check(during - before <= FLOOD_DESCRIPTORS,
                       f"{FLOOD} silent connections took {during - before} descriptors ({before} before)")
        status, out, err = sc.second_launch(s, binary)
        problems.check((status, out, err) == (0, [], ""),
                       f"second launch during a flood: status {status}, stdout {out!r}, stderr {err!r}")
        problems.check(first.proc.poll() is None, "the first instance ended under a flood")
        for c in flood:
            c.close()

        # 3. Moved and resized, then ended by SIGTERM.
        def saved():
            try:
                with open(sc.window_state_path(s)) as f:
                    entry = json.load(f).get("main", {})
            except (OSError, ValueError):
                return None
            return (entry.get("width"), entry.get("height"), entry.get("x"), entry.get("y"))

        saved_before = saved()
        subprocess.run(["xdotool", "windowsize", wid, "1000", "700"], env=s.env, check=True)
        subprocess.run(["xdotool", "windowmove", wid, "120", "90"], env=s.env, check=True)

        # The window has its new size and place, and the application has saved both once they
        # settled (a loaded machine may take seconds for either). The saved size is the page's,
        # without the header bar, so only its change is looked for.
        def moved():
            geometry = sc.window_geometry(s, wid)
            return geometry if geometry[2:] == (1000, 700) and geometry[:2] != (0, 0) else None

        def saved_new_place():
            now = saved()
            return (now is not None and now[2:] == (120, 90) and
                    (saved_before is None or now[:2] != saved_before[:2]))

        sc.wait_for(moved, 30, "the window's new size and place")
        sc.wait_for(saved_new_place, 30, "the saved new size and place")
        before = sc.window_geometry(s, wid)
        status = sc.terminate(first, pid)
        problems.check(not os.path.lexists(sock), "the socket file is left after SIGTERM")
        try:
            with open(sc.window_state_path(s)) as f:
                text = f.read()
            state = json.loads(text)
            main_entry = state.get("main", {})
            problems.check(list(main_entry) == TEN_MEMBERS, f"window state members {list(main_entry)}")
            problems.check(text.startswith('{\n  "main": {\n    "width": '), "window state is not pretty JSON")
            problems.check(main_entry.get("visible") is True, "the window was saved as hidden")
        except (OSError, ValueError) as e:
            problems.append(f"no window state written on exit: {e}")
        with open(victim) as f:
            problems.check(f.read() == content, "a file was written through a planted link")
        for path in real_files:
            problems.check(os.path.isfile(path) and not os.path.islink(path),
                           f"{path} is not a real file after the application wrote it")
            problems.check(not os.path.lexists(path + ".tmp"), f"{path}.tmp is left after the save")

        # 4. The next start, descriptors closed: the window opens where it was.
        again, pid = start_first(s, binary, wrap=CLOSED)
        wid = sc.wait_for(lambda: sc.visible_windows(s, pid), 60, "the window after a restart")[0]
        try:
            after = sc.wait_for(lambda: (g := sc.window_geometry(s, wid)) == before and g, 30,
                                "the window where it was")
        except TimeoutError:
            after = sc.window_geometry(s, wid)
        problems.check(after == before, f"window at {after} after the restart, {before} before")

        # 5. Killed: the file stays, and nothing accepts on it; the next start takes it over.
        sc.terminate(again, pid, signal.SIGKILL)
        problems.check(os.path.lexists(sock) and connect_error(sock) == errno.ECONNREFUSED,
                       "SIGKILL left no stale socket file to recover from")
        third, pid = start_first(s, binary)
        sc.wait_for(lambda: sc.visible_windows(s, pid), 60, "the window after a crash")
        problems.check(connect_error(sock) == 0, "the stale socket file was not taken over")
        status, out, err = sc.second_launch(s, binary, ["quorvane://x"], wrap=CLOSED)
        problems.check(status == 0 and out == [], f"second launch with closed descriptors: status {status}")
        problems.check(third.proc.poll() is None, "the recovered instance ended")
        sc.terminate(third, pid)
        return sc.finish(s, problems, "hidden at login, second launches handed over (also during a "
                                      "flood), window state kept across a restart, stale socket "
                                      "recovered, planted links not followed")


if __name__ == "__main__":
    sys.exit(main())
