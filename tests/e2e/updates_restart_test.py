"""End-to-end restart into a new version: a bundle whose executable is the test host starts
with "--autostart" and another argument; an update package, signed at test time by the real
minisign tool, holds a bundle whose executable records its arguments. The host installs the
package (after a check, or in the update task's start-up pass) and asks for the restart: the
old process ends with status 0 after its leaving clean-up ran once, and the new executable
starts with the same arguments.

The same bundle and package with the real web view: the bundle's executable is a host on the
GTK backend and its web-extensions folder holds the page channel's extension, while the
package's holds a file that is no loadable module (a new version whose extension the old one
cannot speak to). After the start-up install, a new window's page, in a web process started
after the install, still sends commands and gets the running version's answers; the restart
then starts the new executable, and the running version's copy of its extension is gone with
it.

Usage: updates_restart_test.py <host binary> <web view host binary> <page channel extension>"""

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
WEBVIEW_HOST = os.path.abspath(sys.argv[2])
EXTENSION = os.path.abspath(sys.argv[3])
ARGS = ["--autostart", "--flag=two words"]
EXTENSION_NAME = os.path.basename(EXTENSION)
# The bundle identifier of the web view host: the folder of its copy in the runtime folder.
WEBVIEW_IDENTIFIER = "test.quorvane.webview"

# The page of the web view case: asks the running version and reports its answer.
PAGE = """<!doctype html><html><body><script>
const pass = new URLSearchParams(location.search).get('pass');
const shell = window.__SHELL__;
const report = (results) => shell.core.invoke('report', { results });
(async () => {
  let version = null, error = null;
  try { version = await shell.core.invoke('app_version', {}); } catch (e) { error = String(e); }
  await report({ pass, version, error });
})();
</script></body></html>
"""

PLIST = """<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleExecutable</key><string>{exe}</string>
  <key>CFBundleIdentifier</key><string>app.quorvane.desktop</string>
  <key>CFBundleShortVersionString</key><string>{version}</string>
</dict></plist>
"""


def make_old_bundle(folder, host=HOST, extension=None):
    bundle = os.path.join(folder, "Quorvane.app")
    macos = os.path.join(bundle, "Contents", "MacOS")
    os.makedirs(macos)
    shutil.copy2(host, os.path.join(macos, "quorvane-desktop"))
    with open(os.path.join(bundle, "Contents", "Info.plist"), "w") as f:
        f.write(PLIST.format(exe="quorvane-desktop", version="0.1.2"))
    if extension:
        extensions = os.path.join(bundle, "Contents", "Resources", "web-extensions")
        os.makedirs(extensions)
        shutil.copy2(extension, os.path.join(extensions, EXTENSION_NAME))
    return bundle


