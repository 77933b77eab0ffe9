"""The real application under Xvfb against another user's files at its socket path (that user's
processes run through setpriv, that user's files are made here and given to uid 65534):

1. With a usable runtime folder the socket lives there: another user's listener at the /tmp
   path is never connected to, and the single instance still works (a second launch hands
   over and exits 0).
Without one (XDG_RUNTIME_DIR empty) the socket path is /tmp's; there:
2. Another user's listener holds the path: the application neither connects to it (the
   listener learns nothing) nor ends; it runs as a first instance and shows its window, says
   why in one line on standard error, and leaves the other user's file in place when it exits.
3. Another user's symbolic link at the path, leading to a listener of this user: the launch is
   not handed over through it (that listener receives nothing); the application starts.
4. Another user's plain file at the path: the application starts and says why.
5. The application's own socket in /tmp: another user cannot connect to it (the file is
   owner-only).
Usage: shell_users_test.py <application binary>"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import shell_common as sc

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
NOBODY_UID = 65534
LISTENER = os.path.join(sc.HERE, "shell_foreign_listener.py")
CONNECT = ("import socket, sys\n"
           "c = socket.socket(socket.AF_UNIX)\n"
           "print('CONNECT', c.connect_ex(sys.argv[1]), flush=True)\n")
NO_RUNTIME = {"XDG_RUNTIME_DIR": ""}
WITH_STDERR = 'exec "$0" "$@" 2>"$QV_STDERR"'
PREFIX = "[single-instance] "


def start_app(s, binary, env=None):
    """The application with its standard error kept in a file; returns (app, pid, stderr path)."""
    err = os.path.join(s.tmp, f"app-stderr-{len(s.apps)}.txt")
    run_env = sc.page_env(s)
    run_env.update(env or {})
    run_env["QV_STDERR"] = err
    app = s.start(["sh", "-c", WITH_STDERR, binary], env=run_env)
    return app, sc.app_pid(app, binary), err


def instance_lines(err):
    with open(err, errors="replace") as f:
        return [line for line in f.read().splitlines() if line.startswith(PREFIX)]


def runs_beside(s, problems, binary, what, kind):
    """Starts the application (no runtime folder) beside `what` at the /tmp path and checks that
    it runs as a first instance with one line naming `kind`, then ends it."""
    app, pid, err = start_app(s, binary, NO_RUNTIME)
    sc.wait_for(lambda: sc.visible_windows(s, pid), 60, f"the window beside {what}")
    problems.check(app.proc.poll() is None, f"beside {what}: the application ended instead of running on")
    lines = instance_lines(err)
    expected = f"{PREFIX}/tmp/{sc.SOCKET_NAME} is {kind}"
    problems.check(len(lines) == 1 and lines[0].startswith(expected),
                   f"beside {what}: standard error said {lines!r}; expected one line starting {expected!r}")
    sc.terminate(app, pid)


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
        tmp_sock = sc.tmp_socket_path(s)
        foreign = s.start(NOBODY + ["/usr/bin/python3", for_other_users(s, LISTENER), sock])
        foreign.wait_for_line(r"^READY$", timeout=30)

        # 1. The runtime folder: the squatter in /tmp changes nothing.
        app, pid, err = start_app(s, binary)
        sc.wait_for(lambda: sc.visible_windows(s, pid), 60, "the window with a runtime folder")
        problems.check(os.path.lexists(sc.socket_path(s)), "no socket in the runtime folder")
        status, out, text = sc.second_launch(s, binary)
        problems.check((status, out, text) == (0, [], ""),
                       f"second launch beside a squatter in /tmp: status {status}, stdout {out!r}, stderr {text!r}")
        problems.check(instance_lines(err) == [], f"standard error said {instance_lines(err)!r}")
        sc.terminate(app, pid)

        # 2. No runtime folder: another user's listener at the path.
        runs_beside(s, problems, binary, "another user's listener", f"a socket of another user (uid {NOBODY_UID})")
        problems.check(not [l for l in foreign.lines if l.startswith("CONNECTION")],
                       f"the other user's listener was reached: {foreign.lines!r}")
        problems.check(os.path.lexists(tmp_sock), "the other user's socket file was removed")
        foreign.stop()

        # 3. Another user's link to a listener of this user's.
        decoy_file = os.path.join(s.private_tmp, "qv-decoy.sock")
        decoy = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        decoy.bind(decoy_file)
        decoy.listen(16)
        decoy.setblocking(False)
        os.symlink("/tmp/qv-decoy.sock", tmp_sock)
        os.lchown(tmp_sock, NOBODY_UID, NOBODY_UID)
        runs_beside(s, problems, binary, "another user's link", f"a symbolic link of another user (uid {NOBODY_UID})")
        try:
            decoy.accept()[0].close()
            problems.append("the launch was handed over through another user's link")
        except BlockingIOError:
            pass
        problems.check(os.path.islink(tmp_sock), "the other user's link was removed")
        decoy.close()
        os.unlink(tmp_sock)

        # 4. Another user's plain file.
        with open(tmp_sock, "w") as f:
            f.write("squatted\n")
        os.chown(tmp_sock, NOBODY_UID, NOBODY_UID)
        runs_beside(s, problems, binary, "another user's file", f"a regular file of another user (uid {NOBODY_UID})")
        problems.check(os.path.isfile(tmp_sock), "the other user's file was removed")
        os.unlink(tmp_sock)

        # 5. Our own socket in /tmp, owner-only: another user's connection is refused by the
        # file's mode.
        app, pid, _ = start_app(s, binary, NO_RUNTIME)
        sc.wait_for(lambda: os.path.lexists(tmp_sock), 30, "the application's socket")
        probe = s.start(NOBODY + ["/usr/bin/python3", "-c", CONNECT, sock])
        line = probe.wait_for_line(r"^CONNECT ", timeout=30)
        problems.check(line == "CONNECT 13", f"another user connecting: {line!r} (13 is EACCES)")
        sc.terminate(app, pid)
        return sc.finish(s, problems, "another user's listener, link and file neither joined nor "
                                      "trusted nor removed; our socket closed to other users")


if __name__ == "__main__":
    sys.exit(main())
