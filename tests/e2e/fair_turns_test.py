"""No user or address fills the loops' turns or the body budget, end to
end. Each test is an attack that did so, checked by counts and by the order
of the server's log lines, never by a time:
- one logged-in user's gzip reads of a 56 KiB note, or pings, pipelined
  on many connections, wait in the server's sockets beside another user's
  new connection: its handshake and login are served after fewer of the
  attacker's requests than the attacker has connections (each step of it
  used to wait for a request of every one of them);
- trickled 1 MiB note writes of one user hold all the room they can get:
  another user's login never waits for memory (it used to wait until the
  body gap ended it);
- a note read whose body holds a 4 MiB string waits in the server's socket
  before another user's read on the same loop: the other read is answered
  first, since the large body is parsed on a worker (the loop used to parse
  it before anything else);
- a logged-in user's idle connection from an address that 300 anonymous
  connections flood at once, beside a table of 32 places: the user's
  connection is kept, and each place given up is logged at the console's
  default level, naming who gave it up and for whom (the user's connection
  was closed in most runs, and nothing was logged);
- anonymous logins sent on connections that earlier named a live session
  take the anonymous lane: a logged-in request sent after them goes first
  (they used to keep the logged-in lane for good).
The tests that stop the server (SIGSTOP) while the clients send make all
their bytes wait in its sockets: what it takes first is then its own
choice, not the machine's speed. The speeds live in
bench/attack_turns_bench.sh."""

import json
import os
import random
import re
import socket
import ssl
import string
import threading
import time

import qb_e2e
import stored_documents
from attacks_test import VICTIM, VICTIM_PASSWORD, AttackTest, file_limit, tls_from
from qb_e2e import password_hash
from shares_test import (WAIT_SECONDS, both, head_size, logged_in_connection, one_core,
                         read_statuses, request, settled, stopped, wait_delivered)

MIB = 1 << 20


def words(size, seed=7):
    """About |size| bytes of words of random letters apart by blanks: note
    text that compresses less than prose does."""
    rng = random.Random(seed)
    parts, total = [], 0
    while total < size:
        word = "".join(rng.choice(string.ascii_lowercase) for _ in range(rng.randint(2, 9)))
        parts.append(word)
        total += len(word) + 1
    return " ".join(parts)[:size]


def wait_log(server, pattern, start=0, timeout=WAIT_SECONDS):
    """The server's log from offset |start| once |pattern| matches in it
    (lines of the loops reach the console a moment after what they tell
    of)."""
    deadline = time.monotonic() + timeout
    while True:
        log = server.log()[start:]
        if re.search(pattern, log):
            return log
        if time.monotonic() > deadline:
            raise AssertionError("%r not logged:\n%s" % (pattern, log[-3000:]))
        time.sleep(0.05)


def socket_of(log, address, port):
    """The server's socket number of the connection from address:port."""
    match = re.search(r"Connection from %s:%d \(socket=(\d+)\)" % (re.escape(address), port), log)
    if match is None:
        raise AssertionError("no connection from %s:%d in the log" % (address, port))
    return int(match.group(1))


def login_body(user, password):
    nonce = os.urandom(32).hex()
    digest = qb_e2e.sha256_hex("%s:%s:%s" % (user, password_hash(user, password), nonce))
    return json.dumps({"user": user, "nonce": nonce, "auth": digest, "protocol": "2"}).encode()


class BioClient:
    """A TLS client over a plain socket through memory BIOs: the test sends
    each of its flights when it chooses, so its ClientHello can wait in the
    server's queue while the server is stopped. recv and sendall as a TLS
    socket's."""

    def __init__(self, port, source):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS,
                                             source_address=(source, 0))
        self.port = self.sock.getsockname()[1]
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = qb_e2e.client_context().wrap_bio(self.incoming, self.outgoing)

    def fileno(self):
        return self.sock.fileno()

    def close(self):
        self.sock.close()

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed by the server")
        self.incoming.write(data)

    def hello(self):
        """Sends the ClientHello."""
        try:
            self.tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        self.flush()

    def finish_handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                self.fill()
        self.flush()

    def sendall(self, data):
        self.tls.write(data)
        self.flush()

    def recv(self, size):
        while True:
            try:
                return self.tls.read(size)
            except ssl.SSLWantReadError:
                self.flush()
                self.fill()
            except ssl.SSLZeroReturnError:
                return b""


