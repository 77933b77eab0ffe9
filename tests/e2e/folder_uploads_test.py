"""Folder uploads with the real application under Xvfb (with a window manager) and a page on
the production origin (pages/shell/folders.html) that lists, confirms and adds as the web
application does. Each trial starts the application on a store file the test writes:

1. a store whose oldest fingerprint is of a photo dated 2031, followed by 6,000 of photos
   that are gone: five new photos are offered and confirmed, and the store is back to 5,000
   fingerprints, the one dated 2031 first;
2. a card import of 6,000 photos dated 2024-06-01 (born today), all offered and confirmed,
   beside a watched folder that is missing at start ("cannot watch" on standard error) and
   made later with a photo, which is offered, and then its next one;
3. a restart after that: none of the 6,000 is offered again, only a photo that came since;
4. a store whose every read fails with EIO (a preloaded shim): one line on standard error
   names it, the page sees no watches, an add through the folder picker answers that the
   store cannot be read, and the file is as it was; started again without the shim, the
   three watches are there and a photo confirmed before is not offered again.
Usage: folder_uploads_test.py <application binary> <EIO shim library>"""

import json
import os
import subprocess
import sys
import time

import shell_common as sc

ORG = "org-e2e"
IMPORT_COUNT = 6000
JUNE_2024_NS = 1_717_243_200_000 * 1_000_000
YEAR_2031_NS = 1_924_992_000_000 * 1_000_000
DAY_MS = 86_400_000
STORE_UNREADABLE = "the folder-upload store cannot be read"
PICKER_TITLE = "Choose a folder to upload from"


def now_ms():
    return time.time_ns() // 1_000_000


def fingerprint(path):
    st = os.lstat(path)
    return f"{path}|{st.st_size}|{st.st_mtime_ns // 1_000_000}"


def photo(path, mtime_ns=None, content=None):
    with open(path, "wb") as f:
        f.write(content if content is not None else b"\xff\xd8\xff" + os.path.basename(path).encode() * 8)
    if mtime_ns is not None:
        os.utime(path, ns=(mtime_ns, mtime_ns))
    return fingerprint(path)


def watch(wid, path, since):
    return {"id": wid, "path": path, "orgId": ORG, "workspaceName": "E2E", "folderId": None,
            "folderName": None, "since": since}


def read(path):
    """The file's text, or None while there is no file."""
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return f.read()


