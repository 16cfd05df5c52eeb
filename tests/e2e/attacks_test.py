"""QbSyncServer under attacks that try to hold it for everyone, end to end.
During each attack another user logs in on a new connection and reads a
note, and must be answered:
- fifteen uploads of one user that trickle a byte every few seconds (they
  held every handler slot, and the login was dropped unanswered);
- one body of 270 MiB of which 262 MiB come at once and then a byte every
  few seconds (it held the whole body budget, and the login was answered
  408 after the body gap);
- 4,100 connections that each send the one byte 0x16 (they filled the
  table of 4,096 connections, and every newcomer was closed at once);
- 300 such connections under a file limit of 256 (they took every file
  descriptor: the login went unanswered and documents could not be opened);
- connections from one address that each send a part of a request head and
  are opened again as soon as the server ends them (they held their places,
  and others' connections were reset);
- anonymous connections that each send one request and then stay idle,
  beside a logged-in user's idle connection (the idle-longest rule closed the
  user's connection);
- requests parked on a loading document whose peers reset while the same
  user uploads that document again (the server crashed);
- one user's login replayed thousands of times, many logins to a write
  (every login added a session for good: one account could pin gigabytes).
The speeds live in bench/attack_connections_bench.sh; these tests only ask
that the other user is answered."""

import json
import re
import resource
import select
import socket
import ssl
import struct
import threading
import time
import unittest

import qb_e2e
import stored_documents
from qb_e2e import Client, login_session, password_hash, sha256_hex
import server_load_test
from server_load_test import tls_socket
from stored_documents import StoredDocumentsTest

VICTIM = "victim"
VICTIM_PASSWORD = "victim password"
# A trickled body: a piece every TRICKLE_SECONDS, well within the 30 s gap,
# of twice the bytes the slowest pace the server takes asks for (1024 bytes a
# second over each 30 s window): the server keeps it however long the test's
# steps take on a loaded machine.
TRICKLE_SECONDS = 2.0
TRICKLE_PIECE = b" " * int(2 * 1024 * TRICKLE_SECONDS)
MIB = 1 << 20
# The other user's bound during a flood of connections: well below the 30 s
# in which the flood's handshakes time out.
FLOOD_VICTIM_SECONDS = 20


class Trickle:
    """Connections that each send a request head and the first bytes of its
    body, then TRICKLE_PIECE every TRICKLE_SECONDS until stopped."""

    def __init__(self, port, heads_and_starts):
        self.sockets = []
        for head, start in heads_and_starts:
            tls = tls_socket(port, timeout=120)
            tls.sendall(head)
            # In pieces: the time-out bounds each, not the whole start, which
            # a loaded server may take minutes to read.
            view = memoryview(start)
            for at in range(0, len(view), MIB):
                tls.sendall(view[at:at + MIB])
            self.sockets.append(tls)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stopped.wait(TRICKLE_SECONDS):
            for tls in self.sockets:
                try:
                    tls.sendall(TRICKLE_PIECE)
                except OSError:
                    pass

    def stop(self):
        self.stopped.set()
        self.thread.join()
        for tls in self.sockets:
            tls.close()


