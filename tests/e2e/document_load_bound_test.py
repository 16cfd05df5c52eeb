"""The bound on open documents holds while documents load. Under a bound of
48 MiB, eight users open a crafted document each at once: four ".qbd" of
4 MiB of short formatted runs ("<B>a</B>b" again and again) and four ".qbz"
inflating to 8 MiB of them, each some 25 times its text once loaded, far
more than the bound. Each load counts what it makes as it goes and stops
at the bound: every one is answered 503, the server's peak resident memory
(VmHWM) stays within the bound plus 64 MiB, where the loads used to take
all they needed before the bound could act (some 100 to 200 MiB each), and
another user's reads of its own open document all succeed meanwhile. A
document that fits loads afterwards.

Resident memory is the C library allocator's: a sanitizer build's allocator
keeps freed blocks and adds shadow memory, and the test skips itself there
(make test runs it on a release build)."""

import threading

import qb_e2e
import stored_documents
from document_memory_test import ReleaseBuildTest
from qb_e2e import Client

BOUND = 48 << 20
SLACK = 64 << 20
RUNS_BYTES = 4 << 20
INFLATED_RUNS_BYTES = 8 << 20
LOADERS_PER_FORMAT = 4
VICTIM_NOTES = 200


class DocumentLoadBoundTest(ReleaseBuildTest):
    CONFIG = {"Service": {"MaxOpenDocumentBytes": str(BOUND)}}

    def test_loads_at_once_stay_within_the_bound(self):
        crafted = ([self.store(".qbd", self.make_runs_file(".qbd", RUNS_BYTES))
                    for _ in range(LOADERS_PER_FORMAT)] +
                   [self.store(".qbz", self.make_runs_file(".qbz", INFLATED_RUNS_BYTES))
                    for _ in range(LOADERS_PER_FORMAT)])
        own = self.store(".qbd", self.make_file(".qbd", VICTIM_NOTES))
        later = self.store(".qbd", self.make_file(".qbd", VICTIM_NOTES))

        # One user per load: a user's requests run a few at a time.
        admin = self.client()
        loaders = []
        for i, doc_id in enumerate(crafted + ["victim"]):
            name = "loader%d" % i if doc_id != "victim" else "victim"
            self.assertEqual(admin.post("/user/create", {
                "user": name, "hash": qb_e2e.password_hash(name, "pw")}).status, 200)
            c = self.client()
            login = c.login(name, "pw")
            self.assertEqual(login.status, 200)
            c.session = login.session
            loaders.append(c)
        victim = loaders.pop()
        tree = victim.post("/document/tree", {"id": own, "password": ""})
        self.assertEqual(tree.status, 200)
        read = {"id": own, "password": "", "note": tree.json()["notes"][0]["id"]}

        answers = []
        lock = threading.Lock()

        def load(client, doc_id):
            status = client.post("/document/tree", {"id": doc_id, "password": ""}).status
            with lock:
                answers.append(status)

        threads = [threading.Thread(target=load, args=(c, doc_id))
                   for c, doc_id in zip(loaders, crafted)]
        for t in threads:
            t.start()
        reads = []
        while any(t.is_alive() for t in threads):
            reads.append(victim.post("/document/note", read).status)
        for t in threads:
            t.join()

        self.assertEqual(answers, [503] * len(crafted),
                         "each crafted document is larger than the bound:\n" +
                         self.server.log()[-3000:])
        self.assertEqual(set(reads), {200}, "the victim's reads during the loads")
        peak = qb_e2e.peak_rss(self.server.proc.pid)
        self.assertLessEqual(peak, BOUND + SLACK,
                             "peak resident memory %d MiB under a bound of %d MiB"
                             % (peak >> 20, BOUND >> 20))
        self.assertIn("its load reached the memory open documents may have", self.server.log())
        self.assertEqual(victim.post("/document/tree", {"id": later, "password": ""}).status, 200)


def main():
    stored_documents.main()


if __name__ == "__main__":
    main()
