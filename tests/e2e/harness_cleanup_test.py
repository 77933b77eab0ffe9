"""Nothing outlives an end-to-end test: a test (harness_cleanup_child.py) that leaves a detached
bus daemon and a process in a session of its own beside its X server, window manager and
session bus is run once failing and once killed at a runner's time-out (SIGKILL to the process
the runner started). Its processes are counted while it runs and after it ended: none of them
may be left, and the count of every process of this test's namespace is back where it was.
Usage: harness_cleanup_test.py"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "harness_cleanup_child.py")


def all_processes():
    """The pids of this namespace's running processes (zombies left out)."""
    return {int(e) for e in os.listdir("/proc") if e.isdigit() and harness._alive(int(e))}


def names_of(pids):
    names = set()
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                names.add(f.read().strip())
        except OSError:
            pass
    return sorted(names)


def run_child(mode, failures):
    before = all_processes()
    env = dict(os.environ)
    # The child enters a PID namespace of its own, as a test started by the runner does.
    env.pop(harness.ISOLATED_ENV, None)
    child = subprocess.Popen([sys.executable, CHILD, mode], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True, env=env)
    marker = None
    deadline = time.monotonic() + 120
    for line in child.stdout:
        if line.startswith("SESSION "):
            marker = line.split(" ", 1)[1].strip()
        if line.strip() == "READY" or time.monotonic() > deadline:
            break
    expected = {"Xvfb", "openbox", "dbus-daemon", "sleep"}
    running, names = [], []
    deadline = time.monotonic() + 30
    while marker and time.monotonic() < deadline:
        running = harness.session_processes(marker)
        names = names_of(running)
        if expected <= set(names):
            break
        time.sleep(0.1)
    print(f"{mode}: {len(running)} processes of the session while it runs: {' '.join(names)}")
    if not expected <= set(names):
        failures.append(f"{mode}: not all of {sorted(expected)} among the session's processes while it "
                        f"runs ({names})")
    child.stdin.write("go\n")
    child.stdin.close()
    if mode == "hang":
        os.kill(child.pid, signal.SIGKILL)
    try:
        status = child.wait(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        status = child.wait()
    if mode == "fail" and status != 1:
        failures.append(f"fail: the failing test ended with status {status}")
    left = []
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        left = harness.session_processes(marker) if marker else []
        extra = all_processes() - before - {child.pid}
        if not left and not extra:
            break
        time.sleep(0.2)
    extra = sorted(all_processes() - before)
    print(f"{mode}: {len(before)} processes before, {len(all_processes())} after; "
          f"{len(left)} of the session left")
    if left or extra:
        failures.append(f"{mode}: left running: session {left}, others {extra}")
    if marker:
        subprocess.run(["rm", "-rf", marker])


def main():
    if not harness.in_own_pid_namespace():
        print("skipped: needs root and unshare (a PID namespace of its own)")
        return 0
    failures = []
    for mode in ("fail", "hang"):
        run_child(mode, failures)
    return harness.verdict(failures, "nothing of a failing or a killed test is left")


if __name__ == "__main__":
    sys.exit(main())