class AttackTest(StoredDocumentsTest):
    """A stored note document and a user besides "admin" who reads it."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.create_victim()

    @classmethod
    def create_victim(cls):
        with Client(cls.port, session=cls.session) as c:
            reply = c.post("/user/create", {"user": VICTIM,
                                            "hash": password_hash(VICTIM, VICTIM_PASSWORD)})
            if reply.status != 200:
                raise AssertionError("user not created: %d" % reply.status)

    def setUp(self):
        if "doc" not in vars(type(self)):  # one document a server
            doc = self.store(".qbd", self.make_file(".qbd", 5))
            tree = self.client().post("/document/tree", {"id": doc, "password": ""}).json()
            type(self).doc = doc
            type(self).note = tree["notes"][0]["id"]

    def assert_victim_answered(self, timeout=120):
        """The other user logs in on a new connection and reads a note, each
        step answered within |timeout| seconds."""
        with Client(self.port, timeout=timeout) as c:
            login = c.login(VICTIM, VICTIM_PASSWORD)
            self.assertEqual(login.status, 200, self.server.log()[-3000:])
            note = c.post("/document/note", {"id": self.doc, "password": "", "note": self.note},
                          session=login.session)
            self.assertEqual(note.status, 200, self.server.log()[-3000:])

    def wait_log_count(self, pattern, count, timeout=120.0):
        """Waits until the log has |count| matches of |pattern|; the matches."""
        deadline = time.monotonic() + timeout
        while True:
            found = re.findall(pattern, self.server.log())
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.05)


class TrickleAttacksTest(AttackTest):
    def test_trickled_uploads_hold_no_handler_slot(self):
        heads = []
        for _ in range(15):
            heads.append(((
                "PUT /document/upload/%d HTTP/1.1\r\nAuth: session=%s\r\nContent-Length: %d\r\n"
                "\r\n" % (self.doc, self.session, MIB)).encode(), b"x"))
        attack = Trickle(self.port, heads)
        try:
            # Each upload's first body byte has been read by the server.
            sockets = set(self.wait_log_count(r"Read 1 bytes \(\d+ total, socket: (\d+)\)", 15))
            self.assertGreaterEqual(len(sockets), 15)
            self.assert_victim_answered()
        finally:
            attack.stop()

    def test_trickled_large_body_holds_no_room_of_others(self):
        # An upload: a JSON body whose work could never fit in memory is
        # refused at once.
        length = 270 * MIB
        start = b"a" * (262 * MIB)
        head = ("PUT /document/upload/%d HTTP/1.1\r\nAuth: session=%s\r\n"
                "Content-Length: %d\r\n\r\n" % (self.doc, self.session, length)).encode()
        attack = Trickle(self.port, [(head, start)])
        try:
            # The server holds more than its whole body budget (256 MiB).
            pattern = r"Read \d+ bytes \((\d+) total"
            deadline = time.monotonic() + 300
            while time.monotonic() < deadline:
                totals = [int(t) for t in re.findall(pattern, self.server.log()[-4000:])]
                if totals and max(totals) >= 262 * MIB:
                    break
                time.sleep(0.1)
            self.assertGreaterEqual(max(totals), 262 * MIB)
            self.assert_victim_answered()
        finally:
            attack.stop()


def one_byte_connections(port, count):
    """|count| TCP connections that each sent the byte 0x16 (the start of a
    TLS hello) and nothing more."""
    sockets = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=60)
            s.sendall(b"\x16")
            sockets.append(s)
    except BaseException:
        for s in sockets:
            s.close()
        raise
    return sockets


def file_limit(count):
    """A preexec function that sets the server's file limit to |count|."""
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))
    return limit


class ConnectionFloodTest(AttackTest):
    """A server whose file limit leaves room for 3,944 connections; its log
    shows what it does with each connection (level 5)."""

    SERVER_FILES = 10000
    ATTACKERS = 4100

    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        needed = cls.ATTACKERS + 200
        if hard != resource.RLIM_INFINITY and hard < max(needed, cls.SERVER_FILES):
            raise unittest.SkipTest("file limit %d below %d" % (hard, cls.SERVER_FILES))
        if soft != resource.RLIM_INFINITY and soft < needed:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
        cls.home, cls.server, cls.port, cls.session = qb_e2e.start_admin_server(
            stored_documents.ADMIN_PASSWORD, config={"Logging": {"LogScreenLevel": 5}},
            preexec=file_limit(cls.SERVER_FILES))
        cls.made = 0
        cls.create_victim()

    def flood(self):
        attack = one_byte_connections(self.port, self.ATTACKERS)
        try:
            # The other user's connection comes behind them all, and must not
            # wait for their handshake time (30 s) to run out.
            self.assert_victim_answered(timeout=FLOOD_VICTIM_SECONDS)
        finally:
            for s in attack:
                s.close()

    def test_one_byte_connections_fill_the_table(self):
        self.flood()
        self.assertIn("Connection table full: closing a connection in its handshake",
                      self.server.log())


class LowFileLimitFloodTest(ConnectionFloodTest):
    SERVER_FILES = 256
    ATTACKERS = 300

    def test_one_byte_connections_fill_the_table(self):
        self.flood()
        self.assertIn("> Connections: at most 32 (file limit 256)", self.server.log())


ATTACKER_ADDRESS = "127.0.0.2"


def tls_from(port, source, timeout=60):
    """A TLS connection to the server from the local address |source|."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                   source_address=(source, 0))
    try:
        return qb_e2e.client_context().wrap_socket(raw)
    except BaseException:
        raw.close()
        raise


def reset(sock):
    """Closes |sock| with a reset instead of an orderly close."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class RefillingFlood:
    """|count| connections from ATTACKER_ADDRESS that each do |start| (a
    function of a new TLS socket), each made again as soon as the server
    ends it, until stopped; counts those the server ended."""

    def __init__(self, port, count, start):
        self.port, self.start = port, start
        self.ended = 0
        self.sockets = [self.open() for _ in range(count)]
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def open(self):
        while True:
            try:
                tls = tls_from(self.port, ATTACKER_ADDRESS, timeout=10)
                self.start(tls)
                return tls
            except (OSError, ssl.SSLError):
                self.ended += 1  # ended during its handshake or its start

    def run(self):
        while not self.stopped.is_set():
            readable, _, _ = select.select(self.sockets, [], [], 0.1)
            for tls in readable:
                try:
                    if tls.recv(65536):
                        continue  # an answer: it goes on idle
                except ssl.SSLWantReadError:
                    continue
                except (OSError, ssl.SSLError):
                    pass
                tls.close()
                self.ended += 1
                if not self.stopped.is_set():
                    self.sockets[self.sockets.index(tls)] = self.open()

    def stop(self):
        self.stopped.set()
        self.thread.join()
        for tls in self.sockets:
            tls.close()