class Trials:
    def __init__(self, s, binary, shim, problems):
        self.s, self.binary, self.shim, self.problems = s, binary, shim, problems
        self.home = os.path.join(s.tmp, "home")
        self.data = os.path.join(self.home, ".local", "share", sc.DATA_FOLDER)
        self.store = os.path.join(self.data, "folder-uploads.json")
        self.pictures = os.path.join(self.home, "Pictures")
        os.makedirs(self.data, exist_ok=True)
        os.makedirs(self.pictures, exist_ok=True)
        self.run = 0
        self.requests = []
        self.app = None

    def write_store(self, watches, done):
        with open(self.store, "w") as f:
            json.dump({"watches": watches, "done": done}, f, indent=2)

    def stored(self):
        return json.loads(read(self.store) or "{}")

    def start(self, shim=False):
        """Starts the application for a new run of the page; its standard error goes to a file."""
        self.run += 1
        self.requests = []
        sc.control(self.s, run=self.run, requests=[])
        self.err = os.path.join(self.s.tmp, f"stderr-{self.run}.txt")
        env = dict(sc.page_env(self.s, "folders.html"), QV_STDERR=self.err)
        script = 'exec dbus-run-session -- "$0" "$@" 2>"$QV_STDERR"'
        if shim:
            env.update(QV_SHIM=self.shim, QV_EIO_PATH=self.store,
                       QV_EIO_PROGRAM=os.path.basename(os.path.realpath(self.binary)) + "-ui")
            if "ASAN_OPTIONS" in self.s.env:  # the shim comes before the sanitizer's runtime
                env["ASAN_OPTIONS"] = self.s.env["ASAN_OPTIONS"] + ":verify_asan_link_order=0"
            script = 'LD_PRELOAD="$QV_SHIM" ' + script
        self.app = self.s.start(["sh", "-c", script, self.binary], env=env)
        self.pid = sc.app_pid(self.app, self.binary)
        sc.wait_for(lambda: any(isinstance(r, dict) and r.get("loaded") and r.get("run") == self.run
                                for r in sc.reports(self.s)), 180, f"the page of run {self.run}")

    def stop(self):
        sc.terminate(self.app, self.pid)

    def said(self):
        return [line for line in (read(self.err) or "").splitlines() if line.startswith("[folder-uploads]")]

    def ask(self, request, timeout=180):
        """Has the page carry out one request and returns its value."""
        index = len(self.requests)
        self.requests.append(request)
        sc.control(self.s, run=self.run, requests=self.requests)

        def answered():
            for r in sc.reports(self.s):
                if isinstance(r, dict) and r.get("run") == self.run and r.get("answer") == index:
                    return [r["value"]]
            return None
        return sc.wait_for(answered, timeout, f"the page's answer to {request}")[0]

    def check(self, ok, text):
        return self.problems.check(ok, f"run {self.run}: {text}")

    # ---- the trials ----

    def future_dated_store(self):
        camera = os.path.join(self.pictures, "Camera")
        os.makedirs(camera)
        future = photo(os.path.join(camera, "future.jpg"), YEAR_2031_NS)
        gone = [f"{camera}/gone-{i}.jpg|{2_000_000 + i}|{1_717_243_200_000 + i}" for i in range(6000)]
        self.write_store([watch(f"w{now_ms() - DAY_MS}", camera, now_ms() - DAY_MS)], [future] + gone)
        new = [photo(os.path.join(camera, f"new-{i}.jpg")) for i in range(5)]
        self.start()
        offered = self.ask({"op": "waitPending", "orgId": ORG, "count": 5})
        self.check(sorted(offered["names"]) == [f"new-{i}.jpg" for i in range(5)], f"offered: {offered}")
        confirmed = self.ask({"op": "confirmAll", "orgId": ORG, "atOnce": 100})
        self.check(confirmed["confirmed"] == 5 and confirmed["failed"] == 0, f"confirmations: {confirmed}")
        done = self.stored().get("done", [])
        # Confirmed together, the five trims may forget other gone ones than the oldest 1,006;
        # what is left of them keeps its order.
        position = {fp: i for i, fp in enumerate(gone)}
        left = done[1:-5]
        self.check(len(done) == 5000 and done[0] == future and sorted(done[-5:]) == sorted(new) and
                   all(fp in position for fp in left) and left == sorted(left, key=position.get),
                   f"the store after five confirmations: {len(done)} fingerprints, first {done[:1]}")
        self.stop()
        print(f"future-dated store: {len(done)} fingerprints after five confirmations, first {done[0]!r}")

    def card_import(self):
        imported = os.path.join(self.pictures, "Import")
        card = os.path.join(self.pictures, "Card")
        os.makedirs(imported)
        since = now_ms() - DAY_MS
        self.write_store([watch(f"w{since}", imported, since), watch(f"w{since + 1}", card, since)], [])
        for i in range(IMPORT_COUNT):
            photo(os.path.join(imported, f"IMG_{100000 + i}.jpg"), JUNE_2024_NS + i * 1_000_000_000)
        self.start()
        self.check(self.said() == [f"[folder-uploads] cannot watch {card}: No such file or directory (os error 2)"],
                   f"standard error at start: {self.said()}")
        started = time.monotonic()
        offered = self.ask({"op": "waitPending", "orgId": ORG, "count": IMPORT_COUNT})
        offered_s = time.monotonic() - started
        self.check(offered["count"] == IMPORT_COUNT, f"offered: {offered['count']}")
        confirmed = self.ask({"op": "confirmAll", "orgId": ORG, "atOnce": 100}, timeout=300)
        self.check(confirmed["confirmed"] == IMPORT_COUNT and confirmed["failed"] == 0, f"confirmations: {confirmed}")
        print(f"card import: {IMPORT_COUNT} offered {offered_s:.1f} s after start, confirmed 100 at a time "
              f"in {confirmed['ms']} ms")
        self.check(len(self.stored().get("done", [])) == IMPORT_COUNT, f"the store holds {len(self.stored()['done'])}")

        # The missing folder is made, with a photo in it; then its next one.
        os.makedirs(card)
        photo(os.path.join(card, "card-1.jpg"))
        got = self.ask({"op": "waitPending", "orgId": ORG, "name": "card-1.jpg"}, timeout=60)
        self.check(got["names"] == ["card-1.jpg"] and got["watches"] == [f"w{since + 1}"], f"offered: {got}")
        photo(os.path.join(card, "card-2.jpg"))
        got = self.ask({"op": "waitPending", "orgId": ORG, "name": "card-2.jpg"}, timeout=60)
        self.check(sorted(got["names"]) == ["card-1.jpg", "card-2.jpg"], f"offered: {got}")
        confirmed = self.ask({"op": "confirmAll", "orgId": ORG, "atOnce": 100})
        self.check(confirmed["confirmed"] == 2, f"confirmations: {confirmed}")
        self.stop()

        # The restart: only the photo that came since is offered.
        photo(os.path.join(imported, "since.jpg"), JUNE_2024_NS)
        self.start()
        got = self.ask({"op": "waitPending", "orgId": ORG, "name": "since.jpg"})
        self.check(got["names"] == ["since.jpg"], f"offered again after the restart: {got['count']}: {got['names']}")
        self.check(len(self.stored().get("done", [])) == IMPORT_COUNT + 2, "the store changed at the restart")
        self.check(self.said() == [], f"standard error after the restart: {self.said()}")
        self.stop()

    def answer_picker(self, folder):
        """Chooses `folder` in the application's folder picker, as a user types it."""
        def picker():
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", PICKER_TITLE], env=self.s.env,
                                 capture_output=True, text=True, timeout=120).stdout.split()
            return out
        wid = sc.wait_for(picker, 60, "the folder picker")[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=self.s.env, timeout=120)
        time.sleep(0.5)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+l"], env=self.s.env, check=True, timeout=120)
        time.sleep(0.3)
        subprocess.run(["xdotool", "type", "--delay", "20", folder + "/"], env=self.s.env, check=True, timeout=120)
        time.sleep(0.3)
        subprocess.run(["xdotool", "key", "Return"], env=self.s.env, check=True, timeout=120)

    def unreadable_store(self):
        folders = [os.path.join(self.pictures, name) for name in ("A", "B", "C")]
        for folder in folders:
            os.makedirs(folder)
        old = photo(os.path.join(folders[0], "old.jpg"))
        since = now_ms() - DAY_MS
        done = [old] + [f"{folders[1]}/IMG_{i}.jpg|{1000 + i}|{1_717_243_200_000 + i}" for i in range(199)]
        self.write_store([watch(f"w{since + i}", f, since) for i, f in enumerate(folders)], done)
        before = (read(self.store), os.stat(self.store).st_mtime_ns)
        os.makedirs(os.path.join(self.pictures, "New"))

        self.start(shim=True)
        self.check(self.said() == [f"[folder-uploads] {self.store} cannot be read (Input/output error (os error 5)); "
                                   "it is left as it is and nothing is saved to it until the next start"],
                   f"standard error: {self.said()}")
        listed = self.ask({"op": "call", "cmd": "folder_uploads_list", "args": {}})
        self.check(listed == {"ok": []}, f"watches: {listed}")
        # The add: the picker is answered with a folder, and nothing is saved.
        index = len(self.requests)
        self.requests.append({"op": "call", "cmd": "folder_uploads_add",
                              "args": {"orgId": ORG, "workspaceName": "E2E", "folderId": None, "folderName": None}})
        sc.control(self.s, run=self.run, requests=self.requests)
        self.answer_picker(os.path.join(self.pictures, "New"))
        added = sc.wait_for(lambda: [r["value"] for r in sc.reports(self.s) if isinstance(r, dict)
                                     and r.get("run") == self.run and r.get("answer") == index], 120, "the add")[0]
        self.check(added == {"error": STORE_UNREADABLE}, f"the add: {added}")
        listed = self.ask({"op": "call", "cmd": "folder_uploads_list", "args": {}})
        self.check(listed == {"ok": []}, f"watches after the add: {listed}")
        self.check((read(self.store), os.stat(self.store).st_mtime_ns) == before, "the store was written")
        self.check(sorted(os.listdir(self.data)).count("folder-uploads.json.tmp") == 0, "a temporary file")
        self.stop()

        # Without the shim: everything is there, and the confirmed photo is not offered again.
        photo(os.path.join(folders[0], "new.jpg"))
        self.start()
        listed = self.ask({"op": "call", "cmd": "folder_uploads_list", "args": {}})
        self.check([w["displayPath"] for w in listed.get("ok", [])] == ["~/Pictures/A", "~/Pictures/B", "~/Pictures/C"],
                   f"watches: {listed}")
        got = self.ask({"op": "waitPending", "orgId": ORG, "name": "new.jpg"})
        self.check(got["names"] == ["new.jpg"], f"offered: {got}")
        self.check(len(self.stored().get("done", [])) == 200, "the fingerprints")
        self.stop()


def main():
    binary, shim = sys.argv[1], sys.argv[2]
    problems = sc.Problems()
    with sc.session(wm=True) as s:
        trials = Trials(s, binary, shim, problems)
        for trial in (trials.future_dated_store, trials.card_import, trials.unreadable_store):
            started = time.monotonic()
            try:
                trial()
            except TimeoutError as e:
                problems.append(f"{trial.__name__}: {e}")
                if trials.app is not None and trials.app.proc.poll() is None:
                    trials.stop()
            print(f"{trial.__name__}: {time.monotonic() - started:.1f} s")
            # Each trial starts from its own store and folders.
            for name in os.listdir(trials.pictures):
                subprocess.run(["rm", "-rf", os.path.join(trials.pictures, name)], check=True)
            if os.path.exists(trials.store):
                os.remove(trials.store)
        return sc.finish(s, problems, "the future-dated store trimmed, a card import not offered again after a "
                                      "restart, a folder missing at start watched once made, an unreadable "
                                      "store said and never written over")


if __name__ == "__main__":
    sys.exit(main())
