"""The tests' own homes (test_own_home, tests/own_home/own_home.cpp).

registration: every test that CTest knows in this build runs through the launcher, so none of
  them runs with the real home (a test registered past qv_add_test or qv_discover_gtests).
isolation: programs run through the launcher the way CTest runs a test:
  1. the program's HOME and XDG folders lie in a fresh folder of its own, which is gone once it
     ends; the session bus address names nothing; its status and the signal that ended it come
     through; a killed launcher's program ends with it, and the folder it left is removed by the
     next launcher, a folder a launcher at work holds is not;
  2. as root, whatever a program writes into a real home folder (the HOME the launcher was
     given, and the user's home in the password database, found by the environment, by the
     database or by a fixed path) fails it, is named, and never reaches the folder; what it
     writes into its own folders and below its working folder is kept and not named; a failing
     program keeps its own status.
Usage: own_home_test.py registration <launcher> <ctest> <build folder>
       own_home_test.py isolation <launcher>"""

import fcntl
import json
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import time


def registration(launcher, ctest, build):
    shown = subprocess.run([ctest, "--show-only=json-v1"], cwd=build, capture_output=True, text=True, timeout=300)
    if shown.returncode != 0:
        print(f"FAILED: ctest --show-only: {shown.stderr}")
        return 1
    tests = json.loads(shown.stdout)["tests"]
    launcher = os.path.realpath(launcher)
    past = [t["name"] for t in tests if not t.get("command") or os.path.realpath(t["command"][0]) != launcher]
    if len(tests) < 2 or past:
        print(f"FAILED: of {len(tests)} tests, these do not run through {launcher}:\n  " + "\n  ".join(past))
        return 1
    print(f"ok: all {len(tests)} tests run with a home of their own")
    return 0