class OneLoopTurnsTest(AttackTest):
    """A server on one core, so with one loop, whose log lines (level 5) come
    in the order the loop did things; a note of 56 KiB of text."""

    @classmethod
    def setUpClass(cls):
        cls.home, cls.server, cls.port, cls.session = qb_e2e.start_admin_server(
            stored_documents.ADMIN_PASSWORD, config={"Logging": {"LogScreenLevel": 5}},
            preexec=both(file_limit(4096), one_core()))
        cls.made = 0
        cls.create_victim()

    def setUp(self):
        super().setUp()
        if "long_note" not in vars(type(self)):
            tree = self.client().post("/document/tree", {"id": self.doc, "password": ""}).json()
            selector = {"id": self.doc, "password": "", "note": tree["notes"][1]["id"]}
            html = self.client().post("/document/note", selector).body.decode()
            text = words(56 * 1024)
            html = re.sub(r"(<DD>\s*)[^<]*", lambda m: m.group(1) + text, html, count=1)
            reply = self.client().post("/document/note/write", dict(selector, data=html))
            self.assertEqual(reply.status, 200)
            self.assertIn(text, self.client().post("/document/note", selector).body.decode())
            type(self).long_note = selector["note"]

    def newcomer_wait(self, attack, connections, pipeline):
        """The attacker's requests (the admin's |attack|, |pipeline| of them
        on each of |connections| connections, all waiting in the server's
        sockets beside a newcomer's ClientHello) that the loop read between
        the newcomer's accept and its login. The loop takes the listener's
        event after the attacker's (a wait returns 64 events at most): the
        pipelines last beyond the newcomer's login."""
        attackers = settled(self.port, ["127.0.4.1"] * connections)
        try:
            for tls in attackers:
                tls.sendall(request("/ping", session=self.session))
            for tls in attackers:
                self.assertEqual(read_statuses(tls, 1), [200])
            mark = len(self.server.log())
            victim = None
            try:
                with stopped(self.server):
                    for tls in attackers:
                        tls.sendall(attack * pipeline)
                    # Accepted by the kernel; the server takes it after the
                    # attacker's bytes have come.
                    victim = BioClient(self.port, "127.0.0.1")
                    victim.hello()
                    wait_delivered(attackers + [victim])
                victim.finish_handshake()
                login = request("/login", login_body(VICTIM, VICTIM_PASSWORD))
                victim.sendall(login)
                self.assertEqual(read_statuses(victim, 1), [200])
                for tls in attackers:
                    self.assertEqual(read_statuses(tls, pipeline), [200] * pipeline)
            finally:
                if victim is not None:
                    victim.close()
            log = wait_log(self.server, r"got full HTTP header \(%d\)" % head_size(login), mark)
        finally:
            for tls in attackers:
                tls.close()
        lines = log.splitlines()
        own = socket_of(log, "127.0.0.1", victim.port)
        started = [i for i, line in enumerate(lines) if line.endswith("Socket connected: %d" % own)]
        logged_in = [i for i, line in enumerate(lines)
                     if line.endswith("got full HTTP header (%d), socket: %d"
                                      % (head_size(login), own))]
        self.assertEqual((len(started), len(logged_in)), (1, 1), log[-3000:])
        return sum(1 for line in lines[started[0]:logged_in[0]]
                   if "got full HTTP header (%d)" % head_size(attack) in line)

    def test_a_newcomer_waits_for_few_of_a_users_pipelined_gzip_reads(self):
        """A read's gzip counts in its cost, so a user's pipelined gzip reads go
        to the workers, one out at a time a connection, and a newcomer's
        handshake and login wait for few of them."""
        body = json.dumps({"id": self.doc, "password": "", "note": self.long_note}).encode()
        connections = 200
        attacks = self.newcomer_wait(request("/document/note", body, session=self.session,
                                             headers="Accept-Encoding: gzip\r\n"), connections, 8)
        # A step of the old loop waited for a read of each of the attacker's
        # connections, twice or more; now each waits a few slices.
        self.assertLess(attacks, connections,
                        "the attacker's reads read between the newcomer's accept and its login")

    def test_a_newcomer_waits_for_few_of_a_users_pipelined_pings(self):
        """Pings run on the loop; the loop's turns are shared by principal, a
        bounded slice each, with anonymous work a part of every turn, so a
        newcomer's handshake and login wait for few of a user's pings."""
        connections = 600
        attacks = self.newcomer_wait(request("/ping", session=self.session,
                                             headers="X-Attack: 1\r\n"), connections, 16)
        self.assertLess(attacks, connections,
                        "the attacker's pings read between the newcomer's accept and its login")

    # A note read whose body holds a long string: far above what a loop
    # parses itself.
    STRING_BYTES = 4 * MIB

    def test_a_large_body_to_a_loop_first_route_is_parsed_on_a_worker(self):
        """A body larger than the loop's limit to a loop-first route is parsed
        on a worker: another user's read on the same loop, ready after the
        large body's end, is done first."""
        reader, victim_session = logged_in_connection(self.port, VICTIM, VICTIM_PASSWORD)
        big = tls_from(self.port, "127.0.4.2")
        try:
            selector = {"id": self.doc, "password": "", "note": self.note}
            reader.sendall(request("/document/note", json.dumps(selector).encode(),
                                   session=victim_session))
            self.assertEqual(read_statuses(reader, 1), [200])  # the document is open
            big.sendall(request("/ping", session=self.session))
            self.assertEqual(read_statuses(big, 1), [200])
            body = json.dumps(dict(selector, pad=words(self.STRING_BYTES))).encode()
            message = request("/document/note", body, session=self.session)
            # Its ping's reply can come before the loop's lines reach the log.
            own = socket_of(wait_log(self.server, r"Connection from 127\.0\.4\.2:%d \("
                                     % big.getsockname()[1]),
                            "127.0.4.2", big.getsockname()[1])
            # All but the last byte, read by the server before it stops.
            big.sendall(message[:-1])
            wait_log(self.server, r"\(%d total, socket: %d\)" % (len(message) - 1, own))
            title = request("/document/note/title", json.dumps(selector).encode(),
                            session=victim_session)
            mark = len(self.server.log())
            with stopped(self.server):
                big.sendall(message[-1:])
                wait_delivered([big])
                # Ready after the large body's end.
                reader.sendall(title)
                wait_delivered([reader])
            self.assertEqual(read_statuses(reader, 1), [200])
            self.assertEqual(read_statuses(big, 1), [200])
            wait_log(self.server, r"== Request \[/document/note/title\] done", mark)
            log = wait_log(self.server, r"== Request \[/document/note\] done", mark)
        finally:
            reader.close()
            big.close()
        done = [line for line in log.splitlines() if "== Request [" in line]
        self.assertEqual(len(done), 2, log[-3000:])
        self.assertIn("[/document/note/title]", done[0],
                      "the other user's read waited for the large body's parse")

    ANONYMOUS = 63
    NAME_BYTES = 60000
    # Anonymous logins that may come before a logged-in request: the
    # anonymous part of one turn.
    FEW = 3

    def test_a_request_without_a_session_on_a_former_users_connection_is_anonymous(self):
        """A request naming no live session is anonymous whatever came before on
        its connection: logins on connections that once named a session
        take the anonymous part of a turn, not the logged-in lane."""
        reader, victim_session = logged_in_connection(self.port, VICTIM, VICTIM_PASSWORD)
        note = request("/document/note", json.dumps(
            {"id": self.doc, "password": "", "note": self.note}).encode(), session=victim_session)
        former = []
        try:
            reader.sendall(note)  # the document is open
            self.assertEqual(read_statuses(reader, 1), [200])
            # Each connection counts for the admin from its ping on, sent
            # right after its handshake (its first head is due within the
            # handshake's time).
            for _ in range(self.ANONYMOUS):
                former.append(tls_from(self.port, "127.0.4.3"))
                former[-1].sendall(request("/ping", session=self.session))
            for tls in former:
                self.assertEqual(read_statuses(tls, 1), [200])
            login = request("/login", json.dumps({
                "user": "u" * self.NAME_BYTES, "nonce": "ab" * 32, "auth": "cd" * 32,
                "protocol": "2"}).encode())
            mark = len(self.server.log())
            with stopped(self.server):
                for tls in former:
                    tls.sendall(login)
                wait_delivered(former)
                reader.sendall(note)
                wait_delivered([reader])
            self.assertEqual(read_statuses(reader, 1), [200])
            for tls in former:
                self.assertEqual(read_statuses(tls, 1), [401])
            log = wait_log(self.server, r"POST /document/note \(victim\)", mark)
        finally:
            reader.close()
            for tls in former:
                tls.close()
        lines = log.splitlines()
        read = [i for i, line in enumerate(lines) if line.endswith(" POST /document/note (victim)")]
        self.assertEqual(len(read), 1, log[-3000:])
        logins = sum(1 for line in lines[:read[0]]
                     if "got full HTTP header (%d)" % head_size(login) in line)
        self.assertLessEqual(logins, self.FEW,
                             "anonymous logins on former users' connections read before the "
                             "logged-in request")


