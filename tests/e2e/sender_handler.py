"""Pages of the command-sender end-to-end test: the desktop shell's recording handler (see
shell_handler.py) and three answers that leave a navigation pending or abandoned:
/slow (answers after SLOW_SECONDS with a page that goes on to ?next=), /nocontent (204) and
/download (a file to save, which the web view turns into a download)."""

import json
import time
import urllib.parse

import shell_handler

SLOW_SECONDS = 4


class Handler(shell_handler.Handler):
    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path == "/slow":
            self._record({"get": self.path})
            time.sleep(SLOW_SECONDS)
            nxt = urllib.parse.parse_qs(query).get("next", ["/"])[0]
            return self._answer("<!doctype html><meta charset=utf-8><script>location.replace(" +
                                json.dumps(nxt) + ");</script>", "text/html")
        if path == "/nocontent":
            self._record({"get": self.path})
            self.send_response(204)
            self.end_headers()
            return None
        if path == "/download":
            self._record({"get": self.path})
            data = b"\x00\x01 not a page\n" * 64
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Disposition", 'attachment; filename="report.bin"')
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return None
        return super().do_GET()
