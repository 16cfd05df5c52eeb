"""Memory comes back after documents close. Under a bound on open documents
of 64 MiB, thirty-six 20,000-note ".qbd" documents are opened in turn over
twelve kept-alive connections, so that the loads run on many workers. The
server closes the least recently used ones to make room; its resident
memory afterwards stays within the bound plus 64 MiB, where each worker's
heap used to keep the last document it loaded (RSS 669 MiB).

Every byte of an open document counts against the bound. Twelve documents
whose note holds one letter and 100,000 empty anchors (some 16 MiB each
once loaded, from a file of 2 MiB) are opened under the same bound: the
server closes the least recently used ones, and a document of 600,000 such
anchors, larger than the whole bound, is answered 503. The resident memory
stays within the bound plus 64 MiB, where the anchors went uncounted and
all twelve stayed open (a 90 KB estimate each; 192 MiB).

A saved document keeps no copy of what it wrote. Eight documents whose note
is written with 24 MiB of text in turn, under a bound of 128 MiB: the
server keeps at most five open, and its resident memory stays within the
bound plus 64 MiB, where each saved document kept its note's text a second
time in the writer's buffer (some 48 MiB each against 24 counted).

RSS counts what the C library's allocator holds: a sanitizer build, whose
own allocator keeps freed blocks in quarantine and adds shadow memory,
cannot be measured this way, and the test skips itself there."""

import re
import unittest

import qb_e2e
import stored_documents
from qb_e2e import Client

BOUND = 64 << 20
ALLOWANCE = 64 << 20
NOTES = 20000
DOCUMENTS = 36
CONNECTIONS = 12
ANCHORS = 100000
ANCHOR_DOCUMENTS = 12
ANCHOR_CONNECTIONS = 4
LARGE_ANCHORS = 600000
SAVED_BOUND = 128 << 20
SAVED_DOCUMENTS = 8
SAVED_TEXT = 24 << 20


def sanitizer_build(program):
    """True when |program| carries AddressSanitizer's or ThreadSanitizer's
    runtime, whose allocator replaces the C library's."""
    with open(program, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def resident_bytes(pid):
    """The process's resident memory now (VmRSS), in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


class ReleaseBuildTest(stored_documents.StoredDocumentsTest):
    """A server of a release build under the bound."""

    CONFIG = {"Service": {"MaxOpenDocumentBytes": str(BOUND)}}

    @classmethod
    def setUpClass(cls):
        if sanitizer_build(qb_e2e.SERVER):
            raise unittest.SkipTest(
                "the server is built with a sanitizer, whose allocator keeps freed memory "
                "on purpose: run this test against a release build (build/bench)")
        super().setUpClass()


class DocumentMemoryTest(ReleaseBuildTest):

    def test_memory_comes_back_after_documents_close(self):
        data = self.make_file(".qbd", NOTES)
        docs = [self.store(".qbd", data) for _ in range(DOCUMENTS)]
        clients = [self.client() for _ in range(CONNECTIONS)]
        for i, doc_id in enumerate(docs):
            reply = clients[i % CONNECTIONS].post("/document/tree", {"id": doc_id, "password": ""})
            self.assertEqual(reply.status, 200, self.server.log()[-2000:])
            self.assertEqual(len(reply.json()["notes"]), NOTES)
        rss = resident_bytes(self.server.proc.pid)
        self.assertLessEqual(rss, BOUND + ALLOWANCE,
                             "resident memory %d MiB after %d documents opened and closed"
                             % (rss >> 20, DOCUMENTS))


class AnchorHeavyDocumentsTest(ReleaseBuildTest):
    CONFIG = {"Service": {"MaxOpenDocumentBytes": str(BOUND)},
              "Logging": {"LogScreenLevel": "5"}}

    def test_anchors_count_against_the_bound(self):
        data = self.make_anchors_file(ANCHORS)
        docs = [self.store(".qbd", data) for _ in range(ANCHOR_DOCUMENTS)]
        clients = [self.client() for _ in range(ANCHOR_CONNECTIONS)]
        for i, doc_id in enumerate(docs):
            reply = clients[i % ANCHOR_CONNECTIONS].post(
                "/document/tree", {"id": doc_id, "password": ""})
            self.assertEqual(reply.status, 200, self.server.log()[-2000:])
        log = self.server.wait_log("Closing unused document")
        self.assertTrue("Closing unused document" in log,
                        "no document was closed to make room:\n" + log[-2000:])
        rss = resident_bytes(self.server.proc.pid)
        self.assertLessEqual(rss, BOUND + ALLOWANCE,
                             "resident memory %d MiB after %d anchor-heavy documents opened"
                             % (rss >> 20, ANCHOR_DOCUMENTS))

        large = self.store(".qbd", self.make_anchors_file(LARGE_ANCHORS))
        reply = clients[0].post("/document/tree", {"id": large, "password": ""})
        self.assertEqual(reply.status, 503)
        refused = "Document DbID=%d cannot be opened now" % large
        log = self.server.wait_log(refused)
        self.assertTrue(refused in log, log[-2000:])
        rss = resident_bytes(self.server.proc.pid)
        self.assertLessEqual(rss, BOUND + ALLOWANCE,
                             "resident memory %d MiB after a document larger than the bound"
                             % (rss >> 20))


class SavedDocumentsTest(ReleaseBuildTest):
    CONFIG = {"Service": {"MaxOpenDocumentBytes": str(SAVED_BOUND)}}

    def test_a_saved_document_keeps_no_copy_of_its_notes(self):
        data = self.make_file(".qbd", 1)
        c = self.client()
        for _ in range(SAVED_DOCUMENTS):
            doc_id = self.store(".qbd", data)
            tree = c.post("/document/tree", {"id": doc_id, "password": ""}).json()
            selector = {"id": doc_id, "password": "", "note": tree["notes"][0]["id"]}
            html = c.post("/document/note", selector).body.decode()
            html, found = re.subn(r"Text of note \d+\.", "x" * SAVED_TEXT, html, count=1)
            self.assertEqual(found, 1, html[:2000])
            reply = c.post("/document/note/write", dict(selector, data=html))
            self.assertEqual(reply.status, 200, self.server.log()[-2000:])
        rss = resident_bytes(self.server.proc.pid)
        self.assertLessEqual(rss, SAVED_BOUND + ALLOWANCE,
                             "resident memory %d MiB after %d notes of %d MiB written"
                             % (rss >> 20, SAVED_DOCUMENTS, SAVED_TEXT >> 20))


def main():
    stored_documents.main()


if __name__ == "__main__":
    main()
