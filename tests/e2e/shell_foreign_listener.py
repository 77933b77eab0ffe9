"""Another user's listener at a socket path, for the desktop shell's end-to-end tests: binds the
path owner-only, prints "READY", then one line "CONNECTION <bytes received>" for every
connection, read to its end. Ends when its standard input closes.
Usage: shell_foreign_listener.py <socket path>"""

import os
import socket
import sys
import threading


def main():
    path = sys.argv[1]
    os.umask(0o077)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(4)

    def serve():
        while True:
            conn, _ = server.accept()
            total = 0
            with conn:
                while True:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    total += len(chunk)
            print(f"CONNECTION {total}", flush=True)

    threading.Thread(target=serve, daemon=True).start()
    print("READY", flush=True)
    sys.stdin.read()
    os.unlink(path)


if __name__ == "__main__":
    main()
