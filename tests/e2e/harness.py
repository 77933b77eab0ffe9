"""End-to-end harness: the real web view under Xvfb, pages served over https from loopback.

A test runs a program (the application or a test host) against an https origin such as
https://app.quorvane.test/ without touching the machine:

- a test CA and a server certificate (subjectAltName DNS:<each host>) are made with openssl
  in a fresh temporary folder;
- Xvfb is started on a display it picks itself (-displayfd), so parallel tests never share one;
- the program runs in a private mount and network namespace (`unshare -m -n`): /etc/hosts is
  bind-mounted with the hosts on 127.0.0.1, the system CA bundle with the test CA appended,
  loopback is brought up, and the https server listens on 127.0.0.1:443 inside that namespace,
  so two tests running at once never compete for port 443;
- HOME and the XDG folders point into the temporary folder, and /tmp inside the namespace is
  a folder of the session's own (every program of one session sees the same one), through
  which the real /tmp's folders stay reachable, so files and sockets that a program keeps in
  /tmp itself never meet those of another test;
- with wm=True a window manager (openbox) runs on the display, for maximize, full screen,
  focus and the close button;
- every helper (Xvfb, the https server, the program) is started here, waited for until it
  answers, and ended by its own pid;
- the test itself runs in a PID namespace of its own (`unshare --pid --fork --kill-child`,
  entered when the test imports this file): the test's process is the namespace's first
  process, and when it ends, however it ends (it passes, fails, or a runner's time-out kills
  it), the kernel ends everything left in the namespace: bus daemons and what they activated,
  the window manager, the X server and the programs. At the end of a session, what is left of
  that session's processes (those carrying its QV_E2E_SESSION in their environment) is ended
  as well, so a test that runs several sessions one after another starts each afresh;
- session buses that the programs start (dbus-run-session, dbus-daemon --session) activate
  nothing from the machine's service files: inside the namespace the system's session service
  folder is an empty folder of the session (`Session.session_services`, where a test can put
  the .service files of what it wants activated). So no accessibility bus, portal or settings
  service is started per test, and none can keep a program waiting.

Typical use from a test script:

    import harness
    with harness.Session(docroot="pages/") as s:
        app = s.start(["/path/to/host", "https://app.quorvane.test/"])
        line = app.wait_for_line(r"^REPORT ", timeout=60)   # the program's stdout, line by line
        s.screenshot("shot.png")                           # import -window root
        assert harness.pixel("shot.png", 20, 20) == (0, 200, 0)
        status = app.stop()                                # closes stdin, waits, returns status

Session options:
    docroot       folder served as static files (index.html for "/")
    handler_file  optional python file defining `Handler`, a subclass of harness.PageHandler
                  (itself an http.server.SimpleHTTPRequestHandler over docroot), for dynamic
                  answers such as manifests or status codes
    hosts         host names that resolve to 127.0.0.1 and that the certificate names
                  (default ["app.quorvane.test"])
    keep          keep the temporary folder (it is also kept when the session ends by an
                  exception, and its path printed)
    wm            run a window manager (openbox) on the display
    extra_ports   more servers of the same docroot and handler on 127.0.0.1 inside the
                  namespace: a list of (port, tls) pairs, tls False for plain http (default none)
Session attributes: tmp (the folder), private_tmp (what the programs see as /tmp), ca_cert (path of the test CA), display (":N"), env (the environment the program gets;
pass extra variables to start(env=...)), session_services (the folder that stands for the
system's session service files inside the namespace; empty unless the test fills it).

Helpers: `session_processes(marker)` lists the pids whose environment carries a session's
QV_E2E_SESSION value; `in_own_pid_namespace()` tells whether the test runs isolated.

The file is also its own helper: `python3 harness.py _inner <spec.json>` is what runs inside
the namespace, and `python3 harness.py _serve ...` is the https server.
"""

import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.abspath(__file__)
PYTHON = sys.executable or "/usr/bin/python3"
SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
SYSTEM_SESSION_SERVICES = "/usr/share/dbus-1/services"
# How long the session's own programs (X server, window manager, https servers) may take to
# answer: they answer in well under a second, but a loaded machine can take many.
STARTUP_WAIT = 60
# Set in the environment of a test that runs as the first process of its own PID namespace.
ISOLATED_ENV = "QV_E2E_PID_NAMESPACE"
# Every process a session starts carries this variable (the session's folder) in its
# environment, by which the session finds what is left of it at its end.
SESSION_ENV = "QV_E2E_SESSION"


