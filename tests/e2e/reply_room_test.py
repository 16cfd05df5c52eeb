"""Room for replies, end to end: a reply that finds no room waits for some
while the account that holds it all is squeezed, so another user's read is
answered 200 beside one account's slow readers; and large replies are built
only in memory taken for them first, within the budget of bodies in memory,
whatever many are asked for at once. The server logs at level 5 what each
reply holds, in the order it takes and gives it; the tests read that order,
never the time."""

import json
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

import qb_e2e
from qb_e2e import Client, Home, Server, login_session, password_hash

MIB = 1 << 20
DISK_BYTES = 192 * MIB
ADMIN_PASSWORD = "e2e admin password"
MAKE_DOCUMENT = None  # from --make-document
# What the server logs (level 5) for a reply: its memory to be built in, its
# room while it waits for its reader, a wait for that room, a refusal, and
# each reply it sends.
BUILT_IN = re.compile(r"Reply of (\d+) bytes has memory to be built in \(socket: (\d+)\)")
HOLDS = re.compile(r"Reply of (\d+) bytes holds room in (memory|the temporary folder) "
                   r"\(socket: (\d+)\)")
PLACE_WAIT = "waits for room to wait for its reader"
NO_ROOM = "found no room in memory or the temporary folder"
SENDING = "-- Sending reply of"


def make_note_document(folder, name):
    """A ".qbd" of one note; its path."""
    path = os.path.join(folder, name + ".qbd")
    subprocess.run([MAKE_DOCUMENT, path, "1"], check=True, capture_output=True)
    return path


def store_note(port, session, path, name, text_bytes):
    """Stores |path| as a new document of the session's user, its note's
    text made |text_bytes| letters; the selector of its note."""
    with Client(port, session=session, timeout=300) as c:
        doc = c.post("/document/create", {"name": name + ".qbd", "uid": name,
                                          "title": name}).json()["id"]
        with open(path, "rb") as f:
            assert c.request("PUT", "/document/upload/%d" % doc, f.read()).status == 201
        tree = c.post("/document/tree", {"id": doc, "password": ""}).json()
        selector = {"id": doc, "password": "", "note": tree["notes"][0]["id"]}
        html = c.post("/document/note", selector).body.decode()
        data = re.sub(r"Text of note \d+\.", "x" * text_bytes, html, count=1)
        assert len(data) > text_bytes
        assert c.post("/document/note/write", dict(selector, data=data)).status == 200
        return selector


def note_request(session, selector):
    body = json.dumps(selector).encode()
    return (b"POST /document/note HTTP/1.1\r\nHost: x\r\nAuth: session=%s\r\n"
            b"Content-Length: %d\r\n\r\n" % (session.encode(), len(body))) + body


