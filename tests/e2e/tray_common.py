"""Shared pieces of the tray tests: the output lines of the recording tray host
(shell_tray_watcher.py) read in order, a line to it, and a menu layout by label."""

import json
import time


class Lines:
    """The program's output lines of one kind, read in order."""

    def __init__(self, app):
        self.app = app
        self.seen = 0

    def next(self, word, timeout=60, check=None):
        deadline = time.monotonic() + timeout
        while True:
            lines = self.app.lines
            while self.seen < len(lines):
                line = lines[self.seen]
                self.seen += 1
                if line.startswith(word + " "):
                    value = json.loads(line[len(word) + 1:])
                    if check is None or check(value):
                        return value
            if time.monotonic() > deadline:
                raise TimeoutError(f"no {word} line within {timeout} s; output:\n" + "\n".join(lines))
            if self.app.proc.poll() is not None:
                raise RuntimeError(f"the program ended before a {word} line; output:\n" + "\n".join(lines))
            time.sleep(0.05)

    def since(self, word):
        """Every line of that kind printed from the start."""
        return [json.loads(l[len(word) + 1:]) for l in self.app.lines if l.startswith(word + " ")]


def tell(app, line):
    app.proc.stdin.write((line + "\n").encode())
    app.proc.stdin.flush()


def entries(layout):
    """{label: (id, props, children)} of the menu's layout, every level."""
    found = {}

    def walk(node):
        nid, props, children = node
        if "label" in props:
            found[props["label"]] = (nid, props, children)
        for c in children:
            walk(c)
    walk(layout)
    return found