def in_own_pid_namespace():
    return os.environ.get(ISOLATED_ENV) == "1" and os.getpid() == 1


def _enter_own_pid_namespace():
    """Runs the test script again as the first process of a PID namespace of its own, in which
    /proc shows that namespace. Everything the test starts lives in it and ends with the test:
    the kernel ends the namespace's other processes when its first one ends, and
    `--kill-child` ends the first one when `unshare` itself is killed (a runner's time-out kills
    the process it started). Left alone when the test is not a script run by python, when it is
    not root (the namespaces need it), or when it already runs isolated."""
    if os.environ.get(ISOLATED_ENV):
        return
    script = sys.argv[0] if sys.argv else ""
    if not script.endswith(".py") or not os.path.isfile(script) or os.geteuid() != 0:
        return
    unshare = shutil.which("unshare")
    if unshare is None:
        return
    os.environ[ISOLATED_ENV] = "1"
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(unshare, [unshare, "--pid", "--fork", "--kill-child", "--mount-proc", "--",
                       PYTHON, os.path.abspath(script), *sys.argv[1:]])


def session_processes(marker):
    """The pids (as this namespace sees them) whose environment holds SESSION_ENV=marker."""
    want = f"{SESSION_ENV}={marker}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if want in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def _end_processes(pids, grace=3.0):
    """SIGTERM to each pid, then SIGKILL to those still there after `grace` seconds."""
    pids_all = list(pids)
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 0)):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        deadline = time.monotonic() + wait
        while pids and time.monotonic() < deadline:
            pids = [p for p in pids if _alive(p)]
            time.sleep(0.05)
    # Orphans of the session became this process's children when it is the namespace's first
    # process: collect them.
    for pid in pids_all:
        try:
            os.waitpid(pid, os.WNOHANG)
        except OSError:
            pass


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def _wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        try:
            if check():
                return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} did not answer within {timeout} s")
        time.sleep(0.05)


def _end(proc, grace=5.0):
    """Ends a child we started: SIGTERM, then SIGKILL after `grace` seconds; returns its status."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def _raise_exit(_sig, _frame):
    raise SystemExit(143)


def verdict(failures, ok_text):
    """Prints a test's failures, or its one line of success; returns the exit status."""
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("ok: " + ok_text)
    return 0


def make_certificates(folder, hosts):
    """A test CA and a server certificate for `hosts`; returns (ca_cert, server_cert, server_key)."""
    ca_key = os.path.join(folder, "ca.key")
    ca_cert = os.path.join(folder, "ca.crt")
    key = os.path.join(folder, "server.key")
    csr = os.path.join(folder, "server.csr")
    cert = os.path.join(folder, "server.crt")
    ext = os.path.join(folder, "server.ext")
    run = lambda *a: subprocess.run(a, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
        "-out", ca_cert, "-days", "2", "-subj", "/CN=Quorvane e2e test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", f"/CN={hosts[0]}")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=" + ",".join(f"DNS:{h}" for h in hosts) + "\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
        "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext)
    return ca_cert, cert, key


def pixel(png, x, y):
    """The (r, g, b) of one pixel of an image file, read with ImageMagick."""
    out = subprocess.run(["convert", png, "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"],
                         check=True, capture_output=True, text=True).stdout
    m = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1])
    if not m:
        raise ValueError(f"cannot read pixel {x},{y} of {png}: {out!r}")
    return tuple(int(v) for v in m.groups())


class App:
    """A program running inside the session's namespace; its stdout is read line by line."""

    def __init__(self, proc, log_path):
        self.proc = proc
        self.lines = []
        self._cond = threading.Condition()
        self._closed = False
        self._log = open(log_path, "w")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self._log.write(line + "\n")
            self._log.flush()
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def wait_for_line(self, pattern, timeout):
        """The first stdout line matching `pattern` (a regex); raises if the program ends or the
        time runs out first."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                for line in self.lines[seen:]:
                    if rx.search(line):
                        return line
                seen = len(self.lines)
                if self._closed:
                    raise RuntimeError(f"program ended (status {self.proc.poll()}) before a line "
                                       f"matching {pattern!r}; output:\n" + "\n".join(self.lines))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no line matching {pattern!r} within {timeout} s; output:\n"
                                       + "\n".join(self.lines))
                self._cond.wait(left)

    def stop(self, timeout=20):
        """Closes the program's stdin (a test host takes that as its cue to quit), waits for it and
        returns its exit status; ends it by its pid if it does not quit in time."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            _end(self.proc)
        self._reader.join(timeout=5)
        self._log.close()
        return self.proc.returncode


