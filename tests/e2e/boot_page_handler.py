"""Page server of the boot page test: /boot is the application's boot page (the file named by
$QV_BOOT_PAGE, with the origin of this server in place of its placeholder), optionally with a
script before it that takes frames or timers away from the page (?without=frames|timers);
/login answers a small page. Each request is recorded with its time in $QV_BOOT_RECORD."""

import json
import os
import time
import urllib.parse

import harness

ORIGIN = "https://app.quorvane.test"
# What a page looks like to the boot script when its frames never come, or its timers never fire.
STUBS = {
    "frames": "<script>window.requestAnimationFrame = function () { return 1; };</script>",
    "timers": "<script>window.setTimeout = function () { return 1; };</script>",
}


class Handler(harness.PageHandler):
    def _record(self, path):
        with open(os.environ["QV_BOOT_RECORD"], "a") as f:
            f.write(json.dumps({"path": path, "t": time.monotonic()}) + "\n")

    def _answer(self, body):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        self._record(url.path)
        if url.path == "/boot":
            without = urllib.parse.parse_qs(url.query).get("without", [""])[0]
            with open(os.environ["QV_BOOT_PAGE"], encoding="utf-8") as f:
                page = f.read().replace("__APP_URL__", ORIGIN)
            page = page.replace("<head>", "<head>\n" + STUBS.get(without, ""), 1)
            return self._answer(page)
        if url.path == "/login":
            return self._answer("<!doctype html><title>sign in</title><p>sign in</p>")
        self.send_error(404)
