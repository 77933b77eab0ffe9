"""The real application under Xvfb against another user's end of its socket (that user's
processes run through setpriv):

1. Another user's listener holds the socket path: the application neither hands its launch
   over (the listener receives nothing) nor ends; it runs as a first instance and shows its
   window, and leaves the other user's file in place when it exits.
2. The application's own socket: another user cannot connect to it (the file is owner-only).
Usage: shell_users_test.py <application binary>"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import shell_common as sc

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
LISTENER = os.path.join(sc.HERE, "shell_foreign_listener.py")
CONNECT = ("import socket, sys\n"
           "c = socket.socket(socket.AF_UNIX)\n"
           "print('CONNECT', c.connect_ex(sys.argv[1]), flush=True)\n")


def for_other_users(s, path):
    """A copy of `path` that another user can read, since the checkout may lie in a folder closed
    to other users (a clone in a 0700 folder): in a folder of mode 0755 in the session's own /tmp.
    Returns the copy's path as the session's programs see it."""
    folder = tempfile.mkdtemp(prefix="for-others-", dir=s.private_tmp)
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, os.path.basename(path))
    shutil.copyfile(path, copy)
    os.chmod(copy, 0o644)
    return os.path.join("/tmp", os.path.basename(folder), os.path.basename(path))


def main():
    binary = sys.argv[1]
    problems = sc.Problems()
    with sc.session() as s:
        sock = "/tmp/" + sc.SOCKET_NAME
        foreign = s.start(NOBODY + ["/usr/bin/python3", for_other_users(s, LISTENER), sock])
        foreign.wait_for_line(r"^READY$", timeout=30)

        app = s.start([binary], env=sc.page_env(s))
        pid = sc.app_pid(app, binary)
        sc.wait_for(lambda: sc.visible_windows(s, pid), 60, "the window beside another user's listener")
        line = foreign.wait_for_line(r"^CONNECTION ", timeout=30)
        problems.check(line == "CONNECTION 0", f"the other user's listener got {line!r}")
        problems.check(app.proc.poll() is None, "the application ended instead of running on")
        sc.terminate(app, pid)
        problems.check(os.path.lexists(sc.socket_path(s)), "the other user's socket file was removed")
        foreign.stop()

        # Our own socket, owner-only: another user's connection is refused by the file's mode.
        app = s.start([binary], env=sc.page_env(s))
        pid = sc.app_pid(app, binary)
        sc.wait_for(lambda: os.path.lexists(sc.socket_path(s)), 30, "the application's socket")
        probe = s.start(NOBODY + ["/usr/bin/python3", "-c", CONNECT, sock])
        line = probe.wait_for_line(r"^CONNECT ", timeout=30)
        problems.check(line == "CONNECT 13", f"another user connecting: {line!r} (13 is EACCES)")
        sc.terminate(app, pid)
        return sc.finish(s, problems, "another user's listener neither joined nor trusted; "
                                      "our socket closed to other users")


if __name__ == "__main__":
    sys.exit(main())