class Session:
    def __init__(self, docroot, handler_file=None, hosts=("app.quorvane.test",), keep=False,
                 screen="1440x900x24", wm=False, extra_ports=()):
        self.docroot = os.path.abspath(docroot)
        self.handler_file = os.path.abspath(handler_file) if handler_file else None
        self.hosts = list(hosts)
        self.keep = keep
        self.screen = screen
        self.wm = wm
        self.extra_ports = [(int(port), bool(tls)) for port, tls in extra_ports]
        self.apps = []
        self.xvfb = None
        self.wm_proc = None

    def __enter__(self):
        # A test runner's timeout ends the test with SIGTERM: unwind, so that __exit__ ends the
        # helpers this session started.
        if threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGTERM, _raise_exit)
        self.tmp = tempfile.mkdtemp(prefix="qv-e2e-", dir=os.environ.get("QV_E2E_TMP"))
        try:
            self._prepare()
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def _prepare(self):
        self.ca_cert, self.server_cert, self.server_key = make_certificates(self.tmp, self.hosts)
        self.bundle = os.path.join(self.tmp, "bundle.crt")
        with open(self.bundle, "w") as out:
            with open(SYSTEM_CA_BUNDLE) as f:
                out.write(f.read())
            with open(self.ca_cert) as f:
                out.write(f.read())
        self.hosts_file = os.path.join(self.tmp, "hosts")
        with open(self.hosts_file, "w") as out:
            out.write("".join(f"127.0.0.1 {h}\n" for h in self.hosts))
            with open("/etc/hosts") as f:
                out.write(f.read())
        self._start_xvfb()
        home = os.path.join(self.tmp, "home")
        runtime = os.path.join(self.tmp, "runtime")
        for d in (home, runtime):
            os.makedirs(d, mode=0o700)
        self.private_tmp = os.path.join(self.tmp, "tmp")
        os.makedirs(self.private_tmp)
        os.chmod(self.private_tmp, 0o1777)
        self.session_services = os.path.join(self.tmp, "session-services")
        os.makedirs(self.session_services)
        # The test's own mount namespace (it came with its PID namespace) gets the session's
        # service folder too, for the session buses a test starts itself.
        if in_own_pid_namespace() and os.path.isdir(SYSTEM_SESSION_SERVICES):
            subprocess.run(["mount", "--bind", self.session_services, SYSTEM_SESSION_SERVICES], check=True)
            self._services_mounted = True
        self.env = dict(os.environ)
        self.env.update({
            SESSION_ENV: self.tmp,
            "DISPLAY": self.display, "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1",
            "HOME": home, "XDG_RUNTIME_DIR": runtime,
            "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        })
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        if self.wm:
            self._start_wm()

    def _start_wm(self):
        self.wm_proc = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def running():
            if self.wm_proc.poll() is not None:
                raise RuntimeError("openbox ended at start")
            return subprocess.run(["wmctrl", "-m"], env=self.env, capture_output=True,
                                  timeout=5).returncode == 0

        _wait_until(running, STARTUP_WAIT, "the window manager")

    def _start_xvfb(self):
        read_fd, write_fd = os.pipe()
        # No autorepeat: a test's key press and release come from a program that a loaded
        # machine may hold up between the two, long enough for the server to repeat the key.
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.screen, "-nolisten", "tcp",
             "-noreset", "-r"], pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, **{SESSION_ENV: self.tmp}))
        os.close(write_fd)
        # Xvfb writes the display number once it accepts connections.
        number = b""
        deadline = time.monotonic() + STARTUP_WAIT
        with os.fdopen(read_fd, "rb") as r:
            while not number.endswith(b"\n"):
                if time.monotonic() > deadline or self.xvfb.poll() is not None:
                    raise RuntimeError("Xvfb did not start")
                chunk = r.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not report its display")
                number += chunk
        self.display = ":" + number.decode().strip()

    def start(self, argv, env=None):
        """Starts `argv` inside the namespace (with the https server beside it) and returns an App."""
        spec = {
            "argv": list(argv), "hosts_file": self.hosts_file, "bundle": self.bundle,
            "docroot": self.docroot, "handler_file": self.handler_file,
            "cert": self.server_cert, "key": self.server_key, "ca": self.ca_cert,
            "host": self.hosts[0], "private_tmp": self.private_tmp,
            "extra_ports": self.extra_ports, "session_services": self.session_services,
        }
        n = len(self.apps)
        spec_path = os.path.join(self.tmp, f"spec{n}.json")
        with open(spec_path, "w") as f:
            json.dump(spec, f)
        run_env = dict(self.env)
        run_env.update(env or {})
        proc = subprocess.Popen(["unshare", "-m", "-n", "--", PYTHON, HERE, "_inner", spec_path],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=run_env,
                                start_new_session=True)
        app = App(proc, os.path.join(self.tmp, f"stdout{n}.log"))
        self.apps.append(app)
        return app

    def print_stacks(self, names=("main", "quorvane-deskto", "WebKitWebProces", "WebKitNetworkPr",
                                  "Xvfb", "openbox")):
        """Prints the threads' stacks of the session's programs (gdb), for a test that waited in
        vain: where the application, its web processes and the X server wait."""
        if shutil.which("gdb") is None:
            return
        for pid in sorted(session_processes(self.tmp)):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    name = f.read().strip()
            except OSError:
                continue
            if name not in names:
                continue
            state = ""
            try:
                with open(f"/proc/{pid}/status") as f:
                    state = next((line.strip() for line in f if line.startswith("State:")), "")
                got = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 30"],
                                     capture_output=True, text=True, timeout=120)
                out, err = got.stdout, got.stderr
            except (subprocess.TimeoutExpired, OSError) as e:
                out, err = "", f"gdb: {e}"
            frames = [line for line in out.splitlines() if line.startswith(("Thread ", "#"))]
            if not frames:
                frames = [f"(no stacks; {state}) " + (err.strip().splitlines() or [""])[-1]]
            print(f"e2e: stacks of {name} (pid {pid}, {state}):\n" + "\n".join(frames), file=sys.stderr)

    def screenshot(self, path):
        # A screenshot takes well under a second, but many on a loaded machine.
        subprocess.run(["import", "-display", self.display, "-window", "root", path],
                       check=True, env=self.env, timeout=120)
        return path

    def __exit__(self, exc_type, exc, tb):
        for app in self.apps:
            if app.proc.poll() is None:
                _end(app.proc)
        if self.wm_proc is not None:
            _end(self.wm_proc)
        if self.xvfb is not None:
            _end(self.xvfb)
        # What the session's programs started and left behind (daemons that detached from their
        # parents, services a bus activated) goes with the session.
        if getattr(self, "tmp", None):
            _end_processes(session_processes(self.tmp))
        if getattr(self, "_services_mounted", False):
            subprocess.run(["umount", "-l", SYSTEM_SESSION_SERVICES], check=False)
            self._services_mounted = False
        if exc_type is None and not self.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)
        else:
            print(f"e2e: kept {self.tmp}", file=sys.stderr)
        return False


