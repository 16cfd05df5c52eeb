"""Shared helpers of the QbSyncServer end-to-end tests.

Starts the real server program in a temporary home of its own, on a port the
system chooses (or one found free), and talks to it over real TLS with the
standard library's ssl and http.client. Every server started here is killed
when its test ends, and dies with the test process if that one is killed.
"""

import ctypes
import gzip
import hashlib
import http.client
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
import time
import unittest
import warnings

SERVER = None  # path of QbSyncServer, from --server
START_TIMEOUT = 90.0
STOP_TIMEOUT = 60.0

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    # Runs in the child before exec: a test process that is killed takes its
    # server along.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _then(first, second):
    """A function that calls |first|, then |second|."""
    def both():
        first()
        second()
    return both


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def password_hash(user, password):
    return sha256_hex(user + ":" + password)


def peak_rss(pid):
    """The process's peak resident memory in bytes (VmHWM)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM for %d" % pid)


def free_port():
    """A TCP port that is free on all addresses at the time of the call."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("", 0))
        return s.getsockname()[1]


def write_ini(path, sections):
    """Writes {section: {key: value}} as an INI file."""
    with open(path, "w", encoding="utf-8") as f:
        for name, entries in sections.items():
            f.write("[%s]\n" % name)
            for key, value in entries.items():
                f.write("%s=%s\n" % (key, value))
            f.write("\n")


