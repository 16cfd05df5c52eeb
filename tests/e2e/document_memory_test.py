"""Memory comes back after documents close. Under a bound on open documents
of 64 MiB, thirty-six 20,000-note ".qbd" documents are opened in turn over
twelve kept-alive connections, so that the loads run on many workers. The
server closes the least recently used ones to make room; its resident
memory afterwards stays within the bound plus 64 MiB, where each worker's
heap used to keep the last document it loaded (RSS 669 MiB).

RSS counts what the C library's allocator holds: a sanitizer build, whose
own allocator keeps freed blocks in quarantine and adds shadow memory,
cannot be measured this way, and the test skips itself there."""

import unittest

import qb_e2e
import stored_documents
from qb_e2e import Client

BOUND = 64 << 20
ALLOWANCE = 64 << 20
NOTES = 20000
DOCUMENTS = 36
CONNECTIONS = 12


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


class DocumentMemoryTest(stored_documents.StoredDocumentsTest):
    CONFIG = {"Service": {"MaxOpenDocumentBytes": str(BOUND)}}

    @classmethod
    def setUpClass(cls):
        if sanitizer_build(qb_e2e.SERVER):
            raise unittest.SkipTest(
                "the server is built with a sanitizer, whose allocator keeps freed memory "
                "on purpose: run this test against a release build (build/bench)")
        super().setUpClass()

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


def main():
    stored_documents.main()


if __name__ == "__main__":
    main()