# ---- inside the namespace -------------------------------------------------------------------

def _tmp_folders_in_use(spec):
    """The names of the folders right under /tmp that a path the session hands its programs lies
    in: the program's arguments, the spec's files, the environment (a bus address too), this
    file and the working folder."""
    words = [HERE, os.getcwd(), PYTHON] + [str(a) for a in spec["argv"]]
    words += [v for v in spec.values() if isinstance(v, str)] + list(os.environ.values())
    names = {".X11-unix"}
    for word in words:
        for piece in re.split(r"[:=,;\s]", word):
            if piece.startswith("/"):
                parts = os.path.realpath(piece).split("/")
                if len(parts) > 2 and parts[1] == "tmp" and parts[2]:
                    names.add(parts[2])
    return names


def _inner(spec_path):
    with open(spec_path) as f:
        spec = json.load(f)
    subprocess.run(["mount", "--bind", spec["hosts_file"], "/etc/hosts"], check=True)
    subprocess.run(["mount", "--bind", spec["bundle"], SYSTEM_CA_BUNDLE], check=True)
    # The folders of the real /tmp that the session uses stay reachable through the private one
    # (the X server's sockets, and the checkout, the build and this session when they lie under
    # /tmp); what the programs put into /tmp itself is the session's own.
    private = os.path.realpath(spec["private_tmp"])
    for name in sorted(_tmp_folders_in_use(spec)):
        real = os.path.join("/tmp", name)
        if os.path.islink(real) or not os.path.isdir(real):
            continue
        inside = os.path.join(private, name)
        os.makedirs(inside, exist_ok=True)
        subprocess.run(["mount", "--bind", real, inside], check=True)
    subprocess.run(["mount", "--rbind", private, "/tmp"], check=True)
    # Session buses started in here find the session's service folder in place of the system's.
    services = spec.get("session_services")
    if services and os.path.isdir(SYSTEM_SESSION_SERVICES):
        subprocess.run(["mount", "--bind", services, SYSTEM_SESSION_SERVICES], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # Name lookups with AI_ADDRCONFIG (the web view's resolver uses it) answer nothing for IPv4
    # while 127.0.0.1 is the only address, so loopback gets a second, private one.
    subprocess.run(["ip", "addr", "add", "10.254.254.254/32", "dev", "lo"], check=True)

    serve = [PYTHON, HERE, "_serve", spec["docroot"], spec["cert"], spec["key"]]
    if spec["handler_file"]:
        serve.append(spec["handler_file"])
    server = subprocess.Popen(serve, stdin=subprocess.DEVNULL, stdout=sys.stderr)
    extra = []
    for port, tls in spec.get("extra_ports", []):
        argv = serve + ["--port", str(port)] + ([] if tls else ["--plain"])
        extra.append((port, subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=sys.stderr)))
    app = None

    signal.signal(signal.SIGTERM, _raise_exit)
    try:
        ctx = ssl.create_default_context(cafile=spec["ca"])

        def answers():
            if server.poll() is not None:
                raise RuntimeError("https server ended at start")
            with socket.create_connection(("127.0.0.1", 443), timeout=1) as s:
                with ctx.wrap_socket(s, server_hostname=spec["host"]):
                    return True

        _wait_until(answers, STARTUP_WAIT, "https server")
        for port, proc in extra:
            def listening(port=port, proc=proc):
                if proc.poll() is not None:
                    raise RuntimeError(f"server on port {port} ended at start")
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return True

            _wait_until(listening, STARTUP_WAIT, f"server on port {port}")
        app = subprocess.Popen(spec["argv"])
        return app.wait()
    finally:
        if app is not None:
            _end(app)
        for _port, proc in extra:
            _end(proc)
        _end(server)


