"""A test that leaves things behind, run by harness_cleanup_test.py: a session with a window
manager, and in it a program on a private session bus that starts a bus daemon which detaches
(--fork) and a process in a session of its own (setsid), as activated services and daemons do.
Prints "SESSION <marker>", then, once all of it runs, "READY"; then, after a line on its stdin,
as argv[1] says, fails ("fail") or waits to be killed ("hang")."""

import sys
import os
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

LEAVE_BEHIND = ("dbus-daemon --session --fork --print-address=1 >/dev/null; "
                "setsid sleep 1000 </dev/null >/dev/null 2>&1 & "
                "echo READY; exec sleep 1000")


def main():
    mode = sys.argv[1]
    with harness.Session(docroot=os.path.dirname(os.path.abspath(__file__)), wm=True) as s:
        print(f"SESSION {s.tmp}", flush=True)
        app = s.start(["dbus-run-session", "--", "sh", "-c", LEAVE_BEHIND])
        app.wait_for_line("^READY$", timeout=60)
        print("READY", flush=True)
        sys.stdin.readline()  # the test has counted what runs
        if mode == "fail":
            raise AssertionError("this test fails on purpose")
        time.sleep(1000)
    return 0


if __name__ == "__main__":
    sys.exit(main())
