"""Shared pieces of the desktop shell's end-to-end tests: a session that serves the production
origin (https://app.quorvane.com) from tests/e2e/pages/shell, the record of what the pages
reported, the application's process and window, and its end by a signal."""

import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402

PAGES = os.path.join(HERE, "pages", "shell")
HANDLER = os.path.join(HERE, "shell_handler.py")
HOSTS = ["app.quorvane.com", "www.app.quorvane.com"]
SOCKET_NAME = "app_quorvane_desktop_si.sock"
DATA_FOLDER = "app.quorvane.desktop"


class Problems(list):
    def check(self, ok, text):
        if not ok:
            self.append(text)
        return ok


def session(**options):
    return harness.Session(docroot=PAGES, handler_file=HANDLER, hosts=HOSTS, **options)


def page_env(s, page="login.html"):
    """What the page server needs: where to record, which page /login is, the control file."""
    return {"QV_E2E_RECORD": os.path.join(s.tmp, "record.jsonl"), "QV_E2E_PAGE": page,
            "QV_E2E_CONTROL": os.path.join(s.tmp, "control.json")}


def records(s):
    path = os.path.join(s.tmp, "record.jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def reports(s):
    return [r["report"] for r in records(s) if "report" in r]


def wait_for(check, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what}: not within {timeout} s")
        time.sleep(0.1)


def wait_for_report(s, key, timeout=60, count=1):
    """The first report holding `key` (once `count` of them arrived)."""
    def found():
        got = [r for r in reports(s) if isinstance(r, dict) and key in r]
        return got if len(got) >= count else None
    try:
        return wait_for(found, timeout, f"a page report with {key!r}")[count - 1]
    except TimeoutError:
        s.print_stacks()
        raise


def control(s, **values):
    path = os.path.join(s.tmp, "control.json")
    with open(path + ".tmp", "w") as f:
        json.dump(values, f)
    os.replace(path + ".tmp", path)


def descendants(pid):
    """Every process below pid (a session's namespace wrapper), found through /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def app_pid(app, binary, timeout=30):
    """The application's own process among what the session started for `app`. The bundle's
    executable becomes the application beside it (same process, "-ui" appended to the name)."""
    real = os.path.realpath(binary)
    names = {real, real + "-ui"}

    def find():
        for pid in descendants(app.proc.pid):
            try:
                if os.path.realpath(f"/proc/{pid}/exe") in names:
                    return pid
            except OSError:
                pass
        return None
    return wait_for(find, timeout, "the application's process")


def visible_windows(s, pid):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], env=s.env,
                         capture_output=True, text=True, timeout=120).stdout
    return out.split()


def window_geometry(s, wid):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=s.env,
                         capture_output=True, text=True, timeout=120, check=True).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))


def socket_path(s):
    """The single-instance socket in the session's runtime folder ($XDG_RUNTIME_DIR)."""
    return os.path.join(s.env["XDG_RUNTIME_DIR"], SOCKET_NAME)


def tmp_socket_path(s):
    """Where the socket goes without a usable runtime folder: /tmp as the programs see it."""
    return os.path.join(s.private_tmp, SOCKET_NAME)


def window_state_path(s):
    return os.path.join(s.tmp, "home", ".local", "share", DATA_FOLDER, ".window-state.json")


def saved_main_window(s):
    """The main window's entry of the window-state file, or None while there is none."""
    try:
        with open(window_state_path(s)) as f:
            return json.load(f).get("main")
    except (OSError, ValueError):
        return None


def terminate(app, pid, sig=signal.SIGTERM, timeout=30):
    """Ends the application by a signal and waits for the session's wrapper to end."""
    os.kill(pid, sig)
    try:
        app.proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        harness._end(app.proc)
    return app.proc.returncode


def second_launch(s, binary, args=(), env=None, wrap=None, timeout=60):
    """Runs the program once more and returns (exit status, stdout lines, stderr text)."""
    err = os.path.join(s.tmp, f"stderr-{len(s.apps)}.txt")
    script = 'exec "$0" "$@" 2>"$QV_STDERR"' if wrap is None else wrap
    run_env = dict(env or {})
    run_env["QV_STDERR"] = err
    app = s.start(["sh", "-c", script, binary, *args], env=run_env)
    status = app.proc.wait(timeout=timeout)
    app._reader.join(timeout=5)
    text = open(err).read() if os.path.exists(err) else ""
    return status, list(app.lines), text


def finish(s, problems, ok_text):
    if problems:
        s.keep = True
        print("FAILED:\n  " + "\n  ".join(problems))
        print("records:\n  " + "\n  ".join(json.dumps(r) for r in records(s)))
        return 1
    print("ok: " + ok_text)
    return 0