def _serve(docroot, cert, key, handler_file=None, port=443, plain=False):
    import http.server
    import functools

    handler_cls = PageHandler
    if handler_file:
        import importlib.util
        loader = importlib.util.spec_from_file_location("e2e_handler", handler_file)
        mod = importlib.util.module_from_spec(loader)
        sys.modules["harness"] = sys.modules[__name__]
        loader.loader.exec_module(mod)
        handler_cls = mod.Handler
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port),
                                            functools.partial(handler_cls, directory=docroot))
    httpd.daemon_threads = True
    if not plain:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    httpd.serve_forever()


def _page_handler_class():
    import http.server

    class Handler(http.server.SimpleHTTPRequestHandler):
        """Static files of the docroot; quiet; no caching, so every load reaches the server."""

        def end_headers(self):
            self.send_header("Cache-Control", "no-store")
            super().end_headers()

        def log_message(self, fmt, *args):
            pass

    return Handler


PageHandler = _page_handler_class()

if __name__ != "__main__":
    _enter_own_pid_namespace()


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "_inner":
        sys.exit(_inner(sys.argv[2]))
    if len(sys.argv) >= 5 and sys.argv[1] == "_serve":
        rest = sys.argv[2:]
        options = {}
        if "--port" in rest:
            at = rest.index("--port")
            options["port"] = int(rest[at + 1])
            del rest[at:at + 2]
        if "--plain" in rest:
            rest.remove("--plain")
            options["plain"] = True
        _serve(*rest[:4], **options)
        sys.exit(0)
    print(__doc__)
    sys.exit(2)
