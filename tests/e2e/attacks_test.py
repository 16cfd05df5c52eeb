"""QbSyncServer under attacks that try to hold it for everyone, end to end.
During each attack another user logs in on a new connection and reads a
note, and must be answered:
- fifteen uploads of one user that trickle a byte every few seconds (they
  held every handler slot, and the login was dropped unanswered);
- one body of 270 MiB of which 262 MiB come at once and then a byte every
  few seconds (it held the whole body budget, and the login was answered
  408 after the body gap).
The speeds live in bench/attack_connections_bench.sh; these tests only ask
that the other user is answered."""

import re
import threading
import time

import qb_e2e
import stored_documents
from qb_e2e import Client, password_hash
from server_load_test import tls_socket
from stored_documents import StoredDocumentsTest

VICTIM = "victim"
VICTIM_PASSWORD = "victim password"
# Seconds between the bytes of a trickled body: well within the 30 s gap.
TRICKLE_SECONDS = 2.0
MIB = 1 << 20


class Trickle:
    """Connections that each send a request head and the first bytes of its
    body, then one byte every TRICKLE_SECONDS until stopped."""

    def __init__(self, port, heads_and_starts):
        self.sockets = []
        for head, start in heads_and_starts:
            tls = tls_socket(port, timeout=120)
            tls.sendall(head)
            tls.sendall(start)
            self.sockets.append(tls)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stopped.wait(TRICKLE_SECONDS):
            for tls in self.sockets:
                try:
                    tls.sendall(b" ")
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
        with Client(cls.port, session=cls.session) as c:
            reply = c.post("/user/create", {"user": VICTIM,
                                            "hash": password_hash(VICTIM, VICTIM_PASSWORD)})
            if reply.status != 200:
                raise AssertionError("user not created: %d" % reply.status)

    def setUp(self):
        if not hasattr(type(self), "doc"):
            doc = self.store(".qbd", self.make_file(".qbd", 5))
            tree = self.client().post("/document/tree", {"id": doc, "password": ""}).json()
            type(self).doc = doc
            type(self).note = tree["notes"][0]["id"]

    def assert_victim_answered(self):
        """The other user logs in on a new connection and reads a note."""
        with Client(self.port, timeout=120) as c:
            login = c.login(VICTIM, VICTIM_PASSWORD)
            self.assertEqual(login.status, 200)
            note = c.post("/document/note", {"id": self.doc, "password": "", "note": self.note},
                          session=login.session)
            self.assertEqual(note.status, 200)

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
        length = 270 * MIB
        start = b'{"id":%d,"password":"","note":"' % self.doc
        start += b"a" * (262 * MIB - len(start))
        head = ("POST /document/note HTTP/1.1\r\nAuth: session=%s\r\nContent-Length: %d\r\n\r\n"
                % (self.session, length)).encode()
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


if __name__ == "__main__":
    stored_documents.main()
