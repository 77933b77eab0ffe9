"""The real application and the accessibility bus, each run on a private session bus of its own:

1. with the desktop's own bus launcher (at-spi-bus-launcher, activated cold by the application's
   question): the application says nothing about it, and its web processes are given the
   accessibility bus's address;
2. with a launcher that takes the accessibility bus's name and never answers: after the wait's
   bound, one line on standard error says that this run goes without the accessibility bus and
   why, and the application runs: its window shows and the sign-in page loads; its web
   processes are told there is no bus.
Usage: accessibility_bus_test.py <application binary>"""

import os
import sys

import shell_common as sc

LINE = ("[accessibility] the accessibility bus did not answer within 15 s: this run goes without it, "
        "so screen readers and other assistive tools cannot reach the window until the application is "
        "started again")
LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
# Takes the accessibility bus's name and never answers.
SILENT_LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "accessibility_silent_launcher.py")


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def web_process_addresses(pid):
    """The accessibility bus addresses the application's web processes were started with."""
    found = []
    for child in sc.descendants(pid):
        try:
            with open(f"/proc/{child}/comm") as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
            with open(f"/proc/{child}/environ", "rb") as f:
                env = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
        except OSError:
            continue
        found.append((env.get(b"AT_SPI_BUS_ADDRESS", b"").decode(), env.get(b"WEBKIT_A11Y_BUS_ADDRESS", b"").decode()))
    return found


def run_with(binary, problems, what, service_exec, check):
    with sc.session() as s:
        with open(os.path.join(s.session_services, "org.a11y.Bus.service"), "w") as f:
            f.write(f"[D-BUS Service]\nName=org.a11y.Bus\nExec={service_exec}\n")
        err = os.path.join(s.tmp, "stderr.txt")
        # A session of its own, as at a login; the toolkit's accessibility bridge on, as on a desktop.
        app = s.start(["dbus-run-session", "--", "sh", "-c", 'unset NO_AT_BRIDGE; exec "$0" 2>"$1"', binary, err],
                      env=sc.page_env(s))
        pid = sc.app_pid(app, binary)
        try:
            sc.wait_for(lambda: sc.visible_windows(s, pid), 120, f"{what}: the window")
            sc.wait_for_report(s, "loaded", timeout=120)
            addresses = sc.wait_for(lambda: web_process_addresses(pid), 60, f"{what}: a web process")
            check(read(err), addresses)
        except TimeoutError as e:
            problems.append(f"{what}: {e}; standard error: {read(err)!r}")
        sc.terminate(app, pid)


def main():
    binary = sys.argv[1]
    problems = sc.Problems()

    def launcher_answers(said, addresses):
        print(f"the launcher: web processes' addresses {addresses}")
        problems.check("[accessibility]" not in said, f"the launcher answered, yet standard error says {said!r}")
        problems.check(all(a.startswith("unix:") and a != "unix:path=/dev/null" and b == a for a, b in addresses),
                       f"the web processes were not given the accessibility bus: {addresses}")

    def launcher_silent(said, addresses):
        lines = [line for line in said.splitlines() if line.startswith("[accessibility]")]
        print(f"a silent launcher: {lines}; web processes' addresses {addresses}")
        problems.check(lines == [LINE], f"standard error: {said!r}")
        problems.check(all(a == "unix:path=/dev/null" and b == "" for a, b in addresses),
                       f"the web processes are not told that there is no bus: {addresses}")

    run_with(binary, problems, "the desktop's launcher", LAUNCHER, launcher_answers)
    run_with(binary, problems, "a silent launcher", f"/usr/bin/python3 {SILENT_LAUNCHER}", launcher_silent)
    if problems:
        print("FAILED:\n  " + "\n  ".join(problems))
        return 1
    print("ok: the accessibility bus's address reaches the web processes; a launcher that never answers costs "
          "the bound and one line, and the application runs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
