"""Pages of the desktop shell's end-to-end tests. Every request is recorded, one JSON object a
line with its time on the monotonic clock ("t"), in the file named by $QV_E2E_RECORD; "/login"
(where the boot page leads) serves the page named by $QV_E2E_PAGE (default login.html); a POST
to /report records its JSON body; GET /control answers the content of the file named by
$QV_E2E_CONTROL ({} while there is none), through which a test tells a page to go on."""

import json
import os
import time

import harness


class Handler(harness.PageHandler):
    def _record(self, entry):
        entry["t"] = time.monotonic()
        path = os.environ.get("QV_E2E_RECORD")
        if path:
            with open(path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def _answer(self, body, content_type):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/control":
            control = os.environ.get("QV_E2E_CONTROL", "")
            text = "{}"
            if control and os.path.exists(control):
                with open(control) as f:
                    text = f.read() or "{}"
            return self._answer(text, "application/json")
        self._record({"get": self.path})
        if path == "/login":
            self.path = "/" + os.environ.get("QV_E2E_PAGE", "login.html")
        super().do_GET()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        try:
            report = json.loads(body)
        except ValueError:
            report = body
        self._record({"post": self.path, "report": report})
        self.send_response(204)
        self.end_headers()
