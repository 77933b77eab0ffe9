"""End-to-end proof of the window shell: the test host opens https://app.quorvane.test/ in the
real web view; the page exercises the global page interface (JSON, a 12 MiB byte reply with its
SHA-256 compared in the page, error texts, a bytes payload, a page event from native code,
frames) and reports; the page paints itself green when every check passed, which a screenshot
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


def drag_window(session, pointer):
    """Presses inside the page's drag strip (the top 80 px of the page) and moves by DRAG."""
    x, y = 300, 100
    steps = ["move", str(x), str(y), "sleep", "200", "press", "sleep", "500"]
    for k in range(1, 5):
        steps += ["move", str(x + DRAG[0] * k // 4), str(y + DRAG[1] * k // 4), "sleep", "100"]
    steps += ["sleep", "300", "release", "sleep", "200"]
    subprocess.run([pointer] + steps, env=session.env, check=True, timeout=30)


def main():
    host, pointer = sys.argv[1], sys.argv[2]
    pages = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages", "shell_proof")
    with harness.Session(docroot=pages) as s:
        app = s.start([host, URL])
        line = app.wait_for_line(r"^REPORT ", timeout=120)
        results = json.loads(line[len("REPORT "):])
        shot = os.path.join(s.tmp, "shot.png")
        got = wait_for_pixel(s, shot, (720, 450), GREEN)
        before = harness.pixel(shot, 100, 150)
        drag_window(s, pointer)
        dragged = os.path.join(s.tmp, "dragged.png")
        uncovered = wait_for_pixel(s, dragged, (100, 150), BLACK)
        moved_page = harness.pixel(dragged, 720 + DRAG[0], 450 + DRAG[1])
        title = "shell proof"
        subprocess.run([pointer, "close", title], env=s.env, check=True, timeout=30)
        app.wait_for_line(r"^CLOSE vetoed$", timeout=20)
        time.sleep(0.3)
        still_open = os.path.join(s.tmp, "still-open.png")
        after_veto = harness.pixel(s.screenshot(still_open), 720 + DRAG[0], 450 + DRAG[1])
        subprocess.run([pointer, "close", title], env=s.env, check=True, timeout=30)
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
            problems.append(f"screenshot pixel (720, 450) is {got}, expected {GREEN}")
        if before != GREEN or uncovered != BLACK or moved_page != GREEN:
            problems.append(f"window drag: pixel (100, 150) {before} -> {uncovered}, moved page "
                            f"pixel {moved_page}; expected {GREEN} -> {BLACK} and {GREEN}")
        if after_veto != GREEN:
            problems.append(f"window gone after a refused close request (pixel {after_veto})")
        if ended_by_close != 0:
            problems.append(f"closing the last window did not end the application ({ended_by_close})")
        if f"LOAD started {URL}" not in out or f"LOAD finished {URL}" not in out:
            problems.append("page-load hook did not report started and finished for " + URL)
        if not any(l.startswith("NAV refused https://app.quorvane.test/blocked.html") for l in out):
            problems.append("navigation hook was not asked for the frame")
        if problems:
            s.keep = True
            print("\n".join(out))
            print("FAILED:\n  " + "\n  ".join(problems))
            return 1
        print(f"ok: {len(results['checks'])} page checks passed; screenshot pixel {got}; "
              f"window dragged by {DRAG}; close refused once, then closed")
        return 0


if __name__ == "__main__":
    sys.exit(main())
