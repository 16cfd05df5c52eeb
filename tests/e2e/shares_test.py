"""No user or address shuts the others out of the server's table, its loops
or its listener, end to end. Each test is an attack that did so, and checks
what the server does about it by counts and by the order of its log lines,
never by a time:
- a logged-in user keeps more connections than the table has places, from
  several addresses, and opens new ones without end: another user's logins
  and reads all succeed, and the places that newcomers take are always the
  flooding user's (the other user's new connections were pushed out
  instead, being anonymous until their first read);
- a gzip body that inflates to 16 MiB, on a server that runs one loop: the
  loop answers many pings of another connection while it inflates that one
  body (it used to inflate the whole body before it went on with anything
  else);
- sixty-three anonymous logins with 60 KB user names from as many
  addresses, all in before a logged-in user's request: the loop takes the
  logged-in request first (it used to take them in the order they came);
- sixty-three such logins from one address before a login from another:
  the loop takes the addresses in turn, so the other's comes second at the
  latest (it used to come last);
- connections that come while the server accepts none wait in the kernel's
  queue of the system's maximum length (it was 511: the rest of a burst had
  their SYNs dropped and retried a second later).
Two of them stop the server (SIGSTOP) while the clients send, so that all
their bytes wait in its sockets when it goes on: what it takes first is then
its own choice, not the machine's speed. The speeds live in
bench/attack_connections_bench.sh."""

import contextlib
import fcntl
import gzip
import json
import os
import re
import resource
import selectors
import signal
import socket
import ssl
import struct
import subprocess
import termios
import threading
import time
import unittest

import qb_e2e
import stored_documents
from attacks_test import VICTIM, VICTIM_PASSWORD, AttackTest, file_limit, tls_from
from qb_e2e import Client, password_hash

MIB = 1 << 20
# Longest wait for anything the server is sure to do soon.
WAIT_SECONDS = 60


def one_core():
    """A preexec function that runs the server on one core: one loop, whose
    log lines come in the order it did things."""
    core = min(os.sched_getaffinity(0))

    def pin():
        os.sched_setaffinity(0, {core})
    return pin


def both(first, second):
    def run():
        first()
        second()
    return run


@contextlib.contextmanager
def stopped(server):
    """The server's process stopped (SIGSTOP) while the block runs, and
    going on (SIGCONT) after it."""
    pid = server.proc.pid
    os.kill(pid, signal.SIGSTOP)
    try:
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            states = []
            for tid in os.listdir("/proc/%d/task" % pid):
                try:
                    with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                        stat = f.read()
                except OSError:
                    continue
                states.append(stat[stat.rindex(")") + 2])
            if all(state == "T" for state in states):
                break
            if time.monotonic() > deadline:
                raise AssertionError("the server did not stop: %s" % states)
            time.sleep(0.01)
        yield
    finally:
        os.kill(pid, signal.SIGCONT)


