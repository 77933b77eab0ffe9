"""The boot page in the real web view (through the window-shell test host): it goes on to the
sign-in page after two frames, and also when its frames never come (a bound of a few seconds
ends that wait); the frames stay the normal path, which needs no timer. Each case loads the
application's own boot page from the checkout, served over https with a script before it that
takes frames or timers away from the page.
Last, the real application on a private session bus whose accessibility bus launcher never
comes up: the window's first page does not wait for it (the application gives the lookup a
bound of its own), and the sign-in page is asked for long before the bus would give up on the
launcher.
Usage: boot_page_test.py <shell proof host> <pages/boot.html> <application binary>"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ORIGIN = "https://app.quorvane.test"
# However loaded the machine, the sign-in page is asked for long before this.
WITHIN_S = 60
# The bound the boot page gives its frames; without frames it must not go on before it.
FRAME_WAIT_S = 5


def requests(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


# A stand-in accessibility bus launcher that never comes up: the bus starts it and waits for its
# name until the activation's own time-out (two minutes in the session bus's configuration).
# The sign-in page must be asked for well before that, whatever bound the application gives its
# lookup.
SLOW_SERVICE = "[D-BUS Service]\nName=org.a11y.Bus\nExec=/bin/sleep infinity\n"
LOGIN_WITHIN_S = 90


def slow_accessibility_bus(app_bin, failures):
    import shell_common as sc
    with sc.session(wm=True) as s:
        with open(os.path.join(s.session_services, "org.a11y.Bus.service"), "w") as f:
            f.write(SLOW_SERVICE)
        started = time.monotonic()
        app = s.start(["dbus-run-session", "--", app_bin], env=sc.page_env(s, "login.html"))
        try:
            sc.wait_for(lambda: any(r.get("get") == "/login" for r in sc.records(s)),
                        LOGIN_WITHIN_S, "the request of /login")
            asked = [r["t"] for r in sc.records(s) if r.get("get") == "/login"][0]
            print(f"slow accessibility bus: /login {asked - started:.1f} s after the start")
        except TimeoutError as e:
            failures.append(f"slow accessibility bus: {e}; requests {sc.records(s)}")
        app.stop(timeout=10)


def main():
    host, boot_page, app_bin = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    failures = []
    cases = [
        # (what, query, the least time between the boot page and the sign-in page)
        ("frames and timers", "", 0),
        ("no frames: the bound goes on", "?without=frames", FRAME_WAIT_S - 0.05),
        ("no timers: the two frames go on", "?without=timers", 0),
    ]
    with harness.Session(docroot=HERE, handler_file=os.path.join(HERE, "boot_page_handler.py")) as s:
        for n, (what, query, least) in enumerate(cases):
            record = os.path.join(s.tmp, f"requests{n}.jsonl")
            app = s.start([host, ORIGIN + "/boot" + query],
                          env={"QV_BOOT_PAGE": boot_page, "QV_BOOT_RECORD": record})
            try:
                app.wait_for_line(r"^LOAD finished " + ORIGIN + "/login$", timeout=WITHIN_S)
            except (TimeoutError, RuntimeError) as e:
                failures.append(f"{what}: the sign-in page did not load: {e}")
            app.stop()
            got = requests(record)
            times = {r["path"]: r["t"] for r in reversed(got)}
            if "/boot" in times and "/login" in times:
                waited = times["/login"] - times["/boot"]
                if waited < least:
                    failures.append(f"{what}: the sign-in page was asked for {waited:.3f} s after the boot "
                                    f"page, before the frames had their {FRAME_WAIT_S} s")
                print(f"{what}: /login {waited:.3f} s after /boot")
            else:
                failures.append(f"{what}: requests {got}")
    slow_accessibility_bus(app_bin, failures)
    return harness.verdict(failures, "the boot page goes on with frames, without frames and without timers")


if __name__ == "__main__":
    sys.exit(main())
