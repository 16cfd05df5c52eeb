"""Journals beside stored database documents. The server is killed with
SIGKILL while attachment writes on a ".qbdb" and a ".qbde" have a hot journal
beside the stored file and pages of the transaction already in it (the file
alone is then no sound database). After the restart, and again with that
crashed pair put back under the running server, the first download is a
sound database: its integrity check passes, for ".qbde" through the
library's own page codec (qb_check_database). Start-up recovers such
journals and removes those that belong to no document; deleting or
replacing a document takes its journal along, and after a restart none is
left."""

import base64
import http.client
import os
import re
import subprocess
import threading
import time
import unittest

import qb_e2e
from qb_e2e import Client, Home, Server

ADMIN_PASSWORD = "journals admin password"
ENCRYPTED_PASSWORD = "journals document password"
ATTACHMENT_BYTES = 4 << 20
# Bounds of the search for a crash that leaves a damaged file beside its
# journal: rounds per format, and how long one round's writes may take.
MAX_ROUNDS = 8
ROUND_SECONDS = 30.0
# A journal this large holds pages the transaction rewrote in the file,
# not only the few a small change touches.
JOURNAL_BYTES = 1 << 20
STORED_NAME = re.compile(r"^[0-9a-f]{16}(\.[A-Za-z0-9]+)?$")

_make_document = None  # from --make-document
_check_database = None  # from --check-database


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def hot_journal(path):
    """True when a journal beside |path| holds a transaction to roll back."""
    try:
        with open(path + "-journal", "rb") as f:
            first = f.read(1)
    except FileNotFoundError:
        return False
    return first not in (b"", b"\0")


def journal_size(path):
    try:
        return os.path.getsize(path + "-journal")
    except OSError:
        return 0