def slow_reader(port, session, selector):
    """A connection that asks for the note and reads none of the reply yet."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(300)
    raw.connect(("127.0.0.1", port))
    tls = qb_e2e.client_context().wrap_socket(raw)
    tls.sendall(note_request(session, selector))
    return tls


class Trickle:
    """Slow readers that keep the minimum pace a reply must keep (1 KiB/s
    over its window) however late they are scheduled: each takes what its
    rate owes it since it started, RATE bytes a second, and no more. Below
    the squeezed rate (4 KiB/s over 2 s), so the holder of the room is cut
    once another waits for it."""

    RATE = 2048

    def __init__(self):
        self.readers = []  # [tls, start, bytes taken]
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.pump)
        self.thread.start()

    def add(self, tls):
        tls.setblocking(False)
        with self.lock:
            self.readers.append([tls, time.monotonic(), 0])

    def pump(self):
        while not self.stop.wait(0.1):
            with self.lock:
                for reader in self.readers:
                    self.take(reader)

    def take(self, reader):
        tls, start, taken = reader
        owed = int((time.monotonic() - start) * self.RATE) - taken
        while tls.fileno() >= 0 and owed > 0:
            try:
                data = tls.recv(min(owed, 16384))
            except ssl.SSLWantReadError:
                break
            except OSError:
                data = b""
            if not data:  # cut, or the reply is whole
                tls.close()
                break
            owed -= len(data)
            reader[2] += len(data)

    def close(self):
        self.stop.set()
        self.thread.join()
        for tls, _, _ in self.readers:
            tls.close()


def read_note(port, session, selector):
    """(status, body length) of a read of the note on a new connection."""
    with Client(port, session=session, timeout=300) as c:
        reply = c.post("/document/note", selector)
        return reply.status, len(reply.body)


def create_users(port, admin, users):
    with Client(port, session=admin) as c:
        for user in users:
            reply = c.post("/user/create", {"user": user, "hash": password_hash(user, user)})
            assert reply.status == 200, reply.status


def log_once_done(server, mark, route, count):
    """The log from |mark| once it tells that |count| replies of |route|
    were sent whole: a handler's lines reach the log before its reply's end,
    but after its client may have the reply."""
    done = "== Request [%s] done" % route
    deadline = time.monotonic() + 120
    while True:
        log = server.log()[mark:]
        if log.count(done) >= count or time.monotonic() > deadline:
            return log
        time.sleep(0.05)


class SlowReadersTest(unittest.TestCase):
    """A server whose temporary folder is on a 192 MiB tmpfs (skipped where
    mounting is not allowed): room for replies in files is some 128 MiB."""

    HELD_NOTE = 7 * 1000 * 1000
    OTHER_NOTE = HELD_NOTE  # none of its size fits beside the held ones

    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        os.makedirs(cls.home.data_dir)
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0700" % DISK_BYTES,
                                 "tmpfs", cls.home.data_dir], capture_output=True, text=True)
        if result.returncode != 0:
            cls.home.remove()
            raise unittest.SkipTest("cannot mount a tmpfs here: " + result.stderr.strip())
        cls.home.write_config({
            "Security": {"DefaultAdminHash": password_hash("admin", ADMIN_PASSWORD)},
            "Logging": {"LogScreenLevel": 5},
        })
        cls.server = Server(cls.home, ["--port", "0"])
        cls.port = cls.server.wait_listening()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.kill()
        finally:
            subprocess.run(["umount", "-l", cls.home.data_dir])
            cls.home.remove()

    def hold_all_the_room(self, session, selector):
        """Slow readers of the account, kept at the pace a reply must keep,
        until a reply of theirs finds no room: the readers."""
        readers = Trickle()
        for _ in range(64):
            log = self.server.log()
            sent, stuck = log.count(SENDING), log.count(PLACE_WAIT) + log.count(NO_ROOM)
            readers.add(slow_reader(self.port, session, selector))
            deadline = time.monotonic() + 300
            while True:
                log = self.server.log()
                if log.count(PLACE_WAIT) + log.count(NO_ROOM) > stuck:
                    return readers
                if log.count(SENDING) > sent:
                    break
                if time.monotonic() > deadline:
                    readers.close()
                    self.fail("a reply neither sent nor waiting")
                time.sleep(0.05)
        readers.close()
        self.fail("the slow readers took more than the disk")

    def test_another_users_read_waits_for_the_room_slow_readers_hold(self):
        admin = login_session(self.port, "admin", ADMIN_PASSWORD)
        create_users(self.port, admin, ["mallory", "alice"])
        mallory = login_session(self.port, "mallory", "mallory")
        alice = login_session(self.port, "alice", "alice")
        path = make_note_document(self.home.root, "note")
        held = store_note(self.port, mallory, path, "held", self.HELD_NOTE)
        other = store_note(self.port, alice, path, "other", self.OTHER_NOTE)
        readers = self.hold_all_the_room(mallory, held)
        try:
            status, size = read_note(self.port, alice, other)
        finally:
            readers.close()
        self.assertEqual(status, 200, self.server.log()[-3000:])
        self.assertGreater(size, self.OTHER_NOTE)


class BuiltInRoomTest(unittest.TestCase):
    """A server with documents up to 1 GiB open, logging at level 5."""

    USERS = 8
    CONNECTIONS = 2
    NOTE = 20 * 1000 * 1000  # counted 80 MB to build: a few at once
    BODY_BUDGET = 256 * MIB

    @classmethod
    def setUpClass(cls):
        cls.home, cls.server, cls.port, cls.admin = qb_e2e.start_admin_server(
            ADMIN_PASSWORD, config={"Logging": {"LogScreenLevel": 5},
                                    "Service": {"MaxOpenDocumentBytes": str(1 << 30)}})

    @classmethod
    def tearDownClass(cls):
        qb_e2e.stop_server(cls.server, cls.home)

    def test_large_replies_are_built_only_in_memory_taken_first(self):
        users = ["reader%d" % i for i in range(self.USERS)]
        create_users(self.port, self.admin, users)
        path = make_note_document(self.home.root, "note")
        reads = []
        for user in users:
            session = login_session(self.port, user, user)
            reads += [(session, store_note(self.port, session, path, user, self.NOTE))] * \
                self.CONNECTIONS
        mark = len(self.server.log())
        results = [None] * len(reads)

        def read(i):
            results[i] = read_note(self.port, *reads[i])

        threads = [threading.Thread(target=read, args=(i,)) for i in range(len(reads))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # A read that waits longer than a body may (30 s, on a slow build) is
        # refused; none fails otherwise, and the first in line is answered.
        statuses = [r[0] for r in results]
        self.assertLessEqual(set(statuses), {200, 503})
        self.assertIn(200, statuses)
        log = log_once_done(self.server, mark, "/document/note", statuses.count(200))
        # Every reply took its memory before it was built, and gave it back
        # once placed; never more than the budget at once. A read that took
        # it again (after waiting for the document) holds only the last.
        events = sorted([(m.start(), int(m.group(1)), m.group(2)) for m in BUILT_IN.finditer(log)]
                        + [(m.start(), 0, m.group(3)) for m in HOLDS.finditer(log)])
        building, held, most, placed = {}, 0, 0, []
        for _, size, sock in events:
            held -= building.pop(sock, 0)
            if size > 0:
                building[sock] = size
                held += size
            else:
                placed.append(sock)
            most = max(most, held)
        self.assertEqual((len(placed), building), (statuses.count(200), {}))
        self.assertLessEqual(most, self.BODY_BUDGET)


class WholeDocumentRepliesRoomTest(unittest.TestCase):
    """A document's tree and a branch with a large note are built within
    memory taken first as they grow (or counted before), as a note is; a
    small document's tree takes none and never waits."""

    NOTES = 20000
    NOTE_TEXT = 3 * 1000 * 1000

    @classmethod
    def setUpClass(cls):
        cls.home, cls.server, cls.port, cls.admin = qb_e2e.start_admin_server(
            ADMIN_PASSWORD, config={"Logging": {"LogScreenLevel": 5}})

    @classmethod
    def tearDownClass(cls):
        qb_e2e.stop_server(cls.server, cls.home)

    def read(self, session, route, body):
        """(body length, log lines of the read): one read at a time."""
        mark = len(self.server.log())
        with Client(self.port, session=session, timeout=300) as c:
            reply = c.post(route, body)
            self.assertEqual(reply.status, 200)
            size = len(reply.body)
        return size, log_once_done(self.server, mark, route, 1)

    def test_a_tree_and_a_branch_are_built_in_memory_taken_first(self):
        create_users(self.port, self.admin, ["outliner"])
        session = login_session(self.port, "outliner", "outliner")
        path = os.path.join(self.home.root, "large.qbd")
        subprocess.run([MAKE_DOCUMENT, path, str(self.NOTES)], check=True, capture_output=True)
        selector = store_note(self.port, session, path, "large", self.NOTE_TEXT)
        small = store_note(self.port, session, make_note_document(self.home.root, "small"),
                           "small", 10)
        document = {"id": selector["id"], "password": ""}
        cases = [("/document/tree", document, 2 * MIB),
                 ("/document/branch", selector, self.NOTE_TEXT)]
        for route, body, least in cases:
            with self.subTest(route=route):
                size, log = self.read(session, route, body)
                self.assertGreater(size, least)
                built = [int(m.group(1)) for m in BUILT_IN.finditer(log)]
                self.assertTrue(built, log[-2000:])
                # The room held when it was done covers the whole text.
                self.assertGreaterEqual(built[-1], size)
                self.assertNotIn("waits for memory to be built in", log)
        size, log = self.read(session, "/document/tree", {"id": small["id"], "password": ""})
        self.assertLess(size, 16 * 1024)
        self.assertEqual(BUILT_IN.findall(log), [])
        self.assertNotIn("waits for memory", log)


if __name__ == "__main__":
    if "--make-document" in sys.argv:
        i = sys.argv.index("--make-document")
        MAKE_DOCUMENT = os.path.abspath(sys.argv[i + 1])
        del sys.argv[i: i + 2]
    qb_e2e.main()