def client_context(tls_version=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the server's certificate is self-signed
    if tls_version is not None:
        # TLS 1.0 and 1.1 need the lowest security level of OpenSSL 3.
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # TLS 1.0 on purpose
            ctx.minimum_version = tls_version
            ctx.maximum_version = tls_version
    return ctx


class Home:
    """A temporary home folder; the server's data directory is in it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="qb_e2e_")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)

    @property
    def data_dir(self):
        return os.path.join(self.home, ".quillbox")

    def path(self, *parts):
        return os.path.join(self.data_dir, *parts)

    def write_config(self, sections, path=None):
        os.makedirs(self.data_dir, exist_ok=True)
        path = path or self.path("sync_server.ini")
        write_ini(path, sections)
        return path

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Server:
    """One QbSyncServer process with its console output in a file."""

    def __init__(self, home, args=(), env=None, name="server", preexec=None):
        """|preexec|, when given, runs in the child before exec (after the
        parent-death signal is set), e.g. to set resource limits."""
        self.home = home
        self.log_path = os.path.join(home.root, name + ".log")
        self.port = None
        environment = dict(os.environ)
        environment.pop("NOTIFY_SOCKET", None)
        environment["QUILLBOXPRO_HOME"] = home.home
        environment["TZ"] = "UTC"
        environment.update(env or {})
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [SERVER] + list(args),
            stdin=subprocess.DEVNULL,
            stdout=self._log,
            stderr=subprocess.STDOUT,
            env=environment,
            cwd=home.root,
            preexec_fn=_die_with_parent if preexec is None else _then(_die_with_parent, preexec),
        )

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, text, timeout=10.0):
        """The log once it holds |text|: lines of request threads reach the
        console through the server's writer thread a moment after the reply."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.log()
            if text in log or time.monotonic() > deadline:
                return log
            time.sleep(0.02)

    def wait_listening(self):
        """Waits for the start-up banner; returns the port it listens on."""
        deadline = time.monotonic() + START_TIMEOUT
        pattern = re.compile(r"started on port: (\d+)")
        while time.monotonic() < deadline:
            match = pattern.search(self.log())
            if match:
                self.port = int(match.group(1))
                return self.port
            if self.proc.poll() is not None:
                raise AssertionError(
                    "server ended with %s before listening:\n%s" % (self.proc.returncode, self.log())
                )
            time.sleep(0.05)
        raise AssertionError("server did not start listening:\n" + self.log())

    def wait_exit(self, timeout=STOP_TIMEOUT):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self._log.close()

    def stop(self, sig=signal.SIGTERM):
        """Sends |sig| and returns the exit code."""
        self.proc.send_signal(sig)
        return self.wait_exit()

    def kill(self):
        """Ends the process whatever its state (for clean-up)."""
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(timeout=STOP_TIMEOUT)
        finally:
            self._log.close()


def run_program(home, args, timeout=STOP_TIMEOUT, env=None):
    """Runs QbSyncServer to its end; (exit code, output)."""
    environment = dict(os.environ)
    environment.pop("NOTIFY_SOCKET", None)
    environment["QUILLBOXPRO_HOME"] = home.home
    environment["TZ"] = "UTC"
    environment.update(env or {})
    result = subprocess.run(
        [SERVER] + list(args),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        env=environment,
        cwd=home.root,
        timeout=timeout,
        preexec_fn=_die_with_parent,
    )
    return result.returncode, result.stdout.decode("utf-8", "replace")


class Reply:
    def __init__(self, response):
        self.status = response.status
        self.headers = response.headers
        self.raw = response.read()

    @property
    def body(self):
        """The body, gunzipped when the reply says it is gzip-coded."""
        if self.headers.get("Content-Encoding") == "gzip":
            return gzip.decompress(self.raw)
        return self.raw

    def json(self):
        return json.loads(self.body.decode("utf-8"))


class Client:
    """One kept-alive HTTPS connection to the server."""

    def __init__(self, port, session=None, tls_version=None, timeout=60):
        self.port = port
        self.session = session
        self.conn = http.client.HTTPSConnection(
            "127.0.0.1", port, context=client_context(tls_version), timeout=timeout
        )

    def close(self):
        self.conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def request(self, method, path, body=None, headers=None, session=None, gzip_body=False):
        """Sends one request; body may be bytes, text or a JSON-able value."""
        headers = dict(headers or {})
        session = session if session is not None else self.session
        if session:
            headers["Auth"] = "session=" + session
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode("utf-8")
        if gzip_body and body is not None:
            body = gzip.compress(body)
            headers["Content-Encoding"] = "gzip"
        if body is None and method in ("POST", "PUT"):
            body = b""
        self.conn.request(method, path, body=body, headers=headers)
        return Reply(self.conn.getresponse())

    def post(self, path, body=None, **kwargs):
        return self.request("POST", path, body, **kwargs)

    def get(self, path, **kwargs):
        return self.request("GET", path, **kwargs)

    def login(self, user, password=None, pw_hash=None, nonce=None, **kwargs):
        """Logs in; returns the reply (its session, if any, in .session)."""
        pw_hash = pw_hash if pw_hash is not None else password_hash(user, password)
        nonce = nonce if nonce is not None else os.urandom(32).hex()
        auth = sha256_hex(user + ":" + pw_hash + ":" + nonce)
        reply = self.post(
            "/login",
            {"user": user, "nonce": nonce, "auth": auth, "protocol": "2"},
            session="",
            **kwargs,
        )
        reply.session = None
        value = reply.headers.get("Auth", "")
        if value.startswith("session="):
            reply.session = value[len("session="):]
        return reply


INITIAL_ADMIN_PASSWORD = "initial_admin_password"
_NEW_ADMIN_PASSWORD = re.compile(r'> The user "admin" has a new password: (\S+)')


def shown_admin_passwords(log):
    """The admin passwords a server log shows, in order."""
    return _NEW_ADMIN_PASSWORD.findall(log)


def initial_admin_password(home):
    """The password in the data directory's "initial_admin_password" file,
    which a first start without [Security] DefaultAdminHash writes."""
    with open(home.path(INITIAL_ADMIN_PASSWORD), encoding="ascii") as f:
        text = f.read()
    if not re.fullmatch(r"[A-Za-z0-9]{20}\n", text):
        raise AssertionError("not a password file: %r" % text)
    return text[:-1]


def login_session(port, user, password):
    """A new session of |user| (asserts the login succeeds)."""
    with Client(port) as c:
        reply = c.login(user, password)
        if reply.status != 200 or not reply.session:
            raise AssertionError("login of %s failed: %d" % (user, reply.status))
        return reply.session


def start_admin_server(admin_password, env=None, preexec=None, config=None):
    """A server on a fresh home whose "admin" logs in with |admin_password|,
    listening on a free port, and an admin session; returns (home, server,
    port, session). |config| adds sections to its "sync_server.ini";
    |preexec| as for Server. Nothing is left behind when the start fails."""
    home = Home()
    sections = {"Security": {"DefaultAdminHash": password_hash("admin", admin_password)}}
    sections.update(config or {})
    home.write_config(sections)
    server = Server(home, ["--port", "0"], env=env, preexec=preexec)
    try:
        port = server.wait_listening()
        return home, server, port, login_session(port, "admin", admin_password)
    except BaseException:
        server.kill()
        home.remove()
        raise


def stop_server(server, home):
    """Stops |server| with SIGTERM and removes |home|; fails, showing the end
    of the log, when the exit code is not 0."""
    try:
        code = server.stop()
        log = server.log()
    finally:
        server.kill()
        home.remove()
    if code != 0:
        raise AssertionError("server exit code %d after SIGTERM:\n%s" % (code, log[-4000:]))


def take_program(option, name):
    """The absolute path that follows |option| on the command line, taken off
    it; ends the run when it is missing or names no program."""
    path = None
    if option in sys.argv:
        i = sys.argv.index(option)
        path = os.path.abspath(sys.argv[i + 1])
        del sys.argv[i : i + 2]
    if not path or not os.access(path, os.X_OK):
        sys.exit("%s not found: pass %s PATH" % (name, option))
    return path


def main():
    """unittest.main with "--server PATH" taken off the command line."""
    global SERVER
    argv = list(sys.argv)
    if "--server" in argv:
        i = argv.index("--server")
        SERVER = os.path.abspath(argv[i + 1])
        del argv[i : i + 2]
    SERVER = SERVER or os.environ.get("QB_SERVER")
    if not SERVER or not os.access(SERVER, os.X_OK):
        sys.exit("QbSyncServer not found: pass --server PATH")
    unittest.main(argv=argv, verbosity=2)
