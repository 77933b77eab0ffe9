"""Whole-process benchmarks of the desktop shell against bare programs, in one run, under Xvfb
with the production origin served from loopback (tests/e2e/harness.py):

- memory: total PSS of the application's process tree (UI, web and network processes) showing
  the boot page (which goes on to the sign-in page), against a bare GTK + WebKitGTK window
  showing the same page, both running at the same time; goal <= 1.1 (the anonymous part, which
  other processes sharing the libraries do not move, is printed too);
- start-up: from the exec of the program to the boot page's request for the sign-in page,
  against the bare window; goal <= 1.2;
- second launch: from exec to exit of the application started while an instance runs, against
  a program that only connects to the socket and writes the same message; goal <= 5.
Each figure is the median of several rounds (for the times, the first round of each program
warms the caches and is left out), the two programs taking turns.
Usage: python3 bench/desktop/run_shell_bench.py <build folder> [rounds]"""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import shell_common as sc  # noqa: E402

EXEC = "import os, sys, time; print('EXEC', time.monotonic(), flush=True); os.execv(sys.argv[1], sys.argv[1:])"
SETTLE = 3.0


def tree_pss_kib(pid):
    """Total PSS and its anonymous part (KiB) of the process and everything below it."""
    total = anon = 0
    for p in [pid] + sc.descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                    elif line.startswith("Pss_Anon:"):
                        anon += int(line.split()[1])
        except OSError:
            pass
    return total, anon


def start_program(s, argv, binary):
    seen = len(sc.records(s))
    app = s.start(["python3", "-c", EXEC, *argv], env=sc.page_env(s))
    started = float(app.wait_for_line(r"^EXEC ", timeout=60).split()[1])
    return app, sc.app_pid(app, binary), started, seen


def wait_for_page(s, seen):
    """When the boot page asked for the sign-in page, once that page has loaded."""
    def login():
        for r in sc.records(s)[seen:]:
            if r.get("get", "").startswith("/login"):
                return r["t"]
        return None
    reached = sc.wait_for(login, 60, "the request for the sign-in page")
    sc.wait_for(lambda: any("loaded" in (r.get("report") or {}) for r in sc.records(s)[seen:]), 60, "the page")
    return reached


def one_start(s, argv, binary):
    """Seconds from exec to the boot page's request for the sign-in page."""
    app, pid, started, seen = start_program(s, argv, binary)
    reached = wait_for_page(s, seen)
    sc.terminate(app, pid)
    return reached - started


def memory_side_by_side(s, programs):
    """PSS of both trees, measured at the same moment: library pages shared with each other and
    with whatever else runs on the machine then count alike for both."""
    running = []
    for argv, binary in programs:
        app, pid, _, seen = start_program(s, argv, binary)
        wait_for_page(s, seen)
        running.append((app, pid))
    time.sleep(SETTLE)
    sizes = [tree_pss_kib(pid) for _, pid in running]
    for app, pid in running:
        sc.terminate(app, pid)
    return sizes


def second_launches(rounds, app, floor, sock):
    """Inside the session's namespace: exec-to-exit times of both programs, taking turns."""
    times = {"app": [], "floor": []}
    for _ in range(rounds):
        for name, argv in (("app", [app, "--second"]), ("floor", [floor, sock, app, "--second"])):
            t0 = time.perf_counter()
            status = subprocess.run(argv, stdin=subprocess.DEVNULL).returncode
            times[name].append(time.perf_counter() - t0)
            if status != 0:
                print(f"SECOND {name} ended with {status}", flush=True)
    print("SECOND", statistics.median(times["app"][1:]), statistics.median(times["floor"][1:]), flush=True)


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 6
    app = os.path.join(build, "Quorvane.app", "Contents", "MacOS", "quorvane-desktop")
    bench = os.path.join(build, "bench", "desktop")
    bare = os.path.join(bench, "desktop_bare_webview")
    floor = os.path.join(bench, "desktop_second_launch_floor")
    boot = subprocess.run([os.path.join(bench, "desktop_boot_page_url")], capture_output=True, text=True,
                          check=True).stdout.strip()
    with sc.session() as s:
        times = {"app": [], "bare": []}
        for _ in range(rounds):
            times["app"].append(one_start(s, [app], app))
            times["bare"].append(one_start(s, [bare, boot], bare))
        start = {k: statistics.median(v[1:]) for k, v in times.items()}
        sizes = [memory_side_by_side(s, [([app], app), ([bare, boot], bare)]) for _ in range(max(2, rounds // 2))]
        pss = {"app": statistics.median(a[0] for a, _ in sizes), "bare": statistics.median(b[0] for _, b in sizes)}
        anon = {"app": statistics.median(a[1] for a, _ in sizes), "bare": statistics.median(b[1] for _, b in sizes)}

        first = s.start([app], env=sc.page_env(s))
        pid = sc.app_pid(first, app)
        sc.wait_for(lambda: os.path.lexists(sc.socket_path(s)), 60, "the running instance")
        timer = s.start(["python3", os.path.abspath(__file__), "_second", app, floor, sc.socket_path(s),
                         str(rounds * 4)])
        line = timer.wait_for_line(r"^SECOND [0-9]", timeout=600)
        second_app, second_floor = (float(v) for v in line.split()[1:])
        sc.terminate(first, pid)

    print(f"memory      app {pss['app'] / 1024:8.1f} MiB   bare {pss['bare'] / 1024:8.1f} MiB   "
          f"ratio {pss['app'] / pss['bare']:.3f}  (goal <= 1.1)")
    print(f"  of which anonymous   {anon['app'] / 1024:8.1f} MiB        {anon['bare'] / 1024:8.1f} MiB   "
          f"ratio {anon['app'] / anon['bare']:.3f}")
    print(f"start-up    app {start['app'] * 1000:8.1f} ms    bare {start['bare'] * 1000:8.1f} ms    "
          f"ratio {start['app'] / start['bare']:.3f}  (goal <= 1.2)")
    print(f"second      app {second_app * 1000:8.2f} ms    floor {second_floor * 1000:7.2f} ms    "
          f"ratio {second_app / second_floor:.3f}  (goal <= 5)")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "_second":
        second_launches(int(sys.argv[5]), sys.argv[2], sys.argv[3], sys.argv[4])
        sys.exit(0)
    sys.exit(main())
