"""Many clients on many documents at once, end to end: nothing a client was
told is written gets lost while twenty clients read, write, move, attach,
compare, download, upload over and delete on documents of all five formats;
a slow first load of one document does not hold a request on another; and a
server with a low limit on open files opens far more documents than the
limit, one after another, and still lets new clients in."""

import base64
import json
import os
import random
import resource
import sqlite3
import threading
import time

import qb_e2e
import stored_documents
from qb_e2e import Client
from connections_test import read_large_reply, tcp_queues
from server_load_test import tls_socket
from stored_documents import ADMIN_PASSWORD, StoredDocumentsTest

FORMATS = [(".qbd", ""), (".qbe", "enc pass"), (".qbz", ""), (".qbdb", ""), (".qbde", "db pass")]
CLIENTS = 20
# Steps each client takes (about 20 s of them on a loaded 8-core machine): a
# fixed amount of work, whatever the machine's speed, so that each client's
# seeded choices, and so every kind of request, come every run.
STEPS = 120
BATCH = 4  # requests a client sends on one connection
NOTES = 60  # Notes 0-9 top-level, 10-59 under Notes 0-4; 5-59 have no children


def note_ids(tree):
    return {n["title"]: n["id"] for n in tree["notes"]}


def open_store_files(pid):
    """The stored files the server |pid| has open."""
    fd_dir = "/proc/%d/fd" % pid
    names = []
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue  # closed meanwhile
        if "/sync/" in target:
            names.append(target)
    return names


class Workload:
    """What the clients were told was done (answered 200) on each document,
    and every reply that was not what it had to be."""

    def __init__(self):
        self.lock = threading.Lock()  # guards everything below
        self.failures = []
        self.texts = {}  # (doc, note ID) -> the marker of its last write
        self.parents = {}  # (doc, note ID) -> its parent after its last move
        self.attachments = {}  # (doc, note ID) -> titles of attachments added
        self.deleted_at = {}  # churn doc -> when its deletion was sent
        self.counts = {}

    def fail(self, what):
        with self.lock:
            self.failures.append(what)

    def count(self, op):
        with self.lock:
            self.counts[op] = self.counts.get(op, 0) + 1


