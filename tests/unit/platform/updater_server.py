"""The update server of the updater tests, run inside the test program's own network namespace.

    python3 updater_server.py <folder>

Makes, with openssl, a test CA with a certificate for the trusted host names and a second,
unknown CA with a certificate for the untrusted one; writes <folder>/bundle.crt (the system's
CA bundle with the test CA appended) and <folder>/hosts (the host names on 127.0.0.1 before
the system's hosts file); then serves <folder>/www over https on 127.0.0.1:443 (trusted) and
127.0.0.1:8443 (untrusted), and the same files over plain http on 127.0.0.1:80 (what a client
that followed an http URL would get), and prints "READY" on stdout.

What a request gets is decided by files beside the requested file in www/, read at the time
of the request:
    <path>            the body, status 200 with Content-Length
    <path>.status     the status code to answer with (body: <path> when it exists, else none)
    <path>.redirect   a Location to redirect to (302)
    <path>.gate       while this file exists the answer waits
    <path>.hang       the request is read and never answered
    <path>.cut        the answer announces more bytes than it sends (half of the body, nothing
                      when there is none), then the connection closes
    <path>.nolength   the body is sent without Content-Length, ended by closing the connection
Every request appends one JSON line {"path", "accept", "user_agent", "tls"} to www/requests.log
before it is answered.
"""

import http.server
import json
import os
import select
import ssl
import subprocess
import sys
import threading
import time

TRUSTED_HOSTS = ["app.quorvane.test", "updates.quorvane.test"]
UNTRUSTED_HOST = "untrusted.quorvane.test"
SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(folder, name):
    key, cert = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".crt")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={name}",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, cert


def make_server_cert(folder, name, ca_key, ca_cert, hosts):
    key, csr = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".csr")
    cert, ext = os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".ext")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", f"/CN={hosts[0]}")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=" + ",".join(f"DNS:{h}" for h in hosts) + "\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return cert, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    www = "."
    tls = True
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        with self.log_lock:
            with open(os.path.join(self.www, "requests.log"), "a") as log:
                log.write(json.dumps({"path": self.path, "accept": self.headers.get("accept"),
                                      "user_agent": self.headers.get("user-agent"),
                                      "tls": self.tls}) + "\n")
        base = os.path.join(self.www, path.lstrip("/"))
        gate = base + ".gate"
        while os.path.exists(gate):
            time.sleep(0.02)
        if os.path.exists(base + ".hang"):
            self.close_connection = True
            # Nothing is ever sent; waits until the client gives up (or two minutes pass).
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                readable, _, _ = select.select([self.connection], [], [], 1)
                try:
                    if readable and not self.connection.recv(1):
                        break
                except OSError:
                    break
            return
        if os.path.exists(base + ".redirect"):
            with open(base + ".redirect") as f:
                location = f.read().strip()
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        status = 200
        if os.path.exists(base + ".status"):
            with open(base + ".status") as f:
                status = int(f.read().strip())
        body = b""
        if os.path.isfile(base):
            with open(base, "rb") as f:
                body = f.read()
        elif status == 200:
            status = 404
        self.send_response(status)
        if status == 204:
            self.end_headers()
            return
        if os.path.exists(base + ".cut"):
            self.send_header("Content-Length", str(len(body) + 100000))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if os.path.exists(base + ".nolength"):
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
        self.wfile.write(body)


def serve(port, cert, key, www):
    """Serves www on port: over TLS with cert and key, or plain http when cert is None."""
    handler = type("TlsHandler" if cert else "PlainHandler", (Handler,), {"www": www, "tls": bool(cert)})
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    httpd.daemon_threads = True
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()


def main(folder):
    www = os.path.join(folder, "www")
    os.makedirs(www, exist_ok=True)
    ca_key, ca_cert = make_ca(folder, "test-ca")
    other_key, other_cert = make_ca(folder, "unknown-ca")
    cert, key = make_server_cert(folder, "server", ca_key, ca_cert, TRUSTED_HOSTS)
    bad_cert, bad_key = make_server_cert(folder, "untrusted", other_key, other_cert, [UNTRUSTED_HOST])
    with open(os.path.join(folder, "bundle.crt"), "w") as out:
        with open(SYSTEM_CA_BUNDLE) as f:
            out.write(f.read())
        with open(ca_cert) as f:
            out.write(f.read())
    with open(os.path.join(folder, "hosts"), "w") as out:
        for h in TRUSTED_HOSTS + [UNTRUSTED_HOST]:
            out.write(f"127.0.0.1 {h}\n")
        with open("/etc/hosts") as f:
            out.write(f.read())
    serve(443, cert, key, www)
    serve(8443, bad_cert, bad_key, www)
    serve(80, None, None, www)
    print("READY", flush=True)
    # Ends with the test program: its stdin is a pipe that closes when the program ends.
    sys.stdin.read()


if __name__ == "__main__":
    main(sys.argv[1])