class Trickle:
    """|count| connections of a user from |addresses| in turn that each send
    a note write's head of a 1 MiB body and its first PIECE, each apart,
    then PIECE every TRICKLE_SECONDS (2 KiB a second) until stopped."""

    PIECE = b" " * 4096
    TRICKLE_SECONDS = 2.0

    def __init__(self, port, session, doc, note, addresses, count):
        start = b'{"id":%d,"password":"","note":"%s","data":"' % (doc, note.encode())
        self.head = ("POST /document/note/write HTTP/1.1\r\nAuth: session=%s\r\n"
                     "Content-Length: %d\r\n\r\n" % (session, MIB)).encode()
        self.first = start + self.PIECE[len(start):]
        self.sockets = []
        self.stopping = threading.Event()
        try:
            for i in range(count):
                self.sockets.append(tls_from(port, addresses[i % len(addresses)],
                                             timeout=WAIT_SECONDS))
                # Apart: the first piece comes in a read of its own.
                self.send(self.sockets[-1], self.head)
                self.send(self.sockets[-1], self.first)
        except BaseException:
            self.stop()
            raise
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    @staticmethod
    def send(tls, data):
        """Sends data unless the server has ended the connection."""
        try:
            tls.sendall(data)
        except OSError:
            pass

    def run(self):
        while not self.stopping.wait(self.TRICKLE_SECONDS):
            for tls in self.sockets:
                self.send(tls, self.PIECE)

    def stop(self):
        self.stopping.set()
        if hasattr(self, "thread"):
            self.thread.join()
        for tls in self.sockets:
            tls.close()