def check_database(path, password):
    """(sound, output) of qb_check_database on |path|."""
    run = subprocess.run([_check_database, path] + ([password] if password else []),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    out = run.stdout.decode("utf-8", "replace")
    return run.returncode == 0 and out.startswith("ok\n"), out


class StoredJournalsTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.remove)
        self.home.write_config(
            {"Security": {"DefaultAdminHash": qb_e2e.password_hash("admin", ADMIN_PASSWORD)}})
        self.server = None
        self.starts = 0
        self.addCleanup(self.kill_server)

    def kill_server(self):
        if self.server is not None:
            self.server.kill()
            self.server = None

    def start_server(self):
        self.starts += 1
        self.server = Server(self.home, ["--port", "0"], name="server%d" % self.starts)
        self.port = self.server.wait_listening()
        self.session = qb_e2e.login_session(self.port, "admin", ADMIN_PASSWORD)

    def stop_server(self):
        self.assertEqual(self.server.stop(), 0, self.server.log()[-3000:])
        self.server = None

    def client(self, timeout=120):
        c = Client(self.port, session=self.session, timeout=timeout)
        self.addCleanup(c.close)
        return c

    def store_dir(self):
        return self.home.path("sync")

    def stored_files(self):
        return sorted(n for n in os.listdir(self.store_dir()) if STORED_NAME.match(n))

    def journals(self):
        return sorted(n for n in os.listdir(self.store_dir())
                      if n.endswith(("-journal", "-wal", "-shm")))

    def make_file(self, extension, password):
        path = os.path.join(self.home.root, "made%s" % extension)
        subprocess.run([_make_document, path, "20"] + ([password] if password else []),
                       check=True)
        return read(path)

    def upload(self, doc, data):
        self.assertEqual(self.client().request("PUT", "/document/upload/%d" % doc, data).status,
                         201)

    def new_document(self, extension, password):
        before = set(self.stored_files())
        c = self.client()
        doc = c.post("/document/create",
                     {"name": "doc" + extension, "uid": extension, "title": "t"}).json()["id"]
        self.upload(doc, self.make_file(extension, password))
        (name,) = set(self.stored_files()) - before
        return doc, os.path.join(self.store_dir(), name)

    def download(self, doc, password, name):
        """The document's download, checked; its bytes."""
        reply = self.client().post("/document/download", {"id": doc})
        self.assertEqual(reply.status, 200, self.server.log()[-3000:])
        path = os.path.join(self.home.root, name)
        write(path, reply.body)
        sound, out = check_database(path, password)
        self.assertTrue(sound, "%s: %s" % (name, out))
        return reply.body

    def crash_while_writing(self, doc, password, stored):
        """Attachment writes on |doc| until a hot journal lies beside
        |stored| and pages of its transaction reached the file; then SIGKILL.
        The (file, journal) bytes the crash left, or None when this round
        found no such moment."""
        sel = {"id": doc, "password": password}
        tree = self.client().post("/document/tree", sel)
        self.assertEqual(tree.status, 200, self.server.log()[-3000:])
        note = tree.json()["notes"][0]["id"]
        data = os.urandom(ATTACHMENT_BYTES)  # every page differs from the last write's
        create = dict(sel, note=note, pos=0, title="big.bin", created=1700000000,
                      size=len(data), hash="h", data=base64.b64encode(data).decode())
        remove = dict(sel, note=note, pos=0)
        stop = threading.Event()

        def writer():
            c = Client(self.port, session=self.session, timeout=120)
            try:
                while not stop.is_set():
                    c.post("/document/note/attachment/create", create)
                    c.post("/document/note/attachment/delete", remove)
            except (OSError, http.client.HTTPException):
                pass  # the server is gone
            finally:
                c.close()

        thread = threading.Thread(target=writer)
        thread.start()
        try:
            deadline = time.monotonic() + ROUND_SECONDS
            # The file's modification time when last seen without a journal:
            # a hot journal and a later time mean the transaction's pages
            # reached the file.
            clean = os.stat(stored).st_mtime_ns
            while time.monotonic() < deadline:
                changed = os.stat(stored).st_mtime_ns
                if not hot_journal(stored):
                    clean = changed
                elif changed != clean and journal_size(stored) >= JOURNAL_BYTES:
                    break
                time.sleep(0.001)
            self.server.proc.kill()
            self.server.wait_exit()
            self.server = None
        finally:
            stop.set()
            thread.join()
        if not hot_journal(stored):
            return None
        return read(stored), read(stored + "-journal")

    def damaged_crash(self, doc, password, stored):
        """Rounds of crash_while_writing until the file the crash left is no
        sound database on its own; that (file, journal)."""
        for _ in range(MAX_ROUNDS):
            if self.server is None:
                self.start_server()
            pair = self.crash_while_writing(doc, password, stored)
            if pair is None:
                continue
            alone = os.path.join(self.home.root, "alone" + os.path.splitext(stored)[1])
            write(alone, pair[0])
            sound, _ = check_database(alone, password)
            if not sound:
                return pair
        self.fail("no crash left a damaged file beside a hot journal in %d rounds" % MAX_ROUNDS)

    def test_crashed_documents_download_sound_and_journals_go_with_them(self):
        self.start_server()
        formats = ((".qbdb", ""), (".qbde", ENCRYPTED_PASSWORD))
        docs = {ext: self.new_document(ext, password) for ext, password in formats}
        for ext, password in formats:
            with self.subTest(ext):
                doc, stored = docs[ext]
                crashed, journal = self.damaged_crash(doc, password, stored)

                # Start-up rolls the journal back; the first download is sound.
                self.start_server()
                self.assertIn("> Recovered the document %s from its journal" % stored,
                              self.server.log())
                self.assertFalse(os.path.exists(stored + "-journal"))
                recovered = self.download(doc, password, "startup" + ext)

                # The same crash under the running server: the download rolls
                # it back itself, to the same bytes.
                write(stored, crashed)
                write(stored + "-journal", journal)
                self.assertEqual(self.download(doc, password, "running" + ext), recovered)
                self.assertEqual(self.journals(), [])
                self.stop_server()

        # Deleting or replacing a document takes its journal along.
        self.start_server()
        doc, stored = docs[".qbdb"]
        write(stored + "-journal", journal)
        self.assertEqual(self.client().post("/document/delete", {"id": doc}).status, 200)
        self.assertFalse(os.path.exists(stored))
        self.assertFalse(os.path.exists(stored + "-journal"))
        doc, stored = docs[".qbde"]
        write(stored + "-journal", journal)
        self.upload(doc, self.make_file(".qbde", ENCRYPTED_PASSWORD))
        self.assertFalse(os.path.exists(stored))
        self.assertFalse(os.path.exists(stored + "-journal"))
        self.download(doc, ENCRYPTED_PASSWORD, "replaced.qbde")

        # A journal of no document is removed at start-up.
        orphan = os.path.join(self.store_dir(), "0123456789abcdef.qbdb-journal")
        write(orphan, journal)
        self.stop_server()
        self.start_server()
        removed = "> Removed leftover file %s" % orphan
        self.assertIn(removed, self.server.wait_log(removed))
        self.assertEqual(self.journals(), [])
        self.stop_server()


def main():
    global _make_document, _check_database
    _make_document = qb_e2e.take_program("--make-document", "qb_make_document")
    _check_database = qb_e2e.take_program("--check-database", "qb_check_database")
    qb_e2e.main()


if __name__ == "__main__":
    main()