def wait_delivered(sockets):
    """Waits until the peer's kernel has taken every byte written on
    |sockets| (nothing unacknowledged is left in their send queues): with the
    server stopped, the bytes then wait in its sockets."""
    deadline = time.monotonic() + WAIT_SECONDS
    for s in sockets:
        while True:
            left = struct.unpack("i", fcntl.ioctl(s.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]
            if left == 0:
                break
            if time.monotonic() > deadline:
                raise AssertionError("%d bytes not delivered" % left)
            time.sleep(0.01)


def read_statuses(tls, count, received=None):
    """The statuses of the next |count| replies on the blocking |tls|, whose
    bodies are dropped; |received| (a bytearray) keeps what is read ahead."""
    received = bytearray() if received is None else received
    statuses = []
    while len(statuses) < count:
        end = received.find(b"\r\n\r\n")
        if end >= 0:
            head = bytes(received[:end])
            match = re.search(rb"\r\ncontent-length: *(\d+)", head, re.IGNORECASE)
            whole = end + 4 + (int(match.group(1)) if match else 0)
            if len(received) >= whole:
                del received[:whole]
                statuses.append(int(head.split(b" ")[1]))
                continue
        piece = tls.recv(65536)
        if not piece:
            raise ConnectionError("closed after %d of %d replies" % (len(statuses), count))
        received += piece
    return statuses


def request(path, body=b"", session=None, headers=""):
    auth = "Auth: session=%s\r\n" % session if session else ""
    return ("POST %s HTTP/1.1\r\n%s%sContent-Length: %d\r\n\r\n"
            % (path, auth, headers, len(body))).encode() + body


# A set-up request shed (503) by a loop far behind is sent again on a new
# connection this many times at most.
SHED_RETRIES = 3


def settled(port, sources):
    """A TLS connection from each of |sources| that sent a "/ping" without a
    session right after its handshake and read its 401: the server has then
    ended their handshakes and has nothing of theirs left to do, so that
    what they send next waits for its choice. Each sends its ping at once:
    a first head is due within the handshake's time, which the handshakes
    of many others could outlast. A ping answered 503 waited longer than
    the loop lets a request wait for its turn (the machine held the server
    back); its connection is made again, a few times at most."""
    connections = []
    try:
        for source in sources:
            tls = tls_from(port, source)
            connections.append(tls)
            tls.sendall(request("/ping"))
        for i, source in enumerate(sources):
            statuses = read_statuses(connections[i], 1)
            for _ in range(SHED_RETRIES):
                if statuses != [503]:
                    break
                connections[i].close()
                connections[i] = tls_from(port, source)
                connections[i].sendall(request("/ping"))
                statuses = read_statuses(connections[i], 1)
            if statuses != [401]:
                raise AssertionError("the anonymous ping of connection %d of %d was answered %s, "
                                     "not 401" % (i + 1, len(connections), statuses))
    except BaseException:
        for tls in connections:
            tls.close()
        raise
    return connections


def head_size(message):
    return message.index(b"\r\n\r\n") + 4


def logged_in_connection(port, user, password, source="127.0.0.1"):
    """A TLS connection from |source| on which |user| logged in and sent a
    ping with its session: the server counts it as the user's. (socket,
    session)."""
    tls = tls_from(port, source)
    nonce = os.urandom(32).hex()
    digest = qb_e2e.sha256_hex("%s:%s:%s" % (user, password_hash(user, password), nonce))
    login = json.dumps({"user": user, "nonce": nonce, "auth": digest, "protocol": "2"})
    tls.sendall(request("/login", login.encode()))
    received = bytearray()
    while b"\r\n\r\n" not in received:
        received += tls.recv(65536)
    session = re.search(rb"\r\nAuth: session=([0-9a-f]+)", bytes(received)).group(1).decode()
    if read_statuses(tls, 1, received) != [200]:
        raise AssertionError("login of %s failed" % user)
    tls.sendall(request("/ping", session=session))
    if read_statuses(tls, 1) != [200]:
        raise AssertionError("ping of %s failed" % user)
    return tls, session


class UserFlood:
    """|count| connections of one user from |addresses|, each sending a ping
    with the user's |session| right after its handshake and then idle, from
    |threads| threads; each connection the server ends is opened again at
    once, until stopped. Counts the connections opened."""

    def __init__(self, port, session, addresses, count, threads=3):
        self.port, self.ping = port, request("/ping", session=session)
        self.addresses = addresses
        self.opened = 0
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(count // threads, i))
                        for i in range(threads)]
        for t in self.threads:
            t.start()

    def open(self, turn):
        """A new connection of the user (None once stopping)."""
        while not self.stopping.is_set():
            source = self.addresses[turn % len(self.addresses)]
            turn += 1
            try:
                tls = tls_from(self.port, source, timeout=WAIT_SECONDS)
            except (OSError, ssl.SSLError):
                continue  # ended in its handshake
            try:
                tls.sendall(self.ping)
                if read_statuses(tls, 1) == [200]:
                    with self.lock:
                        self.opened += 1
                    return tls
            except (OSError, ssl.SSLError):
                pass
            tls.close()
        return None

    def run(self, count, first):
        selector = selectors.DefaultSelector()
        turn = first
        for _ in range(count):
            tls = self.open(turn)
            turn += 1
            if tls is None:
                break
            selector.register(tls, selectors.EVENT_READ)
        while not self.stopping.is_set():
            for key, _ in selector.select(0.1):
                tls = key.fileobj
                try:
                    if tls.recv(65536):
                        continue
                except ssl.SSLWantReadError:
                    continue
                except (OSError, ssl.SSLError):
                    pass
                selector.unregister(tls)
                tls.close()
                fresh = self.open(turn)
                turn += 1
                if fresh is not None:
                    selector.register(fresh, selectors.EVENT_READ)
        for key in list(selector.get_map().values()):
            key.fileobj.close()

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join()


def listen_queues(port):
    """(Recv-Q, Send-Q) of each listening socket on |port|, as ss shows them:
    the connections waiting to be accepted, and the backlog."""
    out = subprocess.run(["ss", "-Hltn", "sport = :%d" % port], capture_output=True, text=True,
                         check=True).stdout
    return [(int(fields[1]), int(fields[2])) for fields in
            (line.split() for line in out.splitlines()) if fields and fields[0] == "LISTEN"]


def system_backlog():
    with open("/proc/sys/net/core/somaxconn") as f:
        return int(f.read())


# The connections of the burst that waits for a stopped server: more than
# the 511 + 1 that the old backlog held.
BURST = 700


class PlacesTest(AttackTest):
    """A server whose file limit leaves room for 32 connections; its log
    names the connections it ends for newcomers (level 5)."""

    SERVER_FILES = 256
    PLACES = 32
    # The flooding user's connections: more than twice the places.
    FLOOD = 72
    FLOOD_ADDRESSES = ["127.0.1.%d" % i for i in range(1, 9)]
    TRIES = 10

    @classmethod
    def setUpClass(cls):
        cls.home, cls.server, cls.port, cls.session = qb_e2e.start_admin_server(
            stored_documents.ADMIN_PASSWORD, config={"Logging": {"LogScreenLevel": 5}},
            preexec=file_limit(cls.SERVER_FILES))
        cls.made = 0
        cls.create_victim()

    def test_a_user_flooding_the_table_gives_up_its_own_places(self):
        self.assertIn("> Connections: at most %d (file limit %d)"
                      % (self.PLACES, self.SERVER_FILES), self.server.log())
        with Client(self.port, session=self.session) as c:
            self.assertEqual(c.post("/user/create", {
                "user": "flooder", "hash": password_hash("flooder", "flooder password")}).status,
                200)
        flooder = qb_e2e.login_session(self.port, "flooder", "flooder password")
        mark = len(self.server.log())
        evicted = r"Connection table full: closing a connection idle of a logged-in user \(127\.0\.1\."
        flood = UserFlood(self.port, flooder, self.FLOOD_ADDRESSES, self.FLOOD)
        try:
            # The table is full, and the user's newcomers push out its own.
            found = self.wait_log_count(evicted, self.FLOOD)
            self.assertGreaterEqual(len(found), self.FLOOD, self.server.log()[-3000:])
            before = len(re.findall(evicted, self.server.log()[mark:]))
            failures = []
            for _ in range(self.TRIES):
                try:
                    self.assert_victim_answered(timeout=WAIT_SECONDS)
                except (AssertionError, OSError, ssl.SSLError) as e:
                    failures.append(repr(e)[:200])
            log = self.server.log()[mark:]
        finally:
            flood.stop()
        self.assertEqual(failures, [])
        # Each of the other user's connections took a place of the flooding
        # user's, which went on flooding meanwhile.
        self.assertGreaterEqual(len(re.findall(evicted, log)) - before, self.TRIES)
        self.assertGreater(flood.opened, self.FLOOD + self.TRIES)
        # No connection of the other user's address was pushed out.
        self.assertEqual(re.findall(r"Connection table full: closing a connection [^(\n]*"
                                    r"\(127\.0\.0\.1:", log), [])


class OneLoopTest(AttackTest):
    """A server on one core, so with one loop, whose log lines (level 5) come
    in the order the loop did things."""

    @classmethod
    def setUpClass(cls):
        cls.home, cls.server, cls.port, cls.session = qb_e2e.start_admin_server(
            stored_documents.ADMIN_PASSWORD, config={"Logging": {"LogScreenLevel": 5}},
            preexec=both(file_limit(512), one_core()))
        cls.made = 0
        cls.create_victim()

    # Pings of the other user waiting while the gzip body is inflated: more
    # than the loop's turns over that body (16 MiB in slices of 256 KiB).
    PINGS = 100
    INFLATED = 16 * MIB

    def test_pings_go_on_while_a_gzip_body_inflates(self):
        pinger, victim_session = logged_in_connection(self.port, VICTIM, VICTIM_PASSWORD)
        inflater = tls_from(self.port, "127.0.0.1")
        try:
            inflater.sendall(request("/ping", session=self.session))
            self.assertEqual(read_statuses(inflater, 1), [200])
            # A note read whose JSON ends after 16 MiB of spaces, in 16 KiB.
            selector = json.dumps({"id": self.doc, "password": "", "note": self.note})
            json_body = selector[:-1].encode() + b" " * self.INFLATED + b"}"
            coded = gzip.compress(json_body, 9)
            self.assertLess(len(coded), 32 * 1024)
            big = request("/document/note", coded, session=self.session,
                          headers="Content-Encoding: gzip\r\n")
            head_size = big.index(b"\r\n\r\n") + 4
            mark = len(self.server.log())
            with stopped(self.server):
                inflater.sendall(big)
                pinger.sendall(request("/ping", session=victim_session) * self.PINGS)
                wait_delivered([inflater, pinger])
            self.assertEqual(read_statuses(inflater, 1), [200])
            self.assertEqual(read_statuses(pinger, self.PINGS), [200] * self.PINGS)
            log = self.server.wait_log("POST /document/note (admin)", WAIT_SECONDS)[mark:]
        finally:
            inflater.close()
            pinger.close()
        lines = log.splitlines()
        start = [i for i, line in enumerate(lines)
                 if re.search(r"got full HTTP header \(%d\)" % head_size, line)]
        end = [i for i, line in enumerate(lines) if line.endswith(" POST /document/note (admin)")]
        self.assertEqual((len(start), len(end)), (1, 1), log[-3000:])
        between = sum(1 for line in lines[start[0]:end[0]] if line.endswith(" POST /ping (victim)"))
        # About one a turn: 64 turns over the body.
        self.assertGreaterEqual(between, 32, "pings answered while the body was inflated")

    ANONYMOUS = 63  # with the logged-in one, what one wait for events returns
    NAME_BYTES = 60000

    def test_a_logged_in_request_goes_before_earlier_anonymous_ones(self):
        reader, session = logged_in_connection(self.port, VICTIM, VICTIM_PASSWORD)
        note = request("/document/note", json.dumps(
            {"id": self.doc, "password": "", "note": self.note}).encode(), session=session)
        anonymous = []
        try:
            reader.sendall(note)  # the document is open
            self.assertEqual(read_statuses(reader, 1), [200])
            anonymous = settled(self.port,
                                ["127.0.2.%d" % (i + 1) for i in range(self.ANONYMOUS)])
            login = request("/login", json.dumps({
                "user": "u" * self.NAME_BYTES, "nonce": "ab" * 32, "auth": "cd" * 32,
                "protocol": "2"}).encode())
            mark = len(self.server.log())
            with stopped(self.server):
                for tls in anonymous:
                    tls.sendall(login)
                reader.sendall(note)
                wait_delivered(anonymous + [reader])
            self.assertEqual(read_statuses(reader, 1), [200])
            for tls in anonymous:
                self.assertEqual(read_statuses(tls, 1), [401])
            log = self.server.log()[mark:]
        finally:
            reader.close()
            for tls in anonymous:
                tls.close()
        lines = log.splitlines()
        read = [i for i, line in enumerate(lines) if line.endswith(" POST /document/note (victim)")]
        self.assertEqual(len(read), 1, log[-3000:])
        logins = sum(1 for line in lines[:read[0]]
                     if "got full HTTP header (%d)" % head_size(login) in line)
        self.assertEqual(logins, 0, "logins read before the logged-in request")

    def test_an_address_takes_its_turn_beside_a_flooding_one(self):
        """Anonymous connections go an address at a time: a login from one
        address is read after at most one of 63 that another address's
        connections sent first (it used to wait for all of them)."""
        flood = settled(self.port, ["127.0.3.1"] * self.ANONYMOUS)
        newcomer = settled(self.port, ["127.0.3.2"])[0]
        login = json.dumps({"user": "u" * self.NAME_BYTES, "nonce": "ab" * 32,
                            "auth": "cd" * 32, "protocol": "2"}).encode()
        # A header of its own gives the newcomer's head a size of its own.
        own = request("/login", login, headers="X-Newcomer: 1\r\n")
        own_head = head_size(own)
        flood_head = head_size(request("/login", login))
        try:
            mark = len(self.server.log())
            with stopped(self.server):
                for tls in flood:
                    tls.sendall(request("/login", login))
                newcomer.sendall(own)
                wait_delivered(flood + [newcomer])
            self.assertEqual(read_statuses(newcomer, 1), [401])
            for tls in flood:
                self.assertEqual(read_statuses(tls, 1), [401])
            log = self.server.log()[mark:]
        finally:
            newcomer.close()
            for tls in flood:
                tls.close()
        heads = [line for line in log.splitlines()
                 if re.search(r"got full HTTP header \((%d|%d)\)" % (own_head, flood_head), line)]
        own_lines = [i for i, line in enumerate(heads)
                     if "got full HTTP header (%d)" % own_head in line]
        self.assertEqual(len(own_lines), 1, log[-3000:])
        self.assertLessEqual(own_lines[0], 1, "the flood's heads read before the newcomer's")


class BacklogTest(AttackTest):
    """A server whose file limit leaves room for 32 connections."""

    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        needed = BURST + 200
        if hard != resource.RLIM_INFINITY and hard < needed:
            raise unittest.SkipTest("file limit %d below %d" % (hard, needed))
        if soft != resource.RLIM_INFINITY and soft < needed:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
        cls.home, cls.server, cls.port, cls.session = qb_e2e.start_admin_server(
            stored_documents.ADMIN_PASSWORD, preexec=file_limit(256))
        cls.made = 0
        cls.create_victim()

    def test_a_burst_waits_in_the_listeners_queue(self):
        backlog = system_backlog()
        if backlog <= 512:
            raise unittest.SkipTest("the system's maximum backlog is %d" % backlog)
        queues = listen_queues(self.port)
        self.assertTrue(queues)
        self.assertEqual([sent for _, sent in queues], [backlog] * len(queues))

        # While the server accepts nothing, a burst of connections that each
        # send the first byte of a TLS hello waits in the kernel's queue,
        # none of it dropped.
        burst = min(BURST, backlog)
        selector = selectors.DefaultSelector()
        sockets = []
        try:
            with stopped(self.server):
                for _ in range(burst):
                    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    sockets.append(s)
                    s.bind(("127.0.0.2", 0))
                    s.setblocking(False)
                    s.connect_ex(("127.0.0.1", self.port))
                    selector.register(s, selectors.EVENT_WRITE)
                deadline = time.monotonic() + WAIT_SECONDS / 3
                queued = 0
                while time.monotonic() < deadline:
                    for key, _ in selector.select(0.1):
                        s = key.fileobj
                        selector.unregister(s)
                        if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                            s.send(b"\x16")
                    queued = sum(waiting for waiting, _ in listen_queues(self.port))
                    if queued >= burst:
                        break
                self.assertEqual(queued, burst, "connections queued while the server was stopped")
            self.assert_victim_answered(timeout=WAIT_SECONDS)
        finally:
            selector.close()
            for s in sockets:
                s.close()


if __name__ == "__main__":
    stored_documents.main()
