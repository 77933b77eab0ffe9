"""End-to-end proof of the window shell: the test host opens https://app.quorvane.test/ in the
real web view; the page exercises the global page interface (JSON, byte replies of 12 and 64 MiB
with their SHA-256 compared in the page, error texts, bytes payloads, commands judged by the URL
they were sent from, many replies in flight at once, the web process's memory falling back after
the page drops its buffers, a page event from native code, frames of the page's own origin and of
another origin that must not reach the channel) and reports; the page paints itself green when every check passed, which a screenshot
confirms. Then a press on the page's drag strip and a pointer move drag the window, which a
second screenshot confirms. Last, two close requests: the host refuses the first (the window
stays), the second closes the window, which ends the application. Usage: shell_proof_test.py <host binary> <xpointer binary>"""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

GREEN = (0, 200, 0)
BLACK = (0, 0, 0)  # the bare root window
DRAG = (200, 150)  # how far the test drags the window
URL = "https://app.quorvane.test/"


def wait_for_pixel(session, shot, xy, want, timeout=10):
    """The web view paints asynchronously: screenshot until the pixel shows `want`."""
    deadline = time.monotonic() + timeout
    while True:
        session.screenshot(shot)
        got = harness.pixel(shot, *xy)
        if got == want or time.monotonic() > deadline:
            return got
        time.sleep(0.2)


def drag_window(session, pointer, origin, x_in_page=300):
    """Presses inside the page's drag strip (the top 80 px of the page) and moves by DRAG.
    At x_in_page 700 the press lands on an element inside the strip, which does not drag."""
    x, y = origin[0] + x_in_page, origin[1] + 40
    steps = ["move", str(x), str(y), "sleep", "200", "press", "sleep", "500"]
    for k in range(1, 5):
        steps += ["move", str(x + DRAG[0] * k // 4), str(y + DRAG[1] * k // 4), "sleep", "100"]
    steps += ["sleep", "300", "release", "sleep", "200"]
    subprocess.run([pointer] + steps, env=session.env, check=True, timeout=120)


def main():
    host, pointer = sys.argv[1], sys.argv[2]
    pages = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages", "shell_proof")
    with harness.Session(docroot=pages, screen="1920x1080x24",
                         hosts=("app.quorvane.test", "other.quorvane.test")) as s:
        app = s.start([host, URL])
        line = app.wait_for_line(r"^REPORT ", timeout=120)
        results = json.loads(line[len("REPORT "):])
        # Screen points: the page's centre, a point near its top-left corner, and where the
        # centre is after the drag.
        inner = results.get("inner") or {"x": 0, "y": 0}
        origin = (inner["x"], inner["y"])
        centre = (origin[0] + 720, origin[1] + 450)
        corner = (origin[0] + 50, origin[1] + 100)
        moved_centre = (centre[0] + DRAG[0], centre[1] + DRAG[1])
        shot = os.path.join(s.tmp, "shot.png")
        got = wait_for_pixel(s, shot, centre, GREEN)
        before = harness.pixel(shot, *corner)
        # A press on an element inside the strip is that element's own: the window stays.
        drag_window(s, pointer, origin, x_in_page=700)
        time.sleep(0.3)
        not_dragged = harness.pixel(s.screenshot(os.path.join(s.tmp, "not-dragged.png")), *corner)
        drag_window(s, pointer, origin)
        dragged = os.path.join(s.tmp, "dragged.png")
        uncovered = wait_for_pixel(s, dragged, corner, BLACK)
        moved_page = harness.pixel(dragged, *moved_centre)
        title = "shell proof"
        subprocess.run([pointer, "close", title], env=s.env, check=True, timeout=120)
        app.wait_for_line(r"^CLOSE vetoed$", timeout=20)
        time.sleep(0.3)
        still_open = os.path.join(s.tmp, "still-open.png")
        after_veto = harness.pixel(s.screenshot(still_open), *moved_centre)
        subprocess.run([pointer, "close", title], env=s.env, check=True, timeout=120)
        app.wait_for_line(r"^CLOSE allowed$", timeout=20)
        try:
            app.proc.wait(timeout=30)  # the last window closed: the application ends by itself
        except subprocess.TimeoutExpired:
            pass
        ended_by_close = app.proc.poll()
        app.stop()
        out = app.lines
        problems = []
        if not results.get("ok"):
            problems.append("page checks failed: " + "; ".join(results.get("failed", [])))
        if got != GREEN:
            problems.append(f"screenshot pixel {centre} is {got}, expected {GREEN}")
        if before != GREEN or uncovered != BLACK or moved_page != GREEN:
            problems.append(f"window drag: pixel {corner} {before} -> {uncovered}, moved page "
                            f"pixel {moved_page}; expected {GREEN} -> {BLACK} and {GREEN}")
        if not_dragged != GREEN:
            problems.append(f"a press inside the drag strip, on an element of its own, moved the "
                            f"window (pixel {corner} {not_dragged})")
        if after_veto != GREEN:
            problems.append(f"window gone after a refused close request (pixel {after_veto})")
        if ended_by_close != 0:
            problems.append(f"closing the last window did not end the application ({ended_by_close})")
        if f"LOAD started {URL}" not in out or f"LOAD finished {URL}" not in out:
            problems.append("page-load hook did not report started and finished for " + URL)
        if not any(l.startswith("NAV refused https://app.quorvane.test/blocked.html") for l in out):
            problems.append("navigation hook was not asked for the frame")
        probes = [l for l in out if l.startswith("PROBE ")]
        if probes:
            problems.append("a frame's command got through: " + "; ".join(probes))
        if problems:
            s.keep = True
            print("\n".join(out))
            print("FAILED:\n  " + "\n  ".join(problems))
            return 1
        print(f"ok: {len(results['checks'])} page checks passed; screenshot pixel {got}; "
              f"window dragged by {DRAG}; close refused once, then closed; web process MiB "
              f"around the dropped buffers: {results.get('memory')}")
        return 0


if __name__ == "__main__":
    sys.exit(main())
