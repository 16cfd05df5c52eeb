"""QbSyncServer's connections end to end: a newcomer is answered at once
beside fifteen kept-alive connections, idle or sending requests back to
back; clients that ask for a large document and read nothing hold the
server's memory within a bound, and then get the document byte for byte
(plain, and gzip-coded as zlib codes it at level 4), even when an upload
replaces it meanwhile; gzip JSON bombs are refused at their first bad bytes,
one or six at once, within a memory bound.

Memory bounds (the sanitizer's quarantine kept at 8 MiB): the server's peak
resident size (VmHWM) may grow by at most 48 MiB while four clients hold
replies of a DOC_MB document unread, and by at most 32 MiB while it refuses
six gzip bodies of 1 GiB of "[" at once."""

import gzip
import hashlib
import socket
import ssl
import threading
import time
import unittest
import zlib

import qb_e2e
from qb_e2e import Client
from server_load_test import pattern_block, peak_rss_kib, read_reply, tls_socket

ADMIN_PASSWORD = "connections test admin"
DOC_MB = 64
SERVER_ENV = {"ASAN_OPTIONS": "quarantine_size_mb=8:detect_leaks=0"}
# A newcomer's first reply may take this long at most (an idle server
# answers in milliseconds; a connection that held a thread made it wait 2 s
# or 10 s).
NEWCOMER_SECONDS = 1.5


def read_large_reply(sock, data=b""):
    """Status, head and body of one reply, read in pieces into one buffer
    (so the client keeps up with the server); data: its bytes read already."""
    data = bytearray(data)
    while b"\r\n\r\n" not in data:
        piece = sock.recv(1 << 20)
        if not piece:
            raise ConnectionError("closed before the reply")
        data += piece
    end = data.index(b"\r\n\r\n")
    head = bytes(data[:end])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b": ")
        if name.lower() == b"content-length":
            length = int(value)
    body = bytearray(data[end + 4:])
    while len(body) < length:
        piece = sock.recv(1 << 20)
        if not piece:
            break
        body += piece
    return int(head.split(b" ")[1]), head, bytes(body)


def tcp_queues(local_port, remote_port):
    """(bytes sent but not yet taken by the peer, bytes received but not yet
    read) of the local connection from |local_port| to |remote_port|, as the
    kernel counts them (/proc/net/tcp; tcp6 when the server listens on IPv6
    as well)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except FileNotFoundError:
            continue
        for line in lines:
            fields = line.split()
            local, remote = fields[1].rsplit(":", 1)[1], fields[2].rsplit(":", 1)[1]
            established = fields[3] == "01"
            if established and (int(local, 16), int(remote, 16)) == (local_port, remote_port):
                sent, received = fields[4].split(":")
                return int(sent, 16), int(received, 16)
    raise AssertionError("no connection %d -> %d" % (local_port, remote_port))


def gzip_level4(data):
    """The bytes a level-4 gzip coding of |data| is, by Python's zlib."""
    coder = zlib.compressobj(4, zlib.DEFLATED, 31)
    return coder.compress(data) + coder.flush()


class ConnectionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home, cls.server, cls.port, cls.session = qb_e2e.start_admin_server(
            ADMIN_PASSWORD, env=SERVER_ENV)

    @classmethod
    def tearDownClass(cls):
        qb_e2e.stop_server(cls.server, cls.home)

    def client(self, **kwargs):
        c = Client(self.port, session=self.session, **kwargs)
        self.addCleanup(c.close)
        return c

    def newcomer_seconds(self):
        """Seconds a new client takes to log in and have its first ping."""
        start = time.monotonic()
        with Client(self.port, timeout=30) as c:
            login = c.login("admin", ADMIN_PASSWORD)
            self.assertEqual(login.status, 200)
            self.assertEqual(c.post("/ping", session=login.session).status, 200)
        return time.monotonic() - start

    def test_newcomer_is_answered_at_once_beside_idle_and_busy_connections(self):
        kept = [self.client() for _ in range(15)]
        for c in kept:
            self.assertEqual(c.post("/ping").status, 200)
        self.assertLess(self.newcomer_seconds(), NEWCOMER_SECONDS)

        stop = threading.Event()
        changed = threading.Condition()  # guards answered and failures
        answered = [0] * len(kept)
        failures = []

        def back_to_back(i, c):
            try:
                while not stop.is_set():
                    ok = c.post("/ping").status == 200
                    with changed:
                        answered[i] += 1
                        if not ok:
                            failures.append("status")
                        changed.notify_all()
            except (ConnectionError, ssl.SSLError, OSError) as e:
                with changed:
                    failures.append(repr(e))
                    changed.notify_all()

        threads = [threading.Thread(target=back_to_back, args=(i, c)) for i, c in enumerate(kept)]
        for t in threads:
            t.start()
        try:
            # All fifteen are busy: each has had a few requests answered.
            with changed:
                busy = changed.wait_for(lambda: failures or min(answered) >= 3, timeout=120)
            self.assertTrue(busy and not failures, (answered, failures))
            seconds = self.newcomer_seconds()
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertLess(seconds, NEWCOMER_SECONDS)
        self.assertEqual(failures, [])

    def store_document(self, name, data):
        c = self.client(timeout=300)
        doc = c.post("/document/create", {"name": name, "uid": name, "title": name}).json()["id"]
        self.assertEqual(c.request("PUT", "/document/upload/%d" % doc, data).status, 201)
        return doc

    def ask_for_download(self, doc, coded):
        """A TLS socket on which the download of |doc| was asked for."""
        tls = tls_socket(self.port, timeout=300)
        body = ('{"id":%d}' % doc).encode()
        tls.sendall((
            "POST /document/download HTTP/1.1\r\nAuth: session=%s\r\n%s"
            "Content-Length: %d\r\n\r\n" % (self.session, "Accept-Encoding: gzip\r\n" if coded else "",
                                           len(body))).encode() + body)
        return tls

    def wait_until_backed_up(self, sockets, timeout=300):
        """Waits until the server has filled each of |sockets| (connections
        whose client reads nothing): bytes wait unread at the client, more
        wait unsent at the server, and the unread ones stay the same from one
        look to the next. Looks are further apart than the longest delay of
        an acknowledgement (200 ms), so a reply still flowing is not taken
        for a full one."""
        ports = [tls.getsockname()[1] for tls in sockets]
        last = None
        deadline = time.monotonic() + timeout
        while True:
            now = []
            for port in ports:
                unsent = tcp_queues(self.port, port)[0]
                unread = tcp_queues(port, self.port)[1]
                now.append(unread if unsent > 0 and unread > 0 else None)
            if None not in now and now == last:
                return
            if time.monotonic() > deadline:
                self.fail("the replies did not fill their connections: %r" % now)
            last = now
            time.sleep(0.5)

    def test_slow_readers_of_a_large_download_hold_bounded_memory(self):
        data = pattern_block(5, 1024 * 1024) * (DOC_MB // 2) + b"note text " * (DOC_MB * 52429)
        doc = self.store_document("large.qbdb", data)
        coded = gzip_level4(data)
        before = peak_rss_kib(self.server.proc.pid)
        # Nobody reads: each reply is under way and has filled its
        # connection, so the server has made all it makes before the client
        # reads on. The coded replies come first, as their coding takes
        # long: a plain reply asked for with them would wait unread all
        # that time.
        readers = [(self.ask_for_download(doc, True), True) for _ in range(2)]
        self.wait_until_backed_up([tls for tls, _ in readers])
        readers += [(self.ask_for_download(doc, False), False) for _ in range(2)]
        self.wait_until_backed_up([tls for tls, _ in readers])
        growth = peak_rss_kib(self.server.proc.pid) - before
        # All are read at once: a reply left waiting while the others are
        # read would be cut once its peer has taken nothing for the server's
        # gap (30 s), as a slow machine reads them.
        replies = [None] * len(readers)

        def take(i, tls):
            try:
                replies[i] = read_large_reply(tls)
            except (ConnectionError, ssl.SSLError, OSError) as e:
                replies[i] = (repr(e), b"", b"")
            finally:
                tls.close()

        threads = [threading.Thread(target=take, args=(i, tls))
                   for i, (tls, _) in enumerate(readers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for (status, head, body), (_, gzipped) in zip(replies, readers):
            self.assertEqual(status, 200)
            self.assertEqual(b"Content-Encoding: gzip" in head, gzipped)
            if gzipped:
                self.assertEqual(body, coded)
                self.assertEqual(gzip.decompress(body), data)
            else:
                self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(data).digest())
        self.assertLess(growth, 48 * 1024, "peak resident size grew by %d KiB" % growth)

    def test_download_sends_the_file_it_opened_when_an_upload_replaces_it(self):
        first = pattern_block(6, 8 * 1024 * 1024)
        doc = self.store_document("replaced.qbd", first)
        with self.ask_for_download(doc, False) as tls:
            head = bytearray()
            while b"\r\n\r\n" not in head:
                head += tls.recv(65536)
            # The upload renames its file over the stored one mid-reply.
            self.assertEqual(self.client().request("PUT", "/document/upload/%d" % doc,
                                                   b"the new document").status, 201)
            head, _, rest = head.partition(b"\r\n\r\n")
            body = bytearray(rest)
            while len(body) < len(first):
                piece = tls.recv(1 << 20)
                if not piece:
                    break
                body += piece
        self.assertEqual(bytes(body), first)
        self.assertEqual(self.client().post("/document/download", {"id": doc}).body,
                         b"the new document")

    def test_gzip_json_bombs_are_refused_at_once_within_bounded_memory(self):
        coder = zlib.compressobj(9, zlib.DEFLATED, 31)
        piece = b"[" * (1 << 24)
        bomb = b"".join(coder.compress(piece) for _ in range(64)) + coder.flush()  # 1 GiB
        self.assertLess(len(bomb), 2 * 1024 * 1024)

        def send_bomb(results):
            start = time.monotonic()
            try:
                with tls_socket(self.port, timeout=120) as tls:
                    tls.sendall((
                        "POST /document/tree HTTP/1.1\r\nAuth: session=%s\r\nContent-Encoding: gzip\r\n"
                        "Content-Length: %d\r\n\r\n" % (self.session, len(bomb))).encode())
                    try:
                        # The answer comes before the body is read: stop
                        # sending once the server has closed.
                        for at in range(0, len(bomb), 65536):
                            tls.sendall(bomb[at:at + 65536])
                    except (ConnectionError, ssl.SSLError, OSError):
                        pass
                    results.append((read_reply(tls)[0], time.monotonic() - start))
            except (ConnectionError, ssl.SSLError, OSError) as e:
                results.append((repr(e), time.monotonic() - start))

        before = peak_rss_kib(self.server.proc.pid)
        results = []
        send_bomb(results)
        threads = [threading.Thread(target=send_bomb, args=(results,)) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        growth = peak_rss_kib(self.server.proc.pid) - before
        self.assertEqual([r[0] for r in results], [400] * 7)
        for _, seconds in results:
            self.assertLess(seconds, 20)
        self.assertLess(growth, 32 * 1024, "peak resident size grew by %d KiB" % growth)
        text = "JSON body nested deeper than 64 levels"
        self.assertIn(text, self.server.wait_log(text))
        # The server goes on.
        self.assertEqual(self.client().post("/ping").status, 200)

    def test_a_gzip_json_body_whose_work_never_fits_is_413_within_bounded_memory(self):
        # One 300 MiB string in about 300 KiB on the wire: its parse and the
        # route's copy of it could never fit the memory one request may have.
        coder = zlib.compressobj(9, zlib.DEFLATED, 31)
        piece = b"a" * (1 << 24)
        body = coder.compress(b'{"id":1,"note":"') + b"".join(
            coder.compress(piece) for _ in range(300 // 16)) + coder.compress(b'"}') + coder.flush()
        before = peak_rss_kib(self.server.proc.pid)
        with tls_socket(self.port, timeout=120) as tls:
            tls.sendall((
                "POST /document/note HTTP/1.1\r\nAuth: session=%s\r\nContent-Encoding: gzip\r\n"
                "Content-Length: %d\r\n\r\n" % (self.session, len(body))).encode())
            try:
                tls.sendall(body)
            except (ConnectionError, ssl.SSLError, OSError):
                pass  # answered before the body was read whole
            status, _, text = read_reply(tls)
        growth = peak_rss_kib(self.server.proc.pid) - before
        self.assertEqual(status, 413)
        self.assertIn(b"more memory than the server gives one request (234881024 bytes)", text)
        self.assertLess(growth, 32 * 1024, "peak resident size grew by %d KiB" % growth)
        self.assertEqual(self.client().post("/ping").status, 200)


if __name__ == "__main__":
    qb_e2e.main()
