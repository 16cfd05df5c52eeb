"""QbSyncServer under attack, faults and load, end to end: chunked and
multi-member gzip uploads stored byte for byte, a large upload and refused
huge bodies within a memory bound, idle connections that lock nobody out,
forty clients at once, and a SIGTERM in the middle of uploads.

Memory bounds: the server's peak resident size (VmHWM) may grow by at most
96 MiB while it stores a LARGE_UPLOAD_MB upload, and by at most 32 MiB while
it refuses four unauthenticated 256 MiB bodies and a gzip JSON bomb. The
sanitizer's quarantine of freed memory is kept small (8 MiB) so that the
bound measures the server's own memory."""

import gzip
import hashlib
import http.client
import os
import signal
import socket
import ssl
import subprocess
import threading
import time
import unittest

import qb_e2e
from qb_e2e import Client, Home, Server, login_session, password_hash

ADMIN_PASSWORD = "load test admin"
# Large enough to dwarf every buffer, small enough for CI on two cores.
LARGE_UPLOAD_MB = int(os.environ.get("QB_E2E_LARGE_UPLOAD_MB", "300"))
SERVER_ENV = {"ASAN_OPTIONS": "quarantine_size_mb=8:detect_leaks=0"}
# Longest wait for a step of a stop (a log line, the end of the server).
STOP_WAIT = 60.0


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def wait_log_count(server, text, count, timeout=STOP_WAIT):
    """The server's log once it holds |text| |count| times (or the time is up)."""
    deadline = time.monotonic() + timeout
    while True:
        log = server.log()
        if log.count(text) >= count or time.monotonic() > deadline:
            return log
        time.sleep(0.02)


def tls_socket(port, timeout=60):
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return qb_e2e.client_context().wrap_socket(raw)


def read_reply(sock):
    """Status code, head and body of one reply read from a TLS socket."""
    data = bytearray()
    while b"\r\n\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            raise ConnectionError("closed before the reply: %r" % data)
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b": ")
        if name.lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        piece = sock.recv(65536)
        if not piece:
            break
        body += piece
    return int(head.split(b" ")[1]), bytes(head), bytes(body)


