"""A long handler of one user does not hold another user's requests for its
whole run, end to end, on a server of one core (so with one token for the
handlers). One user runs one long handler at a time: a note write of a
large body, reads of a large note with and without gzip, the tree of a
document of many notes, a compare over it, and a write and read of a large
note of an SQLite document. Meanwhile the other user, logged in, sends
"/document/properties" requests one after another on its connection (a
route that always runs on a worker, never on the loop without a token),
starting once the long request is wholly in the server's socket. The long
reply's head comes only after its handler ended; the other user's replies
that came before it are counted, never a time. A handler that held the only
token to its end (no safe point, no hand-off) let through only the few taken
before it started. (The gzip coder and the tree's loop over its notes have
safe points of their own; the other handlers here reach none, so they take
turns by the hand-off of a token held too long.)"""

import json
import re
import threading
import time

import qb_e2e
import stored_documents
from attacks_test import tls_from
from qb_e2e import Client, password_hash
from shares_test import logged_in_connection, one_core, read_statuses, request, wait_delivered

MIB = 1 << 20
OTHER = "other"
OTHER_PASSWORD = "other password"
# Each long request takes seconds of the sanitizer build on one core; the
# other user's requests take milliseconds each.
NOTE_BYTES = 12 * MIB
TREE_NOTES = 100000
# Replies of the other user before the long one's head: a handler that keeps
# the token to its end lets through only those taken before it started (a
# few while the server still reads a large body that its socket holds);
# handlers that take turns let through hundreds.
FEW = 20
# Failure bound of a long request (its handler and its reply).
LONG_SECONDS = 600


def read_reply(tls, on_head):
    """Reads one reply on the blocking |tls|: calls on_head() as soon as its
    head is whole, then reads its body (Content-Length); its status."""
    received = bytearray()
    while b"\r\n\r\n" not in received:
        piece = tls.recv(1 << 20)
        if not piece:
            raise ConnectionError("closed before the reply's head")
        received += piece
    on_head()
    end = received.index(b"\r\n\r\n")
    head = bytes(received[:end])
    match = re.search(rb"\r\ncontent-length: *(\d+)", head, re.IGNORECASE)
    if not match:
        raise AssertionError("reply without Content-Length: %r" % head)
    left = end + 4 + int(match.group(1)) - len(received)
    while left > 0:
        piece = tls.recv(min(left, 1 << 20))
        if not piece:
            raise ConnectionError("closed with %d bytes of the body left" % left)
        left -= len(piece)
    return int(head.split(b" ")[1])


