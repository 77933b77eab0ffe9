"""How long the desktop's accessibility bus launcher takes to give its address when a session
has just started: the figure the application's wait for the accessibility bus is chosen from.

Each round starts a private session bus (the system's session configuration, so the bus
launcher is activated from its installed service file, as at a login), asks it for the
accessibility bus's address (org.a11y.Bus GetAddress, activating the launcher cold) and notes the
time from the connection to the answer; then it ends the bus, the launcher and what the launcher
started, by their process ids. With --busy N, N busy loops run beside the rounds; with
--parallel M, M sessions start at once in each round (several programs starting at one login).
Everything is written inside a temporary folder (its own HOME and XDG folders).
Usage: python3 bench/desktop/run_accessibility_bus_bench.py [rounds] [--busy N] [--parallel M]"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
ASK = ["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
       "--method", "org.a11y.Bus.GetAddress", "--timeout", "120"]


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def tree(pid):
    found = []
    for child in children_of(pid):
        found += tree(child) + [child]
    return found


def one_session(folder, results, index):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS")}
    home = os.path.join(folder, f"home{index}")
    runtime = os.path.join(folder, f"run{index}")
    for d in (home, runtime):
        os.makedirs(d, mode=0o700)
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_DATA_HOME=os.path.join(home, ".local", "share"))
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        started = time.monotonic()
        answer = subprocess.run(ASK, env=env, capture_output=True, text=True, timeout=180)
        took = time.monotonic() - started
        results[index] = took if answer.returncode == 0 and "unix:" in answer.stdout else None
    finally:
        for pid in tree(bus.pid):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        bus.terminate()
        bus.wait(timeout=30)


def main():
    args = sys.argv[1:]
    busy = parallel = 0
    rounds = 10
    while args:
        a = args.pop(0)
        if a == "--busy":
            busy = int(args.pop(0))
        elif a == "--parallel":
            parallel = int(args.pop(0))
        else:
            rounds = int(a)
    parallel = max(parallel, 1)
    if not os.access(LAUNCHER, os.X_OK):
        sys.exit(f"{LAUNCHER} is not installed")
    loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(busy)]
    folder = tempfile.mkdtemp(prefix="qv-a11y-bench-")
    times = []
    try:
        time.sleep(1 if busy else 0)
        for r in range(rounds):
            results = [None] * parallel
            round_folder = os.path.join(folder, str(r))
            threads = [threading.Thread(target=one_session, args=(round_folder, results, i)) for i in range(parallel)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            times += results
            print(f"round {r}: " + ", ".join("no answer" if t is None else f"{t:.3f} s" for t in results), flush=True)
    finally:
        for p in loops:
            p.kill()
            p.wait()
        shutil.rmtree(folder, ignore_errors=True)
    answered = sorted(t for t in times if t is not None)
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    print(f"{len(answered)} of {len(times)} answered; busy loops {busy}, sessions at once {parallel}, "
          f"load {load} at the end")
    if answered:
        print(f"min {answered[0]:.3f} s, median {statistics.median(answered):.3f} s, max {answered[-1]:.3f} s")


if __name__ == "__main__":
    main()
