"""End-to-end restart into a new version: a bundle whose executable is the test host starts
with "--autostart" and another argument; an update package, signed at test time by the real
minisign tool, holds a bundle whose executable records its arguments. The host installs the
package (after a check, or in the update task's start-up pass) and asks for the restart: the
old process ends with status 0 after its leaving clean-up ran once, and the new executable
starts with the same arguments. Usage: updates_restart_test.py <host binary>"""

import base64
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

HOST = os.path.abspath(sys.argv[1])
ARGS = ["--autostart", "--flag=two words"]

PLIST = """<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleExecutable</key><string>{exe}</string>
  <key>CFBundleIdentifier</key><string>app.quorvane.desktop</string>
  <key>CFBundleShortVersionString</key><string>{version}</string>
</dict></plist>
"""


def make_old_bundle(folder):
    bundle = os.path.join(folder, "Quorvane.app")
    macos = os.path.join(bundle, "Contents", "MacOS")
    os.makedirs(macos)
    shutil.copy2(HOST, os.path.join(macos, "quorvane-desktop"))
    with open(os.path.join(bundle, "Contents", "Info.plist"), "w") as f:
        f.write(PLIST.format(exe="quorvane-desktop", version="0.1.2"))
    return bundle


def package_bytes(record):
    """A .tar.gz of the new bundle, whose executable (another name) records how it started."""
    recorder = f"#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '{record}'\n".encode()
    plist = PLIST.format(exe="quorvane-recorder", version="0.1.3").encode()
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as t:
        for name, data, mode in [("Quorvane.app", None, 0o755), ("Quorvane.app/Contents", None, 0o755),
                                 ("Quorvane.app/Contents/MacOS", None, 0o755),
                                 ("Quorvane.app/Contents/MacOS/quorvane-recorder", recorder, 0o755),
                                 ("Quorvane.app/Contents/Info.plist", plist, 0o644)]:
            info = tarfile.TarInfo(name)
            info.mode = mode
            if data is None:
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def run_case(mode, work):
    docroot = os.path.join(work, "www")
    keys = os.path.join(work, "keys")
    os.makedirs(os.path.join(docroot, "desktop"))
    os.makedirs(keys)
    pub, sec = os.path.join(keys, "key.pub"), os.path.join(keys, "key.sec")
    subprocess.run(["minisign", "-G", "-f", "-W", "-p", pub, "-s", sec], check=True, capture_output=True)
    record = os.path.join(work, "record.txt")
    cleanup_log = os.path.join(work, "cleanup.log")
    package = os.path.join(docroot, "quorvane-0.1.3.tar.gz")
    with open(package, "wb") as f:
        f.write(package_bytes(record))
    subprocess.run(["minisign", "-S", "-s", sec, "-m", package, "-x", package + ".minisig",
                    "-t", "timestamp:1700000000\tversion:0.1.3"], check=True, capture_output=True)
    with open(package + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    manifest = {"version": "0.1.3", "platforms": {"darwin-x86_64-app": {
        "url": "https://app.quorvane.test/quorvane-0.1.3.tar.gz", "signature": signature}}}
    with open(os.path.join(docroot, "desktop", "latest.json"), "w") as f:
        json.dump(manifest, f)
    bundle = make_old_bundle(os.path.join(work, "Applications"))
    with open(pub, "rb") as f:
        pubkey = base64.b64encode(f.read()).decode()

    with harness.Session(docroot=docroot) as s:
        app = s.start([os.path.join(bundle, "Contents", "MacOS", "quorvane-desktop")] + ARGS, env={
            "QV_TEST_ENDPOINT": "https://app.quorvane.test/desktop/latest.json",
            "QV_TEST_PUBKEY": pubkey, "QV_TEST_CLEANUP_LOG": cleanup_log, "QV_TEST_MODE": mode})
        first = app.wait_for_line(r"^(CHECK|INSTALLED)", timeout=90)
        assert first == ("INSTALLED" if mode == "startup" else "CHECK true"), first
        app.proc.wait(timeout=60)
        status = app.stop()
        assert not any(l.startswith("RESTART-REPLY") for l in app.lines), app.lines
        assert status == 0, f"the old process ended with {status}"
    deadline = time.monotonic() + 20
    while not os.path.exists(record) and time.monotonic() < deadline:
        time.sleep(0.05)
    with open(record) as f:
        started = f.read().splitlines()
    exe = os.path.join(bundle, "Contents", "MacOS", "quorvane-recorder")
    assert started == [exe] + ARGS, started
    with open(cleanup_log) as f:
        assert f.read() == "exit\n", "the leaving clean-up did not run exactly once"
    leftovers = [n for n in os.listdir(os.path.dirname(bundle)) if n != "Quorvane.app"]
    assert not leftovers, leftovers


def main():
    base = os.path.realpath(os.environ.get("QV_E2E_TMP") or "/var/tmp")
    for mode in ("check", "startup"):
        work = tempfile.mkdtemp(prefix=f"qv-updates-{mode}-", dir=base)
        try:
            run_case(mode, work)
        except BaseException:
            print(f"updates e2e: kept {work}", file=sys.stderr)
            raise
        shutil.rmtree(work, ignore_errors=True)
        print(f"restart after {mode}: ok")


if __name__ == "__main__":
    main()