def pattern_block(seed, size):
    """Deterministic bytes that do not compress to nothing."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(b"%d:%d" % (seed, counter)).digest()
        counter += 1
    return bytes(out[:size])


class ServerLoadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home, cls.server, cls.port, cls.session = qb_e2e.start_admin_server(
            ADMIN_PASSWORD, env=SERVER_ENV)

    @classmethod
    def tearDownClass(cls):
        try:
            code = cls.server.stop()
        finally:
            cls.server.kill()
            cls.home.remove()
        if code != 0:
            raise AssertionError("server exit code %d" % code)

    def client(self):
        c = Client(self.port, session=self.session, timeout=120)
        self.addCleanup(c.close)
        return c

    def new_document(self, name):
        reply = self.client().post("/document/create", {"name": name, "uid": name, "title": name})
        self.assertEqual(reply.status, 200)
        return reply.json()["id"]

    def download(self, doc_id):
        reply = self.client().post("/document/download", {"id": doc_id})
        self.assertEqual(reply.status, 200)
        return reply.body

    # Fault 1 ----------------------------------------------------------------

    def test_chunked_uploads_are_stored_byte_for_byte(self):
        data = pattern_block(1, 3 * 1024 * 1024 + 5)
        # curl sends a body from standard input chunked.
        doc = self.new_document("curl.qbd")
        result = subprocess.run(
            ["curl", "-sk", "-T", "-", "-o", "/dev/null", "-w", "%{http_code}",
             "-H", "Auth: session=" + self.session,
             "https://127.0.0.1:%d/document/upload/%d" % (self.port, doc)],
            input=data, capture_output=True, timeout=120)
        self.assertEqual(result.stdout, b"201", result.stderr)
        self.assertEqual(self.download(doc), data)

        # http.client sends an iterable body chunked.
        doc = self.new_document("python.qbd")
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=qb_e2e.client_context(),
                                           timeout=120)
        pieces = (data[i:i + 70000] for i in range(0, len(data), 70000))
        conn.request("PUT", "/document/upload/%d" % doc, body=pieces,
                     headers={"Auth": "session=" + self.session})
        reply = conn.getresponse()
        reply.read()
        self.assertEqual(reply.status, 201)
        # The connection stays usable: the chunks were not read as requests.
        conn.request("POST", "/ping", body=b"", headers={"Auth": "session=" + self.session})
        ping = conn.getresponse()
        ping.read()
        self.assertEqual(ping.status, 200)
        conn.close()
        self.assertEqual(self.download(doc), data)

    def test_other_transfer_codings_are_answered_501(self):
        with tls_socket(self.port) as tls:
            tls.sendall(("PUT /document/upload/1 HTTP/1.1\r\nAuth: session=%s\r\n"
                         "Transfer-Encoding: gzip, chunked\r\n\r\n" % self.session).encode())
            status, head, _ = read_reply(tls)
            self.assertEqual(status, 501)
            self.assertIn(b"Connection: close", head)
            self.assertEqual(tls.recv(100), b"")

    def test_upload_without_length_is_answered_411_and_stores_nothing(self):
        doc = self.new_document("no-length.qbd")
        self.assertEqual(self.client().request("PUT", "/document/upload/%d" % doc,
                                               b"kept").status, 201)
        # curl sends a PUT without data with neither a length nor a coding.
        result = subprocess.run(
            ["curl", "-sk", "-X", "PUT", "-o", "/dev/null", "-w", "%{http_code}",
             "-H", "Auth: session=" + self.session,
             "https://127.0.0.1:%d/document/upload/%d" % (self.port, doc)],
            capture_output=True, timeout=60)
        self.assertEqual(result.stdout, b"411", result.stderr)
        with tls_socket(self.port) as tls:
            tls.sendall(("PUT /document/upload/%d HTTP/1.1\r\nAuth: session=%s\r\n\r\n"
                         "GET /document/list HTTP/1.1\r\n\r\n" % (doc, self.session)).encode())
            status, head, _ = read_reply(tls)
            self.assertEqual(status, 411)
            self.assertIn(b"Connection: close", head)
            self.assertEqual(tls.recv(100), b"")
        self.assertEqual(self.download(doc), b"kept")
        # Routes that take no streamed body keep HTTP/1.1's rule: a POST
        # without a length has an empty body.
        with tls_socket(self.port) as tls:
            tls.sendall(("POST /ping HTTP/1.1\r\nAuth: session=%s\r\n\r\n"
                         % self.session).encode())
            self.assertEqual(read_reply(tls)[0], 200)

    # Fault 6 ----------------------------------------------------------------

    def test_gzip_upload_of_two_members_is_stored_whole(self):
        first, second = pattern_block(2, 300000), b"second member" * 1000
        doc = self.new_document("gzip.qbd")
        c = self.client()
        reply = c.request("PUT", "/document/upload/%d" % doc,
                          gzip.compress(first) + gzip.compress(second),
                          headers={"Content-Encoding": "gzip"})
        self.assertEqual(reply.status, 201)
        self.assertEqual(self.download(doc), first + second)
        # Bytes after the last member that are no member: 400, nothing
        # stored.
        reply = self.client().request("PUT", "/document/upload/%d" % doc,
                                      gzip.compress(b"other") + b"trailing garbage",
                                      headers={"Content-Encoding": "gzip"})
        self.assertEqual(reply.status, 400)
        self.assertEqual(self.download(doc), first + second)

    # Fault 4 ----------------------------------------------------------------

    def test_large_upload_is_stored_with_bounded_memory(self):
        doc = self.new_document("large.qbd")
        before = peak_rss_kib(self.server.proc.pid)
        block = pattern_block(3, 1024 * 1024)
        digest = hashlib.sha256()
        with tls_socket(self.port, timeout=300) as tls:
            size = LARGE_UPLOAD_MB * 1024 * 1024
            tls.sendall(("PUT /document/upload/%d HTTP/1.1\r\nAuth: session=%s\r\n"
                         "Content-Length: %d\r\n\r\n" % (doc, self.session, size)).encode())
            for i in range(LARGE_UPLOAD_MB):
                piece = block[i % 7:] + block[:i % 7]
                digest.update(piece)
                tls.sendall(piece)
            status, _, _ = read_reply(tls)
        self.assertEqual(status, 201)
        growth = peak_rss_kib(self.server.proc.pid) - before
        self.assertLess(growth, 96 * 1024, "peak resident size grew by %d KiB" % growth)
        stored = [name for name in os.listdir(self.home.path("sync"))
                  if os.path.getsize(self.home.path("sync", name)) == size]
        self.assertEqual(len(stored), 1)
        with open(self.home.path("sync", stored[0]), "rb") as f:
            on_disk = hashlib.sha256()
            for piece in iter(lambda: f.read(1 << 20), b""):
                on_disk.update(piece)
        self.assertEqual(on_disk.hexdigest(), digest.hexdigest())

    def test_unauthenticated_bodies_and_json_bombs_are_refused_within_bounded_memory(self):
        before = peak_rss_kib(self.server.proc.pid)
        size = 256 * 1024 * 1024
        chunk = b"x" * (1 << 20)

        def unauthenticated_put(results):
            try:
                with tls_socket(self.port) as tls:
                    tls.sendall(("PUT /document/upload/1 HTTP/1.1\r\nContent-Length: %d\r\n\r\n"
                                 % size).encode())
                    sent = 0
                    try:
                        # The reply comes before the body is read: stop
                        # sending once the server has closed.
                        while sent < size:
                            tls.sendall(chunk)
                            sent += len(chunk)
                    except (ConnectionError, ssl.SSLError, OSError):
                        pass
                    status = read_reply(tls)[0]
                results.append((status, sent))
            except (ConnectionError, ssl.SSLError, OSError) as e:
                results.append((repr(e), 0))

        results = []
        threads = [threading.Thread(target=unauthenticated_put, args=(results,)) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([r[0] for r in results], [401] * 4)

        # A gzip bomb of nested arrays to the login: 10 MB of "[" in a few KB.
        bomb = gzip.compress(b"[" * 10_000_000)
        c = Client(self.port)
        self.addCleanup(c.close)
        self.assertEqual(c.request("POST", "/login", bomb,
                                   headers={"Content-Encoding": "gzip"}).status, 400)
        self.assertEqual(Client(self.port).post("/login", b"[" * 300000).status, 413)
        growth = peak_rss_kib(self.server.proc.pid) - before
        self.assertLess(growth, 32 * 1024, "peak resident size grew by %d KiB" % growth)

    # Fault 3 ----------------------------------------------------------------

    def test_idle_and_silent_connections_lock_nobody_out(self):
        idle = []
        for _ in range(15):
            idle.append(tls_socket(self.port))  # handshake done, nothing sent
        silent = [socket.create_connection(("127.0.0.1", self.port)) for _ in range(16)]
        try:
            start = time.monotonic()
            with Client(self.port, timeout=30) as c:
                login = c.login("admin", ADMIN_PASSWORD)
                self.assertEqual(login.status, 200)
                self.assertEqual(c.post("/ping", session=login.session).status, 200)
            self.assertLess(time.monotonic() - start, 5.0)
        finally:
            for s in idle + silent:
                s.close()

    def test_slow_login_bodies_are_cut_and_lock_nobody_out(self):
        # Fifteen clients each send a login body one byte every 10 s: every
        # pause is within the 30 s gap, but a body that needs no session is
        # cut 30 s after its head, so the places come free. The bytes are
        # blanks, which may still begin a JSON text: a byte that cannot is
        # refused at once.
        def slow_login(results):
            start = time.monotonic()
            try:
                with tls_socket(self.port, timeout=60) as tls:
                    tls.sendall(b"POST /login HTTP/1.1\r\nContent-Length: 100\r\n\r\n")
                    start = time.monotonic()
                    tls.settimeout(10)
                    for _ in range(100):
                        try:
                            if tls.recv(100) == b"":
                                break
                        except socket.timeout:
                            pass
                        if time.monotonic() - start > 60:
                            break
                        tls.sendall(b" ")
                    results.append(time.monotonic() - start)
            except (ConnectionError, ssl.SSLError, OSError):
                results.append(time.monotonic() - start)

        results = []
        threads = [threading.Thread(target=slow_login, args=(results,)) for _ in range(15)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(results), 15)
        for seconds in results:
            self.assertGreater(seconds, 25)
            self.assertLess(seconds, 45)
        start = time.monotonic()
        with Client(self.port, timeout=30) as c:
            self.assertEqual(c.login("admin", ADMIN_PASSWORD).status, 200)
        self.assertLess(time.monotonic() - start, 5.0)

    def test_forty_clients_at_once_none_refused(self):
        failures = []

        def sync_client(n):
            try:
                with Client(self.port, timeout=60) as c:
                    login = c.login("admin", ADMIN_PASSWORD)
                    if login.status != 200:
                        failures.append((n, "login", login.status))
                        return
                    c.session = login.session
                    for _ in range(3):
                        status = c.post("/ping").status
                        if status != 200:
                            failures.append((n, "ping", status))
                    if c.get("/document/list").status != 200:
                        failures.append((n, "list"))
            except (ConnectionError, ssl.SSLError, OSError, http.client.HTTPException) as e:
                failures.append((n, repr(e)))

        threads = [threading.Thread(target=sync_client, args=(n,)) for n in range(40)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])


class ServerStopTest(unittest.TestCase):
    """Fault 12 (and 2): SIGTERM in the middle of uploads."""

    def test_sigterm_lets_uploads_in_progress_finish_and_exits_0(self):
        home = Home()
        self.addCleanup(home.remove)
        home.write_config({"Security": {"DefaultAdminHash": password_hash("admin", ADMIN_PASSWORD)}})
        # Level 5 logs each request head as it is read.
        server = Server(home, ["--port", "0", "--log_screen", "5"], env=SERVER_ENV)
        self.addCleanup(server.kill)
        port = server.wait_listening()
        session = login_session(port, "admin", ADMIN_PASSWORD)
        docs = []
        with Client(port, session=session) as c:
            for n in range(10):
                docs.append(c.post("/document/create",
                                   {"name": "d%d.qbd" % n, "uid": str(n), "title": "t"}).json()["id"])
        bodies = {doc: pattern_block(doc, 400000) for doc in docs}
        go_on = threading.Event()
        results = {}

        def upload(doc):
            body = bodies[doc]
            try:
                with tls_socket(port) as tls:
                    tls.sendall(("PUT /document/upload/%d HTTP/1.1\r\nAuth: session=%s\r\n"
                                 "Content-Length: %d\r\n\r\n" % (doc, session, len(body))).encode())
                    tls.sendall(body[:1000])
                    # The rest only once the stop has begun.
                    go_on.wait(STOP_WAIT)
                    for i in range(1000, len(body), 40000):
                        tls.sendall(body[i:i + 40000])
                    results[doc] = read_reply(tls)[0]
            except (ConnectionError, ssl.SSLError, OSError) as e:
                results[doc] = repr(e)

        threads = [threading.Thread(target=upload, args=(doc,)) for doc in docs]
        for t in threads:
            t.start()
        try:
            # A kept-alive connection between requests, which the stop closes.
            idle = Client(port, session=session)
            self.addCleanup(idle.close)
            self.assertEqual(idle.post("/ping").status, 200)
            # Idle on the server's side too: a loop publishes its lines at the
            # end of its turn, so the ping's last line means the reply's end
            # is behind it. A stop during that end closes the connection as
            # a finished request, without the line awaited below.
            self.assertIn("== Request [/ping] done",
                          server.wait_log("== Request [/ping] done", STOP_WAIT))
            # Every upload's head has been read: each one is in progress.
            head = "Detected body size 400000 bytes"
            log = wait_log_count(server, head, len(docs))
            self.assertEqual(log.count(head), len(docs), log[-3000:])
            server.proc.send_signal(signal.SIGTERM)
            # The loops have begun the stop once the idle connection is
            # closed: no connection is taken from then on.
            log = server.wait_log("Closing a waiting connection: stopping", STOP_WAIT)
            self.assertIn("Closing a waiting connection: stopping", log)
        finally:
            go_on.set()
        # The late client's handshake is never answered: it fails when the
        # server, its uploads done, closes the port.
        with self.assertRaises((ConnectionError, ssl.SSLError, OSError)):
            with tls_socket(port, timeout=STOP_WAIT) as late:
                late.sendall(b"POST /ping HTTP/1.1\r\n\r\n")
                read_reply(late)
        for t in threads:
            t.join()
        self.assertEqual(server.wait_exit(), 0, server.log()[-3000:])
        self.assertEqual(results, {doc: 201 for doc in docs}, server.log()[-8000:])

        # Nothing answered 201 was lost.
        again = Server(home, ["--port", "0"], env=SERVER_ENV, name="again")
        self.addCleanup(again.kill)
        port = again.wait_listening()
        with Client(port, session=login_session(port, "admin", ADMIN_PASSWORD)) as c:
            for doc in docs:
                reply = c.post("/document/download", {"id": doc})
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.body, bodies[doc])
        self.assertEqual(again.stop(), 0)


if __name__ == "__main__":
    qb_e2e.main()
