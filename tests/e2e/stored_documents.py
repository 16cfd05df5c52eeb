"""A running server with an admin session, and note documents made by
qb_make_document and stored through the document routes: the shared set-up
of the end-to-end tests on stored documents. Such a test module calls main()
of this module, which takes "--make-document PATH" off the command line."""

import os
import subprocess
import unittest

import qb_e2e
from qb_e2e import Client

ADMIN_PASSWORD = "e2e admin password"
_make_document = None  # path of qb_make_document, from --make-document


class StoredDocumentsTest(unittest.TestCase):
    """One server per test class, stopped (and its exit code checked) after
    the class's tests; CONFIG adds sections to its "sync_server.ini"."""

    CONFIG = {}
    # Added to the server's environment.
    ENV = None

    @classmethod
    def setUpClass(cls):
        cls.home, cls.server, cls.port, cls.session = qb_e2e.start_admin_server(
            ADMIN_PASSWORD, env=cls.ENV, config=cls.CONFIG)
        cls.made = 0

    @classmethod
    def tearDownClass(cls):
        qb_e2e.stop_server(cls.server, cls.home)

    def client(self, session=None):
        c = Client(self.port, session=session or self.session)
        self.addCleanup(c.close)
        return c

    def make_file(self, extension, notes, password=""):
        """The bytes of a document of |notes| notes made in the format of
        |extension|."""
        type(self).made += 1
        path = os.path.join(self.home.root, "made%d%s" % (self.made, extension))
        subprocess.run([_make_document, path, str(notes), password], check=True)
        with open(path, "rb") as f:
            return f.read()

    def make_anchors_file(self, anchors, notes=1):
        """The bytes of a ".qbd" of |notes| notes, each one letter followed
        by |anchors| empty anchors (qb_make_document --anchors)."""
        type(self).made += 1
        path = os.path.join(self.home.root, "anchors%d.qbd" % self.made)
        subprocess.run([_make_document, "--anchors", path, str(anchors), str(notes)], check=True)
        with open(path, "rb") as f:
            return f.read()

    def make_runs_file(self, extension, text_bytes):
        """The bytes of a document of one note whose text is |text_bytes| of
        short formatted runs, "<B>a</B>b" again and again (qb_make_document
        --runs): some 25 times its text once loaded."""
        type(self).made += 1
        path = os.path.join(self.home.root, "runs%d%s" % (self.made, extension))
        subprocess.run([_make_document, "--runs", path, str(text_bytes)], check=True)
        with open(path, "rb") as f:
            return f.read()

    def store(self, extension, data):
        """Stores |data| as a new document "doc<extension>"; its id."""
        c = self.client()
        reply = c.post("/document/create", {"name": "doc" + extension, "uid": "u", "title": "t"})
        self.assertEqual(reply.status, 200)
        doc_id = reply.json()["id"]
        self.assertEqual(c.request("PUT", "/document/upload/%d" % doc_id, data).status, 201)
        return doc_id


def main():
    global _make_document
    _make_document = qb_e2e.take_program("--make-document", "qb_make_document")
    qb_e2e.main()