class HandlerSlicesTest(stored_documents.StoredDocumentsTest):
    """A server on one core, with a large note (in a ".qbd" and a ".qbdb"),
    a document of many notes, and another user with a small document."""

    @classmethod
    def setUpClass(cls):
        cls.home, cls.server, cls.port, cls.session = qb_e2e.start_admin_server(
            stored_documents.ADMIN_PASSWORD, preexec=one_core())
        cls.made = 0
        with Client(cls.port, session=cls.session) as c:
            reply = c.post("/user/create", {"user": OTHER,
                                            "hash": password_hash(OTHER, OTHER_PASSWORD)})
            if reply.status != 200:
                raise AssertionError("user not created: %d" % reply.status)

    def setUp(self):
        if "big" in vars(type(self)):  # the fixtures are the class's
            return
        cls = type(self)
        cls.big = {}
        for extension in (".qbd", ".qbdb"):
            doc = self.store(extension, self.make_file(extension, 1))
            cls.big[extension] = self.large_note(doc)
        many = self.store(".qbd", self.make_file(".qbd", TREE_NOTES))
        cls.many = {"id": many, "password": ""}
        c = Client(self.port, session=self.session, timeout=LONG_SECONDS)
        self.addCleanup(c.close)
        tree = c.post("/document/tree", cls.many)
        self.assertEqual(tree.status, 200)
        tree = tree.json()
        self.assertEqual(len(tree["notes"]), TREE_NOTES)
        cls.compare = dict(cls.many, title=tree["title"], notes=tree["notes"], props_modified=0,
                           read_only=False, bookmarks_hash=0, custom_props_hash=0)
        cls.other_tls, cls.other_session = logged_in_connection(self.port, OTHER, OTHER_PASSWORD)
        with Client(self.port, session=cls.other_session) as o:
            reply = o.post("/document/create", {"name": "small.qbd", "uid": "s", "title": "s"})
            self.assertEqual(reply.status, 200)
            small = reply.json()["id"]
            upload = o.request("PUT", "/document/upload/%d" % small, self.make_file(".qbd", 3))
            self.assertEqual(upload.status, 201)
        cls.properties = request("/document/properties",
                                 json.dumps({"id": small, "password": ""}).encode(),
                                 session=cls.other_session)
        # Opens the small document: each request of the cases is then short.
        cls.other_tls.sendall(cls.properties)
        self.assertEqual(read_statuses(cls.other_tls, 1), [200])

    @classmethod
    def tearDownClass(cls):
        if "other_tls" in vars(cls):
            cls.other_tls.close()
        super().tearDownClass()

    def large_note(self, doc):
        """Makes the text of |doc|'s first note NOTE_BYTES letters; the
        note's selector and its HTML."""
        c = Client(self.port, session=self.session, timeout=LONG_SECONDS)
        self.addCleanup(c.close)
        tree = c.post("/document/tree", {"id": doc, "password": ""}).json()
        selector = {"id": doc, "password": "", "note": tree["notes"][0]["id"]}
        html = c.post("/document/note", selector).body.decode()
        html, found = re.subn(r"Text of note \d+\.", "x" * NOTE_BYTES, html, count=1)
        self.assertEqual(found, 1, html[:2000])
        self.assertEqual(c.post("/document/note/write", dict(selector, data=html)).status, 200)
        return selector, html

    def cases(self):
        """(name, path, body, extra head lines) of each long request."""
        cases = []
        for extension in (".qbd", ".qbdb"):
            selector, html = self.big[extension]
            # Another text of the same size, so that the write changes it.
            written = html.replace("xxxx", "yxxx", 1)
            cases.append((extension + " note write", "/document/note/write",
                          dict(selector, data=written), ""))
            cases.append((extension + " note read", "/document/note", selector, ""))
            cases.append((extension + " note read, gzip", "/document/note", selector,
                          "Accept-Encoding: gzip\r\n"))
        cases.append(("tree", "/document/tree", self.many, ""))
        cases.append(("compare", "/document/compare", self.compare, ""))
        return cases

    def test_another_users_requests_go_on_beside_a_long_handler(self):
        for name, path, body, headers in self.cases():
            with self.subTest(name):
                long_request = request(path, json.dumps(body).encode(), session=self.session,
                                       headers=headers)
                status, before, served = self.run_beside(long_request)
                self.assertEqual(status, 200, self.server.log()[-3000:])
                self.assertEqual(served, [200] * len(served))
                self.assertGreaterEqual(
                    before, FEW, "%s: %d of the other user's requests answered before the long "
                    "reply's head (%d in all)" % (name, before, len(served)))

    def run_beside(self, long_request):
        """Sends |long_request| on a connection of its own; once the server's
        socket holds all of it, the other user sends its requests one after
        another until the long reply's head has come. (status of the long
        reply, the other user's replies before its head, the statuses of
        all the other user's replies)."""
        tls = tls_from(self.port, "127.0.0.1", timeout=LONG_SECONDS)
        headed = threading.Event()
        served = []
        result = {}

        def on_head():
            result["before"] = len(served)
            headed.set()

        def read_long():
            try:
                result["status"] = read_reply(tls, on_head)
            except BaseException as error:
                result["error"] = error
                headed.set()

        reader = None
        try:
            tls.sendall(long_request)
            wait_delivered([tls])
            reader = threading.Thread(target=read_long)
            reader.start()
            deadline = time.monotonic() + LONG_SECONDS
            while not headed.is_set():
                self.assertLess(time.monotonic(), deadline, "the long reply never came")
                self.other_tls.sendall(self.properties)
                served += read_statuses(self.other_tls, 1)
            reader.join(LONG_SECONDS)
            self.assertFalse(reader.is_alive(), "the long reply's body never came")
        finally:
            tls.close()
            if reader is not None:
                reader.join()
        if "error" in result:
            raise result["error"]
        return result["status"], result["before"], served


if __name__ == "__main__":
    stored_documents.main()
