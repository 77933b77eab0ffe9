"""The stand-in web application of the main-window tests, served by harness.py on every origin
of the session: app.html for every page, POST /report appends the page's report to a file, GET
/next hands the page the next script the test queued for it (or {}; nothing to a document that a
newer one of the same address has replaced), and every page request is
noted in the same file; the answer to /login waits QV_SITE_LOGIN_DELAY seconds, and while the file QV_SITE_UNREACHABLE
exists no page is answered at all; /redirect?to=<address> answers 302 to that address. The files are named by the environment (QV_SITE_REPORTS,
QV_SITE_QUEUE), which the servers inherit from the program's start."""

import fcntl
import json
import os
import threading
import time
import urllib.parse

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
APP_PAGE = os.path.join(HERE, "pages", "main_window", "app.html")


def _append(path, record):
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.write(json.dumps(record) + "\n")


# The document that reported its load last, for each address. A document's request for the next
# script can reach this server after the document itself is gone (a reload cancels the request
# in the page, not on its way here): the script it took off the queue would be lost, and the
# test would wait in vain for its answer.
_newest = {}
_newest_lock = threading.Lock()


def _replaced(href, doc):
    with _newest_lock:
        newest = _newest.get(href)
    return bool(doc) and newest is not None and newest != doc


def _take(queue, href):
    """The first queued command whose "at" (if any) is part of href, removed from the queue."""
    with open(queue, "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        lines = [line for line in f.read().splitlines() if line.strip()]
        for i, line in enumerate(lines):
            cmd = json.loads(line)
            if cmd.get("at", "") in href:
                del lines[i]
                f.seek(0)
                f.truncate()
                f.write("".join(l + "\n" for l in lines))
                return cmd
    return {}


class Handler(harness.PageHandler):
    def _origin(self):
        return self.headers.get("Host", "")

    def _send(self, status, body, kind):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except OSError:
            pass  # the page went away meanwhile (a navigation cancels its pending request)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/next":
            query = urllib.parse.parse_qs(url.query)
            href = query.get("at", [""])[0]
            cmd = {} if _replaced(href, query.get("doc", [""])[0]) else _take(os.environ["QV_SITE_QUEUE"], href)
            self._send(200, json.dumps(cmd), "application/json")
            return
        if url.path == "/favicon.ico":
            self._send(404, "", "text/plain")
            return
        _append(os.environ["QV_SITE_REPORTS"], {"kind": "request", "host": self._origin(), "path": self.path})
        if os.path.exists(os.environ.get("QV_SITE_UNREACHABLE", "/nonexistent")):
            # As if the origin could not be reached: the connection ends without an answer.
            self.close_connection = True
            return
        if url.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", urllib.parse.parse_qs(url.query).get("to", ["/"])[0])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if url.path == "/login":
            # Keeps the boot page on screen a while, for its screenshot.
            time.sleep(float(os.environ.get("QV_SITE_LOGIN_DELAY", "0")))
        with open(APP_PAGE, "rb") as f:
            self._send(200, f.read(), "text/html; charset=utf-8")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        if urllib.parse.urlsplit(self.path).path == "/report":
            record = json.loads(body or b"{}")
            record["origin"] = self._origin()
            if record.get("kind") == "load" and record.get("doc"):
                with _newest_lock:
                    _newest[record.get("href")] = record["doc"]
            _append(os.environ["QV_SITE_REPORTS"], record)
        self._send(204, "", "text/plain")