class BodyBudgetTest(AttackTest):
    """A server at its default body budget (256 MiB) whose log names what it
    reads (level 5)."""

    @classmethod
    def setUpClass(cls):
        cls.home, cls.server, cls.port, cls.session = qb_e2e.start_admin_server(
            stored_documents.ADMIN_PASSWORD, config={"Logging": {"LogScreenLevel": 5}},
            preexec=file_limit(2048))
        cls.made = 0
        cls.create_victim()

    # More 1 MiB bodies than the budget holds.
    BODIES = 280
    ADDRESSES = ["127.0.5.%d" % i for i in range(1, 9)]

    def test_a_login_never_waits_for_memory_beside_trickled_bodies(self):
        """Trickled 1 MiB bodies from a few addresses cannot hold the body
        budget: another user's login finds room in the small bodies'
        reserve."""
        attack = Trickle(self.port, self.session, self.doc, self.note, self.ADDRESSES,
                         self.BODIES)
        try:
            # Every body's first piece has been read: each holds what room
            # it could get, or waits for more.
            first = len(attack.head) + len(attack.first)
            pattern = r"Read \d+ bytes \(%d total, socket: (\d+)\)" % first
            deadline = time.monotonic() + 4 * WAIT_SECONDS
            while len(set(re.findall(pattern, self.server.log()))) < self.BODIES:
                self.assertLess(time.monotonic(), deadline, "the bodies' first pieces not read")
                time.sleep(0.1)
            mark = len(self.server.log())
            tls = tls_from(self.port, "127.0.0.1", timeout=2 * WAIT_SECONDS)
            try:
                port = tls.getsockname()[1]
                tls.sendall(request("/login", login_body(VICTIM, VICTIM_PASSWORD)))
                try:
                    statuses = read_statuses(tls, 1)
                except (OSError, ssl.SSLError) as e:
                    statuses = [repr(e)]
            finally:
                tls.close()
            # The login's lines reach the log a moment after its reply; its
            # end is logged after its connection's and any wait for memory.
            log = (wait_log(self.server, r"== Request \[/login\] done", mark)
                   if statuses == [200] else self.server.log())
        finally:
            attack.stop()
        own = socket_of(log, "127.0.0.1", port)
        waited = [line for line in log.splitlines() if "HTTP body waits for memory" in line and
                  line.endswith("socket: %d" % own)]
        self.assertEqual((statuses, waited), ([200], []),
                         "the other user's login, and its waits for memory")


