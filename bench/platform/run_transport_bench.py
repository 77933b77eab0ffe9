"""Runs the byte-transport benchmark in the real web view: Xvfb, the page over https from a
loopback server (tests/e2e/harness.py) on the web application's own host, a 64 MiB data file in
a temporary folder.
Usage: python3 bench/platform/run_transport_bench.py <platform_transport_bench binary>"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402


def main():
    binary = os.path.abspath(sys.argv[1])
    # The folder-upload command answers only the web application's own host.
    app_host = subprocess.run([binary, "--app-host"], check=True, capture_output=True,
                              text=True).stdout.strip()
    with harness.Session(docroot=os.path.join(HERE, "pages"), hosts=(app_host,)) as s:
        data = os.path.join(s.tmp, "data.bin")
        with open(data, "wb") as f:
            f.write(os.urandom(64 << 20))
        app = s.start([binary, f"https://{app_host}/", data])
        app.wait_for_line(r"^bench finished$", timeout=900)
        status = app.stop()
        print("\n".join(app.lines))
        return status


if __name__ == "__main__":
    sys.exit(main())