def alive(pid):
    """Whether the process runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            return not any(line.split()[:2] == ["State:", "Z"] for line in f)
    except OSError:
        return False


class Run:
    def __init__(self, launcher, script, env, cwd=None):
        p = subprocess.run([launcher, "/bin/sh", "-c", script], env=env, cwd=cwd, capture_output=True, text=True,
                           timeout=120)
        self.status, self.out, self.err = p.returncode, p.stdout, p.stderr


def isolation(launcher):
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    top = tempfile.mkdtemp(prefix="own-home-test-")
    try:
        # The launcher's world: a temporary folder and a home of this test's (what the launcher
        # takes for the real home, beside the password database's).
        base = os.path.join(top, "tmp")
        given = os.path.join(top, "given-home")
        os.makedirs(base)
        os.makedirs(os.path.join(given, ".config", "app"))
        with open(os.path.join(given, "keep.txt"), "w") as f:
            f.write("the user's\n")
        with open(os.path.join(given, ".config", "app", "settings"), "w") as f:
            f.write("setting=1\n")
        env = dict(os.environ, TMPDIR=base, HOME=given, QV_GIVEN_HOME=given)

        # 1. A home of its own, gone afterwards; stale folders go, a held one stays.
        stale = os.path.join(base, "qv-test-Stale1")
        held = os.path.join(base, "qv-test-Held01")
        for folder in (stale, held):
            os.makedirs(os.path.join(folder, "home", "ro"))
            os.chmod(os.path.join(folder, "home", "ro"), 0o555)
        held_fd = os.open(held, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(held_fd, fcntl.LOCK_EX)
        names = ["HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"]
        r = Run(launcher, "for v in " + " ".join(names) + " DBUS_SESSION_BUS_ADDRESS; do eval echo \"\\$$v\"; done;"
                " stat -c %a \"$HOME\" \"$XDG_RUNTIME_DIR\";"
                " for v in " + " ".join(names) + "; do eval d=\"\\$$v\"; mkdir -p \"$d/app\" && echo x > \"$d/app/f\""
                " || exit 9; done", env)
        values = dict(zip(names + ["DBUS_SESSION_BUS_ADDRESS", "home mode", "runtime mode"], r.out.splitlines()))
        own = os.path.dirname(values.get("HOME", "/"))
        check(r.status == 0 and r.err == "", f"a program that keeps to its folders: status {r.status}, {r.err!r}")
        check(os.path.dirname(own) == base and os.path.basename(own).startswith("qv-test-"),
              f"its own folder in TMPDIR: {values}")
        expected = {"HOME": "home", "XDG_CONFIG_HOME": "home/.config", "XDG_DATA_HOME": "home/.local/share",
                    "XDG_STATE_HOME": "home/.local/state", "XDG_CACHE_HOME": "home/.cache",
                    "XDG_RUNTIME_DIR": "runtime"}
        check({k: os.path.relpath(v, own) for k, v in values.items() if k in expected} == expected,
              f"the XDG folders: {values}")
        check(values.get("DBUS_SESSION_BUS_ADDRESS") == f"unix:path={own}/no-bus", f"the bus: {values}")
        check(values.get("home mode") == values.get("runtime mode") == "700", f"private folders: {values}")
        check(not os.path.exists(own), f"its folder is removed when it ends: {own}")
        check(not os.path.exists(stale), "a folder that no launcher holds is removed")
        check(os.path.isdir(held), "a folder that a launcher holds stays")
        os.close(held_fd)
        check(sorted(os.listdir(given)) == [".config", "keep.txt"], f"the given home: {os.listdir(given)}")

        # Its own status and signal come through.
        r = Run(launcher, "exit 3", env)
        check(r.status == 3, f"a program's own status: {r.status}")
        r = Run(launcher, "kill -TERM $$", env)
        check(r.status == -15, f"a program ended by SIGTERM: {r.status}")

        # A launcher killed (a runner's time-out): its program ends with it, and its folder goes
        # with the next launcher's start.
        p = subprocess.Popen([launcher, "/bin/sh", "-c", 'echo "$$ $HOME"; exec sleep 1000'], env=env,
                             stdout=subprocess.PIPE, text=True)
        pid, killed_home = p.stdout.readline().split()
        p.kill()
        p.wait()
        deadline = time.monotonic() + 60
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        check(not alive(pid), "the program of a killed launcher ends with it")
        check(os.path.isdir(killed_home), "a killed launcher leaves its folder")
        Run(launcher, "true", env)
        check(not os.path.exists(os.path.dirname(killed_home)), "the next launcher removes it")

        # 2. The guard of the real homes.
        if os.geteuid() != 0:
            print("the guard of the real home is left out: it needs root")
            return verdict(failures, "a home of its own for every program")
        real = pwd.getpwuid(os.geteuid()).pw_dir
        escape = os.path.join(real, "qv-own-home-escape")
        work = os.path.join(given, "work")
        os.makedirs(work)
        cases = [
            # (what, script, status, lines named on standard error)
            ("a new file", 'echo x > "$QV_GIVEN_HOME/new.txt"', 1, [f"{given}/new.txt (new)"]),
            ("a new folder tree, named once",
             'mkdir -p "$QV_GIVEN_HOME/.local/share/folder_watch_x/y" "$QV_GIVEN_HOME/.config/gtk-3.0"', 1,
             [f"{given}/.config/gtk-3.0 (new)", f"{given}/.local (new)"]),
            ("a changed file", 'echo more >> "$QV_GIVEN_HOME/keep.txt"', 1, [f"{given}/keep.txt (changed)"]),
            ("a removed file", 'rm "$QV_GIVEN_HOME/.config/app/settings"', 1,
             [f"{given}/.config/app/settings (removed)"]),
            ("a file made and removed in a folder",
             't="$QV_GIVEN_HOME/.config/app/t"; touch "$t" && rm "$t"', 1, [f"{given}/.config/app (changed)"]),
            ("a file made and removed in the home itself", 't="$QV_GIVEN_HOME/t"; touch "$t" && rm "$t"', 1,
             [f"{given} (changed)"]),
            ("the password database's home, found there",
             f"{sys.executable} -c \"import os, pwd; "
             f"open(os.path.join(pwd.getpwuid(os.geteuid()).pw_dir, 'qv-own-home-escape'), 'w')\"", 1,
             [f"{escape} (new)"]),
            ("without HOME, ~ as the password database has it",
             f"unset HOME; {sys.executable} -c \"import os; open(os.path.expanduser('~/qv-own-home-escape'), 'w')\"",
             1, [f"{escape} (new)"]),
            ("a failing program keeps its status", 'echo x > "$QV_GIVEN_HOME/new.txt"; exit 4', 4,
             [f"{given}/new.txt (new)"]),
            ("its own folders and its working folder", 'echo x > "$HOME/mine" && echo x > here.txt', 0, []),
        ]
        own_tmp = os.path.join(given, "tmp")  # the launcher's own folder inside the given home
        os.makedirs(own_tmp)
        for what, script, status, named in cases:
            r = Run(launcher, script, dict(env, TMPDIR=own_tmp), cwd=work)
            lines = [line.strip() for line in r.err.splitlines()[1:]] if r.err else []
            check(r.status == status, f"{what}: status {r.status}, expected {status}; {r.err!r}")
            check(sorted(lines) == sorted(named), f"{what}: named {lines}, expected {named}; {r.err!r}")
            check(not named or "wrote into the real home folder" in (r.err.splitlines() or [""])[0], f"{what}: {r.err!r}")
        check(not os.path.exists(escape), f"nothing reached {real}")
        check(sorted(os.listdir(given)) == [".config", "keep.txt", "tmp", "work"], f"the given home: {os.listdir(given)}")
        check(open(os.path.join(given, "keep.txt")).read() == "the user's\n", "the changed file stays as it was")
        check(os.listdir(os.path.join(given, ".config", "app")) == ["settings"], "the removed file stays")
        check(os.listdir(work) == ["here.txt"], f"what it wrote below its working folder is kept: {os.listdir(work)}")
        check(os.listdir(own_tmp) == [], f"its own folder went, inside the given home too: {os.listdir(own_tmp)}")
        return verdict(failures, "a home of its own for every program, and the real homes guarded")
    finally:
        for root, dirs, _files in os.walk(top):
            for d in dirs:
                os.chmod(os.path.join(root, d), stat.S_IRWXU)
        shutil.rmtree(top, ignore_errors=True)


def verdict(failures, ok_text):
    print("FAILED:\n  " + "\n  ".join(failures) if failures else "ok: " + ok_text)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "registration":
        sys.exit(registration(*sys.argv[2:]))
    if len(sys.argv) == 3 and sys.argv[1] == "isolation":
        sys.exit(isolation(sys.argv[2]))
    print(__doc__)
    sys.exit(2)