class KeptConnectionTest(AttackTest):
    """A server whose file limit leaves room for 32 connections, logging at
    the console's default level."""

    SERVER_FILES = 256
    PLACES = 32
    FLOOD = 300
    ADDRESS = "127.0.6.1"
    ROUNDS = 3
    # The line a connection that gives up its place logs: what it was doing
    # and whose it was, its address, port and socket, then the newcomer's.
    EVICTED = (r"Connection table full: closing a connection (.+?) "
               r"\((\d+\.\d+\.\d+\.\d+):(\d+), socket=\d+(?:, user \d+)?\) "
               r"for a new one from (\d+\.\d+\.\d+\.\d+):(\d+)")

    @classmethod
    def setUpClass(cls):
        cls.home, cls.server, cls.port, cls.session = qb_e2e.start_admin_server(
            stored_documents.ADMIN_PASSWORD, preexec=file_limit(cls.SERVER_FILES))
        cls.made = 0
        cls.create_victim()

    def test_a_users_idle_connection_outlives_a_flood_from_its_address(self):
        """The user's connection keeps its place through each flood, and every
        place given up is logged at the console's level with who gave it up
        and for whom."""
        self.assertIn("> Connections: at most %d (file limit %d)"
                      % (self.PLACES, self.SERVER_FILES), self.server.log())
        user, session = logged_in_connection(self.port, VICTIM, VICTIM_PASSWORD, self.ADDRESS)
        try:
            read = request("/document/note", json.dumps(
                {"id": self.doc, "password": "", "note": self.note}).encode(), session=session)
            user.sendall(read)
            self.assertEqual(read_statuses(user, 1), [200])
            user_port = user.getsockname()[1]
            for _ in range(self.ROUNDS):
                flood_ports = self.flood_once()
                # The user's connection is still there, and still its.
                try:
                    user.sendall(read)
                    statuses = read_statuses(user, 1)
                except (OSError, ssl.SSLError) as e:
                    statuses = [repr(e)]
                self.assertEqual(statuses, [200],
                                 "the user's connection after a flood from its address")
            log = self.server.log()
        finally:
            user.close()
        evictions = re.findall(self.EVICTED, log)
        self.assertGreaterEqual(len(evictions), self.FLOOD - self.PLACES,
                                "places given up, logged at the default level")
        for what, address, port, newcomer, _ in evictions:
            # The flood's newcomers take the flood's places; a connection from
            # elsewhere gives its place only when it was closing already
            # (those go first), never while it is in use.
            self.assertEqual(newcomer, self.ADDRESS)
            self.assertNotEqual(int(port), user_port, "the user's connection gave up its place")
            self.assertNotIn("logged-in", what)
            if address != self.ADDRESS:
                self.assertEqual(what, "closing", "%s:%s gave up its place" % (address, port))
        # The last round's lines name its connections on both sides.
        named = {int(port) for _, _, port, _, _ in evictions}
        self.assertTrue(named & flood_ports)
        self.assertTrue({int(port) for _, _, _, _, port in evictions} & flood_ports)

    def flood_once(self):
        """FLOOD connections from ADDRESS that each send one byte of a TLS
        record, all waiting in the listener's queue while the server is
        stopped; returns their ports once the server has ended all but the
        places of the table (one is the user's, unless it was pushed out)."""
        flood = []
        try:
            with stopped(self.server):
                for _ in range(self.FLOOD):
                    s = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_SECONDS,
                                                 source_address=(self.ADDRESS, 0))
                    flood.append(s)
                    s.sendall(b"\x16")
                wait_delivered(flood)
            ended = 0
            for s in flood:
                s.settimeout(0)
            deadline = time.monotonic() + 2 * WAIT_SECONDS
            open_ones = list(flood)
            while ended < self.FLOOD - self.PLACES:
                self.assertLess(time.monotonic(), deadline, "%d of the flood ended" % ended)
                still = []
                for s in open_ones:
                    try:
                        if s.recv(1) == b"":
                            ended += 1
                            continue
                    except BlockingIOError:
                        pass
                    except OSError:
                        ended += 1
                        continue
                    still.append(s)
                open_ones = still
                time.sleep(0.05)
            return {s.getsockname()[1] for s in flood}
        finally:
            for s in flood:
                s.close()


if __name__ == "__main__":
    stored_documents.main()