class ManyClientsTest(StoredDocumentsTest):
    def ok(self, reply, what):
        self.assertEqual(reply.status, 200, "%s: %d\n%s" % (what, reply.status,
                                                            self.server.log()[-3000:]))
        return reply

    def test_twenty_clients_lose_nothing(self):
        # Ten documents, two of each format, that only take changes, and one
        # of each format that is also uploaded over and deleted.
        made = {ext: self.make_file(ext, NOTES, pw) for ext, pw in FORMATS}
        docs = []
        for ext, pw in FORMATS * 2:
            docs.append({"id": self.store(ext, made[ext]), "ext": ext, "password": pw})
        churn = [{"id": self.store(ext, made[ext]), "ext": ext, "password": pw, "bytes": made[ext]}
                 for ext, pw in FORMATS]
        c = self.client()
        for doc in docs + churn:
            sel = {"id": doc["id"], "password": doc["password"]}
            doc["sel"] = sel
            tree = self.ok(c.post("/document/tree", sel), "tree").json()
            doc["ids"] = note_ids(tree)
            doc["pids"] = {n["id"]: n["pid"] for n in tree["notes"]}
        work = Workload()
        threads = [threading.Thread(target=self.client_run, args=(i, docs, churn, work))
                   for i in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(work.failures, [], self.server.log()[-3000:])
        for op in ("read", "write", "move", "attach", "compare", "download"):
            self.assertGreater(work.counts.get(op, 0), 0, work.counts)

        for doc in docs:
            with self.subTest(doc["ext"], id=doc["id"]):
                self.check_stored(c, doc, work)
        # A churn document that is still there loads whole.
        for doc in churn:
            if doc["id"] not in work.deleted_at:
                self.ok(c.post("/document/tree", doc["sel"]), "churn tree")

    def client_run(self, i, docs, churn, work):
        try:
            self.client_steps(i, docs, churn, work)
        except Exception as e:  # a reset connection or a reply that is no JSON
            work.fail("client %d: %r" % (i, e))

    def client_steps(self, i, docs, churn, work):
        rng = random.Random(i)
        doc = docs[i % len(docs)]
        sel = doc["sel"]
        # The notes this client alone writes, moves and attaches to: every
        # other child note of Notes 0-4.
        own = [doc["ids"]["Note %d" % n] for n in range(10 + i // len(docs), NOTES, 2)]
        parent_of = {}
        templates = {}
        k = 0
        while k < STEPS:
            # A few requests a connection: more clients than the server has
            # connection threads, so each one gives its place up now and then.
            with Client(self.port, session=self.session) as c:
                for _ in range(BATCH):
                    k += 1
                    self.client_step(c, i, k, rng, doc, sel, own, parent_of, templates, churn,
                                     work)

    def client_step(self, c, i, k, rng, doc, sel, own, parent_of, templates, churn, work):
        op = rng.choice(["read", "read", "write", "write", "move", "attach", "compare",
                         "download", "churn"])
        note = rng.choice(own)
        key = (doc["id"], note)
        if op == "read":
            reply = c.post("/document/note", dict(sel, note=rng.choice(list(doc["ids"].values()))))
            self.expect(work, reply, (200,), "read", doc)
        elif op == "write":
            if note not in templates:
                reply = c.post("/document/note", dict(sel, note=note))
                if not self.expect(work, reply, (200,), "read", doc):
                    return
                templates[note] = reply.body.decode("utf-8")
            title = next(t for t, n in doc["ids"].items() if n == note)
            marker = "client %d write %d." % (i, k)
            data = templates[note].replace("Text of note %s." % title[5:], marker)
            reply = c.post("/document/note/write", dict(sel, note=note, data=data))
            if self.expect(work, reply, (200,), "write", doc):
                with work.lock:
                    work.texts[key] = marker
        elif op == "move":
            current = parent_of.get(note, doc["pids"][note])
            choices = [doc["ids"]["Note %d" % p] for p in range(10)]
            parent = rng.choice([p for p in choices if p != current])
            reply = c.post("/document/note/move", dict(sel, note=note, pid=parent, pos=0))
            if self.expect(work, reply, (200,), "move", doc):
                parent_of[note] = parent
                with work.lock:
                    work.parents[key] = parent
        elif op == "attach":
            title = "c%d-%d.txt" % (i, k)
            body = dict(sel, note=note, pos=0, title=title, created=1700000000, size=5,
                        hash="h%d" % k, data=base64.b64encode(b"bytes").decode(),
                        code="code-%d-%d" % (i, k))
            reply = c.post("/document/note/attachment/create", body)
            if self.expect(work, reply, (200,), "attach", doc):
                with work.lock:
                    work.attachments.setdefault(key, []).append(title)
        elif op == "compare":
            reply = c.post("/document/tree", sel)
            if self.expect(work, reply, (200,), "tree", doc):
                tree = reply.json()
                body = dict(sel, title=tree["title"], notes=tree["notes"], props_modified=0,
                            read_only=False, bookmarks_hash=0, custom_props_hash=0)
                self.expect(work, c.post("/document/compare", body), (200,), "compare", doc)
        elif op == "download":
            reply = c.post("/document/download", {"id": doc["id"]})
            if self.expect(work, reply, (200,), "download", doc) and not reply.body:
                work.fail("download of %d: empty" % doc["id"])
        else:
            self.churn_step(c, k, rng, churn, work)

    def churn_step(self, c, k, rng, churn, work):
        doc = rng.choice(churn)
        sent = time.monotonic()
        # One deletion per churn document, in the run's last quarter.
        if k > STEPS * 3 // 4 and rng.random() < 0.2:
            with work.lock:
                first = doc["id"] not in work.deleted_at
                if first:
                    work.deleted_at[doc["id"]] = sent
            if first:
                self.expect(work, c.post("/document/delete", {"id": doc["id"]}), (200,),
                            "delete", doc)
                return
        step = rng.choice(["upload", "tree", "write"])
        if step == "upload":
            reply = c.request("PUT", "/document/upload/%d" % doc["id"], doc["bytes"])
            ok = (201,)
        elif step == "tree":
            reply = c.post("/document/tree", doc["sel"])
            ok = (200,)
        else:
            note = doc["ids"]["Note %d" % rng.randrange(NOTES)]
            reply = c.post("/document/note/rename", dict(doc["sel"], note=note, title="renamed"))
            ok = (200,)
        if reply.status == 500:
            # Only a document deleted before the request ended is gone.
            with work.lock:
                gone = work.deleted_at.get(doc["id"])
            if gone is not None and gone < time.monotonic():
                work.count(step)
                return
        self.expect(work, reply, ok, step, doc)

    def expect(self, work, reply, statuses, op, doc):
        if reply.status not in statuses:
            work.fail("%s on %s %d: %d" % (op, doc["ext"], doc["id"], reply.status))
            return False
        work.count(op)
        return True

    def check_stored(self, c, doc, work):
        """Every change answered 200 is in the stored file: read straight from
        the downloaded bytes where the format allows, and through a fresh load
        of the stored file (the download closed the open copy)."""
        data = self.ok(c.post("/document/download", {"id": doc["id"]}), "download").body
        mine = lambda table: {note: v for (d, note), v in table.items() if d == doc["id"]}
        texts, parents, attachments = mine(work.texts), mine(work.parents), mine(work.attachments)
        self.assertTrue(texts or parents or attachments)
        if doc["ext"] == ".qbd":
            for marker in texts.values():
                self.assertIn(marker.encode(), data)
        if doc["ext"] == ".qbdb":
            path = os.path.join(self.home.root, "check%d.qbdb" % doc["id"])
            with open(path, "wb") as f:
                f.write(data)
            db = sqlite3.connect(path)
            try:
                for note, marker in texts.items():
                    (text,), = db.execute("SELECT note_text FROM notes WHERE note_id=?", (note,))
                    self.assertIn(marker, text)
                for note, parent in parents.items():
                    (pid,), = db.execute("SELECT note_pid FROM notes_tree WHERE note_id=?",
                                         (note,))
                    self.assertEqual(pid, parent)
                for note, titles in attachments.items():
                    stored = {t for (t,) in db.execute(
                        "SELECT att_title FROM attachments WHERE note_id=?", (note,))}
                    self.assertTrue(set(titles) <= stored, (titles, stored))
            finally:
                db.close()

        tree = self.ok(c.post("/document/tree", doc["sel"]), "tree").json()
        by_id = {n["id"]: n for n in tree["notes"]}
        self.assertEqual(len(by_id), NOTES)
        for note, parent in parents.items():
            self.assertEqual(by_id[note]["pid"], parent)
        for note, titles in attachments.items():
            names = [a["name"] for a in by_id[note]["attachments"]]
            self.assertTrue(set(titles) <= set(names), (titles, names))
        # Every note is in a branch of a top-level one.
        branches = []
        for top in (n for n in tree["notes"] if n["pid"] == ""):
            reply = self.ok(c.post("/document/branch", dict(doc["sel"], note=top["id"])), "branch")
            branches.append(reply.body.decode("utf-8"))
        html = "".join(branches)
        for marker in texts.values():
            self.assertIn(marker, html)


class DatabaseDownloadTest(StoredDocumentsTest):
    # The attachment of the version downloaded: far more than the sockets
    # between us hold (some 4 MiB), so the reply is still being made while
    # the document is written again; and the one written then.
    FIRST_MB = 20
    ATTACHMENT_MB = 12
    # Meanwhile the reply is taken a piece every few seconds: the server
    # never sees a peer that stopped taking it (it cuts one after 30 s),
    # however long the writes take on a loaded machine. A piece frees more
    # of the server's send queue than the third it waits for before it
    # writes again (of some 4 MiB).
    TRICKLE_SECONDS = 15.0
    TRICKLE_BYTES = 2 << 20

    def test_database_download_is_the_file_as_asked_for_while_it_is_written(self):
        doc = self.store(".qbdb", self.make_file(".qbdb", 10))
        c = Client(self.port, session=self.session, timeout=300)
        self.addCleanup(c.close)
        sel = {"id": doc, "password": ""}
        note = note_ids(self.ok_tree(c, sel))["Note 3"]

        # Both attachments' requests are made up front: only the server's
        # work falls in the window.
        def attachment(seed, mib):
            data = random.Random(seed).randbytes(mib << 20)
            return json.dumps(dict(sel, note=note, pos=0, title="big.bin", created=1700000000,
                                   size=len(data), hash="h",
                                   data=base64.b64encode(data).decode())).encode()

        first, second = attachment(1, self.FIRST_MB), attachment(2, self.ATTACHMENT_MB)

        def attach(body):
            self.assertEqual(c.post("/document/note/attachment/create", body).status, 200)

        attach(first)
        expected = c.post("/document/download", {"id": doc}).body
        tls = tls_socket(self.port, timeout=300)
        self.addCleanup(tls.close)
        ask = ('{"id":%d}' % doc).encode()
        tls.sendall(("POST /document/download HTTP/1.1\r\nAuth: session=%s\r\n"
                     "Content-Length: %d\r\n\r\n" % (self.session, len(ask))).encode() + ask)
        data = bytearray(tls.recv(65536))
        written = threading.Event()

        def trickle():
            while not written.wait(self.TRICKLE_SECONDS):
                taken = 0
                while taken < self.TRICKLE_BYTES:
                    piece = tls.recv(self.TRICKLE_BYTES - taken)
                    if not piece:
                        return
                    data.extend(piece)
                    taken += len(piece)

        reader = threading.Thread(target=trickle)
        reader.start()
        try:
            # While the reply is under way, the next requests open the
            # document again: SQLite frees the attachment's pages and fills
            # them anew.
            self.assertEqual(c.post("/document/note/attachment/delete",
                                    dict(sel, note=note, pos=0)).status, 200)
            attach(second)
            # The server has not written the whole reply yet: it was still
            # reading its copy after the writes (read, waiting to be read,
            # and in its send queue, as the kernel counts them).
            port = tls.getsockname()[1]
            unread = tcp_queues(port, self.port)[1]
            unsent = tcp_queues(self.port, port)[0]
            body_written = len(data) - data.index(b"\r\n\r\n") - 4 + unread + unsent
            self.assertLess(body_written, len(expected), "the reply was made before the writes")
        finally:
            written.set()
            reader.join()
        status, _, body = read_large_reply(tls, data)
        self.assertEqual(status, 200)
        self.assertEqual(len(body), len(expected))
        self.assertTrue(bytes(body) == expected, "the download mixes old and new pages")

    def ok_tree(self, c, sel):
        reply = c.post("/document/tree", sel)
        self.assertEqual(reply.status, 200)
        return reply.json()


class SlowLoadTest(StoredDocumentsTest):
    # Large enough that its first load takes seconds in the sanitizer build.
    LARGE_NOTES = 30000

    def test_a_slow_load_does_not_hold_a_request_on_another_document(self):
        small = self.store(".qbd", self.make_file(".qbd", 10))
        large = self.store(".qbd", self.make_file(".qbd", self.LARGE_NOTES))
        c = self.client()
        sel = {"id": small, "password": ""}
        note = note_ids(self.ok_tree(c, sel))["Note 3"]
        read = dict(sel, note=note)

        load = {}

        def first_tree():
            with Client(self.port, session=self.session, timeout=600) as own:
                load["start"] = time.monotonic()
                load["status"] = own.post("/document/tree", {"id": large, "password": ""}).status
                load["end"] = time.monotonic()

        files_before = set(open_store_files(self.server.proc.pid))
        loader = threading.Thread(target=first_tree)
        loader.start()
        # The load is under way once the server has opened the large
        # document's file (it keeps it open from then on).
        deadline = time.monotonic() + 300
        while not set(open_store_files(self.server.proc.pid)) - files_before:
            self.assertNotIn("end", load, "the load ended before its file was seen open")
            self.assertLess(time.monotonic(), deadline, "the load did not begin")
            time.sleep(0.01)
        reads = []
        while "end" not in load:
            start = time.monotonic()
            self.assertEqual(c.post("/document/note", read).status, 200)
            reads.append((start, time.monotonic()))
        loader.join()
        self.assertEqual(load["status"], 200)
        loading = load["end"] - load["start"]
        # Every read was sent after the load began; those answered before it
        # ended took each a small part of its time.
        during = [(s, e) for s, e in reads if e < load["end"]]
        self.assertGreaterEqual(len(during), 3, (loading, reads[:5]))
        slowest = max(e - s for s, e in during)
        self.assertLess(slowest, loading / 2, (loading, slowest))

    def ok_tree(self, c, sel):
        reply = c.post("/document/tree", sel)
        self.assertEqual(reply.status, 200)
        return reply.json()


FILE_LIMIT = 256


def limit_files():
    resource.setrlimit(resource.RLIMIT_NOFILE, (FILE_LIMIT, FILE_LIMIT))


class LowFileLimitTest(StoredDocumentsTest):
    DOCUMENTS = 320  # each opened once, one after another

    @classmethod
    def setUpClass(cls):
        cls.home, cls.server, cls.port, cls.session = qb_e2e.start_admin_server(
            ADMIN_PASSWORD, preexec=limit_files)
        cls.made = 0

    def test_opens_more_documents_than_the_file_limit_and_lets_clients_in(self):
        log = self.server.wait_log("> Open documents: at most")
        self.assertIn("> Open documents: at most 64 (file limit %d)" % FILE_LIMIT, log)
        files = {ext: self.make_file(ext, 5) for ext in (".qbd", ".qbdb")}
        c = self.client()  # one connection for all: each one takes a file too
        ids = []
        for k in range(self.DOCUMENTS):
            ext = ".qbd" if k % 2 else ".qbdb"
            reply = c.post("/document/create", {"name": "doc" + ext, "uid": "u", "title": "t"})
            self.assertEqual(reply.status, 200)
            doc_id = reply.json()["id"]
            self.assertEqual(c.request("PUT", "/document/upload/%d" % doc_id, files[ext]).status,
                             201)
            ids.append(doc_id)
            reply = c.post("/document/tree", {"id": doc_id, "password": ""})
            self.assertEqual(reply.status, 200, "document %d: %s" % (k, self.server.log()[-2000:]))
        self.assertLessEqual(len(open_store_files(self.server.proc.pid)), 2 * 64)

        # New clients still log in and create documents, and the documents
        # closed on the way open again.
        for _ in range(5):
            with Client(self.port) as fresh:
                self.assertEqual(fresh.login("admin", ADMIN_PASSWORD).status, 200)
        self.assertEqual(c.post("/document/create", {"name": "n.qbd", "uid": "u",
                                                     "title": "t"}).status, 200)
        for doc_id in ids[:10]:
            self.assertEqual(c.post("/document/tree", {"id": doc_id, "password": ""}).status, 200)


def main():
    stored_documents.main()


if __name__ == "__main__":
    main()
