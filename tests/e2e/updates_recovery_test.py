"""The bundle's front program after an update install that stopped midway (a kill, a power
cut), with the real program: before it starts the application it removes the install folders
that the stopped install left beside the bundle; where the install stopped between its two
renames (a file system without the exchanging rename) and no bundle is at its path, the front
program started from the kept copy puts it back and starts the application from the bundle's
path. Folders that are not this user's idle install folders of this bundle (another user's, a
link of that name, one an install at work holds) stay as they are.

Usage: updates_recovery_test.py <front program (quorvane-desktop)>"""

import fcntl
import os
import shutil
import subprocess
import sys
import tempfile

LAUNCHER = os.path.abspath(sys.argv[1])
APP = "quorvane-desktop-ui"
PLIST = """<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleExecutable</key><string>quorvane-desktop</string>
  <key>CFBundleIdentifier</key><string>app.quorvane.desktop</string>
</dict></plist>
"""


def make_bundle(path, marker, record):
    """A bundle with the real front program and, beside it, an application that records how it
    started and which release it belongs to."""
    macos = os.path.join(path, "Contents", "MacOS")
    os.makedirs(macos)
    shutil.copy2(LAUNCHER, os.path.join(macos, "quorvane-desktop"))
    app = os.path.join(macos, APP)
    with open(app, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$0\" {marker} > '{record}'\n")
    os.chmod(app, 0o755)
    with open(os.path.join(path, "Contents", "Info.plist"), "w") as f:
        f.write(PLIST)


def start(program, work):
    """Runs the front program (no instance runs: its hand-over finds no listener); gives what
    the application it started recorded."""
    record = os.path.join(work, "record.txt")
    if os.path.exists(record):
        os.remove(record)
    runtime = tempfile.mkdtemp(prefix="runtime-", dir=work)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    r = subprocess.run([program], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, (r.returncode, r.stderr)
    with open(record) as f:
        return f.read().split()


def names(folder):
    return sorted(os.listdir(folder))


def case_after_the_swap(work):
    apps = os.path.join(work, "apps")
    record = os.path.join(work, "record.txt")
    bundle = os.path.join(apps, "Quorvane.app")
    make_bundle(bundle, "new", record)
    # The old bundle in the install folder, as the exchange leaves it; a second folder with a
    # half-unpacked tree.
    make_bundle(os.path.join(apps, ".Quorvane.app.update-Ab12Cd", "Quorvane.app"), "old", record)
    os.makedirs(os.path.join(apps, ".Quorvane.app.update-x9Y8z7", "Quorvane.app", "Contents"))
    started = start(os.path.join(bundle, "Contents", "MacOS", "quorvane-desktop"), work)
    assert started == [os.path.join(bundle, "Contents", "MacOS", APP), "new"], started
    assert names(apps) == ["Quorvane.app"], names(apps)


def case_between_the_renames(work):
    apps = os.path.join(work, "apps")
    record = os.path.join(work, "record.txt")
    bundle = os.path.join(apps, "Quorvane.app")
    folder = os.path.join(apps, ".Quorvane.app.update-Qw3rTy")
    kept = os.path.join(folder, "current_app")
    make_bundle(kept, "old", record)
    make_bundle(os.path.join(folder, "Quorvane.app"), "new", record)
    assert not os.path.exists(bundle)
    started = start(os.path.join(kept, "Contents", "MacOS", "quorvane-desktop"), work)
    assert started == [os.path.join(bundle, "Contents", "MacOS", APP), "old"], started
    assert names(apps) == ["Quorvane.app"], names(apps)
    # And the next start is an ordinary one.
    started = start(os.path.join(bundle, "Contents", "MacOS", "quorvane-desktop"), work)
    assert started == [os.path.join(bundle, "Contents", "MacOS", APP), "old"], started


def case_not_ours(work):
    apps = os.path.join(work, "apps")
    record = os.path.join(work, "record.txt")
    bundle = os.path.join(apps, "Quorvane.app")
    make_bundle(bundle, "old", record)
    theirs = os.path.join(apps, ".Quorvane.app.update-nobody")
    os.makedirs(os.path.join(theirs, "current_app"))
    os.chown(theirs, 65534, 65534)
    outside = os.path.join(work, "outside")
    os.makedirs(os.path.join(outside, "current_app"))
    os.symlink(outside, os.path.join(apps, ".Quorvane.app.update-link01"))
    held = os.path.join(apps, ".Quorvane.app.update-held01")
    os.makedirs(held)
    fd = os.open(held, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    try:
        started = start(os.path.join(bundle, "Contents", "MacOS", "quorvane-desktop"), work)
    finally:
        os.close(fd)
    assert started == [os.path.join(bundle, "Contents", "MacOS", APP), "old"], started
    assert names(apps) == [".Quorvane.app.update-held01", ".Quorvane.app.update-link01",
                           ".Quorvane.app.update-nobody", "Quorvane.app"], names(apps)
    assert os.path.isdir(os.path.join(outside, "current_app"))
    assert os.path.isdir(os.path.join(theirs, "current_app"))


def main():
    base = os.path.realpath(os.environ.get("QV_E2E_TMP") or "/var/tmp")
    for case in (case_after_the_swap, case_between_the_renames, case_not_ours):
        work = tempfile.mkdtemp(prefix="qv-updates-recovery-", dir=base)
        try:
            case(work)
        except BaseException:
            print(f"{case.__name__}: kept {work}", file=sys.stderr)
            raise
        shutil.rmtree(work, ignore_errors=True)
        print(f"{case.__name__}: ok")


if __name__ == "__main__":
    main()
