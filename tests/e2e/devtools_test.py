"""The inspector's build option both ways, on the real web view under Xvfb: the page-view code
of a build without the developer tools opens nothing; with them, a toggle opens WebKit's
inspector and the next closes it. (The application binary's own answer, in a release build, is
checked by shell_commands_test.py.)
Usage: devtools_test.py <devtools host>"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def main():
    host = sys.argv[1]
    problems = []
    with tempfile.TemporaryDirectory() as docroot, harness.Session(docroot=docroot) as s:
        app = s.start([host])
        try:
            app.wait_for_line(r"^DONE$", timeout=120)
        except (TimeoutError, RuntimeError) as e:
            problems.append(str(e))
        lines = {line.split()[0]: line.split()[1:] for line in app.lines if line[:1].isupper()}
        if lines.get("OFF") != ["0", "0"]:
            problems.append(f"without the developer tools: {lines.get('OFF')}")
        if lines.get("ON") != ["1", "1"]:
            problems.append(f"with the developer tools, the inspector did not open: {lines.get('ON')}")
        if lines.get("AGAIN") != ["0", "0"]:
            problems.append(f"the second toggle did not close it: {lines.get('AGAIN')}")
        app.stop()
    if problems:
        print("FAILED:\n  " + "\n  ".join(problems))
        return 1
    print("ok: the inspector stays closed without the option and opens and closes with it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