def package_bytes(record, with_extension=False):
    """A .tar.gz of the new bundle, whose executable (another name) records how it started;
    with_extension adds a web-extensions folder whose module no web process can load."""
    recorder = f"#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '{record}'\n".encode()
    plist = PLIST.format(exe="quorvane-recorder", version="0.1.3").encode()
    entries = [("Quorvane.app", None, 0o755), ("Quorvane.app/Contents", None, 0o755),
               ("Quorvane.app/Contents/MacOS", None, 0o755),
               ("Quorvane.app/Contents/MacOS/quorvane-recorder", recorder, 0o755),
               ("Quorvane.app/Contents/Info.plist", plist, 0o644)]
    if with_extension:
        entries += [("Quorvane.app/Contents/Resources", None, 0o755),
                    ("Quorvane.app/Contents/Resources/web-extensions", None, 0o755),
                    ("Quorvane.app/Contents/Resources/web-extensions/" + EXTENSION_NAME,
                     b"the next version's extension, which this one cannot load\n", 0o644)]
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as t:
        for name, data, mode in entries:
            info = tarfile.TarInfo(name)
            info.mode = mode
            if data is None:
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def publish(work, record, with_extension=False):
    """The signed package and its manifest in <work>/www; gives (docroot, public key setting)."""
    docroot = os.path.join(work, "www")
    keys = os.path.join(work, "keys")
    os.makedirs(os.path.join(docroot, "desktop"))
    os.makedirs(keys)
    pub, sec = os.path.join(keys, "key.pub"), os.path.join(keys, "key.sec")
    subprocess.run(["minisign", "-G", "-f", "-W", "-p", pub, "-s", sec], check=True, capture_output=True)
    package = os.path.join(docroot, "quorvane-0.1.3.tar.gz")
    with open(package, "wb") as f:
        f.write(package_bytes(record, with_extension))
    subprocess.run(["minisign", "-S", "-s", sec, "-m", package, "-x", package + ".minisig",
                    "-t", "timestamp:1700000000\tversion:0.1.3"], check=True, capture_output=True)
    with open(package + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    manifest = {"version": "0.1.3", "platforms": {"darwin-x86_64-app": {
        "url": "https://app.quorvane.test/quorvane-0.1.3.tar.gz", "signature": signature}}}
    with open(os.path.join(docroot, "desktop", "latest.json"), "w") as f:
        json.dump(manifest, f)
    with open(pub, "rb") as f:
        pubkey = base64.b64encode(f.read()).decode()
    return docroot, pubkey


def read_record(record):
    deadline = time.monotonic() + 20
    while not os.path.exists(record) and time.monotonic() < deadline:
        time.sleep(0.05)
    with open(record) as f:
        return f.read().splitlines()


def run_case(mode, work):
    record = os.path.join(work, "record.txt")
    cleanup_log = os.path.join(work, "cleanup.log")
    docroot, pubkey = publish(work, record)
    bundle = make_old_bundle(os.path.join(work, "Applications"))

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
    started = read_record(record)
    exe = os.path.join(bundle, "Contents", "MacOS", "quorvane-recorder")
    assert started == [exe] + ARGS, started
    with open(cleanup_log) as f:
        assert f.read() == "exit\n", "the leaving clean-up did not run exactly once"
    leftovers = [n for n in os.listdir(os.path.dirname(bundle)) if n != "Quorvane.app"]
    assert not leftovers, leftovers


def run_webview_case(work):
    record = os.path.join(work, "record.txt")
    docroot, pubkey = publish(work, record, with_extension=True)
    with open(os.path.join(docroot, "index.html"), "w") as f:
        f.write(PAGE)
    bundle = make_old_bundle(os.path.join(work, "Applications"), WEBVIEW_HOST, EXTENSION)
    new_extension = os.path.join(bundle, "Contents", "Resources", "web-extensions", EXTENSION_NAME)

    with harness.Session(docroot=docroot) as s:
        copies = os.path.join(s.env["XDG_RUNTIME_DIR"], WEBVIEW_IDENTIFIER)
        app = s.start([os.path.join(bundle, "Contents", "MacOS", "quorvane-desktop")], env={
            "QV_TEST_ENDPOINT": "https://app.quorvane.test/desktop/latest.json", "QV_TEST_PUBKEY": pubkey})
        line = app.wait_for_line(r'^REPORT .*"pass":"1"', timeout=120)
        first = json.loads(line[len("REPORT "):])
        # Only "main" may ask the version: the running application's answer to "first".
        assert first["version"] is None and first["error"] == "not allowed", first
        app.wait_for_line(r"^INSTALLED$", timeout=130)
        # The bundle on disk is the new version's, its extension one no web process can load.
        with open(new_extension, "rb") as f:
            assert not f.read().startswith(b"\x7fELF"), "the install did not replace the extension"
        # While the application runs, its web processes load the copy of its own extension.
        kept = os.listdir(copies)
        assert len(kept) == 1 and kept[0].startswith("web-extensions-"), kept
        with open(os.path.join(copies, kept[0], EXTENSION_NAME), "rb") as f, open(EXTENSION, "rb") as g:
            assert f.read() == g.read(), "the copy is not the running version's extension"
        line = app.wait_for_line(r'^REPORT .*"pass":"2"', timeout=60)
        second = json.loads(line[len("REPORT "):])
        # The new window's page, in a web process started after the install, reached the
        # running application through the page channel and got its answer.
        assert second["version"] == "0.1.2" and second["error"] is None, second
        assert set(second["processes"]) - set(first["processes"]), (first, second)
        app.proc.wait(timeout=60)
        status = app.stop()
        assert status == 0, f"the old process ended with {status}: " + "\n".join(app.lines)
        assert not os.path.exists(copies), f"the copy of the extension or its folder outlived the application: {os.listdir(copies)}"
    started = read_record(record)
    assert started == [os.path.join(bundle, "Contents", "MacOS", "quorvane-recorder")], started


def main():
    base = os.path.realpath(os.environ.get("QV_E2E_TMP") or "/var/tmp")
    for mode in ("check", "startup", "webview"):
        work = tempfile.mkdtemp(prefix=f"qv-updates-{mode}-", dir=base)
        try:
            if mode == "webview":
                run_webview_case(work)
            else:
                run_case(mode, work)
        except BaseException:
            print(f"updates e2e: kept {work}", file=sys.stderr)
            raise
        shutil.rmtree(work, ignore_errors=True)
        print(f"{'install under the running web view, then restart' if mode == 'webview' else 'restart after ' + mode}: ok")


if __name__ == "__main__":
    main()