class SlotFloodTest(AttackTest):
    """A server whose file limit leaves room for 32 connections."""

    @classmethod
    def setUpClass(cls):
        cls.home, cls.server, cls.port, cls.session = qb_e2e.start_admin_server(
            stored_documents.ADMIN_PASSWORD, config={"Logging": {"LogScreenLevel": 5}},
            preexec=file_limit(256))
        cls.made = 0
        cls.create_victim()

    def test_partial_heads_from_one_address_leave_others_served(self):
        def partial_head(tls):
            tls.sendall(b"POST /login HTTP/1.1\r\n")

        attack = RefillingFlood(self.port, 100, partial_head)
        try:
            for _ in range(5):
                self.assert_victim_answered(timeout=FLOOD_VICTIM_SECONDS)
            self.assertGreater(attack.ended, 0)
        finally:
            attack.stop()
        self.assertIn("Connection table full: closing a connection with a request arriving",
                      self.server.log())

    def test_anonymous_idle_flood_leaves_a_logged_in_idle_connection(self):
        with Client(self.port, timeout=FLOOD_VICTIM_SECONDS) as own:
            login = own.login(VICTIM, VICTIM_PASSWORD)
            self.assertEqual(login.status, 200)
            request = {"id": self.doc, "password": "", "note": self.note}
            self.assertEqual(own.post("/document/note", request, session=login.session).status,
                             200)

            def ping(tls):
                tls.sendall(b"POST /ping HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                self.assertEqual(server_load_test.read_reply(tls)[0], 401)

            text = "closing a connection idle ("
            pattern = re.escape(text)
            before = self.server.log().count(text)
            attack = RefillingFlood(self.port, 100, ping)
            try:
                # The flood's own idle connections have given up their places.
                self.assertGreaterEqual(len(self.wait_log_count(pattern, before + 50)),
                                        before + 50)
                self.assertEqual(own.post("/document/note", request,
                                          session=login.session).status, 200)
                self.assert_victim_answered(timeout=FLOOD_VICTIM_SECONDS)
            finally:
                attack.stop()
        self.assertNotIn("idle of a logged-in user", self.server.log())


class ParkedResetTest(AttackTest):
    CONFIG = {"Logging": {"LogScreenLevel": 5}}  # names the requests that wait
    # Notes of the document the requests wait for: its load takes seconds.
    SLOW_NOTES = 20000
    WAITING = 20

    def test_parked_peers_resetting_during_an_upload_leave_the_server_up(self):
        slow = self.store(".qbd", self.make_file(".qbd", self.SLOW_NOTES))
        replacement = self.make_file(".qbd", 3)
        json_body = ('{"id":%d,"password":""}' % slow).encode()
        head = ("POST /document/properties HTTP/1.1\r\nAuth: session=%s\r\n"
                "Content-Length: %d\r\n\r\n" % (self.session, len(json_body))).encode()
        log = self.server.log()
        before = log.count("Parked request ended: the peer closed the connection")
        parked_before = log.count("Request parked until what it waits for is free")
        waiting = []
        for _ in range(self.WAITING):
            tls = server_load_test.tls_socket(self.port)
            tls.sendall(head + json_body)
            waiting.append(tls)
        # All but the loading one wait parked: taken by the park, so that a
        # reset ends each there ("is busy" comes before that, while the
        # handler still returns to its worker).
        parked = self.wait_log_count("Request parked until what it waits for is free",
                                     parked_before + self.WAITING - 1)
        self.assertGreaterEqual(len(parked), parked_before + self.WAITING - 1)
        upload = []

        def replace():
            with Client(self.port, session=self.session, timeout=300) as c:
                upload.append(c.request("PUT", "/document/upload/%d" % slow, replacement).status)

        uploader = threading.Thread(target=replace)
        uploader.start()
        # The upload has reached its handler (and waits for the document).
        self.assertGreaterEqual(len(self.wait_log_count(r"PUT /document/upload/%d " % slow, 1)), 1)
        for tls in waiting:
            reset(tls)
        ended = self.wait_log_count("Parked request ended: the peer closed the connection",
                                    before + self.WAITING - 1)
        self.assertGreaterEqual(len(ended), before + self.WAITING - 1)
        uploader.join(timeout=300)
        self.assertEqual(upload, [201], self.server.log()[-3000:])
        self.assertIsNone(self.server.proc.poll())
        self.assert_victim_answered()


class Pipeline:
    """A kept-alive TLS connection from ATTACKER_ADDRESS on which requests
    go many to a write and their replies are read in order."""

    def __init__(self, port):
        self.tls = tls_from(port, ATTACKER_ADDRESS)
        self.received = bytearray()

    def close(self):
        self.tls.close()

    def exchange(self, requests):
        """Sends |requests| (bytes each) in one write; the (status, head) of
        each reply, in order."""
        self.tls.sendall(b"".join(requests))
        replies = []
        while len(replies) < len(requests):
            end = self.received.find(b"\r\n\r\n")
            if end >= 0:
                head = bytes(self.received[:end])
                match = re.search(rb"\r\ncontent-length: *(\d+)", head, re.IGNORECASE)
                whole = end + 4 + (int(match.group(1)) if match else 0)
                if len(self.received) >= whole:
                    del self.received[:whole]
                    replies.append((int(head.split(b" ")[1]), head))
                    continue
            piece = self.tls.recv(65536)
            if not piece:
                raise ConnectionError("closed after %d of %d replies" % (len(replies),
                                                                        len(requests)))
            self.received += piece
        return replies


def ping_request(session):
    return b"POST /ping HTTP/1.1\r\nAuth: session=%s\r\nContent-Length: 0\r\n\r\n" % (
        session.encode())


# Live sessions one user keeps, at most.
USER_SESSION_BOUND = 1024


class LoginReplayTest(AttackTest):
    REPLAYED = "replayed"
    REPLAYED_PASSWORD = "replayed password"
    LOGINS = 3000  # well past the bound
    LOGINS_PER_WRITE = 50

    def test_replayed_logins_of_one_user_keep_a_bounded_number_of_sessions(self):
        with Client(self.port, session=self.session) as c:
            self.assertEqual(c.post("/user/create", {
                "user": self.REPLAYED,
                "hash": password_hash(self.REPLAYED, self.REPLAYED_PASSWORD)}).status, 200)
        victim = login_session(self.port, VICTIM, VICTIM_PASSWORD)
        early = login_session(self.port, self.REPLAYED, self.REPLAYED_PASSWORD)
        in_use = login_session(self.port, self.REPLAYED, self.REPLAYED_PASSWORD)

        # One login, its nonce and digest sent again and again.
        nonce = "ab" * 32
        digest = sha256_hex("%s:%s:%s" % (
            self.REPLAYED, password_hash(self.REPLAYED, self.REPLAYED_PASSWORD), nonce))
        body = json.dumps({"user": self.REPLAYED, "nonce": nonce, "auth": digest,
                           "protocol": "2"}).encode()
        login = b"POST /login HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
        made = []
        started = time.monotonic()
        pipe = Pipeline(self.port)
        try:
            for _ in range(self.LOGINS // self.LOGINS_PER_WRITE):
                # A client of the user goes on using its session meanwhile.
                replies = pipe.exchange([login] * self.LOGINS_PER_WRITE +
                                        [ping_request(in_use)])
                for status, head in replies[:-1]:
                    self.assertEqual(status, 200, head)
                    made.append(re.search(rb"\r\nAuth: session=([0-9a-f]{64})",
                                          head).group(1).decode())
                self.assertEqual(replies[-1][0], 200, "the session in use was ended")
            self.assertEqual(len(set(made)), self.LOGINS)

            # Which of them still live (a ping adds no session, so none ends
            # while they are asked).
            probed = [early, in_use, victim, self.session] + made
            statuses = []
            for at in range(0, len(probed), 500):
                statuses += [status for status, _ in
                             pipe.exchange([ping_request(s) for s in probed[at:at + 500]])]
        finally:
            pipe.close()
        flood_seconds = time.monotonic() - started
        self.assertEqual(statuses[:4], [401, 200, 200, 200])
        # The one in use holds a place; the newest logins take the others.
        kept = USER_SESSION_BOUND - 1
        self.assertEqual(statuses[4:], [401] * (self.LOGINS - kept) + [200] * kept)

        # Warned of, once a minute at most, never naming a session in full.
        log = self.server.wait_log("User [%s] went past" % self.REPLAYED)
        warnings = log.count("User [%s] went past %d sessions" % (self.REPLAYED,
                                                                  USER_SESSION_BOUND))
        self.assertGreaterEqual(warnings, 1)
        self.assertLessEqual(warnings, 1 + int(flood_seconds / 60) + 1)
        ids = set(made) | {early, in_use}
        self.assertFalse(ids & set(re.findall(r"[0-9a-f]{64}", log)))
        self.assert_victim_answered()


if __name__ == "__main__":
    stored_documents.main()
